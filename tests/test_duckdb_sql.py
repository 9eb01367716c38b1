"""The library's SQL in a real SQL engine: its text, run by DuckDB over a frame, keeps the rows that filter
keeps; awkward column and table names stay identifiers, never SQL; literals read back as the values they
stand for; and a pattern matches the same texts in DuckDB as in Python. The demo shows all of it."""
import datetime
import importlib.util
import os
import re

import numpy as np
import pandas as pd
import pytest

# DuckDB ships no wheel for CPython 3.15 or for free-threaded builds (requirements/test.txt).
duckdb = pytest.importorskip("duckdb", reason="DuckDB has no wheel for this interpreter")

from vostrel.common.rules import And, Compare, Matches, Not, NotNull, Or
from vostrel.common.rules.quoting import sql_identifier, sql_literal
from vostrel.engines import duckdb_table

# Column names that would change the statement if spliced in raw: blanks, quotes, a keyword, a comment,
# non-ASCII letters, pandas text.
AWKWARD = ["unit price", 'say "hi"', "select", "a' OR 1=1 --", 'x" > 0 OR "y', "Größe", "--", "df['x']"]


def frame():
    rng = np.random.RandomState(3)
    data = {name: rng.randint(-50, 50, size=200) / 4.0 for name in AWKWARD}
    data["unit price"][::7] = np.nan
    data["id"] = np.arange(200)
    return pd.DataFrame(data)


@pytest.fixture
def connection():
    con = duckdb.connect()
    yield con
    con.close()


def sql_ids(connection, df, table, rule):
    duckdb_table(connection, table, df)
    query = 'SELECT "id" FROM {} WHERE {} ORDER BY "id"'.format(sql_identifier(table), rule.to_sql_str())
    return [row[0] for row in connection.execute(query).fetchall()]


RULES = {
    "each awkward column": [Compare(name, ">", 0) for name in AWKWARD],
    "negative and fractional bounds": [Compare("unit price", ">", -3.25), Compare("select", "<=", 0.125)],
    "integer bound on a float column": [Compare("--", ">=", -7)],
    "a tree": [And(Compare("unit price", ">", 1), Or(Compare('say "hi"', ">", -2), Not(Compare("Größe", ">", 0))))],
    "missing values": [Not(Compare("unit price", ">", 1)), Not(NotNull("unit price")) | Compare("--", "==", 2.5)],
}


@pytest.mark.parametrize("rules", list(RULES.values()), ids=list(RULES))
@pytest.mark.parametrize("table", ["fruit", 'my "table"; DROP TABLE fruit'])
def test_sql_in_duckdb_keeps_the_rows_filter_keeps(connection, rules, table):
    df = frame()
    for rule in rules:
        expected = list(rule.filter(df)["id"])
        assert 0 < len(expected) < len(df), rule.to_sql_str()
        assert sql_ids(connection, df, table, rule) == expected, rule.to_sql_str()


@pytest.mark.parametrize("columns, clash", [
    (["a", "A"], "'a' and 'A'"),
    (["id", "Größe", "GRÖßE", "GRÖSSE"], "'Größe' and 'GRÖßE'"),
    (["x", "é", "É", "X"], "'é' and 'É', 'x' and 'X'"),
])
def test_names_that_differ_only_by_case_are_refused(connection, columns, clash):
    df = pd.DataFrame([[10, 20, 30, 40][:len(columns)]] * 2, columns=columns)
    with pytest.raises(ValueError) as info:
        duckdb_table(connection, "t", df)
    assert str(info.value) == ("the frame's columns {} differ only by case, which SQL engines read as one name: "
                               "rename one of each before running SQL over the frame".format(clash))


def test_duckdb_reads_names_without_case(connection):
    # What the refusal prevents: registered as they are, `a` and `A` become `a` and `A_1`, and "A" reads `a`.
    df = pd.DataFrame({"a": [10, 20], "A": [20, 10]})
    rule = Compare("A", ">", 15)
    assert list(rule.filter(df).index) == [0]
    connection.register("t", df)
    assert connection.execute("SELECT count(*) FROM t WHERE {}".format(rule.to_sql_str())).fetchone() == (1,)
    assert [row[0] for row in connection.execute("DESCRIBE t").fetchall()] == ["a", "A_1"]
    assert connection.execute('SELECT "A" FROM t').fetchall() == [(10,), (20,)]


LITERALS = [
    0, -7, 2 ** 63 - 1, -2 ** 63, 0.1, -3.25, 1e-300, 1.7976931348623157e308, 5e-324, -0.0, 0.30000000000000004,
    True, False, "", "it's", 'say "hi"', "back\\slash", "line\nbreak", "Größe ✓", "--", "'; DROP TABLE t; --",
    datetime.date(2021, 2, 28), datetime.datetime(2021, 2, 28, 23, 59, 59, 999999), pd.Timestamp("1999-12-31 00:00"),
    np.float64(2.5), np.int32(-3), np.bool_(True),
]


