"""The pandas backend: the text of a rule's masks, which `GenericRule.filter` evaluates with ``df`` bound to
a pandas, Dask or pandas-on-Spark frame, and the masks and counts of a report over such frames.

One text serves the three: where pandas-on-Spark answers a method otherwise (text equality, whole matches),
the text takes the form that gives pandas' rows there as well. Names and values get into the text only
through the quoting helpers.
"""
from __future__ import annotations

import functools
import importlib
import operator
from functools import reduce
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

from vostrel.common.rules import quoting
from vostrel.common.rules.quoting import BOOLEAN, NUMBER, TEXT, TIME

if TYPE_CHECKING:
    import pandas as pd

# --- the text ---------------------------------------------------------------------------------------------


def _column(rule: Any, df_name: str) -> str:
    return quoting.pandas_column(df_name, rule.column)


def _value(df_name: str, value: Any, kind: Optional[str] = None) -> str:
    """A rule's value: another column of the row (quoting.Column, read as the rule's column of `kind` is) or
    a literal."""
    if isinstance(value, quoting.Column):
        return _read(quoting.pandas_column(df_name, value.name), kind)
    return quoting.pandas_literal(value)


def _operand(rule: Any, df_name: str) -> str:
    return _read(_column(rule, df_name), rule.kind)


def _read(column: str, kind: Optional[str]) -> str:
    # A boolean column with missing values is an object column in pandas; the nullable boolean dtype
    # reads it as booleans on every engine, and refuses a column that holds anything else (Dask, for
    # one, turns object columns into text by default).
    if kind == BOOLEAN:
        return column + ".astype('boolean')"
    if kind == TIME:
        return _as_timestamps(column)
    return column


def _as_timestamps(column: str) -> str:
    """`column` as timestamps where it is an object column (of datetime.date, say): from pandas 2 on a date
    equals no timestamp and does not order with one (1.3 hashes them apart, so isin finds none), where
    DuckDB and Spark read such a column as dates and compare them as the timestamps of their midnights.
    Other columns stay as they are."""
    return "({c}.astype('datetime64[ns]') if {c}.dtype == object else {c})".format(c=column)


def _present(rule: Any, df_name: str, negated: bool = False) -> str:
    """The text of the mask where every column of `rule` (its column, and those it compares it with) has a
    value (or, `negated`, where any is missing)."""
    # A column compared with another may be of numbers whatever the rule's literal (if any) is.
    numbers = rule.rule_kind in ("not_null", "is_null", "unique") or getattr(rule, "kind", None) in (NUMBER, None)
    parts = [_present_column(quoting.pandas_column(df_name, c), numbers, negated) for c in rule.columns]
    return parts[0] if len(parts) == 1 else (" | " if negated else " & ").join("({})".format(p) for p in parts)


def _present_column(column: str, numbers: bool, negated: bool) -> str:
    test = "isnull" if negated else "notnull"
    if not numbers:
        return "{}.{}()".format(column, test)  # a column of texts, booleans or timestamps holds no NaN
    # A float extension dtype (nullable Float64, Arrow's doubles) keeps NaN (0/0) as a value beside NA,
    # which notnull() does not see; NaN is missing, as it is in numpy's floats and in SQL (NULL). NaN is
    # the one value unequal to itself.
    nan = "{c} != {c}" if negated else "{c} == {c}"
    return ("({c}.{test}() {op} (" + nan + ") if {c}.dtype.kind == 'f' and hasattr({c}.dtype, 'na_value') "
            "else {c}.{test}())").format(c=column, test=test, op="|" if negated else "&")


def _compare(df_name: str, rule: Any, negated: bool) -> str:
    op, operand, literal = rule.operator(negated), _operand(rule, df_name), _value(df_name, rule.value, rule.kind)
    if isinstance(rule.value, quoting.Column) and op in ("==", "!="):
        # pandas-on-Spark answers == and != between a column of pandas' string dtype and another column by
        # their dtypes alone, as with a str: there (where series have a `spark` accessor) two values are
        # equal where neither is below the other, both being present wherever the mask is read (and without
        # ~, which its nullable booleans refuse).
        spark = "({a} <= {b}) & ({a} >= {b})" if op == "==" else "({a} < {b}) | ({a} > {b})"
        return ("({a} {op} {b} if not hasattr({a}, 'spark') else " + spark + ")").format(a=operand, b=literal, op=op)
    if rule.kind in (TEXT, TIME) and op in ("==", "!="):
        # pandas-on-Spark 4.3 answers == and != between a column of pandas' string dtype and a str, or
        # one of datetime64[us] and a timestamp, by their dtypes alone (no row equal, every row unequal);
        # membership compares the values.
        return "{}{}.isin([{}])".format("" if op == "==" else "~", operand, literal)
    return "{} {} {}".format(operand, op, literal)


def _between(df_name: str, rule: Any, negated: bool) -> str:
    c, low, high = _operand(rule, df_name), _value(df_name, rule.low, rule.kind), _value(df_name, rule.high, rule.kind)
    if negated:
        return "({} < {}) | ({} > {})".format(c, low, c, high)
    return "({} >= {}) & ({} <= {})".format(c, low, c, high)


