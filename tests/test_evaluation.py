"""_is_valid and filter: the expression, its namespace, the captured eval, failures and their entries."""
import builtins
import sys

import pandas as pd
import pytest

import interpreter
from helpers import GenericRule, Rule, base, frames, module_entries

FRAME = pd.DataFrame({"x": [3, -1, 0, 5]}, index=["a", "b", "c", "d"])
MASK = pd.Series([True, False, False, True], index=FRAME.index, name="x")


class Expr(Rule):
    """A rule whose expression is fixed text (or an exception to raise); it records every request."""

    def __init__(self, text):
        self.text = text
        self.asked = []

    def to_pd_str(self, *args, **kwargs):
        self.asked.append((args, kwargs))
        if isinstance(self.text, BaseException):
            raise self.text
        return self.text


class Renamed(Rule):
    def to_pd_str(self, name):
        return "df.x > 0"


@pytest.mark.parametrize("call", [
    lambda r, df: r._is_valid(df),
    lambda r, df: r._is_valid(df=df),
    lambda r, df: GenericRule._is_valid(self=r, df=df),
])
def test_is_valid_gives_the_mask(call):
    pd.testing.assert_series_equal(call(Rule(), FRAME), MASK)


@pytest.mark.parametrize("call", [
    lambda r, df: r.filter(df),
    lambda r, df: r.filter(df=df),
    lambda r, df: GenericRule.filter(self=r, df=df),
])
def test_filter_keeps_valid_rows_with_their_labels(call):
    kept = call(Rule(), FRAME)
    pd.testing.assert_frame_equal(kept, FRAME.loc[["a", "d"]])


def test_expression_is_asked_for_with_df_name_keyword():
    r = Expr("df.x > 0")
    r.filter(FRAME)
    assert r.asked == [((), {"df_name": "df"})]


def _keyword_only(*, df_name):
    return df_name + ".x > 0"


class KeywordCallable:
    def __call__(self, *, df_name):
        return df_name + ".x > 0"


class ThroughGetattribute(Rule):
    def __getattribute__(self, name):
        if name == "to_pd_str":
            return _keyword_only
        return object.__getattribute__(self, name)


def _shadowed_by_instance():
    r = Rule()
    r.to_pd_str = _keyword_only
    return r


# to_pd_str in the shapes a rule may give it, each called with df_name as a keyword: a method object or a
# Python function is called straight from a vector, anything else through its own call.
@pytest.mark.parametrize("make", [
    _shadowed_by_instance,
    lambda: type("Static", (Rule,), {"to_pd_str": staticmethod(_keyword_only)})(),
    lambda: type("Instance", (Rule,), {"to_pd_str": KeywordCallable()})(),
    ThroughGetattribute,
], ids=["instance attribute", "staticmethod", "callable instance", "__getattribute__"])
def test_expression_from_any_callable_takes_df_name_as_keyword(make):
    pd.testing.assert_series_equal(make()._is_valid(FRAME), MASK)


def test_namespace_holds_df_and_pd_only():
    r = Expr("globals()")
    ns = r._is_valid(FRAME)
    assert list(ns) == ["df", "pd", "__builtins__"]  # eval adds __builtins__ itself
    assert ns["df"] is FRAME and ns["pd"] is pd
    assert r._is_valid(FRAME) is not ns
    assert Expr("locals() is globals()")._is_valid(FRAME) is True


@pytest.mark.parametrize("text, expected", [
    ("42", 42),
    ("df", FRAME),
    (b"len(df)", 4),
    (compile("int(df.x.sum())", "<rule>", "eval"), 7),
])
def test_result_is_returned_unchanged(text, expected):
    result = Expr(text)._is_valid(FRAME)
    assert result is expected if expected is FRAME else result == expected


def test_expression_may_use_pd():
    mask = Expr("pd.Series([True, False, True, False], index=df.index)").filter(FRAME)
    assert list(mask.index) == ["a", "c"]


