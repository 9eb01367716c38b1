"""A schema: the columns a frame has (each with its kind, whether it may hold missing values, whether it must
be there), whether it may have others, and the rules its rows must pass; checked in one report.

    schema = Schema({"species": "categorical", "bill_length_mm": Field("float", nullable=True)},
                    rules=[Between("bill_length_mm", 30, 60)])
    schema.report(df)      # column problems and rule failures together
    schema.validate(df)    # df itself, or SchemaError carrying that report

Each backend says which kind a dtype of its engine holds (`kind_of`): integer, float, text, boolean, date,
timestamp or categorical, or none of them. A field of kind "number" takes integers and floats; a field of
kind "date" takes timestamp columns too, since pandas (and DuckDB reading a pandas frame) keeps dates as
timestamps; a field of no kind (None) takes any column.

Nulls where none may be are counted with the schema's rules, in one evaluation: a comparison, range,
membership or pattern of the schema about that column alone is unknown exactly where the column is
missing, so the first such rule counts them (its "missing"); a column that no such rule names gets a
NotNull entry of its own. The report's entries name the failing rows of both. A rule that cannot be evaluated on the frame
(it names a column the frame lacks, or one of another kind) is an entry with that error, and the other
rules are still evaluated.
"""
from __future__ import annotations

from typing import Any, Dict, Iterable, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

from vostrel.common.rules import quoting
from vostrel.common.rules.backends import for_frame
from vostrel.common.rules.base import GenericRule
from vostrel.common.rules.validation import (CASES, ColumnKindError, MissingColumnsError, Report, ReportEntry,
                                             ValidationError, check_columns)

INTEGER, FLOAT, NUMBER, TEXT, BOOLEAN, DATE, TIMESTAMP, CATEGORICAL = (
    "integer", "float", "number", "text", "boolean", "date", "timestamp", "categorical")
KINDS = (INTEGER, FLOAT, NUMBER, TEXT, BOOLEAN, DATE, TIMESTAMP, CATEGORICAL)

# A field's kind: the kinds of column it takes (each kind takes its own).
_TAKES = {NUMBER: {INTEGER, FLOAT, NUMBER}, DATE: {DATE, TIMESTAMP}}

ENGINES = ("duckdb",)

# The kinds of the library's rules about one column that are unknown exactly where its value is missing.
_UNKNOWN_WHERE_MISSING = {"compare", "between", "is_in", "matches"}


def _check_kind(kind: object) -> Optional[str]:
    if kind is not None and (not isinstance(kind, str) or kind not in KINDS):
        raise ValueError("unknown column kind {!r}: one of {}, or None for any".format(kind, ", ".join(KINDS)))
    return kind


def takes(kind: Optional[str], found: Optional[str]) -> bool:
    """Whether a field of `kind` takes a column whose dtype holds `found` (a backend's kind_of)."""
    return kind is None or found in _TAKES.get(kind, {kind})


def _check_flag(name: str, value: object) -> bool:
    if not isinstance(value, bool):
        raise TypeError("{} is True or False, not {!r}".format(name, value))
    return value


class Field:
    """One column of a schema: its `kind` (one of KINDS, or None for any), whether it may hold missing
    values (`nullable`), whether the frame must have it (`required`)."""

    __slots__ = ("kind", "nullable", "required")
    kind: Optional[str]
    nullable: bool
    required: bool

    def __init__(self, kind: Optional[str], nullable: bool = False, required: bool = True) -> None:
        object.__setattr__(self, "kind", _check_kind(kind))
        object.__setattr__(self, "nullable", _check_flag("nullable", nullable))
        object.__setattr__(self, "required", _check_flag("required", required))

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("fields do not change once built: make a new one")

    def _key(self) -> Tuple[Any, ...]:
        return (self.kind, self.nullable, self.required)

    def __eq__(self, other: object) -> bool:
        return self._key() == other._key() if isinstance(other, Field) else NotImplemented

    def __hash__(self) -> int:
        return hash(self._key())

    def __repr__(self) -> str:
        extra = "".join(", {}={!r}".format(n, v) for n, v, default in (
            ("nullable", self.nullable, False), ("required", self.required, True)) if v != default)
        return "Field({!r}{})".format(self.kind, extra)