def _not_null(df_name: str, rule: Any, negated: bool) -> str:
    return _present(rule, df_name, negated)


def _is_null(df_name: str, rule: Any, negated: bool) -> str:
    return _present(rule, df_name, not negated)


def _unique(df_name: str, rule: Any, negated: bool) -> str:
    # Where the key is not shared: pandas' duplicated over the frame, or a count per key where the frame
    # has no duplicated (Dask). Rows with a missing key value are masked out by `known`.
    text = "__import__({!r}, fromlist=['duplicated']).duplicated({}, [{}])".format(
        __name__, df_name, ", ".join(repr(c) for c in rule.keys))
    return text if negated else "~" + text


def duplicated(df: Any, keys: Sequence[str]) -> Any:
    """The mask of rows of `df` whose values in `keys` another row shares. A Dask frame has no duplicated:
    the rows per key are counted (a reduction over the partitions), then looked up partition by partition.
    Rows with a missing key value are left to the caller, which reads them as unknown."""
    keys = list(keys)
    if not is_lazy(df):
        return df[keys].duplicated(keep=False)
    import pandas as pd

    counts = df[keys].assign(__rows=1).groupby(keys, dropna=True)["__rows"].sum()
    # One partition, which Dask hands to every partition of the frame whole.
    whole = counts.repartition(npartitions=1) if counts.npartitions > 1 else counts
    return df[keys].map_partitions(_shared, keys, whole, meta=pd.Series([], dtype=bool), align_dataframes=False)


def _shared(part: Any, keys: Sequence[str], counts: Any) -> Any:
    import pandas as pd

    # Every partition reads the one counts series, perhaps from several threads at once: nothing is looked up
    # in its index (whose lookup table pandas builds on first use), only in objects made here.
    shared = counts[counts.to_numpy() > 1].index
    index = pd.MultiIndex.from_frame(part[list(keys)]) if len(keys) > 1 else pd.Index(part[keys[0]])
    return pd.Series(index.isin(list(shared) if len(keys) > 1 else shared.to_numpy()), index=part.index)


def _is_in(df_name: str, rule: Any, negated: bool) -> str:
    operand = _operand(rule, df_name)
    listed = [quoting.pandas_literal(v) for v in rule.values if _listable(v)]
    parts = ["{}{}.isin([{}])".format("~" if negated else "", operand, ", ".join(listed))] if listed else []
    # Negated with != rather than ~: pandas-on-Spark cannot invert the nullable booleans that == answers
    # over a nullable column.
    parts += ["({} {} {})".format(operand, "!=" if negated else "==", quoting.pandas_literal(v))
              for v in rule.values if not _listable(v)]
    if len(parts) == 1:
        return parts[0]
    return "(" + (" & " if negated else " | ").join(parts) + ")"


def _listable(value: Any) -> bool:
    """Whether isin compares `value` as it is on every engine. pandas-on-Spark casts the members to the
    column's type: over an integer column 2.5 becomes 2 (and holds for it), and 1e300 overflows; == compares
    such a float with the integers as floats, as pandas does."""
    return not isinstance(value, float) or (value.is_integer() and abs(value) < 2.0 ** 63)


def _matches(df_name: str, rule: Any, negated: bool) -> str:
    # The group keeps an alternative whole: pandas' matching of pyarrow strings adds its own anchors.
    # pandas-on-Spark's text accessor has no fullmatch, only match, anchored at the start alone; its
    # text may be matched by Python's re or by RE2 (pyarrow's), which read $ differently (Python's also
    # matches before a final newline) and share no other end anchor. With one character appended to
    # the text, the pattern followed by that character and $ matches where the pattern matches the
    # whole text, in either engine. A value that is not a text (in an object column) does not match.
    column, group = _column(rule, df_name), "(?:" + rule.pattern + ")"
    match = "({c}.str.fullmatch({whole!r}, na=False) if hasattr({c}.str, 'fullmatch') else " \
            "({c} + '!').str.match({ended!r}, na=False))".format(c=column, whole=group, ended=group + "!$")
    return "~" + match if negated else match


# rule_kind: the text of the leaf's condition, or of its negation
CONDITIONS: Dict[str, Callable[[str, Any, bool], str]] = {
    "compare": _compare,
    "between": _between,
    "not_null": _not_null,
    "is_null": _is_null,
    "is_in": _is_in,
    "unique": _unique,
    "matches": _matches,
}


def _group(rule: Any, text: str) -> str:
    """`text` as an operand of & or |: in parentheses unless it is one already."""
    return text if getattr(rule, "_atomic_text", False) else "(" + text + ")"


