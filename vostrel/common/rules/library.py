"""Ready-made rules: Compare, Between, NotNull, IsIn, Matches about one column, And, Or and Not about rules.

Missing values: a row passes a rule only where the rule is known to hold. A comparison with a missing value
is unknown, not true and not false; Not turns known-true into known-false and back and leaves unknown
unknown; And holds where every part is known to hold and fails where any part is known to fail; Or the other
way round. That is SQL's three-valued logic with WHERE keeping only the rows that are true, so the SQL text
is the plain condition; the other engines get the same rows from two masks that every rule defines here,
where it holds and where it fails, each true only where that is known, and Not swaps them instead of
negating a mask that would have to carry the unknown rows.

A rule is data: its kind (`rule_kind`) and its checked arguments. What a kind means in an engine's terms is
written once per engine, in vostrel.common.rules.backends; `masks` and `combine` below say, in terms every
backend answers, how the two masks of a rule come from its condition and from its parts' masks.
"""
from __future__ import annotations

import abc
import datetime
import sys
from typing import (TYPE_CHECKING, Any, ClassVar, Dict, Iterable, List, NoReturn, Optional, Sequence, Tuple,
                    Union, overload)

from vostrel.common.rules import quoting, validation
from vostrel.common.rules.backends import backend, for_frame
from vostrel.common.rules.backends import pandas as pandas_text
from vostrel.common.rules.backends import sql
from vostrel.common.rules.base import GenericRule
from vostrel.common.rules.quoting import BOOLEAN, Column, Dialect, Value
from vostrel.common.rules.tree import walk

if TYPE_CHECKING:
    import pandas as pd

    from vostrel.common.rules._frames import AnyFrameT, Frame
    from vostrel.common.rules.validation import Report
    from vostrel.metadata import DataFrameMeta

    if sys.version_info >= (3, 8):
        from typing import Literal
    else:
        from typing_extensions import Literal
    # The comparisons Compare takes: a type checker refuses "=>" where the rule is written.
    Operator = Literal["==", "!=", "<", "<=", ">", ">="]

SqlDialect = Union[str, Dialect]

# op: its negation
OPERATORS = {
    "==": "!=",
    "!=": "==",
    "<": ">=",
    "<=": ">",
    ">": "<=",
    ">=": "<",
}


def _operand(value: object) -> Union[Value, Column]:
    """A rule's value: a Column (or a subclass's) as a plain Column, anything else checked as a value."""
    return quoting.exact_column(value) if isinstance(value, Column) else quoting.check_value(value)


def _referenced(values: Iterable[object]) -> Tuple[str, ...]:
    """The names of the columns among a rule's values."""
    return tuple(v.name for v in values if isinstance(v, Column))


class Rule(GenericRule):
    """The base of the library's rules, and of rules written to compose with them.

    A subclass renders two pandas masks, where the rule is known to hold (`pandas_holds`) and where it is
    known to fail (`pandas_fails`), and its SQL condition (`to_sql`); `to_pd_str` is the first mask, and
    `to_sql_str` the condition in DuckDB's dialect. Rules compose with &, | and ~, answer the columns they
    name (`columns`), and give their mask (`mask`), a report (`report`) and a checked frame (`validate`)
    after checking those columns against the frame. A subclass may also give its Polars expression
    (`to_polars()`, true where the rule holds), which Polars frames then evaluate.
    """

    # The kind of rule, which each backend renders; None for a rule written outside the library, whose
    # own methods render it.
    rule_kind: ClassVar[Optional[str]] = None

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

    def to_dict(self) -> Dict[str, Any]:
        """The rule tree as plain data for a JSON or YAML file: see vostrel.common.rules.serialization."""
        from vostrel.common.rules import serialization
        return serialization.to_dict(self)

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

    @overload
    def mask(self, df: Any) -> Any: ...

    def mask(self, df: Any) -> Any:
        """The rule's mask over `df` (pandas, Dask or Polars): a bool series, true where the rule holds. The
        columns the rules name are checked first (MissingColumnsError, ColumnKindError)."""
        return validation.mask(self, df)

    def filter(self, df: Any) -> Any:
        """The rows of `df` where the rule holds. pandas and Dask frames are filtered by the base class
        (the rule's pandas text); other engines' frames by their backend, after the columns are checked."""
        engine = for_frame(df)
        own = getattr(engine, "filter", None)
        if own is None:
            # The same rows as the base class's, by the backend's kept evaluation where it has one.
            kept = getattr(engine, "rows", None)
            found = None if kept is None else kept(self, df)
            return super().filter(df) if found is None else found
        validation.check_columns(self, df)
        return own(self, df)

    def report(self, df: Any, first: int = 5, cases: int = validation.CASES) -> "Report":
        """What fails over `df`, rule by rule, and the first `cases` failing rows of each leaf with their
        values (`failure_cases()`): see vostrel.common.rules.validation.report."""
        return validation.report(self, df, first=first, cases=cases)

    def failing(self, df: Any) -> Any:
        """The rows of `df` that do not pass the rule (known to fail, or unknown for missing values), as a
        frame of the same engine keeping its index labels: the rows `filter` drops."""
        return validation.failing(self, df)

    def validate(self, df: AnyFrameT) -> AnyFrameT:
        """`df` itself when every row passes the rule; else ValidationError carrying the report."""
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


