"""The rows that do not pass, with their values: `rule.failing(df)` on every engine (the rows `filter` drops,
unknown ones included, with their labels), `report.failure_cases()` (one row per leaf and failing row, the
same on every engine, capped, computed in the report's one pass), and the marks saying which rules' failures
fail the whole tree, which `Report.ok` follows."""
import importlib.util

import dask.dataframe as dd
import pandas as pd
import pytest
from dask.callbacks import Callback

from vostrel.common.rules import And, Column, Compare, IsIn, Not, NotNull, Or, Unique, report

try:
    import polars as pl
except ImportError:  # no release at or above the backend's floor for CPython 3.7
    pl = None

PENGUINS = pd.DataFrame({
    "sex": ["male", None, "female", "female", "male", None],
    "mass": [3750.0, None, 3250.0, 3450.0, 3650.0, 3800.0],
    "flipper": [181.0, 186.0, None, 193.0, 190.0, 181.0],
    "id": [1, 2, 2, 3, 4, 5],
}, index=[10, 11, 12, 13, 14, 15])
RULE = And(Not(Compare("sex", "==", "male")), Compare("mass", ">", Column("flipper")), Unique("id"))

# (leaf, row label, outcome, values of the leaf's columns), in the report's order
CASES = [
    ("Compare('sex', '==', 'male')", 11, "unknown", {"sex": None}),
    ("Compare('sex', '==', 'male')", 12, "failed", {"sex": "female"}),
    ("Compare('sex', '==', 'male')", 13, "failed", {"sex": "female"}),
    ("Compare('sex', '==', 'male')", 15, "unknown", {"sex": None}),
    ("Compare('mass', '>', Column('flipper'))", 11, "unknown", {"mass": None, "flipper": 186.0}),
    ("Compare('mass', '>', Column('flipper'))", 12, "unknown", {"mass": 3250.0, "flipper": None}),
    ("Unique('id')", 11, "failed", {"id": 2}),
    ("Unique('id')", 12, "failed", {"id": 2}),
]


def frames():
    yield "pandas", PENGUINS, list(PENGUINS.index)
    yield "dask", dd.from_pandas(PENGUINS, npartitions=3), list(PENGUINS.index)
    if pl is not None:
        polars = pl.from_pandas(PENGUINS.reset_index(drop=True))
        yield "polars", polars, list(range(len(PENGUINS)))
        yield "polars lazy", polars.lazy(), list(range(len(PENGUINS)))


def rows_of(frame):
    if hasattr(frame, "collect"):
        frame = frame.collect()
    if pl is not None and isinstance(frame, pl.DataFrame):
        return frame["id"].to_list()
    if hasattr(frame, "compute"):
        frame = frame.compute()
    return list(frame.index)


@pytest.mark.parametrize("name, frame, labels", list(frames()), ids=lambda x: x if isinstance(x, str) else "")
def test_failing_is_what_filter_drops_unknown_rows_included(name, frame, labels):
    negated = ~Compare("sex", "==", "male")
    # Rows of unknown sex pass neither the rule nor its negation: failing() gives them, filter of ~rule not.
    assert type(negated.failing(frame)) is type(negated.filter(frame))
    if name.startswith("polars"):
        assert rows_of(negated.failing(frame)) == [1, 2, 4, 5]  # ids, in row order
        assert rows_of(RULE.failing(frame)) == [1, 2, 2, 4, 5]
    else:
        assert rows_of(negated.failing(frame)) == [10, 11, 14, 15]
        assert rows_of(RULE.failing(frame)) == [10, 11, 12, 14, 15]
    assert rows_of((~negated).filter(frame)) != rows_of(negated.failing(frame))


@pytest.mark.parametrize("name, frame, labels", list(frames()), ids=lambda x: x if isinstance(x, str) else "")
def test_failure_cases_are_the_same_on_every_engine(name, frame, labels):
    got = RULE.report(frame).failure_cases()
    assert isinstance(got, pd.DataFrame)
    assert list(got.columns) == ["row", "rule", "outcome", "sex", "mass", "flipper", "id"]
    position = {label: i for i, label in enumerate(PENGUINS.index)}
    expected = [(rule, labels[position[row]], outcome, values) for rule, row, outcome, values in CASES]
    assert len(got) == len(expected)
    for (_, case), (rule, row, outcome, values) in zip(got.iterrows(), expected):
        assert (case["rule"], case["row"], case["outcome"]) == (rule, row, outcome)
        for column in ["sex", "mass", "flipper", "id"]:
            want = values.get(column)
            assert (pd.isna(case[column]) and want is None) or case[column] == want, (rule, column)


