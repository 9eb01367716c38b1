"""Benchmarks of the native rule base class against its Python baseline (./dev bench [--quick]).

Every case is timed natively and against the baseline (and, for filter and _is_valid, against the bare
pandas work) in one run, interleaved round by round; the figures are medians and their ratios. Results go
to bench/results/: results.json, bench.png and summary.md.
"""
import argparse
import datetime
import json
import math
import os
import platform
import re
import subprocess
import sys
import sysconfig
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The Python copy of the class (tests/baseline.py) is the tests' oracle too: it lives with them.
sys.path[:0] = [HERE, ROOT, os.path.join(ROOT, "tests")]

import cases as bench_cases  # noqa: E402
import measure  # noqa: E402

MODES = {
    # rounds, warm-up rounds, target seconds per batch; the evaluation cases, whose goal is a margin of a
    # few per cent over pandas work that itself varies by several per cent, get more rounds
    "full": dict(rounds=41, warmup=3, batch_s=0.02, evaluation_rounds=121),
    "quick": dict(rounds=7, warmup=1, batch_s=0.002, evaluation_rounds=7),
}

# set_meta must cost no more per rule at its largest tree than the growth this exponent allows.
LINEAR_MAX_EXPONENT = 1.10


def fmt_time(seconds):
    if seconds is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return "%.3g %s" % (seconds / scale, unit)
    return "%.3g ns" % (seconds / 1e-9)


def same_result(a, b):
    if hasattr(a, "equals"):
        return type(a) is type(b) and a.equals(b)
    return type(a) is type(b) and a == b


def run_case(case, mode):
    timers = {}
    for label in case.labels:
        stmt, env = case.build(label)
        timers[label] = measure.Timed(stmt, env)
    results = {label: t.once() for label, t in timers.items()}
    for label, value in results.items():
        if not same_result(results["native"], value):
            raise SystemExit("case %s: %s answers %.200r, native answers %.200r"
                             % (case.id, label, value, results["native"]))
    number = measure.calibrate(timers["native"], mode["batch_s"])
    rounds = mode["evaluation_rounds"] if case.group == "evaluation" else mode["rounds"]
    samples = measure.interleave(timers, number, rounds, mode["warmup"])
    record = {
        "group": case.group,
        "name": case.name,
        "id": case.id,
        "size": case.size,
        "unit": case.unit,
        "stmt": case.stmt,
        "raw_stmt": case.raw_stmt,
        "note": case.note,
        "number": number,
        "rounds": rounds,
        "variants": {label: dict(measure.summary(s), samples_s=s) for label, s in samples.items()},
        "native_vs_baseline": measure.ratio(samples, "native", "baseline"),
    }
    if "raw" in samples:
        record["native_vs_raw"] = measure.ratio(samples, "native", "raw")
        record["baseline_vs_raw"] = measure.ratio(samples, "baseline", "raw")
    if case.goal is not None:
        against = record["native_vs_%s" % case.goal.against]
        record["goal"] = {"against": case.goal.against, "max_ratio": case.goal.max_ratio,
                          "ratio": against["ratio"], "paired_ci95": against["paired_ci95"],
                          "met": against["ratio"] <= case.goal.max_ratio}
    return record


def linearity(records):
    """Growth of set_meta's cost from 10^3 rules to the largest tree, as an exponent of the size."""
    by_size = {r["size"]: r for r in records if r["name"] == "set_meta"}
    sizes = sorted(s for s in by_size if s >= 10 ** 3)
    if len(sizes) < 2:
        return None
    lo, hi = by_size[sizes[0]], by_size[sizes[-1]]

    def exponent(label):
        t_lo = lo["variants"][label]["median_s"]
        t_hi = hi["variants"][label]["median_s"]
        return math.log(t_hi / t_lo) / math.log(hi["size"] / lo["size"])

    per_rule = {label: {str(s): by_size[s]["variants"][label]["median_s"] / s for s in sorted(by_size)}
                for label in ("native", "baseline")}
    native = exponent("native")
    return {"name": "set_meta grows linearly", "from_size": lo["size"], "to_size": hi["size"],
            "native_exponent": native, "baseline_exponent": exponent("baseline"),
            "max_exponent": LINEAR_MAX_EXPONENT, "per_rule_s": per_rule, "met": native <= LINEAR_MAX_EXPONENT}


def header():
    return "%-22s %12s %10s %10s %7s %10s %7s  %s" % (
        "case", "size", "native", "baseline", "n/b", "raw", "n/raw", "goal")


