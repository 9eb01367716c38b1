"""The recursion budget: a recursion that passes through the module ends where the same recursion through the
Python class ends, and never in a crash.

Each level through a method object costs what a Python function's frame costs there, whichever way the call
arrives (Python code, map, functools.partial, operator.methodcaller, an explicit __call__, the module's own
calls), and no level is let in where the thread's native stack runs short, whatever the recursion limit.
The recursions are those of recursion_shapes.py; each condition runs in a fresh interpreter, which
measures every shape through the module and, where the Python class itself survives, through that too.
"""
import os
import re
import sys

import pytest

import helpers
import interpreter

from recursion_shapes import CHAINS, CYCLES

SHAPES = CYCLES + CHAINS
CHAIN_LENGTH = 20000
# A sanitizer build (scripts/sanitize.sh) needs several times the stack for the same depth.
SMALL_STACK = (1 << 20) * (4 if os.environ.get("VOSTREL_SANITIZE") in ("1", "thread") else 1)

PROGRAM = """
import json, os, sys
sys.path.insert(0, sys.argv[4])
import baseline, recursion_shapes
from vostrel.common.rules.base import GenericRule

limit, stack, classes = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].split(",")
bases = {"native": GenericRule, "python": baseline.GenericRule}
if limit:
    sys.setrecursionlimit(limit)

def measure_all():
    results = {}
    for which in classes:
        shapes = recursion_shapes.shapes(bases[which], chain_length=%d)
        results[which] = {name: measure() for name, measure in shapes.items()}
    return results

results = recursion_shapes.in_thread(measure_all, stack) if stack else measure_all()
print(json.dumps(results), flush=True)
os._exit(0)  # what the shapes built is not freed: freeing chains this deep is the interpreter's own risk
""" % CHAIN_LENGTH


def measure(limit, stack, classes):
    proc = helpers.run_python(PROGRAM, limit, stack, ",".join(classes), helpers.TESTS, timeout=280)
    return helpers.last_json(proc)


@pytest.fixture(scope="module")
def main_thread_default():
    return measure(0, 0, ["native", "python"])


@pytest.mark.parametrize("shape", SHAPES)
def test_depth_at_the_default_limit_is_the_python_class_depth(main_thread_default, shape):
    native, python = main_thread_default["native"][shape], main_thread_default["python"][shape]
    assert native[0] == python[0], (native, python)
    # On 3.12 and 3.13 the outermost level pays the native budget as if native code had entered it, which
    # Python code may have done: where that budget bounds the recursion, one level less.
    assert python[1] - interpreter.OUTERMOST_LEVEL_SLACK <= native[1] <= python[1], (native, python)


# Where the native stack or the interpreter's native budget bounds it, a recursion through the module may end
# sooner than through the Python class (its levels nest native frames), but never later, and never in a
# crash. Conditions: (recursion limit or 0 for the default, thread stack or 0 for the main thread).
@pytest.mark.parametrize("limit, stack", [(10000, 0), (0, SMALL_STACK)], ids=["limit 10 000", "1 MiB thread"])
def test_depth_never_passes_the_python_class_depth(limit, stack):
    results = measure(limit, stack, ["native", "python"])
    for shape in SHAPES:
        native, python = results["native"][shape], results["python"][shape]
        if python[0] == "RecursionError":
            assert native[0] == "RecursionError" and native[1] <= python[1], (shape, native, python)
        assert native[1] > 0, (shape, native)


# Where the Python class itself may run the thread out of stack (CPython up to 3.10 nests a native frame for
# every Python frame; before 3.14 nothing checks the stack), the module still ends in RecursionError.
@pytest.mark.parametrize("limit, stack", [(10000, SMALL_STACK), (10 ** 6, 0)],
                         ids=["1 MiB thread, limit 10 000", "limit 10**6"])
def test_no_recursion_runs_out_of_native_stack(limit, stack):
    results = measure(limit, stack, ["native"])["native"]
    for shape in SHAPES:
        assert results[shape][0] in ("RecursionError", "returned"), (shape, results[shape])
        if shape in CYCLES:
            assert results[shape][0] == "RecursionError", (shape, results[shape])


