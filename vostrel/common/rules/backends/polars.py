"""The Polars backend: a rule's masks as polars.Expr over polars.DataFrame and polars.LazyFrame, evaluated by
Polars itself (no conversion to pandas, no text).

Polars reads some things otherwise than the library's missing-value rule, and the expressions say so:
- NaN in a float column is a value to Polars; here it is missing, as null is;
- & and | are Kleene's, and comparisons with null are null: the masks are made of known conditions only
  (a condition where the column has a value, false elsewhere), so no mask carries a null;
- `str.contains` searches: a whole match is anchored at both ends;
- categorical and enum columns are compared and matched as their texts;
- a `Datetime` column keeps its time unit: a column in milliseconds is compared in microseconds, the rules'
  precision, and the values are written in nanoseconds for a column in nanoseconds; a date compared with
  timestamps is the timestamp of its midnight; a column with a time zone is refused (ColumnKindError), since
  the rules' timestamps are naive;
- `is_in` wants values of the column's own type: integers for an integer column (a value with a fraction
  equals none of its rows), floats for a float column.

Without the frame's schema (`to_polars()` alone), an expression cannot know a column's dtype: NaN is then
found batch by batch, and the texts and timestamps are compared as they come.
"""
from __future__ import annotations

import datetime
import operator
from functools import lru_cache, reduce
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

from vostrel.common.rules.backends import no_rendering
from vostrel.common.rules.quoting import BOOLEAN, NUMBER, TEXT, TIME, Column

# Polars 1.0 is the first release with the API used here (pl.String, LazyFrame.collect_schema).
FLOOR = (1, 0)

_COMPARISONS: Dict[str, Callable[[Any, Any], Any]] = {
    "==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge,
}


def _polars() -> Any:
    import polars

    version = tuple(int(part) for part in polars.__version__.split(".")[:2] if part.isdigit())
    if version < FLOOR:
        raise ImportError("the rules need Polars {}.{} or newer, not {}".format(*FLOOR, polars.__version__))
    return polars


def _midnight(value: Any) -> datetime.datetime:
    """The value as a plain timestamp: a date as its midnight."""
    if isinstance(value, datetime.datetime):
        return datetime.datetime(value.year, value.month, value.day, value.hour, value.minute, value.second,
                                 value.microsecond)
    return datetime.datetime(value.year, value.month, value.day)


def _rust_pattern(pattern: str) -> str:
    """`pattern` (a Matches rule's, checked when the rule was built) as Polars' engine reads it, anchored to
    match the whole text: that engine refuses an escaped < or >, which are plain characters to it."""
    text = pattern
    out = []
    i = 0
    while i < len(text):
        if text[i] == "\\":
            out.append(text[i + 1] if text[i + 1] in "<>" else text[i:i + 2])
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "^(?:" + "".join(out) + ")$"