class Text:
    """Renders the masks of rules over the frame called `df_name`, as text."""

    def __init__(self, df_name: str) -> None:
        self.df_name = df_name

    def masks(self, rule: Any) -> Tuple[str, str]:
        if getattr(rule, "rule_kind", None) is not None:  # a rule of the library
            holds, fails = rule.masks(self)
            return holds, fails
        if callable(getattr(rule, "pandas_fails", None)):  # a rule written on the library's base
            return str(rule.pandas_holds(self.df_name)), str(rule.pandas_fails(self.df_name))
        # A rule from outside the library has only its own text: its rows with missing values are whatever
        # that text makes of them.
        text = rule.to_pd_str(df_name=self.df_name)
        return str(text), "~({})".format(text)

    def condition(self, rule: Any, negated: bool) -> str:
        return CONDITIONS[rule.rule_kind](self.df_name, rule, negated)

    def known(self, rule: Any, condition: str) -> str:
        """`condition` where the columns of the rule have values, false where any is missing."""
        return "({} & ({}))".format(_present(rule, self.df_name), condition)

    def all_of(self, parts: Sequence[Tuple[Any, str]]) -> str:
        return " & ".join(_group(rule, text) for rule, text in parts)

    def any_of(self, parts: Sequence[Tuple[Any, str]]) -> str:
        return " | ".join(_group(rule, text) for rule, text in parts)


def texts(rule: Any, df_name: str) -> Tuple[str, str]:
    """The texts of the masks where `rule` is known to hold and where it is known to fail."""
    return Text(df_name).masks(rule)


def present(rule: Any, df_name: str) -> str:
    """The text of the mask where the columns of `rule` (its column, and those it compares it with) have
    values."""
    return _present(rule, df_name)


# --- frames -----------------------------------------------------------------------------------------------

def dtypes(df: Any) -> Mapping[Any, Any]:
    """The frame's columns and their dtypes."""
    result: Mapping[Any, Any] = df.dtypes
    return result


def kept_tree(rule: Any) -> Any:
    """What stands for a tree of the library's rules, the same object while the tree lives; None for a tree
    holding any other rule."""
    return _plan().entry(rule)


def fits(kind: str, dtype: Any) -> bool:
    """Whether a column of `dtype` can hold values of `kind`. Object and categorical columns can hold
    anything; Dask's default configuration turns object columns into text."""
    import pandas as pd

    types = pd.api.types
    if types.is_object_dtype(dtype) or isinstance(dtype, pd.CategoricalDtype):
        return True
    if kind == NUMBER:
        return bool(types.is_numeric_dtype(dtype) and not types.is_bool_dtype(dtype))
    if kind == BOOLEAN:
        return bool(types.is_bool_dtype(dtype))
    if kind == TEXT:
        return bool(types.is_string_dtype(dtype))
    # Naive timestamps, numpy's or Arrow's: the rules' values are naive.
    return bool(types.is_datetime64_dtype(dtype)) or _naive_arrow_timestamp(pd, dtype)


def _naive_arrow_timestamp(pd: Any, dtype: Any) -> bool:
    arrow = getattr(pd, "ArrowDtype", None)  # from pandas 1.5
    # Arrow writes a time zone into the type's name: timestamp[us, tz=UTC].
    return arrow is not None and isinstance(dtype, arrow) and str(dtype.pyarrow_dtype) in (
        "timestamp[s]", "timestamp[ms]", "timestamp[us]", "timestamp[ns]")


def kind_of(dtype: Any) -> Optional[str]:
    """The kind of column (vostrel.common.rules.schema.KINDS) a column of `dtype` holds, None for none of them.
    Object columns are read as text, as pandas reads text by default; pandas has no dtype of dates, except
    pyarrow's."""
    import pandas as pd

    types = pd.api.types
    if isinstance(dtype, pd.CategoricalDtype):
        return "categorical"
    arrow = str(getattr(dtype, "pyarrow_dtype", ""))  # pyarrow's own types: date32[day], decimal128(9, 2)
    if arrow.startswith("date"):
        return "date"
    if arrow.startswith("decimal"):
        return "number"
    if types.is_bool_dtype(dtype):
        return "boolean"
    if types.is_integer_dtype(dtype):
        return "integer"
    if types.is_float_dtype(dtype):
        return "float"
    if types.is_datetime64_any_dtype(dtype):
        return "timestamp"
    if types.is_object_dtype(dtype) or types.is_string_dtype(dtype):
        return "text"
    return None


def is_lazy(obj: object) -> bool:
    """Whether `obj` is one of Dask's collections, computed on request."""
    return hasattr(type(obj), "__dask_graph__")


def _as_bool(mask: Any) -> Any:
    """The mask as a plain bool series: the library's masks carry no missing values, but their dtype may
    be pandas' nullable boolean."""
    if mask.dtype == bool:
        return mask
    return mask.fillna(False).astype(bool)


def _plan() -> Any:
    from vostrel.common.rules.backends import pandas_plan

    return pandas_plan


def _is_dask_frame(df: Any) -> bool:
    return is_lazy(df) and type(df).__module__.partition(".")[0] in ("dask", "dask_expr") and hasattr(df, "map_partitions")


