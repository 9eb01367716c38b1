"""No method of GenericRule leaks a reference or a memory block, on its success path or any error path,
nor on any odd input of test_bad_input.py.

Each path runs WARMUP + ROUNDS * ROUND times (leakcheck.py); the reference counts of everything it
touches (the rule, its arguments, None, True, False, the module dictionary that traceback frames hold
as globals, the class, its method and code objects, the interned names, the exception classes) and the
interpreter's allocated blocks may not grow beyond the stated tolerance in any round.
"""
import builtins
import collections
import sys
import types

import pandas as pd
import pytest

import helpers
import leakcheck
import test_bad_input as odd
from helpers import METHODS, PARAMS, GenericRule, ItemsMapping as Mapping, Mapped, StrSub, base, fresh
from hostile import (Boom, ClassGetItem, EndsWithStopSub, EqRaises, Frame, GetItemRaises, Grows, MetaNe, NeNoTruth,
                     NeRaises, Plain, RaisesAfter)
from leakcheck import dropping, measure, outcome

import _probe  # noqa: E402 (no skip: without the name table the check would watch nothing of the module's)

# Every text the module interns while loading, read from its own table (through the probe, built from the same
# sources); sys.intern answers the module's own objects.
INTERNED = sorted(set(_probe.interned_names()))

EXCEPTIONS = [TypeError, AttributeError, ValueError, KeyError, LookupError, RuntimeError, NameError,
              SyntaxError, IndexError, RecursionError, StopIteration, ZeroDivisionError]


def method(name):
    return vars(GenericRule)[name]


# --- the objects the paths work on ------------------------------------------------------------------

class Rule(helpers.Rule):
    expr = "df"      # class attributes take no part in equality


class SubRule(Rule):
    pass


class Leaf(Rule):
    def set_meta(self, df_meta):
        return df_meta        # a result the walk must drop


def make(cls=Rule, **attrs):
    return helpers.rule(cls, **attrs)


class RaisingRule(Rule):
    def to_pd_str(self, df_name):
        raise Boom("to_pd_str")


class NoneText(Rule):
    def to_pd_str(self, df_name):
        return None


class NoKeywordRule(Rule):
    def to_pd_str(self):
        return "df"


def mapping_rule(value):
    return Mapped(value)


class RaisingDictRule(Rule):
    @property
    def __dict__(self):
        raise Boom("__dict__")


class TypeCompareRule(Rule, metaclass=MetaNe):
    answer = Boom("type comparison")


class ChildrenRule(Rule):
    """`get_children` answers what `make_children` builds afresh on each call."""

    def get_children(self):
        return self.make_children()


class RaisingChildren(Rule):
    def get_children(self):
        raise Boom("get_children")


class MetaRaises(Rule):
    def set_meta(self, df_meta):
        raise Boom("set_meta")


class Cyclic(Rule):
    def get_children(self):
        return [self]


# Shared instances. Everything a path touches is watched.
r = make(a=1, b="x")
r_same = make(a=1, b="x")
r_other = make(a=2, b="x")
r_short = make(a=1)
r_sub = make(SubRule, a=1, b="x")
frame = Frame()
meta = object()
leaf1, leaf2 = Leaf(), Leaf()
tree = make(children=[leaf1, make(children=(leaf2,)), leaf1])
nan = float("nan")
df = pd.DataFrame({"x": [1, -1, 2]})
pandas_rule = make(expr="df.x > 0")
grows = Grows()
r_grows = make(a=grows)
grows.owner = r_grows
r_self = make()
r_self.me = r_self
r_self2 = make()
r_self2.me = r_self2

WATCHED = (
    [("None", None), ("True", True), ("False", False), ("int 1", 1), ("empty tuple", ()),
     ("module dict", vars(base)), ("GenericRule", GenericRule), ("eval", builtins.eval), ("pandas", base.pd),
     ("repr text", GenericRule.__repr__(r))]
    + [("method " + m, method(m)) for m in METHODS]
    + [("code " + m, method(m).__code__) for m in METHODS]
    + [("name " + text, sys.intern(text)) for text in INTERNED]
    + [(exc.__name__, exc) for exc in EXCEPTIONS + [Boom]]
)

