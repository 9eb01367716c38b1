"""The paths a pandas frame is evaluated by give the rows of the rule's text: random trees of the library's
rules over random frames of every column kind the kernels read (and some they leave to the text), each path
forced in turn against the base class's evaluation of the text; the cache keeps rules that compare equal
but render otherwise apart; Dask evaluates a tree in one task per partition."""
import datetime
import sys

import numpy as np
import pandas as pd
import helpers
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vostrel.common.rules import And, Between, Column, Compare, IsIn, IsNull, Matches, Not, NotNull, Or, Unique
from vostrel.common.rules.backends import pandas_plan

TEXTS = ["", "a", "b", "ab", "abc", "B", "é", "a\n", "zz"]
STRING_DTYPES = ["string"] + (["string[pyarrow]"] if pandas_plan.importlib.util.find_spec("pyarrow") else [])
DAYS = [datetime.datetime(2021, 1, d) for d in (1, 2, 3, 15, 31)]


def _column(kind, draw, rows):
    if kind == "float":
        return pd.Series(draw(st.lists(st.sampled_from([0.0, 1.0, 2.5, -3.0, np.nan, 1e300]), min_size=rows,
                                       max_size=rows)), dtype="float64")
    if kind == "int":
        return pd.Series(draw(st.lists(st.integers(-5, 5), min_size=rows, max_size=rows)), dtype="int64")
    if kind == "Int64":
        return pd.Series(pd.array(draw(st.lists(st.one_of(st.none(), st.integers(-5, 5)), min_size=rows,
                                                max_size=rows)), dtype="Int64"))
    if kind == "when":
        return pd.Series(pd.to_datetime(draw(st.lists(st.one_of(st.none(), st.sampled_from(DAYS)), min_size=rows,
                                                      max_size=rows))))
    values = draw(st.lists(st.one_of(st.none(), st.just(np.nan), st.sampled_from(TEXTS)), min_size=rows,
                           max_size=rows))
    if kind == "mixed":  # an object column holding a number among its texts: its leaves take the text
        values = values + [3]
    if kind in ("text", "mixed"):
        return pd.Series(values, dtype=object)
    return pd.Series([None if v is not v else v for v in values], dtype=draw(st.sampled_from(STRING_DTYPES)))


KINDS = {"f": "float", "i": "int", "n": "Int64", "w": "when", "t": "text", "s": "string", "m": "mixed"}
NUMBERS = st.sampled_from([0, 1, 2.5, -3, 1e300, 2 ** 63 - 1, 2 ** 53 + 1])
VALUES = {"f": NUMBERS, "i": NUMBERS, "n": NUMBERS, "w": st.sampled_from(DAYS + [datetime.date(2021, 1, 2)]),
          "t": st.sampled_from(TEXTS), "s": st.sampled_from(TEXTS), "m": st.sampled_from(TEXTS)}


@st.composite
def leaves(draw):
    column = draw(st.sampled_from(sorted(KINDS)))
    value = VALUES[column]
    choice = draw(st.sampled_from(["compare", "between", "not_null", "is_null", "unique", "is_in"]
                                  + (["matches"] if column in "tsm" else [])
                                  + (["column"] if column in "fin" else [])))
    if choice == "column":  # against another column of numbers (the text's, on every path)
        other = Column(draw(st.sampled_from(sorted(set("fin") - {column}))))
        if draw(st.booleans()):
            return Compare(column, draw(st.sampled_from(["==", "!=", "<", ">="])), other)
        return Between(column, other, draw(value)) if draw(st.booleans()) else Between(column, draw(value), other)
    if choice == "is_null":
        return IsNull(column)
    if choice == "unique":  # over the other rows (the text's, on every path)
        return Unique(*([column] + ([draw(st.sampled_from(sorted(set(KINDS) - {column})))] if draw(st.booleans())
                                    else [])))
    if choice == "compare":
        return Compare(column, draw(st.sampled_from(["==", "!=", "<", "<=", ">", ">="])), draw(value))
    if choice == "between":
        low, high = sorted([draw(value), draw(value)], key=lambda v: pd.Timestamp(v) if column == "w" else v)
        return Between(column, low, high)
    if choice == "not_null":
        return NotNull(column)
    if choice == "is_in":
        return IsIn(column, draw(st.lists(value, min_size=1, max_size=3)))
    return Matches(column, draw(st.sampled_from(["a", "a.*", "[a-c]+|é", "(?:ab)?c?", "a\n", ".*"])))


