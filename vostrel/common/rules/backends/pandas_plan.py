"""The pandas backend's evaluation of the library's rules over pandas frames, planned once per rule tree.

The library's rules are values that do not change once built, so what a tree makes for pandas is made once
and kept: the texts of its masks and their compiled code (the "text" path, exactly what the rule's text
gives), and a plan that evaluates the leaves on the columns' own arrays (the "kernels" path): numpy on
numeric and timestamp columns, Arrow's compute kernels on text, the text converted to Arrow once per
evaluation and only for the columns the rules name, each column's missing values found once and shared by
every rule that names it. Only the masks that are needed are evaluated: a mask needs where each part holds,
Not asks its part where it fails.

A leaf whose column the kernels do not read the way the text does (booleans, categories, nullable floats,
object columns of anything but text, timestamps out of nanosecond range, numbers out of the 64-bit range)
is evaluated by its own text, and so is a tree holding any rule from outside the library (its text may
change between calls). Either way the rows are those of the text: the cross-engine and property tests run
every path (`force`).

The cache is keyed by the rule's value with the type of every argument (True and 1 are equal values, and
equal rules, but not the same rule to render), and by identity before that, so a tree used again costs one
dictionary lookup.
"""
from __future__ import annotations

import contextlib
import functools
import datetime
import importlib
import operator
import os
import threading
import weakref
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Set, Tuple

import numpy as np

from vostrel.common.rules import quoting
from vostrel.common.rules.backends import pandas as backend  # loaded first: it imports this module when used
from vostrel.common.rules.quoting import NUMBER, TEXT, TIME

_LIBRARY = "vostrel.common.rules.library"

# A mask as the kernels make it: a numpy array of bools, one per row.
Mask = Any

# The paths a pandas frame may be evaluated by; None lets the plan choose.
PATHS = ("kernels", "text")
_forced: Optional[str] = None

# From how many rows the kernels evaluate a frame: measured by bench/library.py (--paths), which found them
# faster at every size it ran, from 10 rows up.
KERNELS_FROM_ROWS = 0


@contextlib.contextmanager
def force(path: Optional[str]) -> Iterator[None]:
    """Evaluates every pandas frame by `path` ("kernels" or "text") inside the block (for tests)."""
    global _forced
    if path is not None and path not in PATHS:
        raise ValueError("unknown path {!r}: one of {}".format(path, ", ".join(PATHS)))
    before, _forced = _forced, path
    try:
        yield
    finally:
        _forced = before


# --- the cache ---------------------------------------------------------------------------------------------

def _key(value: Any) -> Any:
    """The value with the type of everything in it, rules by their type and arguments."""
    arguments = getattr(value, "arguments", None)
    if callable(arguments) and getattr(value, "rule_kind", None) is not None:
        return (type(value), tuple(_key(a) for a in arguments()))
    if isinstance(value, tuple):
        return (tuple, tuple(_key(v) for v in value))
    return (type(value), value)


def _library_tree(rule: Any) -> bool:
    """Whether every rule of the tree is one of the library's own classes (not a subclass of one)."""
    if getattr(type(rule), "__module__", None) != _LIBRARY or getattr(rule, "rule_kind", None) is None:
        return False
    return all(_library_tree(child) for child in rule.get_children())


class _Entry:
    def __init__(self, rule: Any) -> None:
        self.rule = rule
        self.columns: Tuple[str, ...] = tuple(rule.columns)
        self.texts: Dict[str, Tuple[Any, Any, Any]] = {}  # df name: (holds, fails, decided) code
        self.plans: Dict[Any, "_Plan"] = {}  # dtypes of the named columns: plan


_BY_VALUE: Dict[Any, _Entry] = {}
_BY_ID: Dict[int, Tuple[Any, _Entry]] = {}
_LIMIT = 4096  # trees kept; past that the cache starts again (a program making trees without end)


def _forget(kept: Dict[int, Any], rid: int, _: Any) -> None:
    # Bound to the dictionary itself: at the interpreter's exit the module's names may be gone first.
    kept.pop(rid, None)


