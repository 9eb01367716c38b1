"""Rules about more than one column of a row, or about a row and the others: a column compared with another
(both columns checked for presence and kind, on every engine) and uniqueness (a count per key on Dask, keys
spread over partitions; a subquery in a DuckDB report)."""
import datetime

import dask.dataframe as dd
import pandas as pd
import pytest

from vostrel.common.rules import (Between, Column, ColumnKindError, Compare, MissingColumnsError, NotNull, Unique,
                                  report)
from vostrel.common.rules import sql_report

try:
    import duckdb
except ImportError:
    duckdb = None

try:
    import polars as pl
except ImportError:  # no release at or above the backend's floor for CPython 3.7
    pl = None

WEATHER = pd.DataFrame({
    "temp_max": [12.8, 10.6, None, 4.4, 8.9, 11.7],
    "temp_min": [5.0, 2.8, 7.2, 5.6, None, 11.7],
    "weather": ["rain", "rain", "sun", "fog", "snow", "sun"],
    "day": pd.to_datetime(["2012-01-01", "2012-01-02", "2012-01-02", "2012-01-04", "2012-01-05", "2012-01-06"]),
}, index=range(10, 16))


@pytest.mark.parametrize("rule, message", [
    (Compare("temp_max", ">=", Column("weather")),
     "Compare('temp_max', '>=', Column('weather')) compares the column 'temp_max', of dtype float64, with the "
     "column 'weather', of dtype "),
    (Between("temp_max", Column("day"), 30),
     "Between('temp_max', Column('day'), 30) compares the column 'day', of dtype datetime64"),
    (Between("day", Column("temp_min"), datetime.date(2013, 1, 1)),
     "Between('day', Column('temp_min'), datetime.date(2013, 1, 1)) compares the column 'temp_min', of dtype "
     "float64, with date or timestamp"),
])
def test_both_columns_kinds_are_checked(rule, message):
    frame = WEATHER.astype({"weather": "string"})
    with pytest.raises(ColumnKindError, match=message.replace("(", r"\(").replace(")", r"\)")):
        rule.mask(frame)
    if pl is not None:
        # Built from lists: pl.from_pandas needs pyarrow for text columns, which is not always installed.
        with pytest.raises(ColumnKindError):
            rule.mask(pl.DataFrame({c: frame[c].tolist() for c in frame.columns}))


def test_the_other_column_must_be_there():
    with pytest.raises(MissingColumnsError, match="names a column the frame lacks: 'temp_mean'"):
        Compare("temp_max", ">", Column("temp_mean")).mask(WEATHER)


def test_either_missing_value_makes_the_comparison_unknown():
    rule = Compare("temp_max", ">", Column("temp_min"))
    assert list(rule.filter(WEATHER).index) == [10, 11]
    assert list((~rule).filter(WEATHER).index) == [13, 15]
    got = rule.report(WEATHER)
    assert (got.failing, got.entries[0].missing) == (4, 2)


def test_nan_in_a_nullable_float_column_is_missing_as_the_other_column():
    # 0/0 in a Float64 column is NaN beside NA, which notnull() does not see.
    other = pd.array([1.0, 0.0, None], dtype="Float64")
    frame = pd.DataFrame({"c": [1.0, 2.0, 3.0], "d": other / pd.array([1.0, 0.0, 1.0], dtype="Float64")})
    for rule in [Compare("c", "!=", Column("d")), Compare("c", "==", Column("d")), Between("c", Column("d"), 9)]:
        assert list(rule.filter(frame).index) + list((~rule).filter(frame).index) in ([0], []), rule


def test_a_missing_bound_column_leaves_between_unknown_on_every_engine():
    # 1 is below the low end, so with the high end missing a plain conjunction would already be false.
    frame = pd.DataFrame({"c": [1.0, 1.0, 7.0], "hi": [None, 9.0, None]}, index=[0, 1, 2])
    for rule, kept in [(Between("c", 5, Column("hi")), []), (~Between("c", 5, Column("hi")), [1])]:
        assert list(rule.filter(frame).index) == kept, rule
        if pl is not None:
            assert list(rule.mask(pl.DataFrame(frame.to_dict("list")))) == [i in kept for i in frame.index], rule
        if duckdb is not None:
            connection = duckdb.connect()
            try:
                connection.register("frame", frame.reset_index())
                query = "SELECT index FROM frame WHERE {} ORDER BY index".format(rule.to_sql("duckdb"))
                assert [row[0] for row in connection.execute(query).fetchall()] == kept, rule
            finally:
                connection.close()


def test_uniqueness_on_dask_counts_keys_across_partitions():
    # Each key's rows sit in different partitions; rows with a missing key are neither unique nor shared.
    frame = pd.DataFrame({"k": [1, 2, 3, None, 1, 2, None, 4], "s": list("abcdaxde")}, index=range(8))
    spread = dd.from_pandas(frame, npartitions=4)
    for rule, kept in [(Unique("k"), [2, 7]), (~Unique("k"), [0, 1, 4, 5]), (Unique("k", "s"), [1, 2, 5, 7]),
                       (Unique("k") | ~NotNull("k"), [2, 3, 6, 7])]:
        assert list(rule.filter(frame).index) == kept, rule
        assert sorted(rule.filter(spread).compute().index) == kept, rule
        assert report(rule, spread).failing == len(frame) - len(kept)


def test_a_duckdb_report_of_uniqueness_reads_the_rows_of_its_table():
    pytest.importorskip("duckdb")
    rule = Unique("day") & Compare("temp_max", ">=", Column("temp_min"))
    assert sql_report.report(rule, WEATHER).to_frame().drop(columns="first_failing").equals(
        report(rule, WEATHER).to_frame().drop(columns="first_failing"))
