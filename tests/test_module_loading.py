"""Loading vostrel.common.rules.base: the module's attributes, the create and execute steps, the imports of the
module body, and what repeated, failed and refused loads do."""
import abc
import builtins
import re
import sys
import typing

import pandas
import pytest

import interpreter
import vostrel.metadata
from helpers import AUGMENT_DOC, DEF_LINE, INIT, MODULE as NAME, PARAMS, TB_FILE, GenericRule, base

# Set by PyModule_NewObject, the create step or the import system, not by the module body.
IMPORT_SYSTEM_NAMES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_loaded_module():
    # The class itself: test_generic_rule_class_statement.py and test_generic_rule_class_body.py.
    assert sys.modules[NAME] is base
    assert (base.__name__, base.__doc__, base.__package__) == (NAME, None, "vostrel.common.rules")
    assert base.__file__ == base.__spec__.origin and base.__loader__ is base.__spec__.loader
    assert not hasattr(base, "__path__")
    assert base.__test__ == {"GenericRule.get_augment_func (line 65)": AUGMENT_DOC}
    bound = {
        "__builtins__": builtins, "ABC": abc.ABC, "abstractmethod": abc.abstractmethod,
        "Callable": typing.Callable, "Dict": typing.Dict, "List": typing.List, "pd": pandas,
        "DataFrameMeta": vostrel.metadata.DataFrameMeta, "GenericRule": GenericRule, "__test__": base.__test__,
    }
    for name, value in bound.items():
        assert vars(base)[name] is value, name


def test_names_bound_in_order(python_result):
    # In a fresh process: tests here may rebind module globals, which moves them to the end.
    got = python_result("""
        import vostrel.common.rules.base as m
        report([k for k in vars(m) if k not in %r])
    """ % (IMPORT_SYSTEM_NAMES,))
    assert got == ["__builtins__", "ABC", "abstractmethod", "Callable", "Dict", "List", "pd", "DataFrameMeta",
                   "GenericRule", "__test__"]


def test_reimport_gives_the_loaded_module(python_result):
    got = python_result("""
        import importlib, sys
        import vostrel.common.rules.base as m
        cls, m.marker = m.GenericRule, object()
        del sys.modules["vostrel.common.rules.base"]
        again = importlib.import_module("vostrel.common.rules.base")
        report([again is m, again.GenericRule is cls, "marker" in vars(again),
                sys.modules["vostrel.common.rules.base"] is m])
    """)
    assert got == [True, True, True, True]


def test_second_interpreter_is_refused(run_python):
    proc = run_python("""
        import _testcapi
        import vostrel.common.rules.base as m
        print("rc", _testcapi.run_in_subinterp("import vostrel.common.rules.base"), flush=True)
        assert m.GenericRule.__repr__(None) == "GenericRule()"
    """)
    assert proc.returncode == 0, proc.stderr
    assert "rc -1" in proc.stdout
    assert ("ImportError: Interpreter change detected - this module can only be loaded into one interpreter"
            " per process.\n") in proc.stderr
    assert TB_FILE not in proc.stderr


@pytest.mark.parametrize("occupied", [False, True], ids=["sys.modules free", "sys.modules occupied"])
def test_second_module_object_is_not_executed(python_result, occupied):
    got = python_result(r"""
        import importlib.util, sys
        name = "vostrel.common.rules.base"
        spec = importlib.util.find_spec(name)
        first, second = spec.loader.create_module(spec), spec.loader.create_module(spec)
        placeholder = object()
        if %r:
            sys.modules[name] = placeholder
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
            error = None
        except RuntimeError as e:
            error = [str(e), module_entries(e)]
        report({
            "distinct": first is not second,
            "error": error,
            "second body ran": "GenericRule" in vars(second),
            "first works": first.GenericRule.__repr__(None),
            "sys.modules": "placeholder" if sys.modules[name] is placeholder else
                           "first" if sys.modules[name] is first else repr(sys.modules[name]),
            "create hands back first": spec.loader.create_module(spec) is first,
        })
    """ % occupied)
    assert got == {
        "distinct": True,
        "error": ["Module 'base' has already been imported. Re-initialisation is not supported.", []],
        "second body ran": False,
        "first works": "GenericRule()",
        # The execute step registers the module under its full name only where nothing is registered.
        "sys.modules": "placeholder" if occupied else "first",
        "create hands back first": True,
    }


