"""How deep a chain of rules gets before RecursionError, for the native class and its Python copy.

    python bench/depth.py            (the interpreter that runs it is the one measured)

Each case runs in a fresh interpreter, so a crash shows as a signal instead of ending the run:

- set_meta down a chain of 100 000 rules (the depth is the number of get_children calls made);
- __eq__ of two nested chains (the depth is the deepest chain that still compares, found by bisection);
- a rule that contains itself, compared with itself (only the outcome);

each in the main thread and in a thread with a 1 MiB stack at the default recursion limit, and the two
chains with the limit raised to 10**6 in a thread with a 1 GiB stack.
"""
import json
import os
import subprocess
import sys
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PRELUDE = textwrap.dedent("""
    import json, sys, threading
    sys.path[:0] = [{root!r}, {bench!r}]
    if {native!r}:
        from vostrel.common.rules.base import GenericRule
    else:
        from baseline import GenericRule

    calls = [0]

    class Rule(GenericRule):
        children = ()
        def get_children(self):
            calls[0] += 1
            return self.children
        def to_pd_str(self, df_name):
            return df_name
        def to_sql_str(self):
            return ""

    def chain(depth):
        node = Rule()
        for _ in range(depth - 1):
            parent = Rule()
            parent.children = [node]
            node = parent
        return node

    def nested(depth):
        node = Rule()
        node.child = None
        for _ in range(depth - 1):
            parent = Rule()
            parent.child = node
            node = parent
        return node

    def set_meta_depth():
        root = chain(100000)
        calls[0] = 0
        try:
            root.set_meta(None)
            return ["returned", calls[0]]
        except RecursionError:
            return ["RecursionError", calls[0]]

    def compares(depth):
        try:
            return nested(depth) == nested(depth)
        except RecursionError:
            return False

    def eq_depth():
        if compares(100000):
            return ["returned", 100000]
        low, high = 1, 100000
        while high - low > 1:
            mid = (low + high) // 2
            if compares(mid):
                low = mid
            else:
                high = mid
        return ["RecursionError", low]

    def self_containing():
        a = Rule()
        a.me = a
        try:
            a == a
            return ["returned", None]
        except RecursionError:
            return ["RecursionError", None]

    def in_thread(fn, stack):
        threading.stack_size(stack)
        out = []
        t = threading.Thread(target=lambda: out.append(fn()))
        t.start()
        t.join()
        return out[0]
""")

CASES = {
    "set_meta": "set_meta_depth()",
    "set_meta, 1 MiB thread": "in_thread(set_meta_depth, 1 << 20)",
    "set_meta, limit 10**6, 1 GiB thread": "sys.setrecursionlimit(10 ** 6) or in_thread(set_meta_depth, 1 << 30)",
    "__eq__": "eq_depth()",
    "__eq__, 1 MiB thread": "in_thread(eq_depth, 1 << 20)",
    "__eq__, limit 10**6, 1 GiB thread": "sys.setrecursionlimit(10 ** 6) or in_thread(eq_depth, 1 << 30)",
    "__eq__ self-containing": "self_containing()",
    "__eq__ self-containing, 1 MiB thread": "in_thread(self_containing, 1 << 20)",
}


def measure(native, expression):
    code = PRELUDE.format(root=ROOT, bench=os.path.join(ROOT, "bench"), native=native)
    code += "\nprint(json.dumps({}))\n".format(expression)
    proc = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=600)
    if proc.returncode != 0:
        return ["crash (exit {})".format(proc.returncode), None]
    return json.loads(proc.stdout.splitlines()[-1])


def main():
    print("CPython {}.{}: outcome and depth, native / Python copy".format(*sys.version_info[:2]))
    results = {}
    for name, expression in CASES.items():
        native = measure(True, expression)
        python = measure(False, expression)
        results[name] = {"native": native, "python": python}
        print("  {:40s} {:>16s} {!s:>7} / {:>16s} {!s:>7}".format(name, native[0], native[1], python[0], python[1]))
    return results


if __name__ == "__main__":
    main()
