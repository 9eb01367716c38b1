"""The ready-made rules against pandera on the same checks and the same data (./dev bench --library).

Two sets of column checks that a row must pass, each as one And of the library's rules and as one pandera
schema of non-nullable columns (pandera fails a missing value, as the rules do: a missing value is never
known to pass):

- numbers: a comparison, a range, not null and membership over four numeric columns;
- numbers and text: a comparison, a range, not null over text, membership in texts and a whole-value
  pattern, where the text work (a regular expression per value, in both) dominates.

Three tasks, each timed for both in interleaved rounds:

- filter: the rows that pass (the rule's filter; the schema's lazy validation with drop_invalid_rows);
- report: what fails where, on a frame where about a tenth of the rows fail (the rule's report; the
  failure cases of the schema's lazy validation);
- clean: checking a frame where every row passes (the rule's validate; the schema's validate).

Before timing, each task's answers are checked to be the same rows. Results: bench/results/library.json
and library.md (bench/results/3.X/ for another version than 3.7).
"""
import argparse
import datetime
import json
import os
import platform
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [HERE, ROOT]

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import measure  # noqa: E402
from vostrel.common.rules import And, Between, Compare, IsIn, Matches, NotNull  # noqa: E402

STATUSES = ["open", "closed", "held"]
PATTERN = "[A-Z]{3}[0-9]{4}"
SIZES = (10 ** 5, 10 ** 6)


def ensure_pandera():
    """Installs the pandera pin of bench/requirements.txt into this environment unless it is there."""
    try:
        _import_pandera()
        return
    except ImportError:
        pass
    with open(os.path.join(HERE, "requirements.txt")) as f:
        pins = [line.strip() for line in f if re.match(r"\s*pandera\b", line)]
    print("bench: installing {}".format("; ".join(pins)), file=sys.stderr)
    for pin in pins:
        # One requirement at a time: its environment marker picks the line for this interpreter.
        rc = subprocess.call([sys.executable, "-m", "pip", "install", "--disable-pip-version-check", "--no-input",
                              "-q", pin])
        if rc != 0:
            raise SystemExit("bench: installing {} failed".format(pin))
    _import_pandera()


def _import_pandera():
    """Imports pandera, which imports pyspark where it is installed, and pyspark the standard library's
    profile module: this directory's profile.py must not stand in for it then."""
    saved = sys.path[:]
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != HERE]
    try:
        import cProfile  # noqa: F401
        import pandera  # noqa: F401
    finally:
        sys.path[:] = saved


