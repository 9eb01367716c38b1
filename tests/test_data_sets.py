"""Three real data sets checked with a Schema and the library's rules: the Palmer penguins, the airports and
Seattle's weather (the last two as vega_datasets' wheel ships them), each giving the same report (column
problems, and every entry's failing rows) on pandas, Dask, DuckDB and Polars (eager and lazy), and the
failing rows that plain pandas finds for the same checks.
"""
import dask.dataframe as dd
import pytest

from engines import NO_DUCKDB, NO_POLARS, duckdb, pl
from vostrel.common.rules import Column, Compare, Schema, Unique
from vostrel.examples import data_sets


def loader(name):
    def load():
        try:
            return data_sets.load(name)
        except ImportError as e:
            pytest.skip("{} (requirements/test.txt)".format(e))
    return load


# name: (the frame, its schema, a plain pandas mask of the rows that fail it)
DATA_SETS = {
    "penguins": (loader("penguins"), data_sets.SCHEMAS["penguins"], lambda df: df.isna().any(axis=1)),
    "airports": (loader("airports"), data_sets.SCHEMAS["airports"],
                 lambda df: (~df["iata"].str.fullmatch("[0-9A-Z]{3}") | (df["country"] != "USA")
                             | ~df["latitude"].between(13, 72) | ~df["longitude"].between(-180, -64)
                             | df["iata"].duplicated(keep=False))),
    "weather": (loader("weather"), data_sets.SCHEMAS["weather"],
                lambda df: (((df["weather"] == "sun") & (df["precipitation"] != 0)) | df["date"].duplicated(keep=False)
                            | (df["temp_max"] < df["temp_min"]))),
}

# The rules of uniqueness and of a column against another hold on the data as published; each data set
# is also checked with rows changed to break them: (the rules, a change of the frame, the rows it breaks).
BROKEN = {
    "airports": ([Unique("iata")], lambda df: df.assign(iata=df["iata"].where(~df.index.isin([3, 40]), df["iata"][7])),
                 [3, 7, 40]),
    "weather": ([Unique("date"), Compare("temp_max", ">=", Column("temp_min"))],
                lambda df: df.assign(date=df["date"].where(df.index != 100, df["date"][101]),
                                     temp_min=df["temp_min"].where(~df.index.isin([5, 500]), 50.0)),
                [5, 100, 101, 500]),
}


def to_polars(df):
    """The pandas frame as a Polars one of the same values: missing texts as null, NaN as null."""
    objects = {c: df[c].where(df[c].notna(), None) for c in df.columns if df[c].dtype == object}
    return pl.from_pandas(df.assign(**objects))


def outcome(report):
    """What a report says, engine apart: each column problem, each entry's counts and failing rows."""
    problems = sorted((p.column, p.problem, p.found if p.problem == "nulls" else None) for p in report.problems)
    entries = [(e.depth, repr(e.rule), e.failing, e.missing, [int(label) for label in e.first_failing], e.error)
               for e in report.entries]
    return report.rows, problems, entries


ENGINES = ["pandas", "dask", "duckdb", "polars", "polars lazy"]


def report_on(engine, df, schema):
    every = len(df)
    if engine == "pandas":
        return schema.report(df, first=every)
    if engine == "dask":
        return schema.report(dd.from_pandas(df, npartitions=3), first=every)
    if engine == "duckdb":
        if duckdb is None:
            pytest.skip(NO_DUCKDB)
        return schema.report(df, first=every, engine="duckdb")
    if pl is None:
        pytest.skip(NO_POLARS)
    frame = to_polars(df)
    return schema.report(frame.lazy() if engine == "polars lazy" else frame, first=every)


@pytest.fixture(scope="module")
def pandas_outcomes():
    return {name: outcome(schema.report(load(), first=len(load()))) for name, (load, schema, _) in DATA_SETS.items()}


@pytest.mark.parametrize("name", DATA_SETS)
def test_the_report_is_plain_pandas_reading(name, pandas_outcomes):
    load, schema, failing = DATA_SETS[name]
    df = load()
    rows, problems, entries = pandas_outcomes[name]
    assert rows == len(df)
    assert not [p for p in problems if p[1] != "nulls"], problems
    expected = list(df.index[failing(df).fillna(True).to_numpy(dtype=bool)])
    assert entries[0][4] == expected and entries[0][2] == len(expected)
    assert expected, "every data set has rows that fail"


@pytest.mark.parametrize("engine", ENGINES[1:])
@pytest.mark.parametrize("name", DATA_SETS)
def test_every_engine_reports_the_same_rows(name, engine, pandas_outcomes):
    load, schema, _ = DATA_SETS[name]
    assert outcome(report_on(engine, load(), schema)) == pandas_outcomes[name]


@pytest.mark.parametrize("name", DATA_SETS)
def test_the_inferred_schema_fits_and_reads_back(name):
    from vostrel.common.rules import serialization

    df = DATA_SETS[name][0]()
    inferred = Schema.infer(df)
    assert inferred.report(df).ok
    assert serialization.loads(serialization.dumps(inferred)) == inferred
    assert set(inferred.columns) == set(DATA_SETS[name][1].columns)


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("name", BROKEN)
def test_uniqueness_and_column_against_column(name, engine, pandas_outcomes):
    load, schema, failing = DATA_SETS[name]
    rules, change, broken = BROKEN[name]
    assert all(repr(r) in [e[1] for e in pandas_outcomes[name][2]] for r in rules)
    df = change(load())
    report = report_on(engine, df, schema)
    entries = {repr(e.rule): e for e in report.entries}
    found = sorted({int(label) for r in rules for label in entries[repr(r)].first_failing})
    assert found == broken
    # The whole tree's failing rows are plain pandas' for the changed frame too.
    assert [int(label) for label in report.entries[0].first_failing] == \
        list(df.index[failing(df).fillna(True).to_numpy(dtype=bool)])

