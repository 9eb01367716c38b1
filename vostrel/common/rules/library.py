"""Ready-made rules: Compare, Between, NotNull, IsIn, Matches about one column, And, Or and Not about rules.

Missing values: a row passes a rule only where the rule is known to hold. A comparison with a missing value
is unknown, not true and not false; Not turns known-true into known-false and back and leaves unknown
unknown; And holds where every part is known to hold and fails where any part is known to fail; Or the other
way round. That is SQL's three-valued logic with WHERE keeping only the rows that are true, so the SQL text
is the plain condition, and the pandas text is written to give the same rows: every rule renders two masks,
where it holds and where it fails, each true only where that is known, and Not swaps them instead of
negating a mask that would have to carry the unknown rows.
"""
from __future__ import annotations

import abc
import datetime
import sys
from typing import (TYPE_CHECKING, Any, Dict, Iterable, Iterator, List, NoReturn, Optional, Sequence, Tuple, Union,
                    overload)

import pandas as pd

from vostrel.common.rules import quoting
from vostrel.common.rules.base import GenericRule
from vostrel.common.rules.quoting import BOOLEAN, Dialect, Value

if TYPE_CHECKING:
    from vostrel.common.rules._frames import Frame, FrameT
    from vostrel.common.rules.validation import Report
    from vostrel.metadata import DataFrameMeta

    if sys.version_info >= (3, 8):
        from typing import Literal
    else:
        from typing_extensions import Literal
    # The comparisons Compare takes: a type checker refuses "=>" where the rule is written.
    Operator = Literal["==", "!=", "<", "<=", ">", ">="]

SqlDialect = Union[str, Dialect]

# op: (the negation, the SQL operator)
OPERATORS = {
    "==": ("!=", "="),
    "!=": ("==", "<>"),
    "<": (">=", "<"),
    "<=": (">", "<="),
    ">": ("<=", ">"),
    ">=": ("<", ">="),
}


def _group(rule: GenericRule, text: str) -> str:
    """`text` as an operand of & or |: in parentheses unless it is one already."""
    return text if getattr(rule, "_atomic_text", False) else "(" + text + ")"


def _holds(rule: GenericRule, df_name: str) -> str:
    """The text of the mask where `rule` is known to hold. A rule from outside the library has only its own
    text: its rows with missing values are whatever that text makes of them."""
    if isinstance(rule, Rule):
        return rule.pandas_holds(df_name)
    return str(rule.to_pd_str(df_name=df_name))


def _fails(rule: GenericRule, df_name: str) -> str:
    if isinstance(rule, Rule):
        return rule.pandas_fails(df_name)
    return "~({})".format(rule.to_pd_str(df_name=df_name))


def _sql(rule: GenericRule, sql_dialect: SqlDialect) -> str:
    if isinstance(rule, Rule):
        return rule.to_sql(sql_dialect)
    return str(rule.to_sql_str())