class Expressions:
    """Renders the masks of rules as Polars expressions, for a frame of `schema` (None: unknown)."""

    def __init__(self, schema: Optional[Mapping[str, Any]]) -> None:
        self.pl = _polars()
        self.schema = schema

    # --- what every backend answers ---------------------------------------------------------------------

    def masks(self, rule: Any) -> Tuple[Any, Any]:
        if getattr(rule, "rule_kind", None) is not None:  # a rule of the library
            holds, fails = rule.masks(self)
            return holds, fails
        own = getattr(rule, "to_polars", None)
        if not callable(own):
            raise no_rendering(rule, "Polars", "to_polars")
        # A rule from outside the library: its own expression decides its missing values (null is not true).
        expression = own()
        return expression.fill_null(False), (~expression).fill_null(False)

    def condition(self, rule: Any, negated: bool) -> Any:
        return CONDITIONS[rule.rule_kind](self, rule, negated)

    def known(self, rule: Any, condition: Any) -> Any:
        return reduce(operator.and_, [self.present(c) for c in rule.columns]) & condition

    def all_of(self, parts: Sequence[Tuple[Any, Any]]) -> Any:
        return reduce(operator.and_, [m for _, m in parts])

    def any_of(self, parts: Sequence[Tuple[Any, Any]]) -> Any:
        return reduce(operator.or_, [m for _, m in parts])

    # --- columns and values -----------------------------------------------------------------------------

    def dtype(self, name: str) -> Any:
        return None if self.schema is None else self.schema.get(name)

    def present(self, name: str) -> Any:
        """True where the column has a value: not null, and not NaN."""
        pl, column, dtype = self.pl, self.pl.col(name), self.dtype(name)
        if dtype is None:
            return column.map_batches(_present_in_batch, return_dtype=pl.Boolean)
        if dtype.is_float():
            return column.is_not_null() & column.is_not_nan()
        return column.is_not_null()

    def operand(self, rule: Any, values: Sequence[Any]) -> Any:
        """The column as the rule's values are compared with it."""
        pl, column, dtype = self.pl, self.pl.col(rule.column), self.dtype(rule.column)
        if rule.kind == TEXT and (dtype is None or dtype != pl.String):
            return column.cast(pl.String)  # categorical and enum columns as their texts
        if rule.kind == TIME and dtype is not None:
            if dtype == pl.Date and any(isinstance(v, datetime.datetime) for v in values):
                return column.cast(pl.Datetime("us"))
            if isinstance(dtype, pl.Datetime) and dtype.time_unit == "ms":
                return column.cast(pl.Datetime("us"))
        return column

    def pair(self, rule: Any, value: Any, values: Sequence[Any]) -> Tuple[Any, Any]:
        """The rule's column and `value` (one of its `values`) as they are compared."""
        if isinstance(value, Column):
            return self.reference(rule.column, value.name), self.reference(value.name, rule.column)
        return self.operand(rule, values), self.literal(rule, value, values)

    def reference(self, name: str, other: str) -> Any:
        """Column `name` as it is compared with column `other`: categorical and enum columns as their texts,
        and timestamps of different dtypes (dates, units) as nanosecond timestamps."""
        pl, column, dtype, against = self.pl, self.pl.col(name), self.dtype(name), self.dtype(other)
        if dtype is None:
            return column
        if dtype == pl.Categorical or isinstance(dtype, pl.Enum):
            return column.cast(pl.String)
        temporal = (pl.Date, pl.Datetime)
        if isinstance(dtype, temporal) and isinstance(against, temporal) and dtype != against:
            return column.cast(pl.Datetime("ns"))
        return column

    def literal(self, rule: Any, value: Any, values: Sequence[Any]) -> Any:
        pl, dtype = self.pl, self.dtype(rule.column)
        if rule.kind != TIME:
            return pl.lit(value)
        if dtype is not None and dtype == pl.Date and not any(isinstance(v, datetime.datetime) for v in values):
            return pl.lit(value)
        if isinstance(dtype, pl.Datetime) and dtype.time_unit == "ns":
            return pl.lit(_midnight(value)).cast(pl.Datetime("ns"))
        return pl.lit(_midnight(value), dtype=pl.Datetime("us"))


def _present_in_batch(series: Any) -> Any:
    present = series.is_not_null()
    return present & series.is_not_nan() if series.dtype.is_float() else present


# --- the conditions, one function per kind of rule ----------------------------------------------------------

def _compare(e: Expressions, rule: Any, negated: bool) -> Any:
    return _COMPARISONS[rule.operator(negated)](*e.pair(rule, rule.value, (rule.value,)))


def _between(e: Expressions, rule: Any, negated: bool) -> Any:
    values = [v for v in (rule.low, rule.high) if not isinstance(v, Column)]
    column, low = e.pair(rule, rule.low, values)
    above, high = e.pair(rule, rule.high, values)
    if negated:
        return (column < low) | (above > high)
    return (column >= low) & (above <= high)


def _not_null(e: Expressions, rule: Any, negated: bool) -> Any:
    present = e.present(rule.column)
    return ~present if negated else present


def _is_null(e: Expressions, rule: Any, negated: bool) -> Any:
    present = e.present(rule.column)
    return present if negated else ~present


def _unique(e: Expressions, rule: Any, negated: bool) -> Any:
    # A window over the whole frame (lazy frames too); rows with a missing key value are masked by `known`.
    pl = e.pl
    keys = [pl.col(c) for c in rule.keys]
    shared = (keys[0] if len(keys) == 1 else pl.struct(keys)).is_duplicated()
    return shared if negated else ~shared


def _is_in(e: Expressions, rule: Any, negated: bool) -> Any:
    pl, values, dtype = e.pl, rule.values, e.dtype(rule.column)
    column = e.operand(rule, values)
    if dtype is not None and dtype == pl.Null:
        members = pl.lit(False)  # a column of nulls alone: no member, and no type to ask is_in with
    elif rule.kind == TIME or (rule.kind == NUMBER and dtype is None):
        # is_in wants the column's own type, which a list of timestamps (their unit) or of numbers without
        # the schema may not have: each value is compared as Compare does.
        members = reduce(operator.or_, [column == e.literal(rule, v, values) for v in values])
    elif rule.kind == NUMBER and dtype.is_integer():
        # A float that is no int64 (2.5, 1e300) equals no row of an integer column.
        whole = [int(v) for v in values if float(v).is_integer() and -2 ** 63 <= int(v) < 2 ** 63]
        members = column.cast(pl.Int64).is_in(whole) if whole else pl.lit(False)
    elif rule.kind == NUMBER:
        members = column.cast(pl.Float64).is_in([float(v) for v in values])
    else:
        members = column.is_in(list(values))
    return ~members if negated else members


