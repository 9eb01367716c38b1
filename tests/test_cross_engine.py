"""One answer on every engine: each library rule, negated and composed, keeps the same rows on pandas, on Dask
as users get it (its default configuration: newer releases turn text columns into their own string type),
in DuckDB and on Polars (eager and lazy, over its own column types), over columns of every kind with missing
values; and those rows are the ones a row-by-row
reading of the rule under the missing-value rule gives (a row passes only where the rule is known to hold).
"""
import importlib.util
import datetime
import operator
import re

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from vostrel.common.rules import (And, Between, Column, ColumnKindError, Compare, IsIn, IsNull, Matches, Not, NotNull,
                                    Or, Unique, mask)
from vostrel.common.rules.backends import pandas_plan
from vostrel.engines import duckdb_table

NA = pd.NA
FRAME = pd.DataFrame(
    {
        "num": [1.0, np.nan, 3.0, 5.0, 2.5, np.nan, -1.0, 3.0, 0.0, 4.0, np.nan, 1.5],
        "int": pd.array([1, None, 3, 5, 2, 2, None, 0, -4, 7, 3, None], dtype="Int64"),
        "txt": pd.Series(["a", None, "b", "c", np.nan, "dd", "b", "a", "ddd", None, "c", "B"], dtype=object,
                         index=range(100, 112)),
        # Text as the installed pandas makes it: objects, or from pandas 3 its own string type.
        "ptxt": ["a", None, "b", "c", np.nan, "dd", "b", "a", "ddd", None, "c", "B"],
        "stxt": pd.array(["a", NA, "b", "c", "b", NA, "é", "a", "", "bb", "c", NA], dtype="string"),
        "flag": pd.array([True, None, False, True, None, False, True, True, False, None, True, False],
                         dtype="boolean"),
        "when": pd.to_datetime([pd.Timestamp(t) if t else pd.NaT for t in [
            "2021-01-01", None, "2021-03-01", "2021-04-01 12:30:00.250000", "2021-02-01", None, "2020-12-31",
            "2021-03-01", "2021-05-01", "2021-01-15", None, "2021-02-28 23:59:59"]]),
        # A boolean column with missing values as pandas makes it: objects.
        "oflag": [True, None, False, True, False, None, True, False, True, None, False, True],
        # NaN (0/0) beside NA in a nullable float column: both missing.
        "fnum": pd.array([1.0, 0.0, None, 2.5, 4.0, 0.0, -1.0, 2.5, None, 3.0, 1.0, 0.0], dtype="Float64")
        / pd.array([1.0, 1.0, 1.0, 1.0, 1.0, 0.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.0], dtype="Float64"),
        # Dates as Python gives them: an object column.
        "odate": pd.Series([datetime.date(*d) if d else None for d in [
            (2021, 3, 1), None, (2021, 1, 1), (2021, 4, 1), (2021, 3, 1), (2020, 12, 31), None, (2021, 2, 28),
            (2021, 3, 2), (2021, 1, 15), None, (2021, 3, 1)]], dtype=object, index=range(100, 112)),
    },
    index=pd.Index(range(100, 112), name="id"),
)
ARROW = hasattr(pd, "ArrowDtype")  # pandas 1.5 on, with pyarrow
try:
    import pyarrow  # noqa: F401
except ImportError:
    ARROW = False
if ARROW:  # Arrow's naive timestamps; from a copy: pandas 3.0 with pyarrow 22 (3.14t) writes over the NaT of
    # the column it converts
    FRAME["atime"] = FRAME["when"].copy().astype("timestamp[us][pyarrow]")
MICROSECONDS = int(pd.__version__.split(".")[0]) >= 2  # pandas 1 has nanoseconds only
if MICROSECONDS:
    FRAME["uwhen"] = FRAME["when"].astype("datetime64[us]")
# Dask turns object columns into text when it converts strings; a boolean one then no longer holds booleans,
# nor does one of dates hold dates.
DASK_COLUMNS = [c for c in FRAME.columns if c not in ("oflag", "odate")]

DAY = datetime.date(2021, 3, 1)
NOON = pd.Timestamp("2021-04-01 12:30:00.250000")

