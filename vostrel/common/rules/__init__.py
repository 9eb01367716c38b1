"""Data rules: the native base class (`base.GenericRule`), the ready-made rules and validation reports.

    from vostrel.common.rules import Compare, Between, NotNull, IsNull, IsIn, Matches, Unique, Column, And, Or, Not
    from vostrel.common.rules import Schema, Field

The names are loaded on first use, so that importing `vostrel.common.rules.base` alone loads nothing more.
"""
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from vostrel.common.rules.base import GenericRule
    from vostrel.common.rules.library import (And, Between, Column, ColumnRule, Compare, IsIn, IsNull, Matches, Not,
                                              NotNull, Or, Rule, Unique)
    from vostrel.common.rules.validation import (ColumnKindError, MissingColumnsError, Report, ReportEntry,
                                                 ValidationError, check_columns, mask, report, validate)
    from vostrel.common.rules.serialization import RuleFormatError, from_dict, register
    from vostrel.common.rules.schema import ColumnProblem, Field, Schema, SchemaError, SchemaReport

_WHERE = {
    "GenericRule": "base",
    "Rule": "library", "ColumnRule": "library", "Compare": "library", "Between": "library", "NotNull": "library",
    "IsIn": "library", "Matches": "library", "And": "library", "Or": "library", "Not": "library",
    "IsNull": "library", "Unique": "library", "Column": "library",
    "MissingColumnsError": "validation", "ColumnKindError": "validation", "ValidationError": "validation",
    "Report": "validation", "ReportEntry": "validation", "check_columns": "validation", "mask": "validation",
    "report": "validation", "validate": "validation",
    "from_dict": "serialization", "register": "serialization", "RuleFormatError": "serialization",
    "Schema": "schema", "Field": "schema", "SchemaReport": "schema", "SchemaError": "schema",
    "ColumnProblem": "schema",
}

# Spelled out, for type checkers.
__all__ = ["GenericRule", "Rule", "ColumnRule", "Compare", "Between", "NotNull", "IsIn", "Matches", "And", "Or",
           "Not", "IsNull", "Unique", "Column", "MissingColumnsError", "ColumnKindError", "ValidationError",
           "Report", "ReportEntry", "check_columns", "mask", "report", "validate", "from_dict", "register",
           "RuleFormatError", "Schema", "Field", "SchemaReport", "SchemaError", "ColumnProblem"]


def __getattr__(name: str) -> Any:
    where = _WHERE.get(name)
    if where is None:
        raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
    import importlib

    value = getattr(importlib.import_module(__name__ + "." + where), name)
    globals()[name] = value
    return value


def __dir__() -> Any:
    return sorted(set(globals()) | set(__all__))
