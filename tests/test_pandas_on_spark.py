"""The base class's filter and _is_valid on pandas-on-Spark frames (pyspark.pandas): they evaluate the rules'
pandas texts with `df` bound to such a frame, lazily, and keep the rows that pandas keeps over the table of
tests/test_cross_engine.py, under the library's missing-value rule."""
import pandas as pd
import pytest
from pandas.testing import assert_frame_equal

from test_cross_engine import COMPOSED, FRAME, OBJECT_BOOLEANS, OBJECT_DATES, RULES, expected_ids
from vostrel.common.rules import Compare, IsIn, Matches, Or, Unique
from vostrel.common.rules.tree import walk

# The tests of this file share one Spark session; under pytest-xdist, they go to one process, and the Spark
# SQL tests to another. pyspark's own warnings (deprecations, advice to keep frames
# small) are not the rules'.
pytestmark = [pytest.mark.xdist_group("pandas-on-spark"), pytest.mark.filterwarnings("ignore::DeprecationWarning:pyspark"),
              pytest.mark.filterwarnings("ignore:`to_pandas` loads all data")]

# pandas-on-Spark takes no Arrow dtype ("Type timestamp[us][pyarrow] was not understood"). Unique is left
# out: pandas-on-Spark's duplicated is a frame of its own, which its series do not combine with unless
# compute.ops_on_diff_frames is set.
SPARK_FRAME = FRAME.drop(columns=[c for c in FRAME.columns if str(FRAME[c].dtype).endswith("[pyarrow]")])
TABLE = {name: rule for name, rule in dict(RULES, **{repr(r): r for r in OBJECT_BOOLEANS + OBJECT_DATES}).items()
         if set(rule.columns) <= set(SPARK_FRAME.columns) and not any(isinstance(x, Unique) for _, x in walk(rule))}


@pytest.fixture(scope="module")
def frame(pandas_on_spark):
    return pandas_on_spark.from_pandas(SPARK_FRAME)


@pytest.fixture(scope="module")
def masked_ids(frame, pandas_on_spark):
    """The rows each rule's mask is true for, every mask a column of one frame computed in one Spark job."""
    names = list(TABLE)
    masks = {"r{}".format(i): TABLE[name]._is_valid(frame) for i, name in enumerate(names)}
    assert all(isinstance(mask, pandas_on_spark.Series) for mask in masks.values())
    computed = frame.assign(**masks)[list(masks)].to_pandas()
    return {name: sorted(computed.index[computed["r{}".format(i)].fillna(False).astype(bool)])
            for i, name in enumerate(names)}


@pytest.mark.parametrize("name", list(TABLE))
def test_the_mask_holds_where_the_rule_holds(name, masked_ids):
    assert masked_ids[name] == expected_ids(TABLE[name]), TABLE[name].to_pd_str("df")


@pytest.mark.parametrize("name", [n for n in COMPOSED if n in TABLE])
def test_filter_keeps_the_rows_pandas_keeps(name, frame, pandas_on_spark):
    rule = COMPOSED[name]
    filtered = rule.filter(frame)
    assert isinstance(filtered, pandas_on_spark.DataFrame)  # lazy: a frame of Spark's until converted
    expected = rule.filter(SPARK_FRAME)
    assert list(expected.index) == expected_ids(rule)
    # Converted back, the columns come in the dtypes pandas-on-Spark gives them; the values must be the same.
    got = filtered.to_pandas().sort_index()
    expected = expected.astype(got.dtypes.to_dict())
    # A missing value may come back as None where pandas holds NaN: both are missing.
    assert_frame_equal(missing_as_none(got), missing_as_none(expected), check_dtype=False)


def missing_as_none(frame):
    return frame.astype(object).where(frame.notna(), None)


# pandas-on-Spark types a column of nothing but None as Spark's NullType, which its casts, isin and text
# methods refuse: the library's rules read it as the column of missing texts it is.
UNTYPED = pd.DataFrame({"c": [None, None, None], "x": [1, 2, 3]})
TEXT_RULES = [Compare("c", "==", "a"), Compare("c", "<", "a"), IsIn("c", ["a"]), Matches("c", "a"),
              Or(Matches("c", "a"), Compare("x", ">", 1))]


@pytest.mark.parametrize("rule", TEXT_RULES + [~r for r in TEXT_RULES], ids=repr)
def test_text_rules_over_a_column_of_only_missing_values(rule, pandas_on_spark):
    frame = pandas_on_spark.from_pandas(UNTYPED)
    kept = list(rule.filter(UNTYPED).index)
    assert sorted(rule.filter(frame).to_pandas().index) == kept
    assert rule.filter(frame).to_pandas()["c"].isna().all()
    assert rule.mask(frame).to_pandas().sort_index().tolist() == [i in kept for i in UNTYPED.index]
    assert sorted(rule.failing(frame).to_pandas().index) == sorted(set(UNTYPED.index) - set(kept))
