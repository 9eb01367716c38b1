"""Schema: each engine's dtypes read as the column kinds, the column problems (missing, extra, of another
kind, nulls where none may be) beside the rules' failures in one report, alike on every engine; infer; the
schema in files and on the command line."""
import importlib.util
import datetime
import io
import json

import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from engines import NO_DUCKDB, NO_POLARS, duckdb, pl
from vostrel.common.rules import (Between, Column, ColumnProblem, Compare, Field, IsIn, NotNull, Or, Schema,
                                  SchemaError, SchemaReport, Unique, cli, serialization)
from vostrel.common.rules.backends import pandas as pandas_backend
from vostrel.common.rules.backends import sql as sql_backend
from vostrel.common.rules.schema import KINDS, takes


# --- the kinds of each engine's dtypes ----------------------------------------------------------------------

PANDAS_KINDS = [
    ("int64", "integer"), ("uint8", "integer"), ("Int64", "integer"), ("float64", "float"), ("Float32", "float"),
    ("bool", "boolean"), ("boolean", "boolean"), ("object", "text"), ("string", "text"),
    ("datetime64[ns]", "timestamp"), (pd.DatetimeTZDtype("ns", "UTC"), "timestamp"),
    (pd.CategoricalDtype(["a"]), "categorical"), ("complex128", None), ("timedelta64[ns]", None),
]


@pytest.mark.parametrize("dtype, kind", PANDAS_KINDS)
def test_pandas_dtypes_and_their_kinds(dtype, kind):
    assert pandas_backend.kind_of(pd.api.types.pandas_dtype(dtype)) == kind


@pytest.mark.skipif(not hasattr(pd, "ArrowDtype") or importlib.util.find_spec("pyarrow") is None,
                    reason="pandas before 2.0 has no dtypes of pyarrow's types; they need pyarrow")
def test_pyarrow_dtypes_and_their_kinds():
    import pyarrow

    dtypes = [pyarrow.int32(), pyarrow.float64(), pyarrow.string(), pyarrow.bool_(), pyarrow.date32(),
              pyarrow.timestamp("us"), pyarrow.decimal128(9, 2), pyarrow.duration("s")]
    assert [pandas_backend.kind_of(pd.ArrowDtype(t)) for t in dtypes] == [
        "integer", "float", "text", "boolean", "date", "timestamp", "number", None]


DUCKDB_KINDS = [
    ("BIGINT", "integer"), ("UTINYINT", "integer"), ("HUGEINT", "integer"), ("DOUBLE", "float"), ("FLOAT", "float"),
    ("DECIMAL(18,3)", "number"), ("VARCHAR", "text"), ("BOOLEAN", "boolean"), ("DATE", "date"),
    ("TIMESTAMP_NS", "timestamp"), ("TIMESTAMP WITH TIME ZONE", "timestamp"), ("ENUM('a', 'b')", "categorical"),
    ("INTERVAL", None), ("BLOB", None), ("INTEGER[]", None),
]


@pytest.mark.parametrize("type_name, kind", DUCKDB_KINDS)
def test_duckdb_types_and_their_kinds(type_name, kind):
    assert sql_backend.kind_of(type_name) == kind


def polars_kinds():
    return [(pl.Int8, "integer"), (pl.UInt64, "integer"), (pl.Float32, "float"), (pl.Boolean, "boolean"),
            (pl.String, "text"), (pl.Categorical, "categorical"), (pl.Enum(["a"]), "categorical"),
            (pl.Date, "date"), (pl.Datetime("ms"), "timestamp"), (pl.Datetime("us", "UTC"), "timestamp"),
            (pl.Decimal(10, 2), "number"), (pl.Null, None), (pl.Duration("us"), None), (pl.List(pl.Int64), None)]


@pytest.mark.skipif(pl is None, reason=NO_POLARS)
def test_polars_dtypes_and_their_kinds():
    from vostrel.common.rules.backends import polars as polars_backend

    assert [(d, polars_backend.kind_of(d)) for d, _ in polars_kinds()] == polars_kinds()


@pytest.mark.parametrize("field, found, takes_it", [
    ("number", "integer", True), ("number", "float", True), ("number", "text", False), ("integer", "float", False),
    ("float", "integer", False), ("date", "timestamp", True), ("timestamp", "date", False), (None, None, True),
    ("text", None, False), ("text", "categorical", False), ("categorical", "text", False),
])
def test_which_columns_a_field_takes(field, found, takes_it):
    assert takes(field, found) is takes_it
    assert all(takes(kind, kind) for kind in KINDS)


