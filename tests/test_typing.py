"""Types that work for users: an example rule library (tests/typing/example_library.py) passes mypy --strict
and basedpyright's strict mode, with the package found as an installed one is (so its py.typed markers
count) and, for mypy, with the package's own sources checked as strictly."""
import importlib.util
import json
import os
import subprocess
import sys

import pytest

import helpers

EXAMPLE = os.path.join(helpers.TESTS, "typing", "example_library.py")
WHERE = "requirements/test.txt installs the type checkers and pandas' stubs on CPython 3.12 and 3.13"


def missing(*modules):
    return [m for m in modules if importlib.util.find_spec(m) is None]


def run(args, env):
    environment = dict(os.environ)
    # The checkers read the sources and never load the module: the sanitizer runtimes that ./dev sanitize
    # preloads have nothing of ours to watch in them (and a node binary is no place for them).
    for name in ("MYPYPATH", "LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
        environment.pop(name, None)
    environment.update(env)
    return subprocess.run(args, cwd=helpers.ROOT, env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=280)


@pytest.mark.skipif(bool(missing("mypy", "pandas-stubs")), reason=WHERE)
def test_mypy_strict(tmp_path):
    cache = str(tmp_path / "cache")
    mypy = [sys.executable, "-m", "mypy", "--strict", "--cache-dir", cache, "--python-executable", sys.executable,
            EXAMPLE]
    # As a user's environment finds the package: through the interpreter's path, where only a package with
    # py.typed is analysed and errors inside the package are not shown.
    installed = run(mypy, {"PYTHONPATH": "" if helpers.INSTALLED else helpers.ROOT})
    assert installed.returncode == 0 and "Success" in installed.stdout, installed.stdout
    if not helpers.INSTALLED:
        # The sources as the project's own: every module the example imports is checked as strictly.
        sources = run(mypy, {"MYPYPATH": helpers.ROOT, "PYTHONPATH": ""})
        assert sources.returncode == 0 and "Success" in sources.stdout, sources.stdout


@pytest.mark.skipif(bool(missing("mypy", "pandas-stubs")), reason=WHERE)
def test_mypy_refuses_an_unknown_operator(tmp_path):
    # The operator is the Literal of the six comparisons: a typo is caught where the rule is written.
    script = tmp_path / "operators.py"
    script.write_text("from vostrel.common.rules import Compare\n"
                      "Compare('x', '>=', 1)\n"
                      "Compare('x', '=>', 1)\n")
    done = run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                "--python-executable", sys.executable, str(script)],
               {"PYTHONPATH": "" if helpers.INSTALLED else helpers.ROOT})
    assert done.returncode == 1 and "Found 1 error" in done.stdout, done.stdout
    assert 'operators.py:3: error: Argument 2 to "Compare" has incompatible type "Literal[\'=>\']"' in done.stdout, \
        done.stdout


@pytest.mark.skipif(bool(missing("basedpyright", "pandas-stubs")), reason=WHERE)
def test_basedpyright_strict(tmp_path):
    config = tmp_path / "pyrightconfig.json"
    config.write_text(json.dumps({
        "include": [EXAMPLE],
        "extraPaths": [] if helpers.INSTALLED else [helpers.ROOT],
        "typeCheckingMode": "strict",
        "pythonVersion": "{}.{}".format(*sys.version_info[:2]),
    }))
    checker = os.path.join(os.path.dirname(sys.executable), "basedpyright")
    done = run([checker, "--project", str(config), "--pythonpath", sys.executable, "--outputjson"], {})
    result = json.loads(done.stdout)
    assert result["summary"]["errorCount"] == 0 and done.returncode == 0, json.dumps(result["generalDiagnostics"],
                                                                                      indent=1)
    assert result["summary"]["filesAnalyzed"] >= 1


def test_the_example_runs():
    # What the checkers accept also works (the example's checks print their findings).
    done = helpers.run_python("import runpy; runpy.run_path({!r}, run_name='__main__')".format(EXAMPLE))
    assert done.returncode == 0, done.stderr
    assert "AtLeast('price', 0.5)" in done.stdout