def _matches(e: Expressions, rule: Any, negated: bool) -> Any:
    match = e.operand(rule, ()).str.contains(_rust_pattern(rule.pattern))
    return ~match if negated else match


# rule_kind: the expression of the leaf's condition, or of its negation
CONDITIONS: Dict[str, Callable[[Expressions, Any, bool], Any]] = {
    "compare": _compare,
    "between": _between,
    "not_null": _not_null,
    "is_null": _is_null,
    "is_in": _is_in,
    "unique": _unique,
    "matches": _matches,
}


# --- frames -----------------------------------------------------------------------------------------------

def _is_lazy(df: Any) -> bool:
    return type(df).__name__ == "LazyFrame"


def _schema(df: Any) -> Mapping[str, Any]:
    schema: Mapping[str, Any] = df.collect_schema() if _is_lazy(df) else df.schema
    return schema


def _library_only(rule: Any) -> bool:
    return getattr(rule, "rule_kind", None) is not None and all(_library_only(r) for r in rule.get_children())


@lru_cache(maxsize=128)
def _built(key: str, rule: Any, schema: Optional[Tuple[Tuple[str, Any], ...]]) -> Any:
    return Expressions(None if schema is None else dict(schema)).masks(rule)[0]


def expression(rule: Any, schema: Any = None) -> Any:
    """The expression true where `rule` holds, for a frame of `schema` (a mapping, or a frame), never null.
    A tree of the library's rules is built once per schema: its rules are values, and its repr tells apart
    what equality does not (True and 1)."""
    if schema is not None and not isinstance(schema, Mapping):
        schema = _schema(schema)
    if not _library_only(rule):
        return Expressions(schema).masks(rule)[0]
    return _built(repr(rule), rule, None if schema is None else tuple(schema.items()))


def dtypes(df: Any) -> Mapping[str, Any]:
    return _schema(df)


def fits(kind: str, dtype: Any) -> bool:
    """Whether a column of `dtype` can hold values of `kind`: a column of nulls alone holds any."""
    pl = _polars()
    if dtype == pl.Null or dtype == pl.Object:
        return True
    if kind == NUMBER:
        return bool(dtype.is_numeric())
    if kind == BOOLEAN:
        return bool(dtype == pl.Boolean)
    if kind == TEXT:
        return bool(dtype == pl.String or dtype == pl.Categorical or isinstance(dtype, pl.Enum))
    return bool(dtype == pl.Date or (isinstance(dtype, pl.Datetime) and dtype.time_zone is None))


def kind_of(dtype: Any) -> Optional[str]:
    """The kind of column (vostrel.common.rules.schema.KINDS) a column of `dtype` holds, None for none of
    them (a column of nulls alone included)."""
    pl = _polars()
    if dtype == pl.Categorical or isinstance(dtype, pl.Enum):
        return "categorical"
    if dtype == pl.Boolean:
        return "boolean"
    if dtype.is_integer():
        return "integer"
    if dtype.is_float():
        return "float"
    if dtype == pl.String:
        return "text"
    if dtype == pl.Date:
        return "date"
    if isinstance(dtype, pl.Datetime):
        return "timestamp"
    if dtype.is_numeric():  # decimals
        return "number"
    return None


def mask(rule: Any, df: Any) -> Any:
    """The Boolean series true where `rule` holds, in row order, without nulls; for a lazy frame, the lazy
    frame of that one column ("mask")."""
    selected = df.select(expression(rule, _schema(df)).alias("mask"))
    return selected if _is_lazy(df) else selected.to_series()


def filter(rule: Any, df: Any) -> Any:
    """The rows of `df` where `rule` holds: a DataFrame, or a LazyFrame for a lazy one."""
    return df.filter(expression(rule, _schema(df)))


def failing(rule: Any, df: Any) -> Any:
    """The rows of `df` where `rule` does not hold (known to fail, or unknown): a DataFrame, or a LazyFrame
    for a lazy one."""
    return df.filter(~expression(rule, _schema(df)))