# --- one report on every engine -------------------------------------------------------------------------------

FRAME = pd.DataFrame({
    "id": np.arange(6, dtype="int64"),
    "price": [1.5, np.nan, 3.0, -2.0, 4.0, 0.5],
    "name": ["a", "b", None, "d", "e", "f"],
    "day": pd.to_datetime(["2024-01-01", "2024-01-02", None, "2024-01-04", "2024-01-05", "2024-01-06"]),
    "extra": [True, False, True, False, True, False],
})

SCHEMA = Schema({
    "id": "integer", "price": Field("number", nullable=True), "name": "text", "day": Field("date", nullable=True),
    "extra_missing": Field("text"), "optional": Field("float", required=False), "wrong": None,
}, rules=[Compare("price", ">", 0), IsIn("name", ["a", "b", "d", "f"]), Compare("id", "==", "x"),
          Compare("optional", ">", 1)])
FRAME_WITH_WRONG = FRAME.assign(wrong=FRAME["name"])


def expected_outcome():
    # The missing names are counted by the rule about names, which cannot decide them; the missing values of
    # a column that no rule names, by a NotNull of its own.
    problems = [("extra", "extra", None), ("extra_missing", "missing", None), ("name", "nulls", 1),
                ("wrong", "nulls", 1)]
    entries = [
        (0, "And(NotNull('id'), NotNull('wrong'), Compare('price', '>', 0), IsIn('name', ['a', 'b', 'd', 'f']))",
         4, 1, [1, 2, 3, 4], None),
        (1, "NotNull('id')", 0, 0, [], None),
        (1, "NotNull('wrong')", 1, 0, [2], None),
        (1, "Compare('price', '>', 0)", 2, 1, [1, 3], None),
        (1, "IsIn('name', ['a', 'b', 'd', 'f'])", 2, 1, [2, 4], None),
    ]
    return 6, problems, entries


def outcome(report):
    assert isinstance(report, SchemaReport)
    problems = sorted((p.column, p.problem, p.found if p.problem == "nulls" else None) for p in report.problems)
    entries = [(e.depth, repr(e.rule), e.failing, e.missing, [int(x) for x in e.first_failing], e.error)
               for e in report.entries]
    refused = [(e.depth, repr(e.rule), e.error.split(":")[0]) for e in report.entries if e.error]
    return report.rows, problems, [e for e in entries if e[5] is None], refused


def polars_frame():
    return pl.DataFrame({
        "id": pl.Series(list(range(6)), dtype=pl.Int64),
        "price": pl.Series([1.5, None, 3.0, -2.0, 4.0, 0.5]),
        "name": pl.Series(["a", "b", None, "d", "e", "f"]),
        "day": pl.Series([datetime.date(2024, 1, d) if d != 3 else None for d in range(1, 7)], dtype=pl.Date),
        "extra": pl.Series([True, False] * 3),
        "wrong": pl.Series(["a", "b", None, "d", "e", "f"]),
    })


def report_on(engine, schema=SCHEMA, df=FRAME_WITH_WRONG):
    if engine == "pandas":
        return schema.report(df)
    if engine == "dask":
        return schema.report(dd.from_pandas(df, npartitions=2))
    if engine == "duckdb":
        if duckdb is None:
            pytest.skip(NO_DUCKDB)
        return schema.report(df, engine="duckdb")
    if pl is None:
        pytest.skip(NO_POLARS)
    frame = polars_frame().select(list(df.columns))
    return schema.report(frame.lazy() if engine == "polars lazy" else frame)


@pytest.mark.parametrize("engine", ["pandas", "dask", "duckdb", "polars", "polars lazy"])
def test_one_report_of_columns_and_rules_on_every_engine(engine):
    rows, problems, entries = expected_outcome()
    got = outcome(report_on(engine))
    assert got[:3] == (rows, problems, entries)
    # The rules that cannot run on the frame are entries of their own, the others evaluated all the same.
    assert got[3] == [(1, "Compare('id', '==', 'x')", "not evaluated"),
                      (1, "Compare('optional', '>', 1)", "not evaluated")]


