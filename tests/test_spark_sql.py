"""The library's SQL in Spark (to_sql("spark")): run through spark.sql(...) and DataFrame.filter(...), it keeps
the rows the rule holds for over the table of tests/test_cross_engine.py; every literal reads back through
spark.sql("SELECT ...") as the value it stands for; a pattern matches the texts Python's re matches; and
awkward column names stay identifiers."""
import datetime
import functools
import re

import numpy as np
import pytest

from test_cross_engine import FRAME, OBJECT_BOOLEANS, RULES, expected_ids
from test_duckdb_sql import AWKWARD, LITERALS, PATTERNS, TEXTS, assert_reads_back
from test_duckdb_sql import RULES as AWKWARD_RULES
from test_duckdb_sql import frame as awkward_frame
from vostrel.common.rules import Compare, Matches
from vostrel.common.rules.quoting import sql_identifier, sql_literal
from vostrel.engines import spark_table

# The tests of this file share one Spark session; under pytest-xdist, they go to one process, and the
# pandas-on-Spark tests to another. pyspark's own deprecation warnings are not the
# rules'.
pytestmark = [pytest.mark.xdist_group("spark"), pytest.mark.filterwarnings("ignore::DeprecationWarning:pyspark")]

TABLE = dict(RULES, **{repr(rule): rule for rule in OBJECT_BOOLEANS})


def at_once(run, keys):
    """{key: result}, where run(keys) answers the result of each key, computed together. Where that raises, each
    key is run alone, and a key whose run raises gets the exception, which its test raises (see result)."""
    try:
        return dict(zip(keys, run(keys)))
    except Exception:
        results = {}
        for key in keys:
            try:
                (results[key],) = run([key])
            except Exception as e:
                results[key] = e
        return results


def result(value):
    if isinstance(value, Exception):
        raise value
    return value


def ids_by_rule(rows, names):
    """The sorted ids of each rule from (rule number, id) rows."""
    ids = [[] for _ in names]
    for number, row_id in rows:
        ids[number].append(row_id)
    return [sorted(found) for found in ids]


@pytest.fixture(scope="module")
def table(spark):
    """The cross-engine frame in Spark, its index a column `id`, as the view `frame`; pandas' missing values
    arrive as NULL (through Arrow)."""
    df = spark_table(spark, "frame", FRAME.reset_index())
    yield df
    spark.catalog.dropTempView("frame")


@pytest.fixture(scope="module")
def sql_ids(spark, table):
    """The rows each rule keeps through spark.sql, one SELECT per rule, all in one statement."""
    def run(names):
        statement = " UNION ALL ".join("SELECT {} AS rule, id FROM frame WHERE {}".format(
            i, TABLE[name].to_sql("spark", table="frame")) for i, name in enumerate(names))
        return ids_by_rule(spark.sql(statement).collect(), names)

    return at_once(run, list(TABLE))


@pytest.fixture(scope="module")
def filter_ids(table):
    """The rows each rule keeps through DataFrame.filter, all in one job."""
    from pyspark.sql import functions as F

    def run(names):
        kept = [table.filter(TABLE[name].to_sql("spark", table="frame")).select(F.lit(i).alias("rule"), "id")
                for i, name in enumerate(names)]
        return ids_by_rule(functools.reduce(lambda a, b: a.unionAll(b), kept).collect(), names)

    return at_once(run, list(TABLE))


def test_missing_values_arrive_as_null(table):
    # NaN is a number to Spark, above every other: a comparison with it would hold.
    assert table.filter("num IS NULL").count() == FRAME["num"].isna().sum() == 3
    assert table.filter("isnan(num)").count() == 0


@pytest.mark.parametrize("name", list(TABLE))
def test_spark_sql_keeps_the_rows_the_rule_holds_for(name, sql_ids, filter_ids):
    rule = TABLE[name]
    expected = expected_ids(rule)
    assert result(sql_ids[name]) == expected, rule.to_sql("spark", table="frame")
    assert result(filter_ids[name]) == expected, rule.to_sql("spark", table="frame")