class _Library(Rule):
    """A rule of the library: every engine's text or expression comes from that engine's backend."""

    def pandas_holds(self, df_name: str) -> str:
        return pandas_text.texts(self, df_name)[0]

    def pandas_fails(self, df_name: str) -> str:
        return pandas_text.texts(self, df_name)[1]

    def to_sql(self, dialect: SqlDialect = "duckdb", table: Optional[str] = None) -> str:
        """The SQL condition. A tree holding Unique compares rows with the other rows of `table` (the name
        the query's FROM reads), by a subquery; without `table` it is refused (ValueError)."""
        return sql.render(self, dialect, table)

    def to_polars(self, schema: Any = None) -> Any:
        """The polars.Expr true where the rule holds and false elsewhere (never null). With the `schema` of
        the frame (a mapping of column names to dtypes, or the frame itself), the expression is the one
        `mask` evaluates; without it, the columns' dtypes are read as the data comes."""
        return backend("polars").expression(self, schema)

    @abc.abstractmethod
    def masks(self, engine: Any) -> Tuple[Any, Any]:
        """(where the rule is known to hold, where it is known to fail), in the terms of `engine`: a
        backend's renderer, which answers masks(rule), condition(rule, negated), known(rule, mask),
        all_of(parts) and any_of(parts)."""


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


class _Leaf(_Frozen, ColumnRule, _Library):
    # The library's leaves render a parenthesised condition or a method call: an operand as it is.
    _atomic_text = True

    def masks(self, engine: Any) -> Tuple[Any, Any]:
        # A condition about a column is unknown exactly where the column's value is missing.
        return (engine.known(self, engine.condition(self, False)), engine.known(self, engine.condition(self, True)))

    def pandas_decided(self, df_name: str) -> Optional[str]:
        return pandas_text.present(self, df_name)


class Compare(_Leaf):
    """Holds where `column` compared with `value` by `op` (==, !=, <, <=, > or >=) is true.

    `value` is a bool, a number, a str, a date or a naive timestamp, or another column of the row
    (`Column(name)`); a missing value is refused (NotNull is the rule about those). Where the column's value
    is missing (or the other column's) the comparison is unknown."""

    rule_kind = "compare"
    op: Operator
    value: Union[Value, Column]

    def __init__(self, column: str, op: Operator, value: Union[Value, Column]) -> None:
        super().__init__(column)
        # Looked up as the plain str it holds: a subclass's __eq__ and __hash__ do not decide the operator.
        text = quoting.exact_str(op) if issubclass(type(op), str) else None
        if text not in OPERATORS:
            raise ValueError("unknown comparison {!r}: one of {}".format(op if text is None else text,
                                                                       ", ".join(OPERATORS)))
        object.__setattr__(self, "op", text)
        object.__setattr__(self, "value", _operand(value))

    def arguments(self) -> Tuple[Any, ...]:
        return (self.column, self.op, self.value)

    @property
    def columns(self) -> Tuple[str, ...]:
        return tuple(dict.fromkeys((self.column,) + _referenced((self.value,))))

    @property
    def compared_columns(self) -> Tuple[str, ...]:
        """The other columns the column is compared with (Column values)."""
        return _referenced((self.value,))

    @property
    def kind(self) -> Optional[str]:
        """The kind of value the column is compared with (quoting.NUMBER, TEXT, BOOLEAN or TIME); None when
        it is compared with another column, whose dtype decides."""
        return None if isinstance(self.value, Column) else quoting.value_kind(self.value)

    def operator(self, negated: bool) -> str:
        """The comparison that holds where the rule does, or (`negated`) where it fails."""
        return OPERATORS[self.op] if negated else self.op