trees = st.recursive(leaves(), lambda parts: st.one_of(
    st.lists(parts, min_size=1, max_size=3).map(lambda rs: And(*rs)),
    st.lists(parts, min_size=1, max_size=3).map(lambda rs: Or(*rs)),
    parts.map(Not)), max_leaves=6)


@st.composite
def frames(draw):
    rows = draw(st.integers(0, 8))
    columns = {name: _column(kind, draw, rows) for name, kind in KINDS.items()}
    length = max(len(c) for c in columns.values())
    columns = {n: c.reindex(range(length)) if len(c) < length else c for n, c in columns.items()}
    df = pd.DataFrame(columns)
    df.index = pd.Index(range(10, 10 + length))  # labels that are not row numbers
    return df


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(rule=trees, df=frames())
def test_every_path_gives_the_mask_and_report_of_the_text(rule, df):
    with pandas_plan.force("text"):
        reference = rule.report(df)
    try:
        text = rule._is_valid(df).fillna(False).astype(bool)
    except (TypeError, AttributeError) as e:  # texts against the number in the object column (pandas 1 refuses
        text = e                                  # its text accessor there)
    for path in pandas_plan.PATHS:
        with pandas_plan.force(path):
            if isinstance(text, Exception):
                with pytest.raises(type(text)):
                    rule.mask(df)
            else:
                pd.testing.assert_series_equal(rule.mask(df), text, obj=path)
                pd.testing.assert_frame_equal(rule.filter(df), df.loc[text], obj=path)
            report = rule.report(df)
            assert [e[1:] for e in report.entries] == [e[1:] for e in reference.entries], path
            pd.testing.assert_frame_equal(report.failure_cases(), reference.failure_cases(), obj=path)


def test_the_kernels_read_the_columns_they_are_for():
    # Else the test above would compare the text with itself.
    df = pd.DataFrame({"f": [1.0, np.nan], "i": [1, 2], "n": pd.array([1, None], dtype="Int64"),
                       "w": pd.to_datetime(["2021-01-01", None]), "t": ["a", None], "m": ["a", 3]})
    rule = And(Compare("f", ">", 0), Between("i", 0, 1), IsIn("n", [1]), Compare("w", "<", DAYS[2]),
               Matches("t", "a"), Compare("m", "==", "a"))
    found = pandas_plan.plan(pandas_plan.entry(rule), df)
    kernels = [leaf.kernel is not None for leaf in found.root.parts]
    text = pandas_plan._have_arrow()  # text is read with Arrow's kernels where pyarrow imports
    assert kernels == [True, True, True, True, text, text]
    with pandas_plan.force("kernels"):
        assert list(rule.mask(df)) == [True, False]
    # The object column holding a number is not read as text: 3 is no "3" on any path.
    for path in pandas_plan.PATHS:
        with pandas_plan.force(path):
            assert list(Compare("m", "==", "3").mask(df)) == [False, False], path
            assert list(Compare("m", "!=", "3").mask(df)) == [True, True], path


