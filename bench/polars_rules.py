"""The rules on Polars against the hand-written Polars expression, pandera.polars, and the same rules on pandas
(object and pyarrow strings) and in DuckDB, on the same data (python bench/polars_rules.py, in an environment
with Polars; pandera is taken when it imports).

Checks: a comparison, a range, not null over text, membership in texts and a whole-value pattern (the
"numbers and text" set of bench/library.py), about a tenth of the rows failing, NaN and nulls among them.
Tasks, each timed in interleaved rounds, after checking that every variant keeps the same rows:

- mask: the rule's mask (built once per call from the rule tree) against `df.select(expression)` of the
  hand-written expression with the same meaning (NaN missing, nulls false);
- filter: the rows that pass, on Polars (the rules, the hand-written expression, pandera.polars with
  drop_invalid_rows), on pandas (the rules, over object and over pyarrow strings) and in DuckDB (the rule's
  SQL over the frame registered as an Arrow table).

Peak memory: each variant once more in a fresh process, the growth of its peak resident set over what the
process held before it ran (Linux: the peak is reset through /proc/self/clear_refs).
Results: bench/results/<version>/polars.json and polars.md.
"""
import argparse
import datetime
import json
import os
import gc
import platform
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# bench/ last (Python puts a script's folder first): its profile.py would stand for the standard library's,
# which pyspark (imported by pandera) uses.
sys.path[:] = [ROOT] + [p for p in sys.path if os.path.abspath(p or os.curdir) != HERE] + [HERE]

import numpy as np  # noqa: E402
import polars as pl  # noqa: E402

import measure  # noqa: E402
from vostrel.common.rules import And, Between, Compare, IsIn, Matches, NotNull  # noqa: E402

STATUSES = ["open", "closed", "held"]
PATTERN = "[A-Z]{3}[0-9]{4}"
SIZES = (10 ** 5, 10 ** 6, 10 ** 7)
RULE = And(Compare("price", ">", 0), Between("stock", 0, 1000), NotNull("name"), IsIn("status", STATUSES),
           Matches("code", PATTERN))


def hand_written():
    """The expression a user would write for RULE, with its meaning: NaN and null are missing, never true."""
    price = pl.col("price")
    return ((price.is_not_nan() & (price > 0)) & pl.col("stock").is_between(0, 1000) & pl.col("name").is_not_null()
            & pl.col("status").is_in(STATUSES) & pl.col("code").str.contains("^" + PATTERN + "$")).fill_null(False)