LEAVES = {
    "num >": Compare("num", ">", 2.5),
    "num ==": Compare("num", "==", 3),
    "num !=": Compare("num", "!=", 1.5),
    "num between": Between("num", 1, 4),
    "num isin": IsIn("num", [1.0, 3]),
    "num notnull": NotNull("num"),
    "int <=": Compare("int", "<=", 3),
    "int isin": IsIn("int", [2, 5]),
    "int between": Between("int", -1, 3),
    # pandas-on-Spark casts isin's members to the column's type: 2.5 to 2, 1e300 overflowing.
    "int isin floats": IsIn("int", [2.5, 5, 1e300, -4.0]),
    "txt ==": Compare("txt", "==", "b"),
    "txt >=": Compare("txt", ">=", "c"),
    "txt isin": IsIn("txt", ["a", "dd"]),
    "txt matches": Matches("txt", "[a-c]|dd+"),
    "txt between": Between("txt", "b", "d"),
    "txt notnull": NotNull("txt"),
    "ptxt <": Compare("ptxt", "<", "c"),
    "ptxt matches": Matches("ptxt", "d+"),
    "ptxt isin": IsIn("ptxt", ["B", "b"]),
    "stxt !=": Compare("stxt", "!=", "b"),
    "stxt <": Compare("stxt", "<", "b"),
    "stxt matches": Matches("stxt", "b.*|é"),
    "stxt isin": IsIn("stxt", ["a", "c", ""]),
    "flag ==": Compare("flag", "==", True),
    "flag !=": Compare("flag", "!=", False),
    "flag isin": IsIn("flag", [False]),
    "when <": Compare("when", "<", DAY),
    "when ==": Compare("when", "==", NOON),
    "when between": Between("when", datetime.date(2021, 1, 15), pd.Timestamp("2021-03-01")),
    "when isin": IsIn("when", [DAY, NOON]),
    "when notnull": NotNull("when"),
    "num isnull": IsNull("num"),
    "txt isnull": IsNull("txt"),
    "when isnull": IsNull("when"),
    # Column against column: both columns' missing values make the row unknown.
    "num >= int": Compare("num", ">=", Column("int")),
    "int != num": Compare("int", "!=", Column("num")),
    "txt < stxt": Compare("txt", "<", Column("stxt")),
    "stxt == ptxt": Compare("stxt", "==", Column("ptxt")),
    "num between int and 4": Between("num", Column("int"), 4),
    "int between -1 and num": Between("int", -1, Column("num")),
    "txt between ptxt and stxt": Between("txt", Column("ptxt"), Column("stxt")),
    # Rows against the others: a missing key value makes the row unknown.
    "num unique": Unique("num"),
    "txt unique": Unique("txt"),
    "when unique": Unique("when"),
    "txt flag unique": Unique("txt", "flag"),
    "ptxt unique": Unique("ptxt"),
    "stxt flag unique": Unique("stxt", "flag"),
    "fnum !=": Compare("fnum", "!=", 2.5),
    "fnum <": Compare("fnum", "<", 2),
    "fnum isin": IsIn("fnum", [1, 2.5]),
    "fnum notnull": NotNull("fnum"),
}
if MICROSECONDS:
    LEAVES.update({"uwhen ==": Compare("uwhen", "==", NOON), "uwhen !=": Compare("uwhen", "!=", DAY),
                   "uwhen <": Compare("uwhen", "<", DAY)})
if ARROW:
    LEAVES.update({
        "atime <": Compare("atime", "<", DAY),
        "atime ==": Compare("atime", "==", NOON),
        "atime between": Between("atime", datetime.date(2021, 1, 15), pd.Timestamp("2021-03-01")),
        "atime isin": IsIn("atime", [DAY, NOON]),
    })
L = LEAVES
COMPOSED = {
    "and": And(L["num >"], L["txt =="]),
    "or": Or(L["num >"], L["flag =="]),
    "not and": Not(And(L["int <="], L["stxt !="])),
    "not or": Not(Or(L["txt =="], L["when <"])),
    "or of nots": Or(Not(L["num isin"]), Not(L["flag isin"])),
    "and of or and not": And(Or(L["txt isin"], L["int isin"]), Not(L["when between"])),
    "deep": Not(Or(Not(And(L["num between"], Not(L["stxt matches"]))), And(L["flag !="], Or(L["txt >="], Not(L["when isin"]))))),
    "double not": Not(Not(L["txt between"])),
    "operators": (L["num >"] & ~L["txt =="]) | ~(L["int between"] | L["stxt <"]),
    "text of both kinds": Not(L["ptxt <"]) & Or(L["ptxt matches"], Not(L["stxt isin"])),
    "not notnull": Not(L["num notnull"]) | Not(L["txt notnull"]),
    "unique or isnull": Or(L["txt unique"], L["txt isnull"]),
    "not unique or columns": Or(Not(L["txt flag unique"]), Not(L["num >= int"])),
    "deep with unique": Not(Or(And(L["when unique"], L["int between -1 and num"]), Not(L["num unique"]))),
    "nan": Not(L["fnum !="]) | (Not(L["fnum notnull"]) & L["num >"]),
}
RULES = dict([(name, rule) for name, rule in LEAVES.items()]
             + [("not " + name, Not(rule)) for name, rule in LEAVES.items()]
             + list(COMPOSED.items()))