@pytest.mark.parametrize("one, other", [
    (Compare("f", "==", True), Compare("f", "==", 1)),
    (IsIn("f", [1, 2]), IsIn("f", [1.0, 2.0])),
    (Not(Compare("f", "<", 0)), Not(Compare("f", "<", 0.0))),
    (And(Compare("f", "==", False), NotNull("i")), And(Compare("f", "==", 0), NotNull("i"))),
])
def test_rules_equal_in_value_keep_their_own_texts(one, other):
    # True == 1, so the rules compare equal and hash alike; their texts differ.
    assert one == other and hash(one) == hash(other)
    for rule in (one, other, one):
        assert pandas_plan.entry(rule).rule.to_pd_str("df") == rule.to_pd_str("df")
        holds, _, _ = pandas_plan.code(rule)
        assert holds == compile(rule.to_pd_str("df"), "<rule>", "eval", dont_inherit=True)  # constants compare with their types


def test_a_tree_outside_the_library_is_evaluated_by_its_text_each_time():
    df = pd.DataFrame({"f": [1.0, 2.0, np.nan]})
    inner = helpers.rule(expr="df['f'] > 1")  # a rule that may change: nothing of it is kept
    rule = And(NotNull("f"), inner)
    assert pandas_plan.entry(rule) is None
    assert list(rule.mask(df)) == [False, True, False]
    inner.expr = "df['f'] < 2"
    assert list(rule.mask(df)) == [True, False, False]


def test_dask_evaluates_a_tree_in_one_task_per_partition():
    dd = pytest.importorskip("dask.dataframe")
    df = pd.DataFrame({"f": np.arange(40.0), "t": ["a", "b"] * 20})
    frame = dd.from_pandas(df, npartitions=4)
    small = Compare("f", ">", 3)
    big = And(small, Or(Matches("t", "a"), Not(IsIn("f", [5, 6]))), Between("f", 0, 30), NotNull("t"))
    for method in ("filter", "mask"):
        tasks = [len(dict(getattr(r, method)(frame).__dask_graph__())) for r in (small, big)]
        assert tasks[0] == tasks[1], method
    assert list(big.filter(frame).compute().index) == list(big.filter(df).index)
    pd.testing.assert_series_equal(big.mask(frame).compute(), big.mask(df))
    from dask.callbacks import Callback

    tasks = []
    for r in (small, big):
        run = []
        with Callback(pretask=lambda key, dsk, state: run.append(key)):
            report = r.report(frame)
        tasks.append(len(run))
        assert [e[1:] for e in report.entries] == [e[1:] for e in r.report(df).entries]
        # The failure cases come from the partitions' tasks too, the first of each leaf in row order.
        pd.testing.assert_frame_equal(report.failure_cases(), r.report(df).failure_cases())
        pd.testing.assert_frame_equal(r.report(frame, cases=3).failure_cases(), r.report(df, cases=3).failure_cases())
    assert tasks[0] == tasks[1], "report"


def test_a_dask_tree_with_unique_compares_rows_across_partitions():
    # Each partition alone holds no repeated key: a task per partition would find every row unique.
    dd = pytest.importorskip("dask.dataframe")
    df = pd.DataFrame({"k": [1, 2, 3, 4, 1, 2, 5, np.nan], "t": list("abcdefgh")})
    frame = dd.from_pandas(df, npartitions=2)
    rule = And(Unique("k"), NotNull("t"))
    assert list(rule.filter(frame).compute().index) == list(rule.filter(df).index) == [2, 3, 6]
    pd.testing.assert_series_equal(rule.mask(frame).compute(), rule.mask(df))
    report, expected = rule.report(frame), rule.report(df)
    assert [e[1:] for e in report.entries] == [e[1:] for e in expected.entries]
    assert expected.failing == 5
    pd.testing.assert_frame_equal(report.failure_cases(), expected.failure_cases())


