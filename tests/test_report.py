"""Validation: the public mask, the report of a rule tree over a frame (every rule, how many rows fail it and
how many of those for missing values, the first failing labels, the errors of all rules that could not be
evaluated), the checked frame, and the error naming the rules whose columns the frame lacks."""
import importlib.util
import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from helpers import Rule as PlainRule
from vostrel.common.rules import (And, Between, ColumnKindError, Compare, IsIn, Matches, MissingColumnsError, Not,
                                  NotNull, Or, ReportEntry, ValidationError, mask, report)

FRAME = pd.DataFrame(
    {
        "price": [1.0, np.nan, 3.0, 5.0, 0.5, 2.0],
        "name": ["apple", "fig", None, "kiwi", "lime", "plum"],
        "x": [1, -1, 2, 0, 3, 4],
    },
    index=pd.Index(list("abcdef"), name="id"),
)
PRICE = Compare("price", ">", 1)
NAME = Matches("name", "[a-k].*")
TREE = Or(And(PRICE, Not(NAME)), IsIn("name", ["lime"]))


def entries(rule, df=FRAME, first=5):
    return [tuple(e) for e in report(rule, df, first=first).entries]


def test_each_rule_of_the_tree_depth_first():
    # Known to hold: price > 1 in c d f, the name matching in a b d, and so the tree in e f; unknown in b for
    # the price and in c for the name.
    assert entries(TREE, first=2) == [
        # depth, rule, failing, missing (failing for a missing value), first failing labels, error
        (0, TREE, 4, 1, ("a", "b"), None),
        (1, TREE.rules[0], 5, 1, ("a", "b"), None),
        (2, PRICE, 3, 1, ("a", "b"), None),
        (2, Not(NAME), 4, 1, ("a", "b"), None),
        (3, NAME, 3, 1, ("c", "e"), None),
        (1, IsIn("name", ["lime"]), 5, 1, ("a", "b"), None),
    ]


@pytest.mark.parametrize("rule", [TREE, PRICE, Not(PRICE), ~NAME | Between("x", 0, 2), And(PlainRule(), ~PRICE)],
                         ids=repr)
def test_failing_rows_are_the_rows_filter_drops(rule):
    got = report(rule, FRAME, first=len(FRAME))
    for e in got.entries:
        dropped = FRAME.index.difference(e.rule.filter(FRAME).index, sort=False)
        assert e.failing == len(dropped) and list(e.first_failing) == list(dropped), e.rule
    assert got.rows == len(FRAME) and got.failing == got.entries[0].failing and not got.ok


class Failing(PlainRule):
    """A rule of the base class whose text fails on the data."""

    expr = "df.x.astype('datetime64[ns]').dt.day > df.nope"


def test_errors_of_every_rule_are_collected():
    rule = And(Failing(), Or(PRICE, Not(Failing())), NotNull("x"))
    got = report(rule, FRAME)
    assert [e.error for e in got.entries] == [
        "not evaluated: 2 rules below it could not be",
        "AttributeError: 'DataFrame' object has no attribute 'nope'",
        "not evaluated: a rule below it could not be",
        None,
        "not evaluated: a rule below it could not be",
        "AttributeError: 'DataFrame' object has no attribute 'nope'",
        None,
    ]
    assert [e.failing for e in got.entries] == [None, None, None, 3, None, None, 0]
    assert not got.ok and got.failing is None
    assert got.summary() == "6 rows; the rule could not be evaluated: not evaluated: 2 rules below it could not be"


def test_columns_of_another_kind_than_the_values_are_refused():
    rule = And(Compare("name", ">", 3), Or(PRICE, IsIn("x", ["a"])), Matches("x", "1"), Compare("price", "==", True))
    with pytest.raises(ColumnKindError) as info:
        report(rule, FRAME.astype({"name": object}))
    # The name column holds objects, which may be anything: only the others are known to be of another kind.
    assert str(info.value).splitlines() == [
        "IsIn('x', ['a']) compares the column 'x', of dtype int64, with text",
        "Matches('x', '1') compares the column 'x', of dtype int64, with text",
        "Compare('price', '==', True) compares the column 'price', of dtype float64, with boolean",
    ]
    assert isinstance(info.value, TypeError)
    text = dd.from_pandas(pd.DataFrame({"flag": [True, None]}).astype({"flag": "string"}), npartitions=1)
    with pytest.raises(ColumnKindError, match="compares the column 'flag', of dtype string, with boolean"):
        Compare("flag", "==", True).mask(text)