# rule, method, argument, exception, message (None: the interpreter's or pandas' wording), the module's
# entries outermost first, and the function of the entry right after them (None: they are the last).
FAILURES = {
    "expression is None": (lambda: Expr(None), "_is_valid", FRAME, TypeError,
                           "eval() arg 1 must be a string, bytes or code object", [("_is_valid", 25)], None),
    "module name in expression": (lambda: Expr("GenericRule"), "_is_valid", FRAME, NameError,
                                  "name 'GenericRule' is not defined", [("_is_valid", 25)], "<module>"),
    "syntax error": (lambda: Expr("df.x >"), "_is_valid", FRAME, SyntaxError, None, [("_is_valid", 25)], None),
    "missing column under filter": (lambda: Expr("df.nope > 0"), "filter", FRAME, AttributeError,
                                    "'DataFrame' object has no attribute 'nope'",
                                    [("filter", 63), ("_is_valid", 25)], "<module>"),
    "module name under filter": (lambda: Expr("GenericRule"), "filter", FRAME, NameError,
                                 "name 'GenericRule' is not defined", [("filter", 63), ("_is_valid", 25)],
                                 "<module>"),
    "to_pd_str raises": (lambda: Expr(KeyError("boom")), "_is_valid", FRAME, KeyError, "'boom'",
                         [("_is_valid", 24)], "to_pd_str"),
    "to_pd_str raises under filter": (lambda: Expr(KeyError("boom")), "filter", FRAME, KeyError, "'boom'",
                                      [("filter", 63), ("_is_valid", 24)], "to_pd_str"),
    "to_pd_str without df_name": (lambda: Renamed(), "filter", FRAME, TypeError,
                                  interpreter.function_name("Renamed.to_pd_str")
                                  + "() got an unexpected keyword argument 'df_name'",
                                  [("filter", 63), ("_is_valid", 24)], None),
    "mask that loc refuses": (lambda: Expr("'zz'"), "filter", FRAME, KeyError, None, [("filter", 63)],
                              "__getitem__"),
    "no loc": (lambda: Expr("df.x > 0"), "filter", 5, AttributeError, "'int' object has no attribute 'loc'",
               [("filter", 63)], None),
}


@pytest.mark.parametrize("make, method, arg, exc, message, entries, after", FAILURES.values(), ids=list(FAILURES))
def test_failures_and_their_entries(make, method, arg, exc, message, entries, after):
    r = make()
    with pytest.raises(exc) as info:
        getattr(r, method)(arg)
    if message is not None:
        assert str(info.value) == message
    assert module_entries(info.value) == entries
    chain = frames(info.value)
    first = [i for i, (_, _, name) in enumerate(chain) if name.endswith("GenericRule." + entries[0][0])][0]
    rest = chain[first + len(entries):]
    assert (rest[0][2] if rest else None) == after
    if not hasattr(arg, "loc"):
        assert r.asked == []  # loc is fetched before the rule is asked for its expression


def test_pd_is_looked_up_on_every_call(monkeypatch):
    marker = object()
    monkeypatch.setattr(base, "pd", marker)
    assert Expr("pd")._is_valid(FRAME) is marker
    monkeypatch.delattr(base, "pd")
    with pytest.raises(NameError) as info:
        Rule()._is_valid(FRAME)  # the lookup is made even when the expression does not use pd
    assert str(info.value) == "name 'pd' is not defined"
    assert module_entries(info.value) == [("_is_valid", 25)]
    monkeypatch.setattr(builtins, "pd", marker, raising=False)
    assert Expr("pd")._is_valid(FRAME) is marker
    monkeypatch.undo()
    assert Expr("pd")._is_valid(FRAME) is pd


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dictionary watchers come with 3.12")
def test_pd_rebinding_is_seen_whatever_watches_the_module_dictionary(python_result):
    # Other native code may drop every watch of the module's dictionary: a cache resting on one would hand
    # out what the dictionary no longer holds.
    result = python_result("""
        import _testcapi
        import vostrel.common.rules.base as base

        class Marker:
            def __init__(self, n):
                self.n = n

        class Rule(base.GenericRule):
            def get_children(self):
                return []
            def to_pd_str(self, df_name):
                return "pd.n"
            def to_sql_str(self):
                return ""

        seen = []
        base.pd = Marker(1)
        seen.append(Rule()._is_valid(None))
        for watcher in range(8):
            try:
                _testcapi.unwatch_dict(watcher, vars(base))
            except Exception:
                pass
        base.pd = Marker(2)
        for _ in range(3):
            [object() for _ in range(1000)]
        seen.append(Rule()._is_valid(None))
        report(seen)
    """)
    assert result == [1, 2]


