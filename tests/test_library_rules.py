"""The ready-made rules as values: built again from their repr, equal and hashing equal when built alike,
composed with &, | and ~, counting their leaves, unchanging once built, keeping equal metadata equal; and
composing with rules of the base class that are not the library's."""
import datetime

import pandas as pd
import pytest

from helpers import Rule as PlainRule
from vostrel.common.rules import (And, Between, Column, ColumnRule, Compare, GenericRule, IsIn, IsNull, Matches, Not,
                                  NotNull, Or, Unique)
from vostrel.common.rules import Rule as LibraryRule
from vostrel.metadata import DataFrameMeta

NAMESPACE = {"Compare": Compare, "Between": Between, "NotNull": NotNull, "IsIn": IsIn, "Matches": Matches,
             "And": And, "Or": Or, "Not": Not, "datetime": datetime, "Timestamp": pd.Timestamp, "IsNull": IsNull,
             "Column": Column, "Unique": Unique}

RULES = [
    Compare("price", ">", 1),
    Compare("name", "!=", "it's"),
    Compare("flag", "==", False),
    Compare("when", "<=", datetime.date(2021, 1, 2)),
    Compare("when", ">=", pd.Timestamp("2021-01-02 03:04:05.000006")),
    Between("price", -1.5, 2),
    Between("name", "a", "b"),
    NotNull('say "hi"'),
    IsIn("name", ["a", "b"]),
    Matches("code", "[A-Z]{3}"),
    And(Compare("price", ">", 1), NotNull("name")),
    Or(Not(IsIn("n", [1, 2])), And(NotNull("a"), Not(Matches("b", "x|y")))),
    IsNull("gone"),
    Compare("max", ">=", Column("min")),
    Between("mid", Column("low"), 10),
    Between("mid", datetime.date(2021, 1, 1), Column("high")),
    Between("mid", Column("low"), Column("high")),
]

# Rules that compare a row with the others: their SQL needs the table.
UNIQUE = [Unique("id"), Unique("a", "b"), Or(Unique("id"), IsNull("id"))]


@pytest.mark.parametrize("rule", UNIQUE, ids=repr)
def test_unique_builds_again_from_its_repr(rule):
    again = eval(repr(rule), NAMESPACE)
    assert again == rule and hash(again) == hash(rule) and again.to_pd_str("df") == rule.to_pd_str("df")
    assert again.to_sql("duckdb", table="t") == rule.to_sql("duckdb", table="t")


def test_a_column_reference_is_a_value():
    assert Column("a") == Column("a") and hash(Column("a")) == hash(Column("a"))
    assert Column("a") != Column("b") and Column("a") != "a"
    assert Compare("x", "==", Column("a")) != Compare("x", "==", "a")
    assert len({Compare("x", "<", Column("a")), Compare("x", "<", Column("a"))}) == 1
    assert Compare("max", ">=", Column("min")).columns == ("max", "min")
    assert Between("x", Column("x"), Column("hi")).columns == ("x", "hi")
    assert Unique("b", "a").columns == ("b", "a")
    with pytest.raises(AttributeError):
        Column("a").name = "b"


@pytest.mark.parametrize("build, error, message", [
    (lambda: Column(""), ValueError, "must not be empty"),
    (lambda: Column(3), TypeError, "must be a str"),
    (lambda: Unique(), ValueError, "at least one column"),
    (lambda: Unique("a", "a"), ValueError, "names a column twice"),
    (lambda: Unique("a", None), TypeError, "must be a str"),
    (lambda: Between("x", Column("lo"), True), TypeError, "Between needs"),
    (lambda: Between("x", 1, "z"), TypeError, "Between needs"),
    (lambda: Compare("x", "=", Column("y")), ValueError, "unknown comparison"),
])
def test_what_the_new_rules_refuse(build, error, message):
    with pytest.raises(error, match=message):
        build()


