"""Threads that change what the module reads while other threads call it: the module global `pd`, the
attributes of a method object, and rules whose attributes, child lists and classes change under calls of
every method. On a free-threaded build the threads run in parallel; with the GIL they switch as often as
the interpreter lets them. Each scenario is bounded by a number of rounds and checks the results.
"""
import os
import sys
import threading
import time

import pandas as pd
import pytest

import helpers
import interpreter
from helpers import GenericRule, base

THREADS = 8
FRAME = pd.DataFrame({"x": [1, -2, 3, -4]})


@pytest.fixture(autouse=True)
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def run_together(workers, changers):
    """Runs `workers` (callables, each on a thread of its own) to their end while `changers` (callables
    taking a stop event) run beside them; answers the exceptions the workers raised."""
    start, stop = threading.Barrier(len(workers) + len(changers)), threading.Event()
    failures = []

    def work(fn):
        start.wait()
        try:
            fn()
        except BaseException as exc:  # noqa: B902 - reported to the main thread
            failures.append(exc)

    def change(fn):
        start.wait()
        try:
            fn(stop)
        except BaseException as exc:  # noqa: B902
            failures.append(exc)

    threads = [threading.Thread(target=work, args=(w,)) for w in workers]
    threads += [threading.Thread(target=change, args=(c,)) for c in changers]
    for t in threads:
        t.start()
    for t in threads[:len(workers)]:
        t.join(120)
    stop.set()
    for t in threads[len(workers):]:
        t.join(120)
    assert all(not t.is_alive() for t in threads), "a thread did not finish"
    return failures


class Tagged:
    def __init__(self, tag):
        self.tag = tag


class PdRule(helpers.Rule):
    expr = "pd.tag"


def test_threads_evaluate_while_another_rebinds_pd(monkeypatch):
    # Every evaluation sees one of the values bound, never a freed or stale one.
    first, second = Tagged("first"), Tagged("second")
    monkeypatch.setattr(base, "pd", first)
    seen = set()

    def evaluate():
        rule = PdRule()
        for _ in range(2000):
            seen.add(rule._is_valid(FRAME))

    def rebind(stop):
        while not stop.is_set():
            base.pd = second
            base.pd = first

    assert not run_together([evaluate] * THREADS, [rebind])
    assert seen <= {"first", "second"} and seen


@pytest.fixture
def private_method():
    """A method object of the probe, which this test may change at will."""
    _probe = pytest.importorskip("_probe")
    return _probe.make_method_object("Probe.threads")


def test_threads_read_method_attributes_while_another_writes_them(private_method):
    m = private_method
    docs, names = ["doc %d" % i for i in range(4)], ["name%d" % i for i in range(4)]
    annotations = [{"x": str(i)} for i in range(4)]

    def read():
        # Each attribute is read once: another thread may replace it between two reads.
        for _ in range(3000):
            doc, name, qualname, reduced = m.__doc__, m.__name__, m.__qualname__, m.__reduce__()
            assert doc in docs or doc == "probe method docstring"
            assert name in names or name == "probe_method"
            assert qualname in names + ["Probe.threads"] and reduced in names + ["Probe.threads"]
            assert m.__annotations__ in annotations + [{}]
            assert repr(m).startswith("<norvathfunction ")
            assert m.__defaults__ in (None, (1,), (2,))
            assert isinstance(m.__dict__, dict)

    def write(stop):
        i = 0
        while not stop.is_set():
            i = (i + 1) % 4
            m.__doc__, m.__name__, m.__qualname__ = docs[i], names[i], names[i]
            m.__annotations__ = annotations[i]
            m.__defaults__ = (i % 2 + 1,)
            m.__dict__ = {"i": i}

    assert not run_together([read] * THREADS, [write, write])


class Leaf(helpers.Rule):
    def __init__(self):
        self.metas = []

    def set_meta(self, df_meta):
        self.metas.append(df_meta)


class Other(helpers.Rule):
    """A class a rule is moved to and back while others call it: the same methods, another identity."""