def prepared(rule: Any, df: Any) -> Any:
    """`df` as the rules are evaluated over it: itself, but for a pandas-on-Spark frame whose column of only
    missing values the tree compares with text. Spark gives such a column no type (NullType), and its casts,
    `isin` and text methods refuse it; as pandas' string dtype it is the column of missing texts it stands
    for, so every such rule is unknown there, as over pandas."""
    if not type(df).__module__.startswith("pyspark."):
        return df
    from pyspark.sql.types import NullType

    from vostrel.common.rules.tree import walk

    named = {getattr(node, "column", None) for _, node in walk(rule) if getattr(node, "kind", None) == TEXT}
    untyped = [c for c in df.columns if c in named and isinstance(df[c].spark.data_type, NullType)]
    return df.assign(**{c: df[c].astype("string") for c in untyped}) if untyped else df


def _holds(kept: Any, df: Any) -> Any:
    """The bool series where a library tree holds over a pandas frame, by the path the plan picks."""
    import pandas as pd

    plan = _plan()
    if plan.kernels(df):
        return pd.Series(plan.holds(kept, df), index=df.index, name=plan.name(kept))
    return _as_bool(plan.evaluate_text(kept.rule, df, "holds")[0])


def _partition_mask(partition: Any, rule: Any) -> Any:
    kept = _plan().entry(rule)
    return _holds(kept, partition)


def _partition_rows(partition: Any, rule: Any) -> Any:
    return partition.loc[_partition_mask(partition, rule)]


def mask(rule: Any, df: Any) -> Any:
    """The bool series true where `rule` holds: for a tree of the library's rules over a pandas frame, its
    kept plan or compiled text (pandas_plan); over Dask, that in one task per partition; otherwise the base
    class's evaluation of the rule's text."""
    plan = _plan()
    if plan.is_pandas(df):
        kept = plan.entry(rule)
        if kept is not None:
            return _holds(kept, df)
    elif _is_dask_frame(df) and plan.entry(rule) is not None and _row_wise(rule):
        # The text's graph is built, not computed: it raises what the text raises, and its meta is the mask's.
        meta = _as_bool(rule._is_valid(df))._meta
        return df.map_partitions(_partition_mask, rule, meta=meta)
    return _as_bool(rule._is_valid(prepared(rule, df)))


def failing(rule: Any, df: Any) -> Any:
    """The rows of `df` where `rule` does not hold (known to fail, or unknown), with their index labels."""
    return df[~mask(rule, df)]


def rows(rule: Any, df: Any) -> Any:
    """The rows of `df` where a tree of the library's rules holds, for the library's filter: by the kept plan
    over a pandas frame, in one task per partition over Dask; None for other trees and frames, which the base
    class filters."""
    plan = _plan()
    if plan.is_pandas(df):
        kept = plan.entry(rule)
        return None if kept is None else df.loc[_holds(kept, df)]
    if _is_dask_frame(df) and plan.entry(rule) is not None and _row_wise(rule):
        rule._is_valid(df)  # what the text raises building its graph, it raises here
        return df.map_partitions(_partition_rows, rule, meta=df._meta)
    typed = prepared(rule, df)
    if typed is not df:
        return df.loc[_as_bool(rule._is_valid(typed))]
    return None


def passes(rule: Any, df: Any) -> bool:
    """Whether every row of `df` passes `rule`."""
    plan = _plan()
    if plan.is_pandas(df) and plan.kernels(df):
        kept = plan.entry(rule)
        if kept is not None:
            return bool(plan.holds(kept, df).all())
    every = mask(rule, df).all()
    if is_lazy(every):
        every = every.compute()
    return bool(every)


class Masks:
    """The masks of rules evaluated over a frame, and their combinations, for a report."""

    def __init__(self, df: Any) -> None:
        self.df = df

    def evaluate(self, rule: Any) -> Tuple[Any, Any]:
        """(holds, fails) of a rule the report does not combine from its parts."""
        if not callable(getattr(rule, "pandas_fails", None)):
            # A rule from outside the library fails where the text that negates it holds (Not renders
            # `~(text)`): where its own text yields a missing value, it neither holds nor fails.
            evaluated = rule._is_valid(self.df)
            return _as_bool(evaluated), _as_bool(~evaluated)
        import pandas as pd

        namespace: Dict[str, Any] = {"df": self.df, "pd": pd}
        holds = _as_bool(eval(rule.pandas_holds("df"), namespace))
        decided = rule.pandas_decided("df")
        if decided is not None:
            return holds, _as_bool(eval(decided, dict(namespace))) & ~holds
        return holds, _as_bool(eval(rule.pandas_fails("df"), dict(namespace)))

    def all_of(self, parts: Sequence[Tuple[Any, Any]]) -> Any:
        return reduce(operator.and_, [m for _, m in parts])

    def any_of(self, parts: Sequence[Tuple[Any, Any]]) -> Any:
        return reduce(operator.or_, [m for _, m in parts])