# --- the rule read row by row ----------------------------------------------------------------------------

OPS = {"==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt,
       ">=": operator.ge}


def plain(value):
    """A rule's value as the row's values are: dates as timestamps."""
    return pd.Timestamp(value) if isinstance(value, datetime.date) else value


def known(rule, row, frame=None):
    """True, False, or None where the rule is unknown for the row (Kleene's logic); `frame`, the table the row
    comes from (FRAME by default), for the rules that compare it with the other rows."""
    frame = FRAME if frame is None else frame
    if isinstance(rule, (And, Or)):
        parts = [known(r, row, frame) for r in rule.rules]
        decisive = isinstance(rule, Or)
        if decisive in parts:
            return decisive
        return None if None in parts else not decisive
    if isinstance(rule, Not):
        inner = known(rule.rule, row, frame)
        return None if inner is None else not inner
    if isinstance(rule, Unique):
        key = [row[c] for c in rule.columns]
        if any(pd.isna(v) for v in key):
            return None
        same = [other for _, other in frame.iterrows()
                if all(not pd.isna(other[c]) and other[c] == v for c, v in zip(rule.columns, key))]
        return len(same) == 1
    value = row[rule.column]
    if isinstance(rule, NotNull):
        return not pd.isna(value)
    if isinstance(rule, IsNull):
        return pd.isna(value)
    others = [row[c] for c in rule.columns[1:]]
    if pd.isna(value) or any(pd.isna(v) for v in others):
        return None
    value = plain(value)

    def operand(v):
        return plain(row[v.name]) if isinstance(v, Column) else plain(v)

    if isinstance(rule, Compare):
        return OPS[rule.op](value, operand(rule.value))
    if isinstance(rule, Between):
        return operand(rule.low) <= value <= operand(rule.high)
    if isinstance(rule, IsIn):
        return value in [plain(v) for v in rule.values]
    if isinstance(rule, Matches):
        return re.fullmatch(rule.pattern, value) is not None
    raise AssertionError(rule)


def expected_ids(rule, frame=None):
    frame = FRAME if frame is None else frame
    return [i for i, row in frame.iterrows() if known(rule, row, frame) is True]


# --- the engines ----------------------------------------------------------------------------------------

try:
    import duckdb
except ImportError:  # no wheel for CPython 3.15 or for free-threaded builds (requirements/test.txt)
    duckdb = None


try:
    import polars as pl
except ImportError:  # no release at or above the floor for CPython 3.7 (requirements/test.txt)
    pl = None
NO_POLARS = "Polars is not installed: no release at or above 1.0, the backend's floor, installs on this interpreter"


def polars_frame(time_unit):
    """The table as Polars' own types: NaN and null both in the float column, the texts as String,
    Categorical and Enum, the booleans as Boolean, the timestamps in `time_unit`."""
    nums = [None if pd.isna(v) and i % 2 else v for i, v in enumerate(FRAME["num"])]  # null in 1 and 5, NaN in 10
    ptxt = [None if pd.isna(v) else v for v in FRAME["ptxt"]]
    stxt = [None if pd.isna(v) else v for v in FRAME["stxt"]]
    return pl.DataFrame({
        "id": list(FRAME.index),
        "num": pl.Series(nums, dtype=pl.Float64),
        "int": pl.Series([None if pd.isna(v) else int(v) for v in FRAME["int"]], dtype=pl.Int64),
        "txt": pl.Series([None if pd.isna(v) else v for v in FRAME["txt"]], dtype=pl.String),
        "ptxt": pl.Series(ptxt, dtype=pl.Categorical),
        "stxt": pl.Series(stxt, dtype=pl.Enum(sorted({v for v in stxt if v is not None}))),
        "flag": pl.Series([None if pd.isna(v) else bool(v) for v in FRAME["flag"]], dtype=pl.Boolean),
        "when": pl.Series([None if pd.isna(v) else v.to_pydatetime() for v in FRAME["when"]],
                          dtype=pl.Datetime("us")).cast(pl.Datetime(time_unit)),
        "oflag": pl.Series(list(FRAME["oflag"]), dtype=pl.Boolean),
        "day": pl.Series([None if pd.isna(v) else v.date() for v in FRAME["when"]], dtype=pl.Date),
        "fnum": pl.Series([None if v is NA else float(v) for v in FRAME["fnum"]], dtype=pl.Float64),
        "odate": pl.Series(list(FRAME["odate"]), dtype=pl.Date),
        "uwhen": pl.Series([None if pd.isna(v) else v.to_pydatetime() for v in FRAME["when"]],
                           dtype=pl.Datetime("us")).cast(pl.Datetime(time_unit)),
        "atime": pl.Series([None if pd.isna(v) else v.to_pydatetime() for v in FRAME["when"]],
                           dtype=pl.Datetime("us")).cast(pl.Datetime(time_unit)),
    })