def assert_reads_back(got, value):
    """`got`, a literal of `value` read back by an engine, is the same value, of the same kind."""
    if isinstance(value, (bool, np.bool_)):
        assert got is bool(value)
    elif isinstance(value, (int, np.integer)):
        assert type(got) is int and got == value
    elif isinstance(value, (float, np.floating)):
        # A double, not a decimal: the same bits.
        assert type(got) is float and got == value and str(got) == str(float(value))
    elif isinstance(value, datetime.datetime):
        assert got == value and type(got) is datetime.datetime
    else:
        assert got == value and type(got) is type(value)


@pytest.mark.parametrize("value", LITERALS, ids=repr)
def test_literals_read_back_as_the_same_value(connection, value):
    (got,) = connection.execute("SELECT {}".format(sql_literal(value))).fetchone()
    assert_reads_back(got, value)


# Texts where the engines' readings of a pattern could part: newlines, non-ASCII letters, case, the empty text.
TEXTS = ["", "a", "A", "ab", "abc", "a\nb", "a.b", "é", "ée", "x-y", "a{2}", "[x]", "aaa", "ba", "\n", "a\n"]
PATTERNS = ["a", "a|b", "ab|", "a.b", "[a-c]+", "[^a]", "[^\\n]", "a*?b?", "(a|b)(c)?", "(?:ab)+|é.", "a{2,3}",
            "a{0}", "[ée]+", "x\\-y", "\\[x\\]", "a\\{2\\}", ".*", "[-a]+", "[a-]+", "(|a)b"]


@pytest.mark.parametrize("pattern", PATTERNS)
def test_patterns_match_the_same_texts_in_duckdb_and_python(connection, pattern):
    rule = Matches("t", pattern)
    df = pd.DataFrame({"t": TEXTS + [None], "id": range(len(TEXTS) + 1)})
    expected = [i for i, t in enumerate(TEXTS) if re.fullmatch(pattern, t)]
    assert list(rule.filter(df)["id"]) == expected
    assert sql_ids(connection, df, "texts", rule) == expected


@pytest.mark.engines  # the demo starts a Dask cluster, and Spark where it can
def test_demo_output(run_python):
    # The whole demo in a fresh interpreter, as ./dev demo runs it: it succeeds, and what it prints is data
    # only (progress goes to standard error). Under the sanitizers Spark is left out (the JVM does not start
    # with their runtimes preloaded); elsewhere it runs where it can, and the demo says why where it cannot.
    args = ["--no-spark"] if os.environ.get("VOSTREL_SANITIZE") == "1" else []
    proc = run_python("import sys, vostrel.demo; sys.exit(vostrel.demo.main(sys.argv[1:]))", *args)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("344 penguins; values missing: ")
    assert "25 of 344 rows fail the rule" in lines
    header = [i for i, line in enumerate(lines) if line.startswith("rows kept  ")]
    assert len(header) == 1
    engines = re.split(r"\s{2,}", lines[header[0]].strip())[1:]
    rows = lines[header[0] + 1:header[0] + 6]
    assert [row.split()[-len(engines):] for row in rows] == [[n] * len(engines) for n in ("319", "165", "227", "266", "11")]
    assert "the {} engines agree: True".format(len(engines)) in lines
    # The data sets: each engine's report of each schema, alike.
    sets = lines.index("three data sets, each with a schema (vostrel.examples.data_sets): rows failing, column problems")
    table = {row.split()[0]: re.split(r"\s{2,}", row.strip())[2:] for row in lines[sets + 2:sets + 5]}
    assert {name: set(found) for name, found in table.items()} == \
        {"penguins": {"11, 5"}, "airports": {"46, 0"}, "weather": {"77, 0"}}
    assert "the weather's 77 failing rows, the first 5:" in lines
    lines = lines[:sets]
    assert "demo: Dask: computing 5 rules over 4 partitions ..." in proc.stderr
    assert "demo: Dask: starting a cluster of 2 worker processes on loopback: " in proc.stderr
    skipped = [line for line in lines if line.startswith("skipped: ")]
    from vostrel.engines import spark_missing

    # Polars where a release at or above its floor installs (none for 3.7).
    local = ["pandas", "Dask", "Dask cluster", "DuckDB"] + (["Polars"] if importlib.util.find_spec("polars") else [])
    polars_skipped = 5 - len(local)
    if args or spark_missing() is not None:
        assert engines == local and len(skipped) == 1 + polars_skipped
    else:
        assert engines[:len(local)] == local and engines[-1] == "Spark SQL"
        assert engines[len(local):-1] == ["pandas-on-Spark"] or skipped[0].startswith("skipped: pandas-on-Spark: ")
        assert re.search(r"demo: Spark [0-9.]+: starting it in local mode on 2 cores: [0-9.]+ s", proc.stderr)
