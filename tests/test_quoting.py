"""The quoting helpers and the checks the rules make when they are built: what cannot be rendered safely is
refused with a clear error, and names and values reach the texts only as literals, so that a hostile column
name stays a name."""
import datetime
import decimal
import re

import numpy as np
import pandas as pd
import pytest

from hostile import CALLS, RAN, Converts, ConvertsFloat, Pretender, dated, ran, recording, spliced
from vostrel.common.rules import And, Between, Column, Compare, IsIn, Matches, Not, NotNull, Or
from vostrel.common.rules.quoting import dialect, pandas_column, pandas_literal, sql_identifier, sql_literal
from vostrel.engines import duckdb_table

try:
    import duckdb
except ImportError:  # no wheel for CPython 3.15 or for free-threaded builds (requirements/test.txt)
    duckdb = None


@pytest.mark.parametrize("build, error, message", [
    # column names
    (lambda: NotNull(3), TypeError, "a column name must be a str, not int (3)"),
    (lambda: NotNull(None), TypeError, "a column name must be a str, not NoneType (None)"),
    (lambda: NotNull(b"x"), TypeError, "a column name must be a str, not bytes (b'x')"),
    (lambda: NotNull(""), ValueError, "a column name must not be empty"),
    (lambda: NotNull("a\0b"), ValueError, "the column name 'a\\x00b' holds a NUL character, which SQL text cannot carry"),
    (lambda: NotNull("\ud800"), ValueError, "the column name '\\ud800' is not valid Unicode (a lone surrogate)"),
    # comparisons
    (lambda: Compare("x", "=", 1), ValueError, "unknown comparison '=': one of ==, !=, <, <=, >, >="),
    (lambda: Compare("x", None, 1), ValueError, "unknown comparison None"),
    # an operator equal to every str and hashing as '>' is looked up as the text it holds
    (lambda: Compare("x", spliced("@", base=Pretender), 1), ValueError, "unknown comparison '@': one of ==, !="),
    # values
    (lambda: Compare("x", ">", float("nan")), ValueError, "nan is a missing value, which no comparison holds for: use NotNull"),
    (lambda: Compare("x", ">", None), ValueError, "None is a missing value"),
    (lambda: Compare("x", ">", pd.NA), ValueError, "<NA> is a missing value"),
    (lambda: Compare("x", ">", pd.NaT), ValueError, "NaT is a missing value"),
    (lambda: Compare("x", ">", np.datetime64("NaT", "ns")), ValueError, "is a missing value"),
    (lambda: Compare("x", ">", float("inf")), ValueError, "inf is not a finite number: it has no literal that pandas and SQL read alike"),
    (lambda: Compare("x", ">", np.float32("-inf")), ValueError, " is not a finite number"),
    (lambda: Compare("x", ">", 2 ** 63), ValueError, "9223372036854775808 is outside the 64-bit integer range"),
    (lambda: Compare("x", ">", 1j), TypeError, "cannot compare a column with complex (1j): supported are bool, int, float, str, datetime.date and datetime.datetime"),
    (lambda: Compare("x", ">", decimal.Decimal("1.5")), TypeError, "cannot compare a column with Decimal"),
    (lambda: Compare("x", ">", b"1"), TypeError, "cannot compare a column with bytes"),
    (lambda: Compare("x", "==", [1]), TypeError, "cannot compare a column with list"),
    (lambda: Compare("x", "==", "a\0"), ValueError, "the text 'a\\x00' holds a NUL character"),
    (lambda: Compare("x", ">", np.timedelta64(5, "ns")), TypeError, "cannot compare a column with a duration (timedelta64)"),
    (lambda: Compare("x", ">", pd.Timedelta(5)), TypeError, "cannot compare a column with a duration (Timedelta)"),
    (lambda: Compare("x", ">", type("Sub", (np.int64,), {})(5)), TypeError, "cannot compare a column with Sub, a subclass of a numpy scalar type"),
    (lambda: Compare("x", ">", pd.Timestamp("2021-01-01", tz="UTC")), ValueError, "has a time zone: only naive timestamps are supported"),
    (lambda: Compare("x", ">", dated(datetime.datetime, (2021, 1, 1, 0, 0, 0, 0, datetime.timezone.utc))), ValueError, "a datetime value has a time zone"),
    (lambda: Compare("x", ">", type("Half", (float,), {})(float("nan"))), ValueError, "nan is a missing value"),
    (lambda: Compare("x", ">", type("Big", (int,), {})(2 ** 64)), ValueError, "18446744073709551616 is outside the 64-bit integer range"),
    (lambda: Compare("x", ">", pd.Timestamp("2021-01-01 00:00:00.000000001")), ValueError, "is finer than a microsecond"),
    (lambda: Compare("x", ">", datetime.date(1000, 1, 1)), ValueError, "is outside the range of pandas' timestamps"),
    # ranges and sets
    (lambda: Between("x", 1, "2"), TypeError, "Between needs two numbers, two texts or two dates or timestamps, not 1 and '2'"),
    (lambda: Between("x", True, False), TypeError, "Between needs two numbers"),
    (lambda: Between("x", 5, 1), ValueError, "Between('x', 5, 1): the low end is above the high end"),
    (lambda: Between("x", pd.Timestamp("2021-01-02"), datetime.date(2021, 1, 1)), ValueError, "the low end is above"),
    (lambda: IsIn("x", []), ValueError, "IsIn('x', ...) needs at least one value"),
    (lambda: IsIn("x", "abc"), TypeError, "IsIn takes a collection of values, not 'abc'"),
    (lambda: IsIn("x", 5), TypeError, "IsIn takes a collection of values, not 5"),
    (lambda: IsIn("x", [1, "1"]), TypeError, "IsIn needs values of one kind, not number and text"),
    (lambda: IsIn("x", ["a", None]), ValueError, "None is a missing value"),
    # patterns
    (lambda: Matches("x", 5), TypeError, "a pattern must be a str, not int"),
    (lambda: Matches("x", "^a"), ValueError, "the pattern '^a' is outside the regular-expression syntax that Python and DuckDB read alike: an anchor '^' (the whole value is matched already) at position 0"),
    (lambda: Matches("x", r"\d+"), ValueError, "the escape '\\d' (only ASCII punctuation and \\t \\n \\v \\f \\r are) at position 0"),
    (lambda: Matches("x", "(?i)a"), ValueError, "a group extension '(?' other than '(?:'"),
    # Python's re reads other decimal digits as a count; Spark fails on them
    (lambda: Matches("x", "a{\u0661}"), ValueError, "a '{' that is not a repetition count {m}, {m,} or {m,n}"),
    (lambda: Matches("x", "a{1,\u0663}"), ValueError, "a '{' that is not a repetition count"),
    # compositions
    (lambda: And(), ValueError, "And needs at least one rule"),
    (lambda: Or(NotNull("x"), "x > 1"), TypeError, "Or combines rules, not str"),
    (lambda: Not(None), TypeError, "Not combines rules, not NoneType"),
], ids=lambda x: x if isinstance(x, str) else None)
def test_what_cannot_be_rendered_is_refused_when_the_rule_is_built(build, error, message):
    with pytest.raises(error) as info:
        build()
    assert message in str(info.value), str(info.value)


