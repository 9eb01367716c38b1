"""What a rule tree makes of a frame: the mask, a report of what fails rule by rule, a checked frame.

All three first check the columns that the library's rules name against the frame: a frame that lacks any
is refused with one MissingColumnsError naming every such rule and listing the frame's columns, and a column
of another kind than the values its rule compares it with (text against numbers, say) with one
ColumnKindError. They take pandas and Dask frames; a Dask report is computed in one pass over the data.
"""
from __future__ import annotations

from collections import Counter
from typing import TYPE_CHECKING, Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

import pandas as pd

from vostrel.common.rules import quoting
from vostrel.common.rules.base import GenericRule
from vostrel.common.rules.library import ColumnRule, Rule, walk

if TYPE_CHECKING:
    from vostrel.common.rules._frames import Frame, FrameT


class MissingColumnsError(KeyError):
    """Rules name columns that the frame lacks. `missing` holds (rule, the columns it lacks) pairs,
    `columns` the frame's columns."""

    def __init__(self, missing: Sequence[Tuple[GenericRule, Tuple[str, ...]]], columns: Sequence[Any]) -> None:
        self.missing = list(missing)
        self.columns = list(columns)
        lines = ["{!r} names {} the frame lacks: {}".format(
            rule, "a column" if len(names) == 1 else "columns", ", ".join(repr(c) for c in names))
            for rule, names in self.missing]
        shown = ", ".join(repr(c) for c in self.columns[:50])
        if len(self.columns) > 50:
            shown += ", ... ({} in all)".format(len(self.columns))
        lines.append("the frame's columns: " + (shown or "none"))
        super().__init__("\n".join(lines))

    def __str__(self) -> str:
        # KeyError would show the repr of the message.
        return str(self.args[0])


class ColumnKindError(TypeError):
    """Rules compare columns with values of another kind (text with numbers, say), which the engines would
    answer differently: pandas with no row, or an error, SQL with a conversion. `mismatches` holds (rule,
    column, the column's dtype) triples."""

    def __init__(self, mismatches: Sequence[Tuple[GenericRule, str, Any]]) -> None:
        self.mismatches = list(mismatches)
        super().__init__("\n".join("{!r} compares the column {!r}, of dtype {}, with {}".format(
            rule, column, dtype, getattr(rule, "kind", "?")) for rule, column, dtype in self.mismatches))


class ValidationError(ValueError):
    """Rows fail the rule; `report` says which, rule by rule."""

    def __init__(self, report: "Report") -> None:
        self.report = report
        super().__init__("{}\n{}".format(report.summary(), report.table()))


def _fits(kind: str, dtype: Any) -> bool:
    """Whether a column of `dtype` can hold values of `kind`. Object and categorical columns can hold
    anything; Dask's default configuration turns object columns into text."""
    types = pd.api.types
    if types.is_object_dtype(dtype) or isinstance(dtype, pd.CategoricalDtype):
        return True
    if kind == quoting.NUMBER:
        return bool(types.is_numeric_dtype(dtype) and not types.is_bool_dtype(dtype))
    if kind == quoting.BOOLEAN:
        return bool(types.is_bool_dtype(dtype))
    if kind == quoting.TEXT:
        return bool(types.is_string_dtype(dtype))
    # Naive timestamps, numpy's or Arrow's: the rules' values are naive.
    return bool(types.is_datetime64_dtype(dtype)) or _naive_arrow_timestamp(dtype)


def _naive_arrow_timestamp(dtype: Any) -> bool:
    arrow = getattr(pd, "ArrowDtype", None)  # from pandas 1.5
    # Arrow writes a time zone into the type's name: timestamp[us, tz=UTC].
    return arrow is not None and isinstance(dtype, arrow) and str(dtype.pyarrow_dtype) in (
        "timestamp[s]", "timestamp[ms]", "timestamp[us]", "timestamp[ns]")


def check_columns(rule: GenericRule, df: Frame) -> None:
    """MissingColumnsError unless `df` has every column that the library's rules in the tree name, and then
    ColumnKindError unless each such column can hold the kind of value its rule compares it with."""
    present = set(df.columns)
    missing = []
    leaves = [node for _, node in walk(rule) if isinstance(node, Rule) and not node.get_children()]
    for node in leaves:
        lacking = tuple(c for c in node.columns if c not in present)
        if lacking:
            missing.append((node, lacking))
    if missing:
        raise MissingColumnsError(missing, list(df.columns))
    # A name the frame holds more than once reads as a frame, not a column: refused, naming it.
    named = {name for node in leaves for name in node.columns}
    counts = Counter(c for c in df.columns if c in named)
    repeated = [(node, c) for node in leaves for c in node.columns if counts[c] > 1]
    if repeated:
        raise ValueError("\n".join("{!r} names the column {!r}, which the frame has {} of: a rule reads one column"
                                   .format(node, c, counts[c]) for node, c in repeated))
    dtypes = df.dtypes
    mismatches = []
    for node in leaves:
        kind = getattr(node, "kind", None)
        if isinstance(node, ColumnRule) and isinstance(kind, str) and not _fits(kind, dtypes[node.column]):
            mismatches.append((node, node.column, dtypes[node.column]))
    if mismatches:
        raise ColumnKindError(mismatches)