class ArrayMasks(Masks):
    """A report's masks over a pandas frame as bool arrays: the library's leaves by their kept plan (each
    column read once for all of them) or compiled text, other rules by their own text."""

    def __init__(self, df: Any, rule: Any = None, dtypes: Any = None) -> None:
        super().__init__(df)
        plan = _plan()
        self.columns = plan.Columns(df)
        self.kernels = plan.kernels(df)
        kept = None if rule is None or not self.kernels else plan.entry(rule)
        if kept is not None:
            # The leaves come one at a time: told the whole tree's text columns first, a column that one leaf
            # reads as Arrow text takes its missing values from that conversion for every leaf, the
            # leaves before that one included.
            self.columns.dtypes = dict(zip(df.columns, df.dtypes)) if dtypes is None else dict(dtypes.items())
            self.columns.arrow |= plan.plan(kept, df, self.columns.dtypes).arrow

    def evaluate(self, rule: Any) -> Tuple[Any, Any]:
        plan = _plan()
        kept = plan.entry(rule)
        if kept is None:
            holds, fails = super().evaluate(rule)
        elif self.kernels:
            found: Tuple[Any, Any] = plan.leaf_masks(rule, self.df, self.columns)
            return found
        else:
            holds, fails = plan.evaluate_text(rule, self.df)
        return plan.as_array(holds), plan.as_array(fails)

    def every_node(self, rule: Any) -> Optional[List[Tuple[Any, Any]]]:
        """(holds, fails) of `rule` and of every rule below it in the report's order, from one run of the
        tree's kept plan; None for a tree that is not all the library's, or with the kernels not chosen."""
        plan = _plan()
        kept = plan.entry(rule) if self.kernels else None
        return None if kept is None else plan.every_node(kept, self.df, self.columns)


class _Pending:
    """A mask of a Dask report, evaluated later on each partition: a rule's own (`op` "holds" or "fails", `of`
    the rule) or a combination ("all", "any", `of` the masks)."""

    def __init__(self, op: str, of: Any) -> None:
        self.op, self.of = op, of


def _row_wise(mask: Any) -> bool:
    """Whether a pending mask (or a rule) is decided by each row alone: no Unique in it."""
    if isinstance(mask, _Pending):
        return all(_row_wise(m) for m in mask.of) if mask.op in ("all", "any") else _row_wise(mask.of)
    return getattr(mask, "rule_kind", None) != "unique" and all(_row_wise(r) for r in mask.get_children())


def _lazy(df: Any, mask: _Pending, done: Dict[int, Any]) -> Any:
    """A pending mask of a Dask report as a Dask series over the whole frame (each rule's pair built once)."""
    if mask.op in ("all", "any"):
        return reduce(operator.and_ if mask.op == "all" else operator.or_, [_lazy(df, m, done) for m in mask.of])
    pair = done.get(id(mask.of))
    if pair is None:
        pair = done[id(mask.of)] = Masks(df).evaluate(mask.of)
    return pair[mask.op == "fails"]


class PartitionMasks(Masks):
    """A report's masks over a Dask frame, all evaluated in one task per partition (`summarise`)."""

    def evaluate(self, rule: Any) -> Tuple[Any, Any]:
        super().evaluate(rule)  # the text's graph, not computed: it raises what the text raises building it
        return _Pending("holds", rule), _Pending("fails", rule)

    def all_of(self, parts: Sequence[Tuple[Any, Any]]) -> Any:
        return _Pending("all", [m for _, m in parts])

    def any_of(self, parts: Sequence[Tuple[Any, Any]]) -> Any:
        return _Pending("any", [m for _, m in parts])


class _Failed:
    def __init__(self, error: BaseException) -> None:
        self.error = error


def _partition_report(partition: Any, evaluated: Mapping[int, Tuple[Any, Any]], first: int,
                      cases: Optional[Mapping[int, Tuple[Sequence[str], int]]] = None) -> Tuple[int, Dict[int, Any]]:
    """One partition's rows, and for each key the counts and first failing labels of its masks (and, for the
    keys of `cases`, its first failing rows: `_case_rows`), or the error that kept them from being evaluated
    (each mask evaluated once, a rule's two masks together)."""
    import numpy as np

    engine = ArrayMasks(partition)
    done: Dict[int, Any] = {}

    def value(mask: _Pending) -> Any:
        found = done.get(id(mask))
        if found is None:
            try:
                if mask.op in ("holds", "fails"):
                    pair = done.get(id(mask.of))
                    if pair is None:
                        pair = done[id(mask.of)] = engine.evaluate(mask.of)
                    found = pair[mask.op == "fails"]
                else:
                    found = reduce(operator.and_ if mask.op == "all" else operator.or_, [value(m) for m in mask.of])
            except Exception as e:
                found = _Failed(e)
            done[id(mask)] = found
        if isinstance(found, _Failed):
            raise found.error
        return found

    counted: Dict[int, Any] = {}
    for key, (holds, fails) in evaluated.items():
        try:
            failing = ~value(holds)
            counted[key] = (int(np.count_nonzero(failing)), int(np.count_nonzero(failing & ~value(fails))),
                            list(partition.index[np.flatnonzero(failing)[:first]]))
            if cases is not None and key in cases:
                counted[key] += (_case_rows(partition, value(holds), value(fails), *cases[key]),)
        except Exception as e:
            counted[key] = _describe(e)
    return len(partition), counted