@pytest.mark.parametrize("engine", ["pandas", "dask", "duckdb", "polars"])
def test_a_column_of_another_kind(engine):
    schema = Schema({"id": "text", "price": "integer", "name": "text", "day": "timestamp"}, extra_columns=True)
    report = report_on(engine, schema, FRAME)
    kinds = sorted((p.column, p.expected) for p in report.problems if p.problem == "kind")
    # Polars keeps dates as dates, which a timestamp field does not take; the others keep timestamps.
    assert kinds == ([("day", "timestamp")] if engine == "polars" else []) + [("id", "text"), ("price", "integer")]
    assert not report.ok and "is of dtype" in report.table()


def test_validate_answers_the_frame_or_raises_with_the_report():
    fits = Schema({"id": "integer", "name": Field("text", nullable=True)}, rules=[Compare("id", ">=", 0)],
                  extra_columns=True)
    assert fits.validate(FRAME) is FRAME
    with pytest.raises(SchemaError) as raised:
        Schema({"id": "float"}, extra_columns=True).validate(FRAME)
    assert raised.value.report.problems == (ColumnProblem("id", "kind", "float", FRAME["id"].dtype),)
    assert "the column 'id' is of dtype int64, not float" in str(raised.value)


def test_no_rules_and_no_columns():
    report = Schema({}, extra_columns=True).report(FRAME)
    assert report.ok and report.failing == 0 and report.entries == () and report.rows == 6
    assert report.summary() == "6 rows; no rules"


@pytest.mark.parametrize("engine", ["pandas", "duckdb", "polars"])
def test_infer_proposes_a_schema_the_frame_fits(engine):
    expected = Schema({"id": "integer", "price": Field("float", nullable=True), "name": Field("text", nullable=True),
                       "day": Field("timestamp", nullable=True), "extra": "boolean"})
    if engine == "polars":
        if pl is None:
            pytest.skip(NO_POLARS)
        frame = polars_frame().drop("wrong")
        expected.columns["day"] = Field("date", nullable=True)
        assert Schema.infer(frame.lazy()) == expected
    elif engine == "duckdb":
        if duckdb is None:
            pytest.skip(NO_DUCKDB)
        frame = FRAME
        assert Schema.infer(frame, engine="duckdb") == expected
    else:
        frame = FRAME
        assert Schema.infer(frame) == expected
    assert Schema.infer(frame).report(frame).ok


@pytest.mark.parametrize("make, error", [
    (lambda: Field("str"), ValueError), (lambda: Field("text", nullable=1), TypeError),
    (lambda: Schema(["a"]), TypeError), (lambda: Schema({"a": "text"}, rules=NotNull("a")), TypeError),
    (lambda: Schema({"a": "text"}, rules=["a > 1"]), TypeError), (lambda: Schema({1: "text"}), TypeError),
    (lambda: Schema({}, extra_columns="yes"), TypeError),
])
def test_arguments_are_checked(make, error):
    with pytest.raises(error):
        make()


# --- in files and on the command line -------------------------------------------------------------------------

FILED = Schema({"id": "integer", "day": Field("date", nullable=True), "price": Field("number", required=False),
                "any": None},
               rules=[Between("day", datetime.date(2024, 1, 1), datetime.date(2024, 12, 31)), NotNull("price")],
               extra_columns=True)


@pytest.mark.parametrize("form", serialization.FORMATS)
def test_a_schema_reads_back_from_its_file(form):
    pytest.importorskip("yaml") if form == "yaml" else None
    text = serialization.dumps(FILED, form)
    assert serialization.loads(text, form) == FILED
    data = FILED.to_dict()
    assert data["kind"] == "Schema" and data["columns"]["id"] == "integer"
    assert data["columns"]["day"] == {"kind": "date", "nullable": True, "required": True}
    assert serialization.from_dict(json.loads(json.dumps(data))) == FILED


@pytest.mark.parametrize("change, where", [
    ({"columns": {"a": "str"}}, "$.columns['a']"),
    ({"columns": {"a": {"nullable": True}}}, "$.columns['a']"),
    ({"columns": {"a": {"kind": "text", "unique": True}}}, "$.columns['a']"),
    ({"columns": {"a": {"kind": "text", "nullable": "no"}}}, "$.columns['a']"),
    ({"columns": ["a"]}, "$.columns"),
    ({"rules": [{"kind": "Compare", "column": "a", "op": "~", "value": 1}]}, "$.rules[0]"),
    ({"rules": {"kind": "NotNull", "column": "a"}}, "$.rules"),
    ({"strict": True}, "$"),
    ({"extra_columns": 1}, "$"),
])
def test_a_schema_file_is_checked_saying_where(change, where):
    data = dict({"version": 1, "kind": "Schema", "columns": {"a": "text"}}, **change)
    with pytest.raises(serialization.RuleFormatError) as raised:
        serialization.from_dict(data)
    assert raised.value.path == where


