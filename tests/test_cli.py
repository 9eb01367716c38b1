"""The command line: exit codes, the report's forms, the one-line errors, the data formats and engines, the
progress on a terminal and none through a pipe, and the console script on the shipped example."""
import io
import json
import os
import re
import subprocess
import sys

import pandas as pd
import pytest

import helpers
from vostrel.common.rules import Compare, IsIn, NotNull, Or, report as pandas_report
from vostrel.common.rules import cli, serialization
from vostrel.examples import path as example

RULES = Or(Compare("price", ">", 0), IsIn("name", ["free"]))
# Row 1 fails (price 0, another name), row 2 is unknown (no price), rows 0 and 3 pass.
CSV = "price,name,day\n1.5,apple,2024-01-01\n0,fig,2024-01-02\n,kiwi,2024-01-03\n0,free,2024-01-04\n"


def run(*argv):
    out, err = io.StringIO(), io.StringIO()
    status = cli.main([str(a) for a in argv], out=out, err=err)
    return status, out.getvalue(), err.getvalue()


@pytest.fixture
def files(tmp_path):
    """Writes the files it is given (name: text or rule) into a scratch folder; answers their paths."""
    def write(**contents):
        paths = []
        for name, content in contents.items():
            name = name.replace("_", ".")
            path = tmp_path / name
            if isinstance(content, str):
                path.write_text(content, encoding="utf-8")
            else:
                serialization.dump(content, str(path))
            paths.append(str(path))
        return paths if len(paths) > 1 else paths[0]
    return write


def one_line_error(err):
    assert err.endswith("\n") and err.count("\n") == 1, err
    assert err.startswith("vostrel-rules: error: "), err
    return err[len("vostrel-rules: error: "):-1]


@pytest.mark.parametrize("csv, status, summary", [
    (CSV, 1, "2 of 4 rows fail the rule"),
    ("price,name,day\n1,a,2024-01-01\n", 0, "0 of 1 rows fail the rule"),
    # Unknown for a missing value is not a pass.
    ("price,name,day\n,a,2024-01-01\n", 1, "1 of 1 rows fail the rule"),
    # A header and no rows: nothing fails.
    ("price,name,day\n", 0, "0 of 0 rows fail the rule"),
])
def test_exit_status_follows_the_rows(files, csv, status, summary):
    rules, data = files(rules_json=RULES, data_csv=csv)
    got, out, err = run("check", rules, data)
    assert (got, err) == (status, "")
    assert out.rstrip("\n").splitlines()[-1] == summary
    assert out.startswith("rule ")


