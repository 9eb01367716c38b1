"""The rules on Polars frames, natively (tests/test_cross_engine.py holds the table every engine runs): the
mask, filter, report and validate of eager and lazy frames, and where Polars reads a thing otherwise than
the missing-value rule (NaN, Kleene's & and |, is_in with nulls, searching str.contains, categorical and
enum columns, time units and zones, row numbers instead of an index)."""
import datetime

import pytest

from helpers import Rule as PlainRule
from test_cross_engine import NO_POLARS, pl
from vostrel.common.rules import (And, ColumnKindError, Compare, IsIn, Matches, MissingColumnsError, Not,
                                  NotNull, Or, ValidationError, mask, report)

if pl is None:
    pytest.skip(NO_POLARS, allow_module_level=True)

NAN = float("nan")
DAY = datetime.date(2021, 3, 1)


@pytest.fixture
def frame():
    return pl.DataFrame({
        "price": pl.Series([1.0, None, 3.0, NAN, 0.5, 2.0], dtype=pl.Float64),
        "name": pl.Series(["apple", "fig", None, "kiwi", "lime", "plum"], dtype=pl.String),
        "x": pl.Series([1, -1, 2, 0, None, 4], dtype=pl.Int64),
    })


PRICE = Compare("price", ">", 1)
NAME = Matches("name", "[a-k].*")
TREE = Or(And(PRICE, Not(NAME)), IsIn("name", ["lime"]))


def rows(kept):
    return (kept.collect() if isinstance(kept, pl.LazyFrame) else kept).with_row_index("n")


@pytest.mark.parametrize("lazy", [False, True], ids=["eager", "lazy"])
def test_filter_keeps_the_frame_kind_and_the_rows_the_rule_holds_for(frame, lazy):
    source = frame.lazy() if lazy else frame
    kept = TREE.filter(source)
    assert isinstance(kept, pl.LazyFrame if lazy else pl.DataFrame)
    # price > 1 is known in rows 2 and 5 only (1 is null, 3 NaN), where the name does not match in 5.
    assert rows(kept)["name"].to_list() == ["lime", "plum"]


def test_mask_is_a_boolean_series_in_row_order_without_nulls(frame):
    got = Not(PRICE).mask(frame)
    assert isinstance(got, pl.Series) and got.dtype == pl.Boolean and got.null_count() == 0
    assert got.to_list() == [True, False, False, False, True, False]  # unknown in rows 1 and 3
    lazy = Not(PRICE).mask(frame.lazy())
    assert isinstance(lazy, pl.LazyFrame) and lazy.collect().to_series().to_list() == got.to_list()


@pytest.mark.parametrize("lazy", [False, True], ids=["eager", "lazy"])
def test_the_report_counts_row_numbers_and_agrees_with_the_masks(frame, lazy):
    got = report(TREE, frame.lazy() if lazy else frame, first=2)
    assert [tuple(e)[2:] for e in got.entries] == [
        # failing, missing, the first failing rows (row numbers), error
        (4, 1, (0, 1), None),  # known to hold in 4 and 5, unknown in 2 (no name)
        (5, 1, (0, 1), None),  # known to hold in 5 alone
        (4, 2, (0, 1), None),  # unknown in 1 (null) and 3 (NaN)
        (4, 1, (0, 1), None),
        (3, 1, (2, 4), None),
        (5, 1, (0, 1), None),
    ]
    assert got.rows == 6 and got.failing == 4
    for entry in report(TREE, frame, first=6).entries:
        dropped = [n for n, ok in enumerate(entry.rule.mask(frame).to_list()) if not ok]
        assert entry.failing == len(dropped) and list(entry.first_failing) == dropped, entry.rule


def test_a_lazy_report_is_one_query(frame, monkeypatch):
    collected = []
    collect = pl.LazyFrame.collect

    def counting(self, *args, **kwargs):
        collected.append(self)
        return collect(self, *args, **kwargs)

    monkeypatch.setattr(pl.LazyFrame, "collect", counting)
    report(TREE, frame.lazy())
    assert len(collected) == 1


def test_validate_answers_the_frame_or_raises_with_the_report(frame):
    clean = TREE.filter(frame)
    assert TREE.validate(clean) is clean
    lazy = clean.lazy()
    assert TREE.validate(lazy) is lazy
    with pytest.raises(ValidationError) as info:
        TREE.validate(frame.lazy())
    assert info.value.report.failing == 4 and str(info.value).startswith("4 of 6 rows fail the rule\nrule ")


def test_missing_and_mismatched_columns_are_refused_as_on_pandas(frame):
    rule = And(Compare("pricee", ">", 1), NotNull("name"))
    for call in (lambda: rule.mask(frame), lambda: rule.filter(frame.lazy()), lambda: rule.validate(frame),
                 lambda: report(rule, frame.lazy())):
        with pytest.raises(MissingColumnsError, match="the frame's columns: 'price', 'name', 'x'"):
            call()
    with pytest.raises(ColumnKindError, match="compares the column 'x', of dtype Int64, with text"):
        Matches("x", "1").filter(frame)
    zoned = pl.DataFrame({"t": [datetime.datetime(2021, 3, 1)]}).with_columns(pl.col("t").dt.replace_time_zone("UTC"))
    with pytest.raises(ColumnKindError, match="compares the column 't', of dtype Datetime"):
        Compare("t", "<", DAY).mask(zoned)


# A value finer than the column's unit of milliseconds.
FINER = Compare("c", "<", datetime.datetime(2021, 3, 1, 0, 0, 0, 500))


def kept(rule, frame):
    return rule.mask(frame).to_list()