def test_columns_found_to_fit_a_tree_once_are_checked_again_on_every_other_frame():
    # A tree's check is kept for the columns and dtypes that fitted it: any other frame is checked anew.
    rule = And(Compare("price", ">", 1), IsIn("name", ["fig"]))
    fits = FRAME.copy()
    assert mask(rule, fits).sum() == 0
    unfit = [
        (FRAME.drop(columns="price"), MissingColumnsError, "lacks: 'price'"),
        (FRAME.astype({"price": str}).astype({"price": "string"}), ColumnKindError, "of dtype string, with number"),
        (FRAME.rename(columns={"x": "price"}), ValueError, "which the frame has 2 of"),
        (FRAME.assign(name=FRAME["x"]), ColumnKindError, "'name', of dtype int64, with text"),
    ]
    for frame, error, message in unfit * 2:
        for call in (mask, report):
            with pytest.raises(error, match=message):
                call(rule, frame)
        assert mask(rule, fits).sum() == 0
    assert mask(And(Compare("price", ">", 1), IsIn("name", ["fig"])), fits).sum() == 0  # an equal tree


def test_the_report_prints_as_a_table_and_converts_to_a_frame():
    got = report(TREE, FRAME, first=2)
    assert str(got).splitlines() == [
        "rule                                                               failing   missing  tree     first failing",
        "Or(And(Compare('price', '>', 1), Not(Matches('name', '[a-k].*...         4         1  fails    a, b, ...",
        "  And(Compare('price', '>', 1), Not(Matches('name', '[a-k].*')))         5         1  in part  a, b, ...",
        "    Compare('price', '>', 1)                                             3         1  in part  a, b, ...",
        "    Not(Matches('name', '[a-k].*'))                                      4         1  in part  a, b, ...",
        "      Matches('name', '[a-k].*')                                         3         1  in part  c, e, ...",
        "  IsIn('name', ['lime'])                                                 5         1  in part  a, b, ...",
        "4 of 6 rows fail the rule",
    ]
    frame = got.to_frame()
    assert list(frame.columns) == ["rule", "depth", "failing", "missing", "first_failing", "rows", "error"]
    assert frame["rule"][0] == repr(TREE) and list(frame["failing"]) == [4, 5, 3, 4, 3, 5]
    assert frame["first_failing"][4] == ["c", "e"] and set(frame["rows"]) == {6}
    assert repr(got) == "<Report: 4 of 6 rows fail the rule>"


def test_missing_columns_are_named_with_their_rules_before_anything_runs():
    rule = And(Compare("pricee", ">", 1), Or(NotNull("name"), Between("size", 1, 2)), PlainRule())
    for call in (lambda: report(rule, FRAME), lambda: rule.mask(FRAME), lambda: rule.validate(FRAME),
                 lambda: mask(rule, FRAME)):
        with pytest.raises(MissingColumnsError) as info:
            call()
        assert str(info.value) == "\n".join([
            "Compare('pricee', '>', 1) names a column the frame lacks: 'pricee'",
            "Between('size', 1, 2) names a column the frame lacks: 'size'",
            "the frame's columns: 'price', 'name', 'x'",
        ])
        assert isinstance(info.value, KeyError) and info.value.columns == ["price", "name", "x"]
        assert [(r, names) for r, names in info.value.missing] == [(rule.rules[0], ("pricee",)),
                                                                   (rule.rules[1].rules[1], ("size",))]


def test_mask_is_a_plain_bool_series():
    got = TREE.mask(FRAME)
    assert got.dtype == bool and list(got.index) == list(FRAME.index)
    assert list(got[got].index) == list(TREE.filter(FRAME).index)
    text = FRAME.astype({"name": "string"})
    assert NAME.mask(text).dtype == bool and list(NAME.mask(text)) == [True, True, False, True, False, False]


def test_validate_answers_the_frame_or_raises_with_the_report():
    clean = TREE.filter(FRAME)
    assert TREE.validate(clean) is clean
    with pytest.raises(ValidationError) as info:
        TREE.validate(FRAME)
    assert info.value.report.failing == 4 and str(info.value).startswith("4 of 6 rows fail the rule\nrule ")


def dask_frame(frame, loads=None):
    """A Dask frame of three partitions, counting in `loads` the partitions made."""
    def load(i):
        if loads is not None:
            loads.append(i)
        return frame.iloc[i * 2:(i + 1) * 2]

    return dd.from_delayed([dask.delayed(load)(i) for i in range(3)], meta=frame.iloc[:0])


def test_a_dask_report_reads_the_data_once_and_equals_the_pandas_one():
    loads = []
    frame = dask_frame(FRAME, loads)
    got = report(TREE, frame)
    assert sorted(loads) == [0, 1, 2]  # every rule's counts and labels in one pass
    assert [tuple(e) for e in got.entries] == entries(TREE) and got.rows == len(FRAME)
    # (Dask may have made text of the index and the names: labels and values are compared.)
    on_dask = TREE.mask(frame).compute()
    assert on_dask.dtype == bool and list(on_dask.items()) == list(TREE.mask(FRAME).items())
    clean, expected = TREE.validate(dask_frame(TREE.filter(FRAME))).compute(), TREE.filter(FRAME)
    assert clean.values.tolist() == expected.values.tolist() and list(clean.index) == list(expected.index)


