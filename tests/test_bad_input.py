"""Odd inputs to every method: each gives its exception with the module's traceback entries, or the
result the rules define for it, and leaves the interpreter working.

The common failures (a missing column, `__dict__` None, items of one or three values, `get_children`
returning None, a child without `set_meta`, ...) are in the files of each subsystem; these are the
inputs nobody writes on purpose: objects that are not callable, not iterable or not subscriptable where
the rule expects them to be, comparisons that lie, iterators that never end. The stand-ins are those of
hostile.py; test_leaks.py runs every row of CASES once more under the leak check.
"""
import collections
import sys

import pandas as pd
import pytest

import helpers
import interpreter
from helpers import GenericRule, ItemsMapping, Mapped as mapped, Pair, module_entries, rule
from hostile import (ClassGetItem, Denier, EndsWithStopSub, EqNoTruth, Frame, GetItemRaises, IterRaises, Liar,
                     MetaNe, NeNoTruth, NoTruth, Plain, RaisesAfter, RaisingLocFrame, Stop, endless,
                     failing_hook_lookup)


class Rule(helpers.Rule):
    expr = "df"


def make(cls=Rule, **attrs):
    return rule(cls, **attrs)


class RaisingToPdStr(Rule):
    @property
    def to_pd_str(self):
        raise KeyError("to_pd_str fetched")


class StopsInTo(Rule):
    def to_pd_str(self, df_name):
        raise Stop()


class TypeNeRaises(Rule, metaclass=MetaNe):
    answer = KeyError("types compared")


class TypeNeNoTruth(Rule, metaclass=MetaNe):
    answer = NoTruth()


# A mapping whose `items` answers `make()`.
Items = ItemsMapping.answering


class SelfDictRaises(Rule):
    """Only the left rule's `__dict__` fails: the right one's is fetched first and works."""

    @property
    def __dict__(self):
        if object.__getattribute__(self, "fail"):
            raise KeyError("own __dict__")
        return {"a": 1}


def self_dict_raises(fail):
    r = SelfDictRaises()
    object.__setattr__(r, "fail", fail)
    return r


class Node(Rule):
    def __init__(self, children=()):
        self.children = children


class Recorder(Rule):
    log = []
    __hash__ = object.__hash__      # to serve as a dictionary key

    def set_meta(self, df_meta):
        Recorder.log.append(df_meta)


class MetaProperty(Rule):
    @property
    def set_meta(self):
        raise KeyError("set_meta fetched")


class MetaWithoutParameter(Rule):
    def set_meta(self):
        return None


FRAME = Frame()
OTHER = make(a=1)
# Made once: a class made for every call would fill the interpreter's type-attribute cache, whose entries
# hold the name looked up, and the leak check of these rows would count that.
HOOK_LOOKUP_RAISES = failing_hook_lookup(KeyError("hook"), "__getattribute__")
HOOK_GETATTR_RAISES = failing_hook_lookup(RuntimeError("hook"), "__getattr__")