# --- the paths: (name, call, expected exception or None, objects touched) ---------------------------

OK_ARGS = {"__init__": (r,), "__repr__": (r,), "__len__": (r,), "_is_valid": (r, frame),
           "get_children": (r,), "to_pd_str": (r, "df"), "to_sql_str": (r,), "__eq__": (r, r_same),
           "filter": (r, frame), "get_augment_func": (r, True), "set_meta": (tree, meta)}


def binding_paths():
    for m in METHODS:
        f, ok, names = method(m), OK_ARGS[m], PARAMS[m]
        kw = dict(zip(names, ok))
        built = {fresh(k): v for k, v in kw.items()}
        yield m + ": positional", (lambda f=f, ok=ok: f(*ok)), None, ok
        yield m + ": by keyword", (lambda f=f, kw=kw: f(**kw)), None, ok
        yield m + ": keywords built at run time", (lambda f=f, kw=built: f(**kw)), None, ok
        yield m + ": str-subclass keywords", (lambda f=f, kw={StrSub(k): v for k, v in kw.items()}: f(**kw)), None, ok
        yield m + ": too many positional", (lambda f=f, ok=ok: f(*ok, 0)), TypeError, ok
        yield m + ": too few positional", (lambda f=f, ok=ok: f(*ok[:-1])), TypeError, ok
        missing = {names[0]: ok[0]} if len(names) == 2 else {"zz": 0}
        yield m + ": missing by keyword", (lambda f=f, kw=missing: f(**kw)), TypeError, ok
        yield m + ": multiple values", (lambda f=f, ok=ok, k=names[-1]: f(*ok, **{k: 0})), TypeError, ok
        yield (m + ": unexpected keyword", (lambda f=f, ok=ok: f(*ok, zz=0)),
               None if m == "get_augment_func" else TypeError, ok)
        yield m + ": non-string keyword", (lambda f=f, ok=ok: f(*ok, **{1: 2})), TypeError, ok
        yield (m + ": keyword whose comparison raises",
               (lambda f=f, ok=ok: f(*ok[:-1], **{EqRaises("zz"): 0})), LookupError, ok)
        yield m + ": through an instance", (lambda f=f, ok=ok: f.__get__(ok[0])(*ok[1:])), None, ok
    yield "__init__: instantiation", Rule, None, ()
    yield "__init__: instantiation with an argument", (lambda: Rule(1)), TypeError, ()
    yield "__repr__: repr()", (lambda: repr(r)), None, (r,)
    yield "__len__: len() and truth", (lambda: len(r) and bool(r)), None, (r,)
    yield "to_pd_str: None", (lambda: GenericRule.to_pd_str(r, None)), None, (r,)
    yield "to_pd_str: wrong type", (lambda: GenericRule.to_pd_str(r, 5)), TypeError, (r,)
    yield "to_pd_str: str subclass", (lambda: GenericRule.to_pd_str(r, StrSub("df"))), TypeError, (r,)
    yield "get_augment_func: extra keywords", (lambda: r.get_augment_func(True, a=1, b=2)), None, (r,)
    # More arguments than the keyword conversion holds on the stack: its vector comes from the heap.
    nine = {"k{}".format(i): i for i in range(9)}
    yield ("get_augment_func: more than eight arguments", (lambda: GenericRule.get_augment_func(r, True, **nine)),
           None, (r,))
    yield "filter: more than eight arguments", (lambda: r.filter(frame, **nine)), TypeError, (r, frame)