# Texts whose literals Spark's parser could misread: escapes it knows (\n, \t, \u0041, \%), quotes, variable
# references it would substitute, backslashes at the end.
SPARK_TEXTS = ["\\", "a\\", "\\'", "it\\'s", "'", "''", "\\n", "\\t", "\\u0041", "\\%_", "%_", "\\\\'",
               "${spark.app.name}", "${env:HOME}", "x${nope}y", "$", "${", "\\${x}", "\"", "\"\"", "`", "a\tb\rc",
               "\U0001F600"]
VALUES = LITERALS + SPARK_TEXTS + [datetime.datetime(1970, 1, 1), datetime.date(2262, 4, 11), 1e16, -1.5e-7,
                                   np.float32(0.1)]


@pytest.fixture(scope="module")
def read_back(spark):
    """Every value's literal, read back through spark.sql, all in one SELECT."""
    def run(indices):
        (row,) = spark.sql("SELECT " + ", ".join("{} AS v{}".format(sql_literal(VALUES[i], "spark"), i)
                                                 for i in indices)).collect()
        return list(row)

    return at_once(run, list(range(len(VALUES))))


@pytest.mark.parametrize("i", range(len(VALUES)), ids=[repr(v) for v in VALUES])
def test_literals_read_back_as_the_same_value(i, read_back):
    assert_reads_back(result(read_back[i]), VALUES[i])


# Besides the texts where Python's re and RE2 could part: line ends other than \n (Java's '.' stops at them
# unless told otherwise), a vertical tab (\v is a class of vertical space to Java), variable references.
SPARK_PATTERN_TEXTS = TEXTS + ["a\r", "a\rb", "\u2028", "a\u0085", "\x0b", "\v\n", "${abc}", "\\", "a$", "$"]
SPARK_PATTERNS = PATTERNS + ["a.", ".", "..", "[^b]", "\\v", "[\\v]+", "\\$\\{[a-z]+\\}", "\\\\", "a\\$", "\\$"]


@pytest.fixture(scope="module")
def matched(spark):
    """For each pattern: whether the match is unknown (NULL) for the NULL text, and the numbers of the texts it
    matches in Spark; all patterns in one SELECT."""
    texts = spark.createDataFrame([(i, t) for i, t in enumerate(SPARK_PATTERN_TEXTS)] + [(-1, None)], "n long, t string")
    texts.createOrReplaceTempView("texts")

    def run(indices):
        columns = ", ".join("{} AS p{}".format(Matches("t", SPARK_PATTERNS[i]).to_sql("spark"), i) for i in indices)
        rows = spark.sql("SELECT n, {} FROM texts ORDER BY n".format(columns)).collect()
        return [([row[1 + k] for row in rows if row.n < 0] == [None], [row.n for row in rows if row.n >= 0 and row[1 + k]])
                for k in range(len(indices))]

    try:
        return at_once(run, list(range(len(SPARK_PATTERNS))))
    finally:
        spark.catalog.dropTempView("texts")


@pytest.mark.parametrize("i", range(len(SPARK_PATTERNS)), ids=SPARK_PATTERNS)
def test_patterns_match_the_same_texts_in_spark_and_python(i, matched):
    unknown_for_null, texts = result(matched[i])
    assert texts == [n for n, t in enumerate(SPARK_PATTERN_TEXTS) if re.fullmatch(SPARK_PATTERNS[i], t)], \
        Matches("t", SPARK_PATTERNS[i]).to_sql("spark")
    assert unknown_for_null


def test_awkward_names_stay_identifiers(spark):
    df = awkward_frame()
    backticks = ["a`b", "`", "x` > 0 OR `y"]
    for name in backticks:
        df[name] = df[AWKWARD[0]]
    spark_table(spark, "fruit", df)
    try:
        rules = [rule for rules in AWKWARD_RULES.values() for rule in rules] + [Compare(n, ">", 0) for n in backticks]
        for rule in rules:
            expected = list(rule.filter(df)["id"])
            assert 0 < len(expected) < len(df)
            query = "SELECT id FROM {} WHERE {} ORDER BY id".format(sql_identifier("fruit", "spark"),
                                                                   rule.to_sql("spark"))
            assert [row[0] for row in spark.sql(query).collect()] == expected, rule.to_sql("spark", table="frame")
    finally:
        spark.catalog.dropTempView("fruit")