class Rule(GenericRule):
    """The base of the library's rules, and of rules written to compose with them.

    A subclass renders two pandas masks, where the rule is known to hold (`pandas_holds`) and where it is
    known to fail (`pandas_fails`), and its SQL condition (`to_sql`); `to_pd_str` is the first mask, and
    `to_sql_str` the condition in DuckDB's dialect. Rules compose with &, | and ~, answer the columns they
    name (`columns`), and give their mask (`mask`), a report (`report`) and a checked frame (`validate`)
    after checking those columns against the frame.
    """

    @abc.abstractmethod
    def pandas_holds(self, df_name: str) -> str:
        """The text of a mask over frame `df_name`, true exactly where the rule is known to hold."""

    @abc.abstractmethod
    def pandas_fails(self, df_name: str) -> str:
        """The text of a mask over frame `df_name`, true exactly where the rule is known not to hold."""

    @abc.abstractmethod
    def to_sql(self, dialect: SqlDialect = "duckdb") -> str:
        """The SQL condition, true where the rule holds, false where it fails and NULL where it is unknown."""

    def pandas_decided(self, df_name: str) -> Optional[str]:
        """The text of a mask true exactly where the rule is known to hold or to fail, when that is cheaper
        than `pandas_fails` (a report then takes the rows that fail as the decided ones where it does not
        hold); None to have `pandas_fails` evaluated."""
        return None

    def to_pd_str(self, df_name: str) -> str:
        return self.pandas_holds(df_name)

    def to_sql_str(self) -> str:
        return self.to_sql("duckdb")

    @property
    def columns(self) -> Tuple[str, ...]:
        """The columns the rule names, each once, in the order they appear."""
        seen: Dict[str, None] = {}
        for child in self.get_children():
            if isinstance(child, Rule):
                for name in child.columns:
                    seen.setdefault(name, None)
        return tuple(seen)

    def arguments(self) -> Tuple[Any, ...]:
        """What the rule is built from, as its constructor takes it: the repr shows it and the hash is made
        of it (rules that compare equal have equal arguments, so they hash equal)."""
        return ()

    def __repr__(self) -> str:
        return "{}({})".format(type(self).__name__, ", ".join(repr(a) for a in self.arguments()))

    def __hash__(self) -> int:  # type: ignore[override]  # the base class's rules are unhashable
        return hash((type(self), self.arguments()))

    def __len__(self) -> int:
        return sum(len(child) for child in self.get_children()) or 1

    def __and__(self, other: object) -> "And":
        if not isinstance(other, GenericRule):
            return NotImplemented
        return And(*_parts(And, self), *_parts(And, other))

    def __rand__(self, other: object) -> "And":
        if not isinstance(other, GenericRule):
            return NotImplemented
        return And(*_parts(And, other), *_parts(And, self))

    def __or__(self, other: object) -> "Or":
        if not isinstance(other, GenericRule):
            return NotImplemented
        return Or(*_parts(Or, self), *_parts(Or, other))

    def __ror__(self, other: object) -> "Or":
        if not isinstance(other, GenericRule):
            return NotImplemented
        return Or(*_parts(Or, other), *_parts(Or, self))

    def __invert__(self) -> "Rule":
        return Not(self)

    def __bool__(self) -> NoReturn:
        # `a or b` would be a alone and `a and b` b alone, silently.
        raise TypeError("{!r} has no truth value: combine rules with &, | and ~, not with and, or and not"
                        .format(self))

    @overload
    def mask(self, df: pd.DataFrame) -> pd.Series[bool]: ...

    @overload
    def mask(self, df: Frame) -> Any: ...

    def mask(self, df: Any) -> Any:
        """The rule's mask over `df` (pandas or Dask): a bool series, true where the rule holds. The columns
        the rules name are checked first (MissingColumnsError, ColumnKindError)."""
        from vostrel.common.rules import validation
        return validation.mask(self, df)

    def report(self, df: Any, first: int = 5) -> "Report":
        """What fails over `df`, rule by rule: see vostrel.common.rules.validation.report."""
        from vostrel.common.rules import validation
        return validation.report(self, df, first=first)

    def validate(self, df: FrameT) -> FrameT:
        """`df` itself when every row passes the rule; else ValidationError carrying the report."""
        from vostrel.common.rules import validation
        return validation.validate(self, df)


def _parts(kind: type, rule: GenericRule) -> Tuple[GenericRule, ...]:
    """The operands `rule` gives an And or Or made with & or |: its own parts when it is one of that kind."""
    if type(rule) is kind:
        return tuple(rule.get_children())
    return (rule,)


class _Frozen:
    """Library rules are values: they hash, so they do not change once built (set_meta aside)."""

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("{} rules do not change once built: make a new one".format(type(self).__name__))

    def __delattr__(self, name: str) -> None:
        raise AttributeError("{} rules do not change once built: make a new one".format(type(self).__name__))


