"""Metadata about a data frame that rules can be given (see ``GenericRule.set_meta``)."""
from typing import Any, Dict, Mapping, Optional


class DataFrameMeta:
    """Describes the data frame a rule tree is evaluated against.

    Args:
        name: the table's name, for instance as used in SQL.
        columns: mapping of column names to a type description (any object).

    Two descriptions are equal when their names and columns are, so rules that keep equal metadata stay
    equal. Like the dictionary it holds, a description can change, and so it is not hashable.
    """

    name: Optional[str]
    columns: Dict[str, Any]

    def __init__(self, name: Optional[str] = None, columns: Optional[Mapping[str, Any]] = None) -> None:
        self.name = name
        self.columns = dict(columns or {})

    def __repr__(self) -> str:
        return "DataFrameMeta(name={!r}, columns={!r})".format(self.name, self.columns)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, DataFrameMeta):
            return NotImplemented
        return type(self) is type(other) and self.name == other.name and self.columns == other.columns

    __hash__ = None  # type: ignore[assignment]