def evaluation_paths():
    rules = {
        "raises": make(RaisingRule), "no df_name": make(NoKeywordRule), "None text": make(NoneText),
        "syntax error": make(expr="df >"), "unknown name": make(expr="GenericRule"),
        "bytes text": make(expr=b"df"),
        "code text": make(expr=compile("df", "<rule>", "eval")), "raises inside": make(expr="1 / 0"),
        "huge index": make(expr="2 ** 64"), "negative index": make(expr="-1"), "text index": make(expr="'a'"),
    }
    expect = {"raises": Boom, "no df_name": TypeError, "None text": TypeError, "syntax error": SyntaxError,
              "unknown name": NameError, "bytes text": None, "code text": None,
              "raises inside": ZeroDivisionError}
    for label, exc in expect.items():
        x = rules[label]
        yield "_is_valid: " + label, (lambda x=x: x._is_valid(frame)), exc, (x, frame)
        yield "filter: " + label, (lambda x=x: x.filter(frame)), exc, (x, frame)
    missing_column = make(expr="df['nosuch'] > 0")
    yield "_is_valid: missing column", (lambda: missing_column._is_valid(df)), KeyError, (missing_column, df)
    yield "filter: missing column", (lambda: missing_column.filter(df)), KeyError, (missing_column, df)
    yield "_is_valid: pandas frame", (lambda: pandas_rule._is_valid(df)), None, (pandas_rule, df)
    yield "filter: pandas frame", (lambda: pandas_rule.filter(df)), None, (pandas_rule, df)
    yield "_is_valid: self without to_pd_str", (lambda: GenericRule._is_valid(meta, frame)), AttributeError, (meta,)
    yield "filter: df without loc", (lambda: r.filter(meta)), AttributeError, (r, meta)
    unsubscriptable = Frame(object())
    yield "filter: loc not subscriptable", (lambda: r.filter(unsubscriptable)), TypeError, (r, unsubscriptable)
    seq = Frame(collections.deque([10, 20, 30]))
    for label, exc in [("huge index", IndexError), ("negative index", None), ("text index", TypeError)]:
        x = rules[label]
        yield "filter: sequence-only loc, " + label, (lambda x=x: x.filter(seq)), exc, (x, seq)
    cls_loc, plain_cls_loc = Frame(ClassGetItem), Frame(Rule)
    yield "filter: loc with __class_getitem__", (lambda: r.filter(cls_loc)), None, (r, cls_loc)
    yield "filter: loc a class without it", (lambda: r.filter(plain_cls_loc)), TypeError, (r, plain_cls_loc)
    own = make()
    own._is_valid = lambda df: df
    yield "filter: _is_valid of the instance", (lambda: own.filter(frame)), None, (own, frame)
    not_callable = make(_is_valid=5)
    yield "filter: _is_valid not callable", (lambda: not_callable.filter(frame)), TypeError, (not_callable,)


def equality_paths():
    right = mapping_rule({"a": 1, "b": "x"})
    left = mapping_rule({"a": 1})
    pairs = [
        ("equal", r, r_same, None), ("different type", r, 5, None), ("subclass", r_sub, r, None),
        ("unequal value", r, r_other, None), ("missing attribute", r, r_short, None),
        ("one-sided", r_short, r, None), ("NaN", make(a=nan), make(a=nan), None),
        ("comparison raises", make(a=NeRaises(Boom("compared"))), make(a=1), Boom),
        ("truth raises", make(a=NeNoTruth(Boom("truth"))), make(a=1), Boom),
        ("Series attribute", make(a=pd.Series([1, 2])), make(a=pd.Series([1, 2])), ValueError),
        ("__dict__ None", mapping_rule(None), right, AttributeError),
        ("__dict__ without items", mapping_rule(5), right, AttributeError),
        ("items not iterable", mapping_rule(Mapping({}, lambda pairs: 5)), right, TypeError),
        ("three-item pair", mapping_rule(Mapping({}, lambda pairs: [(1, 2, 3)])), right, ValueError),
        ("one-item pair", mapping_rule(Mapping({}, lambda pairs: [(1,)])), right, ValueError),
        ("empty pair", mapping_rule(Mapping({}, lambda pairs: [()])), right, ValueError),
        ("non-iterable pair", mapping_rule(Mapping({}, lambda pairs: [5])), right, TypeError),
        ("list pair of three", mapping_rule(Mapping({}, lambda pairs: [[1, 2, 3]])), right, ValueError),
        ("raising iterator", mapping_rule(Mapping({"a": 1, "b": 2}, lambda pairs: iter(RaisesAfter(pairs[:1], Boom("mid-walk"))))), mapping_rule(Mapping({"a": 1}, "list")), Boom),
        ("StopIteration subclass", mapping_rule(Mapping({"a": 1}, EndsWithStopSub)), mapping_rule(Mapping({"a": 1}, "list")), None),
        ("items as list", mapping_rule(Mapping({"a": 1}, "list")), mapping_rule(Mapping({"a": 1}, "list")), None),
        ("items as tuple", mapping_rule(Mapping({"a": 1}, "tuple")), mapping_rule(Mapping({"a": 1}, "list")), None),
        ("items as generator", mapping_rule(Mapping({"a": 1}, "generator")), mapping_rule(Mapping({"a": 1}, "list")), None),
        ("other __dict__ raises", make(RaisingDictRule), make(RaisingDictRule), Boom),
        ("no membership test", left, mapping_rule(Plain()), TypeError),
        ("getitem raises", left, mapping_rule(GetItemRaises(Boom("getitem"))), Boom),
        ("size changes", r_grows, make(a=1), RuntimeError),
        ("type comparison raises", make(TypeCompareRule), make(TypeCompareRule), Boom),
    ]
    for label, a, b, exc in pairs:
        yield "__eq__: " + label, (lambda a=a, b=b: a == b), exc, (a, b)
    yield "__eq__: through !=", (lambda: r != r_other), None, (r, r_other)