def row(rec):
    size = "" if rec["size"] is None else "%d %s" % (rec["size"], {"rows": "rows", "attributes": "attrs",
                                                                   "rules": "rules"}[rec["unit"]])
    v = rec["variants"]
    raw = v.get("raw", {}).get("median_s")
    n_raw = "%.3f" % rec["native_vs_raw"]["ratio"] if "native_vs_raw" in rec else "-"
    goal = ""
    if "goal" in rec:
        g = rec["goal"]
        goal = "%s <= %.2f: %-6s (95%% %.3f-%.3f)" % (
            "n/raw" if g["against"] == "raw" else "n/b", g["max_ratio"], "met" if g["met"] else "MISSED",
            g["paired_ci95"][0], g["paired_ci95"][1])
    return "%-22s %12s %10s %10s %7.3f %10s %7s  %s" % (
        rec["name"], size, fmt_time(v["native"]["median_s"]), fmt_time(v["baseline"]["median_s"]),
        rec["native_vs_baseline"]["ratio"], fmt_time(raw), n_raw, goal)


def summary_markdown(doc):
    lines = [
        "Medians of %d interleaved rounds (%d for filter and _is_valid; %s mode), CPython %s, %s. Ratios "
        "are native / baseline (n/b) and native / raw pandas (n/raw); absolute times vary from machine to "
        "machine." % (doc["rounds"], doc["evaluation_rounds"], doc["mode"], doc["python"], doc["date"]),
        "",
        "| case | size | native | baseline | n/b | n/raw | goal |",
        "|---|---|---|---|---|---|---|",
    ]
    for rec in doc["cases"]:
        v = rec["variants"]
        goal = ""
        if "goal" in rec:
            g = rec["goal"]
            goal = "%s <= %.2f %s" % ("n/raw" if g["against"] == "raw" else "n/b", g["max_ratio"],
                                      "met" if g["met"] else "**missed**")
        lines.append("| %s `%s` | %s | %s | %s | %.3f | %s | %s |" % (
            rec["name"], rec["stmt"], "" if rec["size"] is None else "%d %s" % (rec["size"], rec["unit"]),
            fmt_time(v["native"]["median_s"]), fmt_time(v["baseline"]["median_s"]),
            rec["native_vs_baseline"]["ratio"],
            "%.3f" % rec["native_vs_raw"]["ratio"] if "native_vs_raw" in rec else "",
            goal))
    notes = []
    for rec in doc["cases"]:
        if rec["note"] and (rec["name"], rec["note"]) not in notes:
            notes.append((rec["name"], rec["note"]))
    if notes:
        lines += ["", "Cases: " + "; ".join("%s: %s" % n for n in notes) + "."]
    lin = doc.get("linearity")
    if lin:
        lines += ["", "set_meta from %d to %d rules grows as size^%.2f natively (baseline size^%.2f); "
                  "goal <= %.2f: %s." % (lin["from_size"], lin["to_size"], lin["native_exponent"],
                                         lin["baseline_exponent"], lin["max_exponent"],
                                         "met" if lin["met"] else "missed")]
    return "\n".join(lines) + "\n"


def marker_holds(marker):
    """Whether an environment marker of the form used in requirements.txt (python_version OP "X.Y", joined
    by "and") holds for this interpreter."""
    ops = {"<": lambda a, b: a < b, "<=": lambda a, b: a <= b, "==": lambda a, b: a == b,
           ">=": lambda a, b: a >= b, ">": lambda a, b: a > b, "!=": lambda a, b: a != b}
    for clause in filter(None, (c.strip() for c in marker.split(" and "))):
        m = re.match(r'python_version\s*(<=|>=|==|!=|<|>)\s*"(\d+)\.(\d+)"$', clause)
        if not m:
            raise SystemExit("bench/requirements.txt: cannot read the marker %r" % clause)
        if not ops[m.group(1)](sys.version_info[:2], (int(m.group(2)), int(m.group(3)))):
            return False
    return True


def pinned_requirement(name):
    with open(os.path.join(HERE, "requirements.txt")) as f:
        for line in f:
            m = re.match(r"\s*%s\s*==\s*([^\s#;]+)\s*(?:;([^#]*))?" % re.escape(name), line, re.I)
            if m and marker_holds(m.group(2) or ""):
                return m.group(1)
    return None


def ensure_plot_requirements():
    """Installs bench/requirements.txt into this interpreter's environment unless its pins are there."""
    want = pinned_requirement("matplotlib")
    try:
        import matplotlib
        if want is None or matplotlib.__version__ == want:
            return True
    except ImportError:
        pass
    print("bench: installing bench/requirements.txt", file=sys.stderr)
    # A free-threaded build takes wheels only, as ./dev installs its pins.
    binary = ["--only-binary", ":all:"] if sysconfig.get_config_var("Py_GIL_DISABLED") else []
    rc = subprocess.call([sys.executable, "-m", "pip", "install", "--disable-pip-version-check",
                          "--no-input", "-q"] + binary + ["-r", os.path.join(HERE, "requirements.txt")])
    if rc != 0:
        print("bench: pip install failed; no plot", file=sys.stderr)
        return False
    return True


