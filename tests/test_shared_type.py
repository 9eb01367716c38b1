"""The method-object type shared by every module of this kind in a process, through the registry module.

Each case changes process-wide state (the registry, a second copy of the library, a failed import), so each
runs in a fresh interpreter.
"""
import importlib.util
import shutil
from pathlib import Path

import pytest

import interpreter
from helpers import INIT, ROOT as ROOT_DIR

ROOT = Path(ROOT_DIR)
TYPE_NAME = interpreter.SHARED_TYPE_NAME

PRELUDE = """
import json, sys, types
TYPE_NAME = {!r}
""".format(TYPE_NAME)


def built_library():
    """The library this interpreter imports: the in-place build, or the installed package's."""
    return Path(importlib.util.find_spec("vostrel.common.rules.base").origin)


@pytest.fixture
def second_copy(tmp_path):
    """A copy of the built library at other/common/rules/, with the package's metadata module three levels up."""
    rules = tmp_path / "other" / "common" / "rules"
    rules.mkdir(parents=True)
    for package in (rules.parents[1], rules.parent, rules):
        (package / "__init__.py").write_text("")
    (tmp_path / "other" / "metadata.py").write_text("class DataFrameMeta:\n    pass\n")
    library = built_library()
    shutil.copy(str(library), str(rules / library.name))
    return tmp_path


def test_second_module_uses_the_registered_type(python_result, second_copy):
    result = python_result(PRELUDE + """
sys.path.insert(0, sys.argv[1])
import vostrel.common.rules.base as first
import other.common.rules.base as second
kind = type(first.GenericRule.filter)
try:
    second.GenericRule.__repr__()
except TypeError as exc:
    message = str(exc)
report({
    "distinct": second is not first and second.GenericRule is not first.GenericRule,
    "copy": second.__file__ != first.__file__,
    "same type": all(type(vars(second.GenericRule)[name]) is kind for name in ("__init__", "filter", "to_pd_str")),
    "registered": getattr(sys.modules["_norvath_3_0a7"], TYPE_NAME) is kind,
    "entry kept": sys.modules["vostrel.common.rules.base"] is first,
    "message": message,
})
""", second_copy)
    assert result == {"distinct": True, "copy": True, "same type": True, "registered": True, "entry kept": True,
                      "message": "__repr__() takes exactly 1 positional argument (0 given)"}


REFUSING_STORE = """
class Refusing(types.ModuleType):
    refuse = True

    def __setattr__(self, name, value):
        if Refusing.refuse:
            raise PermissionError("registry is read-only")
        super().__setattr__(name, value)

registry = sys.modules["_norvath_3_0a7"] = Refusing("_norvath_3_0a7")

def release():
    Refusing.refuse = False
"""


@pytest.mark.parametrize("setup, error, message", [
    ("setattr(registry, TYPE_NAME, 42)",
     "TypeError", "Shared Norvath type " + TYPE_NAME + " is not a type object"),
    ("setattr(registry, TYPE_NAME, type('Small', (), {'__slots__': ()}))",
     "TypeError", "Shared Norvath type " + TYPE_NAME + " has the wrong size, try recompiling"),
    ("def fail(name): raise LookupError('registry broken')\nregistry.__getattr__ = fail",
     "LookupError", "registry broken"),
    (REFUSING_STORE, "PermissionError", "registry is read-only"),
], ids=["not a type", "wrong size", "lookup fails", "store refused"])
def test_unusable_registry_fails_the_import(python_result, setup, error, message):
    result = python_result(PRELUDE + """
registry = types.ModuleType("_norvath_3_0a7")
sys.modules["_norvath_3_0a7"] = registry
release = lambda: None
""" + setup + """
try:
    import vostrel.common.rules.base
except Exception as exc:
    failure = [type(exc).__name__, str(exc), module_entries(exc), "vostrel.common.rules.base" in sys.modules]
else:
    failure = None
# Nothing of the failed load is left: with the registry emptied (and writable), the next import registers its
# own type there.
release()
vars(registry).pop(TYPE_NAME, None)
vars(registry).pop("__getattr__", None)
import vostrel.common.rules.base as base
report({"failure": failure, "kept registry": sys.modules["_norvath_3_0a7"] is registry,
        "registered": getattr(registry, TYPE_NAME) is type(base.GenericRule.filter)})
""")
    assert result == {"failure": [error, message, [[INIT, 1]], False], "kept registry": True, "registered": True}
