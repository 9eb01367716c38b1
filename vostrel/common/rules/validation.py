"""What a rule tree makes of a frame: the mask, a report of what fails rule by rule, a checked frame.

All three first check the columns that the library's rules name against the frame: a frame that lacks any
is refused with one MissingColumnsError naming every such rule and listing the frame's columns, and a column
of another kind than the values its rule compares it with (text against numbers, say) with one
ColumnKindError. They take pandas, Dask and Polars frames (eager and lazy), each evaluated by its backend
(vostrel.common.rules.backends); a Dask or lazy Polars report is computed in one pass over the data.
"""
from __future__ import annotations

from collections import Counter
from typing import TYPE_CHECKING, Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

from vostrel.common.rules.backends import for_frame
from vostrel.common.rules.base import GenericRule
from vostrel.common.rules.quoting import BOOLEAN, NUMBER, TEXT, TIME
from vostrel.common.rules.tree import walk

# The kinds of value a column may hold, as the backends' `fits` tells them.
KINDS = (NUMBER, TEXT, BOOLEAN, TIME)

if TYPE_CHECKING:
    import pandas as pd

    from vostrel.common.rules._frames import AnyFrameT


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

    def __init__(self, mismatches: Sequence[Tuple[GenericRule, str, Any]], lines: Optional[Sequence[str]] = None
                 ) -> None:
        self.mismatches = list(mismatches)
        super().__init__("\n".join(lines if lines is not None else ["{!r} compares the column {!r}, of dtype {}, with {}"
                         .format(rule, column, dtype, getattr(rule, "kind", "?")) for rule, column, dtype in self.mismatches]))


class ValidationError(ValueError):
    """Rows fail the rule; `report` says which, rule by rule."""

    def __init__(self, report: "Report") -> None:
        self.report = report
        super().__init__("{}\n{}".format(report.summary(), report.table()))


def _named_columns(rule: GenericRule) -> Optional[Tuple[str, ...]]:
    """The columns a leaf of the library (or a rule written on its base) names; None for other rules."""
    if rule.get_children():
        return None
    columns = getattr(rule, "columns", None)
    return columns if isinstance(columns, tuple) else None


# Trees and the frames' columns (names and dtypes, in order) found to fit them. A tree of the library's rules
# does not change, so the same columns fit it again: its check is then one lookup. Bounded, as a program may
# make trees without end.
_FITTING: Dict[Any, None] = {}
_FITTING_LIMIT = 1024


def _fitting_key(engine: Any, rule: GenericRule, dtypes: Any) -> Any:
    """What the check of `rule` over columns of `dtypes` is kept by; None where it is not kept (a tree holding
    rules from outside the library, whose columns may change, or dtypes that do not hash)."""
    tree = getattr(engine, "kept_tree", None)
    kept = tree(rule) if tree is not None else None
    if kept is None:
        return None
    key = (kept, tuple(dtypes.items()))
    try:
        hash(key)
    except TypeError:
        return None
    return key


def check_columns(rule: GenericRule, df: Any) -> Any:
    """MissingColumnsError unless `df` has every column that the library's rules in the tree name, and then
    ColumnKindError unless each such column can hold the kind of value its rule compares it with. Returns the
    frame's columns and their dtypes, as its backend reads them."""
    engine = for_frame(df)
    dtypes = engine.dtypes(df)
    key = _fitting_key(engine, rule, dtypes)
    if key is not None and key in _FITTING:
        return dtypes
    _check(rule, engine, dtypes)
    if key is not None:
        if len(_FITTING) >= _FITTING_LIMIT:
            _FITTING.clear()
        _FITTING[key] = None
    return dtypes