def test_create_step_copies_spec_attributes(python_result):
    # Only created, never executed: each case makes a new module object.
    got = python_result("""
        import importlib.util, types
        origin = importlib.util.find_spec("vostrel.common.rules.base").origin
        loader = object()

        class RaisingParent(types.SimpleNamespace):
            @property
            def parent(self):
                raise LookupError("no parent")

        specs = {
            "full": types.SimpleNamespace(name="x.y.base", origin=origin, loader=loader, parent="x.y",
                                          submodule_search_locations=["p"]),
            "path None": types.SimpleNamespace(name="x.y.base", origin=origin, loader=None, parent="x.y",
                                               submodule_search_locations=None),
            "bare": types.SimpleNamespace(name="base", origin=origin),
            "raising parent": RaisingParent(name="x.y.base", origin=origin, loader=loader),
        }
        out = {}
        for case, spec in specs.items():
            try:
                m = importlib.util.find_spec("vostrel.common.rules.base").loader.create_module(spec)
            except Exception as e:
                out[case] = [type(e).__name__, str(e)]
                continue
            d = vars(m)
            out[case] = {"__name__": d["__name__"], "__loader__": "loader" if d["__loader__"] is loader
                         else repr(d["__loader__"]), "__file__": d.get("__file__") == origin,
                         "__package__": d["__package__"], "__path__": d.get("__path__", "absent"),
                         "GenericRule": "GenericRule" in d}
        report(out)
    """)
    plain = {"__file__": True, "GenericRule": False}
    assert got == {
        "full": dict(plain, __name__="x.y.base", __loader__="loader", __package__="x.y", __path__=["p"]),
        "path None": dict(plain, __name__="x.y.base", __loader__="None", __package__="x.y", __path__="absent"),
        "bare": dict(plain, __name__="base", __loader__="None", __package__=None, __path__="absent"),
        "raising parent": ["LookupError", "no parent"],
    }


def test_failed_load_is_reported_and_retried(python_result):
    got = python_result(r"""
        import importlib, sys, types
        import vostrel
        sys.modules["vostrel.metadata"] = types.ModuleType("vostrel.metadata")  # without DataFrameMeta

        def attempt():
            return raised(lambda: importlib.import_module("vostrel.common.rules.base"), ImportError)

        first, second = attempt(), attempt()
        runtime = sys.modules["norvath_runtime"]
        runtime.cline_in_traceback = True
        native = attempt()
        runtime.cline_in_traceback = False
        del sys.modules["vostrel.metadata"]
        m = importlib.import_module("vostrel.common.rules.base")
        import vostrel.metadata
        failed_globals = innermost(first).tb_frame.f_globals
        report({
            "error": [type(first).__name__, str(first)],
            "frames": frames(first),
            "bound before failing": [k for k in failed_globals if k not in %r],
            "code reused": innermost(first).tb_frame.f_code is innermost(second).tb_frame.f_code,
            "native frames": frames(native),
            "retry": [m.DataFrameMeta is vostrel.metadata.DataFrameMeta, vars(m) is not failed_globals,
                      sys.modules["vostrel.common.rules.base"] is m, m.GenericRule.__module__],
        })
    """ % (IMPORT_SYSTEM_NAMES,))
    assert got["error"] == ["ImportError", "cannot import name DataFrameMeta"]
    # One entry, the innermost one, naming the import of line 6.
    assert [f for f in got["frames"] if f[0] == TB_FILE] == [got["frames"][-1]] == [[TB_FILE, 6, INIT]]
    # Its frame's globals are the module dictionary of the failed load, holding what lines 1 to 4 bound.
    assert got["bound before failing"] == ["__builtins__", "ABC", "abstractmethod", "Callable", "Dict", "List",
                                           "pd"]
    assert got["code reused"]
    _, line, name = got["native frames"][-1]
    assert line == 6 and re.fullmatch(re.escape(INIT) + r" \(.+:[1-9][0-9]*\)", name), name
    # The retry ran the create and execute steps anew: a new module object with every name bound.
    assert got["retry"] == [True, True, True, NAME]