class ColumnRule(Rule):
    """A rule about one column, named by a str; the name is checked when the rule is built."""

    column: str

    def __init__(self, column: str) -> None:
        super().__init__()
        object.__setattr__(self, "column", quoting.check_column(column))

    def get_children(self) -> Tuple[GenericRule, ...]:
        return ()

    def arguments(self) -> Tuple[Any, ...]:
        return (self.column,)

    @property
    def columns(self) -> Tuple[str, ...]:
        return (self.column,)

    def set_meta(self, df_meta: "DataFrameMeta") -> None:
        # The leaves keep what the tree is given (DataFrameMeta compares by value, so equal rules given equal
        # metadata stay equal); the base class hands it down to them.
        object.__setattr__(self, "df_meta", df_meta)

    def _column(self, df_name: str) -> str:
        return quoting.pandas_column(df_name, self.column)

    def _known(self, df_name: str, condition: str) -> str:
        """`condition` where the column has a value, false where it is missing."""
        return "({}.notnull() & ({}))".format(self._column(df_name), condition)

    def _operand(self, df_name: str, kind: str) -> str:
        # A boolean column with missing values is an object column in pandas; the nullable boolean dtype
        # reads it as booleans on every engine, and refuses a column that holds anything else (Dask, for
        # one, turns object columns into text by default).
        column = self._column(df_name)
        return column + ".astype('boolean')" if kind == BOOLEAN else column


class _Leaf(_Frozen, ColumnRule):
    # The library's leaves render a parenthesised condition or a method call: an operand as it is.
    _atomic_text = True

    def pandas_decided(self, df_name: str) -> Optional[str]:
        # A leaf about a column is unknown exactly where the column's value is missing.
        return "{}.notnull()".format(self._column(df_name))


class Compare(_Leaf):
    """Holds where `column` compared with `value` by `op` (==, !=, <, <=, > or >=) is true.

    `value` is a bool, a number, a str, a date or a naive timestamp; a missing value is refused (NotNull is
    the rule about those). Where the column's value is missing the comparison is unknown."""

    op: Operator
    value: Value

    def __init__(self, column: str, op: Operator, value: Value) -> None:
        super().__init__(column)
        # Looked up as the plain str it holds: a subclass's __eq__ and __hash__ do not decide the operator.
        text = quoting.exact_str(op) if issubclass(type(op), str) else None
        if text not in OPERATORS:
            raise ValueError("unknown comparison {!r}: one of {}".format(op if text is None else text,
                                                                       ", ".join(OPERATORS)))
        object.__setattr__(self, "op", text)
        object.__setattr__(self, "value", quoting.check_value(value))

    def arguments(self) -> Tuple[Any, ...]:
        return (self.column, self.op, self.value)

    @property
    def kind(self) -> str:
        """The kind of value the column is compared with (quoting.NUMBER, TEXT, BOOLEAN or TIME)."""
        return quoting.value_kind(self.value)

    def _text(self, df_name: str, op: str) -> str:
        operand, literal = self._operand(df_name, self.kind), quoting.pandas_literal(self.value)
        if self.kind == quoting.TEXT and op in ("==", "!="):
            # pandas-on-Spark 4.3 answers == and != between a column of pandas' string dtype and a str by
            # their dtypes alone (no row equal, every row unequal); membership compares the values.
            return self._known(df_name, "{}{}.isin([{}])".format("" if op == "==" else "~", operand, literal))
        return self._known(df_name, "{} {} {}".format(operand, op, literal))

    def pandas_holds(self, df_name: str) -> str:
        return self._text(df_name, self.op)

    def pandas_fails(self, df_name: str) -> str:
        return self._text(df_name, OPERATORS[self.op][0])

    def to_sql(self, dialect: SqlDialect = "duckdb") -> str:
        d = quoting.dialect(dialect)
        return "{} {} {}".format(d.identifier(self.column), OPERATORS[self.op][1], d.literal(self.value))