def _check(rule: GenericRule, engine: Any, dtypes: Any) -> None:
    present = set(dtypes.keys())
    missing = []
    leaves = [(node, names) for node, names in ((n, _named_columns(n)) for _, n in walk(rule)) if names is not None]
    for node, names in leaves:
        lacking = tuple(c for c in names if c not in present)
        if lacking:
            missing.append((node, lacking))
    if missing:
        raise MissingColumnsError(missing, list(dtypes.keys()))
    # A name the frame holds more than once reads as a frame, not a column: refused, naming it.
    named = {name for _, names in leaves for name in names}
    counts = Counter(c for c in dtypes.keys() if c in named)
    repeated = [(node, c) for node, names in leaves for c in names if counts[c] > 1]
    if repeated:
        raise ValueError("\n".join("{!r} names the column {!r}, which the frame has {} of: a rule reads one column"
                                   .format(node, c, counts[c]) for node, c in repeated))
    mismatches, lines = [], []
    for node, _ in leaves:
        kind, column = getattr(node, "kind", None), getattr(node, "column", None)
        if not isinstance(column, str):
            continue
        others = getattr(node, "compared_columns", ())
        others = tuple(others) if isinstance(others, tuple) else ()
        if isinstance(kind, str):
            for name in (column,) + others:
                if not engine.fits(kind, dtypes[name]):
                    mismatches.append((node, name, dtypes[name]))
                    lines.append("{!r} compares the column {!r}, of dtype {}, with {}".format(
                        node, name, dtypes[name], kind))
        elif others:
            # Column against column: some kind of value must fit both.
            for name in others:
                if not any(engine.fits(k, dtypes[column]) and engine.fits(k, dtypes[name]) for k in KINDS):
                    mismatches.append((node, name, dtypes[name]))
                    lines.append("{!r} compares the column {!r}, of dtype {}, with the column {!r}, of dtype {}"
                                 .format(node, column, dtypes[column], name, dtypes[name]))
    if mismatches:
        raise ColumnKindError(mismatches, lines)


def mask(rule: GenericRule, df: Any) -> Any:
    """The mask of `rule` over `df`, true where the rule holds, after check_columns: a bool series (pandas,
    Dask, an eager Polars frame), or for a lazy Polars frame a lazy frame of that one column."""
    check_columns(rule, df)
    return for_frame(df).mask(rule, df)


def failing(rule: GenericRule, df: Any) -> Any:
    """The rows of `df` that do not pass `rule` (known to fail it, or unknown for missing values), as a frame
    of the same engine: pandas and Dask keep the index labels; a lazy Polars frame stays lazy. The columns
    are checked first."""
    check_columns(rule, df)
    return for_frame(df).failing(rule, df)


def validate(rule: GenericRule, df: AnyFrameT) -> AnyFrameT:
    """`df` itself when every row passes `rule`; else ValidationError with the report."""
    check_columns(rule, df)
    if for_frame(df).passes(rule, df):
        return df
    raise ValidationError(report(rule, df))


class ReportEntry(NamedTuple):
    """One rule of a report: where it sits in the tree (`depth`, 0 for the root), the rule, how many rows
    fail it (`failing`), how many of those it could not decide for missing values (`missing`), the index
    labels of the first failing rows (their row numbers on Polars, whose frames have no index), and the
    error if it could not be evaluated (then the counts are None)."""

    depth: int
    rule: GenericRule
    failing: Optional[int]
    missing: Optional[int]
    first_failing: Tuple[Any, ...]
    error: Optional[str]


# How an entry's outcome bears on the whole tree (Report.marks).
FAILS_TREE = "fails"      # where it fails, the tree fails
HOLDS_FAILS_TREE = "holds"  # where it holds, the tree fails (under a Not)
IN_PART = "in part"       # it fails the tree only together with other rules (under an Or, or a Not of an And)

# The columns of Report.failure_cases() besides the rules' columns.
CASE_COLUMNS = ("row", "rule", "outcome")
# How many failing rows of each leaf a report keeps for failure_cases() unless told otherwise.
CASES = 1000
# The column of the backends' frames of failing rows that says whether the rule is known to fail there.
CASE_FAILED = "__vostrel_failed"


def _marks(entries: Sequence[ReportEntry]) -> Tuple[str, ...]:
    """Each entry's mark, from the kinds of the composites above it: a Not swaps which of a rule's outcomes
    fails the tree; an Or (or an And under an odd number of Nots) needs every part to fail, so below it no
    one rule fails the tree alone. A composite from outside the library is read as an And would be."""
    marks: List[str] = []
    # The entries above the current one: (depth, the rule, whether its failures fail the tree rather than
    # its passes, whether it does so alone).
    path: List[Tuple[int, GenericRule, bool, bool]] = []
    for e in entries:
        while path and path[-1][0] >= e.depth:
            path.pop()
        if not path:
            positive, alone = True, True
        else:
            _, parent, parent_positive, parent_alone = path[-1]
            kind = getattr(parent, "rule_kind", None)
            positive = parent_positive != (kind == "not")
            # Or, or And under an odd number of Nots: the tree fails there only where every part lets it.
            widening = (kind == "or" and parent_positive) or (kind == "and" and not parent_positive)
            alone = parent_alone and not widening
        path.append((e.depth, e.rule, positive, alone))
        marks.append(IN_PART if not alone else FAILS_TREE if positive else HOLDS_FAILS_TREE)
    return tuple(marks)


def _missing(pd: Any, value: Any) -> bool:
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):  # a value pandas cannot tell of (a list in an object column)
        return False