INITIALIZING_CASES = [
    # (value of pandas.__spec__._initializing, or a marker, the reads expected, a fresh import expected)
    ("no __spec__", ["__spec__"], False),
    ("no _initializing", ["__spec__", "_initializing"], False),
    (False, ["__spec__", "_initializing"], False),
    (None, ["__spec__", "_initializing"], False),
    (0, ["__spec__", "_initializing"], False),
    # A fresh import finds the entry again: the import system reads both attributes once more and
    # waits for the module's lock before handing the entry back.
    (True, ["__spec__", "_initializing"] * 2, True),
    (1, ["__spec__", "_initializing"] * 2, True),
]


@pytest.mark.parametrize("initializing, reads, imported", INITIALIZING_CASES,
                         ids=[repr(c[0]) for c in INITIALIZING_CASES])
def test_pandas_in_sys_modules_is_reused(python_result, initializing, reads, imported):
    got = python_result("""
        import sys, _frozen_importlib
        value, reads, locked = %r, [], []

        class Spec:
            def __getattr__(self, name):
                reads.append(name)
                if name == "_initializing" and value != "no _initializing":
                    return value
                raise AttributeError(name)

        class FakePandas:
            def __getattr__(self, name):
                reads.append(name)
                if name == "__spec__" and value != "no __spec__":
                    return Spec()
                raise AttributeError(name)

        unlock = _frozen_importlib._lock_unlock_module
        def record_lock(name):
            locked.append(name)
            return unlock(name)
        _frozen_importlib._lock_unlock_module = record_lock

        fake = sys.modules["pandas"] = FakePandas()
        import vostrel.common.rules.base as m
        report([m.pd is fake, [r for r in reads if r in ("__spec__", "_initializing")], "pandas" in locked])
    """ % (initializing,))
    assert got == [True, reads, imported]


def test_pandas_entry_whose_spec_lookup_raises(python_result):
    # From 3.13 the import system fails an import whose module in sys.modules raises looking up __spec__
    # (up to 3.12 it takes the module as it is): plain Python's `import pandas` and the module's line 4 agree.
    got = python_result("""
        import sys

        class FakePandas:
            @property
            def __spec__(self):
                raise RuntimeError("spec looked up")

        fake = sys.modules["pandas"] = FakePandas()

        def outcome(call):
            try:
                return ["bound", call() is fake]
            except RuntimeError as exc:
                return [str(exc), [f[1:] for f in frames(exc) if f[0] == TB_FILE]]

        def plain_import():
            import pandas
            return pandas

        def module_import():
            import vostrel.common.rules.base as m
            return m.pd

        report([outcome(plain_import), outcome(module_import)])
    """)
    plain, module = got
    if interpreter.IMPORT_SPEC_LOOKUP_RAISES:
        assert plain == ["spec looked up", []]
        assert module == ["spec looked up", [[4, INIT]]]
    else:
        assert plain == module == ["bound", True]


def test_import_hook_is_not_consulted(python_result):
    # Everything the module imports is loaded beforehand, so any import statement run from here on would
    # have to come from the module itself.
    got = python_result("""
        import abc, builtins, importlib, sys, typing
        import pandas, vostrel.common.rules, vostrel.metadata
        calls, original = [], builtins.__import__

        def hook(name, *args, **kwargs):
            calls.append(name)
            return original(name, *args, **kwargs)

        builtins.__import__ = hook
        m = importlib.import_module("vostrel.common.rules.base")
        builtins.__import__ = original
        report([calls, m.pd is pandas, m.DataFrameMeta is vostrel.metadata.DataFrameMeta])
    """)
    assert got == [[], True, True]


def test_import_statements_keep_their_own_entries_with_native_positions(python_result):
    # One helper runs the imports at lines 1, 2 and 6; with native positions shown, a failure of the same
    # step at line 2 and then at line 6 must still report each statement's line.
    got = python_result("""
        import importlib, sys, types, typing
        runtime = types.ModuleType("norvath_runtime")
        runtime.cline_in_traceback = True
        sys.modules["norvath_runtime"] = runtime

        def failed_entry():
            exc = raised(lambda: importlib.import_module("vostrel.common.rules.base"), ImportError)
            return [str(exc)] + list(frames(exc)[-1][1:])

        callable_ = typing.Callable
        del typing.Callable
        first = failed_entry()
        typing.Callable = callable_
        sys.modules["vostrel.metadata"] = types.ModuleType("vostrel.metadata")
        report([first, failed_entry()])
    """)
    (first_message, first_line, first_name), (second_message, second_line, second_name) = got
    assert (first_message, first_line) == ("cannot import name Callable", 2)
    assert (second_message, second_line) == ("cannot import name DataFrameMeta", 6)
    assert first_name.startswith("init vostrel.common.rules.base (") and second_name == first_name


