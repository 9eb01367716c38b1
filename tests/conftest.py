"""Fixtures shared by the test files: fresh-interpreter runners (the helpers themselves are in helpers.py)."""
import os
import textwrap

import pytest

import helpers


def pytest_configure(config):
    # The installed-package run must test the package of the environment, not a copy found elsewhere.
    if not helpers.INSTALLED:
        return
    import sysconfig

    site = {os.path.realpath(sysconfig.get_paths()[k]) for k in ("purelib", "platlib")}
    where = os.path.realpath(helpers.base.__file__)
    if not any(where.startswith(s + os.sep) for s in site):
        raise pytest.UsageError("VOSTREL_TEST_INSTALLED=1, but {} is not in {}".format(where, sorted(site)))


@pytest.fixture
def run_python():
    """helpers.run_python: runs code in a fresh interpreter; answers the CompletedProcess."""
    return helpers.run_python


@pytest.fixture
def python_result():
    """Runs code in a fresh interpreter (as run_python does) and answers the value that the code passed to
    report(value), a JSON-able value printed as the last line. frames(exc) and module_entries(exc) are
    predefined there as helpers.py gives them, tuples turned into lists; nothing else is imported."""

    def run(code, *args, timeout=240):
        return helpers.last_json(helpers.run_python(helpers.PRELUDE + "\n" + textwrap.dedent(code), *args,
                                                    timeout=timeout))

    return run
