"""The README's examples run as written and print what it shows."""
import contextlib
import io
import os
import re

import pytest

import helpers

README = os.path.join(helpers.ROOT, "README.md")
pytestmark = pytest.mark.skipif(not os.path.exists(README), reason="the tests run from a copy without README.md")


def blocks(section):
    """The fenced blocks of a README section, as (language, text) pairs."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    body = text.split("\n## " + section + "\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```(\w*)\n(.*?)```", body, re.S)


def test_the_ten_line_example_prints_the_report_shown():
    (lang, code), (_, shown) = blocks("Rules in ten lines")
    assert lang == "python"
    namespace = {}
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(code, namespace)
    assert out.getvalue() == shown
    assert list(namespace["rule"].filter(namespace["df"]).index) == [10, 13]
    assert namespace["rule"].to_sql_str() in code


def test_the_rule_written_in_twenty_lines_composes():
    ((lang, code),) = blocks("Writing a rule")
    assert lang == "python" and len(code.splitlines()) <= 25
    namespace = {}
    exec(code, namespace)
    import pandas as pd

    from vostrel.common.rules import Compare

    orders = pd.DataFrame({"qty": [12, 7, None, -6], "price": [1.0, 2.0, 3.0, 0.0]})
    rule = namespace["MultipleOf"]("qty", 6) & Compare("price", ">", 0)
    assert list(rule.filter(orders).index) == [0]
    assert list((~namespace["MultipleOf"]("qty", 6)).filter(orders).index) == [1]  # row 2: qty unknown
    assert repr(rule) == "And(MultipleOf('qty', 6), Compare('price', '>', 0))"
    assert rule.to_sql_str() == '("qty" % 6 = 0) AND ("price" > 0)'
    assert rule.report(orders).failing == 3


def test_the_schema_example_prints_its_summary_in_fewer_lines_than_pandera():
    (lang, ours), (_, shown), (their_lang, theirs) = blocks("A schema")[:3]
    assert (lang, their_lang) == ("python", "python")
    namespace = {}
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(ours, namespace)
    assert out.getvalue() == shown
    # The counts the text gives, at one line width for both (pandera's block runs in ./dev bench --schema).
    lines = [[line for line in code.splitlines() if line.strip()] for code in (ours, theirs)]
    assert [len(code) for code in lines] == [10, 17]
    assert max(len(line) for code in lines for line in code) <= 115
    # The same columns and checks: one range or set of values per column.
    report = namespace["schema"].report(namespace["penguins"])
    assert len(namespace["schema"].rules) == len(namespace["schema"].columns) == theirs.count("pa.Check.") == 8
    assert report.failing == 11 and not [p for p in report.problems if p.problem != "nulls"]
