"""The SQL backend: one renderer of a rule's condition, in the dialects of vostrel.common.rules.quoting
("duckdb", "spark"). SQL's three-valued logic is the library's missing-value rule, with WHERE keeping
only the rows where the condition is true: the condition is the plain one, NOT and the connectives as SQL
reads them. Names and values get into the text only through the dialect's identifier and literal.
"""
from typing import Any, Callable, Dict, Optional, Union

from vostrel.common.rules import quoting
from vostrel.common.rules.quoting import Dialect

# The library's comparison operators as SQL writes them.
OPERATORS = {"==": "=", "!=": "<>", "<": "<", "<=": "<=", ">": ">", ">=": ">="}


def _value(d: Dialect, value: Any) -> str:
    """A rule's value: another column of the row (a library Column) or a literal."""
    return d.identifier(value.name) if isinstance(value, quoting.Column) else d.literal(value)


def _compare(d: Dialect, rule: Any) -> str:
    return "{} {} {}".format(d.identifier(rule.column), OPERATORS[rule.op], _value(d, rule.value))


def _between(d: Dialect, rule: Any) -> str:
    text = "{} BETWEEN {} AND {}".format(d.identifier(rule.column), _value(d, rule.low), _value(d, rule.high))
    bounds = [v for v in (rule.low, rule.high) if isinstance(v, quoting.Column)]
    if not bounds:
        return text
    # BETWEEN is a conjunction of two comparisons: with one bound missing, the other can still make it false,
    # where the row is unknown for the library (every column a rule names must be present).
    present = " AND ".join("{} IS NOT NULL".format(d.identifier(c)) for c in [rule.column] + [b.name for b in bounds])
    return "CASE WHEN {} THEN {} END".format(present, text)


def _not_null(d: Dialect, rule: Any) -> str:
    return "{} IS NOT NULL".format(d.identifier(rule.column))


def _is_null(d: Dialect, rule: Any) -> str:
    return "{} IS NULL".format(d.identifier(rule.column))


class _Table:
    """A dialect with the table a tree's rows come from, for the rules that compare a row with the others."""

    def __init__(self, dialect: Dialect, table: Optional[str]) -> None:
        self.dialect, self.table = dialect, table

    def __getattr__(self, name: str) -> Any:
        return getattr(self.dialect, name)


def _unique(d: Any, rule: Any) -> str:
    # A row's key is unique where the key's group among the rows of the table with every key column present
    # has one row; NULL (unknown) where the row's key has a missing value, which IN alone would make false.
    table = getattr(d, "table", None)
    if table is None:
        raise ValueError("{!r} compares each row with the other rows, which a condition about one row cannot "
                         "say: give to_sql the table the rows come from (to_sql(dialect, table=...))".format(rule))
    keys = [d.identifier(c) for c in rule.keys]
    present = " AND ".join("{} IS NOT NULL".format(k) for k in keys)
    key = keys[0] if len(keys) == 1 else "({})".format(", ".join(keys))
    return "CASE WHEN {present} THEN {key} IN (SELECT {keys} FROM {table} WHERE {present} GROUP BY {keys} " \
           "HAVING COUNT(*) = 1) END".format(present=present, key=key, keys=", ".join(keys),
                                             table=d.identifier(table))


def _is_in(d: Dialect, rule: Any) -> str:
    return "{} IN ({})".format(d.identifier(rule.column), ", ".join(d.literal(v) for v in rule.values))


def _matches(d: Dialect, rule: Any) -> str:
    return d.full_match(d.identifier(rule.column), rule.pattern)


def _and(d: Dialect, rule: Any) -> str:
    return " AND ".join("({})".format(_part(d, r)) for r in rule.rules)


def _or(d: Dialect, rule: Any) -> str:
    return " OR ".join("({})".format(_part(d, r)) for r in rule.rules)


def _not(d: Dialect, rule: Any) -> str:
    return "NOT ({})".format(_part(d, rule.rule))


# rule_kind: the condition of a rule of that kind
RENDER: Dict[str, Callable[[Dialect, Any], str]] = {
    "compare": _compare,
    "between": _between,
    "not_null": _not_null,
    "is_null": _is_null,
    "is_in": _is_in,
    "unique": _unique,
    "matches": _matches,
    "and": _and,
    "or": _or,
    "not": _not,
}


def _part(d: Any, rule: Any) -> str:
    kind = getattr(rule, "rule_kind", None)
    if kind is not None:
        return RENDER[kind](d, rule)
    if callable(getattr(rule, "to_sql", None)):  # a rule written on the library's base: its own condition
        return str(rule.to_sql(getattr(d, "dialect", d)))
    return str(rule.to_sql_str())  # a rule of the base class: DuckDB's dialect, as it writes it


def render(rule: Any, dialect: Union[str, Dialect] = "duckdb", table: Optional[str] = None) -> str:
    """The condition of `rule` in `dialect` (a name or a quoting.Dialect); `table`, the table the rows come
    from, for the rules that compare a row with the others (Unique), which are refused without it."""
    d = quoting.dialect(dialect)
    return _part(d if table is None else _Table(d, quoting.check_column(table)), rule)


# DuckDB's type names, by their first word: the kind of column each holds.
_KINDS = {"BOOLEAN": "boolean", "TINYINT": "integer", "SMALLINT": "integer", "INTEGER": "integer",
          "BIGINT": "integer", "HUGEINT": "integer", "UTINYINT": "integer", "USMALLINT": "integer",
          "UINTEGER": "integer", "UBIGINT": "integer", "UHUGEINT": "integer", "FLOAT": "float", "DOUBLE": "float",
          "DECIMAL": "number", "VARCHAR": "text", "ENUM": "categorical", "DATE": "date", "TIMESTAMP": "timestamp",
          "TIMESTAMP_S": "timestamp", "TIMESTAMP_MS": "timestamp", "TIMESTAMP_NS": "timestamp"}


def kind_of(type_name: str) -> Optional[str]:
    """The kind of column (vostrel.common.rules.schema.KINDS) a DuckDB column of the type `type_name` (as
    DESCRIBE writes it) holds, None for none of them."""
    # DECIMAL(18,3), ENUM('a', 'b'), TIMESTAMP WITH TIME ZONE: the first word decides.
    head = str(type_name).strip().upper().partition("(")[0].partition(" ")[0]
    return _KINDS.get(head)


__all__ = ["OPERATORS", "RENDER", "render", "kind_of"]
