"""The module under pressure: a collector that runs at every allocation, threads sharing rules, rule graphs
that are cyclic or far deeper than the recursion limit.

Deep and cyclic graphs run in fresh interpreters, so that a crash fails one test and shows its exit
signal instead of ending the whole run.
"""
import itertools
import os
import sys
import threading

import pandas as pd
import pytest

import helpers
import interpreter
from helpers import TESTS, rule as make
from leakcheck import record


# --- the suite once more, with the collector running at (nearly) every allocation ------------------

# The core: every functional file. The leak check pauses the collector while it measures, and the
# generated cases take long and reach the same code as the tables; this file would run itself. The engines
# beyond one process (a Dask cluster, Spark) run the same rules as test_dask.py and test_cross_engine.py, and
# under the pressure mostly time out in their own schedulers and gateways.
NOT_UNDER_GC_PRESSURE = {"test_stress.py", "test_leaks.py", "test_properties.py", "test_properties_library.py",
                         "test_distributed.py", "test_pandas_on_spark.py", "test_spark_sql.py"}

GC_RUN = """
import gc, sys
import pandas          # imported before: its tens of thousands of objects need no pressure test
import pytest


class KeepThreshold:
    # A test that changes the threshold must not end the pressure for the rest of the run.
    def pytest_runtest_setup(self, item):
        gc.set_threshold(1)


gc.set_threshold(1)
sys.exit(pytest.main(sys.argv[1:], plugins=[KeepThreshold()]))
"""


@pytest.mark.skipif(os.environ.get("VOSTREL_GC_PRESSURE") == "1", reason="already inside the pressure run")
@pytest.mark.skipif(interpreter.FREE_THREADED, reason=interpreter.NO_GC_PRESSURE)
def test_suite_passes_with_gc_threshold_1():
    files = sorted(f for f in os.listdir(TESTS)
                   if f.startswith("test_") and f.endswith(".py") and f not in NOT_UNDER_GC_PRESSURE)
    proc = helpers.run_python(GC_RUN, "-q", "-p", "no:cacheprovider", *[os.path.join("tests", f) for f in files],
                              timeout=1200, env={"VOSTREL_GC_PRESSURE": "1"})
    summary = proc.stdout.strip().splitlines()[-1] if proc.stdout.strip() else ""
    record("gc pressure", files=len(files), summary=summary)
    assert proc.returncode == 0, proc.stdout[-6000:] + proc.stderr[-2000:]


# --- threads sharing rules ------------------------------------------------------------------------

class Rule(helpers.Rule):
    pass


class Leaf(Rule):
    received = itertools.count()

    def set_meta(self, df_meta):
        next(Leaf.received)      # one step under the lock: counts every visit from every thread


class Same:
    """A value compared in Python code, so that other threads get to run in the middle of a comparison."""

    def __ne__(self, other):
        return not isinstance(other, Same)


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_threads_calling_filter_eq_and_set_meta_on_shared_rules(fast_switching):
    threads_n, rounds = 8, 300
    evaluated = Rule()
    left, same, different = make(a=1, b=[1, 2]), make(a=1, b=[1, 2]), make(a=1, b=[1, 3])
    volatile = make(a=Same(), b=Same())   # gains and loses an attribute while others compare it
    volatile_twin = make(a=Same(), b=Same(), extra=0)
    leaves = [Leaf() for _ in range(5)]
    tree = make(children=[leaves[0], make(children=(leaves[1], leaves[2])), leaves[3]])
    growing = make(children=[leaves[4]])  # its child list changes while others walk it
    frame = pd.DataFrame({"x": [1, -2, 3, -4]})
    start, stop = threading.Barrier(threads_n + 1), threading.Event()
    failures = []
    dict_changed = [0]

    def worker():
        df = frame.copy()
        start.wait()
        try:
            for _ in range(rounds):
                assert list(evaluated.filter(df).index) == [0, 2]
                assert list(evaluated._is_valid(df)) == [True, False, True, False]
                assert left == same and not left == different and same == left
                try:
                    assert (volatile == volatile_twin) is True
                except RuntimeError as exc:
                    assert str(exc) == "dictionary changed size during iteration"
                    dict_changed[0] += 1
                assert tree.set_meta(frame) is None
                assert growing.set_meta(None) is None
        except BaseException as exc:    # noqa: B902 - reported to the main thread
            failures.append(exc)

    def mutator():
        start.wait()
        while not stop.is_set():
            volatile.extra = 0
            del volatile.extra
            growing.children.append(leaves[4])
            del growing.children[1:]

    workers = [threading.Thread(target=worker) for _ in range(threads_n)]
    changer = threading.Thread(target=mutator)
    visits_before = next(Leaf.received)
    for t in workers + [changer]:
        t.start()
    for t in workers:
        t.join(120)
    stop.set()
    changer.join(120)
    assert not failures, failures[:3]
    visits = next(Leaf.received) - visits_before - 1
    # Four leaves per walk of the tree, and one or two per walk of the growing list.
    assert 5 * threads_n * rounds <= visits <= 6 * threads_n * rounds
    record("threads", threads=threads_n, rounds=rounds, leaf_visits=visits, dict_changed=dict_changed[0])