# What a usage or data error says: (files to write, the arguments after "check", the message). RULES and
# DATA stand for the paths of the files written.
ERRORS = [
    ({}, ["RULES"], "the following arguments are required: DATA (see vostrel-rules check --help)"),
    ({}, ["RULES", "DATA", "--engine", "spark"], "argument --engine: invalid choice: 'spark'"),
    ({}, ["RULES", "DATA", "--first", "x"], "argument --first: invalid int value: 'x'"),
    ({"data_csv": CSV}, ["nowhere.json", "DATA"], "cannot read the rules file nowhere.json: No such file or "
                                                  "directory"),
    ({"rules_json": '{"kind": "Comapre"}', "data_csv": CSV}, ["RULES", "DATA"],
     "RULES: $.kind: unknown kind 'Comapre': the kinds are And, "),
    ({"rules_json": "{", "data_csv": CSV}, ["RULES", "DATA"], "RULES: $: not JSON: "),
    ({"rules_yaml": "kind: NotNull\ncolumn: [a\n", "data_csv": CSV}, ["RULES", "DATA"], "RULES: $: not YAML: "),
    ({"rules_json": '{"kind": "Compare", "column": "price", "op": ">", "value": NaN}', "data_csv": CSV},
     ["RULES", "DATA"], "RULES: $: Compare: nan is a missing value"),
    ({"rules_json": b"\xff\xfe".decode("latin-1"), "data_csv": CSV}, ["RULES", "DATA"], "RULES: $: not JSON"),
    ({"rules_json": RULES}, ["RULES", "nowhere.csv"], "no data file nowhere.csv"),
    ({"rules_json": RULES, "data_txt": CSV}, ["RULES", "DATA"], "cannot tell the format of DATA from its name: "
                                                                "give --data-format (csv, parquet, jsonl)"),
    ({"rules_json": RULES, "data_csv": 'price,name\n1,"a\n'}, ["RULES", "DATA"], "cannot read DATA as csv: "
                                                                                "ParserError: "),
    ({"rules_json": RULES, "data_jsonl": '{"price": 1, "name": \n'}, ["RULES", "DATA"],
     "cannot read DATA as jsonl: ValueError: "),
    ({"rules_json": Compare("cost", ">", 0), "data_csv": CSV}, ["RULES", "DATA"],
     "DATA: Compare('cost', '>', 0) names a column the frame lacks: 'cost'; the frame's columns: 'price', "
     "'name', 'day'"),
    ({"rules_json": Compare("name", ">", 0), "data_csv": "name\ntrue\nfalse\n"}, ["RULES", "DATA"],
     "DATA: Compare('name', '>', 0) compares the column 'name', of dtype bool, with number"),
    ({"rules_json": Compare("day", ">", pd.Timestamp("2024-01-01").date()), "data_csv": "day\n2024-01-01\nsoon\n"},
     ["RULES", "DATA"], "the column 'day' of DATA is compared with dates, but holds values that are not: "),
    ({"rules_json": RULES, "data_csv": CSV}, ["RULES", "DATA", "--cases", "-1"], "--cases takes a count, not -1"),
    ({"rules_json": RULES, "data_csv": CSV}, ["RULES", "DATA", "--first", "-1"], "--first takes a count, not -1"),
    ({"rules_json": RULES, "data_csv": CSV}, ["RULES", "DATA", "--output", "/nonexistent/dir/report.html"],
     "cannot write /nonexistent/dir/report.html: No such file or directory"),
]


@pytest.mark.parametrize("contents, argv, message", ERRORS)
def test_errors_say_one_line_and_exit_2(files, contents, argv, message):
    paths = {}
    for name, content in contents.items():
        paths["RULES" if name.startswith("rules") else "DATA"] = files(**{name: content})
    argv = [paths.get(a, a) for a in argv]
    status, out, err = run("check", *argv)
    assert status == 2, (out, err)
    for key, value in paths.items():
        message = message.replace(key, value)
    assert one_line_error(err).startswith(message)


def test_usage_without_a_command():
    status, _, err = run()
    assert status == 2
    assert one_line_error(err) == "the following arguments are required: COMMAND (see vostrel-rules --help)"


def test_a_rule_that_cannot_be_evaluated_is_a_data_error(files):
    # A text beside a number in a column of objects (pandas 3 would read texts alone as its string dtype),
    # compared with a number: the report records pandas' error.
    rules, data = files(rules_json=Compare("code", ">", 1), data_jsonl='{"code": "a"}\n{"code": 2}\n')
    status, out, err = run("check", rules, data)
    assert status == 2
    assert one_line_error(err).startswith("the rule could not be evaluated: ")
    assert "error: " in out  # the table is printed all the same