def _partitions_summary(parts: Sequence[Tuple[int, Dict[int, Any]]], first: int,
                        cases: Mapping[int, Tuple[Sequence[str], int]]) -> Tuple[int, Dict[int, Any]]:
    """The partitions' counts added up, their first failing labels in partition order; an error wins."""
    result: Dict[int, Any] = {}
    for _, counted in parts:
        for key, found in counted.items():
            kept = result.get(key)
            if kept is None or isinstance(found, str) and not isinstance(kept, str):
                result[key] = found
            elif not isinstance(kept, str) and not isinstance(found, str):
                result[key] = (kept[0] + found[0], kept[1] + found[1], (kept[2] + found[2])[:first]) + \
                    _more_cases(kept[3:], found[3:], cases[key][1] if key in cases else 0)
    return sum(rows for rows, _ in parts), result


def _more_cases(kept: Tuple[Any, ...], found: Tuple[Any, ...], limit: int) -> Tuple[Any, ...]:
    """A key's failing rows of the partitions so far followed by the next partition's, the first `limit`."""
    if not kept:
        return ()
    if len(kept[0]) >= limit or not len(found[0]):
        return kept[:1]
    import pandas as pd

    return (pd.concat([kept[0], found[0]]).head(limit),)


def _summarise_partitions(df: Any, evaluated: Mapping[int, Tuple[Any, Any]], first: int,
                          cases: Optional[Mapping[int, Tuple[Sequence[str], int]]] = None,
                          found: Optional[Dict[int, Any]] = None
                          ) -> Tuple[int, Dict[int, Tuple[int, int, Tuple[Any, ...]]], Dict[int, str]]:
    delayed = getattr(importlib.import_module("dask"), "delayed")
    cases = dict(cases or {})
    tasks = [delayed(_partition_report)(part, dict(evaluated), first, cases) for part in df.to_delayed()]
    (rows, summary), = _compute(delayed(_partitions_summary)(tasks, first, cases))
    counted = {k: (v[0], v[1], tuple(v[2])) for k, v in summary.items() if not isinstance(v, str)}
    if found is not None:
        found.update({k: v[3] for k, v in summary.items() if not isinstance(v, str) and v[3:]})
    return rows, counted, {k: v for k, v in summary.items() if isinstance(v, str)}


def masks(df: Any, rule: Any = None, dtypes: Any = None) -> Masks:
    """The masks of a report of `rule` (the whole tree, when given) over `df`, whose `dtypes` (as `dtypes`
    reads them) may be known already."""
    if _plan().is_pandas(df):
        return ArrayMasks(df, rule, dtypes)
    return PartitionMasks(df) if _is_dask_frame(df) else Masks(df)


def _first_labels(failing: Any, first: int) -> pd.Series[Any]:
    """The index labels of the first `first` true rows of one partition's (or one frame's) mask (tuples for a
    MultiIndex, which a series cannot be made from as it is)."""
    import pandas as pd

    # fillna first: pandas 1.3's to_numpy(na_value=...) indexes by label, which fails on a MultiIndex.
    return pd.Series(list(failing.index[failing.fillna(False).to_numpy(dtype=bool)][:first]), dtype=object)


def _statistics(holds: Any, fails: Any, first: int, index: Any = None) -> Tuple[Any, Any, Any]:
    import numpy as np
    import pandas as pd

    failing = ~holds
    if isinstance(failing, np.ndarray):
        count = np.count_nonzero(failing)
        if not count:
            return 0, 0, []
        return count, np.count_nonzero(failing & ~fails), index[_first_positions(failing, first)].tolist()
    missing = failing & ~fails
    if is_lazy(failing):
        labels = failing.map_partitions(_first_labels, first, meta=pd.Series([], dtype=object))
    else:
        labels = _first_labels(failing, first)
    return failing.sum(), missing.sum(), labels


def _compute(*collections: Any) -> Tuple[Any, ...]:
    """Dask's compute of several collections at once, sharing the work."""
    import dask.base

    computed: Tuple[Any, ...] = getattr(dask.base, "compute")(*collections)
    return computed