def _ordered(value: Value) -> Any:
    """A key that orders dates and timestamps together."""
    if isinstance(value, datetime.date):
        return pd.Timestamp(value.isoformat())
    return value


class Between(_Leaf):
    """Holds where `column` lies between `low` and `high`, both included (as pandas' between and SQL's
    BETWEEN): numbers, texts, or dates and timestamps, `low` not above `high`."""

    low: Value
    high: Value

    def __init__(self, column: str, low: Value, high: Value) -> None:
        super().__init__(column)
        low, high = quoting.check_value(low), quoting.check_value(high)
        kinds = {quoting.value_kind(low), quoting.value_kind(high)}
        if len(kinds) > 1 or BOOLEAN in kinds:
            raise TypeError("Between needs two numbers, two texts or two dates or timestamps, not {!r} and {!r}"
                            .format(low, high))
        if _ordered(low) > _ordered(high):
            raise ValueError("Between({!r}, {!r}, {!r}): the low end is above the high end".format(
                self.column, low, high))
        object.__setattr__(self, "low", low)
        object.__setattr__(self, "high", high)

    def arguments(self) -> Tuple[Any, ...]:
        return (self.column, self.low, self.high)

    @property
    def kind(self) -> str:
        return quoting.value_kind(self.low)

    def pandas_holds(self, df_name: str) -> str:
        c = self._column(df_name)
        return self._known(df_name, "({} >= {}) & ({} <= {})".format(
            c, quoting.pandas_literal(self.low), c, quoting.pandas_literal(self.high)))

    def pandas_fails(self, df_name: str) -> str:
        c = self._column(df_name)
        return self._known(df_name, "({} < {}) | ({} > {})".format(
            c, quoting.pandas_literal(self.low), c, quoting.pandas_literal(self.high)))

    def to_sql(self, dialect: SqlDialect = "duckdb") -> str:
        d = quoting.dialect(dialect)
        return "{} BETWEEN {} AND {}".format(d.identifier(self.column), d.literal(self.low), d.literal(self.high))


class NotNull(_Leaf):
    """Holds where `column` has a value: not None, NaN, NaT or NA. Always known."""

    def pandas_holds(self, df_name: str) -> str:
        return "{}.notnull()".format(self._column(df_name))

    def pandas_fails(self, df_name: str) -> str:
        return "{}.isnull()".format(self._column(df_name))

    def pandas_decided(self, df_name: str) -> Optional[str]:
        return None  # always decided; isnull is as cheap

    def to_sql(self, dialect: SqlDialect = "duckdb") -> str:
        return "{} IS NOT NULL".format(quoting.dialect(dialect).identifier(self.column))


class IsIn(_Leaf):
    """Holds where `column` equals one of `values`: at least one, all of one kind (numbers, texts, booleans,
    or dates and timestamps), none missing."""

    values: Tuple[Value, ...]

    def __init__(self, column: str, values: Iterable[Value]) -> None:
        super().__init__(column)
        if isinstance(values, (str, bytes)) or not isinstance(values, Iterable):
            raise TypeError("IsIn takes a collection of values, not {!r}".format(values))
        given = [quoting.check_value(v) for v in values]
        if not given:
            raise ValueError("IsIn({!r}, ...) needs at least one value".format(self.column))
        kinds = {quoting.value_kind(v) for v in given}
        if len(kinds) > 1:
            raise TypeError("IsIn needs values of one kind, not {}".format(" and ".join(sorted(kinds))))
        checked: List[Value] = []
        seen: List[Any] = []
        for v in given:  # each once, in the order given; a date and the timestamp of its midnight are one
            key = _ordered(v)
            if key not in seen:
                seen.append(key)
                checked.append(v)
        object.__setattr__(self, "values", tuple(checked))

    def arguments(self) -> Tuple[Any, ...]:
        return (self.column, self.values)

    def __repr__(self) -> str:
        return "IsIn({!r}, {!r})".format(self.column, list(self.values))

    @property
    def kind(self) -> str:
        return quoting.value_kind(self.values[0])

    def _isin(self, df_name: str) -> str:
        return "{}.isin([{}])".format(self._operand(df_name, self.kind),
                                      ", ".join(quoting.pandas_literal(v) for v in self.values))

    def pandas_holds(self, df_name: str) -> str:
        return self._known(df_name, self._isin(df_name))

    def pandas_fails(self, df_name: str) -> str:
        return self._known(df_name, "~" + self._isin(df_name))

    def to_sql(self, dialect: SqlDialect = "duckdb") -> str:
        d = quoting.dialect(dialect)
        return "{} IN ({})".format(d.identifier(self.column), ", ".join(d.literal(v) for v in self.values))


