"""Fixtures shared by the test files: fresh-interpreter runners and a traceback reader."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# VOSTREL_TEST_INSTALLED=1: the suite tests the package installed in the interpreter's environment
# (scripts/test_installed.sh runs it from a copy of the tests without the package's sources), so the
# repository root is not put on the path, and the session refuses to start on any other copy.
INSTALLED = os.environ.get("VOSTREL_TEST_INSTALLED") == "1"
if not INSTALLED and ROOT not in sys.path:
    sys.path.insert(0, ROOT)


def pytest_configure(config):
    if not INSTALLED:
        return
    import sysconfig

    import vostrel.common.rules.base as base

    site = {os.path.realpath(sysconfig.get_paths()[k]) for k in ("purelib", "platlib")}
    where = os.path.realpath(base.__file__)
    if not any(where.startswith(s + os.sep) for s in site):
        raise pytest.UsageError("VOSTREL_TEST_INSTALLED=1, but {} is not in {}".format(where, sorted(site)))


@pytest.fixture
def run_python():
    """Runs code in a fresh interpreter with the project root importable; answers the CompletedProcess.

    For anything that changes process-wide state for good: sub-interpreters, failed or repeated loads,
    replaced sys.modules entries."""
    path = [os.environ.get("PYTHONPATH")] if INSTALLED else [ROOT, os.environ.get("PYTHONPATH")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, path)))

    def run(code, timeout=240):
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=ROOT, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                              timeout=timeout)

    return run


# Defined in every interpreter that python_result starts.
_PRELUDE = """\
import json as _json


def frames(exc):
    out, tb = [], exc.__traceback__
    while tb is not None:
        out.append((tb.tb_frame.f_code.co_filename, tb.tb_lineno, tb.tb_frame.f_code.co_name))
        tb = tb.tb_next
    return out


def report(value):
    print(_json.dumps(value))
"""


@pytest.fixture
def python_result(run_python):
    """Runs code in a fresh interpreter (as run_python does) and answers the value that the code passed to
    report(value), a JSON-able value printed as the last line. frames(exc) is predefined there as the
    tb_frames fixture gives it, tuples turned into lists."""

    def run(code, timeout=240):
        proc = run_python(_PRELUDE + textwrap.dedent(code), timeout)
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout.splitlines()[-1])

    return run


@pytest.fixture
def tb_frames():
    """Answers a function giving (file, line, function name) of every traceback entry of an exception,
    outermost first."""

    def frames(exc):
        out = []
        tb = exc.__traceback__
        while tb is not None:
            code = tb.tb_frame.f_code
            out.append((code.co_filename, tb.tb_lineno, code.co_name))
            tb = tb.tb_next
        return out

    return frames