class Report:
    """What fails over a frame, rule by rule: `entries`, depth first from the root, and `rows`, the
    frame's number of rows. Prints as a table; `to_frame()` gives it as a data frame; `failure_cases()` the
    failing rows of each leaf rule with their values, `marks` which rules' failures fail the whole tree."""

    def __init__(self, entries: Sequence[ReportEntry], rows: int, cases: Optional[Any] = None) -> None:
        self.entries = tuple(entries)
        self.rows = rows
        self._cases = cases

    def _case_frames(self) -> List[Tuple[ReportEntry, Any]]:
        """Each leaf's entry and its frame of failing rows. A backend may give a function that makes the
        frame, from the rows it found in the report's pass: it is made here once, when first read."""
        cases = self._cases or []
        if any(callable(found) for _, found in cases):
            self._cases = cases = [(entry, found() if callable(found) else found) for entry, found in cases]
        return list(cases)

    @property
    def marks(self) -> Tuple[str, ...]:
        """For each entry, how its outcome bears on the whole tree: FAILS_TREE ("fails": where it fails, the
        tree fails; the root, and the parts of an And above which only Ands are), HOLDS_FAILS_TREE ("holds":
        where it holds, the tree fails; under a Not), or IN_PART ("in part": under an Or, the tree fails only
        where the other parts fail too, so its own failures say nothing alone)."""
        return _marks(self.entries)

    @property
    def ok(self) -> bool:
        """True when no row fails the whole tree and every rule could be evaluated. A rule under an Or (or a
        Not) may fail rows while the tree passes them: those do not count (see `marks`)."""
        return self.entries[0].failing == 0 and all(e.error is None for e in self.entries)

    def failure_records(self, limit: Optional[int] = None) -> List[Dict[str, Any]]:
        """The failure cases as plain records, each with only its own rule's columns: {"row", "rule",
        "outcome", "values": {column: value}}, a missing value as None."""
        import pandas as pd

        records: List[Dict[str, Any]] = []
        for entry, found in self._case_frames():
            frame = found if limit is None else found.head(limit)
            names = [c for c in frame.columns if c != CASE_FAILED]
            failed = frame[CASE_FAILED].to_numpy(dtype=bool)
            for i, label in enumerate(frame.index):
                values = {}
                for c in names:
                    value = frame[c].iloc[i]
                    values[c] = None if _missing(pd, value) else value
                records.append({"row": label, "rule": repr(entry.rule), "outcome": "failed" if failed[i] else "unknown",
                                "values": values})
        return records

    def failure_cases(self, limit: Optional[int] = None) -> pd.DataFrame:
        """One row per (leaf rule, row that does not pass it), in the report's order, the first `limit` of
        each leaf (at most the `cases` the report was made with): "row", the row's index label (its row
        number for Polars frames), "rule" (its repr), "outcome" ("failed", or "unknown" where a missing value
        kept the rule from being decided), and the values of the columns the rule names, one column each
        (missing in the rows of rules that do not name it). A pandas DataFrame for every engine."""
        import pandas as pd

        columns: List[str] = []
        parts = []
        for entry, found in self._case_frames():
            frame = found if limit is None else found.head(limit)
            names = [c for c in frame.columns if c != CASE_FAILED]
            columns += [c for c in names if c not in columns]
            part = pd.DataFrame({
                "row": pd.Series(list(frame.index), dtype=object),
                "rule": repr(entry.rule),
                "outcome": ["failed" if f else "unknown" for f in frame[CASE_FAILED].to_numpy(dtype=bool)],
            })
            for c in names:
                part[c] = pd.Series(list(frame[c]), dtype=object)
            parts.append(part)
        if not parts:
            return pd.DataFrame({c: pd.Series([], dtype=object) for c in CASE_COLUMNS})
        whole = pd.concat(parts, ignore_index=True, sort=False)
        return whole[list(CASE_COLUMNS) + [c for c in columns if c not in CASE_COLUMNS]]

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
        labels, or row numbers), rows and error."""
        import pandas as pd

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
        # Which rules' failures fail the tree: "fails" (alone), "holds" (where it holds, under a Not), or
        # "in part" (under an Or: only with the other parts).
        lines = ["{:<{w}}  {:>8}  {:>8}  {:<7}  {}".format("rule", "failing", "missing", "tree", "first failing",
                                                          w=rule_w)]
        for text, e, mark in zip(texts, self.entries, self.marks):
            if e.error is not None:
                lines.append("{:<{w}}  {:>8}  {:>8}  {:<7}  {}".format(text, "-", "-", mark, "error: " + e.error,
                                                                      w=rule_w))
            else:
                labels = ", ".join(str(label) for label in e.first_failing)
                if e.failing is not None and e.failing > len(e.first_failing):
                    labels += ", ..."
                lines.append("{:<{w}}  {:>8}  {:>8}  {:<7}  {}".format(text, e.failing, e.missing, mark, labels,
                                                                      w=rule_w).rstrip())
        return "\n".join(lines)

    def __str__(self) -> str:
        return self.table() + "\n" + self.summary()

    def __repr__(self) -> str:
        return "<Report: {}>".format(self.summary())

    def _repr_html_(self) -> str:
        """The report as an HTML table, for notebooks: see vostrel.common.rules.html_report."""
        from vostrel.common.rules import html_report
        return html_report.fragment(self)


class _Node:
    def __init__(self, depth: int, rule: GenericRule) -> None:
        self.depth, self.rule = depth, rule
        self.masks: Optional[Tuple[Any, Any]] = None
        self.error: Optional[str] = None


def _describe(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    return "{}: {}".format(type(error).__name__, text[0] if text else "")


def _evaluate(rule: GenericRule, engine: Any, depth: int, nodes: List[_Node]) -> _Node:
    """Evaluates `rule` and every rule below it into (holds, fails) masks, each rule once: a library
    composite combines the masks of its parts, any other rule is evaluated by the backend. Appends the nodes
    in report order; an evaluation that raises is recorded on its node, and on the composites above it."""
    node = _Node(depth, rule)
    nodes.append(node)
    children = [_evaluate(child, engine, depth + 1, nodes) for child in rule.get_children() or ()]
    combine = getattr(rule, "combine", None) if getattr(rule, "rule_kind", None) is not None else None
    try:
        if combine is not None and children:
            failed = [c for c in children if c.error is not None]
            if failed:
                node.error = "not evaluated: {} below it could not be".format(
                    "a rule" if len(failed) == 1 else "{} rules".format(len(failed)))
                return node
            node.masks = combine(engine, [(c.rule, c.masks) for c in children])
        else:
            node.masks = engine.evaluate(rule)
    except Exception as e:  # recorded in the report; the rest of the tree is still evaluated
        node.error = _describe(e)
        node.masks = None
    return node


def report(rule: GenericRule, df: Any, first: int = 5, cases: int = CASES) -> Report:
    """For `rule` and every rule below it: how many rows of `df` fail it, how many of those for missing
    values, the first `first` failing rows (their index labels; row numbers on Polars), or the error that
    kept it from being evaluated; and, for `failure_cases()`, the first `cases` rows that fail each leaf
    with the values of its columns, in the same pass. Every rule is evaluated once, and every error
    collected; the columns are checked first."""
    if isinstance(cases, bool) or not isinstance(cases, int) or cases < 0:
        raise ValueError("cases is a count of rows, not {!r}".format(cases))
    dtypes = check_columns(rule, df)
    backend = for_frame(df)
    nodes: List[_Node] = []
    prepared = getattr(backend, "prepared", None)
    typed = df if prepared is None else prepared(rule, df)
    engine = backend.masks(typed, rule, dtypes if typed is df else None)
    whole = getattr(engine, "every_node", None)
    try:
        # Every rule's masks from one evaluation of the tree, where the backend has one...
        every = whole(rule) if whole is not None else None
    except Exception:
        every = None  # ...and where it raises, rule by rule below, each error recorded on its rule
    walked = list(walk(rule)) if every is not None else []
    if every is not None and len(every) == len(walked):
        for (depth, each), masks in zip(walked, every):
            nodes.append(_Node(depth, each))
            nodes[-1].masks = masks
    else:
        _evaluate(rule, engine, 0, nodes)
    evaluated: Dict[int, Any] = {}
    wanted: Dict[int, Tuple[Tuple[str, ...], int]] = {}
    for i, node in enumerate(nodes):
        if node.masks is not None:
            evaluated[i] = node.masks
            if cases and not node.rule.get_children():
                wanted[i] = (_named_columns(node.rule) or (), cases)
    found: Dict[int, Any] = {}
    rows, stats, errors = backend.summarise(df, evaluated, first, cases=wanted, found=found, masks=engine)
    entries = []
    for i, node in enumerate(nodes):
        if i in stats:
            failing, missing, labels = stats[i]
            entries.append(ReportEntry(node.depth, node.rule, failing, missing, labels, None))
        else:
            entries.append(ReportEntry(node.depth, node.rule, None, None, (), errors.get(i, node.error)))
    return Report(entries, rows, [(entries[i], found[i]) for i in sorted(found)])


__all__ = ["MissingColumnsError", "ColumnKindError", "ValidationError", "Report", "ReportEntry", "check_columns",
           "mask", "failing", "report", "validate"]
