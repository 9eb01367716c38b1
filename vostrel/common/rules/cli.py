"""The command line: `vostrel-rules check RULES DATA` (or `python -m vostrel.common.rules check ...`).

Reads a rule tree from a JSON or YAML file, the data from a CSV, Parquet or JSON-lines file, reports what
fails rule by rule, and exits 0 when every row passes, 1 when some fail, 2 on a usage or data error (the
whole tree could not be evaluated, for one), said in one line on standard error. The report goes to standard
output as a table, or as JSON or HTML (`--format`), or to a file (`--output`, the table still printed).
On a terminal, progress (rows read, rules evaluated) shows for steps that take more than a second.
"""
from __future__ import annotations

import argparse
import contextlib
import json
import os
import sys
import threading
from typing import Any, Dict, Iterator, List, NoReturn, Optional, Sequence, TextIO

PROG = "vostrel-rules"
ENGINES = ("pandas", "polars", "duckdb")
# Seconds a step runs before its progress shows.
PROGRESS_DELAY = 1.0
# The version of the JSON report's form.
REPORT_VERSION = 1

OK, FAILING, ERROR = 0, 1, 2


class UsageError(Exception):
    """A usage or data error: the message is the one line the command prints."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line, as for every other error; --help gives the rest.
        raise UsageError("{} (see {} --help)".format(message, self.prog))


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Check data files against rules kept in files.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    check = commands.add_parser(
        "check", help="check a data file against a rules file",
        description="Check DATA against the rules in RULES. Exit status: 0 when every row passes, 1 when some "
                    "fail, 2 on a usage or data error.")
    check.add_argument("rules", metavar="RULES", help="the rules, or a schema: a JSON or YAML file (.json, .yaml, .yml)")
    check.add_argument("data", metavar="DATA", help="the data: a CSV, Parquet or JSON-lines file")
    check.add_argument("--engine", choices=ENGINES, default="pandas", help="what evaluates the rules "
                                                                          "(default: pandas)")
    check.add_argument("--format", choices=("text", "json", "html"), default="text",
                       help="the report's form (default: text)")
    check.add_argument("--output", "-o", metavar="FILE", help="write the report there (the table is still "
                                                              "printed)")
    check.add_argument("--rules-format", choices=("json", "yaml"), help="the rules file's format, when its "
                                                                       "suffix does not tell")
    check.add_argument("--data-format", choices=("csv", "parquet", "jsonl"), help="the data file's format, when "
                                                                                  "its suffix does not tell")
    check.add_argument("--first", type=int, default=5, metavar="N",
                       help="how many failing rows to name per rule (default: 5)")
    check.add_argument("--cases", type=int, default=100, metavar="N",
                       help="how many failing rows of each rule to show with their values in the JSON and "
                            "HTML reports (default: 100)")
    return parser


# --- progress ---------------------------------------------------------------------------------------------

@contextlib.contextmanager
def _progress(stream: TextIO, desc: str, unit: str, total: Optional[int] = None) -> Iterator[Any]:
    """A tqdm bar on `stream`, shown once the step has taken PROGRESS_DELAY seconds and only where the stream
    is a terminal; a ticker keeps its clock moving while the step computes without updating it."""
    from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]

    bar = tqdm(total=total, desc=desc, unit=unit, file=stream, delay=PROGRESS_DELAY, leave=False,
               disable=not _is_terminal(stream), dynamic_ncols=True)
    stop = threading.Event()

    def tick() -> None:
        while not stop.wait(0.25):
            bar.update(0)

    ticker = None
    if not bar.disable:
        ticker = threading.Thread(target=tick, name="vostrel-rules progress", daemon=True)
        ticker.start()
    try:
        yield bar
    finally:
        stop.set()
        if ticker is not None:
            ticker.join()
        bar.close()


def _is_terminal(stream: TextIO) -> bool:
    isatty = getattr(stream, "isatty", None)
    try:
        return bool(isatty and isatty())
    except (ValueError, OSError):  # a closed stream
        return False


# --- the steps ----------------------------------------------------------------------------------------------

def _one_line(text: str) -> str:
    return "; ".join(line.strip() for line in str(text).strip().splitlines() if line.strip())


def _load_rules(path: str, form: Optional[str]) -> Any:
    from vostrel.common.rules import serialization
    from vostrel.common.rules.library import Rule
    from vostrel.common.rules.schema import Schema

    try:
        rule = serialization.load(path, form)
    except OSError as e:
        raise UsageError("cannot read the rules file {}: {}".format(path, e.strerror or e)) from None
    except UnicodeDecodeError as e:
        raise UsageError("cannot read the rules file {}: not UTF-8 text ({})".format(path, e.reason)) from None
    except serialization.RuleFormatError as e:
        raise UsageError("{}: {}".format(path, _one_line(str(e)))) from None
    if not isinstance(rule, (Rule, Schema)):
        raise UsageError("{}: a {} is not a rule to check data with".format(path, type(rule).__name__))
    return rule


def _time_columns(rule: Any) -> List[str]:
    """The columns the tree compares with dates or timestamps (a schema's: those its columns and rules say)."""
    from vostrel.common.rules import quoting, schema

    found: Dict[str, None] = {}
    if isinstance(rule, schema.Schema):
        for name, field in rule.columns.items():
            if field.kind in (schema.DATE, schema.TIMESTAMP):
                found.setdefault(name, None)
    for node in _nodes(rule):
        if getattr(node, "kind", None) == quoting.TIME:
            for column in getattr(node, "columns", ()):
                found.setdefault(column, None)
    return list(found)


def _read_data(args: argparse.Namespace, rule: Any, stream: TextIO) -> Any:
    from vostrel.common.rules import data_files

    with _progress(stream, "reading " + os.path.basename(args.data), "rows") as bar:
        read = data_files.read_polars if args.engine == "polars" else data_files.read
        try:
            return read(args.data, args.data_format, _time_columns(rule), on_rows=bar.update)
        except data_files.DataError as e:
            raise UsageError(_one_line(str(e))) from None


def _check_engine(engine: str) -> None:
    """UsageError for an engine that cannot run here, before any data is read."""
    if engine == "polars":
        # Polars reads the file and evaluates the rules itself.
        try:
            from vostrel.common.rules.backends import polars as polars_backend

            polars_backend._polars()
        except ImportError as e:
            raise UsageError("--engine polars needs Polars 1.0 or newer: pip install polars ({})".format(
                _one_line(str(e)))) from None
    if engine == "duckdb":
        try:
            import duckdb  # noqa: F401
        except ImportError:
            raise UsageError("--engine duckdb needs DuckDB: pip install duckdb") from None


def _report(args: argparse.Namespace, rule: Any, df: Any, stream: TextIO) -> Any:
    from vostrel.common.rules.schema import Schema
    from vostrel.common.rules.validation import ColumnKindError, MissingColumnsError

    count = sum(1 for _ in _nodes(rule))
    with _progress(stream, "evaluating rules", "rules", total=count) as bar:
        try:
            if isinstance(rule, Schema):
                report = rule.report(df, first=args.first, engine="duckdb" if args.engine == "duckdb" else None,
                                     cases=args.cases)
            elif args.engine == "duckdb":
                from vostrel.common.rules import sql_report
                report = sql_report.report(rule, df, first=args.first, cases=args.cases)
            else:
                report = rule.report(df, first=args.first, cases=args.cases)
        except (MissingColumnsError, ColumnKindError) as e:
            raise UsageError("{}: {}".format(args.data, _one_line(str(e)))) from None
        bar.update(count)
    return report


def _nodes(rule: Any) -> Iterator[Any]:
    """Every rule of the tree, or of a schema's rules."""
    roots = (rule,) if hasattr(rule, "get_children") else rule.rules
    for root in roots:
        yield from _walk(root)


def _walk(rule: Any) -> Iterator[Any]:
    yield rule
    for child in rule.get_children() or ():
        yield from _walk(child)


def _json_value(value: Any) -> Any:
    """An index label as JSON: numbers and texts as they are, numpy's scalars as Python's, others as text."""
    item = getattr(value, "item", None)
    if callable(item) and not isinstance(value, (str, bytes)):
        try:
            value = item()
        except (TypeError, ValueError):
            pass
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return value if value == value and value not in (float("inf"), float("-inf")) else str(value)
    return str(value)


def report_to_dict(report: Any, rule: Any) -> Dict[str, Any]:
    """The report as plain data: the rule tree (as a rules file holds it), the counts and each entry; for
    a schema's report, its column problems too ("columns")."""
    data = {
        "version": REPORT_VERSION,
        "rows": report.rows,
        "passes": _passes(report),
        "failing": report.failing,
        "summary": report.summary(),
        "rule": rule.to_dict(),
        "entries": [{"depth": e.depth, "rule": repr(e.rule), "failing": e.failing, "missing": e.missing,
                     "first_failing": [_json_value(label) for label in e.first_failing], "error": e.error,
                     "tree": mark}
                    for e, mark in zip(report.entries, report.marks)],
        # One per (leaf rule, row that does not pass it): the first of each leaf.
        "failure_cases": [{"row": _json_value(c["row"]), "rule": c["rule"], "outcome": c["outcome"],
                           "values": {str(k): _json_value(v) for k, v in c["values"].items()}}
                          for c in report.failure_records()],
    }
    if hasattr(report, "problems"):
        data["columns"] = [{"column": p.column, "problem": p.problem, "expected": _json_value(p.expected),
                            "found": _json_value(p.found), "message": p.describe()} for p in report.problems]
    return data


def _render(report: Any, rule: Any, form: str, title: str) -> str:
    if form == "json":
        return json.dumps(report_to_dict(report, rule), indent=2, ensure_ascii=False) + "\n"
    if form == "html":
        from vostrel.common.rules import html_report
        return html_report.document(report, title=title)
    return str(report) + "\n"


def _passes(report: Any) -> bool:
    # The whole tree decides: a part of an Or may fail rows that the Or keeps. A schema's column problems
    # fail it too.
    if getattr(report, "problems", ()):
        return False
    if not report.entries:
        return True
    root = report.entries[0]
    return root.error is None and root.failing == 0


def _exit_status(report: Any) -> int:
    root = report.entries[0] if report.entries else None
    if root is not None and root.error is not None and not getattr(report, "problems", ()):
        raise UsageError("the rule could not be evaluated: " + _one_line(root.error))
    return OK if _passes(report) else FAILING


def check(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    if args.first < 0:
        raise UsageError("--first takes a count, not {}".format(args.first))
    if args.cases < 0:
        raise UsageError("--cases takes a count, not {}".format(args.cases))
    _check_engine(args.engine)
    rule = _load_rules(args.rules, args.rules_format)
    df = _read_data(args, rule, err)
    report = _report(args, rule, df, err)
    title = "{} on {}".format(os.path.basename(args.rules), os.path.basename(args.data))
    if args.output:
        try:
            with open(args.output, "w", encoding="utf-8") as f:
                f.write(_render(report, rule, args.format, title))
        except OSError as e:
            raise UsageError("cannot write {}: {}".format(args.output, e.strerror or e)) from None
        out.write(_render(report, rule, "text", title))
    else:
        out.write(_render(report, rule, args.format, title))
    out.flush()
    return _exit_status(report)


def main(argv: Optional[Sequence[str]] = None, out: Optional[TextIO] = None, err: Optional[TextIO] = None) -> int:
    """Runs the command with `argv` (default: the process's arguments) and answers its exit status."""
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    try:
        try:
            args = _parser().parse_args(argv)
        except SystemExit as e:  # --help
            return int(e.code or 0) if not isinstance(e.code, str) else ERROR
        return check(args, out, err)
    except UsageError as e:
        out.flush()
        err.write("{}: error: {}\n".format(PROG, e))
        return ERROR
    except KeyboardInterrupt:
        err.write("{}: interrupted\n".format(PROG))
        return 130


def run() -> NoReturn:
    """The console script's entry point."""
    sys.exit(main())


__all__ = ["main", "run", "report_to_dict"]