def _ordered(value: Value) -> Any:
    """A key that orders dates and timestamps together: a date as the timestamp of its midnight."""
    if isinstance(value, datetime.date) and not isinstance(value, datetime.datetime):
        return datetime.datetime(value.year, value.month, value.day)
    return value


class Between(_Leaf):
    """Holds where `column` lies between `low` and `high`, both included (as pandas' between and SQL's
    BETWEEN): numbers, texts, or dates and timestamps, `low` not above `high`. Either end may be another
    column of the row (`Column(name)`); where it is missing, the rule is unknown."""

    rule_kind = "between"
    low: Union[Value, Column]
    high: Union[Value, Column]

    def __init__(self, column: str, low: Union[Value, Column], high: Union[Value, Column]) -> None:
        super().__init__(column)
        low, high = _operand(low), _operand(high)
        literals = [v for v in (low, high) if not isinstance(v, Column)]
        kinds = {quoting.value_kind(v) for v in literals}
        if len(kinds) > 1 or BOOLEAN in kinds:
            raise TypeError("Between needs two numbers, two texts or two dates or timestamps, not {!r} and {!r}"
                            .format(low, high))
        if len(literals) == 2 and _ordered(literals[0]) > _ordered(literals[1]):
            raise ValueError("Between({!r}, {!r}, {!r}): the low end is above the high end".format(
                self.column, low, high))
        object.__setattr__(self, "low", low)
        object.__setattr__(self, "high", high)

    def arguments(self) -> Tuple[Any, ...]:
        return (self.column, self.low, self.high)

    @property
    def columns(self) -> Tuple[str, ...]:
        return tuple(dict.fromkeys((self.column,) + _referenced((self.low, self.high))))

    @property
    def compared_columns(self) -> Tuple[str, ...]:
        """The other columns the column is compared with (Column bounds)."""
        return _referenced((self.low, self.high))

    @property
    def kind(self) -> Optional[str]:
        """The kind of the bounds that are values; None when both are columns, whose dtypes decide."""
        literals = [v for v in (self.low, self.high) if not isinstance(v, Column)]
        return quoting.value_kind(literals[0]) if literals else None


class NotNull(_Leaf):
    """Holds where `column` has a value: not None, NaN, NaT or NA. Always known."""

    rule_kind = "not_null"

    def masks(self, engine: Any) -> Tuple[Any, Any]:
        return engine.condition(self, False), engine.condition(self, True)

    def pandas_decided(self, df_name: str) -> Optional[str]:
        return None  # always decided; the failing mask is as cheap


class IsNull(_Leaf):
    """Holds where `column` has no value: None, NaN, NaT or NA. Always known."""

    rule_kind = "is_null"

    def masks(self, engine: Any) -> Tuple[Any, Any]:
        return engine.condition(self, False), engine.condition(self, True)

    def pandas_decided(self, df_name: str) -> Optional[str]:
        return None  # always decided


class IsIn(_Leaf):
    """Holds where `column` equals one of `values`: at least one, all of one kind (numbers, texts, booleans,
    or dates and timestamps), none missing."""

    rule_kind = "is_in"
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


class Matches(_Leaf):
    """Holds where the whole text of `column` matches the regular expression `pattern`.

    Patterns keep to the syntax that Python's re, DuckDB's engine, Spark's (Java's) and Polars' read alike:
    literal characters, '.', classes [a-z] and [^...], groups (...) and (?:...), alternatives |, repetitions
    * + ? {m} {m,} {m,n} (and their lazy forms), and backslash before punctuation. Anchors, \\d \\w \\s and
    the like, flags, look-arounds and references are refused: the engines read them differently or only
    one knows them. A value that is not a text (in an object column) does not match."""

    rule_kind = "matches"
    pattern: str

    def __init__(self, column: str, pattern: str) -> None:
        super().__init__(column)
        object.__setattr__(self, "pattern", quoting.check_pattern(pattern))

    def arguments(self) -> Tuple[Any, ...]:
        return (self.column, self.pattern)

    @property
    def kind(self) -> str:
        return quoting.TEXT