# call, exception class (None: returns), message or expected result, the module's entries outermost first
CASES = {
    # evaluation
    "to_pd_str answers bytes": (lambda: make(expr=b"df")._is_valid(FRAME), None, FRAME, []),
    "to_pd_str answers a code object": (lambda: make(expr=compile("df", "<rule>", "eval"))._is_valid(FRAME),
                                        None, FRAME, []),
    "text with a NUL character": (lambda: make(expr="df\0")._is_valid(FRAME), interpreter.NUL_IN_SOURCE,
                                  "source code string cannot contain null bytes", [("_is_valid", 25)]),
    "expression raises StopIteration": (lambda: make(expr="next(iter(()))")._is_valid(FRAME), StopIteration, "",
                                        [("_is_valid", 25)]),
    "to_pd_str raises a BaseException": (lambda: make(StopsInTo)._is_valid(FRAME), Stop, "", [("_is_valid", 24)]),
    "to_pd_str not callable": (lambda: make(to_pd_str=5).filter(FRAME), TypeError, "'int' object is not callable",
                               [("filter", 63), ("_is_valid", 24)]),
    "fetching to_pd_str raises": (lambda: make(RaisingToPdStr)._is_valid(FRAME), KeyError, "'to_pd_str fetched'",
                                  [("_is_valid", 24)]),
    "self is no rule": (lambda: GenericRule._is_valid(Plain(), FRAME), AttributeError,
                        "'Plain' object has no attribute 'to_pd_str'", [("_is_valid", 24)]),
    "loc raises when fetched": (lambda: make(RaisingToPdStr).filter(RaisingLocFrame()), KeyError, "'loc'",
                                [("filter", 63)]),
    "loc not subscriptable": (lambda: make().filter(Frame(object())), TypeError,
                              "'object' object is not subscriptable", [("filter", 63)]),
    "loc a class without __class_getitem__": (lambda: make().filter(Frame(Plain)), TypeError,
                                              "'type' object is not subscriptable", [("filter", 63)]),
    "loc a class with __class_getitem__": (lambda: make(expr="7").filter(Frame(ClassGetItem)), None,
                                           ("class item", 7), []),
    # Only an AttributeError of the hook's lookup means "no hook": any other passes through.
    "loc a class whose __class_getitem__ lookup raises": (
        lambda: make().filter(Frame(HOOK_LOOKUP_RAISES)), KeyError,
        "'hook'", [("filter", 63)]),
    "loc a class whose __getattr__ raises": (
        lambda: make().filter(Frame(HOOK_GETATTR_RAISES)), RuntimeError,
        "hook", [("filter", 63)]),
    "sequence-only loc, negative mask": (lambda: make(expr="-1").filter(Frame(collections.deque("abc"))), None,
                                         "c", []),
    "sequence-only loc, mask beyond a machine word": (
        lambda: make(expr="2 ** 64").filter(Frame(collections.deque("abc"))), IndexError,
        "cannot fit 'int' into an index-sized integer", [("filter", 63)]),
    "sequence-only loc, text mask": (lambda: make(expr="'a'").filter(Frame(collections.deque("abc"))), TypeError,
                                     "'str' object cannot be interpreted as an integer", [("filter", 63)]),
    "_is_valid not callable": (lambda: make(_is_valid="mask").filter(FRAME), TypeError,
                               "'str' object is not callable", [("filter", 63)]),
    # equality
    "type comparison raises": (lambda: make(TypeNeRaises) == make(TypeNeRaises), KeyError, "'types compared'",
                               [("__eq__", 42)]),
    "type comparison without a truth value": (lambda: make(TypeNeNoTruth) == make(TypeNeNoTruth), KeyError,
                                              "'truth'", [("__eq__", 42)]),
    "value comparison without a truth value": (lambda: make(a=NeNoTruth()) == OTHER, KeyError, "'truth'",
                                               [("__eq__", 49)]),
    "own __dict__ raises": (lambda: self_dict_raises(True) == self_dict_raises(False), KeyError,
                            "'own __dict__'", [("__eq__", 46)]),
    "true membership, then a failing lookup": (lambda: mapped({"a": 1}) == mapped(GetItemRaises()), KeyError,
                                               "'looked up'", [("__eq__", 49)]),
    "other __dict__ a class whose __class_getitem__ lookup raises": (
        lambda: mapped({"a": 1}) == mapped(HOOK_LOOKUP_RAISES), KeyError,
        "'hook'", [("__eq__", 49)]),
    "other __dict__ a class whose __getattr__ raises": (
        lambda: mapped({"a": 1}) == mapped(HOOK_GETATTR_RAISES),
        RuntimeError, "hook", [("__eq__", 49)]),
    "items answers a number": (lambda: mapped(Items(lambda: 5)) == mapped({}), TypeError,
                               "'int' object is not iterable", [("__eq__", 46)]),
    "items raises": (lambda: mapped(Items(lambda: {}["x"])) == mapped({}), KeyError, "'x'", [("__eq__", 46)]),
    "item that never ends": (lambda: mapped(Items(lambda: [endless()])) == mapped({}), ValueError,
                             "too many values to unpack (expected 2)", [("__eq__", 46)]),
    "item raising on its third step": (
        lambda: mapped(Items(lambda: [RaisesAfter("kv", KeyError("third step"))])) == mapped({"k": "v"}),
        KeyError, "'third step'", [("__eq__", 46)]),
    "item ending with a StopIteration subclass": (
        lambda: mapped(Items(lambda: [EndsWithStopSub("kv")])) == mapped({"k": "v"}), None, True, []),
    "item a text of two characters": (lambda: mapped(Items(lambda: ["kv"])) == mapped({"k": "v"}), None, True, []),
    "item a tuple subclass of three": (lambda: mapped(Items(lambda: [Pair("abc")])) == mapped({}), ValueError,
                                       "too many values to unpack (expected 2)", [("__eq__", 46)]),
    "making the items iterator raises": (lambda: mapped(Items(IterRaises)) == mapped({}), KeyError, "'__iter__'",
                                         [("__eq__", 46)]),
    # composition
    "get_children answers a number": (lambda: make(children=5).set_meta("m"), TypeError,
                                      "'int' object is not iterable", [("set_meta", 78)]),
    "get_children not callable": (lambda: make(get_children=()).set_meta("m"), TypeError,
                                  "'tuple' object is not callable", [("set_meta", 78)]),
    "self without get_children": (lambda: GenericRule.set_meta(Plain(), "m"), AttributeError,
                                  "'Plain' object has no attribute 'get_children'", [("set_meta", 78)]),
    "children iterator cannot be made": (lambda: make(children=IterRaises()).set_meta("m"), KeyError, "'__iter__'",
                                         [("set_meta", 78)]),
    "children in a text": (lambda: make(children="ab").set_meta("m"), AttributeError,
                           "'str' object has no attribute 'set_meta'", [("set_meta", 79)]),
    "child's set_meta not callable": (lambda: make(children=[make(set_meta=None)]).set_meta("m"), TypeError,
                                      "'NoneType' object is not callable", [("set_meta", 79)]),
    "fetching a child's set_meta raises": (lambda: Node([MetaProperty()]).set_meta("m"), KeyError,
                                           "'set_meta fetched'", [("set_meta", 79)]),
    "child's set_meta takes no argument": (lambda: Node([MetaWithoutParameter()]).set_meta("m"), TypeError,
                                           interpreter.function_name("MetaWithoutParameter.set_meta")
                                           + "() takes 1 positional argument but 2 were given",
                                           [("set_meta", 79)]),
    # binding: names that compare in odd ways
    "keyword equal to every name": (lambda: make().filter(**{Liar("zz"): FRAME}), None, FRAME, []),
    "keyword equal to every name, through the class": (lambda: GenericRule.__len__(**{Liar("zz"): OTHER}), None,
                                                       1, []),
    "keyword equal to no name": (lambda: make().filter(**{Denier("df"): FRAME}), TypeError,
                                 "filter() takes exactly 2 positional arguments (1 given)", [("filter", 54)]),
    "keyword comparison without a truth value": (lambda: make().filter(**{EqNoTruth("df"): FRAME}), KeyError,
                                                 "'truth'", [("filter", 54)]),
    "keyword collected although equal to every name": (lambda: make().get_augment_func(True, **{Liar("zz"): 1}),
                                                        None, {}, []),
    "bytes keyword": (lambda: make().get_augment_func(True, **{b"x": 1}), TypeError, "keywords must be strings",
                      []),
    "keyword naming inverse but comparing unequal": (lambda: make().get_augment_func(**{Denier("inverse"): 1}),
                                               TypeError,
                                               "get_augment_func() takes exactly 2 positional arguments (1 given)",
                                               [("get_augment_func", 65)]),
}