# --- cyclic and deep rule graphs, each in a fresh interpreter -------------------------------------

DEEP_PRELUDE = """
import json, sys, threading
import pandas as pd
import helpers
from helpers import module_entries

calls = [0]


class Rule(helpers.Rule):
    # Counts the calls of get_children.
    def get_children(self):
        calls[0] += 1
        return self.children


class Leaf(Rule):
    got = []

    def set_meta(self, df_meta):
        Leaf.got.append(df_meta)


def chain(depth, leaf=True):
    node = Leaf() if leaf else Rule()
    for _ in range(depth - 1):
        parent = Rule()
        parent.children = [node]
        node = parent
    return node


def nested(depth):
    node = Rule()
    node.child = None
    for _ in range(depth - 1):
        parent = Rule()
        parent.child = node
        node = parent
    return node


def reachable_depth():
    def down(n):
        try:
            return down(n + 1)
        except RecursionError:
            return n
    return down(0)


def attempt(call):
    calls[0] = 0
    try:
        value = call()
    except Exception as exc:
        entries = module_entries(exc)
        return {"outcome": type(exc).__name__, "message": str(exc)[:200], "get_children": calls[0],
                "entries": len(entries), "entry": entries[0] if entries else None}
    return {"outcome": "returned", "value": repr(value), "get_children": calls[0]}


def usable():
    # The interpreter goes on working: a small tree, an evaluation and a comparison.
    small = chain(10)
    Leaf.got = []
    small.set_meta("m")
    df = pd.DataFrame({"x": [1, -1]})
    return Leaf.got == ["m"] and list(Rule().filter(df).index) == [0] and nested(50) == nested(50)


def in_thread(fn, stack):
    threading.stack_size(stack)
    out = []
    t = threading.Thread(target=lambda: out.append(fn()))
    t.start()
    t.join()
    return out[0]


def run(call, repeat=True):
    before = reachable_depth()
    first = attempt(call)
    second = attempt(call) if repeat else first
    first["repeat_same"] = {k: v for k, v in first.items() if k != "message"} == {
        k: v for k, v in second.items() if k != "message"}
    # A recursion count left raised by an error path would shrink what plain Python can reach.
    first["recursion_depth_kept"] = reachable_depth() == before
    first["usable"] = usable()
    print(json.dumps(first))
"""

DEEP = 100000
# 1 MiB; a sanitizer build (scripts/sanitize.sh) needs several times the stack for the same depth.
SANITIZED = os.environ.get("VOSTREL_SANITIZE") in ("1", "thread")
SMALL_STACK = (1 << 20) * (4 if SANITIZED else 1)

# Every call through the module counts against the interpreter's recursion limit, so chains through it end
# where chains of Python calls end. A limit raised beyond what the thread's stack can hold lifts that guard
# for the module as it does for Python code, and is not exercised here.

