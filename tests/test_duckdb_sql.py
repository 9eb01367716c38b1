"""The demo's rules in a real SQL engine: their SQL text, run by DuckDB over a frame, keeps the rows that
filter keeps; awkward column and table names stay identifiers, never SQL."""
import numpy as np
import pandas as pd
import pytest

# DuckDB ships no wheel for CPython 3.15 or for free-threaded builds (requirements/test.txt).
duckdb = pytest.importorskip("duckdb", reason="DuckDB has no wheel for this interpreter")

from vostrel import demo
from vostrel.demo import AllOf, GreaterThan, number_literal, quote_identifier

# Column names that would change the statement if spliced in raw: blanks, quotes, a keyword, a comment,
# non-ASCII letters.
AWKWARD = ["unit price", 'say "hi"', "select", "a' OR 1=1 --", 'x" > 0 OR "y', "Größe", "--"]


def frame():
    rng = np.random.RandomState(3)
    data = {name: rng.randint(-50, 50, size=200) / 4.0 for name in AWKWARD}
    data["unit price"][::7] = np.nan  # unknown values are dropped by both: NaN compares false, NULL unknown
    data["id"] = np.arange(200)
    return pd.DataFrame(data)


def sql_ids(df, table, rule):
    connection = duckdb.connect()
    try:
        connection.register(table, df)
        query = 'SELECT "id" FROM {} WHERE {} ORDER BY "id"'.format(quote_identifier(table), rule.to_sql_str())
        return [row[0] for row in connection.execute(query).fetchall()]
    finally:
        connection.close()


RULES = {
    "each awkward column": [GreaterThan(name, 0) for name in AWKWARD],
    "negative and fractional bounds": [GreaterThan("unit price", -3.25), GreaterThan("select", 0.125)],
    "integer bound on a float column": [GreaterThan("--", -7)],
    "a tree": [AllOf([GreaterThan("unit price", 1), AllOf([GreaterThan('say "hi"', -2), GreaterThan("Größe", 0)])])],
}


@pytest.mark.parametrize("rules", list(RULES.values()), ids=list(RULES))
@pytest.mark.parametrize("table", ["fruit", 'my "table"; DROP TABLE fruit'])
def test_sql_in_duckdb_keeps_the_rows_filter_keeps(rules, table):
    df = frame()
    for rule in rules:
        expected = list(rule.filter(df)["id"])
        assert 0 < len(expected) < len(df), rule.to_sql_str()
        assert sql_ids(df, table, rule) == expected, rule.to_sql_str()


@pytest.mark.parametrize("name", ["", "nul\0inside", 3, None])
def test_unusable_column_names_are_refused(name):
    with pytest.raises(ValueError):
        GreaterThan(name, 1)


@pytest.mark.parametrize("bound", [float("nan"), float("inf"), -float("inf"), True, "1; DROP TABLE t", None])
def test_bounds_other_than_finite_numbers_are_refused(bound):
    # A NaN or infinite bound has no literal that means the same in pandas and SQL, and a text would be
    # spliced into the statement.
    with pytest.raises(ValueError):
        GreaterThan("x", bound)


def test_literals_read_back_as_the_same_number():
    connection = duckdb.connect()
    try:
        for value in [0, -7, 2 ** 53, 0.1, -3.25, 1e-300, 1.7976931348623157e308, 5e-324]:
            (got,) = connection.execute("SELECT {}".format(number_literal(value))).fetchone()
            assert float(got) == value and (type(got) is int) == (type(value) is int), value
    finally:
        connection.close()


def test_demo_engines_agree(capsys):
    assert demo.three_engines(demo.AllOf([demo.GreaterThan("price", 1), demo.GreaterThan("rating", 3)]),
                              "stock list", rows=5000, partitions=5)
    out = capsys.readouterr().out
    assert "the three engines agree: True" in out
    assert 'FROM "stock list" WHERE' in out


def test_demo_output(run_python):
    # The whole demo in a fresh interpreter, as ./dev demo runs it: it succeeds, and what it prints is
    # data only (progress goes to standard error).
    proc = run_python("import sys, vostrel.demo; sys.exit(vostrel.demo.main())")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-2:] == [
        "rows kept: pandas 290,315, Dask 290,315 (8 partitions), DuckDB 290,315",
        "the three engines agree: True",
    ]
    assert "demo: Dask: computing 8 partitions ..." in proc.stderr