def data(rows):
    """`rows` rows, the same on every run, about a tenth of them failing one check or another."""
    rng = np.random.RandomState(rows)
    letters = np.array(list("ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
    pool = np.array(["".join(rng.choice(letters, 3)) + "{:04d}".format(rng.randint(0, 10000)) for _ in range(10000)]
                    + ["abc12"], dtype=object)
    codes = rng.randint(0, len(pool) - 1, rows)
    codes[rng.choice(rows, rows // 40, replace=False)] = len(pool) - 1
    price = rng.uniform(0.5, 100.0, rows).round(2)
    price[rng.choice(rows, rows // 40, replace=False)] = -1.0
    price[rng.choice(rows, rows // 80, replace=False)] = np.nan
    stock = rng.randint(0, 1001, rows)
    stock[rng.choice(rows, rows // 40, replace=False)] = 5000
    names = np.array(["item{}".format(i) for i in range(10000)], dtype=object)[rng.randint(0, 10000, rows)]
    names[rng.choice(rows, rows // 40, replace=False)] = None
    status = np.array(STATUSES + ["lost"], dtype=object)[np.where(rng.uniform(size=rows) < 1 / 40, 3,
                                                                   rng.randint(0, 3, rows))]
    frame = pl.DataFrame({"price": price, "stock": stock, "name": pl.Series(names, dtype=pl.String),
                          "status": pl.Series(status, dtype=pl.String), "code": pl.Series(pool[codes], dtype=pl.String)})
    # Some prices missing as null besides NaN.
    nulls = np.zeros(rows, dtype=bool)
    nulls[rng.choice(rows, rows // 80, replace=False)] = True
    return frame.with_columns(pl.when(pl.Series(nulls)).then(None).otherwise(pl.col("price")).alias("price"))


def pandera_schema():
    try:
        import pandera.polars as pa
    except ImportError:
        return None
    return pa.DataFrameSchema({
        "price": pa.Column(pl.Float64, pa.Check.gt(0), nullable=False),
        "stock": pa.Column(pl.Int64, pa.Check.in_range(0, 1000), nullable=False),
        "name": pa.Column(pl.String, nullable=False),
        "status": pa.Column(pl.String, pa.Check.isin(STATUSES), nullable=False),
        "code": pa.Column(pl.String, pa.Check.str_matches("^" + PATTERN + "$"), nullable=False),
    }, drop_invalid_rows=True)


def environments(frame):
    """The frames and connections every variant runs on, made from one Polars frame."""
    import duckdb

    env = {"rule": RULE, "frame": frame, "expression": hand_written(), "schema": pandera_schema(),
           "objects": frame.to_pandas(), "arrow": frame.to_pandas(use_pyarrow_extension_array=True),
           "sql": "SELECT count(*) FROM t WHERE " + RULE.to_sql_str()}
    connection = duckdb.connect()
    connection.register("t", frame.to_arrow())
    env["duckdb"] = connection
    return env


# task: {variant: statement}
TASKS = {
    "mask": {
        "rules": "rule.mask(frame)",
        "hand-written": "frame.select(expression).to_series()",
    },
    "filter": {
        "rules": "rule.filter(frame)",
        "hand-written": "frame.filter(expression)",
        "pandera.polars": "schema.validate(frame, lazy=True)",
        "rules, pandas objects": "rule.filter(objects)",
        "rules, pandas pyarrow": "rule.filter(arrow)",
        "DuckDB": "duckdb.execute(sql).fetchone()",
    },
}


def kept_rows(task, variant, result, env):
    """How many rows a variant keeps, to check that all keep the same."""
    if task == "mask":
        return int(result.sum())
    if variant == "DuckDB":
        return int(result[0])
    return len(result)


def peak_growth(task, variant, rows):
    """The growth in peak resident memory (bytes) of running the variant once, in a fresh process."""
    done = subprocess.run([sys.executable, __file__, "--child", task, variant, str(rows)], stdout=subprocess.PIPE,
                          universal_newlines=True, check=True)
    return int(done.stdout.split()[-1])


def status(field):
    """A field of /proc/self/status in bytes (VmRSS: resident now, VmHWM: the peak since it was reset)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def child(task, variant, rows):
    env = environments(data(rows))
    gc.collect()
    # Linux resets the peak resident set to the present one: what follows is the variant's alone.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    eval(TASKS[task][variant], dict(env))
    print(status("VmHWM") - before)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=11, help="interleaved rounds per task (default 11)")
    parser.add_argument("--quick", action="store_true", help="3 rounds at 10^4 rows: a smoke check")
    parser.add_argument("--rows", type=int, nargs="+", help="the sizes (default 10^5, 10^6 and 10^7)")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--out", default=os.path.join(HERE, "results", "{}.{}".format(*sys.version_info[:2])))
    args = parser.parse_args(argv)
    if args.child:
        return child(args.child[0], args.child[1], int(args.child[2]))
    sizes, rounds = ((10 ** 4,), 3) if args.quick else (tuple(args.rows or SIZES), args.rounds)
    started = time.time()
    import duckdb
    import pandas as pd

    schema = pandera_schema()
    pandera_version = None
    if schema is not None:
        import pandera
        pandera_version = pandera.__version__
    print("bench: rules on Polars {}, pandas {}, DuckDB {}, pandera {}, CPython {}; {} rounds".format(
        pl.__version__, pd.__version__, duckdb.__version__, pandera_version or "not installed",
        platform.python_version(), rounds))
    records = []
    for rows in sizes:
        env = environments(data(rows))
        for task, variants in TASKS.items():
            variants = {v: s for v, s in variants.items() if schema is not None or v != "pandera.polars"}
            timers = {v: measure.Timed(stmt, env) for v, stmt in variants.items()}
            kept = {v: kept_rows(task, v, timers[v].once(), env) for v in variants}
            assert len(set(kept.values())) == 1, (task, rows, kept)
            samples = measure.interleave(timers, 1, rounds, 1)
            base = "hand-written"
            for v in variants:
                record = {"task": task, "rows": rows, "variant": v, "kept": kept[v],
                          "median_s": measure.summary(samples[v])["median_s"],
                          "over_hand_written": measure.ratio(samples, v, base)["ratio"],
                          "paired_ci95": measure.ratio(samples, v, base)["paired_ci95"],
                          "peak_growth_bytes": peak_growth(task, v, rows)}
                records.append(record)
                print("%-7s %9d %-22s %9.2f ms %6.2fx  peak +%5.0f MiB" % (
                    task, rows, v, record["median_s"] * 1e3, record["over_hand_written"],
                    record["peak_growth_bytes"] / 2 ** 20), flush=True)
        env["duckdb"].close()
    doc = {"date": datetime.datetime.now().isoformat(timespec="seconds"), "python": platform.python_version(),
           "polars": pl.__version__, "pandas": pd.__version__, "duckdb": duckdb.__version__,
           "pandera": pandera_version, "rounds": rounds, "cpus": os.cpu_count(), "records": records,
           "seconds": round(time.time() - started, 1)}
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "polars.json"), "w") as f:
        json.dump(doc, f, indent=1)
    lines = ["Medians of {} interleaved rounds, CPython {}, Polars {}, pandas {}, DuckDB {}, pandera {}; the "
             "ratio is the variant's time over the hand-written Polars expression's; peak: the growth of the "
             "peak resident set of one run in a fresh process.".format(
                 rounds, doc["python"], doc["polars"], doc["pandas"], doc["duckdb"], doc["pandera"]), "",
             "| task | rows | variant | time | vs hand-written | peak memory |", "|---|---|---|---|---|---|"]
    for r in records:
        lines.append("| {} | 10^{} | {} | {:.2f} ms | {:.2f}x | {:,.0f} MiB |".format(
            r["task"], len(str(r["rows"])) - 1, r["variant"], r["median_s"] * 1e3, r["over_hand_written"],
            r["peak_growth_bytes"] / 2 ** 20))
    with open(os.path.join(args.out, "polars.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("bench: {:.0f} s; wrote polars.json and polars.md to {}".format(doc["seconds"], os.path.relpath(args.out)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
