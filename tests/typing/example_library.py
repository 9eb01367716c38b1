"""A rule library as a user writes one, type-checked by tests/test_typing.py (mypy --strict, basedpyright in
strict mode): a leaf of its own that composes with the ready-made rules, a plain GenericRule subclass that
narrows its children to a list, and the calls a checking script makes on pandas frames."""
from typing import List, Tuple, Union

import pandas as pd

from vostrel.common.rules import (And, ColumnRule, Compare, GenericRule, IsIn, Matches, MissingColumnsError, Not,
                                  NotNull, Report, Rule, ValidationError)
from vostrel.common.rules import quoting
from vostrel.common.rules.quoting import Dialect, pandas_column, pandas_literal
from vostrel.metadata import DataFrameMeta


class AtLeast(ColumnRule):
    """Holds where the column is at least `bound`, a number."""

    def __init__(self, column: str, bound: float) -> None:
        super().__init__(column)
        pandas_literal(bound)  # refuses what has no safe literal, when the rule is built
        self.bound = bound

    def arguments(self) -> Tuple[str, float]:
        return (self.column, self.bound)

    def _compare(self, df_name: str, op: str) -> str:
        column = pandas_column(df_name, self.column)
        return "({}.notnull() & ({} {} {}))".format(column, column, op, pandas_literal(self.bound))

    def pandas_holds(self, df_name: str) -> str:
        return self._compare(df_name, ">=")

    def pandas_fails(self, df_name: str) -> str:
        return self._compare(df_name, "<")

    def to_sql(self, dialect: Union[str, Dialect] = "duckdb") -> str:
        d = quoting.dialect(dialect)
        return "{} >= {}".format(d.identifier(self.column), d.literal(self.bound))


class AllOf(GenericRule):
    """A plain rule of the base class, whose children are a list."""

    def __init__(self, children: List[GenericRule]) -> None:
        super().__init__()
        self.children = children

    def get_children(self) -> List[GenericRule]:
        return self.children

    def to_pd_str(self, df_name: str) -> str:
        return " & ".join("({})".format(c.to_pd_str(df_name)) for c in self.children)

    def to_sql_str(self) -> str:
        return " AND ".join("({})".format(c.to_sql_str()) for c in self.children)


def price_list_rule() -> Rule:
    known_status = IsIn("status", ["open", "closed"]) | Not(NotNull("status"))
    return And(AtLeast("price", 0.5), Matches("code", "[A-Z]{3}[0-9]+")) & known_status & ~Compare("stock", "<", 0)


def check(df: pd.DataFrame) -> Tuple[pd.DataFrame, "pd.Series[bool]", pd.DataFrame, int]:
    rule = price_list_rule()
    rule.set_meta(DataFrameMeta("prices", {"price": "float64"}))
    kept: pd.DataFrame = rule.filter(df)
    mask: "pd.Series[bool]" = rule.mask(df)
    report: Report = rule.report(df, first=3)
    failing = report.failing if report.failing is not None else -1
    try:
        rule.validate(kept)
    except ValidationError as e:
        print(e.report.table())
    try:
        AtLeast("missing", 1).mask(df)
    except MissingColumnsError as e:
        print(e.columns)
    plain = AllOf([rule, AtLeast("stock", 1)])
    children: List[GenericRule] = plain.get_children()
    print(len(children), plain.to_sql_str(), rule.columns, hash(rule), repr(rule))
    return kept, mask, report.to_frame(), failing


if __name__ == "__main__":
    frame = pd.DataFrame({"price": [1.0, 0.2, None], "code": ["ABC1", "abc", "XYZ9"],
                          "status": ["open", None, "gone"], "stock": [3, -1, 0]})
    print(check(frame))
