"""Metadata about a data frame that rules can be given (see ``GenericRule.set_meta``)."""


class DataFrameMeta:
    """Describes the data frame a rule tree is evaluated against.

    Args:
        name: the table's name, for instance as used in SQL.
        columns: mapping of column names to a type description (any object).
    """

    def __init__(self, name=None, columns=None):
        self.name = name
        self.columns = dict(columns or {})

    def __repr__(self):
        return "DataFrameMeta(name={!r}, columns={!r})".format(self.name, self.columns)