def entry(rule: Any) -> Optional[_Entry]:
    """The kept evaluation of a tree of the library's rules; None for a tree holding any other rule."""
    found = _BY_ID.get(id(rule))
    if found is not None and found[0]() is rule:
        return found[1]
    if not _library_tree(rule):
        return None
    key = _key(rule)
    kept = _BY_VALUE.get(key)
    if kept is None:
        if len(_BY_VALUE) >= _LIMIT:
            _BY_VALUE.clear()
        kept = _BY_VALUE[key] = _Entry(rule)
    if len(_BY_ID) >= _LIMIT:
        _BY_ID.clear()
    rid = id(rule)
    _BY_ID[rid] = (weakref.ref(rule, functools.partial(_forget, _BY_ID, rid)), kept)
    return kept


def code(rule: Any, df_name: str = "df") -> Tuple[Any, Any, Any]:
    """The compiled texts of the masks where a library tree holds, where it fails, and where it is decided
    (None when that is not cheaper than the failing one), over `df_name`."""
    kept = entry(rule)
    assert kept is not None
    found = kept.texts.get(df_name)
    if found is None:
        decided = rule.pandas_decided(df_name)
        found = kept.texts[df_name] = (_compile(rule.pandas_holds(df_name)), _compile(rule.pandas_fails(df_name)),
                                       None if decided is None else _compile(decided))
    return found


def _compile(text: str) -> Any:
    # Not inheriting this module's future flags: the code is the text's as eval would compile it.
    return compile(text, "<rule>", "eval", dont_inherit=True)


# --- the columns -------------------------------------------------------------------------------------------

class _Column:
    """One column of the frame as the kernels read it, each form made once, when first needed."""

    def __init__(self, series: Any) -> None:
        self.series = series
        self._missing: Optional[Mask] = None
        self._known: Optional[Mask] = None
        self._values: Any = None
        self._arrow: Any = None
        # Whether a kernel reads the column as Arrow text: its missing values then come with the conversion.
        self.wants_arrow = False

    @property
    def missing(self) -> Mask:
        if self._missing is None:
            if self._arrow is None and self.wants_arrow:
                try:
                    self._arrow = self.arrow
                except Exception:  # a value that is not a text: its leaves take their text
                    self.wants_arrow = False
            if self._arrow is not None:
                # Converted to Arrow strings, every value pandas reads as missing is null, and no other.
                self._missing = _arrow_mask(self._arrow.is_null())
            else:
                self._missing = np.asarray(self.series.isna(), dtype=bool)
        return self._missing

    @property
    def known(self) -> Mask:
        if self._known is None:
            self._known = ~self.missing
        return self._known

    @property
    def values(self) -> Mask:
        """The numbers or timestamps (a masked integer column with 0 where missing)."""
        if self._values is None:
            dtype = self.series.dtype
            if isinstance(dtype, np.dtype):
                self._values = self.series.to_numpy()
            else:
                self._values = self.series.to_numpy(dtype="int64", na_value=0)
        return self._values

    @property
    def arrow(self) -> Any:
        """The text as Arrow strings (missing values null); TypeError when a value is not a text."""
        if self._arrow is None:
            pa = _pa()
            array = self.series.array
            if hasattr(array, "_pa_array") or not isinstance(self.series.dtype, np.dtype) and \
                    getattr(self.series.dtype, "storage", None) in ("pyarrow", "pyarrow_numpy"):
                converted = array.__arrow_array__()
            else:
                converted = pa.array(np.asarray(array, dtype=object), from_pandas=True)
            if not (pa.types.is_string(converted.type) or pa.types.is_large_string(converted.type)
                    or pa.types.is_null(converted.type)):
                raise TypeError("not a text column")
            self._arrow = converted
        return self._arrow


class Columns:
    """The columns of one frame, for one evaluation."""

    def __init__(self, df: Any) -> None:
        self.df = df
        self._columns: Dict[str, _Column] = {}
        self.arrow: Set[str] = set()  # the columns a kernel reads as Arrow text
        self.dtypes: Any = None  # the frame's, once read

    def __getitem__(self, name: str) -> _Column:
        column = self._columns.get(name)
        if column is None:
            column = self._columns[name] = _Column(self.df[name])
            column.wants_arrow = name in self.arrow
        return column

    def series(self, name: str) -> Any:
        """The frame's column of that name, as this evaluation read it."""
        return self[name].series


# --- the kernels of the leaves -----------------------------------------------------------------------------

Condition = Callable[[_Column], Mask]