def test_the_sql_of_a_tree_holding_unique_needs_the_table():
    rule = Compare("n", ">", 0) & Unique("id")
    with pytest.raises(ValueError, match=r"Unique\('id'\) compares each row with the other rows.*table="):
        rule.to_sql_str()
    assert Compare("n", ">", 0).to_sql("duckdb", table="t") == '"n" > 0'  # the others keep their condition
    assert 'FROM "t"' in rule.to_sql("spark", table="t") or "FROM `t`" in rule.to_sql("spark", table="t")


@pytest.mark.parametrize("rule", RULES, ids=repr)
def test_repr_builds_an_equal_rule_with_the_same_hash(rule):
    again = eval(repr(rule), NAMESPACE)
    assert again == rule and rule == again and hash(again) == hash(rule)
    assert again is not rule and again.to_pd_str("df") == rule.to_pd_str("df")
    assert again.to_sql_str() == rule.to_sql_str()


def test_repr_shows_the_arguments():
    assert repr(Compare("price", ">", 1)) == "Compare('price', '>', 1)"
    assert repr(IsIn("x", ("a", "b", "a"))) == "IsIn('x', ['a', 'b'])"
    assert repr(Not(Compare("a", "==", True)) | NotNull("b")) == "Or(Not(Compare('a', '==', True)), NotNull('b'))"


@pytest.mark.parametrize("left, right, equal", [
    (Compare("x", ">", 1), Compare("x", ">", 1.0), True),  # the same number, the same rows
    (Compare("x", ">", 1), Compare("x", ">=", 1), False),
    (Compare("x", ">", 1), Compare("y", ">", 1), False),
    (Compare("x", "==", "1"), Compare("x", "==", 1), False),
    (Between("x", 1, 2), Between("x", 1, 3), False),
    (IsIn("x", [1, 2]), IsIn("x", [1, 2, 2]), True),
    (IsIn("x", [datetime.date(2021, 1, 1), pd.Timestamp("2021-01-01")]), IsIn("x", [datetime.date(2021, 1, 1)]), True),
    (And(NotNull("a"), NotNull("b")), And(NotNull("a"), NotNull("b")), True),
    (And(NotNull("a"), NotNull("b")), And(NotNull("b"), NotNull("a")), False),
    (And(NotNull("a")), Or(NotNull("a")), False),
    (NotNull("a"), Matches("a", "a"), False),
])
def test_equal_rules_hash_equal(left, right, equal):
    assert (left == right) is equal and (right == left) is equal
    if equal:
        assert hash(left) == hash(right) and len({left, right}) == 1


A, B, C = Compare("a", ">", 1), NotNull("b"), IsIn("c", ["x"])


@pytest.mark.parametrize("built, expected", [
    (A & B, And(A, B)),
    (A & B & C, And(A, B, C)),
    (A & (B & C), And(A, B, C)),
    ((A | B) & C, And(Or(A, B), C)),
    (A | B | C, Or(A, B, C)),
    (A | (B & C), Or(A, And(B, C))),
    (~A, Not(A)),
    (~~A, A),
    (~(A & B), Not(And(A, B))),
    (And(And(A, B), C), And(And(A, B), C)),  # written out, the nesting stays
])
def test_operators_compose(built, expected):
    assert built == expected and repr(built) == repr(expected)


@pytest.mark.parametrize("rule, leaves", [
    (A, 1), (A & B, 2), (A & B & C, 3), (Or(A, Not(And(B, C))), 3), (Not(Not(A)), 1),
    (And(A, PlainRule()), 2),
])
def test_len_counts_the_leaves(rule, leaves):
    assert len(rule) == leaves


def test_columns_each_once_in_order():
    rule = Or(Compare("b", ">", 1), And(NotNull("a"), Not(IsIn("b", [1])), PlainRule()), Matches("c", "x"))
    assert rule.columns == ("b", "a", "c")
    assert NotNull("x").columns == ("x",)


