"""A report computed by DuckDB: every rule of the tree as its SQL condition over a pandas frame, counted in
one query (a rule is failing where its condition is not TRUE, missing where it is NULL), the first failing
rows of each by a query of their own. The entries are those of the pandas report, so that a reader cannot
tell the engines apart but by speed; the rows' labels are the frame's index labels.
"""
from __future__ import annotations

from typing import Any, Dict, List, Optional, Tuple

import pandas as pd

from vostrel.common.rules.base import GenericRule
from vostrel.common.rules.validation import CASE_FAILED, CASES, Report, ReportEntry, check_columns

# The column of row positions added to the frame DuckDB reads; a frame that has a column of this name
# gets a longer one.
POSITION = "__vostrel_row__"


def _tree(rule: GenericRule, depth: int = 0) -> List[Tuple[int, GenericRule]]:
    nodes = [(depth, rule)]
    for child in rule.get_children() or ():
        nodes += _tree(child, depth + 1)
    return nodes


def _condition(rule: GenericRule) -> str:
    to_sql = getattr(rule, "to_sql", None)
    if not callable(to_sql):
        return str(rule.to_sql_str())
    if getattr(rule, "rule_kind", None) is not None:  # the library's: the rows come from the table "frame"
        return str(to_sql("duckdb", table="frame"))
    return str(to_sql("duckdb"))


def _describe(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    return "{}: {}".format(type(error).__name__, text[0] if text else "")


def _cases(con: Any, node: GenericRule, condition: str, position: str, df: pd.DataFrame, limit: int) -> pd.DataFrame:
    """The first `limit` rows that do not pass a leaf, as the pandas report gives them: the values of its
    columns and whether it is known to fail there, by index label."""
    columns = [str(c) for c in getattr(node, "columns", ())]
    quoted = ['"' + c.replace('"', '""') + '"' for c in columns]
    rows = con.execute("SELECT {p}, ({c}) IS FALSE{more} FROM frame WHERE ({c}) IS NOT TRUE ORDER BY {p} LIMIT {n}"
                       .format(p=position, c=condition, more="".join(", " + q for q in quoted), n=int(limit))
                       ).fetchall()
    data: Dict[str, Any] = {c: pd.Series([r[2 + i] for r in rows], dtype=object) for i, c in enumerate(columns)}
    data[CASE_FAILED] = pd.Series([bool(r[1]) for r in rows], dtype=bool)
    frame = pd.DataFrame(data)
    frame.index = pd.Index([df.index[r[0]] for r in rows], dtype=object)
    return frame


def report(rule: GenericRule, df: pd.DataFrame, first: int = 5, connection: Any = None, cases: int = CASES
           ) -> Report:
    """The report of `rule` over the pandas frame `df`, computed by DuckDB (a new in-memory database
    unless `connection` is given). The columns are checked first, as for the pandas report."""
    import duckdb

    check_columns(rule, df)
    nodes = _tree(rule)
    position = POSITION
    while position in df.columns:
        position += "_"
    frame = df.reset_index(drop=True)
    frame.columns = [str(c) for c in frame.columns]
    frame[position] = range(len(frame))
    con = connection if connection is not None else duckdb.connect()
    con.register("frame", frame)
    try:
        conditions: Dict[int, str] = {}
        errors: Dict[int, str] = {}
        for i, (_, node) in enumerate(nodes):
            try:
                conditions[i] = _condition(node)
            except Exception as e:
                errors[i] = _describe(e)
        counts = _counts(con, conditions, errors)
        quoted = '"' + position.replace('"', '""') + '"'
        entries = []
        found: List[Tuple[ReportEntry, pd.DataFrame]] = []
        for i, (depth, node) in enumerate(nodes):
            if i not in counts:
                entries.append(ReportEntry(depth, node, None, None, (), errors.get(i, "not evaluated")))
                continue
            failing, missing = counts[i]
            labels: Tuple[Any, ...] = ()
            if failing and first > 0:
                rows = con.execute("SELECT {p} FROM frame WHERE ({c}) IS NOT TRUE ORDER BY {p} LIMIT {n}".format(
                    p=quoted, c=conditions[i], n=int(first))).fetchall()
                labels = tuple(df.index[r[0]] for r in rows)
            entries.append(ReportEntry(depth, node, failing, missing, labels, None))
            if cases and failing and not node.get_children():
                found.append((entries[-1], _cases(con, node, conditions[i], quoted, df, cases)))
        return Report(entries, len(df), found)
    finally:
        con.unregister("frame")
        if connection is None:
            con.close()


def _counts(con: Any, conditions: Dict[int, str], errors: Dict[int, str]) -> Dict[int, Tuple[int, int]]:
    """(failing, missing) of every condition: in one query, or where that fails, one query each, so that
    the error is the rule's own."""
    def select(keys: List[int]) -> Optional[List[Any]]:
        columns = ", ".join("count(*) FILTER (WHERE ({c}) IS NOT TRUE), count(*) FILTER (WHERE ({c}) IS NULL)"
                            .format(c=conditions[k]) for k in keys)
        row = con.execute("SELECT " + columns + " FROM frame").fetchone()
        return list(row) if row is not None else None

    keys = sorted(conditions)
    if not keys:
        return {}
    try:
        row = select(keys)
        assert row is not None
        return {k: (int(row[2 * j]), int(row[2 * j + 1])) for j, k in enumerate(keys)}
    except Exception:
        pass
    counts = {}
    for k in keys:
        try:
            row = select([k])
            assert row is not None
            counts[k] = (int(row[0]), int(row[1]))
        except Exception as e:
            errors[k] = _describe(e)
    return counts


__all__ = ["report"]