FOREIGN_STACK_PROGRAM = """
import ctypes, mmap, os, struct, sys
sys.path.insert(0, sys.argv[4])
import baseline, recursion_shapes
from vostrel.common.rules.base import GenericRule

length, limit, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
if limit:
    sys.setrecursionlimit(limit)
libc = ctypes.CDLL(None)
# Room for glibc's ucontext_t; uc_link at 8, uc_stack's ss_sp, ss_flags and ss_size at 16, 24 and 32 on
# x86_64 and aarch64.
main, side = ctypes.create_string_buffer(4096), ctypes.create_string_buffer(4096)
stack = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
results = {}

def measure_all():
    for which, base in (("native", GenericRule), ("python", baseline.GenericRule)):
        results[which] = recursion_shapes.shapes(base, chain_length=length)["set_meta chain"]()

entry = ctypes.CFUNCTYPE(None)(measure_all)
libc.getcontext(side)
struct.pack_into("P", side, 8, ctypes.addressof(main))
struct.pack_into("P", side, 16, ctypes.addressof(ctypes.c_char.from_buffer(stack)))
struct.pack_into("i", side, 24, 0)
struct.pack_into("N", side, 32, size)
libc.makecontext(side, entry, 0)
libc.swapcontext(main, side)
print(json.dumps(results), flush=True)
os._exit(0)
"""


# Python code on a stack of its own (makecontext), which the thread's bounds do not cover: from 3.11, where
# Python frames take no native stack, the module bounds its levels there itself, and never overflows it. Up
# to 3.10 the Python class's own frames nest native ones, and the limit bounds both.
@pytest.mark.skipif(sys.version_info < (3, 11), reason="up to 3.10 Python frames nest native frames as well")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="makecontext through glibc's layout")
@pytest.mark.parametrize("length, limit, size", [(990, 0, 256 << 10), (100000, 10 ** 6, 1 << 20)],
                         ids=["990 rules in 256 KiB", "100 000 rules at limit 10**6 in 1 MiB"])
def test_a_stack_of_its_own_is_never_overflowed(length, limit, size):
    scale = 4 if os.environ.get("VOSTREL_SANITIZE") in ("1", "thread") else 1
    bench = os.path.join(helpers.ROOT, "bench")
    proc = helpers.run_python("import json\n" + FOREIGN_STACK_PROGRAM, length, limit, size * scale, bench)
    results = helpers.last_json(proc)
    native, python = results["native"], results["python"]
    assert python[0] == "returned", python
    assert native[0] in ("returned", "RecursionError") and native[1] > 0, native


def test_a_refused_level_raises_the_interpreters_recursion_error(python_result):
    # A chain far deeper than the stack holds, with the limit out of the way: the stack's floor refuses it,
    # with the interpreter's wording and the entry of the level that could not go on.
    result = python_result("""
        import sys
        from vostrel.common.rules.base import GenericRule

        class Rule(GenericRule):
            children = ()
            def get_children(self):
                return self.children
            def to_pd_str(self, df_name):
                return df_name
            def to_sql_str(self):
                return ""

        node = Rule()
        for _ in range(200000):
            parent = Rule()
            parent.children = [node]
            node = parent
        sys.setrecursionlimit(10 ** 7)
        try:
            node.set_meta(None)
        except RecursionError as exc:
            entries = module_entries(exc)
            report([str(exc), entries[0], len(entries) > 1000])
        import os
        sys.stdout.flush()
        os._exit(0)
    """)
    # From 3.14 each level also passes the interpreter's own check of the native stack, which may refuse it
    # first (it does in a sanitizer build), in its own wording.
    message, entry, many = result
    assert message == "maximum recursion depth exceeded while calling a Python object" or (
        sys.version_info >= (3, 14) and re.fullmatch(r"Stack overflow \(used \d+ kB\)", message)), message
    assert (entry, many) == (["set_meta", 79], True)
