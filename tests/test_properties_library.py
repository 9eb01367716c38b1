"""The library's rules over generated rule trees and frames: on pandas, on Dask and in DuckDB, `filter`,
`mask`, every entry of `report` and `validate` answer what a row-by-row reading of the missing-value rule
answers (a row passes only where the rule is known to hold; a comparison with a missing value is unknown;
Not keeps unknown unknown; And and Or are Kleene's; Unique is unknown where its column is missing). The
frames hold a column of every kind the library reads, with missing values of every sort; the trees hold
every rule (comparisons with another column of the kind among them), negated and nested, and rules of the
base class that are not the library's (their own text decides their missing rows).

The suite runs a bounded number of examples; VOSTREL_HYPOTHESIS_EXAMPLES=N runs N. The examples at the end
are faults this test found in the rendering and the report, marked as expected to fail until they are fixed.
"""
import datetime
import operator
import os
import re

import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vostrel.common.rules import (And, Between, Column, Compare, GenericRule, IsIn, IsNull, Matches, Not, NotNull,
                                  Or, Unique, ValidationError, mask, report, validate)
from vostrel.common.rules.library import walk
from vostrel.common.rules.quoting import BOOLEAN, NUMBER, TEXT, TIME, pandas_column, pandas_literal
from vostrel.engines import duckdb_table

try:
    import duckdb
except ImportError:  # no wheel for CPython 3.15 or for free-threaded builds (requirements/test.txt)
    duckdb = None