CSV = "id,day,price\n1,2024-02-01,2.5\n2,2025-01-01,\n3,,1.0\n"


@pytest.mark.parametrize("engine", ["pandas", "duckdb"])
def test_the_command_checks_a_schema_file(tmp_path, engine):
    if engine == "duckdb" and duckdb is None:
        pytest.skip(NO_DUCKDB)
    data = tmp_path / "data.csv"
    data.write_text(CSV, encoding="utf-8")
    schema = tmp_path / "schema.json"
    serialization.dump(Schema({"id": "integer", "day": Field("date", nullable=True), "price": "float"},
                              rules=[Compare("day", "<", datetime.date(2025, 1, 1))]), str(schema))

    def run(*argv):
        out, err = io.StringIO(), io.StringIO()
        return cli.main(["check", str(schema), str(data), "--engine", engine] + list(argv), out=out, err=err), \
            out.getvalue(), err.getvalue()

    status, out, err = run("--format", "json")
    assert (status, err) == (1, "")
    report = json.loads(out)
    assert [c["message"] for c in report["columns"]] == ["the column 'price' holds 1 missing value"]
    # Row 1 has a missing price and a day too late, row 2 no day.
    assert report["failing"] == 2 and report["passes"] is False
    assert report["rule"]["kind"] == "Schema"
    # The day is read as timestamps (the schema names it a date) and compared as such.
    assert [e["failing"] for e in report["entries"]] == [2, 0, 1, 2]
    serialization.dump(Schema({"id": "integer", "day": Field("date", nullable=True),
                               "price": Field("float", nullable=True)}), str(schema))
    assert run()[0] == 0
    serialization.dump(Schema({"id": "integer"}), str(schema))
    status, out, err = run()
    assert status == 1 and "the column 'day' is not in the schema" in out and "2 column problems" in out


@pytest.mark.parametrize("rules, counted_by", [
    # A rule nested in another decides no column's missing values alone: a NotNull counts them.
    ([Compare("price", ">", 0) | IsIn("name", ["a"])], "NotNull('price')"),
    # A rule given twice counts them once.
    ([Compare("price", ">", 0)] * 2, "Compare('price', '>', 0)"),
    ([NotNull("price"), Between("price", 0, 9)], "Between('price', 0, 9)"),
])
def test_the_missing_values_of_a_column_are_counted_once(rules, counted_by):
    report = Schema({"price": "float"}, rules=rules, extra_columns=True).report(FRAME)
    assert [(p.column, p.problem, p.found) for p in report.problems] == [("price", "nulls", 1)]
    assert counted_by in [repr(e.rule) for e in report.entries[1:]]


def test_a_rule_against_another_column_counts_no_missing_values():
    # Unknown where the other column (price) is missing: the id column itself holds no missing value.
    report = Schema({"id": "integer"}, rules=[Compare("id", "<", Column("price"))], extra_columns=True).report(FRAME)
    assert report.problems == ()
    assert "NotNull('id')" in [repr(e.rule) for e in report.entries[1:]]


def test_the_schema_report_is_ok_by_the_tree_and_keeps_the_failure_cases():
    # Unique('name') fails rows under the Or that the other part passes: the tree holds on every row.
    frame = pd.DataFrame({"name": ["a", "a", "b"], "id": [1, 2, 3]})
    schema = Schema({"name": "text", "id": "integer"}, rules=[Or(Unique("name"), Compare("id", ">", 0))])
    report = schema.report(frame)
    assert report.ok and {repr(e.rule): e.failing for e in report.entries}["Unique('name')"] == 2
    assert schema.validate(frame) is frame
    failing = Schema({"name": "text", "id": "integer"}, rules=[Unique("name")]).report(frame)
    assert not failing.ok
    assert list(failing.failure_cases()["row"]) == [0, 1]
    schema = Schema({"name": "text", "id": "integer"}, rules=[Unique("name")])
    assert list(schema.report(frame, cases=1).failure_cases()["row"]) == [0]


def test_the_html_report_lists_the_column_problems():
    report = Schema({"id": "text", "<b>": "text"}, extra_columns=True).report(FRAME)
    page = report._repr_html_()
    assert "<li>the column &#x27;id&#x27; is of dtype int64, not text</li>" in page
    assert "<li>the column &#x27;&lt;b&gt;&#x27; is missing</li>" in page and "<b>" not in page