METHOD_DEFINITION_FAILURES = {
    # A decorator of an abstract method that raises: the failure of line 27's definition.
    "abstractmethod raises": ("get_children", """
        import abc
        import pandas, typing, vostrel.metadata  # their own imports must not meet the stand-in

        def refuse(function):
            raise LookupError("no abstract methods today")

        abc.abstractmethod, keep = refuse, abc.abstractmethod

        def restore():
            abc.abstractmethod = keep
    """, "LookupError", "no abstract methods today"),
    # The decorator's name unbound by the time the class body looks it up (here by the metaclass's
    # __prepare__, which runs while the module executes).
    "abstractmethod unbound": ("get_children", """
        import abc, sys
        import pandas, typing, vostrel.metadata

        class Meta(abc.ABCMeta):
            @classmethod
            def __prepare__(mcls, name, bases):
                if name == "GenericRule":
                    del vars(sys.modules["vostrel.common.rules.base"])["abstractmethod"]
                return {}

        class StandIn(metaclass=Meta):
            pass

        abc.ABC, keep = StandIn, abc.ABC

        def restore():
            abc.ABC = keep
    """, "NameError", "name 'abstractmethod' is not defined"),
    # A namespace that refuses one method: the failure of line 54's definition.
    "namespace refuses filter": ("filter", """
        import abc
        import pandas, typing, vostrel.metadata

        class Refusing(dict):
            def __setitem__(self, key, value):
                if key == "filter":
                    raise KeyError("no filter here")
                super().__setitem__(key, value)

        class Meta(abc.ABCMeta):
            @classmethod
            def __prepare__(mcls, name, bases):
                return Refusing()

        class StandIn(metaclass=Meta):
            pass

        abc.ABC, keep = StandIn, abc.ABC

        def restore():
            abc.ABC = keep
    """, "KeyError", "'no filter here'"),
}


@pytest.mark.parametrize("method, setup, error, message", METHOD_DEFINITION_FAILURES.values(),
                         ids=list(METHOD_DEFINITION_FAILURES))
def test_failed_method_definition_and_that_methods_binding_failure_keep_their_entries(python_result, method, setup,
                                                                                      error, message):
    # The traceback code objects are cached by line alone: the body's entry at a def line and the binding
    # failures of that method share the key, and each must keep its own function name.
    got = python_result(setup + """
        import importlib, sys

        def code(exc):
            return innermost(exc).tb_frame.f_code

        def load():
            return raised(lambda: importlib.import_module("vostrel.common.rules.base"))

        def bind_without_arguments(m):
            return raised(getattr(m.GenericRule, %(method)r), TypeError)

        failed, failed_again = load(), load()
        restore()
        m = importlib.import_module("vostrel.common.rules.base")
        binding, binding_again = bind_without_arguments(m), bind_without_arguments(m)
        report({
            "failure": [type(failed).__name__, str(failed), module_entries(failed)],
            "body code reused": code(failed) is code(failed_again),
            "binding": [str(binding), module_entries(binding), module_entries(binding_again)],
            "binding code reused": code(binding) is code(binding_again),
            "codes differ": code(binding) is not code(failed),
            "loaded": [sys.modules["vostrel.common.rules.base"] is m, m.GenericRule.__module__],
        })
    """ % {"method": method})
    line = DEF_LINE[method]
    assert got == {
        "failure": [error, message, [[INIT, line]]],
        "body code reused": True,
        "binding": ["{}() takes exactly {} positional argument{} (0 given)".format(
            method, len(PARAMS[method]), "s" if len(PARAMS[method]) == 2 else ""), [[method, line]], [[method, line]]],
        "binding code reused": True,
        "codes differ": True,
        "loaded": [True, NAME],
    }
