"""Shared pieces of the rule tests: concrete rules, traceback readers, an isolated runner."""
import os
import subprocess
import sys
import textwrap

import vostrel.common.rules.base as base  # noqa: F401 (for the test files)
from vostrel.common.rules.base import GenericRule

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Traceback entries name the file with two backslashes between components, code objects with one.
TB_FILE = "vostrel\\\\common\\\\rules\\\\base"
CODE_FILE = "vostrel\\common\\rules\\base"
QUALIFIED = "vostrel.common.rules.base.GenericRule."


class Rule(GenericRule):
    """The smallest concrete rule: valid where column x is positive."""

    def get_children(self):
        return []

    def to_pd_str(self, df_name):
        return "{}.x > 0".format(df_name)

    def to_sql_str(self):
        return "x > 0"


def rule(cls=Rule, **attrs):
    """An instance of `cls` with the given instance attributes, set in keyword order."""
    r = cls()
    for name, value in attrs.items():
        setattr(r, name, value)
    return r


def frames(exc):
    """(file, function, line) of every traceback entry of `exc`, outermost first."""
    out = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        out.append((code.co_filename, code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return out


def module_entries(exc):
    """(method, line) of the entries the module added, outermost first.

    The method is the short name when the entry carries the full qualified function name, else the
    function name as found, so that a wrong name shows up in the comparison."""
    out = []
    for filename, name, line in frames(exc):
        if filename == TB_FILE:
            out.append((name[len(QUALIFIED):] if name.startswith(QUALIFIED) else name, line))
    return out


def run_isolated(code, timeout=300):
    """Runs `code` in a fresh interpreter that can import the project and this module."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, os.path.join(ROOT, "tests")]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=ROOT, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          timeout=timeout)


class ItemsMapping:
    """An attribute mapping that is not a dictionary. `items` answers the pairs of `data` in the given shape:
    "list", "tuple", "iterator", "generator", or what a callable makes of the list of pairs."""

    SHAPES = {"list": list, "tuple": tuple, "iterator": iter, "generator": lambda pairs: (p for p in pairs)}

    def __init__(self, data, shape):
        self.data, self.shape = data, shape

    def __contains__(self, k):
        return k in self.data

    def __getitem__(self, k):
        return self.data[k]

    def items(self):
        make = self.SHAPES.get(self.shape) if isinstance(self.shape, str) else self.shape
        return make(list(self.data.items()))