def _is_dask(obj: object) -> bool:
    return hasattr(type(obj), "__dask_graph__")


def _as_bool(mask: Any) -> Any:
    """The mask as a plain bool series: the library's masks carry no missing values, but their dtype may
    be pandas' nullable boolean."""
    if mask.dtype == bool:
        return mask
    return mask.fillna(False).astype(bool)


def mask(rule: GenericRule, df: Any) -> Any:
    """The mask of `rule` over `df`, a bool series true where the rule holds, after check_columns."""
    check_columns(rule, df)
    return _as_bool(rule._is_valid(df))


def validate(rule: GenericRule, df: FrameT) -> FrameT:
    """`df` itself when every row passes `rule`; else ValidationError with the report."""
    passes = mask(rule, df).all()
    if _is_dask(passes):
        passes = passes.compute()
    if passes:
        return df
    raise ValidationError(report(rule, df))


class ReportEntry(NamedTuple):
    """One rule of a report: where it sits in the tree (`depth`, 0 for the root), the rule, how many rows
    fail it (`failing`), how many of those it could not decide for missing values (`missing`), the index
    labels of the first failing rows, and the error if it could not be evaluated (then the counts are
    None)."""

    depth: int
    rule: GenericRule
    failing: Optional[int]
    missing: Optional[int]
    first_failing: Tuple[Any, ...]
    error: Optional[str]


class Report:
    """What fails over a frame, rule by rule: `entries`, depth first from the root, and `rows`, the
    frame's number of rows. Prints as a table; `to_frame()` gives it as a data frame."""

    def __init__(self, entries: Sequence[ReportEntry], rows: int) -> None:
        self.entries = tuple(entries)
        self.rows = rows

    @property
    def ok(self) -> bool:
        """True when no row fails and every rule could be evaluated."""
        return all(e.failing == 0 and e.error is None for e in self.entries)

    @property
    def failing(self) -> Optional[int]:
        """How many rows fail the whole tree (None if it could not be evaluated)."""
        return self.entries[0].failing

    def summary(self) -> str:
        root = self.entries[0]
        if root.error is not None:
            return "{} rows; the rule could not be evaluated: {}".format(self.rows, root.error)
        errors = sum(e.error is not None for e in self.entries)
        return "{} of {} rows fail the rule{}".format(
            root.failing, self.rows, "; {} of its rules could not be evaluated".format(errors) if errors else "")

    def to_frame(self) -> pd.DataFrame:
        """One row per rule: rule (its repr), depth, failing, missing, first_failing (a list of index
        labels), rows and error."""
        return pd.DataFrame({
            "rule": [repr(e.rule) for e in self.entries],
            "depth": [e.depth for e in self.entries],
            "failing": pd.array([e.failing for e in self.entries], dtype="Int64"),
            "missing": pd.array([e.missing for e in self.entries], dtype="Int64"),
            "first_failing": [list(e.first_failing) for e in self.entries],
            "rows": [self.rows] * len(self.entries),
            "error": [e.error for e in self.entries],
        })

    def table(self, width: int = 64) -> str:
        """The entries as a text table, each rule indented by its depth and cut to `width` characters."""
        texts = []
        for e in self.entries:
            text = "  " * e.depth + repr(e.rule)
            texts.append(text if len(text) <= width else text[:width - 3] + "...")
        rule_w = max([len("rule")] + [len(t) for t in texts])
        lines = ["{:<{w}}  {:>8}  {:>8}  {}".format("rule", "failing", "missing", "first failing", w=rule_w)]
        for text, e in zip(texts, self.entries):
            if e.error is not None:
                lines.append("{:<{w}}  {:>8}  {:>8}  {}".format(text, "-", "-", "error: " + e.error, w=rule_w))
            else:
                labels = ", ".join(str(label) for label in e.first_failing)
                if e.failing is not None and e.failing > len(e.first_failing):
                    labels += ", ..."
                lines.append("{:<{w}}  {:>8}  {:>8}  {}".format(text, e.failing, e.missing, labels, w=rule_w))
        return "\n".join(lines)

    def __str__(self) -> str:
        return self.table() + "\n" + self.summary()

    def __repr__(self) -> str:
        return "<Report: {}>".format(self.summary())