def frame(rows, failing):
    """`rows` rows, the same on every run; with `failing`, about a tenth of them break one check or another
    (missing values among them), else none does."""
    rng = np.random.RandomState(rows)
    letters = np.array(list("ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
    codes = ["".join(t) for t in zip(*(letters[rng.randint(0, 26, rows)] for _ in range(3)))]
    data = pd.DataFrame({
        "price": rng.uniform(0.5, 100.0, rows).round(2),
        "stock": rng.randint(0, 1001, rows).astype("int64"),
        "weight": rng.uniform(0.1, 20.0, rows),
        "grade": rng.randint(1, 6, rows).astype("int64"),
        "name": pd.Series(["item{}".format(i) for i in range(rows)], dtype=object),
        "status": pd.Series(np.array(STATUSES, dtype=object)[rng.randint(0, 3, rows)], dtype=object),
        "code": pd.Series(["{}{:04d}".format(c, n) for c, n in zip(codes, rng.randint(0, 10000, rows))],
                          dtype=object),
    })
    if failing:
        n = rows // 40  # about a fortieth of the rows for each of four breakages per set
        pick = lambda: rng.choice(rows, n, replace=False)  # noqa: E731
        data.loc[pick(), "price"] = -1.0
        data.loc[pick()[: n // 2], "price"] = np.nan
        data.loc[pick(), "stock"] = 5000
        data.loc[pick(), "weight"] = np.nan
        data.loc[pick(), "grade"] = 9
        data.loc[pick(), "name"] = None
        data.loc[pick(), "status"] = "lost"
        data.loc[pick(), "code"] = "abc12"
    return data


def pandera_module():
    """pandera's pandas API: pandera.pandas from 0.24 on, pandera itself before."""
    try:
        import pandera.pandas as pa
    except ImportError:
        import pandera as pa
    return pa


def check_sets():
    """name: (the library's rule, a maker of the pandera schema with or without dropping invalid rows)."""
    pa = pandera_module()
    number_columns = {
        "price": pa.Column(float, pa.Check.gt(0), nullable=False),
        "stock": pa.Column("int64", pa.Check.in_range(0, 1000), nullable=False),
        "weight": pa.Column(float, nullable=False),
        "grade": pa.Column("int64", pa.Check.isin([1, 2, 3, 4, 5]), nullable=False),
    }
    text_columns = {
        "price": number_columns["price"],
        "stock": number_columns["stock"],
        "name": pa.Column(object, nullable=False),
        "status": pa.Column(object, pa.Check.isin(STATUSES), nullable=False),
        # str_matches anchors at the start only.
        "code": pa.Column(object, pa.Check.str_matches("^" + PATTERN + "$"), nullable=False),
    }
    price, stock = Compare("price", ">", 0), Between("stock", 0, 1000)
    return {
        "numbers": (And(price, stock, NotNull("weight"), IsIn("grade", [1, 2, 3, 4, 5])),
                    lambda drop: pa.DataFrameSchema(number_columns, drop_invalid_rows=drop)),
        "numbers and text": (And(price, stock, NotNull("name"), IsIn("status", STATUSES), Matches("code", PATTERN)),
                             lambda drop: pa.DataFrameSchema(text_columns, drop_invalid_rows=drop)),
    }


def pandera_failures(schema, df):
    """The failure cases of a lazy validation: a frame with a row per failing value and check."""
    pa = pandera_module()
    try:
        schema.validate(df, lazy=True)
    except pa.errors.SchemaErrors as e:
        return e.failure_cases
    return None


def failing_rows_of(cases):
    return set(cases["index"].dropna().astype("int64"))


def tasks(rule, make_schema, mixed, clean):
    """[(task, {"vostrel": (stmt, env), "pandera": (stmt, env)})] and the number of failing rows, after
    checking that both give the same rows."""
    schema, dropping = make_schema(False), make_schema(True)
    kept = rule.filter(mixed)
    assert kept.index.equals(dropping.validate(mixed, lazy=True).index), "filter: different rows"
    report = rule.report(mixed)
    failing = set(mixed.index.difference(kept.index))
    assert report.failing == len(failing) and failing_rows_of(pandera_failures(schema, mixed)) == failing, \
        "report: different rows"
    assert rule.validate(clean) is clean and schema.validate(clean) is not None, "clean: a failure"

    env = {"rule": rule, "schema": schema, "dropping": dropping, "mixed": mixed, "clean": clean,
           "failures": pandera_failures}
    return [
        ("filter", {"vostrel": ("rule.filter(mixed)", env),
                    "pandera": ("dropping.validate(mixed, lazy=True)", env)}),
        ("report", {"vostrel": ("rule.report(mixed)", env),
                    "pandera": ("failures(schema, mixed)", env)}),
        ("clean", {"vostrel": ("rule.validate(clean)", env),
                   "pandera": ("schema.validate(clean)", env)}),
    ], len(failing)


def main(argv=None):
    args = options(__doc__, 15, argv)
    import pandera

    sizes, rounds = ((10 ** 4,), 3) if args.quick else (SIZES, args.rounds)
    started = time.time()
    print("bench: vostrel rules against pandera {}, pandas {}, CPython {}; {} rounds".format(
        pandera.__version__, pd.__version__, platform.python_version(), rounds))
    print("%-17s %-7s %9s %10s %10s %8s" % ("checks", "task", "rows", "vostrel", "pandera", "ratio"))
    records = []
    for rows in sizes:
        mixed, clean = frame(rows, failing=True), frame(rows, failing=False)
        for checks, (rule, make_schema) in check_sets().items():
            cases, failing = tasks(rule, make_schema, mixed, clean)
            for task, variants in cases:
                timers = {label: measure.Timed(stmt, env) for label, (stmt, env) in variants.items()}
                samples = measure.interleave(timers, 1, rounds, 1)
                ratio = measure.ratio(samples, "pandera", "vostrel")
                record = {"checks": checks, "task": task, "rows": rows,
                          "failing_rows": failing if task != "clean" else 0,
                          "vostrel_s": measure.summary(samples["vostrel"])["median_s"],
                          "pandera_s": measure.summary(samples["pandera"])["median_s"],
                          "pandera_over_vostrel": ratio["ratio"], "paired_ci95": ratio["paired_ci95"]}
                records.append(record)
                print("%-17s %-7s %9d %7.1f ms %7.1f ms %7.1fx" % (
                    checks, task, rows, record["vostrel_s"] * 1e3, record["pandera_s"] * 1e3, ratio["ratio"]),
                    flush=True)
    doc = {"date": datetime.datetime.now().isoformat(timespec="seconds"), "python": platform.python_version(),
           "pandas": pd.__version__, "pandera": pandera.__version__, "rounds": rounds, "cpus": os.cpu_count(),
           "records": records, "seconds": round(time.time() - started, 1)}
    lines = ["Medians of {} interleaved rounds, CPython {}, pandas {}, pandera {}; ratio = pandera / vostrel."
             .format(rounds, doc["python"], doc["pandas"], doc["pandera"]), "",
             "| checks | task | rows | vostrel | pandera | ratio |", "|---|---|---|---|---|---|"]
    for r in records:
        lines.append("| {} | {} | {:,} | {:.1f} ms | {:.1f} ms | {:.1f}x |".format(
            r["checks"], r["task"], r["rows"], r["vostrel_s"] * 1e3, r["pandera_s"] * 1e3, r["pandera_over_vostrel"]))
    write_results(args.out, "library", doc, lines)
    return 0


def options(doc, rounds, argv):
    """The options of a benchmark against pandera (--rounds, --quick, --out), pandera installed."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=rounds, help="interleaved rounds per task (default {})"
                        .format(rounds))
    parser.add_argument("--quick", action="store_true", help="3 rounds at 10^4 rows: a smoke check")
    version = "{}.{}".format(*sys.version_info[:2])
    default_out = os.path.join(HERE, "results") if version == "3.7" else os.path.join(HERE, "results", version)
    parser.add_argument("--out", default=default_out, help="results directory")
    args = parser.parse_args(argv)
    ensure_pandera()
    return args


def write_results(out, name, doc, lines):
    """`doc` as name.json and the table's `lines` as name.md in the directory `out`."""
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, name + ".json"), "w") as f:
        json.dump(doc, f, indent=1)
    with open(os.path.join(out, name + ".md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("bench: {:.0f} s; wrote {n}.json and {n}.md to {}".format(doc["seconds"], os.path.relpath(out), n=name))


if __name__ == "__main__":
    sys.exit(main())