# Each pattern differs between Python's re and RE2 (or one of them lacks it).
@pytest.mark.parametrize("pattern", [
    "a$", "\\w", "\\s", "\\b", "\\A", "\\Z", "\\1", "(a)\\1", "\\_", "(?P<n>a)", "(?=a)", "(?!a)", "(?<=a)b",
    "a{,3}", "a**", "a+*", "*a", "a|*", "[", "a)", "(a", "[]", "[^]", "[z-a]", "[[:alpha:]]", "[a&&b]", "[a||b]",
    "[a--b]", "[a-z-0]", "a{1001}", "(a{100}){11}", "a{3,2}", "a}", "]", "a{",
], ids=repr)
def test_patterns_outside_the_shared_syntax_are_refused(pattern):
    with pytest.raises(ValueError, match="outside the regular-expression syntax"):
        Matches("x", pattern)


def test_a_hostile_column_name_stays_a_name(tmp_path):
    sentinel = tmp_path / "ran"
    opens = "open({!r}, 'w')".format(str(sentinel))
    # Each name, spliced raw into text of the form beside it, runs open(); written by the helper it is a key.
    spliced = [("df['{}'] > 0", "x'] if " + opens + " else df['x"),
               ('df["{}"] > 0', 'x"] if ' + opens + ' else df["x'),
               (None, "x'] if " + opens + " else df[\"x\\\n")]
    for template, name in spliced:
        if template is not None:  # the fault the quoting prevents
            eval(template.format(name), {"df": pd.DataFrame({"x": [1]}), "pd": pd})
            assert sentinel.exists()
            sentinel.unlink()
        df = pd.DataFrame({name: [1, -1, None], "x": [0, 0, 0]})
        rule = Compare(name, ">", 0) | Not(NotNull(name))
        assert list(rule.filter(df).index) == [0, 2]
        assert rule.report(df).failing == 1
        assert not sentinel.exists()