def passes(rule: Any, df: Any) -> bool:
    every = df.select(expression(rule, _schema(df)).all())
    if _is_lazy(every):
        every = every.collect()
    return bool(every.item())


class Masks(Expressions):
    """The masks of a report: the same expressions, evaluated together by `summarise`."""

    def evaluate(self, rule: Any) -> Tuple[Any, Any]:
        return self.masks(rule)


def masks(df: Any, rule: Any = None, dtypes: Any = None) -> Masks:
    return Masks(_schema(df) if dtypes is None else dtypes)


def _describe(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    return "{}: {}".format(type(error).__name__, text[0] if text else "")


def _statistics(pl: Any, key: int, holds: Any, fails: Any, first: int) -> List[Any]:
    failing = ~holds
    return [failing.sum().alias("f{}".format(key)), (failing & ~fails).sum().alias("m{}".format(key)),
            pl.arg_where(failing).head(first).implode().alias("r{}".format(key))]


CASE_FAILED = "__vostrel_failed"
CASE_ROW = "__vostrel_row"


def _case_columns(pl: Any, key: int, holds: Any, fails: Any, columns: Sequence[str], limit: int) -> List[Any]:
    # The first `limit` rows that do not pass, as lists: their row numbers, whether the rule is known to fail
    # there, and the values of its columns.
    failing = ~holds
    picked = [pl.arg_where(failing).head(limit).implode().alias("c{}_row".format(key)),
              fails.filter(failing).head(limit).implode().alias("c{}_failed".format(key))]
    return picked + [pl.col(c).filter(failing).head(limit).implode().alias("c{}_{}".format(key, i))
                     for i, c in enumerate(columns)]


def summarise(df: Any, evaluated: Mapping[int, Tuple[Any, Any]], first: int,
              cases: Optional[Mapping[int, Tuple[Sequence[str], int]]] = None, found: Optional[Dict[int, Any]] = None,
              masks: Any = None) -> Tuple[int, Dict[int, Tuple[int, int, Tuple[Any, ...]]], Dict[int, str]]:
    """The frame's number of rows, and for each rule's (holds, fails) masks by its key: the rows that fail
    it, those of them that it could not decide, the row numbers of the first `first` failing rows; or the
    error that kept them from being counted. One query computes them all, and with `cases` ((columns,
    limit) by key) the first failing rows of those rules too: `found` gets, by key, a pandas frame of the
    columns' values and CASE_FAILED, indexed by row number."""
    pl = _polars()
    lazy = df if _is_lazy(df) else df.lazy()
    errors: Dict[int, str] = {}

    def collect(columns: List[Any]) -> Dict[str, Any]:
        row: Dict[str, Any] = lazy.select(columns).collect().row(0, named=True)
        return row

    statistics = {key: _statistics(pl, key, holds, fails, first) for key, (holds, fails) in evaluated.items()}
    for key in cases or {}:
        if key in statistics:
            statistics[key] += _case_columns(pl, key, *evaluated[key], *(cases or {})[key])
    try:
        row = collect([pl.len().alias("rows")] + [c for columns in statistics.values() for c in columns])
    except Exception:
        # Something failed on the data: compute each rule alone, to know which.
        row = collect([pl.len().alias("rows")])
        for key, columns in statistics.items():
            try:
                row.update(collect(columns))
            except Exception as e:
                errors[key] = _describe(e)
    counted: Dict[int, Tuple[int, int, Tuple[Any, ...]]] = {}
    for key in statistics:
        if key not in errors:
            counted[key] = (int(row["f{}".format(key)]), int(row["m{}".format(key)]),
                            tuple(int(n) for n in row["r{}".format(key)]))
            if cases is not None and key in cases and found is not None:
                found[key] = _case_frame(row, key, cases[key][0])
    return int(row["rows"]), counted, errors


def _case_frame(row: Mapping[str, Any], key: int, columns: Sequence[str]) -> Any:
    import pandas as pd

    data = {c: pd.Series(list(row["c{}_{}".format(key, i)]), dtype=object) for i, c in enumerate(columns)}
    data[CASE_FAILED] = pd.Series([bool(v) for v in row["c{}_failed".format(key)]], dtype=bool)
    frame = pd.DataFrame(data)
    frame.index = pd.Index([int(n) for n in row["c{}_row".format(key)]])
    return frame


__all__ = ["CONDITIONS", "Expressions", "expression", "dtypes", "fits", "kind_of", "mask", "filter", "failing",
           "passes", "masks", "summarise"]
