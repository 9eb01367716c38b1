"""A report as HTML: the rule tree as an indented table, each rule with its counts, a bar of the rows that
fail it (red where it is known to fail, grey where it is unknown for missing values) and its first failing
rows, and whose failures fail the whole tree (its mark: "fails", "holds" under a Not, "in part" under an
Or); the failure cases below, each leaf's first failing rows with their values. `fragment` is what a
notebook shows (Report._repr_html_), `document` a page of its own.

Self-contained: one style element, scoped to the report's class; no script, no asset from anywhere. Every
text from the report (rule reprs, index labels, error messages) is escaped.
"""
from __future__ import annotations

import html
from typing import Any, List

# The class every selector is scoped to, so that a notebook's own styles and the report's stay apart.
CLASS = "vostrel-report"

STYLE = """
.{c} {{ font-family: system-ui, sans-serif; font-size: 13px; color: #222; }}
.{c} table {{ border-collapse: collapse; }}
.{c} caption {{ text-align: left; padding: 4px 0 8px; font-weight: 600; }}
.{c} th, .{c} td {{ padding: 3px 8px; border-bottom: 1px solid #ddd; text-align: left; vertical-align: middle; }}
.{c} th {{ background: #f4f4f4; font-weight: 600; }}
.{c} td.n {{ text-align: right; font-variant-numeric: tabular-nums; }}
.{c} td.rule code {{ font-family: ui-monospace, monospace; font-size: 12px; white-space: pre; }}
.{c} .track {{ display: flex; width: 160px; height: 12px; background: #e8f3e8; border: 1px solid #bbb; }}
.{c} .failing {{ background: #c62828; height: 100%; }}
.{c} .missing {{ background: #9e9e9e; height: 100%; }}
.{c} td.error, .{c} ul.problems {{ color: #b71c1c; }}
.{c} .legend span {{ display: inline-block; width: 10px; height: 10px; margin: 0 4px 0 12px; }}
.{c} td.mark {{ color: #555; white-space: nowrap; }}
.{c} tr[data-mark="fails"] td.mark {{ color: #b71c1c; font-weight: 600; }}
.{c} table.cases {{ margin-top: 16px; }}
.{c} table.cases td.values {{ font-family: ui-monospace, monospace; font-size: 12px; }}
"""


def _text(value: Any) -> str:
    return html.escape(str(value), quote=True)


def _percent(count: int, rows: int) -> str:
    return "{:.3f}%".format(100.0 * count / rows if rows else 0.0)


def _rule_cell(entry: Any) -> str:
    rule = entry.rule
    whole = repr(rule)
    # A composite's parts are the rows below it: its own row names its kind, the whole repr on hover.
    children = rule.get_children() or ()
    shown = "{} ({} {})".format(type(rule).__name__, len(children), "rule" if len(children) == 1 else "rules") \
        if children else whole
    return '<td class="rule" style="padding-left: {:.1f}em" title="{}"><code>{}</code></td>'.format(
        0.5 + 1.5 * entry.depth, _text(whole), _text(shown))


def _row(entry: Any, rows: int, mark: str) -> str:
    cells = [_rule_cell(entry)]
    if entry.error is not None:
        cells.append('<td class="n">-</td><td class="n">-</td>')
        cells.append('<td class="error" colspan="2">error: {}</td>'.format(_text(entry.error)))
    else:
        known = entry.failing - entry.missing
        cells.append('<td class="n">{}</td><td class="n">{}</td>'.format(entry.failing, entry.missing))
        cells.append(
            '<td><div class="track" title="{} of {} rows fail, {} of them unknown for missing values">'
            '<div class="failing" style="width: {}"></div><div class="missing" style="width: {}"></div>'
            '</div></td>'.format(entry.failing, rows, entry.missing, _percent(known, rows),
                                 _percent(entry.missing, rows)))
        labels = ", ".join(_text(label) for label in entry.first_failing)
        if entry.failing > len(entry.first_failing):
            labels += ", &hellip;" if labels else "&hellip;"
        cells.append('<td class="labels">{}</td>'.format(labels))
    cells.append('<td class="mark">{}</td>'.format(_text(mark)))
    return '<tr data-depth="{}" data-mark="{}">{}</tr>'.format(entry.depth, _text(mark), "".join(cells))


def _cases(report: Any) -> List[str]:
    records = report.failure_records() if hasattr(report, "failure_records") else []
    if not records:
        return []
    lines = ['<table class="cases">', "<caption>Failure cases: the first failing rows of each rule, with the "
             "values of its columns</caption>",
             "<thead><tr><th>rule</th><th>row</th><th>outcome</th><th>values</th></tr></thead>", "<tbody>"]
    for c in records:
        values = "; ".join("{} = {}".format(k, "missing" if v is None else v) for k, v in c["values"].items())
        lines.append('<tr data-outcome="{o}"><td class="rule"><code>{r}</code></td><td>{row}</td><td>{o}</td>'
                     '<td class="values">{v}</td></tr>'.format(o=_text(c["outcome"]), r=_text(c["rule"]),
                                                              row=_text(c["row"]), v=_text(values)))
    lines += ["</tbody>", "</table>"]
    return lines


def _problems(report: Any) -> List[str]:
    """A schema's column problems (a SchemaReport's), as a list below the table."""
    problems = getattr(report, "problems", ())
    if not problems:
        return []
    return ['<ul class="problems">'] + ["<li>{}</li>".format(_text(p.describe())) for p in problems] + ["</ul>"]


def fragment(report: Any) -> str:
    """The report as an HTML fragment (a style element and a table in one div)."""
    lines: List[str] = ['<div class="{}">'.format(CLASS), "<style>" + STYLE.format(c=CLASS) + "</style>",
                        '<table class="tree">', "<caption>{}</caption>".format(_text(report.summary())),
                        '<thead><tr><th>rule</th><th>failing</th><th>unknown</th>'
                        '<th class="legend">rows<span style="background: #c62828"></span>fail'
                        '<span style="background: #9e9e9e"></span>unknown</th><th>first failing</th>'
                        '<th title="where this rule fails, the tree fails (fails); where it holds, the tree fails '
                        '(holds); it fails the tree only with others (in part)">tree</th></tr></thead>',
                        "<tbody>"]
    lines += [_row(e, report.rows, mark) for e, mark in zip(report.entries, report.marks)]
    lines += ["</tbody>", "</table>"] + _problems(report) + _cases(report) + ["</div>"]
    return "\n".join(lines)


def document(report: Any, title: str = "Rule report") -> str:
    """The report as a page of its own."""
    return "\n".join(['<!DOCTYPE html>', '<html lang="en">', "<head>", '<meta charset="utf-8">',
                      "<title>{}</title>".format(_text(title)), "</head>", "<body>", fragment(report), "</body>",
                      "</html>", ""])


__all__ = ["fragment", "document"]