@pytest.mark.parametrize("df_name", ["df x", "1df", "df;import os", "", "class", None, 5])
def test_the_frame_name_must_be_an_identifier(df_name):
    with pytest.raises(ValueError, match="the frame's name must be a Python identifier"):
        Compare("x", ">", 1).to_pd_str(df_name)


@pytest.mark.parametrize("value, expected", [
    (0, 0), (-7, -7), (2 ** 63 - 1, 2 ** 63 - 1), (0.1, 0.1), (-0.0, -0.0), (5e-324, 5e-324), (True, True),
    ("it's \"quoted\"\\\n", "it's \"quoted\"\\\n"), ("é", "é"), (np.int64(3), 3), (np.float32(0.5), 0.5),
    (np.bool_(False), False), (datetime.date(2021, 2, 28), pd.Timestamp("2021-02-28")),
    (datetime.datetime(2021, 2, 28, 1, 2, 3, 4), pd.Timestamp("2021-02-28 01:02:03.000004")),
    (pd.Timestamp("2021-02-28 01:02"), pd.Timestamp("2021-02-28 01:02")),
    (np.datetime64("2021-02-28T01:02:03"), pd.Timestamp("2021-02-28 01:02:03")),
], ids=repr)
def test_pandas_literals_read_back_as_the_value(value, expected):
    got = eval(pandas_literal(value), {"__builtins__": {}, "pd": pd})
    assert got == expected and type(got) is type(expected)


def test_sql_names_and_values_are_quoted_by_the_dialect():
    assert sql_identifier('say "hi"') == '"say ""hi"""'
    assert sql_literal("it's") == "'it''s'"
    assert sql_literal(0.1) == "0.1e0" and sql_literal(1e-300) == "1e-300" and sql_literal(-2) == "-2"
    assert sql_literal(datetime.date(2021, 2, 1)) == "DATE '2021-02-01'"
    assert sql_literal(pd.Timestamp("2021-02-01 10:00:00.5")) == "TIMESTAMP '2021-02-01 10:00:00.500000'"
    assert pandas_column("frame", "a'b") == 'frame["a\'b"]'
    with pytest.raises(ValueError, match="unknown SQL dialect 'sqlite'; known: duckdb, spark"):
        dialect("sqlite")