class ColumnProblem(NamedTuple):
    """A column that is not as the schema says: `problem` is "missing" (a required column the frame lacks),
    "extra" (a column the schema does not name, where others are not allowed), "kind" (a column of
    another kind: `expected` the field's kind, `found` the column's dtype) or "nulls" (missing values
    where none may be: `found` how many rows hold one)."""

    column: str
    problem: str
    expected: Any
    found: Any

    def describe(self) -> str:
        if self.problem == "missing":
            return "the column {!r} is missing".format(self.column)
        if self.problem == "extra":
            return "the column {!r} is not in the schema".format(self.column)
        if self.problem == "kind":
            return "the column {!r} is of dtype {}, not {}".format(self.column, self.found, self.expected)
        return "the column {!r} holds {} missing value{}".format(self.column, self.found,
                                                                "" if self.found == 1 else "s")


class SchemaReport(Report):
    """A report of the schema's rules (and of the NotNull rule of each column that may hold no missing value)
    with the column problems (`problems`) before them. `ok` when there is neither: no column problem, and
    no row failing the rules' tree (a rule under an Or may fail rows that the tree passes)."""

    def __init__(self, entries: Sequence[ReportEntry], rows: int, problems: Sequence[ColumnProblem],
                 cases: Optional[Any] = None) -> None:
        super().__init__(entries, rows, cases)
        self.problems = tuple(problems)

    @property
    def ok(self) -> bool:
        return not self.problems and (not self.entries or super().ok)

    @property
    def failing(self) -> Optional[int]:
        """How many rows fail a rule or hold a missing value where none may be (0 without rules)."""
        return self.entries[0].failing if self.entries else 0

    def summary(self) -> str:
        structural = [p for p in self.problems if p.problem != "nulls"]
        rules = super().summary() if self.entries else "{} rows; no rules".format(self.rows)
        if not structural:
            return rules
        return "{} column problem{}; {}".format(len(structural), "" if len(structural) == 1 else "s", rules)

    def table(self, width: int = 64) -> str:
        lines = ["column problems:"] + ["  " + p.describe() for p in self.problems] if self.problems else []
        if self.entries:
            lines.append(super().table(width))
        return "\n".join(lines)

    def __repr__(self) -> str:
        return "<SchemaReport: {}>".format(self.summary())


class SchemaError(ValidationError):
    """The frame does not fit the schema; `report` (a SchemaReport) says how."""


FieldLike = Union[Field, str, None]