def test_json_report(files, tmp_path):
    rules, data = files(rules_yaml=RULES, data_csv=CSV)
    status, out, err = run("check", rules, data, "--format", "json", "--first", "1")
    assert (status, err) == (1, "")
    got = json.loads(out)
    assert got == {
        "version": 1, "rows": 4, "passes": False, "failing": 2, "summary": "2 of 4 rows fail the rule",
        "rule": RULES.to_dict(),
        "entries": [
            {"depth": 0, "rule": repr(RULES), "failing": 2, "missing": 1, "first_failing": [1], "error": None,
             "tree": "fails"},
            {"depth": 1, "rule": repr(RULES.rules[0]), "failing": 3, "missing": 1, "first_failing": [1],
             "error": None, "tree": "in part"},
            {"depth": 1, "rule": repr(RULES.rules[1]), "failing": 3, "missing": 0, "first_failing": [0],
             "error": None, "tree": "in part"}],
        # Each leaf's failing rows with the values of its columns.
        "failure_cases": [
            {"row": 1, "rule": repr(RULES.rules[0]), "outcome": "failed", "values": {"price": 0.0}},
            {"row": 2, "rule": repr(RULES.rules[0]), "outcome": "unknown", "values": {"price": None}},
            {"row": 3, "rule": repr(RULES.rules[0]), "outcome": "failed", "values": {"price": 0.0}},
            {"row": 0, "rule": repr(RULES.rules[1]), "outcome": "failed", "values": {"name": "apple"}},
            {"row": 1, "rule": repr(RULES.rules[1]), "outcome": "failed", "values": {"name": "fig"}},
            {"row": 2, "rule": repr(RULES.rules[1]), "outcome": "failed", "values": {"name": "kiwi"}}]}
    # The report's rule reads back as the rules file did.
    assert serialization.from_dict(got["rule"]) == RULES
    # To a file: the same JSON there, the table on standard output.
    target = tmp_path / "report.json"
    status, out, err = run("check", rules, data, "--format", "json", "--first", "1", "--output", target)
    assert (status, err) == (1, "")
    assert json.loads(target.read_text(encoding="utf-8")) == got
    assert out.splitlines()[-1] == "2 of 4 rows fail the rule"


def test_html_report(files, tmp_path):
    rules, data = files(rules_json=RULES, data_csv=CSV)
    target = tmp_path / "report.html"
    status, out, err = run("check", rules, data, "--format", "html", "-o", target)
    assert (status, err) == (1, "")
    page = target.read_text(encoding="utf-8")
    assert page.startswith("<!DOCTYPE html>") and page.rstrip().endswith("</html>")
    assert page.count('<tr data-depth="') == 3
    assert "<script" not in page and "http" not in page
    status, out, err = run("check", rules, data, "--format", "html")
    assert out == page


def write_as(frame, path, form):
    if form == "parquet":
        pytest.importorskip("pyarrow", reason="Parquet needs pyarrow, which this interpreter's pins leave out")
        frame.to_parquet(str(path))
    else:
        frame.to_json(str(path), orient="records", lines=True)


@pytest.mark.parametrize("name, form", [("data.jsonl", "jsonl"), ("data.parquet", "parquet"),
                                        ("data.bin", "parquet"), ("data.bin", "jsonl")])
def test_data_formats_read_alike(files, tmp_path, name, form):
    rules, csv = files(rules_json=RULES, data_csv=CSV)
    path = tmp_path / name
    write_as(pd.read_csv(io.StringIO(CSV)), path, form)
    # A suffix that does not tell: the format given.
    given = ["--data-format", form] if name.endswith(".bin") else []
    expected = run("check", rules, csv, "--format", "json")
    assert expected[0] == 1
    assert run("check", rules, path, "--format", "json", *given) == expected


def test_parquet_without_pyarrow_says_what_to_install(files, monkeypatch):
    rules, data = files(rules_json=RULES, data_parquet="not parquet")
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    status, _, err = run("check", rules, data)
    assert status == 2
    assert one_line_error(err) == "reading Parquet needs pyarrow: pip install 'vostrel-rules-base[parquet]'"


def test_dates_in_text_files_are_compared_as_dates(files):
    from vostrel.common.rules import Between
    import datetime
    rule = Between("day", datetime.date(2024, 1, 2), datetime.datetime(2024, 1, 3, 12))
    rules, data = files(rules_json=rule, data_csv=CSV)
    status, out, err = run("check", rules, data, "--format", "json")
    assert (status, err) == (1, "")
    assert json.loads(out)["entries"][0]["first_failing"] == [0, 3]


ENGINE_CASES = [
    (RULES, CSV),
    (serialization.load(example("weather.rules.json")), None),
    (Or(NotNull("price"), Compare("name", "==", "it's")), "price,name\n,it's\n,x\n1,\n"),
]


@pytest.mark.parametrize("engine, reason", [("duckdb", "DuckDB ships no wheel for this interpreter"),
                                            ("polars", "no Polars release at or above 1.0 for this interpreter")])