class Matches(_Leaf):
    """Holds where the whole text of `column` matches the regular expression `pattern`.

    Patterns keep to the syntax that Python's re, DuckDB's engine and Spark's (Java's) read alike: literal
    characters, '.', classes [a-z] and [^...], groups (...) and (?:...), alternatives |, repetitions * + ?
    {m} {m,} {m,n} (and their lazy forms), and backslash before punctuation. Anchors, \\d \\w \\s and the
    like, flags, look-arounds and references are refused: the engines read them differently or only one
    knows them."""

    pattern: str

    def __init__(self, column: str, pattern: str) -> None:
        super().__init__(column)
        object.__setattr__(self, "pattern", quoting.check_pattern(pattern))

    def arguments(self) -> Tuple[Any, ...]:
        return (self.column, self.pattern)

    @property
    def kind(self) -> str:
        return quoting.TEXT

    def _match(self, df_name: str) -> str:
        # The group keeps an alternative whole: pandas' matching of pyarrow strings adds its own anchors.
        # pandas-on-Spark's text accessor has no fullmatch, only match, anchored at the start alone; its
        # text may be matched by Python's re or by RE2 (pyarrow's), which read $ differently (Python's also
        # matches before a final newline) and share no other end anchor. With one character appended to
        # the text, the pattern followed by that character and $ matches where the pattern matches the
        # whole text, in either engine.
        column, group = self._column(df_name), "(?:" + self.pattern + ")"
        return "({c}.str.fullmatch({whole!r}, na=False) if hasattr({c}.str, 'fullmatch') else " \
               "({c} + '!').str.match({ended!r}, na=False))".format(c=column, whole=group, ended=group + "!$")

    def pandas_holds(self, df_name: str) -> str:
        return self._known(df_name, self._match(df_name))

    def pandas_fails(self, df_name: str) -> str:
        # A value that is not a text (in an object column) does not match.
        return self._known(df_name, "~" + self._match(df_name))

    def to_sql(self, dialect: SqlDialect = "duckdb") -> str:
        d = quoting.dialect(dialect)
        return d.full_match(d.identifier(self.column), self.pattern)


def _check_rules(kind: str, rules: Sequence[object]) -> Tuple[GenericRule, ...]:
    checked: List[GenericRule] = []
    for r in rules:
        if not isinstance(r, GenericRule):
            raise TypeError("{} combines rules, not {}".format(kind, type(r).__name__))
        checked.append(r)
    return tuple(checked)


class And(_Frozen, Rule):
    """Holds where every rule holds; fails where any fails."""

    rules: Tuple[GenericRule, ...]

    def __init__(self, *rules: GenericRule) -> None:
        super().__init__()
        if not rules:
            raise ValueError("And needs at least one rule")
        object.__setattr__(self, "rules", _check_rules("And", rules))

    def get_children(self) -> Tuple[GenericRule, ...]:
        return self.rules

    def arguments(self) -> Tuple[Any, ...]:
        return self.rules

    def pandas_holds(self, df_name: str) -> str:
        return " & ".join(_group(r, _holds(r, df_name)) for r in self.rules)

    def pandas_fails(self, df_name: str) -> str:
        return " | ".join(_group(r, _fails(r, df_name)) for r in self.rules)

    def to_sql(self, dialect: SqlDialect = "duckdb") -> str:
        return " AND ".join("({})".format(_sql(r, dialect)) for r in self.rules)

    @staticmethod
    def combine(results: Sequence[Tuple[Any, Any]]) -> Tuple[Any, Any]:
        """(holds, fails) of the whole from those of the parts."""
        holds, fails = results[0]
        for h, f in results[1:]:
            holds, fails = holds & h, fails | f
        return holds, fails