class Schema:
    """Columns by name (a Field each, or just its kind), the rules the rows must pass, and whether the frame
    may have columns the schema does not name (`extra_columns`)."""

    def __init__(self, columns: Mapping[str, FieldLike], rules: Iterable[GenericRule] = (),
                 extra_columns: bool = False) -> None:
        if not isinstance(columns, Mapping):
            raise TypeError("a schema's columns are a mapping of names to fields, not {!r}".format(columns))
        fields: Dict[str, Field] = {}
        for name, field in columns.items():
            fields[quoting.check_column(name)] = field if isinstance(field, Field) else Field(field)
        if isinstance(rules, GenericRule) or not isinstance(rules, Iterable):
            raise TypeError("a schema's rules are a collection of rules, not {!r}".format(rules))
        checked = []
        for r in rules:
            if not isinstance(r, GenericRule):
                raise TypeError("a schema's rules are rules, not {!r}".format(r))
            checked.append(r)
        self.columns: Dict[str, Field] = fields
        self.rules: Tuple[GenericRule, ...] = tuple(checked)
        self.extra_columns = _check_flag("extra_columns", extra_columns)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Schema):
            return NotImplemented
        return (list(self.columns.items()), self.rules, self.extra_columns) == \
            (list(other.columns.items()), other.rules, other.extra_columns)

    __hash__ = None  # type: ignore[assignment]  # a schema may be changed

    def __repr__(self) -> str:
        return "Schema({!r}{}{})".format(
            self.columns, ", rules={!r}".format(list(self.rules)) if self.rules else "",
            ", extra_columns=True" if self.extra_columns else "")

    def to_dict(self) -> Dict[str, Any]:
        """The schema as plain data for a JSON or YAML file: see vostrel.common.rules.serialization."""
        from vostrel.common.rules import serialization
        return serialization.to_dict(self)

    # --- checking a frame -------------------------------------------------------------------------------

    def report(self, df: Any, first: int = 5, engine: Optional[str] = None, cases: int = CASES) -> SchemaReport:
        """The column problems of `df` and what fails each rule (and each column's NotNull, for the columns
        that may hold no missing value), in one report, with the first `cases` failure cases of each rule. `df` is a pandas, Dask or Polars frame (eager or
        lazy), each evaluated by its backend; with engine="duckdb", a pandas frame as DuckDB reads it:
        its columns' kinds from DuckDB's types, the rules as SQL."""
        if engine is not None and engine not in ENGINES:
            raise ValueError("engine is None (the frame's own) or one of {}, not {!r}".format(
                ", ".join(ENGINES), engine))
        kinds, dtypes = _duckdb_kinds(df) if engine == "duckdb" else _kinds(df)
        problems = self._column_problems(kinds, dtypes)
        nulls_of, evaluable, refused = self._rules_for(df, kinds)
        from vostrel.common.rules.library import And

        if evaluable:
            tree = And(*evaluable)
            if engine == "duckdb":
                from vostrel.common.rules import sql_report
                inner = sql_report.report(tree, df, first=first, cases=cases)
            else:
                inner = tree.report(df, first=first, cases=cases)
            entries, rows, found = list(inner.entries), inner.rows, inner._cases
            for entry in entries:
                column, counted = nulls_of.pop(id(entry.rule), (None, None)) if entry.depth == 1 else (None, None)
                count = entry.failing if counted == "failing" else entry.missing
                if column is not None and count:
                    problems.append(ColumnProblem(column, "nulls", False, count))
        else:
            entries, rows, found = [], _rows(df), None
        if refused:
            if not entries:
                entries = [ReportEntry(0, And(*[r for r, _ in refused]), None, None, (),
                                       "not evaluated: no rule of it could be")]
            entries += [ReportEntry(1, r, None, None, (), "not evaluated: " + error) for r, error in refused]
        return SchemaReport(entries, rows, problems, found)

    def _column_problems(self, kinds: Mapping[Any, Optional[str]], dtypes: Mapping[Any, Any]) -> List[ColumnProblem]:
        """The columns missing, extra or of another kind."""
        problems: List[ColumnProblem] = []
        for name, field in self.columns.items():
            if name not in kinds:
                if field.required:
                    problems.append(ColumnProblem(name, "missing", field.kind, None))
            elif not takes(field.kind, kinds[name]):
                problems.append(ColumnProblem(name, "kind", field.kind, dtypes[name]))
        if not self.extra_columns:
            problems += [ColumnProblem(str(c), "extra", None, dtypes[c]) for c in kinds if c not in self.columns]
        return problems

    def _rules_for(self, df: Any, kinds: Mapping[Any, Optional[str]]
                   ) -> Tuple[Dict[int, Tuple[str, str]], List[GenericRule], List[Tuple[GenericRule, str]]]:
        """Which rule counts the missing values of each column that may hold none (by the rule's id: the
        column, and whether its failing or its missing rows are those), the rules to evaluate on `df` (the
        schema's that can be, and a NotNull for each such column that none of them counts), and the others
        with the reason why not."""
        from vostrel.common.rules.library import NotNull

        evaluable: List[GenericRule] = []
        refused: List[Tuple[GenericRule, str]] = []
        for r in self.rules:
            try:
                check_columns(r, df)
                evaluable.append(r)
            except (MissingColumnsError, ColumnKindError) as e:
                refused.append((r, str(e).splitlines()[0]))
        # A leaf of the library about one column, among the schema's own rules, cannot decide exactly the
        # rows where that column is missing: its count of those is the column's count of missing values. (One
        # that compares the column with another is unknown where either is missing: it does not count.)
        counting: Dict[str, GenericRule] = {}
        for r in evaluable:
            if getattr(r, "rule_kind", None) in _UNKNOWN_WHERE_MISSING and not getattr(r, "compared_columns", ()):
                counting.setdefault(getattr(r, "column"), r)
        nulls_of: Dict[int, Tuple[str, str]] = {}
        not_null: List[GenericRule] = []
        for name, field in self.columns.items():
            if field.nullable or name not in kinds:
                continue
            if name in counting:
                nulls_of[id(counting[name])] = (name, "missing")
            else:
                not_null.append(NotNull(name))
                nulls_of[id(not_null[-1])] = (name, "failing")
        return nulls_of, not_null + evaluable, refused

    def validate(self, df: Any, engine: Optional[str] = None) -> Any:
        """`df` itself when it fits the schema; else SchemaError carrying the report. Where the columns fit,
        the rules are first evaluated as one mask, and the report made only when a row fails."""
        if engine is None and self._fits(df):
            return df
        report = self.report(df, engine=engine)
        if not report.ok:
            raise SchemaError(report)
        return df

    def _fits(self, df: Any) -> bool:
        """Whether the columns fit and every row passes every rule, as one mask: False where that is not
        known for sure (a rule that cannot be evaluated, or raises), which the report then says."""
        kinds, dtypes = _kinds(df)
        if self._column_problems(kinds, dtypes):
            return False
        _, evaluable, refused = self._rules_for(df, kinds)
        if refused:
            return False
        if not evaluable:
            return True
        from vostrel.common.rules.library import And

        try:
            return bool(for_frame(df).passes(And(*evaluable), df))
        except Exception:  # the report records the error of the rule that raised
            return False

    @classmethod
    def infer(cls, df: Any, engine: Optional[str] = None) -> "Schema":
        """A schema proposed from `df`: every column with the kind its dtype holds (None where it holds none
        of the kinds), nullable where it holds a missing value, required; no other columns; no rules."""
        kinds, _ = _duckdb_kinds(df) if engine == "duckdb" else _kinds(df)
        names = [quoting.check_column(c) for c in kinds]
        nullable = set()
        if names:
            from vostrel.common.rules.library import And, NotNull

            tree = And(*[NotNull(c) for c in names])
            if engine == "duckdb":
                from vostrel.common.rules import sql_report
                report = sql_report.report(tree, df, first=0)
            else:
                report = tree.report(df, first=0)
            nullable = {getattr(e.rule, "column") for e in report.entries[1:] if e.failing}
        return cls({c: Field(kinds[c], nullable=c in nullable) for c in names})


