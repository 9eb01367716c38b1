"""Rules on Dask's distributed scheduler: a LocalCluster of two worker processes on loopback (the `cluster`
fixture, one for this file). Rules pickle to the workers, where the module imports; rules shipped inside
map_partitions, the lazy filter and _is_valid, the ready-made rules over the table of tests/test_cross_engine.py
and the report, all computed on the cluster, keep the rows that pandas keeps under the library's missing-value
rule."""
import os
import sys

import dask
import dask.dataframe as dd
import pytest

from test_cross_engine import COMPOSED, DASK_COLUMNS, FRAME, LEAVES, RULES, expected_ids
from vostrel.common.rules import Unique
from vostrel.common.rules.tree import walk

distributed = pytest.importorskip("distributed")

# The distributed tests of a run share one cluster, so under pytest-xdist they go to one process.
pytestmark = pytest.mark.xdist_group("cluster")

# Seconds a computation on the cluster may take before the test gives up.
TIMEOUT = 60
PARTITIONS = 3
DASK_FRAME = FRAME[DASK_COLUMNS]
# Rules about the columns Dask keeps as they are.
ON_DASK = {name: rule for name, rule in RULES.items() if "oflag" not in rule.columns}


def on_cluster(client, *collections):
    """The collections computed on the cluster, within TIMEOUT seconds."""
    return [future.result(timeout=TIMEOUT) for future in client.compute(list(collections))]


def kept(computed):
    """The sorted index labels of a computed frame, or of the true rows of a computed mask."""
    index = computed.index if computed.ndim == 2 else computed.index[computed.to_numpy(dtype=bool)]
    return sorted(index)


def partition(i, test_process):
    """Partition i of the frame, made only on a worker: a computation run in the test process fails."""
    if os.getpid() == test_process:
        raise RuntimeError("a partition was made in the test process, not on the cluster")
    size = -(-len(DASK_FRAME) // PARTITIONS)
    return DASK_FRAME.iloc[i * size:(i + 1) * size]


def worker_frame():
    """A Dask frame of DASK_FRAME whose partitions can only be computed on the cluster."""
    parts = [dask.delayed(partition)(i, os.getpid()) for i in range(PARTITIONS)]
    return dd.from_delayed(parts, meta=DASK_FRAME.iloc[:0])


@pytest.fixture(scope="module")
def frame():
    return dd.from_pandas(DASK_FRAME, npartitions=PARTITIONS)


def arrival(rule):
    """What a worker makes of a rule it was sent: its process, its base class's module, its texts."""
    import vostrel.common.rules.base as base

    return os.getpid(), isinstance(rule, base.GenericRule), rule.to_pd_str("df"), rule.to_sql("duckdb", table="frame"), rule


def test_rules_travel_to_the_workers_and_back(cluster):
    rules = list(COMPOSED.values()) + list(LEAVES.values())
    arrived = [cluster.submit(arrival, rule, pure=False).result(timeout=TIMEOUT) for rule in rules]
    for rule, (pid, derived, pandas_text, sql, back) in zip(rules, arrived):
        assert pid != os.getpid() and derived
        assert (pandas_text, sql) == (rule.to_pd_str("df"), rule.to_sql("duckdb", table="frame"))
        assert back == rule and hash(back) == hash(rule) and back is not rule
    # Every worker process imported the module for the rules it unpickled.
    imported = cluster.run(lambda: "vostrel.common.rules.base" in sys.modules)
    assert len(imported) == 2 and all(imported.values())


def test_rules_shipped_inside_map_partitions(cluster, frame):
    # Row-local rules only: Unique shipped inside a partition compares the partition's rows alone.
    names = [n for n, r in COMPOSED.items() if not any(isinstance(x, Unique) for _, x in walk(r))] + [
        "txt matches", "stxt !=", "when isin"]
    computed = on_cluster(cluster, *[frame.map_partitions(lambda part, rule: rule.filter(part), ON_DASK[name],
                                                          meta=frame._meta) for name in names])
    for name, result in zip(names, computed):
        assert kept(result) == expected_ids(ON_DASK[name]), name


@pytest.fixture(scope="module")
def cluster_ids(cluster, frame):
    """The rows each rule's lazy filter and lazy mask keep, all computed on the cluster at once."""
    names = list(ON_DASK)
    filtered = [ON_DASK[name].filter(frame) for name in names]
    masks = [ON_DASK[name]._is_valid(frame) for name in names]
    assert all(dask.is_dask_collection(x) for x in filtered + masks)
    computed = on_cluster(cluster, *(filtered + masks))
    return ({name: kept(c) for name, c in zip(names, computed[:len(names)])},
            {name: kept(c) for name, c in zip(names, computed[len(names):])})


@pytest.mark.parametrize("name", list(ON_DASK))
def test_the_cluster_keeps_the_rows_the_rule_holds_for(name, cluster_ids):
    by_filter, by_mask = cluster_ids
    expected = expected_ids(ON_DASK[name])
    assert by_filter[name] == expected and by_mask[name] == expected, ON_DASK[name].to_pd_str("df")


@pytest.mark.parametrize("name", list(COMPOSED))
def test_the_report_on_the_cluster_equals_the_pandas_one(name, cluster):
    rule = ON_DASK[name]
    with dask.config.set(scheduler=cluster):
        got = rule.report(worker_frame())  # its partitions exist on the workers alone
    assert [tuple(e) for e in got.entries] == [tuple(e) for e in rule.report(DASK_FRAME).entries]
    assert got.rows == len(DASK_FRAME)
