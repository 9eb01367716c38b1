"""How deep recursions through rules get before they end, for the native class and its Python copy.

    python bench/depth.py [--json FILE] [-k TEXT]   (the interpreter that runs it is the one measured)

The recursions are those of recursion_shapes.py. Each measurement runs in a fresh interpreter, so that a
crash shows as a signal instead of ending the run. Each shape is measured in the main thread at the default
recursion limit and at 10 000, and in a thread with a 1 MiB stack at both limits; the two finite chains
also with the limit raised to 10**6, in the main thread and in a thread with a 1 GiB stack.
"""
import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The recursions and the Python copy of the class are the tests' too: they live with them.
TESTS = os.path.join(ROOT, "tests")
sys.path.insert(0, TESTS)

from recursion_shapes import CHAINS, CYCLES  # noqa: E402

# Condition -> (recursion limit or None for the default, thread stack size or None for the main thread).
CONDITIONS = {
    "default": (None, None),
    "limit 10 000": (10000, None),
    "1 MiB thread": (None, 1 << 20),
    "1 MiB thread, limit 10 000": (10000, 1 << 20),
}
CHAIN_CONDITIONS = dict(CONDITIONS, **{
    "limit 10**6": (10 ** 6, None),
    "limit 10**6, 1 GiB thread": (10 ** 6, 1 << 30),
})

# One shape under one condition, printed as JSON; the process ends without freeing what it built.
PROGRAM = """
import json, os, sys
sys.path[:0] = [{root!r}, {tests!r}]
if {native!r}:
    from vostrel.common.rules.base import GenericRule
else:
    from baseline import GenericRule
import recursion_shapes
measure = recursion_shapes.shapes(GenericRule)[{shape!r}]
if {limit!r}:
    sys.setrecursionlimit({limit!r})
result = recursion_shapes.in_thread(measure, {stack!r}) if {stack!r} else measure()
print(json.dumps(result), flush=True)
os._exit(0)
"""


def cases():
    for shape in CYCLES:
        for condition, setting in CONDITIONS.items():
            yield shape, condition, setting
    for shape in CHAINS:
        for condition, setting in CHAIN_CONDITIONS.items():
            yield shape, condition, setting


def measure(native, shape, setting):
    limit, stack = setting
    code = PROGRAM.format(root=ROOT, tests=TESTS, native=native, shape=shape, limit=limit, stack=stack)
    try:
        proc = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=900)
    except subprocess.TimeoutExpired:
        return ["timeout", None]
    if proc.returncode != 0:
        return ["crash (exit {})".format(proc.returncode), None]
    return json.loads(proc.stdout.splitlines()[-1])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--json", help="write the results to this file")
    parser.add_argument("-k", default="", help="only the cases whose shape or condition contains this text")
    args = parser.parse_args(argv)
    print("CPython {}.{}: outcome and depth, native / Python copy".format(*sys.version_info[:2]))
    results = []
    for shape, condition, setting in cases():
        if args.k not in shape + ", " + condition:
            continue
        native = measure(True, shape, setting)
        python = measure(False, shape, setting)
        results.append({"shape": shape, "condition": condition, "native": native, "python": python})
        print("  {:36s} {:28s} {:>16s} {!s:>7} / {:>16s} {!s:>7}".format(
            shape, condition, native[0], native[1], python[0], python[1]), flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"version": "{}.{}".format(*sys.version_info[:2]), "results": results}, f, indent=1)
    return results


if __name__ == "__main__":
    main()