@pytest.mark.parametrize("rule, csv", ENGINE_CASES)
def test_other_engines_report_what_pandas_reports(files, rule, csv, engine, reason):
    pytest.importorskip(engine, reason=reason)
    rules = files(rules_json=rule)
    data = files(data_csv=csv) if csv is not None else example("weather.csv")
    by_engine = {name: run("check", rules, data, "--engine", name, "--format", "json") for name in ("pandas", engine)}
    # The files' rows have no labels: pandas numbers them from 0, as Polars' row numbers do.
    assert by_engine[engine] == by_engine["pandas"]


def test_polars_engine_reads_with_polars(files, monkeypatch):
    pl = pytest.importorskip("polars", reason="no Polars release at or above 1.0 for this interpreter")
    from vostrel.common.rules import data_files

    read = []
    monkeypatch.setattr(data_files, "read", lambda *a, **k: read.append(a) or pytest.fail("pandas read the data"))
    for suffix, write in (("csv", pl.DataFrame.write_csv), ("parquet", pl.DataFrame.write_parquet),
                          ("jsonl", pl.DataFrame.write_ndjson)):
        rules, data = files(rules_json=RULES, **{"data_" + suffix: ""})
        write(pl.read_csv(io.StringIO(CSV).read().encode()), data)
        status, out, err = run("check", rules, data, "--engine", "polars")
        assert (status, err, out.splitlines()[-1]) == (1, "", "2 of 4 rows fail the rule"), suffix
    assert read == []


@pytest.mark.parametrize("engine, message", [
    ("polars", "--engine polars needs Polars 1.0 or newer: pip install polars"),
    ("duckdb", "--engine duckdb needs DuckDB: pip install duckdb"),
])
def test_an_engine_that_is_not_installed(files, monkeypatch, engine, message):
    rules, data = files(rules_json=RULES, data_csv=CSV)
    monkeypatch.setitem(sys.modules, engine, None)
    status, _, err = run("check", rules, data, "--engine", engine)
    assert status == 2
    assert one_line_error(err) == message if engine == "duckdb" else one_line_error(err).startswith(message)


def test_the_shipped_example():
    data = example("weather.csv")
    for rules in (example("weather.rules.json"), example("weather.rules.yaml")):
        status, out, err = run("check", rules, data)
        assert (status, err) == (1, "")
        assert out.splitlines()[-1] == "2 of 31 rows fail the rule"
    assert serialization.load(example("weather.rules.yaml")) == serialization.load(example("weather.rules.json"))
    expected = pandas_report(serialization.load(example("weather.rules.json")),
                             pd.read_csv(data, parse_dates=["date"]))
    assert json.loads(run("check", example("weather.rules.json"), data, "--format", "json")[1])["entries"][0][
        "first_failing"] == list(expected.entries[0].first_failing)


# --- in a process of its own --------------------------------------------------------------------------------

