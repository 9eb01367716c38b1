"""Argument binding of the GenericRule methods: counts, keywords, the collector and the typed parameter."""
import pandas as pd
import pytest

from helpers import DEF_LINE, METHODS, PARAMS, GenericRule, Rule, StrSub, count_message, fresh, module_entries
from hostile import EqRaises


class SuperRule(GenericRule):
    children = ()
    get_children = Rule.get_children
    to_sql_str = Rule.to_sql_str

    def to_pd_str(self, df_name):
        return super().to_pd_str(df_name)


@pytest.fixture
def r():
    return Rule()


@pytest.fixture
def df():
    return pd.DataFrame({"x": [-1, 2, 3]})


# Nine keywords: with the positional arguments more than the keyword conversion's eight slots on the stack.
NINE = {"k{}".format(i): i for i in range(9)}


def multiple(method, name):
    return "{}() got multiple values for keyword argument '{}'".format(method, name)


def unexpected(method, name):
    return "{}() got an unexpected keyword argument '{}'".format(method, name)


# One row per failure: the call, the method whose binder refuses it, and the exact message.
FAILURES = [
    # counts, every method once so that each def line is checked
    (lambda r, df: Rule(1), "__init__", count_message("__init__", 1, 2)),
    (lambda r, df: r.__repr__(1), "__repr__", count_message("__repr__", 1, 2)),
    (lambda r, df: GenericRule.__len__(r, 1), "__len__", count_message("__len__", 1, 2)),
    (lambda r, df: r._is_valid(), "_is_valid", count_message("_is_valid", 2, 1)),
    (lambda r, df: GenericRule.get_children(r, 1), "get_children", count_message("get_children", 1, 2)),
    (lambda r, df: GenericRule.to_pd_str(r), "to_pd_str", count_message("to_pd_str", 2, 1)),
    (lambda r, df: GenericRule.to_sql_str(r, 1), "to_sql_str", count_message("to_sql_str", 1, 2)),
    (lambda r, df: r.__eq__(), "__eq__", count_message("__eq__", 2, 1)),
    (lambda r, df: r.filter(), "filter", count_message("filter", 2, 1)),
    (lambda r, df: r.get_augment_func(), "get_augment_func", count_message("get_augment_func", 2, 1)),
    (lambda r, df: r.set_meta(), "set_meta", count_message("set_meta", 2, 1)),
    # counts: nothing at all, through the class, every method once
] + [
    (lambda r, df, name=name: getattr(GenericRule, name)(), name, count_message(name, len(PARAMS[name]), 0))
    for name in METHODS if name != "filter"
] + [
    # counts: too many, none at all, and an empty keyword dictionary
    (lambda r, df: r.filter(df, df), "filter", count_message("filter", 2, 3)),
    (lambda r, df: r.get_augment_func(True, False), "get_augment_func", count_message("get_augment_func", 2, 3)),
    (lambda r, df: GenericRule.filter(), "filter", count_message("filter", 2, 0)),
    (lambda r, df: r.filter(**{}), "filter", count_message("filter", 2, 1)),
    # a missing parameter reports its index, although the call may have no positional argument
    (lambda r, df: GenericRule.filter(df=df), "filter", count_message("filter", 2, 0)),
    (lambda r, df: GenericRule.filter(self=r), "filter", count_message("filter", 2, 1)),
    (lambda r, df: GenericRule.filter(**{fresh("self"): r}), "filter", count_message("filter", 2, 1)),
    (lambda r, df: r.get_augment_func(self=1), "get_augment_func", count_message("get_augment_func", 2, 1)),
    # which failure wins: a wrong count, then a missing parameter, then the keywords in their order
    (lambda r, df: r.filter(df, df, y=1), "filter", count_message("filter", 2, 3)),
    (lambda r, df: GenericRule.filter(y=1), "filter", count_message("filter", 2, 0)),
    (lambda r, df: GenericRule.to_pd_str(r, 5, x=1), "to_pd_str", unexpected("to_pd_str", "x")),
    (lambda r, df: r.filter(df, y=1, df=df), "filter", unexpected("filter", "y")),
    (lambda r, df: r.filter(df, df=df, y=1), "filter", multiple("filter", "df")),
    # duplicates, by identity and by equality of the name
    (lambda r, df: r.filter(df, df=df), "filter", multiple("filter", "df")),
    (lambda r, df: r.filter(df, **{fresh("df"): df}), "filter", multiple("filter", "df")),
    (lambda r, df: r.filter(df, **{StrSub("df"): df}), "filter", multiple("filter", "df")),
    (lambda r, df: r.get_augment_func(True, inverse=False), "get_augment_func", multiple("get_augment_func", "inverse")),
    (lambda r, df: r.get_augment_func(True, self=1), "get_augment_func", multiple("get_augment_func", "self")),
    # unexpected keywords
    (lambda r, df: r.filter(df, y=1), "filter", unexpected("filter", "y")),
    (lambda r, df: r.__repr__(x=1), "__repr__", unexpected("__repr__", "x")),
    (lambda r, df: r.__repr__(**{fresh("xy"): 1}), "__repr__", unexpected("__repr__", "xy")),
    (lambda r, df: r.filter(df, **{EqRaises("y"): 1}), "filter", unexpected("filter", "y")),
    # a parameter found by an equal but not identical name, then a keyword naming none
    (lambda r, df: r.filter(**{fresh("df"): df, "zz": 1}), "filter", unexpected("filter", "zz")),
    (lambda r, df: GenericRule.filter(r, **{fresh("df"): df, StrSub("zz"): 1}), "filter", unexpected("filter", "zz")),
    # more positional and keyword arguments together than the keyword conversion holds on the stack
    (lambda r, df: r.filter(df, **NINE), "filter", unexpected("filter", "k0")),
    (lambda r, df: GenericRule.filter(r, df, df, **NINE), "filter", count_message("filter", 2, 3)),
]