def composition_paths():
    cases = [
        ("list of children", tree, None),
        ("tuple of children", make(children=(leaf1, leaf2)), None),
        ("no children", make(children=[]), None),
        ("generator", make(ChildrenRule, make_children=lambda: (c for c in (leaf1, leaf2))), None),
        ("StopIteration subclass", make(ChildrenRule, make_children=lambda: EndsWithStopSub([leaf1])), None),
        ("get_children returns None", make(children=None), TypeError),
        ("get_children not iterable", make(children=5), TypeError),
        ("get_children raises", make(RaisingChildren), Boom),
        ("get_children not callable", make(get_children=5), TypeError),
        ("iterator raises mid-walk", make(ChildrenRule, make_children=lambda: iter(RaisesAfter([leaf1], Boom("mid-walk")))), Boom),
        ("child without set_meta", make(children=[leaf1, object(), leaf2]), AttributeError),
        ("child is None", make(children=[None]), AttributeError),
        ("child's set_meta raises", make(children=[make(children=[make(MetaRaises)])]), Boom),
    ]
    for label, root, exc in cases:
        yield "set_meta: " + label, (lambda root=root: root.set_meta(meta)), exc, (root, meta, leaf1, leaf2)
    yield "set_meta: self without get_children", (lambda: GenericRule.set_meta(meta, meta)), AttributeError, (meta,)


PATHS = list(binding_paths()) + list(evaluation_paths()) + list(equality_paths()) + list(composition_paths())


@pytest.mark.parametrize("name, call, expected, objs", PATHS, ids=[p[0] for p in PATHS])
def test_path_does_not_leak(name, call, expected, objs):
    assert outcome(call) is expected, "path {!r} does not take the intended route".format(name)
    watched = WATCHED + [("argument {} ({})".format(i, type(o).__name__), o) for i, o in enumerate(objs)]
    growth = measure(name, dropping(call), watched)
    assert not growth.leaks(), "path {!r} leaks over {} calls: {}".format(name, growth.calls, growth.leaks())


def named_globals(call):
    """(name, object) of the globals that the code of `call` names, nested functions' too: the classes, shared
    frames and rules of a row."""
    names, codes = set(), [call.__code__]
    while codes:
        code = codes.pop()
        names.update(code.co_names)
        codes.extend(c for c in code.co_consts if isinstance(c, types.CodeType))
    return [(name, call.__globals__[name]) for name in sorted(names) if name in call.__globals__]


ODD_INPUTS = [(name,) + row for name, row in odd.CASES.items()]


@pytest.mark.parametrize("name, call, exc, expected, entries", ODD_INPUTS, ids=list(odd.CASES))
def test_odd_input_does_not_leak(name, call, exc, expected, entries):
    # The row's own assertions, before and after: the path takes the route meant, and still does.
    odd.check(call, exc, expected, entries)
    watched = (WATCHED + [("odd-input Rule", odd.Rule)] + named_globals(call)
               + ([(exc.__name__, exc)] if exc is not None else []))
    # Drops the row's own exception only: anything else ends the measurement.
    growth = measure("odd input: " + name, dropping(call, exc or ()), watched)
    assert not growth.leaks(), "odd input {!r} leaks over {} calls: {}".format(name, growth.calls, growth.leaks())
    odd.check(call, exc, expected, entries)