SCENARIOS = {
    "set_meta: one child": (
        "r, c = Rule(), Rule(); r.children = [c]\nrun(lambda: r.set_meta(None))", "returned"),
    "set_meta: rule that is its own child": (
        "r = Rule(); r.children = [r]; run(lambda: r.set_meta(None))", "RecursionError"),
    "set_meta: cycle of three": (
        "a, b, c = Rule(), Rule(), Rule(); a.children, b.children, c.children = [b], (c,), [a]\n"
        "run(lambda: a.set_meta(None))", "RecursionError"),
    "set_meta: cycle through a generator": (
        "class G(Rule):\n    def get_children(self):\n        calls[0] += 1\n        yield self\n"
        "run(lambda: G().set_meta(None))", "RecursionError"),
    "set_meta: 100 000 deep": (
        "root = chain({})\nrun(lambda: root.set_meta(None))".format(DEEP), "RecursionError"),
    "set_meta: 100 000 deep, limit raised, large stack": (
        "sys.setrecursionlimit(10 ** 6)\nroot = chain({})\n"
        "print(json.dumps(in_thread(lambda: dict(attempt(lambda: root.set_meta('m')), got=Leaf.got == ['m']),"
        " 1 << 30)))".format(DEEP), "returned"),
    "__eq__: self-containing rules": (
        "a, b = Rule(), Rule(); a.me, b.me = a, b\nrun(lambda: a == b)", "RecursionError"),
    "__eq__: rules that contain each other": (
        "a, b = Rule(), Rule(); a.c, b.c = b, a\nrun(lambda: a == b)", "RecursionError"),
    "__eq__: rule containing itself, against itself": (
        "a = Rule(); a.me = a\nrun(lambda: a == a)", "RecursionError"),
    "__eq__: self-containing through lists": (
        "a, b = Rule(), Rule(); a.kids, b.kids = [a], [b]\nrun(lambda: a == b)", "RecursionError"),
    "__eq__: 100 000 deep": (
        "a, b = nested({0}), nested({0})\nrun(lambda: a == b)".format(DEEP), "RecursionError"),
    "__eq__: 100 000 deep, limit raised, large stack": (
        "sys.setrecursionlimit(10 ** 7)\na, b = nested({0}), nested({0})\n"
        "print(json.dumps(in_thread(lambda: attempt(lambda: a == b), 1 << 30)))".format(DEEP),
        interpreter.DEEP_COMPARISON_OUTCOME),
    # A thread with a small stack: the recursion limit must stop the chain before the stack ends.
    "set_meta: 100 000 deep, 1 MiB stack": (
        "root = chain({})\n"
        "print(json.dumps(in_thread(lambda: attempt(lambda: root.set_meta(None)), {})))".format(DEEP, SMALL_STACK),
        "RecursionError"),
    "__eq__: rule containing itself, 1 MiB stack": (
        "a = Rule(); a.me = a\n"
        "print(json.dumps(in_thread(lambda: attempt(lambda: a == a), {})))".format(SMALL_STACK),
        "RecursionError"),
}


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_deep_and_cyclic_graphs_end_in_order(name):
    if "large stack" in name and os.environ.get("VOSTREL_SANITIZE") == "thread":
        pytest.skip("under ThreadSanitizer a 1 GiB thread run 100 000 levels deep is killed (SIGKILL) here")
    code, expected = SCENARIOS[name]
    result = helpers.last_json(helpers.run_python(DEEP_PRELUDE + code, timeout=280))
    record("depth", scenario=name, **result)
    expected = expected if isinstance(expected, tuple) else (expected,)
    assert result["outcome"] in expected, result
    if result["outcome"] == "RecursionError" and "entry" in result:
        line = 79 if name.startswith("set_meta") else 49
        method = name.split(":")[0]
        assert result["entry"] == [method, line], result
    if "usable" in result:
        assert result["repeat_same"] and result["recursion_depth_kept"] and result["usable"], result
    if name.startswith("set_meta: 100 000 deep, limit raised, large"):
        assert result["get_children"] == DEEP - 1 and result["got"], result   # the leaf has no walk
    if name.startswith("__eq__: 100 000 deep, limit raised") and result["outcome"] == "returned":
        assert result["value"] == "True", result