def test_rules_changing_under_threads_calling_every_method():
    leaves = [Leaf() for _ in range(4)]
    tree = helpers.rule(children=[leaves[0], helpers.rule(children=(leaves[1], leaves[2]))])
    growing = helpers.rule(children=[leaves[3]])
    twin_a, twin_b = helpers.rule(a=1, b="x"), helpers.rule(a=1, b="x")
    moving = helpers.rule(a=1)

    def call_everything():
        for _ in range(300):
            assert list(tree.filter(FRAME).index) == [0, 2]
            assert list(moving._is_valid(FRAME)) == [True, False, True, False]
            try:
                assert (twin_a == twin_b) in (True, False)
            except (RuntimeError, KeyError) as exc:  # a dictionary that changed under the walk
                assert isinstance(exc, KeyError) or "changed size" in str(exc)
            assert tree.set_meta("m") is None and growing.set_meta("g") is None
            assert (len(moving), repr(moving), moving.get_augment_func(True)) == (1, "GenericRule()", {})
            assert moving == moving or type(moving) in (helpers.Rule, Other)

    def change_attributes(stop):
        while not stop.is_set():
            twin_b.c = 0
            del twin_b.c
            twin_a.b = "y"
            twin_a.b = "x"

    def change_children(stop):
        while not stop.is_set():
            growing.children.append(leaves[3])
            del growing.children[1:]

    def change_class(stop):
        # A free-threaded interpreter stops every thread for a change of class: a few hundred of them.
        while not stop.is_set():
            moving.__class__ = Other
            moving.__class__ = helpers.Rule
            time.sleep(0.001)

    assert not run_together([call_everything] * THREADS, [change_attributes, change_children, change_class])
    for leaf in leaves[:3]:
        assert leaf.metas and set(leaf.metas) == {"m"}
    assert leaves[3].metas and set(leaves[3].metas) == {"g"}
    assert all(isinstance(GenericRule.__dict__[name], type(GenericRule.filter))
               for name in ("filter", "_is_valid", "set_meta"))


# A thread with a small stack (threading.stack_size(65536) is the smallest every version takes) runs every
# method, as the Python class does in a smaller one still: the room the module keeps free at the stack's end
# is a share of the stack, never more than the stack holds. An AddressSanitizer build's frames take several
# times the stack.
SMALL_STACK = 65536 * (8 if os.environ.get("VOSTREL_SANITIZE") == "1" else 1)


class StubFrame:
    x = 1
    loc = {True: "kept"}


@pytest.mark.parametrize("call, expected", [
    (lambda: repr(helpers.Rule()), "GenericRule()"),
    (lambda: len(helpers.rule(a=1)), 1),
    (lambda: helpers.rule(a=1) == helpers.rule(a=1), True),
    (lambda: helpers.rule(children=[helpers.Rule()]).set_meta(None), None),
    (lambda: helpers.Rule().get_augment_func(True), {}),
    (lambda: helpers.Rule()._is_valid(StubFrame()), True),
    (lambda: helpers.Rule().filter(StubFrame()), "kept"),
], ids=["__init__ and __repr__", "__len__", "__eq__", "set_meta", "get_augment_func", "_is_valid", "filter"])
@pytest.mark.skipif(os.environ.get("VOSTREL_SANITIZE") == "thread",
                    reason="a ThreadSanitizer build starts a thread with more of a small stack used than it holds")
def test_a_thread_with_a_small_stack_runs_every_method(call, expected):
    out = []

    def run():
        try:
            out.append(call())
        except BaseException as exc:  # noqa: B902 - reported to the main thread
            out.append(exc)

    threading.stack_size(SMALL_STACK)
    try:
        thread = threading.Thread(target=run)
        thread.start()
    finally:
        threading.stack_size(0)
    thread.join()
    assert out == [expected]


@pytest.mark.skipif(not interpreter.FREE_THREADED, reason="only a free-threaded build runs without the GIL")
@pytest.mark.parametrize("module", ["vostrel.common.rules.base", "vostrel.common.rules.library", "_probe"])
def test_importing_keeps_the_gil_off(module):
    # An extension that does not declare it may run without the GIL turns it back on for the whole process,
    # with a RuntimeWarning, which -W error makes a failed import.
    proc = helpers.run_python("""
        import importlib, sys
        importlib.import_module(sys.argv[1])
        print(sys._is_gil_enabled())
        """, module, env={"PYTHONWARNINGS": "error"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["False"], proc.stdout