def test_a_dask_report_names_the_rule_that_fails_on_the_data():
    rule = Or(PRICE, Failing())
    got = report(rule, dask_frame(FRAME))
    assert [e.failing for e in got.entries] == [None, 3, None]
    assert "AttributeError" in got.entries[2].error and got.entries[0].error is not None


def test_entries_are_named_tuples():
    entry = report(PRICE, FRAME).entries[0]
    assert isinstance(entry, ReportEntry)
    assert (entry.depth, entry.failing, entry.missing, entry.first_failing, entry.error) == (0, 3, 1, ("a", "b", "e"),
                                                                                             None)


class TextEquals(PlainRule):
    """A rule of the base class whose text yields a missing value where the text is missing (pandas'
    string dtype, Dask's pyarrow strings)."""

    expr = "df.name == 'fig'"


@pytest.mark.parametrize("rule", [Not(TextEquals()), Or(Not(TextEquals()), PRICE), And(Not(TextEquals()), ~PRICE)],
                         ids=repr)
def test_every_figure_agrees_with_filter_for_rules_whose_text_yields_missing_values(rule):
    text = FRAME.astype({"name": "string"})
    for df in (text, dd.from_pandas(text, npartitions=2)):
        got = report(rule, df, first=len(FRAME))
        for e in got.entries:
            kept = e.rule.filter(df)
            if hasattr(kept, "compute"):
                kept = kept.compute()
            dropped = list(text.index.difference(kept.index, sort=False))
            assert (e.failing, sorted(e.first_failing)) == (len(dropped), sorted(dropped)), e.rule
    with pytest.raises(ValidationError, match="^2 of 6 rows fail the rule"):
        Not(TextEquals()).validate(text)  # the fig, and the row without a name


def test_a_report_over_a_multi_index_names_rows_by_their_tuples():
    frame = FRAME.set_index(pd.MultiIndex.from_product([["x", "y"], [1, 2, 3]], names=["k", "n"]))
    got = report(TREE, frame, first=2)
    assert [tuple(e)[2:] for e in got.entries] == [t[2:4] + (tuple(frame.index[FRAME.index.get_indexer(list(t[4]))]),
                                                           None) for t in entries(TREE, first=2)]
    assert got.entries[0].first_failing == (("x", 1), ("x", 2))


def test_a_column_the_frame_holds_twice_is_named():
    df = pd.DataFrame([[1, 2, "a"], [3, 4, "b"]], columns=["a", "a", "t"])
    rule = Compare("a", ">", 1) | Not(NotNull("t")) | Not(Between("a", 0, 2))
    message = "\n".join(["Compare('a', '>', 1) names the column 'a', which the frame has 2 of: a rule reads one column",
                         "Between('a', 0, 2) names the column 'a', which the frame has 2 of: a rule reads one column"])
    for call in (lambda: report(rule, df), lambda: rule.mask(df), lambda: rule.validate(df)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    assert list(NotNull("t").mask(df)) == [True, True]  # the other columns are read as ever


@pytest.mark.skipif(not hasattr(pd, "ArrowDtype") or importlib.util.find_spec("pyarrow") is None,
                    reason="pandas' Arrow dtypes came with pandas 1.5, and need pyarrow")
def test_naive_arrow_timestamps_are_timestamps():
    import datetime

    when = pd.Series([pd.Timestamp("2021-01-01"), pd.NaT, pd.Timestamp("2021-06-01 12:00")], index=list("abc"))
    df = pd.DataFrame({"when": when.astype("timestamp[us][pyarrow]")})
    rules = [Compare("when", ">", datetime.date(2021, 3, 1)), Not(Compare("when", "==", datetime.datetime(2021, 1, 1))),
             IsIn("when", [datetime.datetime(2021, 6, 1, 12)]), Not(Between("when", datetime.date(2020, 1, 1),
                                                                             datetime.date(2021, 2, 1)))]
    for rule in rules:
        kept = list(rule.filter(df).index)
        assert kept == ["c"] and list(rule.mask(df)) == [False, False, True]
        got = rule.report(df)
        assert (got.failing, got.entries[0].missing, got.entries[0].first_failing) == (2, 1, ("a", "b"))
        with pytest.raises(ValidationError):
            rule.validate(df)
    assert NotNull("when").validate(df.dropna()) is not None
    zoned = pd.DataFrame({"when": when.astype("timestamp[us, tz=UTC][pyarrow]")})
    with pytest.raises(ColumnKindError, match="compares the column 'when', of dtype timestamp"):
        rules[0].mask(zoned)