# Polars' dates, which pandas has no dtype of: read row by row as the timestamps of their midnights.
DAYS = FRAME.assign(day=FRAME["when"].dt.normalize())
DAY_LEAVES = [Compare("day", "<", DAY), Compare("day", "==", NOON), Compare("day", ">=", pd.Timestamp("2021-03-01")),
              Between("day", datetime.date(2021, 1, 15), pd.Timestamp("2021-03-01 12:00")), IsIn("day", [DAY, NOON]),
              NotNull("day")]
DAY_RULES = DAY_LEAVES + [Not(r) for r in DAY_LEAVES] + [Or(Not(DAY_LEAVES[0]), L["num >"]),
                                                         And(DAY_LEAVES[3], Not(L["txt =="]))]


POLARS = ["eager us", "lazy us", "eager ns", "lazy ns"]


@pytest.fixture(scope="module")
def polars_ids():
    """The rows each rule keeps on each kind of Polars frame: every rule's filter of the lazy frames
    collected, the eager ones filtered at once."""
    if pl is None:
        pytest.skip(NO_POLARS)
    kept = {}
    for unit in ("us", "ns"):
        frame = polars_frame(unit)
        for name, rule in RULES.items():
            eager = rule.filter(frame)
            assert isinstance(eager, pl.DataFrame)
            kept["eager " + unit, name] = eager["id"].to_list()
            lazy = rule.filter(frame.lazy())
            assert isinstance(lazy, pl.LazyFrame)
            kept["lazy " + unit, name] = lazy.collect()["id"].to_list()
    return kept


def duckdb_ids(connection, rule):
    query = "SELECT id FROM frame WHERE {} ORDER BY id".format(rule.to_sql("duckdb", table="frame"))
    return [row[0] for row in connection.execute(query).fetchall()]


@pytest.fixture(scope="module")
def connection():
    """A DuckDB connection over the frame, or None where DuckDB does not install (those checks skip)."""
    if duckdb is None:
        yield None
        return
    con = duckdb.connect()
    duckdb_table(con, "frame", FRAME.reset_index())
    yield con
    con.close()


@pytest.fixture(scope="module")
def dask_ids():
    """The rows each rule keeps on Dask, all computed at once (three partitions)."""
    frame = dd.from_pandas(FRAME[DASK_COLUMNS], npartitions=3)
    names = [name for name, rule in RULES.items() if "oflag" not in rule.columns]
    kept = dask.compute(*[RULES[name].filter(frame).index for name in names])
    return {name: sorted(index) for name, index in zip(names, kept)}


def test_the_frame_has_every_kind_of_missing_value():
    assert FRAME.drop(columns="fnum").isna().sum().min() >= 3
    kinds = {c: str(t) for c, t in FRAME.dtypes.items() if c != "ptxt"}
    assert kinds.pop("when").startswith("datetime64[")  # pandas 3 keeps the microseconds it was given
    if ARROW:
        assert kinds.pop("atime") == "timestamp[us][pyarrow]"
    if MICROSECONDS:
        assert kinds.pop("uwhen") == "datetime64[us]"
    assert kinds == {"num": "float64", "int": "Int64", "txt": "object", "stxt": "string", "flag": "boolean",
                     "oflag": "object", "fnum": "Float64", "odate": "object"}
    # Two NA and two 0/0, which pandas before 3 keeps as NaN, a value isna() does not see.
    fnum = FRAME["fnum"]
    assert (fnum.isna() | (fnum != fnum).fillna(False)).sum() == 4 and fnum.isna().sum() >= 2


