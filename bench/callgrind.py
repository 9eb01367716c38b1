"""Instruction profile of one benchmark case under callgrind: where each call spends its instructions.

    .venv/bin/python bench/callgrind.py CASE_ID [--impl native|baseline] [--calls N] [--top K]

CASE_ID is an id that `bench/run.py --list` prints (for instance set_meta/1000 or filter_kw). The case's
statement runs N and 2N times in two callgrind runs with a fixed hash seed; the difference of the two
profiles, divided by N, is the cost of one call with start-up and warm-up cancelled out. Printed: the
instructions per call, the functions with the highest self cost per call (those of the native module
marked with *), and the inclusive cost of every function of the module. Profiles and annotations are
kept under bench/results/callgrind/.
"""
import argparse
import collections
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(HERE, "results", "callgrind")

# Calls per run when --calls is not given, by how heavy one call is.
DEFAULT_CALLS = [("filter/1000000", 4), ("_is_valid/1000000", 10), ("filter/", 20), ("_is_valid/", 40),
                 ("set_meta/100000", 2), ("set_meta/10000", 10), ("set_meta/1000", 100), ("eq_equal/100", 2000),
                 ("eq_tree3", 1000), ("", 20000)]
WARMUP_CALLS = 3

TREE_LINE = re.compile(r"^\s*([\d,]+)\s+([<*>])\s+(.*?)(?:\s+\(([\d,]+)x\))?(?:\s+\[([^\]]*)\])?\s*$")
TOTAL_LINE = re.compile(r"^\s*([\d,]+)\s+PROGRAM TOTALS")


def driver(case_id, impl, calls):
    sys.path[:0] = [HERE, ROOT, os.path.join(ROOT, "tests")]  # tests/: the Python copy of the class
    import cases
    import measure
    case = next(c for c in cases.all_cases() if c.id == case_id)
    stmt, env = case.build(impl)
    timed = measure.Timed(stmt, env)
    timed.batch(WARMUP_CALLS)
    timed.batch(calls)


def callgrind(case_id, impl, calls, tag):
    os.makedirs(OUT, exist_ok=True)
    out = os.path.join(OUT, "%s.%s.%s.out" % (case_id.replace("/", "_"), impl, tag))
    # One BLAS thread: numpy's idle BLAS threads otherwise add a varying count to the totals.
    env = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, sys.executable, __file__,
           "--driver", case_id, "--impl", impl, "--calls", str(calls)]
    subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return out


def function_name(text):
    """`file:function'N` -> function: inlined code names its header as the file, recursion adds 'N."""
    name = text.split(":", 1)[1] if ":" in text and not text.startswith("0x") else text
    return re.sub(r"'\d+$", "", name)


class Profile:
    """Self costs, call edges and the objects functions live in, from callgrind_annotate --tree=caller."""

    def __init__(self, path):
        text = subprocess.run(["callgrind_annotate", "--threshold=100", "--show-percs=no", "--auto=no",
                               "--tree=caller", path],
                              check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout
        with open(path + ".tree.txt", "w") as f:
            f.write(text)
        self.total = 0
        self.self_cost = collections.Counter()
        self.edge_cost = collections.Counter()   # (caller, callee) -> inclusive cost of those calls
        self.edge_calls = collections.Counter()  # (caller, callee) -> number of calls
        self.obj = {}
        pending = []
        for line in text.splitlines():
            m = TOTAL_LINE.match(line)
            if m:
                self.total = int(m.group(1).replace(",", ""))
                continue
            m = TREE_LINE.match(line)
            if not m:
                pending = []
                continue
            cost = int(m.group(1).replace(",", ""))
            fn = function_name(m.group(3))
            if m.group(5):
                self.obj.setdefault(fn, os.path.basename(m.group(5)))
            if m.group(2) == "<":
                pending.append((fn, cost, int((m.group(4) or "0").replace(",", ""))))
            elif m.group(2) == "*":
                self.self_cost[fn] += cost
                for caller, c, n in pending:
                    self.edge_cost[caller, fn] += c
                    self.edge_calls[caller, fn] += n
                pending = []


def diff(a, b, calls):
    return {k: (b.get(k, 0) - a.get(k, 0)) / calls for k in set(a) | set(b)}


def is_module(obj):
    return obj is not None and obj.startswith("base.cpython")


def profile(case_id, impl, calls, top):
    pa = Profile(callgrind(case_id, impl, calls, "n"))
    pb = Profile(callgrind(case_id, impl, 2 * calls, "2n"))
    obj = dict(pa.obj, **pb.obj)
    self_cost = diff(pa.self_cost, pb.self_cost, calls)
    edge_cost = diff(pa.edge_cost, pb.edge_cost, calls)
    edge_calls = diff(pa.edge_calls, pb.edge_calls, calls)
    calls_of = collections.Counter()
    for (caller, callee), n in edge_calls.items():
        calls_of[callee] += n

    def tag(fn):
        return "*" if is_module(obj.get(fn)) else " "

    out = ["%s, %s: %.0f instructions per call (difference of runs of %d and %d calls)"
           % (case_id, impl, (pb.total - pa.total) / calls, calls, 2 * calls),
           "",
           "self cost per call, highest first (* = the native module); calls per call; main callers:"]
    for fn, n in sorted(self_cost.items(), key=lambda kv: -kv[1])[:top]:
        if n < 0.5:
            break
        callers = sorted(((c, edge_calls[c, f]) for (c, f) in edge_calls if f == fn and edge_calls[c, f] >= 0.5),
                         key=lambda kv: -kv[1])[:3]
        out.append("%s %9.1f  %7.2fx  %s  <- %s" % (tag(fn), n, calls_of[fn], fn,
                                                    ", ".join("%s %.2fx" % (c, k) for c, k in callers) or "-"))
    out += ["", "the native module's functions: self cost per call, calls per call, and what each calls "
            "(calls per call, inclusive instructions per call):"]
    module_fns = sorted({f for f in set(self_cost) | set(calls_of) if is_module(obj.get(f))},
                        key=lambda f: -self_cost.get(f, 0))
    for fn in module_fns:
        if self_cost.get(fn, 0) < 0.5 and calls_of[fn] < 0.01:
            continue
        out.append("* %9.1f  %7.2fx  %s" % (self_cost.get(fn, 0), calls_of[fn], fn))
        callees = sorted(((f, edge_calls[c, f], edge_cost[c, f]) for (c, f) in edge_calls
                          if c == fn and edge_calls[c, f] >= 0.01), key=lambda t: -t[2])
        for f, k, cost in callees:
            out.append("      -> %7.2fx %10.1f  %s%s" % (k, cost, f, " *" if is_module(obj.get(f)) else ""))
    text = "\n".join(out)
    with open(os.path.join(OUT, "%s.%s.report.txt" % (case_id.replace("/", "_"), impl)), "w") as f:
        f.write(text + "\n")
    print(text)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("case")
    p.add_argument("--impl", default="native", choices=["native", "baseline", "raw"])
    p.add_argument("--calls", type=int)
    p.add_argument("--top", type=int, default=40)
    p.add_argument("--driver", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    calls = args.calls or next(n for prefix, n in DEFAULT_CALLS if args.case.startswith(prefix))
    if args.driver:
        driver(args.case, args.impl, calls)
    else:
        profile(args.case, args.impl, calls, args.top)


if __name__ == "__main__":
    main()