def _describe(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    return "{}: {}".format(type(error).__name__, text[0] if text else "")


CASE_FAILED = "__vostrel_failed"


def _case_rows(df: Any, holds: Any, fails: Any, columns: Sequence[str], limit: int, later: bool = False) -> Any:
    """The first `limit` rows that do not pass one rule: the values of its `columns` and whether the rule
    is known to fail there (else it is unknown), by index label. With `later`, over an in-memory frame: a
    function that makes that frame from the rows' labels and values taken now (making a frame per leaf
    costs more than the rest of a small frame's report, and is wanted only when the cases are read)."""
    if is_lazy(df) or not df.columns.is_unique:
        selected = df[list(columns)].assign(**{CASE_FAILED: fails})[~holds]
        if not is_lazy(df):
            return selected.head(limit)
        return selected.map_partitions(lambda part: part.head(limit), meta=selected._meta)
    # Only the first `limit` rows are taken from the frame: a frame of every failing row would be a copy
    # of most of a frame that fails much.
    positions = _first_positions(~_bools(holds), limit)
    failed = _bools(fails)[positions]
    if later:
        return _later_rows(df, positions, columns, failed)
    return _picked_rows(df, positions, columns, failed)


def _picked_rows(df: Any, positions: Any, columns: Sequence[str], failed: Any) -> Any:
    return df.iloc[positions, df.columns.get_indexer(list(columns))].assign(**{CASE_FAILED: failed})


def _later_rows(df: Any, positions: Any, columns: Sequence[str], failed: Any) -> Any:
    """A function making the frame _picked_rows makes, from copies taken now of the rows' labels and values:
    the frame may change after the report, whose cases are the rows as they were."""
    labels = df.index[positions]
    values = {c: df[c].array.take(positions) for c in columns}
    return functools.partial(_rows_frame, labels, values, failed)


def _rows_frame(labels: Any, values: Mapping[str, Any], failed: Any) -> Any:
    import pandas as pd

    frame = pd.DataFrame(dict(values), index=labels)
    frame[CASE_FAILED] = failed
    return frame


def _first_positions(mask: Any, count: int) -> Any:
    """The positions of the first `count` true values of a bool array, reading no more of it than it takes:
    the positions of every failing row of a large frame would cost more than the rest of its report."""
    import numpy as np

    # The arrays' own nonzero: np.flatnonzero's calls around it cost more than a small array's search.
    if len(mask) <= 1 << 10:
        return mask.nonzero()[0][:count]
    found, total, start, step = [], 0, 0, 1 << 10
    while start < len(mask) and total < count:
        part = mask[start:start + step].nonzero()[0][:count - total]
        if len(part):
            found.append(part + start)
            total += len(part)
        start += step
        step = min(step * 4, 1 << 22)
    return np.concatenate(found) if found else np.zeros(0, dtype=np.intp)


def _bools(mask: Any) -> Any:
    """A mask (a bool array, or a series of bools) as a bool array."""
    import numpy as np

    return mask if isinstance(mask, np.ndarray) else mask.to_numpy(dtype=bool)


# Up to this many rows, the columns a report's failure cases read are copied whole, once for all its rules,
# and the cases' values taken from the copies when read; past it, each rule's failing rows are taken at the
# report (a copy of every column would cost more than the rows it keeps).
SMALL_FRAME = 1 << 14


def _array_statistics(df: Any, evaluated: Mapping[int, Tuple[Any, Any]], first: int,
                      cases: Optional[Mapping[int, Tuple[Sequence[str], int]]], plan_columns: Any = None
                      ) -> Optional[Dict[int, Any]]:
    """_statistics (and _case_rows) of every rule, for an in-memory frame whose masks are all bool arrays,
    each mask read no more than it takes and the labels of the first failing rows looked up together; None
    where that does not apply. A small frame's failure cases are found when they are read, from copies of
    its columns taken now."""
    import numpy as np

    if not evaluated or is_lazy(df) or not df.columns.is_unique:
        return None
    rows = len(df)
    shape, bools = (rows,), np.dtype(bool)
    if not all(type(m) is np.ndarray and m.dtype is bools and m.shape == shape
               for masks in evaluated.values() for m in masks):
        return None
    cases = cases or {}
    small = rows <= SMALL_FRAME
    snapshots = _snapshots(df, cases.values(), plan_columns) if cases and small else {}
    found: Dict[int, Any] = {}
    shown = []
    count_nonzero = np.count_nonzero
    for key, (holds, fails) in evaluated.items():
        failing = rows - count_nonzero(holds)
        if not failing:
            found[key] = (0, 0, 0)
            if key in cases:  # no case, but the rule's columns all the same
                found[key] += (functools.partial(_rows_frame, df.index[:0], {c: df[c].array[:0] for c in cases[key][0]},
                                                 np.zeros(0, dtype=bool)),)
            continue
        # Neither holds nor fails: unknown.
        missing = rows - count_nonzero(holds | fails)
        failed_rows = ~holds
        case = cases.get(key)
        if case is None or small:
            # The first rows shown are most often near the top.
            positions = failed_rows[:FIRST_STRETCH].nonzero()[0][:first]
            if len(positions) < min(first, failing):
                positions = _first_positions(failed_rows, first)
        else:
            positions = _first_positions(failed_rows, max(first, case[1]))
        found[key] = (failing, missing, min(first, len(positions)))
        shown.append(positions[:first])
        if case is not None:
            columns, limit = case
            if small:
                # The masks may be arrays the rule's text shares with the frame: copied too.
                rest = functools.partial(_snapshot_rows, df.index, {c: snapshots[c] for c in columns}, failed_rows,
                                         fails.copy(), limit)
            else:
                picked = positions[:limit]
                rest = _later_rows(df, picked, columns, fails[picked])
            found[key] += (rest,)
    labels = df.index[np.concatenate(shown)].tolist() if shown else []
    stats: Dict[int, Any] = {}
    taken = 0
    for key, (failing, missing, count, *rest) in found.items():
        stats[key] = (int(failing), int(missing), labels[taken:taken + count], *rest)
        taken += count
    return stats


# Of how many rows at the start of a mask its first failing ones are looked for before the rest.
FIRST_STRETCH = 1 << 8


def _snapshots(df: Any, cases: Any, plan_columns: Any = None) -> Dict[str, Any]:
    """A copy of each column the failure cases read, as it is now: the frame may change after the report,
    whose cases are the rows as they were. A small frame's column is copied whole, once for all its rules
    (an Arrow column's data cannot change, so its copy is the same data)."""
    names: Dict[str, None] = {}
    for columns, _ in cases:
        names.update(dict.fromkeys(columns))
    read = df.__getitem__ if plan_columns is None else plan_columns.series  # the columns the plan read
    return {c: read(c).array.copy() for c in names}


def _snapshot_rows(index: Any, values: Mapping[str, Any], failed_rows: Any, fails: Any, limit: int) -> Any:
    """The frame of _picked_rows, the first `limit` of `failed_rows`, from a report's copies: the index (which
    does not change), the columns and the rule's masks."""
    positions = _first_positions(failed_rows, limit)
    return _rows_frame(index[positions], {c: array.take(positions) for c, array in values.items()}, fails[positions])


def summarise(df: Any, evaluated: Mapping[int, Tuple[Any, Any]], first: int,
              cases: Optional[Mapping[int, Tuple[Sequence[str], int]]] = None, found: Optional[Dict[int, Any]] = None,
              masks: Optional[Masks] = None) -> Tuple[int, Dict[int, Tuple[int, int, Tuple[Any, ...]]], Dict[int, str]]:
    """The frame's number of rows, and for each rule's (holds, fails) masks by its key: the rows that fail
    it, those of them that it could not decide, the labels of the first `first` failing rows; or the
    error that kept them from being counted. A Dask frame is computed in one pass, one task per partition
    evaluating every mask where the rules are about one row at a time. With `cases` ((columns, limit) by
    key), `found` gets, by key, a pandas frame of the first `limit` failing rows of that rule: the values of
    the columns, and CASE_FAILED, true where the rule is known to fail. `masks`, the Masks the masks came
    from, lends the columns it read."""
    if evaluated and all(isinstance(m[0], _Pending) for m in evaluated.values()):
        if all(_row_wise(m[0]) for m in evaluated.values()):
            return _summarise_partitions(df, evaluated, first, cases, found)
        # A rule that compares rows with other rows (Unique) reads the whole frame, not one partition.
        lazy: Dict[int, Any] = {}
        evaluated = {k: (_lazy(df, h, lazy), _lazy(df, f, lazy)) for k, (h, f) in evaluated.items()}
    stats: Dict[int, Any] = _array_statistics(df, evaluated, first, cases,
                                              masks.columns if isinstance(masks, ArrayMasks) else None) or {}
    errors: Dict[int, str] = {}
    for key, (holds, fails) in evaluated.items():
        if key in stats:
            continue
        try:
            stats[key] = _statistics(holds, fails, first, None if is_lazy(df) else df.index)
            if cases is not None and key in cases:
                stats[key] = stats[key] + (_case_rows(df, holds, fails, *cases[key], later=not is_lazy(df)),)
        except Exception as e:
            errors[key] = _describe(e)
    rows: Any = len(df) if not is_lazy(df) else df.map_partitions(len)  # lengths per partition
    if is_lazy(df):
        keys = sorted(stats)
        try:
            computed = _compute(rows, *[stats[k] for k in keys])
            rows, stats = sum(computed[0]), dict(zip(keys, computed[1:]))
        except Exception:
            # Something failed on the data: compute each rule alone, to know which.
            rows = sum(_compute(rows)[0])
            for k in keys:
                try:
                    (stats[k],) = _compute(stats[k])
                except Exception as e:
                    errors[k] = _describe(e)
                    del stats[k]
    counted: Dict[int, Tuple[int, int, Tuple[Any, ...]]] = {}
    for key, (failing, missing, labels, *rest) in stats.items():
        counted[key] = (int(failing), int(missing), tuple(labels[:first] if isinstance(labels, list) else
                                                          list(labels)[:first]))
        if rest and found is not None:
            found[key] = rest[0].head(cases[key][1]) if cases is not None and not callable(rest[0]) else rest[0]
    return int(rows), counted, errors


__all__: List[str] = ["CONDITIONS", "Text", "texts", "present", "dtypes", "fits", "kind_of", "mask", "rows", "failing",
                      "passes", "masks", "summarise", "duplicated"]