class Unique(_Frozen, _Library):
    """Holds where no other row has the same values in `columns`; fails where another row has them.

    Not a condition about one row: every engine compares the row with the others (pandas' duplicated,
    a count per key on Dask, a subquery in SQL, a window in Polars), and `to_sql` needs the table. A row
    with a missing value in any of the columns is unknown: whether it equals another row is as unknown as
    a comparison with a missing value, so it neither passes Unique nor Not(Unique); NotNull says whether
    the values are there. (SQL's UNIQUE constraint lets such rows through, pandas' duplicated counts
    missing values as equal: neither is the three-valued reading.)"""

    rule_kind = "unique"
    _atomic_text = True
    keys: Tuple[str, ...]

    def __init__(self, *columns: str) -> None:
        super().__init__()
        if not columns:
            raise ValueError("Unique needs at least one column")
        checked = tuple(quoting.check_column(c) for c in columns)
        if len(set(checked)) != len(checked):
            raise ValueError("Unique names a column twice: {}".format(", ".join(repr(c) for c in checked)))
        object.__setattr__(self, "keys", checked)

    def get_children(self) -> Tuple[GenericRule, ...]:
        return ()

    def arguments(self) -> Tuple[Any, ...]:
        return self.keys

    @property
    def columns(self) -> Tuple[str, ...]:
        return self.keys

    def set_meta(self, df_meta: "DataFrameMeta") -> None:
        object.__setattr__(self, "df_meta", df_meta)

    def masks(self, engine: Any) -> Tuple[Any, Any]:
        # Known exactly where every key column has a value.
        return (engine.known(self, engine.condition(self, False)), engine.known(self, engine.condition(self, True)))

    def pandas_decided(self, df_name: str) -> Optional[str]:
        return pandas_text.present(self, df_name)


def _check_rules(kind: str, rules: Sequence[object]) -> Tuple[GenericRule, ...]:
    checked: List[GenericRule] = []
    for r in rules:
        if not isinstance(r, GenericRule):
            raise TypeError("{} combines rules, not {}".format(kind, type(r).__name__))
        checked.append(r)
    return tuple(checked)


Parts = Sequence[Tuple[GenericRule, Tuple[Any, Any]]]


class _Composite(_Frozen, _Library):
    """A rule about rules: its two masks are combined from its parts' (`combine`), which a report also
    uses on masks it has evaluated."""

    def masks(self, engine: Any) -> Tuple[Any, Any]:
        return self.combine(engine, [(r, engine.masks(r)) for r in self.get_children()])

    @abc.abstractmethod
    def combine(self, engine: Any, parts: Parts) -> Tuple[Any, Any]:
        """(holds, fails) of the whole from (rule, (holds, fails)) of each part, in `engine`'s terms."""


class _Junction(_Composite):
    """And and Or: one holds where all parts hold and fails where any fails, the other the other way."""

    rules: Tuple[GenericRule, ...]
    # Whether the rule holds where every part holds (And) or where any does (Or).
    every: ClassVar[bool]

    def __init__(self, *rules: GenericRule) -> None:
        super().__init__()
        name = type(self).__name__
        if not rules:
            raise ValueError("{} needs at least one rule".format(name))
        object.__setattr__(self, "rules", _check_rules(name, rules))

    def get_children(self) -> Tuple[GenericRule, ...]:
        return self.rules

    def arguments(self) -> Tuple[Any, ...]:
        return self.rules

    def combine(self, engine: Any, parts: Parts) -> Tuple[Any, Any]:
        holds = [(rule, masks[0]) for rule, masks in parts]
        fails = [(rule, masks[1]) for rule, masks in parts]
        if self.every:
            return engine.all_of(holds), engine.any_of(fails)
        return engine.any_of(holds), engine.all_of(fails)


class And(_Junction):
    """Holds where every rule holds; fails where any fails."""

    rule_kind = "and"
    every = True


class Or(_Junction):
    """Holds where any rule holds; fails where every rule fails."""

    rule_kind = "or"
    every = False


class Not(_Composite):
    """Holds where `rule` is known to fail, fails where it is known to hold; unknown stays unknown."""

    rule_kind = "not"
    rule: GenericRule

    def __init__(self, rule: GenericRule) -> None:
        super().__init__()
        object.__setattr__(self, "rule", _check_rules("Not", (rule,))[0])

    def get_children(self) -> Tuple[GenericRule, ...]:
        return (self.rule,)

    def arguments(self) -> Tuple[Any, ...]:
        return (self.rule,)

    def combine(self, engine: Any, parts: Parts) -> Tuple[Any, Any]:
        holds, fails = parts[0][1]
        return fails, holds

    def __invert__(self) -> Rule:
        # Not(Not(r)) keeps the rows r keeps: ~ gives r back (a rule from outside the library stays wrapped,
        # since its own negation may treat missing values otherwise).
        return self.rule if isinstance(self.rule, Rule) else Not(self)


__all__ = ["Rule", "ColumnRule", "Column", "Compare", "Between", "NotNull", "IsNull", "IsIn", "Matches", "Unique",
           "And", "Or", "Not", "OPERATORS", "walk"]