class Or(_Frozen, Rule):
    """Holds where any rule holds; fails where every rule fails."""

    rules: Tuple[GenericRule, ...]

    def __init__(self, *rules: GenericRule) -> None:
        super().__init__()
        if not rules:
            raise ValueError("Or needs at least one rule")
        object.__setattr__(self, "rules", _check_rules("Or", rules))

    def get_children(self) -> Tuple[GenericRule, ...]:
        return self.rules

    def arguments(self) -> Tuple[Any, ...]:
        return self.rules

    def pandas_holds(self, df_name: str) -> str:
        return " | ".join(_group(r, _holds(r, df_name)) for r in self.rules)

    def pandas_fails(self, df_name: str) -> str:
        return " & ".join(_group(r, _fails(r, df_name)) for r in self.rules)

    def to_sql(self, dialect: SqlDialect = "duckdb") -> str:
        return " OR ".join("({})".format(_sql(r, dialect)) for r in self.rules)

    @staticmethod
    def combine(results: Sequence[Tuple[Any, Any]]) -> Tuple[Any, Any]:
        holds, fails = results[0]
        for h, f in results[1:]:
            holds, fails = holds | h, fails & f
        return holds, fails


class Not(_Frozen, Rule):
    """Holds where `rule` is known to fail, fails where it is known to hold; unknown stays unknown."""

    rule: GenericRule

    def __init__(self, rule: GenericRule) -> None:
        super().__init__()
        object.__setattr__(self, "rule", _check_rules("Not", (rule,))[0])

    def get_children(self) -> Tuple[GenericRule, ...]:
        return (self.rule,)

    def arguments(self) -> Tuple[Any, ...]:
        return (self.rule,)

    def pandas_holds(self, df_name: str) -> str:
        return _fails(self.rule, df_name)

    def pandas_fails(self, df_name: str) -> str:
        return _holds(self.rule, df_name)

    def to_sql(self, dialect: SqlDialect = "duckdb") -> str:
        return "NOT ({})".format(_sql(self.rule, dialect))

    def __invert__(self) -> Rule:
        # Not(Not(r)) keeps the rows r keeps: ~ gives r back (a rule from outside the library stays wrapped,
        # since its own negation may treat missing values otherwise).
        return self.rule if isinstance(self.rule, Rule) else Not(self)

    @staticmethod
    def combine(results: Sequence[Tuple[Any, Any]]) -> Tuple[Any, Any]:
        holds, fails = results[0]
        return fails, holds


def walk(rule: GenericRule, depth: int = 0) -> Iterator[Tuple[int, GenericRule]]:
    """(depth, rule) of `rule` and every rule below it, depth first, parents before their children. A rule
    that is among its own descendants is refused (ValueError)."""
    path: List[int] = []

    def visit(node: GenericRule, level: int) -> Iterator[Tuple[int, GenericRule]]:
        if id(node) in path:
            raise ValueError("{!r} is among its own descendants".format(node))
        yield level, node
        children = node.get_children() or ()
        path.append(id(node))
        for child in children:
            yield from visit(child, level + 1)
        path.pop()

    return visit(rule, depth)


__all__ = ["Rule", "ColumnRule", "Compare", "Between", "NotNull", "IsIn", "Matches", "And", "Or", "Not",
           "OPERATORS", "walk"]