def supported_versions():
    """The supported versions of python-versions.txt (the one list ./dev and CI read), in its order."""
    with open(os.path.join(ROOT, "python-versions.txt")) as f:
        return [line.split()[0] for line in f if line.strip() and not line.lstrip().startswith("#")]


def this_version():
    """This interpreter as python-versions.txt names it: X.Y, with a t for a free-threaded build."""
    return "{}.{}".format(*sys.version_info[:2]) + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if "--library" in argv:  # the ready-made rules against pandera, then one tree every way: bench/library.py, tree.py
        import library
        import tree
        rest = [a for a in argv if a != "--library"]
        return library.main([a for a in rest if a != "--huge"]) or tree.main(rest)
    if "--schema" in argv:  # a Schema against pandera's lazy validation: bench/schema.py
        import schema
        return schema.main([a for a in argv if a != "--schema"])
    if "--engines" in argv:  # one rule tree on pandas, Dask and Spark: bench/scaling.py
        import scaling
        return scaling.main([a for a in argv if a != "--engines"])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="few short rounds, for a smoke check")
    parser.add_argument("-k", dest="select", metavar="TEXT", action="append",
                        help="run only the cases whose id contains TEXT (repeatable)")
    parser.add_argument("--rounds", type=int, help="rounds per case (default: by mode)")
    # The reference version keeps the results directory itself; another version a directory of its own in it.
    versions = supported_versions()
    version = this_version()
    default_out = (os.path.join(HERE, "results") if version == versions[0]
                   else os.path.join(HERE, "results", version))
    parser.add_argument("--out", default=default_out, help="results directory")
    parser.add_argument("--no-plot", action="store_true", help="skip the PNG (and installing matplotlib)")
    parser.add_argument("--list", action="store_true", help="list the case ids and exit")
    parser.add_argument("--strict", action="store_true", help="exit with status 1 when a goal is missed")
    args = parser.parse_args(argv)

    if version not in versions or platform.python_implementation() != "CPython":
        raise SystemExit("the benchmarks run on CPython %s, not %s %s" % (
            ", ".join(versions), platform.python_implementation(), platform.python_version()))

    selected = bench_cases.all_cases()
    if args.list:
        for case in selected:
            print(case.id)
        return 0
    if args.select:
        selected = [c for c in selected if any(s in c.id for s in args.select)]
    mode_name = "quick" if args.quick else "full"
    mode = dict(MODES[mode_name])
    if args.rounds:
        mode["rounds"] = mode["evaluation_rounds"] = args.rounds

    plot_ok = not args.no_plot and ensure_plot_requirements()

    started = time.time()
    print("bench: %s mode, %d rounds of %g ms batches, %d cases"
          % (mode_name, mode["rounds"], mode["batch_s"] * 1e3, len(selected)))
    print(header())
    records = []
    for case in selected:
        rec = run_case(case, mode)
        records.append(rec)
        print(row(rec), flush=True)

    doc = {
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "python": platform.python_version(),
        "machine": platform.machine(),
        "cpus": os.cpu_count(),
        "mode": mode_name,
        "rounds": mode["rounds"],
        "evaluation_rounds": mode["evaluation_rounds"],
        "warmup": mode["warmup"],
        "batch_s": mode["batch_s"],
        "cases": records,
        "linearity": linearity(records),
        "seconds": None,
    }
    lin = doc["linearity"]
    if lin:
        per_rule = ", ".join("%s: %s / %s" % (s, fmt_time(lin["per_rule_s"]["native"][s]),
                                              fmt_time(lin["per_rule_s"]["baseline"][s]))
                             for s in lin["per_rule_s"]["native"])
        print("set_meta per rule, native / baseline: %s" % per_rule)
        print("set_meta growth %d -> %d rules: native size^%.3f, baseline size^%.3f; goal <= %.2f: %s"
              % (lin["from_size"], lin["to_size"], lin["native_exponent"], lin["baseline_exponent"],
                 lin["max_exponent"], "met" if lin["met"] else "MISSED"))
    doc["seconds"] = round(time.time() - started, 1)

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(doc, f, indent=1)
    with open(os.path.join(args.out, "summary.md"), "w") as f:
        f.write(summary_markdown(doc))
    written = ["results.json", "summary.md"]
    if plot_ok:
        import plot
        plot.plot(doc, os.path.join(args.out, "bench.png"))
        written.append("bench.png")

    goals = [r["goal"]["met"] for r in records if "goal" in r] + ([lin["met"]] if lin else [])
    print("bench: %d of %d goals met; %.0f s; wrote %s to %s"
          % (sum(goals), len(goals), doc["seconds"], ", ".join(written), os.path.relpath(args.out)))
    return 1 if args.strict and not all(goals) else 0


if __name__ == "__main__":
    sys.exit(main())