def check(call, exc, expected, entries):
    """Runs a row of CASES: its call answers `expected` (of that very type; None: anything), or raises exactly
    `exc` with the message `expected` and the module's `entries`."""
    if exc is None:
        result = call()
        if expected is not None:
            assert result == expected and type(result) is type(expected)
        return
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == expected
    assert module_entries(info.value) == entries


@pytest.fixture(autouse=True)
def interpreter_still_works():
    yield
    assert sys.exc_info() == (None, None, None)
    df = pd.DataFrame({"x": [1, -1]})
    assert list(make(expr="df.x > 0").filter(df).index) == [0]
    assert make(a=[1]) == make(a=[1])
    Recorder.log = []
    Node([Node([Recorder()])]).set_meta("ok")
    assert Recorder.log == ["ok"]


@pytest.mark.parametrize("call, exc, expected, entries", CASES.values(), ids=list(CASES))
def test_odd_input(call, exc, expected, entries):
    Recorder.log = []
    check(call, exc, expected, entries)


def test_children_from_odd_containers_receive_the_metadata():
    a, b = Recorder(), Recorder()
    Recorder.log = []
    Node({a: 1, b: 2}).set_meta("m")                     # a dictionary: its keys
    Node(EndsWithStopSub([a, b])).set_meta("n")           # an iterator that ends with a StopIteration subclass
    Node(Pair((a, b))).set_meta("o")                      # a tuple subclass: walked as an iterable
    assert Recorder.log == ["m", "m", "n", "n", "o", "o"]
