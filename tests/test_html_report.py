"""The report as HTML: what the markup holds (escaped texts, the bars' widths, error rows, nothing from a
network), and what a real browser shows of it: headless Chromium loads the page, measures the bars and the
indentation, reads the rows, and logs no error."""
import json
import re

import numpy as np
import pandas as pd
import pytest

import chromium
from vostrel.common.rules import And, Compare, GenericRule, IsIn, Matches, Not, NotNull, Or, report
from vostrel.common.rules import html_report

FRAME = pd.DataFrame({
    "price": [1.0, np.nan, 3.0, 0.5, 2.0, np.nan, 7.0, 0.0],
    "<b>name</b> & co": ["apple", "fig", None, "kiwi", "lime", "plum", "<i>x</i>", "pear"],
}, index=pd.Index(["a", "b", "<c>", "d", "e", "f", "g", "h"], name="id"))
PRICE = Compare("price", ">", 1)
TREE = Or(And(PRICE, Not(Matches("<b>name</b> & co", "[a-k].*"))), IsIn("<b>name</b> & co", ["lime"]))


class Broken(GenericRule):
    """A rule whose text fails to evaluate, with markup in its error."""

    def get_children(self):
        return []

    def to_pd_str(self, df_name):
        return "{}['<missing & column>']".format(df_name)

    def to_sql_str(self):
        return "FALSE"

    def __repr__(self):
        return "Broken(<&>)"


def page(rep):
    return html_report.document(rep, title="a <title> & more")


def test_repr_html_is_the_fragment_a_page_holds():
    rep = report(TREE, FRAME)
    fragment = rep._repr_html_()
    assert fragment == html_report.fragment(rep)
    assert fragment in page(rep)
    assert fragment.startswith('<div class="vostrel-report">') and fragment.endswith("</div>")


def test_every_text_is_escaped_and_nothing_comes_from_elsewhere():
    text = page(report(And(TREE, Broken()), FRAME))
    # The only tags are the report's own.
    tags = set(re.findall(r"<(/?[a-zA-Z]+)", text))
    assert tags <= {"html", "/html", "head", "/head", "meta", "title", "/title", "body", "/body", "div", "/div",
                    "style", "/style", "table", "/table", "caption", "/caption", "thead", "/thead", "tbody",
                    "/tbody", "tr", "/tr", "th", "/th", "td", "/td", "code", "/code", "span", "/span"}, tags
    assert "&lt;i&gt;x&lt;/i&gt;" in text  # the failure cases' values, escaped too
    assert "&lt;b&gt;name&lt;/b&gt; &amp; co" in text and "&lt;c&gt;" in text and "Broken(&lt;&amp;&gt;)" in text
    assert "a &lt;title&gt; &amp; more" in text
    for remote in ("http:", "https:", "//", "url(", "@import", "<script", "<link", "src="):
        assert remote not in text.replace("<!DOCTYPE html>", "")


def widths(text):
    """(failing, missing) widths of each row's bar, as the style attributes give them; None for error rows."""
    rows = re.findall(r"<tr data-depth.*?</tr>", text)
    found = []
    for row in rows:
        bar = re.search(r'class="failing" style="width: ([0-9.]+)%".*?class="missing" style="width: ([0-9.]+)%"', row)
        found.append((float(bar.group(1)), float(bar.group(2))) if bar else None)
    return found


def test_bars_are_the_failing_and_unknown_fractions():
    rep = report(And(TREE, Broken()), FRAME)
    got = widths(page(rep))
    expected = [None if e.error else (100.0 * (e.failing - e.missing) / rep.rows, 100.0 * e.missing / rep.rows)
                for e in rep.entries]
    assert [w is None for w in got] == [w is None for w in expected] == [e.error is not None for e in rep.entries]
    assert [w for w in got if w] == pytest.approx([w for w in expected if w], abs=0.001)
    assert any(w and w[0] and w[1] for w in got)
    # A frame without rows: empty bars, not a division by zero.
    assert set(widths(page(report(TREE, FRAME.iloc[:0])))) == {(0.0, 0.0)}


# --- in the browser ---------------------------------------------------------------------------------------