def test_repeated_column_names_are_left_to_the_base_class():
    # The text's column is then a frame, which the text or the frame's loc refuses: every path raises what the
    # base class's evaluation raises.
    df = pd.DataFrame([[1.0, 2.0], [3.0, np.nan]], columns=["f", "f"])
    rule = Compare("f", ">", 1.5)
    with pytest.raises((ValueError, AttributeError)) as base:
        df.loc[rule._is_valid(df)]
    for path in pandas_plan.PATHS:
        with pandas_plan.force(path):
            with pytest.raises(type(base.value)):
                rule.filter(df)


def test_text_leaves_take_their_text_where_pyarrow_does_not_import(monkeypatch):
    # pyarrow is no dependency of the package: without it the kernels leave text columns to the text.
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    monkeypatch.setitem(sys.modules, "pyarrow.compute", None)
    pandas_plan._have_arrow.cache_clear()
    try:
        df = pd.DataFrame({"t": ["a", None, "b"], "f": [1.0, 2.0, np.nan]})
        rule = Matches("t", "b|no arrow here") | (IsIn("t", ["a", "no arrow"]) & Compare("f", ">", 1.5))
        with pandas_plan.force("kernels"):
            assert list(rule.mask(df)) == [False, False, True]
    finally:
        monkeypatch.undo()
        pandas_plan._have_arrow.cache_clear()


@pytest.mark.skipif(pandas_plan.importlib.util.find_spec("pyarrow") is None, reason="the parts are Arrow's")
def test_text_kernels_in_parts_give_the_rows_of_one_call(monkeypatch):
    # A long text column is read in parts on threads: rows either side of every part's end, nulls at the
    # ends, chunked pyarrow columns and a part that raises must come out as one call over the whole.
    import pyarrow as pa
    import pyarrow.compute  # noqa: F401 (pa.compute)

    rng = np.random.RandomState(3)
    values = np.array(TEXTS + [None], dtype=object)[rng.randint(0, len(TEXTS) + 1, 103)]
    values[[0, 6, 7, 102]] = None
    texts = values.tolist()  # pandas 1 may write its own missing value into the array a column is made from
    chunked = pd.Series(pd.arrays.ArrowExtensionArray(pa.chunked_array([texts[:40], texts[40:]]))
                        if hasattr(pd.arrays, "ArrowExtensionArray") else texts)
    df = pd.DataFrame({"t": pd.Series(texts, dtype=object), "s": pd.Series(texts, dtype="string[pyarrow]"),
                       "c": chunked})
    rules = [leaf for column in "tsc" for leaf in (
        Matches(column, "a.*|é"), IsIn(column, ["ab", "zz", ""]), Compare(column, ">=", "ab"),
        Compare(column, "!=", "a"), Between(column, "a", "b"))]
    with pandas_plan.force("text"):
        expected = [rule.mask(df) for rule in rules]
    monkeypatch.setattr(pandas_plan, "PARTS_FROM_ROWS", 1)
    monkeypatch.setattr(pandas_plan, "ROWS_PER_PART", 7)  # 14 parts of 7 or 8 rows
    monkeypatch.setattr(pandas_plan, "_workers", lambda: 64)
    with pandas_plan.force("kernels"):
        for rule, mask in zip(rules, expected):
            pd.testing.assert_series_equal(rule.mask(df), mask, obj=repr(rule))
        calls = []

        def failing_part(array):
            calls.append(len(array))
            if len(calls) == 3:
                raise ValueError("a part failed")
            return array

        with pytest.raises(ValueError, match="a part failed"):
            pandas_plan._in_parts(failing_part, pa.array(texts, type=pa.string()))
        assert sorted(calls) == [7] * 9 + [8] * 5

        def no_thread(self):
            raise RuntimeError("can't start new thread")

        monkeypatch.setattr(pandas_plan.threading.Thread, "start", no_thread)  # the parts run in the caller
        whole = pa.array(texts, type=pa.string())
        parts = pandas_plan._in_parts(lambda a: pa.compute.equal(a, "ab"), whole)
        assert parts.num_chunks == 14 and parts.combine_chunks().equals(pa.compute.equal(whole, "ab"))
