"""Fixtures shared by the test files: fresh-interpreter runners (the helpers themselves are in helpers.py)."""
import textwrap

import pytest

import helpers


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