def test_dask_converts_text_as_users_get_it():
    # The default configuration: strings converted where the installed Dask does that.
    converted = dd.from_pandas(FRAME[["txt"]], npartitions=2).dtypes["txt"]
    if dask.config.get("dataframe.convert-string", False) is not False and tuple(
            int(x) for x in pd.__version__.split(".")[:2]) >= (2, 0):
        assert str(converted) == "string"
    else:
        assert converted == object


@pytest.mark.parametrize("name", list(RULES))
def test_every_engine_keeps_the_rows_the_rule_holds_for(name, connection, dask_ids):
    rule = RULES[name]
    expected = expected_ids(rule)
    assert list(rule.filter(FRAME).index) == expected, rule.to_pd_str("df")
    assert dask_ids[name] == expected, rule.to_pd_str("df")
    if connection is not None:
        assert duckdb_ids(connection, rule) == expected, rule.to_sql_str()


@pytest.mark.parametrize("kind", POLARS)
@pytest.mark.parametrize("name", list(RULES))
def test_polars_keeps_the_rows_the_rule_holds_for(name, kind, polars_ids):
    assert polars_ids[kind, name] == expected_ids(RULES[name]), RULES[name].to_polars()


@pytest.mark.skipif(pl is None, reason=NO_POLARS)
@pytest.mark.parametrize("rule", DAY_RULES, ids=repr)
def test_polars_dates_against_dates_and_timestamps(rule):
    expected = expected_ids(rule, DAYS)
    assert 0 < len(expected) or rule == DAY_LEAVES[1]  # no date is at noon
    for kind in POLARS:
        assert polars_ids_of(kind, rule) == expected, kind


@pytest.mark.parametrize("path", pandas_plan.PATHS)
def test_every_pandas_path_gives_the_rows_and_the_mask_of_the_text(path):
    # pandas frames are evaluated by a kept plan (kernels on the columns' arrays) or by the compiled text;
    # either must give what the base class's evaluation of the text gives, to the mask's name and index.
    with pandas_plan.force(path):
        for name, rule in list(RULES.items()) + [(repr(r), r) for r in OBJECT_BOOLEANS]:
            expected = expected_ids(rule)
            assert list(rule.filter(FRAME).index) == expected, name
            text = rule._is_valid(FRAME)
            pd.testing.assert_series_equal(rule.mask(FRAME), text.fillna(False).astype(bool), obj=name)
            report = rule.report(FRAME, first=3)
            assert report.failing == len(FRAME) - len(expected), name
            assert report.entries[0].first_failing == tuple(i for i in FRAME.index if i not in expected)[:3], name
            kept = FRAME.loc[expected]
            assert rule.validate(kept) is kept, name
            with pytest.raises(ValueError):
                rule.validate(FRAME)


@pytest.mark.parametrize("path", pandas_plan.PATHS)
def test_the_report_counts_the_rows_each_rule_drops(path):
    # The report combines the masks of the parts, and takes the leaves' failing rows as the decided rows
    # where they do not hold: each count must be what the rule's own text drops.
    with pandas_plan.force(path):
        for name, rule in COMPOSED.items():
            for entry in rule.report(FRAME).entries:
                kept = entry.rule.filter(FRAME)
                assert entry.failing == len(FRAME) - len(kept), (name, entry.rule)
                assert entry.missing == sum(known(entry.rule, row) is None for _, row in FRAME.iterrows()), entry.rule


def test_the_rules_decide_some_rows_each_way():
    # A table in which a rule kept every row or none would show little.
    for name, rule in RULES.items():
        ids = expected_ids(rule)
        assert 0 < len(ids) < len(FRAME), name


# Rules about the boolean column of objects, which Dask makes text of.
OBJECT_BOOLEANS = [Compare("oflag", "==", True), Not(Compare("oflag", "!=", False)), IsIn("oflag", [False]),
                   Or(Not(IsIn("oflag", [True])), L["num >"])]


@pytest.mark.parametrize("rule", OBJECT_BOOLEANS, ids=repr)
def test_object_booleans_on_pandas_and_duckdb_and_refused_as_text_on_dask(rule, connection):
    if not same_rows_where_objects_stay(rule, connection, "oflag"):
        # Dask made text of the booleans: the rule says so instead of comparing text with True.
        with pytest.raises(TypeError):
            rule.filter(dd.from_pandas(FRAME, npartitions=3)).compute()