_NUMERIC = {"float64": float, "int64": int, "Int64": int, "Int32": int, "Int16": int, "Int8": int,
            "UInt8": int, "UInt16": int, "UInt32": int}
_INT64 = (-2 ** 63, 2 ** 63 - 1)


def _number(dtype: Any, value: Any) -> bool:
    """Whether numpy compares the column's numbers with `value` as pandas does: a float, or an int in the
    64-bit range (a float column's int exactly representable)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return False
    if isinstance(value, int):
        if not _INT64[0] <= value <= _INT64[1]:
            return False
        return str(dtype) != "float64" or float(value) == value
    return True


def _time(dtype: Any, value: Any) -> Any:
    """`value` as a numpy timestamp the column's unit holds, or None."""
    if not isinstance(value, datetime.date):
        return None
    if not isinstance(value, datetime.datetime):
        value = datetime.datetime(value.year, value.month, value.day)
    if np.datetime_data(dtype)[0] == "ns" and not datetime.datetime(1678, 1, 1) < value < datetime.datetime(2262, 1, 1):
        return None
    return np.datetime64(value.isoformat()).astype(dtype)


def _kind_of(dtype: Any) -> Optional[str]:
    """What the kernels read in a column of `dtype`: numbers, timestamps, text, or nothing."""
    name = str(dtype)
    if name in _NUMERIC:
        return NUMBER
    if isinstance(dtype, np.dtype):
        if dtype.kind == "M":
            return TIME
        if dtype.kind == "O":
            return TEXT
        return None
    if name in ("string", "str") or name.startswith("string["):
        return TEXT
    return None


def _pa() -> Any:
    return importlib.import_module("pyarrow")


@functools.lru_cache(maxsize=None)
def _have_arrow() -> bool:
    """Whether pyarrow (and its compute kernels) import here."""
    try:
        importlib.import_module("pyarrow.compute")
    except ImportError:
        return False
    return True


def _pc() -> Any:
    return importlib.import_module("pyarrow.compute")


def _arrow_mask(result: Any) -> Mask:
    """An Arrow array of bools as a numpy one, from its bits: what lies under a null is left as it is, since
    every kernel's result is read only where the column has a value (and is_null's has no null)."""
    if hasattr(result, "chunks"):
        chunks = [_arrow_bits(c) for c in result.chunks]
        return np.concatenate(chunks) if chunks else np.zeros(0, dtype=bool)
    return _arrow_bits(result)


def _arrow_bits(array: Any) -> Mask:
    values = array.buffers()[1] if len(array) else None
    if values is None:  # no rows, or every one null
        return np.zeros(len(array), dtype=bool)
    bits = np.frombuffer(values, dtype=np.uint8)
    return np.unpackbits(bits, count=array.offset + len(array), bitorder="little")[array.offset:].view(bool)


# From how many rows an Arrow kernel over a text column runs on parts of it in threads (Arrow's kernels let
# go of the interpreter's lock), and how many rows a part has at least: measured by bench/tree.py's frame,
# where a pattern over 10^6 texts took 53 ms on one thread and 12 on eight; below some 10^5 rows the threads'
# start costs more than they save.
PARTS_FROM_ROWS = 1 << 18
ROWS_PER_PART = 1 << 17


def _workers() -> int:
    """The processors this process may run on."""
    counted = getattr(os, "process_cpu_count", None)  # from 3.13: the affinity mask's
    if counted is not None:
        return counted() or 1
    affinity = getattr(os, "sched_getaffinity", None)
    return len(affinity(0)) if affinity is not None else (os.cpu_count() or 1)