def test_eval_is_the_one_captured_at_load(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("the builtin eval of load time must be used")

    monkeypatch.setattr(builtins, "eval", refuse)
    monkeypatch.setattr(base, "eval", refuse, raising=False)
    mask = Rule()._is_valid(FRAME)
    monkeypatch.undo()
    pd.testing.assert_series_equal(mask, MASK)


class OwnMask(Rule):
    def _is_valid(self, df):
        return df.x < 0

    def to_pd_str(self, df_name):
        raise AssertionError("not consulted")


def _instance_mask():
    r = Expr(AssertionError("not consulted"))
    r._is_valid = lambda df: ["c", "b"]  # labels, not a mask: filter does not check
    return r


@pytest.mark.parametrize("make, labels", [(OwnMask, ["b"]), (_instance_mask, ["c", "b"])])
def test_filter_uses_the_rules_own_is_valid(make, labels):
    assert list(make().filter(FRAME).index) == labels


@pytest.mark.skipif(sys.version_info < (3, 10), reason="AttributeError carries name and obj from 3.10")
@pytest.mark.parametrize("call, name", [
    (lambda r, obj: r.filter(obj), "loc"),
    (lambda r, obj: GenericRule.filter(obj, FRAME), "_is_valid"),
    (lambda r, obj: GenericRule.set_meta(obj, None), "get_children"),
], ids=["df.loc", "self._is_valid", "self.get_children"])
def test_attribute_errors_name_the_object_and_the_attribute(call, name):
    # As the interpreter's fetch gives them, for its "Did you mean" hint.
    obj = object()
    with pytest.raises(AttributeError) as info:
        call(Rule(), obj)
    assert (info.value.name, info.value.obj) == (name, obj)


# A caller's future imports do not reach the rule's text: the Python class evaluates it in a module without
# them. barry_as_FLUFL makes "!=" a syntax error and "<>" the comparison.
FUTURE_CALLER = """
from __future__ import barry_as_FLUFL

def call(method, rule, df):
    return getattr(rule, method)(df)
"""


@pytest.fixture(scope="module")
def future_caller():
    namespace = {}
    exec(compile(FUTURE_CALLER, "future_caller", "exec"), namespace)
    return namespace["call"]


@pytest.mark.parametrize("text", ["df.x != 0", " \tdf.x != 0", b"df.x != 0", bytearray(b"  df.x != 0")],
                         ids=["str", "leading blanks", "bytes", "bytearray"])
@pytest.mark.parametrize("method", ["_is_valid", "filter"])
def test_callers_future_flags_do_not_reach_the_text(future_caller, text, method):
    expected = getattr(Expr("df.x != 0"), method)(FRAME)
    got = future_caller(method, Expr(text), FRAME)
    pd.testing.assert_frame_equal(got, expected) if method == "filter" else pd.testing.assert_series_equal(got, expected)


@pytest.mark.parametrize("text, exc", [("df.x <> 0", SyntaxError), ("df.x\0", interpreter.NUL_IN_SOURCE),
                                       (5, TypeError), (memoryview(b"df .x != 0")[::2], TypeError)],
                         ids=["bad text", "NUL", "no text", "non-contiguous buffer"])
def test_a_bad_text_fails_as_eval_fails_it_under_future_flags(future_caller, text, exc):
    with pytest.raises(exc) as info:
        future_caller("_is_valid", Expr(text), FRAME)
    with pytest.raises(exc) as plain:
        Expr(text)._is_valid(FRAME)
    assert str(info.value) == str(plain.value)
    assert module_entries(info.value) == module_entries(plain.value) == [("_is_valid", 25)]
    if isinstance(info.value, SyntaxError):
        assert (info.value.filename, info.value.lineno) == (plain.value.filename, plain.value.lineno)


# The builtins the text sees are those of _is_valid's frame: from 3.10 a function keeps the builtins of its
# definition, so a later change of the module's __builtins__ reaches it no more; up to 3.9 each frame reads
# the module's __builtins__ anew (a missing one leaves only None).
@pytest.mark.parametrize("change", ["rebound", "deleted"])
def test_builtins_of_the_text_after_the_modules_builtins_change(python_result, change):
    got = python_result("""
        import builtins, sys
        import vostrel.common.rules.base as base
        from vostrel.common.rules.base import GenericRule

        class Rule(GenericRule):
            def get_children(self):
                return []
            def to_pd_str(self, df_name):
                return "len(df)"
            def to_sql_str(self):
                return ""

        def python_len(df, eval=eval):  # a Python function of a module that changes likewise
            return eval("len(df)", {"df": df})

        python_module = type(sys)("python_module")
        python_module.__builtins__ = builtins
        python_module.python_len = type(python_len)(python_len.__code__, vars(python_module), None, (eval,))
        fake = dict(vars(builtins), len=lambda df: 42)

        def outcome(call):
            try:
                return call()
            except NameError as exc:
                return str(exc)

        for module in (base, python_module):
            if sys.argv[1] == "rebound":
                module.__builtins__ = fake
            else:
                del module.__builtins__
        report([outcome(lambda: Rule()._is_valid([1, 2])), outcome(lambda: python_module.python_len([1, 2]))])
    """, change)
    module, python = got
    assert module == python
    if interpreter.FUNCTIONS_KEEP_BUILTINS:
        assert module == 2
    else:
        assert module == (42 if change == "rebound" else "name 'len' is not defined")
