"""The tree of bench/tree.py over Dask on a local cluster of 4 single-threaded worker processes: the
library's filter, mask and report against map_partitions(rule.filter) and the base class's filter (the
text's graph). Partitions are made on the workers and kept there; each variant ends in a small result (a
count, a report), so the figures are the evaluation, not the transfer. Medians of 5 interleaved rounds.

    .venv-3.13/bin/python bench/tree_dask.py [ROWS]     # default 10^7, 10 partitions
"""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The repository's package, and bench/ last (a script's folder comes first).
sys.path[:] = [os.path.dirname(HERE)] + [p for p in sys.path if os.path.abspath(p or os.curdir) != HERE] + [HERE]

import dask  # noqa: E402
import dask.dataframe as dd  # noqa: E402
from dask.distributed import Client, LocalCluster, wait  # noqa: E402

import tree  # noqa: E402
from vostrel.common.rules.base import GenericRule  # noqa: E402


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    rows, parts = (int(argv[0]) if argv else 10 ** 7), 10
    with LocalCluster(n_workers=4, threads_per_worker=1, processes=True, memory_limit="3GB") as cluster, \
            Client(cluster):
        meta = tree.frame(10, "object").iloc[:0]
        frame = dd.from_delayed([dask.delayed(tree.frame)(rows // parts, "object") for _ in range(parts)], meta=meta)
        frame = frame.persist()
        wait(frame)
        rule = tree.RULE
        variants = {
            "library filter": lambda: rule.filter(frame).shape[0].compute(),
            "map_partitions(rule.filter)": lambda: frame.map_partitions(rule.filter, meta=frame._meta).shape[0].compute(),
            "base class filter (the text's graph)": lambda: GenericRule.filter(rule, frame).shape[0].compute(),
            "library mask (its sum)": lambda: rule.mask(frame).sum().compute(),
            "library report": lambda: rule.report(frame),
        }
        counts = {k: v() for k, v in variants.items() if "filter" in k}
        assert len(set(counts.values())) == 1, counts
        times = {k: [] for k in variants}
        labels = list(variants)
        for r in range(5):
            for label in labels[r:] + labels[:r]:
                started = time.perf_counter()
                variants[label]()
                times[label].append(time.perf_counter() - started)
        base = statistics.median(times["map_partitions(rule.filter)"])
        print("{:,} rows, {} partitions, 4 workers".format(rows, parts))
        for label, samples in times.items():
            median = statistics.median(samples)
            print("%-40s %8.3f s  %.2f" % (label, median, median / base), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