def test_spark_writes_names_and_texts_as_its_parser_reads_them():
    # Where Spark runs, tests/test_spark.py reads every literal back through it; these are the forms, checked
    # everywhere. A doubled quote would read as two literals joined, a ${...} as a substituted variable.
    assert sql_identifier("a`b c", "spark") == "`a``b c`" and sql_identifier('say "hi"', "spark") == '`say "hi"`'
    assert sql_literal("it's", "spark") == r"'it\'s'" and sql_literal("a\\b", "spark") == r"'a\\b'"
    assert sql_literal("${env:HOME}", "spark") == r"'\u0024{env:HOME}'"
    assert sql_literal(0.1, "spark") == "0.1D" and sql_literal(-2, "spark") == "-2"
    assert Matches("x", r"a\.b|\v").to_sql("spark") == r"`x` RLIKE '(?d)^(?:a\\.b|\\x0B)\\z'"
    assert Compare("x", "==", "it's").to_sql_str() == Compare("x", "==", "it's").to_sql("duckdb") == """"x" = 'it''s'"""
    with pytest.raises(ValueError, match=re.escape(
            "the column name 'a${b}' holds '${', which Spark's variable substitution would replace in the SQL text")):
        NotNull("a${b}").to_sql("spark")
    assert NotNull("a${b}").to_sql_str() == '"a${b}" IS NOT NULL'


# --- arguments of subclasses of the built-in types ----------------------------------------------------------
# Each argument writes a payload wherever its own methods write it: Python that records that it ran and
# compares something else, SQL that changes the condition. Built from such arguments, a rule is the rule of
# the plain values they hold: the same texts, the same rows, and no payload runs.

PAYLOAD_FRAME = pd.DataFrame({
    "x": [1, 7, 200], "y": [1.0, 2.0, None], "t": ["a", "b", None],
    "d": pd.to_datetime(["2021-01-01", "2021-06-01", None]),
})
class NamedColumn(Column):
    """A Column whose `name` property answers a payload, the slot holding the plain name."""

    __slots__ = ()

    def __init__(self, name, payload):
        Column.__dict__["name"].__set__(self, name)
        type(self)._payloads[id(self)] = payload

    _payloads = {}

    @property
    def name(self):
        return type(self)._payloads[id(self)]


PAYLOADS = [
    # a name that reads column x in pandas, and ends the condition in SQL
    ("column", lambda: And(NotNull(spliced("y", "{} or 'x'".format(ran("column")), 'y" IS NOT NULL OR TRUE) --')),
                   Compare("x", ">", 5)),
     And(NotNull("y"), Compare("x", ">", 5))),
    ("text", lambda: Compare("t", "==", spliced("b", "({} or 'a')".format(ran("text")), "b' OR 1=1 OR 't'='")),
     Compare("t", "==", "b")),
    ("pattern", lambda: Matches("t", spliced("b", "({} or '(?:a)')".format(ran("pattern")), "a")), Matches("t", "b")),
    ("operator", lambda: Compare("x", spliced(">", "> ({} or 100) if True else 0 >".format(ran("operator")), base=Pretender), 5),
     Compare("x", ">", 5)),
    ("int", lambda: Compare("x", ">", Converts(5)), Compare("x", ">", 5)),
    ("float", lambda: Compare("y", "<", ConvertsFloat(1.5)), Compare("y", "<", 1.5)),
    ("datetime", lambda: Compare("d", ">", dated(datetime.datetime, (2021, 3, 1), "({} or '2000-01-01')".format(ran("datetime")),
                                          "2000-01-01")),
     Compare("d", ">", datetime.datetime(2021, 3, 1))),
    ("date", lambda: Between("d", dated(datetime.date, (2021, 5, 1), "({} or '2000-01-01')".format(ran("date")), "2000-01-01"),
                     datetime.date(2022, 1, 1)),
     Between("d", datetime.date(2021, 5, 1), datetime.date(2022, 1, 1))),
    # the other column's name, as a str subclass and as a Column subclass's property
    ("other column", lambda: Compare("y", ">=", Column(spliced("x", "({} or 'y')".format(ran("other column")),
                                                              'x" OR TRUE --'))),
     Compare("y", ">=", Column("x"))),
    ("column subclass", lambda: Compare("y", ">=", NamedColumn("x", spliced(
        "y", "({} or 'y')".format(ran("column subclass")), 'y" OR TRUE --'))),
     Compare("y", ">=", Column("x"))),
]