EXAMPLES = int(os.environ.get("VOSTREL_HYPOTHESIS_EXAMPLES", "40"))
PROFILE = settings(max_examples=EXAMPLES, deadline=None, database=None,
                   suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
ARROW = hasattr(pd, "ArrowDtype")  # pandas 1.5 on
try:
    import pyarrow  # noqa: F401
    PYARROW = True
except ImportError:
    PYARROW = False

# --- frames ------------------------------------------------------------------------------------------------

DAYS = [datetime.date(2021, 1, 1), datetime.date(2021, 3, 1), datetime.datetime(2021, 3, 1, 12, 30),
        datetime.datetime(2021, 6, 30, 23, 59, 59, 500000)]
# What each kind of column holds and the values rules compare it with: few, so that rows equal them.
POOLS = {
    NUMBER: [-1, 0, 1, 2.5, 3],
    TEXT: ["", "a", "b", "ab", "B", "é", "a\n"],
    BOOLEAN: [True, False],
    TIME: DAYS,
}
MISSING = {"float": [np.nan], "Int64": [None], "object": [None, np.nan], "string": [None], "boolean": [None],
           "object bool": [None], "datetime64": [pd.NaT, None], "Float64": [None, np.nan], "arrow timestamp": [None]}


def floats_with_nan(values):
    """A nullable Float64 column in which NaN stays a value beside NA: 0/0 (pandas 3 makes it NA)."""
    nan = [isinstance(v, float) and v != v for v in values]
    dividends = pd.array([0.0 if n else v for v, n in zip(values, nan)], dtype="Float64")
    return pd.Series(dividends / pd.array([0.0 if n else 1.0 for n in nan], dtype="Float64"))


def stamp(value):
    return pd.Timestamp(value) if isinstance(value, datetime.date) else value


# column: (its kind, how it is made from a list of values with missing ones)
COLUMNS = {
    "num": (NUMBER, lambda vs: pd.Series(vs, dtype=float), "float"),
    "int": (NUMBER, lambda vs: pd.Series(pd.array([None if v is None else int(v) for v in vs], dtype="Int64")),
            "Int64"),
    "fnum": (NUMBER, lambda vs: floats_with_nan(vs), "Float64"),
    "txt": (TEXT, lambda vs: pd.Series(vs, dtype=object), "object"),
    "stxt": (TEXT, lambda vs: pd.Series(pd.array(vs, dtype="string")), "string"),
    "flag": (BOOLEAN, lambda vs: pd.Series(pd.array(vs, dtype="boolean")), "boolean"),
    "oflag": (BOOLEAN, lambda vs: pd.Series(vs, dtype=object), "object bool"),
    "when": (TIME, lambda vs: pd.Series([stamp(v) for v in vs], dtype="datetime64[ns]"), "datetime64"),
}
if PYARROW:
    COLUMNS["atxt"] = (TEXT, lambda vs: pd.Series(pd.array(vs, dtype="string[pyarrow]")), "string")
if ARROW and PYARROW:
    COLUMNS["atime"] = (TIME, lambda vs: pd.Series([stamp(v) for v in vs], dtype="datetime64[ns]").astype(
        "timestamp[us][pyarrow]"), "arrow timestamp")
# Dask turns object columns into text where it converts strings: a boolean one is then no longer booleans.
NOT_ON_DASK = {"oflag"}


@st.composite
def frames(draw):
    rows = draw(st.integers(0, 7))
    data = {}
    for name, (kind, make, sort) in COLUMNS.items():
        pool = [v for v in POOLS[kind] if not (name == "int" and isinstance(v, float))] + MISSING[sort]
        data[name] = make(draw(st.lists(st.sampled_from(pool), min_size=rows, max_size=rows))).values
    start = draw(st.integers(-3, 100))
    return pd.DataFrame(data, index=pd.RangeIndex(start, start + rows, name="id"))


# --- rules ------------------------------------------------------------------------------------------------

class Above(GenericRule):
    """A rule of the base class, not the library's: its own text, df['num'] > bound, decides its missing
    rows (NaN > bound is false, so its negation, ~(text), holds there)."""

    def __init__(self, bound):
        super().__init__()
        self.bound = bound

    def get_children(self):
        return []

    def to_pd_str(self, df_name):
        return "({} > {})".format(pandas_column(df_name, "num"), pandas_literal(self.bound))

    def to_sql_str(self):
        return '"num" > {}'.format(self.bound)

    def __repr__(self):
        return "Above({!r})".format(self.bound)


OPS = {"==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt,
       ">=": operator.ge}
PATTERNS = ["a", "a|b", "[ab]+", ".", "b?", "é.*", "a.", "(a|B)b*", ""]


# Columns of one kind that pandas cannot compare with each other, on some version (see the xfail below).
UNCOMPARED = [{"txt", "atxt"}, {"stxt", "atxt"}, {"when", "atime"}, {"flag", "oflag"}]


def leaves_of(name):
    kind = COLUMNS[name][0]
    value = st.sampled_from(POOLS[kind])
    # The other columns of the same kind, which the column may be compared with.
    others = st.sampled_from([Column(c) for c in COLUMNS if COLUMNS[c][0] == kind and {name, c} not in UNCOMPARED])
    options = [st.builds(Compare, st.just(name), st.sampled_from(sorted(OPS)), value),
               st.builds(Compare, st.just(name), st.sampled_from(sorted(OPS)), others),
               st.builds(NotNull, st.just(name)), st.builds(IsNull, st.just(name)), st.builds(Unique, st.just(name)),
               st.builds(IsIn, st.just(name), st.lists(value, min_size=1, max_size=3))]
    if kind != BOOLEAN:
        options.append(st.lists(value, min_size=2, max_size=2).map(
            lambda ends: Between(name, *sorted(ends, key=stamp))))
        options.append(st.tuples(others, value, st.booleans()).map(
            lambda t: Between(name, t[0], t[1]) if t[2] else Between(name, t[1], t[0])))
    if kind == TEXT:
        options.append(st.builds(Matches, st.just(name), st.sampled_from(PATTERNS)))
    return options


LEAVES = st.one_of([leaf for name in COLUMNS for leaf in leaves_of(name)]
                   + [st.builds(Above, st.sampled_from([0, 1.5]))])
TREES = st.recursive(LEAVES, lambda parts: st.one_of(
    st.lists(parts, min_size=1, max_size=3).map(lambda rules: And(*rules)),
    st.lists(parts, min_size=1, max_size=3).map(lambda rules: Or(*rules)),
    parts.map(Not)), max_leaves=6)


# --- the rule read row by row ------------------------------------------------------------------------------

UNKNOWN = 0.5  # Kleene's logic as numbers: true 1, false 0; Not is 1 - x, And the least, Or the greatest


def operand(value, row):
    """A rule's value for the row: another column's value, or the value as the frame holds it."""
    return row[value.name] if isinstance(value, Column) else stamp(value)


def truth(rule, row, df):
    if isinstance(rule, And):
        return min(truth(r, row, df) for r in rule.rules)
    if isinstance(rule, Or):
        return max(truth(r, row, df) for r in rule.rules)
    if isinstance(rule, Not):
        return 1 - truth(rule.rule, row, df)
    if isinstance(rule, Above):
        return int(not pd.isna(row["num"]) and row["num"] > rule.bound)
    if isinstance(rule, Unique):
        # Of one column: unknown where it is missing, else whether another row has the same value.
        (key,) = rule.keys
        if pd.isna(row[key]):
            return UNKNOWN
        return int(sum(1 for v in df[key] if not pd.isna(v) and v == row[key]) == 1)
    value = row[rule.column]
    if isinstance(rule, NotNull):
        return int(not pd.isna(value))
    if isinstance(rule, IsNull):
        return int(pd.isna(value))
    others = [row[v.name] for v in rule.arguments() if isinstance(v, Column)]
    if pd.isna(value) or any(pd.isna(v) for v in others):
        return UNKNOWN
    if isinstance(rule, Compare):
        holds = OPS[rule.op](value, operand(rule.value, row))
    elif isinstance(rule, Between):
        holds = operand(rule.low, row) <= value <= operand(rule.high, row)
    elif isinstance(rule, IsIn):
        holds = any(value == stamp(v) for v in rule.values)
    else:
        holds = re.fullmatch(rule.pattern, value) is not None
    return int(holds)


def known(rule, row, df):
    """True, False, or None where the rule is unknown for the row."""
    return {1: True, 0: False, UNKNOWN: None}[truth(rule, row, df)]


def readings(rule, df):
    return [known(rule, row, df) for _, row in df.iterrows()]


def library_only(rule):
    return not any(isinstance(node, Above) for _, node in walk(rule))


# --- the engines against the reading ------------------------------------------------------------------------

def check_report(rule, df, got):
    labels = list(df.index)
    entries = list(got.entries)
    assert [(e.depth, e.rule) for e in entries] == list(walk(rule))
    for entry in entries:
        read = readings(entry.rule, df)
        failing = [label for label, r in zip(labels, read) if r is not True]
        assert entry.error is None, entry
        assert (entry.failing, entry.missing, list(entry.first_failing)) == (
            len(failing), read.count(None), failing[:5]), entry.rule
    # Whether the tree passes every row: a rule under an Or or a Not may fail rows that the tree passes.
    assert got.rows == len(df) and got.ok is (entries[0].failing == 0)


def check_pandas(rule, df):
    holds = [r is True for r in readings(rule, df)]
    kept = [label for label, h in zip(df.index, holds) if h]
    assert list(rule.filter(df).index) == kept
    got = mask(rule, df)
    assert got.dtype == bool and list(got) == holds and list(got.index) == list(df.index)
    check_report(rule, df, report(rule, df))
    if all(holds):
        assert validate(rule, df) is df
    else:
        with pytest.raises(ValidationError) as info:
            validate(rule, df)
        assert info.value.report.failing == len(df) - len(kept)


def check_dask(rule, df):
    frame = dd.from_pandas(df[[c for c in df.columns if c not in NOT_ON_DASK]], npartitions=2)
    holds = [r is True for r in readings(rule, df)]
    kept = [label for label, h in zip(df.index, holds) if h]
    assert list(rule.filter(frame).compute().index) == kept
    assert list(mask(rule, frame).compute()) == holds
    check_report(rule, df, report(rule, frame))


def check_duckdb(rule, df):
    connection = duckdb.connect()
    try:
        duckdb_table(connection, "frame", df.reset_index())
        condition = rule.to_sql("duckdb", table="frame")
        query = "SELECT id FROM frame WHERE {} ORDER BY id".format(condition)
        kept = [label for label, r in zip(df.index, readings(rule, df)) if r is True]
        assert [row[0] for row in connection.execute(query).fetchall()] == kept, condition
    finally:
        connection.close()


def check(rule, df):
    check_pandas(rule, df)
    if not NOT_ON_DASK.intersection(getattr(rule, "columns", ())):
        check_dask(rule, df)
    if duckdb is not None and library_only(rule):
        check_duckdb(rule, df)


@PROFILE
@given(rule=TREES, df=frames())
def test_every_engine_answers_the_row_by_row_reading(rule, df):
    check(rule, df)


# --- faults found, expected to fail until the rendering and the report are fixed ---------------------------

class TextIs(GenericRule):
    """A rule of the base class whose own text yields NA on pandas' string dtype where the text is missing."""

    def __init__(self, column, text):
        super().__init__()
        self.column, self.text = column, text

    def get_children(self):
        return []

    def to_pd_str(self, df_name):
        return "({} == {})".format(pandas_column(df_name, self.column), pandas_literal(self.text))

    def to_sql_str(self):
        return ""


def nan_in_float64():
    """A nullable Float64 column holding NaN (0/0) beside NA: NaN counts as missing, as the README says."""
    return pd.array([1.0, 0.0, None], dtype="Float64") / pd.array([1.0, 0.0, 1.0], dtype="Float64")


def object_dates():
    return pd.Series([datetime.date(2021, 3, 1), None, datetime.date(2021, 1, 1)], dtype=object)


def test_the_report_of_a_negated_base_class_rule_agrees_with_mask():
    df = pd.DataFrame({"stxt": pd.array(["a", None, "b"], dtype="string")})
    rule = Not(TextIs("stxt", "a"))
    assert report(rule, df).failing == len(df) - int(mask(rule, df).sum())


def test_a_report_over_a_multiindex():
    index = pd.MultiIndex.from_tuples([(0, "a"), (0, "b"), (1, "a")], names=["n", "k"])
    check_pandas(Or(Compare("num", ">", 1), Not(NotNull("num"))), pd.DataFrame({"num": [1.0, 2.0, np.nan]}, index=index))


@pytest.mark.parametrize("rule, kept", [
    # On pandas 1.3.5 IsIn's answer depended on what ran before (the hash of a date is not a timestamp's).
    (IsIn("d", [datetime.date(2021, 3, 1)]), [0]),
    (Compare("d", "==", datetime.date(2021, 3, 1)), [0]),
    (Not(Compare("d", "==", datetime.date(2021, 3, 1))), [2]),
    (Compare("d", "<", datetime.datetime(2021, 3, 1, 12)), [0, 2]),
    (Between("d", datetime.date(2021, 2, 1), datetime.datetime(2021, 3, 1)), [0]),
    (Not(IsIn("d", [datetime.datetime(2021, 1, 1)])), [0]),
], ids=repr)
def test_object_dates(rule, kept):
    assert list(rule.filter(pd.DataFrame({"d": object_dates()})).index) == kept


# (pandas 3 makes 0/0 NA in a Float64 column.) Every rule reads NaN as missing, != and the negations too.
@pytest.mark.parametrize("rule, kept", [
    (NotNull("f"), [0]), (Not(NotNull("f")), [1, 2]), (Compare("f", "!=", 2), [0]), (Not(Compare("f", "==", 2)), [0]),
    (Not(IsIn("f", [2])), [0]), (Or(Not(NotNull("f")), Compare("f", ">", 0)), [0, 1, 2]),
], ids=repr)
def test_nan_in_a_nullable_float_column_is_missing(rule, kept):
    df = pd.DataFrame({"f": nan_in_float64()})
    assert list(rule.filter(df).index) == kept
    assert list(rule.filter(dd.from_pandas(df, npartitions=2)).compute().index) == kept
    assert report(rule, df).failing == len(df) - len(kept)


DTYPES_PANDAS_DOES_NOT_COMPARE = "a column compared with another of the same kind but another dtype raises on " \
          "pandas where pandas compares no such arrays (object with pyarrow text on pandas 1, the string dtypes with each " \
          "other and datetime64 with pyarrow timestamps on pandas 2, ordering of boolean with object booleans)"


# Not strict: which pairs raise depends on pandas' version.
@pytest.mark.xfail(reason=DTYPES_PANDAS_DOES_NOT_COMPARE)
@pytest.mark.parametrize("pair", [sorted(pair) for pair in UNCOMPARED], ids="-".join)
def test_columns_of_one_kind_and_other_dtypes_compare(pair):
    left, right = pair
    for name in pair:
        if name not in COLUMNS:
            pytest.skip("{} needs pyarrow".format(name))
    kind = COLUMNS[left][0]
    values = POOLS[kind][:3] + [None]
    df = pd.DataFrame({name: COLUMNS[name][1](values).values for name in pair})
    for rule in (Compare(left, "<", Column(right)), Compare(right, "==", Column(left))):
        check_pandas(rule, df)
