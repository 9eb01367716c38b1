"""filter and _is_valid on Dask data frames as users get them (Dask's default configuration): lazy, partition
by partition, equal to what pandas gives."""
import dask
import dask.dataframe as dd
import pandas as pd
import pytest
from pandas.testing import assert_frame_equal, assert_series_equal

from vostrel.common.rules.base import GenericRule

NPARTITIONS = 4

FRAME = pd.DataFrame(
    {
        "price": [1.2, 0.5, 3.8, 2.1, None, 7.0, 0.0, 4.4, 2.0, 5.5, 1.0, 9.9, 3.3, 6.1, None, 0.8],
        "stock": [40, 0, 12, 7, 3, 0, 18, 2, 25, 9, 1, 60, 5, 0, 14, 33],
        "name": ["apple", "pear", "melon", "plum", "fig", "kiwi", "lime", "date", "peach", "grape", "apricot",
                 "banana", "papaya", "cherry", "quince", "orange"],
        "picked": pd.date_range("2021-03-01", periods=16, freq="5D"),
    },
    index=pd.Index(range(100, 260, 10), name="id"),
)


class Expr(GenericRule):
    """A leaf rule whose pandas text is `text` with {df} replaced by the frame's name."""

    def __init__(self, text):
        super().__init__()
        self.text = text

    def get_children(self):
        return []

    def to_pd_str(self, df_name):
        return self.text.format(df=df_name)

    def to_sql_str(self):
        raise NotImplementedError


# Expressions a rule may use and stay Dask-safe (README, "Rules on Dask"): the frame's own columns,
# operators, element-wise column methods, and `pd` for scalar values only.
CASES = {
    "comparison": '{df}["price"] > 2',
    "and, or, not": '(({df}["stock"] > 0) & ~({df}["price"] < 1)) | ({df}["name"] == "kiwi")',
    "isin": '{df}["name"].isin(["pear", "plum", "peach"])',
    "between": '{df}["stock"].between(5, 30)',
    "missing values": '{df}["price"].isna() | ({df}["price"].fillna(0) >= 4)',
    "notnull, astype, abs": '{df}["price"].notnull() & ({df}["stock"].astype("float64").abs() - 10 > 0)',
    "string method": '{df}["name"].str.startswith("p")',
    "arithmetic across columns": '{df}["price"] * {df}["stock"] > 20',
    "attribute access": "{df}.stock > 10",
    "pd.Timestamp": '{df}["picked"] >= pd.Timestamp("2021-04-01")',
    "pd.Timedelta": '({df}["picked"] - pd.Timestamp("2021-03-01")) < pd.Timedelta(days=21)',
    "datetime accessor": '{df}["picked"].dt.day < 15',
    "aggregate of the whole column": '{df}["price"] > {df}["price"].mean()',
    "no row": '{df}["stock"] < 0',
    "every row": '{df}["stock"] >= 0',
}


def as_dask_gives(expected, computed):
    """`expected`, computed by pandas, with the dtypes Dask gives its columns as users get it: with its default
    configuration, newer Dask turns text columns (objects, or pandas' own strings) into its own string
    type, and masks made with those come in a boolean extension type. Only those conversions are made; the values must agree as they are."""
    if isinstance(expected, pd.Series):
        converts = expected.dtype == bool and computed.dtype != bool and pd.api.types.is_bool_dtype(computed.dtype)
        return expected.astype(computed.dtype) if converts else expected
    string = pd.api.types.is_string_dtype
    converted = {c: computed.dtypes[c] for c in expected.columns
                 if expected.dtypes[c] != computed.dtypes[c] and string(expected.dtypes[c]) and string(computed.dtypes[c])}
    return expected.astype(converted) if converted else expected


@pytest.fixture(scope="module")
def dask_frame():
    return dd.from_pandas(FRAME, npartitions=NPARTITIONS)


@pytest.mark.parametrize("text", list(CASES.values()), ids=list(CASES))
def test_dask_result_equals_pandas(dask_frame, text):
    rule = Expr(text)
    nparts = dask_frame.npartitions
    assert nparts > 2
    mask = rule._is_valid(dask_frame)
    assert dask.is_dask_collection(mask) and isinstance(mask, dd.Series)
    computed = mask.compute()
    assert_series_equal(computed, as_dask_gives(rule._is_valid(FRAME), computed))

    filtered = rule.filter(dask_frame)
    assert dask.is_dask_collection(filtered) and isinstance(filtered, dd.DataFrame)
    computed = filtered.compute()
    assert_frame_equal(computed, as_dask_gives(rule.filter(FRAME), computed))
    # No reshuffling: each partition of the result is the rule applied to that partition alone.
    assert filtered.npartitions == nparts
    if "mean()" not in text:  # an aggregate reads every partition, by design
        for i in range(nparts):
            part = dask_frame.partitions[i].compute()
            assert_frame_equal(filtered.partitions[i].compute(), rule.filter(part))  # both converted alike


def counting_frame():
    """A Dask frame of FRAME whose partitions are made when a computation needs them; answers the frame and
    the list of partition numbers made so far."""
    loads = []

    def load(i):
        loads.append(i)
        return FRAME.iloc[i * 4:(i + 1) * 4]

    parts = [dask.delayed(load)(i) for i in range(NPARTITIONS)]
    return dd.from_delayed(parts, meta=FRAME.iloc[:0]), loads


def test_nothing_is_read_before_compute_and_each_partition_once():
    frame, loads = counting_frame()
    rule = Expr('({df}["stock"] > 2) & ({df}["picked"] < pd.Timestamp("2021-04-20"))')
    mask = rule._is_valid(frame)
    filtered = rule.filter(frame)
    assert loads == []
    computed = filtered.compute(scheduler="sync")
    assert_frame_equal(computed, as_dask_gives(rule.filter(FRAME), computed))
    assert sorted(loads) == list(range(NPARTITIONS))
    del loads[:]
    computed = mask.compute(scheduler="sync")
    assert_series_equal(computed, as_dask_gives(rule._is_valid(FRAME), computed))
    assert sorted(loads) == list(range(NPARTITIONS))


@pytest.mark.parametrize("text", ['pd.isna({df}["price"])', 'pd.to_numeric({df}["name"], errors="coerce") > 1'])
def test_pandas_functions_on_columns_are_not_dask_safe(text):
    # As the note on Dask says: pandas reads the whole column into memory on the spot, whatever it does
    # with it then (the Dask releases tested here fail afterwards).
    rule = Expr(text)
    rule.filter(FRAME)  # fine on pandas
    frame, loads = counting_frame()
    try:
        rule.filter(frame)
    except Exception:
        pass
    assert sorted(loads) == list(range(NPARTITIONS))


class AllOf(GenericRule):
    """Valid where every child rule is; the children's texts joined with &."""

    def __init__(self, *children):
        super().__init__()
        self.children = list(children)

    def get_children(self):
        return self.children

    def to_pd_str(self, df_name):
        return " & ".join("({})".format(c.to_pd_str(df_name)) for c in self.children)

    def to_sql_str(self):
        raise NotImplementedError


def test_rule_tree_on_dask_equals_pandas(dask_frame):
    tree = AllOf(Expr('{df}["price"] > 1'),
                 AllOf(Expr('{df}["stock"] > 0'), Expr('{df}["picked"] < pd.Timestamp("2021-04-15")')))
    expected = tree.filter(FRAME)
    assert list(expected.index) == [100, 120, 130, 170, 180]
    computed = tree.filter(dask_frame).compute()
    assert_frame_equal(computed, as_dask_gives(expected, computed))
    assert_frame_equal(tree.filter(df=dask_frame).compute(), computed)