# --- in files ---------------------------------------------------------------------------------------------
# {"kind": "Schema", "columns": {name: kind, or {"kind": kind, "nullable": bool, "required": bool}},
#  "rules": [rule, ...], "extra_columns": bool}: a column of the defaults (not nullable, required) is
# written as its kind alone.

_FIELD_KEYS = ("kind", "nullable", "required")


def _dump(schema: Schema, writer: Any) -> Dict[str, Any]:
    columns: Dict[str, Any] = {}
    for name, field in schema.columns.items():
        plain = not field.nullable and field.required
        columns[name] = field.kind if plain else {"kind": field.kind, "nullable": field.nullable,
                                                  "required": field.required}
    return {"columns": columns, "rules": [writer.value(r, "rules[{}]".format(i)) for i, r in enumerate(schema.rules)],
            "extra_columns": schema.extra_columns}


def _load(fields: Mapping[str, Any], reader: Any, path: str) -> Schema:
    from vostrel.common.rules.serialization import RuleFormatError

    unknown = [k for k in fields if k not in ("columns", "rules", "extra_columns")]
    if unknown:
        raise RuleFormatError(path, "Schema has no field {}: its fields are 'columns', 'rules', "
                                    "'extra_columns'".format(", ".join(repr(k) for k in unknown)))
    columns = fields.get("columns", {})
    if not isinstance(columns, dict):
        raise RuleFormatError(path + ".columns", "an object of columns by name, not {!r}".format(columns))
    built: Dict[str, Field] = {}
    for name, data in columns.items():
        where = "{}.columns[{!r}]".format(path, name)
        if isinstance(data, dict):
            extra = [k for k in data if k not in _FIELD_KEYS]
            if extra:
                raise RuleFormatError(where, "a column has no field {}: its fields are {}".format(
                    ", ".join(repr(k) for k in extra), ", ".join(repr(k) for k in _FIELD_KEYS)))
            if "kind" not in data:
                raise RuleFormatError(where, "a column needs its \"kind\" (null for any)")
            args = (data["kind"], data.get("nullable", False), data.get("required", True))
        else:
            args = (data, False, True)
        try:
            built[name] = Field(*args)
        except (TypeError, ValueError) as e:
            raise RuleFormatError(where, str(e)) from e
    rules = fields.get("rules", [])
    if not isinstance(rules, list):
        raise RuleFormatError(path + ".rules", "a list of rules, not {!r}".format(rules))
    loaded = [reader.value(r, "{}.rules[{}]".format(path, i)) for i, r in enumerate(rules)]
    try:
        return Schema(built, loaded, fields.get("extra_columns", False))
    except (TypeError, ValueError) as e:
        raise RuleFormatError(path, "Schema: {}".format(e)) from e


