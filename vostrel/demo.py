"""Two small rules over a price list: filter it, render SQL, compare rules, hand metadata down; then the
same rule tree on three engines: pandas, Dask and the SQL engine DuckDB, over the same data.

Run it with ``python -m vostrel.demo`` (Dask and DuckDB: the package's ``demo`` extra). Progress goes to
standard error, so that standard output is the same on every run.
"""
import contextlib
import math
import sys
import time

import numpy as np
import pandas as pd

from vostrel.common.rules.base import GenericRule
from vostrel.metadata import DataFrameMeta


def quote_identifier(name):
    """An SQL identifier: the name in double quotes, inner double quotes doubled."""
    if not isinstance(name, str) or not name or "\0" in name:
        raise ValueError("not a usable column name: {!r}".format(name))
    return '"' + name.replace('"', '""') + '"'


def number_literal(value):
    """The literal of a finite int or float, the same text in pandas and SQL; nothing else is accepted."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ValueError("not a finite number: {!r}".format(value))
    return repr(value)


class GreaterThan(GenericRule):
    """Valid where `column` is greater than `bound`."""

    def __init__(self, column, bound):
        super().__init__()
        quote_identifier(column)  # refuse a bad rule when it is built, not when it is evaluated
        number_literal(bound)
        self.column = column
        self.bound = bound

    def get_children(self):
        return []

    def to_pd_str(self, df_name):
        # repr() of a str is a Python string literal, so the column name cannot leak into the code.
        return "{}[{!r}] > {}".format(df_name, self.column, number_literal(self.bound))

    def to_sql_str(self):
        return "{} > {}".format(quote_identifier(self.column), number_literal(self.bound))

    def set_meta(self, df_meta):
        # The leaves use the metadata; the base class only hands it down the tree.
        self.df_meta = df_meta


class AllOf(GenericRule):
    """Valid where every child rule is."""

    def __init__(self, children):
        super().__init__()
        self.children = list(children)
        if not self.children:
            raise ValueError("AllOf needs at least one child rule")

    def get_children(self):
        return self.children

    def to_pd_str(self, df_name):
        return " & ".join("({})".format(child.to_pd_str(df_name)) for child in self.children)

    def to_sql_str(self):
        return " AND ".join("({})".format(child.to_sql_str()) for child in self.children)


FRUIT = pd.DataFrame(
    {"price": [1.20, 0.50, 3.80, 2.10], "stock": [40, 0, 12, 7], "rating": [4, 5, 2, 4]},
    index=pd.Index(["apple", "pear", "melon", "plum"], name="fruit"),
)


def leaves(rule):
    """The rules without children below `rule`, depth first."""
    children = rule.get_children()
    if not children:
        yield rule
    for child in children:
        yield from leaves(child)


def stock_list(rows):
    """A larger price list, the same on every run and platform: whole numbers of cents, stock and rating
    from fixed strides, and the price of every 97th row unknown."""
    i = np.arange(rows, dtype=np.int64)
    price = ((i * 7919) % 500 + 1) / 100.0
    price[i % 97 == 0] = np.nan
    return pd.DataFrame(
        {"price": price, "stock": (i * 31) % 60 - 5, "rating": (i * 13) % 5 + 1},
        index=pd.RangeIndex(rows, name="item"),
    )


@contextlib.contextmanager
def progress(what):
    """One line on standard error before a step that may take a second or more, one after it."""
    sys.stdout.flush()  # what was printed before the step comes first
    print("demo: {} ...".format(what), file=sys.stderr, flush=True)
    start = time.perf_counter()
    yield
    print("demo: {}: {:.1f} s".format(what, time.perf_counter() - start), file=sys.stderr, flush=True)


def three_engines(rule, table, rows=1000000, partitions=8):
    """Filters one data set with the rule in pandas and in Dask and runs its SQL text in DuckDB; prints the
    three row counts and whether they agree."""
    with progress("importing Dask and DuckDB"):
        try:
            import dask.dataframe as dd
            import duckdb
        except ImportError as e:
            raise SystemExit("the demo runs on Dask and DuckDB: pip install 'vostrel-rules-base[demo]' ({})".format(e))

    data = stock_list(rows)
    print("{:,} rows; the rule: {}".format(rows, rule.to_pd_str("df")))

    pandas_count = len(rule.filter(data))

    # filter answers a lazy Dask frame: nothing is read or compared until it is computed, and then each
    # partition on its own.
    frame = dd.from_pandas(data, npartitions=partitions)
    lazy = rule.filter(frame)
    with progress("Dask: computing {} partitions".format(lazy.npartitions)):
        dask_count = int(lazy.map_partitions(len).compute().sum())

    # The table name and every column name are quoted identifiers, the bounds number literals (see
    # quote_identifier and number_literal): no text of the data or the rule is spliced in raw.
    sql = "SELECT count(*) FROM {} WHERE {}".format(quote_identifier(table), rule.to_sql_str())
    print("DuckDB runs:", sql)
    with progress("DuckDB: running the query"):
        connection = duckdb.connect()
        try:
            connection.register(table, data)
            (duckdb_count,) = connection.execute(sql).fetchone()
        finally:
            connection.close()

    print("rows kept: pandas {:,}, Dask {:,} ({} partitions), DuckDB {:,}".format(
        pandas_count, dask_count, lazy.npartitions, duckdb_count))
    agree = pandas_count == dask_count == duckdb_count
    print("the three engines agree:", agree)
    return agree


def main():
    rule = AllOf([GreaterThan("price", 1), AllOf([GreaterThan("stock", 0), GreaterThan("rating", 3)])])
    meta = DataFrameMeta(name="fruit", columns={"price": "float", "stock": "int", "rating": "int"})

    print("pandas:", rule.to_pd_str("df"))
    print("SQL:   ", "SELECT * FROM {} WHERE {}".format(quote_identifier(meta.name), rule.to_sql_str()))
    print()
    print(rule.filter(FRUIT))
    print()

    rebuilt = AllOf([GreaterThan("price", 1), AllOf([GreaterThan("stock", 0), GreaterThan("rating", 3)])])
    stricter = AllOf([GreaterThan("price", 2), AllOf([GreaterThan("stock", 0), GreaterThan("rating", 3)])])
    print("equal to the same rule built again:", rule == rebuilt)
    print("equal to a stricter rule:", rule == stricter)
    print()

    rule.set_meta(meta)
    for leaf in leaves(rule):
        print("{:<14} now holds the metadata of {!r}".format(leaf.to_sql_str(), leaf.df_meta.name))
    print()

    return 0 if three_engines(rule, meta.name) else 1


if __name__ == "__main__":
    sys.exit(main())
