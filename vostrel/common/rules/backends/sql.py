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


def _compare(d: Dialect, rule: Any) -> str:
    return "{} {} {}".format(d.identifier(rule.column), OPERATORS[rule.op], d.literal(rule.value))


def _between(d: Dialect, rule: Any) -> str:
    return "{} BETWEEN {} AND {}".format(d.identifier(rule.column), d.literal(rule.low), d.literal(rule.high))


def _not_null(d: Dialect, rule: Any) -> str:
    return "{} IS NOT NULL".format(d.identifier(rule.column))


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
    "is_in": _is_in,
    "matches": _matches,
    "and": _and,
    "or": _or,
    "not": _not,
}


def _part(d: Dialect, rule: Any) -> str:
    kind = getattr(rule, "rule_kind", None)
    if kind is not None:
        return RENDER[kind](d, rule)
    if callable(getattr(rule, "to_sql", None)):  # a rule written on the library's base: its own condition
        return str(rule.to_sql(d))
    return str(rule.to_sql_str())  # a rule of the base class: DuckDB's dialect, as it writes it


def render(rule: Any, dialect: Union[str, Dialect] = "duckdb") -> str:
    """The condition of `rule` in `dialect` (a name or a quoting.Dialect)."""
    return _part(quoting.dialect(dialect), rule)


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