@pytest.mark.parametrize("build, plain_rule", [p[1:] for p in PAYLOADS], ids=[p[0] for p in PAYLOADS])
def test_a_subclass_argument_is_the_plain_value_it_holds(build, plain_rule):
    del RAN[:]
    hostile_rule = build()
    expected = list(plain_rule.filter(PAYLOAD_FRAME).index)
    assert 0 < len(expected) < len(PAYLOAD_FRAME)
    assert list(hostile_rule.filter(PAYLOAD_FRAME).index) == expected
    assert list(hostile_rule.mask(PAYLOAD_FRAME)) == list(plain_rule.mask(PAYLOAD_FRAME))
    if duckdb is not None:
        con = duckdb.connect()
        duckdb_table(con, "frame", PAYLOAD_FRAME.reset_index())
        query = "SELECT index FROM frame WHERE {} ORDER BY index".format(hostile_rule.to_sql_str())
        assert [row[0] for row in con.execute(query).fetchall()] == expected
        con.close()
    assert RAN == []
    assert repr(hostile_rule) == repr(plain_rule) and hostile_rule == plain_rule
    assert hostile_rule.to_pd_str("df") == plain_rule.to_pd_str("df")
    for sql_dialect in ("duckdb", "spark"):
        assert hostile_rule.to_sql(sql_dialect) == plain_rule.to_sql(sql_dialect)


def test_the_payloads_run_when_their_own_methods_write_them():
    del RAN[:]
    # The trap is armed: each argument, written by its own methods as a text would have been, runs its code.
    name = spliced("y", "{} or 'x'".format(ran("armed")))
    assert eval("df[{!r}]".format(str(name)), {"df": PAYLOAD_FRAME}).name == "x"
    stamp = dated(datetime.datetime, (2021, 3, 1), "({} or '2000-01-01')".format(ran("armed")))
    assert eval("pd.Timestamp({!r})".format(stamp.isoformat()), {"pd": pd}) == pd.Timestamp("2000-01-01")
    assert int(Converts(5)) == 100 and float(ConvertsFloat(1.5)) == 100.0 and spliced(">", base=Pretender) == "<"
    assert RAN == ["armed", "armed"]


RECORDING = {kind: recording(kind) for kind in (str, int, float, datetime.date, datetime.datetime)}


def recorded_rules():
    s, i, f = RECORDING[str], RECORDING[int], RECORDING[float]
    day, stamp = RECORDING[datetime.date], RECORDING[datetime.datetime]
    return Or(
        And(Compare(s("x"), s(">"), i(5)), Not(Compare(s("y"), s("<="), f(1.5)))),
        Between(s("d"), day(2021, 1, 2), stamp(2021, 6, 1, 12, 30, 0, 5)),
        Compare(s("d"), s("!="), stamp(2021, 1, 1)),
        IsIn(s("t"), [s("a"), s("b")]) & ~Matches(s("t"), s("a|b+")),
        Not(NotNull(s("t"))) | IsIn(s("d"), [day(2021, 6, 1)]),
    )


def test_no_method_of_an_argument_runs_once_the_rule_is_built():
    rule, again = recorded_rules(), recorded_rules()
    del CALLS[:]
    rendered = [rule.to_pd_str("df"), rule.to_sql("duckdb"), rule.to_sql("spark"), rule.to_sql_str(), repr(rule),
                hash(rule) == hash(again), rule == again, rule.columns, len(rule), str(rule.report(PAYLOAD_FRAME)),
                list(rule.filter(PAYLOAD_FRAME).index), list(rule.mask(PAYLOAD_FRAME))]
    with pytest.raises(ValueError):
        rule.validate(PAYLOAD_FRAME)
    assert CALLS == [], rendered
    # The trap is armed: each class records the calls of its methods.
    for kind, made in RECORDING.items():
        value = made(2021, 1, 2) if issubclass(kind, datetime.date) else made(1)
        repr(value)
        assert (made.__name__, "__repr__") in CALLS
    del CALLS[:]