def _in_parts(kernel: Callable[[Any], Any], array: Any) -> Any:
    """`kernel` over an Arrow array, on parts of it in threads where it is long and there are processors to
    spare: the parts' results as one chunked array, in order. An error in any part is raised here. Threads
    are started for the call and joined in it (a pool would not survive a fork)."""
    parts = min(_workers(), len(array) // ROWS_PER_PART, 16) if len(array) >= PARTS_FROM_ROWS else 1
    if parts <= 1:
        return kernel(array)
    bounds = [i * len(array) // parts for i in range(parts + 1)]  # parts within a row of each other's length
    results: List[Any] = [None] * parts
    errors: List[BaseException] = []

    def run(i: int) -> None:
        try:
            results[i] = kernel(array.slice(bounds[i], bounds[i + 1] - bounds[i]))
        except BaseException as e:  # raised by the caller, which takes the text on any error
            errors.append(e)

    threads = []
    for i in range(1, parts):
        thread = threading.Thread(target=run, args=(i,), daemon=True)
        try:
            thread.start()
        except RuntimeError:  # no thread to be had (a limit, or the interpreter finishing): this part here
            run(i)
            continue
        threads.append(thread)
    run(0)
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    chunks = [c for r in results for c in (r.chunks if hasattr(r, "chunks") else [r])]
    return _pa().chunked_array(chunks, type=chunks[0].type)


_NUMPY_OPS = {"==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt,
              ">=": operator.ge}
_ARROW_OPS = {"==": "equal", "!=": "not_equal", "<": "less", "<=": "less_equal", ">": "greater",
              ">=": "greater_equal"}


def _scalar(kind: str, dtype: Any, value: Any) -> Any:
    """The value as the kernels compare it with the column, or None where they would not read it alike."""
    if kind == NUMBER:
        return value if _number(dtype, value) else None
    if kind == TIME:
        return _time(dtype, value)
    return value if isinstance(value, str) else None


def _condition(rule: Any, dtype: Any) -> Optional[Condition]:
    """The kernel of a leaf's condition (valid where the column has a value) over a column of `dtype`, or None
    for the leaf's text."""
    kind = _kind_of(dtype)
    rule_kind = rule.rule_kind
    if kind is None or rule_kind not in ("matches", "compare", "between", "is_in") or _other_column(rule):
        return None  # not_null is the column's own; is_null, unique and comparisons of columns are the text's
    if kind == TEXT and not _have_arrow():
        return None  # pyarrow is optional: without it, text leaves take their text
    if rule_kind == "matches":
        if kind != TEXT:
            return None
        anchored = "^(?:" + rule.pattern + ")$"
        return lambda c: _arrow_mask(_in_parts(lambda a: _pc().match_substring_regex(a, anchored), c.arrow))
    if rule.kind != kind:
        return None
    if rule_kind == "compare":
        value = _scalar(kind, dtype, rule.value)
        if value is None:
            return None
        if kind == TEXT:
            name = _ARROW_OPS[rule.op]
            return lambda c: _arrow_mask(_in_parts(lambda a: getattr(_pc(), name)(a, value), c.arrow))
        op = _NUMPY_OPS[rule.op]
        return lambda c: np.asarray(op(c.values, value), dtype=bool)
    if rule_kind == "between":
        low, high = _scalar(kind, dtype, rule.low), _scalar(kind, dtype, rule.high)
        if low is None or high is None:
            return None
        if kind == TEXT:
            return lambda c: _arrow_mask(_in_parts(
                lambda a: _pc().and_(_pc().greater_equal(a, low), _pc().less_equal(a, high)), c.arrow))
        return lambda c: (c.values >= low) & (c.values <= high)
    if rule_kind == "is_in":
        values = [_scalar(kind, dtype, v) for v in rule.values]
        if any(v is None for v in values) or kind == TIME:
            return None
        if kind == NUMBER and str(dtype) != "float64" and not all(isinstance(v, int) for v in values):
            return None  # pandas' membership of a float in whole numbers is not numpy's
        if kind == TEXT:
            pa = _pa()
            members = pa.array(values, type=pa.string())
            return lambda c: _arrow_mask(_in_parts(lambda a: _pc().is_in(a, value_set=members), c.arrow))
        members_np = np.array(values)
        return lambda c: np.isin(c.values, members_np)
    return None


def _other_column(rule: Any) -> bool:
    """Whether a leaf compares its column with another column of the row."""
    return any(isinstance(getattr(rule, name, None), quoting.Column) for name in ("value", "low", "high"))


# --- the plan ----------------------------------------------------------------------------------------------

class _Node:
    def holds(self, run: "_Run") -> Mask:
        raise NotImplementedError

    def fails(self, run: "_Run") -> Mask:
        raise NotImplementedError


class _Leaf(_Node):
    def __init__(self, rule: Any, dtype: Any) -> None:
        self.rule, self.column = rule, rule.column
        self.always_known = rule.rule_kind == "not_null" and _kind_of(dtype) is not None
        self.kernel = None if self.always_known else _condition(rule, dtype)
        self.arrow = self.kernel is not None and _kind_of(dtype) == TEXT

    def _condition(self, run: "_Run") -> Optional[Mask]:
        found = run.conditions.get(id(self))
        if found is None and self.kernel is not None:
            try:
                found = self.kernel(run.columns[self.column])
            except Exception:  # the text then says what it makes of the column
                self.kernel = None
                return None
            run.conditions[id(self)] = found
        return found

    def holds(self, run: "_Run") -> Mask:
        if self.always_known:
            return run.columns[self.column].known
        condition = self._condition(run)  # first: a text column's missing values come with its conversion
        column = run.columns[self.column]
        if condition is None:
            return run.text(self.rule)[0]
        return column.known & condition

    def fails(self, run: "_Run") -> Mask:
        if self.always_known:
            return run.columns[self.column].missing
        condition = self._condition(run)
        column = run.columns[self.column]
        if condition is None:
            return run.text(self.rule)[1]
        return column.known & ~condition


class _TextLeaf(_Node):
    """A leaf the kernels do not read (one comparing rows with each other, or its column with another): its
    compiled text over the frame."""

    def __init__(self, rule: Any) -> None:
        self.rule = rule

    def holds(self, run: "_Run") -> Mask:
        return run.text(self.rule)[0]

    def fails(self, run: "_Run") -> Mask:
        return run.text(self.rule)[1]


class _Junction(_Node):
    def __init__(self, every: bool, parts: Sequence[_Node]) -> None:
        self.every, self.parts = every, list(parts)

    def holds(self, run: "_Run") -> Mask:
        return functools.reduce(operator.and_ if self.every else operator.or_, [p.holds(run) for p in self.parts])

    def fails(self, run: "_Run") -> Mask:
        return functools.reduce(operator.or_ if self.every else operator.and_, [p.fails(run) for p in self.parts])


class _Not(_Node):
    def __init__(self, part: _Node) -> None:
        self.part = part

    def holds(self, run: "_Run") -> Mask:
        return self.part.fails(run)

    def fails(self, run: "_Run") -> Mask:
        return self.part.holds(run)


class _Plan:
    """A tree's nodes for one set of the columns' dtypes, and the columns its kernels read as Arrow text."""

    def __init__(self, rule: Any, dtypes: Dict[str, Any]) -> None:
        leaves: List[_Leaf] = []
        self.root = _build(rule, dtypes, leaves)
        self.arrow = {leaf.column for leaf in leaves if leaf.arrow}

    def run(self, df: Any, columns: Optional["Columns"] = None) -> "_Run":
        run = _Run(df, columns)
        run.columns.arrow |= self.arrow
        return run


def _build(rule: Any, dtypes: Dict[str, Any], leaves: List[_Leaf]) -> _Node:
    kind = rule.rule_kind
    if kind in ("and", "or"):
        return _Junction(kind == "and", [_build(r, dtypes, leaves) for r in rule.get_children()])
    if kind == "not":
        return _Not(_build(rule.rule, dtypes, leaves))
    if kind == "unique" or _other_column(rule):
        return _TextLeaf(rule)
    leaf = _Leaf(rule, dtypes[rule.column])
    leaves.append(leaf)
    return leaf


class _Run:
    """One evaluation of a plan over a frame: its columns and the conditions already evaluated."""

    def __init__(self, df: Any, columns: Optional[Columns] = None) -> None:
        self.df = df
        self.columns = columns if columns is not None else Columns(df)
        self.conditions: Dict[int, Mask] = {}
        self.texts: Dict[int, Tuple[Mask, Mask]] = {}  # a leaf's masks by its text, by its rule

    def text(self, rule: Any) -> Tuple[Mask, Mask]:
        """(holds, fails) of a leaf by its text, evaluated once per run (a report asks for both)."""
        found = self.texts.get(id(rule))
        if found is None:
            holds, fails = evaluate_text(rule, self.df)
            found = self.texts[id(rule)] = (as_array(holds), as_array(fails))
        return found


def as_array(mask: Any) -> Mask:
    """A mask series evaluated from a text (bool, or nullable boolean with no row missing) as a bool array."""
    return np.asarray(backend._as_bool(mask).to_numpy(), dtype=bool)


def evaluate_text(rule: Any, df: Any, masks: str = "both") -> Tuple[Any, Any]:
    """(holds, fails) of a library tree over `df` by its compiled text: pandas series, possibly nullable; with
    `masks` "holds", fails is None."""
    import pandas as pd

    holds_code, fails_code, decided_code = code(rule)
    holds = eval(holds_code, {"df": df, "pd": pd})
    if masks == "holds":
        return holds, None
    if decided_code is not None:
        return holds, backend._as_bool(eval(decided_code, {"df": df, "pd": pd})) & ~backend._as_bool(holds)
    return holds, eval(fails_code, {"df": df, "pd": pd})


def is_pandas(df: Any) -> bool:
    """Whether `df` is a pandas DataFrame itself (not Dask's or pandas-on-Spark's) whose column names do not
    repeat (a repeated name's column is a frame, which the base class's evaluation answers)."""
    module = type(df).__module__
    if not module.startswith("pandas."):
        return False
    import pandas as pd

    return isinstance(df, pd.DataFrame) and bool(df.columns.is_unique)


def kernels(df: Any) -> bool:
    """Whether the kernels evaluate `df` (else its text)."""
    if _forced is not None:
        return _forced == "kernels"
    return len(df) >= KERNELS_FROM_ROWS


def plan(kept: _Entry, df: Any, dtypes: Any = None) -> _Plan:
    """The plan of a tree for the dtypes of the frame's named columns (`dtypes`: the frame's, when known)."""
    if dtypes is None:
        dtypes = df.dtypes
    signature = tuple(dtypes[c] for c in kept.columns)
    found = kept.plans.get(signature)
    if found is None:
        found = kept.plans[signature] = _Plan(kept.rule, dict(zip(kept.columns, signature)))
    return found


def leaf_masks(rule: Any, df: Any, columns: Columns) -> Tuple[Mask, Mask]:
    """(holds, fails) of one library leaf over `df` as bool arrays, sharing `columns`' missing values."""
    kept = entry(rule)
    assert kept is not None
    if columns.dtypes is None:
        columns.dtypes = dict(zip(df.columns, df.dtypes))
    found = plan(kept, df, columns.dtypes)
    run = found.run(df, columns)
    return found.root.holds(run), found.root.fails(run)


def every_node(kept: _Entry, df: Any, columns: Columns) -> List[Tuple[Mask, Mask]]:
    """(holds, fails) of the tree and of every rule below it, parents before their children as the report
    walks them, as bool arrays: one run of the kept plan, each part's masks made once and combined upwards."""
    if columns.dtypes is None:
        columns.dtypes = dict(zip(df.columns, df.dtypes))
    found = plan(kept, df, columns.dtypes)
    run = found.run(df, columns)
    masks: List[Tuple[Mask, Mask]] = []

    def visit(node: _Node) -> Tuple[Mask, Mask]:
        at = len(masks)
        masks.append((None, None))
        if isinstance(node, _Junction):
            parts = [visit(p) for p in node.parts]
            holds = functools.reduce(operator.and_ if node.every else operator.or_, [h for h, _ in parts])
            fails = functools.reduce(operator.or_ if node.every else operator.and_, [f for _, f in parts])
        elif isinstance(node, _Not):
            fails, holds = visit(node.part)
        else:
            holds, fails = node.holds(run), node.fails(run)
            run.conditions.pop(id(node), None)  # each leaf is read once here: its condition is done with
        masks[at] = (holds, fails)
        return holds, fails

    visit(found.root)
    return masks


def name(kept: _Entry) -> Optional[str]:
    """The name the text gives the mask: the column when every leaf names the same one (none where a Unique,
    whose mask is pandas' duplicated, takes part)."""
    return kept.columns[0] if len(kept.columns) == 1 and backend._row_wise(kept.rule) else None


def holds(kept: _Entry, df: Any) -> Mask:
    """Where the tree holds over a pandas frame, as a bool array."""
    found = plan(kept, df)
    return found.root.holds(found.run(df))


__all__: List[str] = ["PATHS", "KERNELS_FROM_ROWS", "force", "entry", "code", "Columns", "as_array", "evaluate_text",
                      "is_pandas", "kernels", "plan", "leaf_masks", "every_node", "name", "holds"]
