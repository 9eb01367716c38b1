"""The rule base class written as an ordinary Python class: the oracle of the tests and the comparison of the
benchmarks (bench/ imports it from here).

It behaves like the native `vostrel.common.rules.base.GenericRule`: the same base, method table, bodies
and results, so that a test can hold the module to what the Python class does, and a benchmark can time the
same call against both and report their ratio.
"""
import abc
from typing import Callable, Dict, List

import pandas as pd

from vostrel.metadata import DataFrameMeta  # noqa: F401  (named by an annotation only)


class GenericRule(abc.ABC):
    """Base class mixin for generic rules"""

    def __init__(self) -> None:
        """Initialize the rule"""

    def __repr__(self):
        return "GenericRule()"

    def __len__(self):
        return 1

    def _is_valid(self, df: "pd.DataFrame") -> "pd.Series":
        """Returns a boolean series, if the function is valid."""
        pd_str = self.to_pd_str(df_name="df")
        return eval(pd_str, {"df": df, "pd": pd})

    @abc.abstractmethod
    def get_children(self) -> "List['GenericRule']":
        pass

    @abc.abstractmethod
    def to_pd_str(self, df_name: str) -> str:
        """Get the pandas statement to be evaluated for this rule"""

    @abc.abstractmethod
    def to_sql_str(self) -> str:
        """Get the SQL statement to be evaluated for this rule"""

    def __eq__(self, other: object) -> bool:
        if type(other) != type(self):
            return False

        other_dict = other.__dict__
        for k, v in self.__dict__.items():
            if k not in other_dict:
                return False
            if v != other_dict[k]:
                return False
        return True

    def filter(self, df: "pd.DataFrame") -> "pd.DataFrame":
        """Remove rows in a dataframe that are not valid under the rule.

        Args:
            df (pd.DataFrame): Data to filter.

        Returns:
            DataFrame with rows removed that are not valid under the rule.
        """
        return df.loc[self._is_valid(df)]

    def get_augment_func(self, inverse: bool, **kwargs) -> "Dict[str, Callable]":
        """Return the functions needed to augment the dataframe so that the rule is covered.

        The returned object is a Dict[str, Callable], where keys are the columns where the result of the function in
        the values will be applied.

        For example, if get_augment_func returns ``{col_name: func}``, it will be applied as
        >>> df[col_name] = df.apply(func, axis=1)

        """
        return {}

    def set_meta(self, df_meta: "DataFrameMeta"):
        for child in self.get_children():
            child.set_meta(df_meta)