# Rules about the column of dates as objects, which Dask makes text of too.
OBJECT_DATES = [Compare("odate", "==", DAY), Not(Compare("odate", "==", DAY)), Compare("odate", "!=", DAY),
                Compare("odate", "<", NOON), Not(IsIn("odate", [DAY, datetime.date(2021, 1, 1)])),
                IsIn("odate", [pd.Timestamp("2021-01-15"), DAY]),
                Between("odate", datetime.date(2021, 1, 15), pd.Timestamp("2021-03-01")),
                Or(Not(Compare("odate", ">=", DAY)), L["num >"])]


@pytest.mark.parametrize("rule", OBJECT_DATES, ids=repr)
def test_object_dates_compare_as_dates_and_are_refused_as_text_on_dask(rule, connection):
    same_rows_where_objects_stay(rule, connection, "odate")


def same_rows_where_objects_stay(rule, connection, column):
    """Checks that `rule`, about an object `column`, keeps its rows on pandas, DuckDB, Polars, and Dask where
    Dask keeps the column as objects, where it answers whether it did; where it made text of it, `mask`
    refuses the rule (ColumnKindError)."""
    expected = expected_ids(rule)
    assert 0 < len(expected) < len(FRAME)
    assert list(rule.filter(FRAME).index) == expected, rule.to_pd_str("df")
    if connection is not None:
        assert duckdb_ids(connection, rule) == expected, rule.to_sql_str()
    if pl is not None:  # Polars has its own booleans and dates with nulls
        for kind in POLARS:
            assert polars_ids_of(kind, rule) == expected
    frame = dd.from_pandas(FRAME, npartitions=3)
    if frame.dtypes[column] == object:
        assert sorted(rule.filter(frame).compute().index) == expected
        return True
    with pytest.raises(ColumnKindError):
        mask(rule, frame)
    return False


def test_a_multiindex_keeps_the_rows_and_reports_their_labels():
    # Dask has no MultiIndex (from_pandas refuses one); SQL tables have no index.
    frame = FRAME.set_index(pd.MultiIndex.from_arrays([FRAME.index, FRAME.index % 3], names=["id", "part"]))
    for name, rule in RULES.items():
        expected = expected_ids(rule)
        assert [i for i, _ in rule.filter(frame).index] == expected, name
        failing = [(i, i % 3) for i in FRAME.index if i not in expected]
        entry = rule.report(frame, first=3).entries[0]
        assert (entry.failing, entry.first_failing, entry.error) == (len(failing), tuple(failing[:3]), None), name
        assert list(mask(rule, frame)) == [i in expected for i in FRAME.index], name


CASED = FRAME[["num", "int"]].rename(columns={"int": "NUM"})


@pytest.mark.parametrize("rule, same", [
    (Compare("NUM", "<=", 3), L["int <="]),
    (Compare("num", ">", 2.5), L["num >"]),
    (Or(Not(IsIn("NUM", [2, 5])), NotNull("num")), Or(Not(L["int isin"]), L["num notnull"])),
], ids=repr)
def test_names_that_differ_only_by_case_are_read_as_written_and_refused_by_sql(rule, same):
    expected = expected_ids(same)
    assert list(rule.filter(CASED).index) == expected
    assert sorted(rule.filter(dd.from_pandas(CASED, npartitions=2)).compute().index) == expected
    assert rule.report(CASED).failing == len(CASED) - len(expected)
    if pl is not None and importlib.util.find_spec("pyarrow") is not None:  # from_pandas needs it here
        assert rule.filter(pl.from_pandas(CASED.reset_index()))["id"].to_list() == expected
    if duckdb is not None:
        # DuckDB would register NUM as NUM_1 and read "NUM" as num.
        con = duckdb.connect()
        try:
            with pytest.raises(ValueError, match="differ only by case"):
                duckdb_table(con, "cased", CASED.reset_index())
        finally:
            con.close()


def polars_ids_of(kind, rule):
    """The rows `rule` keeps on the Polars frame of `kind` (one of POLARS)."""
    frame = polars_frame(kind.split()[1])
    kept = rule.filter(frame.lazy() if kind.startswith("lazy") else frame)
    return (kept.collect() if kind.startswith("lazy") else kept)["id"].to_list()