RECURSION_PROBE = """
    import json
    import helpers

    class Rule(helpers.Rule):
        def get_children(self): return [self]

    def outcome(call):
        try:
            call()
        except Exception as exc:
            return type(exc).__name__

    a, b = Rule(), Rule()
    a.me, b.me = a, b
    print(json.dumps([outcome(lambda: a == b), outcome(lambda: a.set_meta(None))]))
"""


@pytest.fixture(scope="module")
def recursion_survives():
    # A missing recursion guard would crash this interpreter: see first that a fresh one survives.
    assert helpers.last_json(helpers.run_python(RECURSION_PROBE)) == ["RecursionError", "RecursionError"]


# Each call of these recurses about a thousand levels deep, so fewer calls make the same evidence.
@pytest.mark.parametrize("name, call, objs", [
    ("__eq__: self-containing rules", lambda: r_self == r_self2, (r_self, r_self2)),
    ("set_meta: rule among its own children", lambda: Cyclic().set_meta(meta), (meta,)),
], ids=["eq recursion", "set_meta cycle"])
def test_recursion_error_paths_do_not_leak(recursion_survives, name, call, objs):
    assert outcome(call) is RecursionError
    watched = WATCHED + [("argument {}".format(i), o) for i, o in enumerate(objs)]
    growth = measure(name, dropping(call), watched, round_calls=60, warmup=10)
    assert not growth.leaks(), "path {!r} leaks over {} calls: {}".format(name, growth.calls, growth.leaks())


@pytest.mark.parametrize("unbound, message, entries", [
    ("pd", "name 'pd' is not defined", [["_is_valid", 25]]),
    # The expression then runs with the minimal builtins a frame gets without any.
    ("__builtins__", None, None),
])
def test_unbound_module_global_does_not_leak(unbound, message, entries):
    # Deleting a module global reorders the module dictionary for good: a fresh interpreter.
    proc = helpers.run_python("""
        import json, sys
        import leakcheck
        from helpers import GenericRule, base, module_entries

        class Rule(GenericRule):  # an expression that needs no builtins
            def get_children(self): return []
            def to_pd_str(self, df_name): return "df"
            def to_sql_str(self): return ""

        r, df = Rule(), object()
        delattr(base, %r)
        message = entries = None
        try:
            r._is_valid(df)
        except NameError as exc:
            message, entries = str(exc), module_entries(exc)
        watched = [("None", None), ("module dict", vars(base)), ("rule", r), ("df", df), ("NameError", NameError),
                   ("name", sys.intern(%r))]
        growth = leakcheck.measure("_is_valid: unbound", leakcheck.dropping(lambda: r._is_valid(df)), watched)
        print(json.dumps({"message": message, "entries": entries, "leaks": growth.leaks(), "calls": growth.calls}))
    """ % (unbound, unbound))
    result = helpers.last_json(proc)
    assert result["message"] == message
    assert result["entries"] == entries
    assert result["leaks"] == [], "_is_valid with %s unbound leaks over %d calls" % (unbound, result["calls"])


def test_the_check_sees_one_leaked_reference_or_block_per_call():
    import ctypes
    held = []
    victim = object()
    incref = ctypes.pythonapi.Py_IncRef
    incref.argtypes = [ctypes.py_object]
    try:
        growth = measure("self-test: reference", lambda: incref(victim), [("victim", victim)], round_calls=200)
        assert growth.refs == {"victim": 200} and growth.leaks()
        if leakcheck.BLOCKS_COUNTED:
            growth = measure("self-test: block", lambda: held.append(object()), [], round_calls=200)
            # Not exactly 200: threads an earlier test left (a cluster's, say) may free blocks meanwhile.
            assert growth.blocks >= 150 and growth.leaks()
    finally:
        ctypes.pythonapi.Py_DecRef.argtypes = [ctypes.py_object]
        for _ in range(sys.getrefcount(victim) - 2):
            ctypes.pythonapi.Py_DecRef(victim)