@pytest.mark.parametrize("call, method, message", FAILURES, ids=[row[2] for row in FAILURES])
def test_binding_failure(r, df, call, method, message):
    with pytest.raises(TypeError) as info:
        call(r, df)
    assert str(info.value) == message
    assert module_entries(info.value) == [(method, DEF_LINE[method])]



def test_failing_name_comparison_passes_through_with_def_line(r, df):
    # A keyword name that is a str subclass is compared with the parameter name through its own __eq__.
    with pytest.raises(LookupError) as info:
        r.filter(**{EqRaises("df"): df})
    assert str(info.value) == "compared"
    assert module_entries(info.value) == [("filter", 54)]


def kept_rows(frame):
    return list(frame["x"])


@pytest.mark.parametrize("call, expected", [
    (lambda r, df: kept_rows(r.filter(df)), [2, 3]),
    (lambda r, df: kept_rows(r.filter(df=df)), [2, 3]),
    (lambda r, df: kept_rows(r.filter(**{fresh("df"): df})), [2, 3]),
    (lambda r, df: kept_rows(r.filter(**{StrSub("df"): df})), [2, 3]),
    (lambda r, df: kept_rows(GenericRule.filter(self=r, df=df)), [2, 3]),
    (lambda r, df: kept_rows(GenericRule.filter(df=df, self=r)), [2, 3]),
    (lambda r, df: kept_rows(GenericRule.filter(**{fresh("self"): r, fresh("df"): df})), [2, 3]),
    (lambda r, df: list(r._is_valid(df=df)), [False, True, True]),
    (lambda r, df: r.__repr__(), "GenericRule()"),
    (lambda r, df: GenericRule.__len__(self=r), 1),
    (lambda r, df: r.set_meta(df_meta=object()), None),
    (lambda r, df: r.__eq__(other=r), True),
    # the collector takes every keyword naming no parameter
    (lambda r, df: r.get_augment_func(True), {}),
    (lambda r, df: r.get_augment_func(True, a=1, b=2), {}),
    (lambda r, df: r.get_augment_func(inverse=True, kwargs=1), {}),
    (lambda r, df: r.get_augment_func(True, **{fresh("zz"): 1, StrSub("yy"): 2}), {}),
    (lambda r, df: r.get_augment_func(**{fresh("inverse"): True}), {}),
    (lambda r, df: GenericRule.get_augment_func(self=r, inverse=False, extra=None), {}),
    (lambda r, df: r.get_augment_func(True, **NINE), {}),
    (lambda r, df: GenericRule.get_augment_func(r, True, **dict(NINE, inverse_=1)), {}),
    (lambda r, df: GenericRule.get_augment_func(**dict(NINE, self=r, inverse=True)), {}),
    (lambda r, df: GenericRule.get_augment_func(r, **dict(NINE, inverse=False)), {}),
    # the typed parameter passes None and exact str
    (lambda r, df: GenericRule.to_pd_str(r, None), None),
    (lambda r, df: GenericRule.to_pd_str(r, "df"), None),
    (lambda r, df: GenericRule.to_pd_str(self=r, df_name="df"), None),
    (lambda r, df: SuperRule().to_pd_str("df"), None),
])
def test_binding_accepts(r, df, call, expected):
    result = call(r, df)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("call, type_name", [
    (lambda r: GenericRule.to_pd_str(r, 5), "int"),
    (lambda r: GenericRule.to_pd_str(r, b"df"), "bytes"),
    (lambda r: GenericRule.to_pd_str(r, df_name=b"df"), "bytes"),
    (lambda r: GenericRule.to_pd_str(r, StrSub("df")), "StrSub"),
    (lambda r: SuperRule().to_pd_str(5.0), "float"),
])
def test_typed_parameter_refused_without_entry(r, call, type_name):
    with pytest.raises(TypeError) as info:
        call(r)
    assert str(info.value) == "Argument 'df_name' has incorrect type (expected str, got {})".format(type_name)
    assert module_entries(info.value) == []