def environment():
    """The environment of a fresh interpreter that imports the package under test."""
    env = dict(os.environ)
    if not helpers.INSTALLED:
        env["PYTHONPATH"] = os.pathsep.join([helpers.ROOT] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    return env


def command(argv, code=None, **kwargs):
    """Runs the command in a fresh interpreter: `python -m vostrel.common.rules`, or `code` given argv."""
    args = [sys.executable, "-m", "vostrel.common.rules"] if code is None else [sys.executable, "-c", code]
    return subprocess.run(args + list(argv), env=environment(), stdin=subprocess.DEVNULL, universal_newlines=True,
                          timeout=120, **kwargs)


EXAMPLE = ["check", example("weather.rules.yaml"), example("weather.csv")]
NO_DELAY = "import sys; from vostrel.common.rules import cli; cli.PROGRESS_DELAY = 0; sys.exit(cli.main())"


def test_python_dash_m():
    proc = command(EXAMPLE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert (proc.returncode, proc.stderr) == (1, "")
    assert proc.stdout.splitlines()[-1] == "2 of 31 rows fail the rule"
    proc = command(["check", "--help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.returncode == 0 and "Exit status: 0 when every row passes" in " ".join(proc.stdout.split())


def console_script():
    name = "vostrel-rules.exe" if os.name == "nt" else "vostrel-rules"
    for folder in (os.path.dirname(sys.executable), os.path.join(sys.prefix, "bin"), os.path.join(sys.prefix,
                                                                                                   "Scripts")):
        if os.path.isfile(os.path.join(folder, name)):
            return os.path.join(folder, name)
    return None


def test_the_console_script():
    script = console_script()
    if script is None:
        pytest.skip("no vostrel-rules beside {}: the console script comes with an install of the package "
                    "(./dev test-installed)".format(sys.executable))
    proc = subprocess.run([script] + EXAMPLE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=120, stdin=subprocess.DEVNULL)
    assert (proc.returncode, proc.stderr) == (1, "")
    assert proc.stdout.splitlines()[-1] == "2 of 31 rows fail the rule"
    proc = subprocess.run([script, "check", "nowhere.json", "nowhere.csv"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=120, stdin=subprocess.DEVNULL)
    assert proc.returncode == 2
    assert proc.stderr == "vostrel-rules: error: cannot read the rules file nowhere.json: No such file or directory\n"


def test_the_entry_point_pyproject_names():
    # What the console script will call, where the tree is at hand (an installed run tests the script).
    pyproject = os.path.join(helpers.ROOT, "pyproject.toml")
    if helpers.INSTALLED or not os.path.exists(pyproject):
        pytest.skip("no pyproject.toml beside the tests: the installed run tests the script itself")
    with open(pyproject, encoding="utf-8") as f:
        section = f.read().split("[project.scripts]", 1)[1].split("\n[", 1)[0]
    (target,) = re.findall(r'^vostrel-rules = "([\w.]+):(\w+)"$', section, re.M)
    module, function = target
    proc = command(EXAMPLE, code="import sys; sys.argv[0] = 'vostrel-rules'; from {} import {} as f; f()".format(
        module, function), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert (proc.returncode, proc.stderr) == (1, "")


def test_no_progress_through_a_pipe():
    proc = command(EXAMPLE, code=NO_DELAY, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert (proc.returncode, proc.stderr) == (1, "")


@pytest.mark.skipif(os.name != "posix", reason="a pseudo-terminal needs POSIX")
def test_progress_on_a_terminal():
    import pty

    leader, follower = pty.openpty()
    try:
        # Read while it runs: a terminal's buffer is small.
        proc = subprocess.Popen([sys.executable, "-c", NO_DELAY] + EXAMPLE, env=environment(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=follower, universal_newlines=True)
        os.close(follower)
        follower = None
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the other end closed
                break
            if not chunk:
                break
            shown += chunk
        stdout = proc.communicate(timeout=120)[0]
    finally:
        os.close(leader)
        if follower is not None:
            os.close(follower)
    text = shown.decode("utf-8", "replace")
    assert proc.returncode == 1
    assert "reading weather.csv" in text and "rows" in text
    assert "evaluating rules" in text and "/11" in text
    # The bars are cleared when done: the report alone stays, on standard output.
    assert stdout.splitlines()[-1] == "2 of 31 rows fail the rule"


def test_every_example_file_is_in_the_distributions():
    # A file added to vostrel/examples but not to the package data would be missing from the wheel.
    pyproject, manifest = (os.path.join(helpers.ROOT, name) for name in ("pyproject.toml", "MANIFEST.in"))
    if helpers.INSTALLED or not os.path.exists(pyproject):
        pytest.skip("no pyproject.toml beside the tests: the installed run has the examples it was given")
    import vostrel.examples

    folder = os.path.dirname(vostrel.examples.__file__)
    files = sorted(f for f in os.listdir(folder) if not f.endswith((".py", ".pyc")) and f != "__pycache__")
    assert files == sorted(vostrel.examples.FILES)
    with open(pyproject, encoding="utf-8") as f:
        (listed,) = re.findall(r'^"vostrel\.examples" = \[(.*)\]$', f.read(), re.M)
    assert sorted(re.findall(r'"([^"]+)"', listed)) == files
    with open(manifest, encoding="utf-8") as f:
        patterns = re.findall(r"vostrel/examples/(\S+)", f.read())
    import fnmatch
    assert all(any(fnmatch.fnmatch(name, p) for p in patterns) for name in files)