@pytest.mark.parametrize("column, rule, expected", [
    # Texts as categorical and enum columns: compared and matched as texts, not by their codes.
    (pl.Series(["b", "a", None, "c"], dtype=pl.Categorical), Compare("c", "<", "b"), [False, True, False, False]),
    (pl.Series(["b", "a", None, "c"], dtype=pl.Enum(["c", "b", "a"])), Compare("c", ">=", "b"),
     [True, False, False, True]),
    (pl.Series(["b", "a", None, "c"], dtype=pl.Enum(["c", "b", "a"])), IsIn("c", ["a", "c"]),
     [False, True, False, True]),
    (pl.Series(["b", "ab", None, "c"], dtype=pl.Categorical), Matches("c", "a|b"), [True, False, False, False]),
    # A search would find "a" inside "ab" and "xa"; the match is of the whole text.
    (pl.Series(["a", "ab", "xa", None]), Matches("c", "a"), [True, False, False, False]),
    (pl.Series(["<a>", "a", None, "b>"]), Matches("c", "\\<?a\\>?"), [True, True, False, False]),
    # NaN is missing, for every rule; null is unknown to is_in as well.
    (pl.Series([NAN, 1.0, None, 2.0]), NotNull("c"), [False, True, False, True]),
    (pl.Series([NAN, 1.0, None, 2.0]), Not(Compare("c", "<", 5)), [False, False, False, False]),
    (pl.Series([NAN, 1.0, None, 2.0]), Not(IsIn("c", [2])), [False, True, False, False]),
    (pl.Series([1, 2, None, 3]), IsIn("c", [2.5, 3]), [False, False, False, True]),
    (pl.Series([None, None]), Not(IsIn("c", [1])) | Compare("c", "<", 2), [False, False]),  # nulls alone
    (pl.Series([1, 2, None, 3], dtype=pl.Int8), Not(IsIn("c", [2.5, 1000])), [True, True, False, True]),
    # Kleene's | would make null | true true: the missing row stays unknown for Not(Or(...)).
    (pl.Series([1, None, 5, 3]), Not(Or(Compare("c", ">", 4), Compare("c", "<", 2))), [False, False, False, True]),
    # Dates and timestamps: a date against a timestamp, units coarser and finer than the rules' microseconds.
    (pl.Series([DAY, None, datetime.date(2021, 3, 2)]), Compare("c", "<", datetime.datetime(2021, 3, 1, 12)),
     [True, False, False]),
    (pl.Series([DAY, None, datetime.date(2021, 3, 2)]), IsIn("c", [datetime.datetime(2021, 3, 2), DAY]),
     [True, False, True]),
    (pl.Series([datetime.datetime(2021, 3, 1), None]).cast(pl.Datetime("ms")), FINER, [True, False]),
    (pl.Series([datetime.datetime(2021, 3, 1, 0, 0, 0, 250), None]).cast(pl.Datetime("ns")),
     IsIn("c", [datetime.datetime(2021, 3, 1, 0, 0, 0, 250)]), [True, False]),
    (pl.Series([datetime.datetime(2021, 3, 1, 12), None]).cast(pl.Datetime("ns")), Compare("c", "==", DAY),
     [False, False]),
    (pl.Series([True, None, False]), Compare("c", "!=", True), [False, False, True]),
], ids=lambda v: str(v.dtype) if isinstance(v, pl.Series) else repr(v))
def test_where_polars_reads_otherwise(column, rule, expected):
    frame = pl.DataFrame({"c": column})
    assert kept(rule, frame) == expected
    assert rule.filter(frame.lazy()).collect().height == sum(expected)
    # The expression a user composes is the one the mask evaluates, given the frame's schema; without it,
    # the dtypes are read as the data comes (a column in milliseconds then drops the finer digits of a value).
    assert frame.select(rule.to_polars(frame.schema)).to_series().to_list() == expected
    if rule != FINER:
        assert frame.select(rule.to_polars()).to_series().to_list() == expected


class Positive(PlainRule):
    """A rule of the base class with its own Polars expression."""

    def to_polars(self):
        return pl.col("x") > 0


def test_rules_from_outside_the_library_need_their_own_expression(frame):
    plain = PlainRule()
    for call in (lambda: mask(plain, frame), lambda: And(NotNull("x"), plain).mask(frame),
                 lambda: Not(plain).filter(frame.lazy()), lambda: Or(plain).validate(frame)):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == ("GenericRule() (Rule) has no rendering for Polars: it is not one of the library's "
                                   "rules and defines no to_polars()")
    assert report(Not(plain), frame).entries[1].error.startswith("TypeError: GenericRule() (Rule) has no rendering")
    # With one, its nulls are not true, and its negation keeps them out as well.
    assert kept(And(NotNull("x"), Positive()), frame) == [True, False, True, False, False, True]
    assert kept(Not(Positive()), frame) == [False, True, False, True, False, False]


def test_an_expression_built_once_is_the_one_of_that_rule():
    # Rules are built once per schema; True and 1 are equal and hash alike, yet their rules are not the same.
    schema = {"c": pl.Int64}
    assert Compare("c", "==", 1) == Compare("c", "==", True)
    one, true = Compare("c", "==", 1).to_polars(schema), Compare("c", "==", True).to_polars(schema)
    assert str(one) != str(true) and "true" in str(true)
    frame = pl.DataFrame({"c": [1, 2, None]})
    assert kept(Compare("c", "==", 1), frame) == [True, False, False]
    assert kept(Compare("c", "==", 1), frame.with_columns(pl.col("c").cast(pl.Float64))) == [True, False, False]