def _describe(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    return "{}: {}".format(type(error).__name__, text[0] if text else "")


class _Node:
    def __init__(self, depth: int, rule: GenericRule) -> None:
        self.depth, self.rule = depth, rule
        self.holds: Any = None
        self.fails: Any = None
        self.error: Optional[str] = None


def _evaluate(rule: GenericRule, df: Any, depth: int, nodes: List[_Node]) -> _Node:
    """Evaluates `rule` and every rule below it into (holds, fails) masks, each rule once: a library
    composite combines the masks of its parts, any other rule evaluates its own text. Appends the nodes in
    report order; an evaluation that raises is recorded on its node, and on the composites above it."""
    node = _Node(depth, rule)
    nodes.append(node)
    children = [_evaluate(child, df, depth + 1, nodes) for child in rule.get_children() or ()]
    combine = getattr(type(rule), "combine", None) if isinstance(rule, Rule) else None
    try:
        if combine is not None and children:
            failed = [c for c in children if c.error is not None]
            if failed:
                node.error = "not evaluated: {} below it could not be".format(
                    "a rule" if len(failed) == 1 else "{} rules".format(len(failed)))
                return node
            node.holds, node.fails = combine([(c.holds, c.fails) for c in children])
        elif isinstance(rule, Rule):
            namespace: Dict[str, Any] = {"df": df, "pd": pd}
            node.holds = _as_bool(eval(rule.pandas_holds("df"), namespace))
            decided = rule.pandas_decided("df")
            if decided is not None:
                node.fails = _as_bool(eval(decided, dict(namespace))) & ~node.holds
            else:
                node.fails = _as_bool(eval(rule.pandas_fails("df"), dict(namespace)))
        else:
            node.holds = _as_bool(rule._is_valid(df))
            node.fails = ~node.holds
    except Exception as e:  # recorded in the report; the rest of the tree is still evaluated
        node.error = _describe(e)
        node.holds = node.fails = None
    return node


def _first_labels(failing: Any, first: int) -> pd.Series[Any]:
    """The index labels of the first `first` true rows of one partition's (or one frame's) mask."""
    return pd.Series(failing.index[failing.to_numpy(dtype=bool, na_value=False)][:first], dtype=object)


def _statistics(node: _Node, first: int) -> Tuple[Any, Any, Any]:
    failing = ~node.holds
    missing = failing & ~node.fails
    if _is_dask(failing):
        labels = failing.map_partitions(_first_labels, first, meta=pd.Series([], dtype=object))
    else:
        labels = _first_labels(failing, first)
    return failing.sum(), missing.sum(), labels


def _compute(*collections: Any) -> Tuple[Any, ...]:
    """Dask's compute of several collections at once, sharing the work."""
    import dask.base

    computed: Tuple[Any, ...] = getattr(dask.base, "compute")(*collections)
    return computed


def report(rule: GenericRule, df: Any, first: int = 5) -> Report:
    """For `rule` and every rule below it: how many rows of `df` fail it, how many of those for missing
    values, the index labels of the first `first` failing rows, or the error that kept it from being
    evaluated. Every rule is evaluated once, and every error collected; the columns are checked first."""
    check_columns(rule, df)
    nodes: List[_Node] = []
    _evaluate(rule, df, 0, nodes)
    stats: Dict[int, Any] = {}
    for i, node in enumerate(nodes):
        if node.error is None:
            try:
                stats[i] = _statistics(node, first)
            except Exception as e:
                node.error = _describe(e)
    rows: Any = len(df) if not _is_dask(df) else df.map_partitions(len)  # lengths per partition
    if _is_dask(df):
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
                    nodes[k].error = _describe(e)
                    del stats[k]
    entries = []
    for i, node in enumerate(nodes):
        if i in stats:
            failing, missing, labels = stats[i]
            entries.append(ReportEntry(node.depth, node.rule, int(failing), int(missing),
                                       tuple(list(labels)[:first]), None))
        else:
            entries.append(ReportEntry(node.depth, node.rule, None, None, (), node.error))
    return Report(entries, int(rows))


__all__ = ["MissingColumnsError", "ColumnKindError", "ValidationError", "Report", "ReportEntry", "check_columns", "mask", "report",
           "validate"]