MEASURE = """JSON.stringify({
  title: document.title,
  caption: document.querySelector('.vostrel-report caption').textContent,
  cases: Array.from(document.querySelectorAll('.vostrel-report table.cases tbody tr')).map(
    tr => Array.from(tr.cells).map(c => c.textContent)),
  scripts: document.scripts.length,
  bold: document.querySelectorAll('.vostrel-report b, .vostrel-report i, .vostrel-report c').length,
  rows: Array.from(document.querySelectorAll('.vostrel-report table.tree tbody tr')).map(tr => {
    const rule = tr.querySelector('td.rule code');
    const track = tr.querySelector('.track');
    const part = name => tr.querySelector(name) ? tr.querySelector(name).getBoundingClientRect().width : null;
    return {
      depth: Number(tr.dataset.depth),
      indent: rule.getBoundingClientRect().left,
      cells: Array.from(tr.cells).map(c => c.textContent),
      track: track ? track.clientWidth : null,
      failing: part('.failing'),
      missing: part('.missing'),
      visible: rule.getBoundingClientRect().width > 0,
    };
  }),
})"""


@pytest.fixture(scope="module")
def browser():
    executable = chromium.find()
    if executable is None:
        pytest.skip("Chromium is not installed here (Debian: apt-get install chromium, or scripts/chromium.sh)")
    with chromium.Browser(executable) as b:
        yield b


def shown(browser, tmp_path, text, name="report.html"):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return browser.load(path.as_uri(), MEASURE)


def test_the_browser_shows_the_tree_and_its_bars(browser, tmp_path):
    tree = And(TREE, Broken())
    rep = report(tree, FRAME, first=2)
    result = shown(browser, tmp_path, page(rep))
    assert result.errors == []
    got = json.loads(result.value)
    assert got["title"] == "a <title> & more"
    assert got["caption"] == rep.summary()
    # No markup from the data became elements.
    assert (got["scripts"], got["bold"]) == (0, 0)
    rows = got["rows"]
    assert [r["depth"] for r in rows] == [e.depth for e in rep.entries]
    for row, entry, mark in zip(rows, rep.entries, rep.marks):
        assert row["visible"] and row["cells"][-1] == mark
        children = entry.rule.get_children()
        rule_text = "{} ({} rules)".format(type(entry.rule).__name__, len(children)) if len(children) > 1 else \
            "{} (1 rule)".format(type(entry.rule).__name__) if children else repr(entry.rule)
        assert row["cells"][0] == rule_text
        if entry.error is not None:
            assert row["track"] is None and row["cells"][1:] == ["-", "-", "error: " + entry.error, mark]
            continue
        labels = ", ".join(str(label) for label in entry.first_failing)
        if entry.failing > len(entry.first_failing):
            labels += ", \u2026"
        assert row["cells"][1:3] == [str(entry.failing), str(entry.missing)]
        assert row["cells"][4] == labels
        # The bars' widths are the fractions of the rows, to a pixel.
        assert row["failing"] == pytest.approx(row["track"] * (entry.failing - entry.missing) / rep.rows, abs=1)
        assert row["missing"] == pytest.approx(row["track"] * entry.missing / rep.rows, abs=1)
    # Each level sits further right than the one above it.
    indent = {}
    for row in rows:
        indent.setdefault(row["depth"], set()).add(row["indent"])
    assert all(len(v) == 1 for v in indent.values())
    levels = sorted(indent)
    assert all(min(indent[a]) < min(indent[b]) for a, b in zip(levels, levels[1:]))
    # Something to see: bars of both kinds of failure.
    assert any(r["failing"] for r in rows) and any(r["missing"] for r in rows)
    # The failure cases below: one row per leaf and failing row, with the values of the leaf's columns.
    assert got["cases"] == [[c["rule"], str(c["row"]), c["outcome"], "; ".join(
        "{} = {}".format(k, "missing" if v is None else v) for k, v in c["values"].items())]
        for c in rep.failure_records()]
    assert {"failed", "unknown"} <= {c[2] for c in got["cases"]} and any("missing" in c[3] for c in got["cases"])


def test_the_browser_sees_a_page_that_asks_for_more(browser, tmp_path):
    # The trap of the test above: a resource that cannot load, and a script error, are both seen.
    text = page(report(NotNull("price"), FRAME)).replace(
        "</body>", '<img src="missing.png"><script>undefined_function()</script></body>')
    result = shown(browser, tmp_path, text, "more.html")
    assert any("missing.png" in e or "ERR_FILE_NOT_FOUND" in e for e in result.errors), result.errors
    assert any("undefined_function" in e for e in result.errors), result.errors
