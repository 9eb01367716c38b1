"""How throughput grows with threads: the native class against its Python copy on the same interpreter.

    python bench/threads.py [--threads 1,2,4,8] [--seconds 0.5] [--json FILE]

Each case runs the same call in N threads at once, each thread on rules and frames of its own, for a fixed
time; the figure is calls per second over all threads, and the scaling its ratio to one thread's. On a
free-threaded build (3.14t) the threads run in parallel; with the GIL one runs at a time, and the scaling
stays near 1.
"""
import argparse
import json
import os
import sys
import sysconfig
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The package, and the Python copy of the class, which lives with the tests (their oracle).
sys.path[:0] = [ROOT, os.path.join(ROOT, "tests")]

import pandas as pd  # noqa: E402

import baseline  # noqa: E402
from vostrel.common.rules.base import GenericRule  # noqa: E402


def rule_classes(base):
    class Rule(base):
        def __init__(self, children=(), **attrs):
            self.children = list(children)
            self.__dict__.update(attrs)

        def get_children(self):
            return self.children

        def to_pd_str(self, df_name):
            return "{}.x > 0".format(df_name)

        def to_sql_str(self):
            return "x > 0"

        def set_meta(self, df_meta):
            base.set_meta(self, df_meta)

    return Rule


def make_cases(base):
    """Case name -> a function that builds one thread's private state and answers the call to repeat."""
    Rule = rule_classes(base)

    def filter_small():
        rule, df = Rule(), pd.DataFrame({"x": [1, -2, 3, -4] * 5})
        return lambda: rule.filter(df)

    def eq():
        a, b = Rule(a=1, b="x", c=2.5, d=None), Rule(a=1, b="x", c=2.5, d=None)
        return lambda: a == b

    def set_meta():
        leaves = [Rule() for _ in range(20)]
        tree = Rule([Rule(leaves[i:i + 5]) for i in range(0, 20, 5)])
        return lambda: tree.set_meta(None)

    return {"filter, 20 rows": filter_small, "__eq__, 4 attributes": eq, "set_meta, 25 rules": set_meta}


def throughput(make, threads, seconds):
    calls = [0] * threads
    start, stop = threading.Barrier(threads + 1), threading.Event()

    def work(i):
        call = make()
        call()
        start.wait()
        n = 0
        while not stop.is_set():
            for _ in range(50):
                call()
            n += 50
        calls[i] = n

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    start.wait()
    began = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for w in workers:
        w.join()
    return sum(calls) / (time.perf_counter() - began)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--seconds", type=float, default=0.5)
    parser.add_argument("--json")
    args = parser.parse_args(argv)
    counts = [int(n) for n in args.threads.split(",")]
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print("CPython {}.{}{}, GIL {}: calls per second over all threads, and the scaling from one thread".format(
        sys.version_info[0], sys.version_info[1], "t" if free_threaded else "", "on" if gil else "off"))
    results = {}
    for impl, base in (("native", GenericRule), ("python", baseline.GenericRule)):
        for name, make in make_cases(base).items():
            rates = [throughput(make, n, args.seconds) for n in counts]
            results.setdefault(name, {})[impl] = rates
            print("  {:22s} {:7s} {}  scaling {}".format(
                name, impl, " ".join("{:>10.0f}".format(r) for r in rates),
                " ".join("{:.2f}".format(r / rates[0]) for r in rates)), flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"threads": counts, "gil": gil, "results": results}, f, indent=1)


if __name__ == "__main__":
    main()