def _register() -> None:
    from vostrel.common.rules import serialization

    serialization.register_kind("Schema", Schema, _dump, _load)


_register()


def _kinds(df: Any) -> Tuple[Dict[Any, Optional[str]], Mapping[Any, Any]]:
    """The frame's columns with the kind each dtype holds, and their dtypes, as the frame's backend says."""
    backend = for_frame(df)
    dtypes = backend.dtypes(df)
    return {c: backend.kind_of(d) for c, d in dtypes.items()}, dtypes


def _duckdb_kinds(df: Any) -> Tuple[Dict[Any, Optional[str]], Mapping[Any, Any]]:
    """The columns of the pandas frame `df` as DuckDB reads it, with the kind each of its types holds."""
    import duckdb

    from vostrel.common.rules.backends import sql

    con = duckdb.connect()
    try:
        # The whole frame (registering copies nothing): DuckDB reads an object column's type from its values.
        frame = df.copy(deep=False)
        frame.columns = [str(c) for c in frame.columns]
        con.register("frame", frame)
        described = con.execute("DESCRIBE SELECT * FROM frame").fetchall()
    finally:
        con.close()
    dtypes = {row[0]: row[1] for row in described}
    return {c: sql.kind_of(t) for c, t in dtypes.items()}, dtypes


def _rows(df: Any) -> int:
    """The frame's number of rows, for a report without rules."""
    if type(df).__module__.partition(".")[0] == "polars":
        lazy = df if type(df).__name__ == "LazyFrame" else df.lazy()
        import polars as pl
        return int(lazy.select(pl.len()).collect().item())
    return int(len(df))


__all__ = ["KINDS", "Field", "ColumnProblem", "Schema", "SchemaReport", "SchemaError", "takes"]