def test_rules_do_not_change_once_built():
    rule = Compare("x", ">", 1)
    for change in (lambda: setattr(rule, "value", 2), lambda: delattr(rule, "op"),
                   lambda: setattr(And(rule), "rules", ())):
        with pytest.raises(AttributeError, match="rules do not change once built: make a new one"):
            change()
    assert rule == Compare("x", ">", 1)


def test_equal_metadata_keeps_equal_rules_equal():
    left, right = [Compare("a", ">", 1) & Not(NotNull("b")) for _ in range(2)]
    left.set_meta(DataFrameMeta("t", {"a": "int"}))
    assert left != right  # only the left one holds metadata
    right.set_meta(DataFrameMeta("t", {"a": "int"}))
    assert left == right and hash(left) == hash(right)
    assert [leaf.df_meta for leaf in (left.rules[0], left.rules[1].rule)] == [DataFrameMeta("t", {"a": "int"})] * 2
    right.set_meta(DataFrameMeta("t", {"a": "float"}))
    assert left != right


def test_dataframe_meta_compares_by_value():
    meta = DataFrameMeta("t", {"a": "int"})
    assert meta == DataFrameMeta("t", {"a": "int"}) and not meta != DataFrameMeta("t", {"a": "int"})
    assert meta != DataFrameMeta("u", {"a": "int"}) and meta != DataFrameMeta("t", {})
    assert meta != ("t", {"a": "int"}) and DataFrameMeta() == DataFrameMeta(None, None)
    with pytest.raises(TypeError):
        hash(meta)  # it holds a dictionary that may change


class Positive(ColumnRule):
    """A leaf written by a user on the library's base."""

    def pandas_holds(self, df_name):
        return "({c}.notnull() & ({c} > 0))".format(c=self._column(df_name))

    def pandas_fails(self, df_name):
        return "({c}.notnull() & ({c} <= 0))".format(c=self._column(df_name))

    def to_sql(self, dialect="duckdb"):
        return "{} > 0".format(self.columns[0])


def test_rules_of_the_base_class_and_of_users_compose():
    df = pd.DataFrame({"x": [1, -1, None, 2], "y": [1, 2, 3, -4]})
    plain = PlainRule()  # df.x > 0, a rule of the base class: its own text decides its missing values
    assert list((plain & Compare("y", ">", 0)).filter(df).index) == [0]
    assert list((Compare("y", ">", 1) | plain).filter(df).index) == [0, 1, 2, 3]
    rule = Not(plain)
    assert rule.to_pd_str("df") == "~(df.x > 0)" and rule.to_sql_str() == "NOT (x > 0)"
    assert list(rule.filter(df).index) == [1, 2]
    assert isinstance(~rule, LibraryRule) and list((~rule).filter(df).index) == [0, 3]
    mine = Positive("y") & ~Positive("x")
    assert repr(mine) == "And(Positive('y'), Not(Positive('x')))" and hash(mine) == hash(Positive("y") & ~Positive("x"))
    assert list(mine.filter(df).index) == [1]  # x unknown in row 2: not known to be not positive
    assert isinstance(mine, GenericRule) and mine.columns == ("y", "x")


@pytest.mark.parametrize("use", [
    lambda r: bool(r), lambda r: r or NotNull("b"), lambda r: r and NotNull("b"), lambda r: not r,
    lambda r: 1 if r else 0,
], ids=["bool", "or", "and", "not", "if"])
@pytest.mark.parametrize("rule", [Compare("a", ">", 1), And(NotNull("a"), NotNull("b")), Not(NotNull("a"))], ids=repr)
def test_a_rule_has_no_truth_value(rule, use):
    # `a or b` would be the first rule alone, `a and b` the second, silently.
    with pytest.raises(TypeError) as info:
        use(rule)
    assert str(info.value) == "{!r} has no truth value: combine rules with &, | and ~, not with and, or and not".format(
        rule)


def test_rules_of_the_base_class_keep_their_truth_value():
    assert bool(PlainRule()) is True
