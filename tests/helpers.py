"""What the test files share: the module's names as the tests see them, one reader of traceback entries, one
fresh-interpreter runner, and the small rules and stand-ins that many files build on (the hostile ones are in
hostile.py).

Importing this file imports the module. Code run in a fresh interpreter that must decide itself when (or
whether) the module is imported gets the readers as source text instead: PRELUDE.
"""
import inspect
import json
import os
import subprocess
import sys
import textwrap

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)
PROBE_DIR = os.path.join(TESTS, "probe")
# VOSTREL_TEST_INSTALLED=1: the suite tests the package installed in the interpreter's environment
# (scripts/test_installed.sh runs it from a copy of the tests without the package's sources), so the
# repository root is not put on the path; conftest.py refuses to start on any other copy.
INSTALLED = os.environ.get("VOSTREL_TEST_INSTALLED") == "1"
for _path in (PROBE_DIR,) if INSTALLED else (PROBE_DIR, ROOT):
    if _path not in sys.path:
        sys.path.insert(0, _path)

import vostrel.common.rules.base as base  # noqa: E402, F401  (conftest.py reads helpers.base)
from vostrel.common.rules.base import GenericRule  # noqa: E402

# --- the module's names -----------------------------------------------------------------------------------

MODULE = "vostrel.common.rules.base"
# Traceback entries name the file with two backslash characters between components; code objects with one.
TB_FILE = "vostrel\\\\common\\\\rules\\\\base"
CODE_FILE = "vostrel\\common\\rules\\base"
# Function names of the entries: methods in full, the module body by the name of its init step.
QUALIFIED = MODULE + ".GenericRule."
INIT = "init " + MODULE

# The methods in definition order, their parameters (without a collector) and their def lines.
METHODS = ["__init__", "__repr__", "__len__", "_is_valid", "get_children", "to_pd_str", "to_sql_str", "__eq__",
           "filter", "get_augment_func", "set_meta"]
PARAMS = {"__init__": ("self",), "__repr__": ("self",), "__len__": ("self",), "_is_valid": ("self", "df"),
          "get_children": ("self",), "to_pd_str": ("self", "df_name"), "to_sql_str": ("self",),
          "__eq__": ("self", "other"), "filter": ("self", "df"), "get_augment_func": ("self", "inverse"),
          "set_meta": ("self", "df_meta")}
DEF_LINE = {"__init__": 12, "__repr__": 16, "__len__": 19, "_is_valid": 22, "get_children": 27, "to_pd_str": 31,
            "to_sql_str": 36, "__eq__": 41, "filter": 54, "get_augment_func": 65, "set_meta": 77}
ABSTRACT = {"get_children", "to_pd_str", "to_sql_str"}

CLASS_DOC = "Base class mixin for generic rules"
FILTER_DOC = "\n".join([
    "Remove rows in a dataframe that are not valid under the rule.",
    "",
    " " * 8 + "Args:",
    " " * 12 + "df (pd.DataFrame): Data to filter.",
    "",
    " " * 8 + "Returns:",
    " " * 12 + "DataFrame with rows removed that are not valid under the rule.",
    " " * 8,
])
AUGMENT_DOC = "\n".join([
    "Return the functions needed to augment the dataframe so that the rule is covered.",
    "",
    " " * 8 + "The returned object is a Dict[str, Callable], where keys are the columns where the result"
              " of the function in",
    " " * 8 + "the values will be applied.",
    "",
    " " * 8 + "For example, if get_augment_func returns ``{col_name: func}``, it will be applied as",
    " " * 8 + ">>> df[col_name] = df.apply(func, axis=1)",
    "",
    " " * 8,
])


# --- traceback entries ------------------------------------------------------------------------------------

def frames(exc_or_tb):
    """(file, line, function name) of every traceback entry of an exception (or from a traceback object),
    outermost first."""
    tb = getattr(exc_or_tb, "__traceback__", exc_or_tb)
    out = []
    while tb is not None:
        code = tb.tb_frame.f_code
        out.append((code.co_filename, tb.tb_lineno, code.co_name))
        tb = tb.tb_next
    return out


def module_entries(exc_or_tb):
    """(method, line) of the entries the module added, outermost first. The method is the short name when the
    entry carries the full qualified function name, else the function name as found (the module body's, a
    probe's), so that a wrong name shows up in the comparison."""
    return [(name[len(QUALIFIED):] if name.startswith(QUALIFIED) else name, line)
            for filename, line, name in frames(exc_or_tb) if filename == TB_FILE]


def raised(call, kind=Exception):
    """The exception of class `kind` that call() raises; AssertionError when it returns."""
    try:
        call()
    except kind as exc:
        return exc
    raise AssertionError("{!r} returned".format(call))