def test_failure_cases_are_capped_and_can_be_cut():
    got = RULE.report(PENGUINS, cases=1)
    assert list(got.failure_cases()["row"]) == [11, 11, 11]  # the first of each failing leaf
    assert list(RULE.report(PENGUINS).failure_cases(limit=1)["row"]) == [11, 11, 11]
    assert RULE.report(PENGUINS, cases=0).failure_cases().empty
    with pytest.raises(ValueError, match="cases is a count of rows"):
        RULE.report(PENGUINS, cases=-1)


class Computes(Callback):
    def __init__(self):
        super().__init__()
        self.count = 0

    def _start(self, dsk):
        self.count += 1


def test_a_dask_report_computes_its_failure_cases_in_its_one_pass():
    frame = dd.from_pandas(PENGUINS, npartitions=3)
    with Computes() as computes:
        got = report(RULE, frame)
    assert computes.count == 1
    assert len(got.failure_cases()) == len(CASES) and got.failing == 5


@pytest.mark.parametrize("rule, marks", [
    (And(NotNull("a"), NotNull("b")), ["fails", "fails", "fails"]),
    (Or(NotNull("a"), NotNull("b")), ["fails", "in part", "in part"]),
    (Not(NotNull("a")), ["fails", "holds"]),
    (Not(And(NotNull("a"), NotNull("b"))), ["fails", "holds", "in part", "in part"]),
    (Not(Or(NotNull("a"), NotNull("b"))), ["fails", "holds", "holds", "holds"]),
    (And(Or(NotNull("a"), Not(NotNull("b"))), Not(Not(NotNull("c")))),
     ["fails", "fails", "in part", "in part", "in part", "fails", "holds", "fails"]),
])
def test_the_marks_say_whose_failures_fail_the_tree(rule, marks):
    frame = pd.DataFrame({"a": [1, None], "b": [None, 2], "c": [1, 1]})
    got = rule.report(frame)
    assert list(got.marks) == marks
    for line, mark in zip(got.table().splitlines()[1:], marks):  # the table's "tree" column
        assert "  {}  ".format(mark) in line + "  ", line


def test_an_or_passes_where_its_parts_fail_apart():
    # Every row has one of the two: each part fails a row, the tree none; the report is ok.
    frame = pd.DataFrame({"sex": ["male", None], "note": [None, "unsexed"]})
    got = Or(IsIn("sex", ["male", "female"]), NotNull("note")).report(frame)
    assert [e.failing for e in got.entries] == [0, 1, 1] and got.ok
    assert not And(NotNull("sex"), NotNull("note")).report(frame).ok


@pytest.mark.parametrize("failing", [[5000], [3, 4095, 4096, 70000, 99999], list(range(20000, 23000))])
def test_large_frames_name_their_first_failing_rows(failing):
    # The first failing rows are looked for a stretch of the mask at a time: rows either side of a stretch's
    # end, and more failing rows than the cases kept, must come out in order.
    values = pd.Series(1.0, index=range(100000))
    values[failing] = -1.0
    frame = pd.DataFrame({"x": values.to_numpy()}, index=values.index + 7)
    got = report(Compare("x", ">", 0), frame, cases=1000)
    labels = [i + 7 for i in failing]
    assert got.failing == len(failing) and list(got.entries[0].first_failing) == labels[:5]
    assert list(got.failure_cases()["row"]) == labels[:1000]


TEXT_DTYPES = ["string", object] + (["string[pyarrow]"] if importlib.util.find_spec("pyarrow") else [])


@pytest.mark.parametrize("rows", [6, 30000], ids=["small", "large"])  # copied whole, or the rows taken
@pytest.mark.parametrize("text", TEXT_DTYPES, ids=str)
def test_failure_cases_are_the_rows_as_they_were_at_the_report(rows, text):
    # The cases' frames are made when first read: from values taken at the report, not from the frame then.
    frame = pd.DataFrame({"x": [1.0, -1.0, -2.0] * (rows // 3), "n": pd.array([5, -5, None] * (rows // 3), dtype="Int64"),
                          "s": pd.array(["a", "b", None] * (rows // 3), dtype=text)})
    got = report(Compare("x", ">", 0) & IsIn("s", ["a"]) & Compare("n", ">", 0), frame)
    frame.loc[1, "x"] = 100.0
    frame.loc[1, "s"] = "changed"
    frame.loc[1, "n"] = 100
    frame.loc[0, "x"] = -100.0  # a row that passed: still not among the cases
    cases = got.failure_cases().groupby("rule", sort=False).head(3)
    assert list(cases["row"]) == [1, 2, 4, 1, 2, 4, 1, 2, 4]
    assert list(cases["x"].dropna()) == [-1.0, -2.0, -1.0]
    texts = cases.loc[cases["rule"] == "IsIn('s', ['a'])", "s"]
    assert list(texts.fillna("missing")) == ["b", "missing", "b"]
    assert list(cases["n"].dropna()) == [-5, -5]
