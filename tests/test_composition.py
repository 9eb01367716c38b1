"""set_meta over trees of rules, and the get_augment_func default."""
import gc
import tracemalloc

import pytest

from helpers import GenericRule, Rule, frames, module_entries
from hostile import EndsWithStopSub
from vostrel.metadata import DataFrameMeta

class Node(Rule):
    """Inherits set_meta; get_children answers the given object itself."""

    def __init__(self, children):
        self.children = children

    def get_children(self):
        return self.children


class Leaf(Rule):
    """Overrides set_meta to record the call."""

    def __init__(self, name, log, answer=None):
        self.name, self.log, self.answer = name, log, answer

    def set_meta(self, df_meta):
        self.log.append((self.name, df_meta))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


class Children:
    """An iterable that is neither list, tuple nor iterator."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


WRAPS = {
    "list": list,
    "tuple": tuple,
    "generator": lambda items: (c for c in items),
    "iterator": iter,
    "iterable": Children,
    "StopIteration subclass": EndsWithStopSub,
}


@pytest.mark.parametrize("wrap", WRAPS.values(), ids=list(WRAPS))
def test_leaves_receive_the_metadata_depth_first(wrap):
    log = []
    tree = Node(wrap([Node(wrap([Leaf("A1", log), Leaf("A2", log, answer="ignored")])), Leaf("B", log)]))
    meta = DataFrameMeta(name="t")
    assert tree.set_meta(meta) is None
    assert [name for name, _ in log] == ["A1", "A2", "B"]
    assert all(m is meta for _, m in log)


def test_no_children_calls_nothing():
    assert Node([]).set_meta(object()) is None
    assert GenericRule.set_meta(self=Node(()), df_meta=None) is None


class Spawner(Leaf):
    """Records the call, then adds a sibling to the list it was found in."""

    def set_meta(self, df_meta):
        super().set_meta(df_meta)
        self.siblings.append(Leaf("late", self.log))


def test_children_added_to_the_list_during_the_walk_are_visited():
    log = []
    spawner = Spawner("first", log)
    spawner.siblings = children = [spawner]
    Node(children).set_meta("meta")
    assert log == [("first", "meta"), ("late", "meta")]


def _failing_children(log):
    yield Leaf("1", log)
    raise KeyError("children")


class NoChildren(Rule):
    def get_children(self):
        raise KeyError("get_children")


# tree maker (given the log), exception, message, the module's entries outermost first, leaves reached
FAILURES = {
    "second child lacks set_meta": (lambda log: Node([Leaf("1", log), object(), Leaf("3", log)]), AttributeError,
                                    "'object' object has no attribute 'set_meta'", [("set_meta", 79)], ["1"]),
    "get_children returns None": (lambda log: Node(None), TypeError, "'NoneType' object is not iterable",
                                  [("set_meta", 78)], []),
    "get_children raises": (lambda log: NoChildren(), KeyError, "'get_children'", [("set_meta", 78)], []),
    "iteration fails midway": (lambda log: Node(_failing_children(log)), KeyError, "'children'",
                               [("set_meta", 78)], ["1"]),
    "a child's set_meta raises": (lambda log: Node([Leaf("1", log, answer=KeyError("leaf")), Leaf("2", log)]),
                                  KeyError, "'leaf'", [("set_meta", 79)], ["1"]),
    "failure two levels down": (lambda log: Node([Node([object()])]), AttributeError,
                                "'object' object has no attribute 'set_meta'", [("set_meta", 79), ("set_meta", 79)],
                                []),
}


@pytest.mark.parametrize("make, exc, message, entries, reached", FAILURES.values(), ids=list(FAILURES))
def test_failures_and_their_entries(make, exc, message, entries, reached):
    log = []
    with pytest.raises(exc) as info:
        make(log).set_meta("meta")
    assert str(info.value) == message
    assert module_entries(info.value) == entries
    assert [name for name, _ in log] == reached


def test_failure_inside_get_children_lies_below_the_entry():
    with pytest.raises(KeyError) as info:
        NoChildren().set_meta(None)
    names = [name for _, _, name in frames(info.value)]
    assert names[-2:] == ["vostrel.common.rules.base.GenericRule.set_meta", "get_children"]


# Cycles and chains deeper than the recursion limit: test_stress.py, each in a fresh interpreter.


class TupleChild(tuple, Rule):
    """A child whose instance dictionary sits behind its items: its type gives the offset as negative."""

    def __init__(self, items):
        super().__init__()


def test_child_with_its_dictionary_at_a_negative_offset():
    log = []
    walked = TupleChild((1, 2))                 # set_meta found on the class: walks its own children
    walked.children = [Leaf("walked's child", log)]
    shadowed = TupleChild(())                   # set_meta found in the instance dictionary
    shadowed.set_meta = lambda df_meta: log.append(("shadowed", df_meta))
    assert TupleChild.__dictoffset__ < 0
    assert Node([walked, shadowed]).set_meta("m") is None
    assert log == [("walked's child", "m"), ("shadowed", "m")]


@pytest.mark.parametrize("call", [
    lambda r: r.get_augment_func(True),
    lambda r: r.get_augment_func(inverse=False),
    lambda r: GenericRule.get_augment_func(self=r, inverse=1),
    lambda r: r.get_augment_func(True, column="x", kwargs=1, df_meta=None),
])
def test_augment_func_answers_a_fresh_empty_dict(call):
    r = Rule()
    first, second = call(r), call(r)
    assert type(first) is dict and first == {} and second == {} and first is not second
    first["x"] = len
    assert call(r) == {}


# The binding failures of get_augment_func and set_meta: test_binding.py.


# ---- what the walk leaves behind in the rules ---------------------------------------------------------------

def _retained_by_first_walk(base):
    """Bytes still allocated after the first set_meta over a fresh tree of 2,000 rules built on `base`. The
    rules are written out here rather than taken from the benchmarks: of those, the installed test tree
    carries only the Python class."""
    namespace = {"Base": base}
    exec(compile('''
class Inner(Base):
    def __init__(self, children):
        self.children = children
    def get_children(self):
        return self.children
    def to_pd_str(self, df_name):
        return "True"
    def to_sql_str(self):
        return "TRUE"

class Tip(Inner):
    def set_meta(self, df_meta):
        self.df_meta = df_meta
''', "<tree rules>", "exec"), namespace)
    inner, tip = namespace["Inner"], namespace["Tip"]
    root = inner([inner([tip([]), tip([])]) for _ in range(500)])
    inner([inner([tip([])])]).set_meta(None)  # the interpreter's caches and specialisations, outside the count
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        root.set_meta(None)
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


def test_the_walk_leaves_the_rules_attribute_storage_as_python_calls_do():
    # From 3.11 an instance keeps its attributes inline until something asks for its dictionary; a method
    # fetch that did so would leave a dictionary behind in every rule it calls a method on.
    import baseline
    native, python = _retained_by_first_walk(GenericRule), _retained_by_first_walk(baseline.GenericRule)
    assert native <= python + 16 * 1024, (native, python)
