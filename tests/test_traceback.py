"""Traceback entries added by the module: file, line and function name, the code objects behind them, and the
switch norvath_runtime.cline_in_traceback that adds native positions."""
import re
import sys

import pandas as pd
import pytest

import helpers
import hostile
from helpers import QUALIFIED as METHOD, TB_FILE, GenericRule, base, frames
from hostile import NoTruth
REPR_MESSAGE = "__repr__() takes exactly 1 positional argument (0 given)"
MISSING = object()


class Failing(ValueError):
    pass


class Rule(helpers.Rule):
    def to_pd_str(self, df_name):
        raise Failing("no expression")


def split_native(function_name, name):
    """(native source, native line) of a name of the form "<function name> (<native source>:<line>)"."""
    match = re.fullmatch(re.escape(function_name) + r" \((.+):([1-9][0-9]*)\)", name)
    return match and (match.group(1), int(match.group(2)))


def fail(call):
    with pytest.raises(Exception) as info:
        call()
    return info.value


entry = helpers.innermost


@pytest.fixture
def switch():
    """norvath_runtime, with cline_in_traceback put back as it was afterwards."""
    runtime = sys.modules["norvath_runtime"]
    saved = vars(runtime).get("cline_in_traceback", MISSING)
    yield runtime
    if saved is MISSING:
        vars(runtime).pop("cline_in_traceback", None)
    else:
        runtime.cline_in_traceback = saved


FRAME = pd.DataFrame({"x": [1, -1]})

ENTRY_CASES = [
    # (call, exception, message, module entries as (line, method), outermost first, then frames after them)
    (lambda: GenericRule.__repr__(), TypeError, REPR_MESSAGE, [(16, "__repr__")], []),
    (lambda: Rule().filter(), TypeError, "filter() takes exactly 2 positional arguments (1 given)",
     [(54, "filter")], []),
    (lambda: Rule().filter(FRAME), Failing, "no expression", [(63, "filter"), (24, "_is_valid")],
     [(__file__, "to_pd_str")]),
    (lambda: Rule()._is_valid(df=FRAME), Failing, "no expression", [(24, "_is_valid")], [(__file__, "to_pd_str")]),
]


@pytest.mark.parametrize("call, error, message, entries, after", ENTRY_CASES,
                         ids=["__repr__ binding", "filter binding", "filter", "_is_valid"])
def test_entries(switch, call, error, message, entries, after):
    switch.cline_in_traceback = False
    exc = fail(call)
    assert (type(exc), str(exc)) == (error, message)
    found = frames(exc)
    first = next(i for i, f in enumerate(found) if f[0] == TB_FILE)
    tail = found[first:]
    assert [(f, name) for f, _, name in tail] == [(TB_FILE, METHOD + name) for _, name in entries] + after
    assert [line for _, line, _ in tail[:len(entries)]] == [line for line, _ in entries]
    # The caller's frames come first, and every entry's frame runs on the module dictionary.
    assert all(f[0] != TB_FILE for f in found[:first])
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == TB_FILE:
            assert tb.tb_frame.f_globals is vars(base)
            assert tb.tb_frame.f_code.co_firstlineno == tb.tb_lineno
        tb = tb.tb_next


def test_same_site_reuses_code_object(switch):
    switch.cline_in_traceback = False
    first, second = fail(lambda: GenericRule.__repr__()), fail(lambda: GenericRule.__repr__())
    assert entry(first).tb_frame.f_code is entry(second).tb_frame.f_code
    assert entry(first).tb_frame is not entry(second).tb_frame


SWITCH_CASES = [
    # (value of cline_in_traceback, native positions shown)
    (True, True),
    (1, True),
    ("yes", True),
    (False, False),
    (None, False),
    (0, False),
    ("", False),
    # A truth test that raises counts as off, and its error is discarded.
    (NoTruth(ZeroDivisionError("no truth value")), False),
]


@pytest.mark.parametrize("value, shown", SWITCH_CASES, ids=[repr(v) if v in (True, False, None, 0, 1, "", "yes")
                                                            else type(v).__name__ for v, _ in SWITCH_CASES])
