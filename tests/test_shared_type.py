"""The method-object type shared by every module of this kind in a process, through the registry module.

Each case changes process-wide state (the registry, a second copy of the library, a failed import), so each
runs in a fresh interpreter.
"""
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
TYPE_NAME = "_norvath_3_0a7.norvath_function_or_method"


def run_python(code, *args):
    """Runs `code` in a new interpreter that can import the package; answers the JSON of its last output line."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)] + [str(a) for a in args], cwd=str(ROOT),
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          timeout=240)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


PRELUDE = """
import json, sys, types
TYPE_NAME = "_norvath_3_0a7.norvath_function_or_method"
TB_FILE = r"vostrel\\\\common\\\\rules\\\\base"

def module_entries(exc):
    entries, tb = [], exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == TB_FILE:
            entries.append([tb.tb_frame.f_code.co_name, tb.tb_lineno])
        tb = tb.tb_next
    return entries
"""


def built_library():
    candidates = [p for p in (ROOT / "vostrel" / "common" / "rules").iterdir()
                  if p.name == "base" + sysconfig.get_config_var("EXT_SUFFIX")]
    assert len(candidates) == 1, candidates
    return candidates[0]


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


def test_second_module_uses_the_registered_type(second_copy):
    result = run_python(PRELUDE + """
sys.path.insert(0, sys.argv[1])
import vostrel.common.rules.base as first
import other.common.rules.base as second
kind = type(first.GenericRule.filter)
try:
    second.GenericRule.__repr__()
except TypeError as exc:
    message = str(exc)
print(json.dumps({
    "distinct": second is not first and second.GenericRule is not first.GenericRule,
    "copy": second.__file__ != first.__file__,
    "same type": all(type(vars(second.GenericRule)[name]) is kind for name in ("__init__", "filter", "to_pd_str")),
    "registered": getattr(sys.modules["_norvath_3_0a7"], TYPE_NAME) is kind,
    "entry kept": sys.modules["vostrel.common.rules.base"] is first,
    "message": message,
}))
""", second_copy)
    assert result == {"distinct": True, "copy": True, "same type": True, "registered": True, "entry kept": True,
                      "message": "__repr__() takes exactly 1 positional argument (0 given)"}


@pytest.mark.parametrize("setup, error, message", [
    ("setattr(registry, TYPE_NAME, 42)",
     "TypeError", "Shared Norvath type _norvath_3_0a7.norvath_function_or_method is not a type object"),
    ("setattr(registry, TYPE_NAME, type('Small', (), {'__slots__': ()}))",
     "TypeError", "Shared Norvath type _norvath_3_0a7.norvath_function_or_method has the wrong size, try recompiling"),
    ("def fail(name): raise LookupError('registry broken')\nregistry.__getattr__ = fail",
     "LookupError", "registry broken"),
], ids=["not a type", "wrong size", "lookup fails"])
def test_unusable_registry_fails_the_import(setup, error, message):
    result = run_python(PRELUDE + """
registry = types.ModuleType("_norvath_3_0a7")
sys.modules["_norvath_3_0a7"] = registry
""" + setup + """
try:
    import vostrel.common.rules.base
except Exception as exc:
    failure = [type(exc).__name__, str(exc), module_entries(exc), "vostrel.common.rules.base" in sys.modules]
else:
    failure = None
# Nothing of the failed load is left: with the registry emptied, the next import registers its own type there.
vars(registry).pop(TYPE_NAME, None)
vars(registry).pop("__getattr__", None)
import vostrel.common.rules.base as base
print(json.dumps({"failure": failure, "kept registry": sys.modules["_norvath_3_0a7"] is registry,
                  "registered": getattr(registry, TYPE_NAME) is type(base.GenericRule.filter)}))
""")
    assert result == {"failure": [error, message, [["init vostrel.common.rules.base", 1]], False],
                      "kept registry": True, "registered": True}