def innermost(exc):
    """The innermost traceback object of an exception: the entry of the failure itself."""
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


def report(value):
    """Prints a JSON-able value as the last line of output: how code in a fresh interpreter answers."""
    print(json.dumps(value))


# Defines frames, module_entries, raised, innermost and report (and their constants) in a fresh interpreter without importing
# anything but json; tuples arrive there as lists.
PRELUDE = "import json\nTB_FILE = {!r}\nQUALIFIED = {!r}\n\n".format(TB_FILE, QUALIFIED) + "\n\n".join(
    inspect.getsource(f) for f in (frames, module_entries, raised, innermost, report))


# --- fresh interpreters -----------------------------------------------------------------------------------

def run_python(code, *args, timeout=280, env=None):
    """Runs `code` (dedented) in a fresh interpreter with `args` as sys.argv[1:], in the repository root, with
    the project, this folder and the probe importable, and the variables of `env` set besides the current
    environment; answers the CompletedProcess.

    For anything that changes process-wide state for good: sub-interpreters, failed or repeated loads,
    replaced sys.modules entries, crashes."""
    path = ([] if INSTALLED else [ROOT]) + [TESTS, PROBE_DIR]
    path += [os.environ["PYTHONPATH"]] if os.environ.get("PYTHONPATH") else []
    environment = dict(os.environ, **(env or {}))
    environment["PYTHONPATH"] = os.pathsep.join(path)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)] + [str(a) for a in args], cwd=ROOT,
                          env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          timeout=timeout)


def last_json(proc):
    """The JSON value printed as the last line of a fresh interpreter's output, which must have exited 0."""
    assert proc.returncode == 0, "exit {} (a negative exit is a signal)\n{}\n{}".format(
        proc.returncode, proc.stdout[-2000:], proc.stderr[-4000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


# --- rules ------------------------------------------------------------------------------------------------

class Rule(GenericRule):
    """The smallest concrete rule: valid where column x is positive. The class attributes `children` and
    `expr` (None: the default expression), set on a subclass or an instance, give other children and another
    pandas expression; class attributes take no part in equality."""

    children = ()
    expr = None

    def get_children(self):
        return self.children

    def to_pd_str(self, df_name):
        return "{}.x > 0".format(df_name) if self.expr is None else self.expr

    def to_sql_str(self):
        return "x > 0"


def rule(cls=Rule, **attrs):
    """An instance of `cls` with the given instance attributes, set in keyword order."""
    r = cls()
    for name, value in attrs.items():
        setattr(r, name, value)
    return r


class Mapped(Rule):
    """A rule whose `__dict__` is a property answering the object it was made with, or raising AttributeError
    when it was made with none. The object lives in the rule's real instance dictionary."""

    @property
    def __dict__(self):
        return object.__getattribute__(self, "mapping")

    def __init__(self, *mapping):
        if mapping:
            object.__setattr__(self, "mapping", mapping[0])


class ItemsMapping:
    """An attribute mapping that is not a dictionary: membership and lookup answer from `data`, and `items()`
    answers the pairs of `data` in the given shape: "list", "tuple", "iterator", "generator", or what a
    callable makes of the list of pairs. `answering(items)` makes one whose items() answers `items` itself
    (or calls it, when callable)."""

    SHAPES = {"list": list, "tuple": tuple, "iterator": iter, "generator": lambda pairs: (p for p in pairs)}

    def __init__(self, data, shape="list"):
        self.data, self.shape = data, shape

    @classmethod
    def answering(cls, items, data=None):
        return cls({} if data is None else data, lambda pairs: items() if callable(items) else items)

    def __contains__(self, k):
        return k in self.data

    def __getitem__(self, k):
        return self.data[k]

    def items(self):
        make = self.SHAPES.get(self.shape) if isinstance(self.shape, str) else self.shape
        return make(list(self.data.items()))


# --- subclasses of built-in types -------------------------------------------------------------------------
# What a fast path for the exact built-in type must neither take for that type nor refuse.

class Pair(tuple):
    pass


class StopSub(StopIteration):
    """Ends an iteration as StopIteration does."""


# --- messages ---------------------------------------------------------------------------------------------

def count_message(method, n, given):
    """The binder's message when `method`, which takes `n` arguments, finds `given` of them."""
    return "{}() takes exactly {} positional argument{} ({} given)".format(method, n, "s" if n == 2 else "", given)


# --- keyword names ----------------------------------------------------------------------------------------

class StrSub(str):
    pass


def fresh(text):
    """An str equal to `text` but not the interned object the compiler would hand over as a keyword name."""
    name = "".join(list(text))
    assert name == text and (len(text) < 2 or name is not sys.intern(text))
    return name