def test_switch_values(switch, value, shown):
    switch.cline_in_traceback = value
    exc = fail(lambda: GenericRule.__repr__())
    assert (type(exc), str(exc), exc.__context__) == (TypeError, REPR_MESSAGE, None)
    name = entry(exc).tb_frame.f_code.co_name
    assert entry(exc).tb_lineno == 16
    if shown:
        assert split_native(METHOD + "__repr__", name), name
    else:
        assert name == METHOD + "__repr__"


def test_switch_takes_effect_at_once(switch):
    def repr_entry():
        return entry(fail(lambda: GenericRule.__repr__())).tb_frame.f_code

    switch.cline_in_traceback = False
    plain = repr_entry()
    switch.cline_in_traceback = True
    native = repr_entry()
    switch.cline_in_traceback = False
    plain_again = repr_entry()
    switch.cline_in_traceback = True
    native_again = repr_entry()
    assert plain.co_name == METHOD + "__repr__" and split_native(METHOD + "__repr__", native.co_name)
    assert plain_again is plain and native_again is native
    assert native.co_firstlineno == plain.co_firstlineno == 16


def test_native_positions_differ_per_site(switch):
    switch.cline_in_traceback = True
    found = [f for f in frames(fail(lambda: Rule().filter(FRAME))) if f[0] == TB_FILE]
    assert [line for _, line, _ in found] == [63, 24]
    positions = [split_native(METHOD + method, name) for (_, _, name), method in zip(found, ["filter", "_is_valid"])]
    assert all(positions) and positions[0] != positions[1]


@pytest.mark.parametrize("switched_on", [False, True])
def test_shared_binding_site_keeps_each_methods_entry(switch, switched_on):
    """The binder serves every method: the same check failing for two methods still gives each its own line
    and name, with native positions shown or not."""
    switch.cline_in_traceback = switched_on
    for method, line in [("__repr__", 16), ("filter", 54), ("set_meta", 77), ("__repr__", 16)]:
        tb = entry(fail(lambda: getattr(GenericRule, method)()))
        name = tb.tb_frame.f_code.co_name
        assert tb.tb_lineno == line
        assert (split_native(METHOD + method, name) if switched_on else name == METHOD + method)


def test_switch_comes_into_being_at_first_failure(python_result):
    got = python_result("""
        import sys
        from vostrel.common.rules.base import GenericRule
        runtime = sys.modules["norvath_runtime"]
        seen = [type(runtime).__name__, hasattr(runtime, "cline_in_traceback")]
        for _ in range(2):
            try:
                GenericRule.__repr__()
            except TypeError as e:
                seen.append([repr(runtime.__dict__.get("cline_in_traceback", "absent")), frames(e)[-1][2]])
            del runtime.cline_in_traceback
        report(seen)
    """)
    plain = ["False", METHOD + "__repr__"]
    assert got == ["module", False, plain, plain]



def rule_with(**attributes):
    rule = helpers.Rule()
    vars(rule).update(attributes)
    return rule


NATIVE_FILE_CASES = [
    # (call, method, the native source file its entry names): each layer numbers its own files, and their
    # names reach the traceback entries through the module's init function.
    (lambda: GenericRule.__repr__(), "__repr__", "src/rules/generic_rule.cpp"),
    (lambda: helpers.Rule().filter(None), "filter", "src/rules/evaluation.cpp"),
    (lambda: rule_with(value=hostile.NeRaises()) == rule_with(value=1), "__eq__", "src/rules/equality.cpp"),
    (lambda: rule_with(children=5).set_meta(None), "set_meta", "src/rules/composition.cpp"),
]


@pytest.mark.parametrize("call, method, source", NATIVE_FILE_CASES, ids=[m for _, m, _ in NATIVE_FILE_CASES])
def test_native_position_names_the_file_that_failed(switch, call, method, source):
    switch.cline_in_traceback = True
    [name] = [name for file, _, name in frames(fail(call)) if file == TB_FILE]
    shown = split_native(METHOD + method, name)
    assert shown and shown[0] == source, name
