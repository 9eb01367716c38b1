"""One rule tree on every engine, from the same Parquet files (./dev bench --engines).

The rule: a comparison, a range, not-null, membership and, under Or and Not, a whole-value pattern and a
negated comparison, over numbers and text with missing values. Each engine reads the same Parquet files
(a directory of 16 files, written once per size) and counts the rows the rule keeps:

- pandas: read_parquet, then the rule's filter; and the same with the text read as pyarrow strings, as Dask
  reads it (from pandas 2, in its default configuration), whose patterns then run on RE2;
- Dask threads: read_parquet and the lazy filter, on the threaded scheduler with as many threads as cores;
- Dask cluster, 2 and 4 workers: the same on a LocalCluster of that many single-threaded worker processes;
- pandas-on-Spark: read_parquet, then the rule's filter (the base class evaluating its pandas text);
- Spark SQL: the rule's Spark SQL in a WHERE over the files, in local mode on as many cores as given.

Each engine runs in a fresh process confined to the first --cores CPUs (its workers, the JVM and Spark's
Python workers inherit that), which starts the engine (timed on its own), runs once to warm up and then
--rounds times; the time is the median of those. Memory is the peak, over the whole run, of the resident
memory summed over that process and all its descendants, sampled every 20 ms: it counts the pages that
processes share once per process, as each process's RSS does. Every engine must keep the same rows.
Results: bench/results/scaling.json and scaling.md (bench/results/3.X/ for another version than 3.7).
"""
import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The repository's package, and not bench/ itself: its profile.py would shadow the standard library's, which
# pyspark imports.
sys.path[:] = [ROOT] + [p for p in sys.path if os.path.abspath(p or os.curdir) != HERE]

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from vostrel.common.rules import And, Between, Compare, IsIn, Matches, Not, NotNull, Or  # noqa: E402

ENGINES = ["pandas", "pandas, pyarrow strings", "Dask threads", "Dask cluster, 2 workers", "Dask cluster, 4 workers", "pandas-on-Spark",
           "Spark SQL"]
SIZES = (10 ** 6, 10 ** 7)
FILES = 16
STATUSES = ["open", "closed", "held"]
RULE = And(
    Compare("price", ">", 0),
    Between("stock", 0, 1000),
    NotNull("name"),
    IsIn("status", STATUSES),
    Or(Matches("code", "[A-Z]{3}[0-9]{4}"), Not(Compare("weight", ">=", 1.0))),
)


# --- the data ---------------------------------------------------------------------------------------------

def write_data(rows, directory):
    """`rows` rows in FILES Parquet files under `directory`, the same on every run; about a tenth of the rows
    break one check or another, missing values among them."""
    os.makedirs(directory, exist_ok=True)
    per_file = -(-rows // FILES)
    letters = np.array(list("ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
    for f in range(FILES):
        n = min(per_file, rows - f * per_file)
        rng = np.random.RandomState(f)
        codes = np.char.add(np.char.add(np.char.add(letters[rng.randint(0, 26, n)], letters[rng.randint(0, 26, n)]),
                                        letters[rng.randint(0, 26, n)]),
                            np.char.zfill(rng.randint(0, 10000, n).astype(str), 4)).astype(object)
        data = pd.DataFrame({
            "id": np.arange(f * per_file, f * per_file + n, dtype="int64"),
            "price": rng.uniform(0.5, 100.0, n).round(2),
            "stock": rng.randint(0, 1001, n).astype("int64"),
            "weight": rng.uniform(0.1, 20.0, n),
            "name": pd.Series(np.char.add("item", np.arange(n).astype(str)).astype(object)),
            "status": pd.Series(np.array(STATUSES, dtype=object)[rng.randint(0, 3, n)]),
            "code": pd.Series(codes),
        })
        k = n // 40
        pick = lambda: rng.choice(n, k, replace=False)  # noqa: E731
        data.loc[pick(), "price"] = -1.0
        data.loc[pick()[: k // 2], "price"] = np.nan
        data.loc[pick(), "stock"] = 5000
        data.loc[pick(), "weight"] = np.nan
        data.loc[pick(), "name"] = None
        data.loc[pick(), "status"] = "lost"
        data.loc[pick(), "code"] = "abc12"
        data.loc[pick()[: k // 2], "code"] = None
        data.to_parquet(os.path.join(directory, "part-{:02d}.parquet".format(f)), index=False)


# --- one engine in a process of its own -------------------------------------------------------------------

class Sampler(threading.Thread):
    """The peak of the resident memory summed over this process and its descendants, and how many there were
    at that peak."""

    def __init__(self, interval=0.02):
        super().__init__(daemon=True)
        import psutil

        self.process, self.interval = psutil.Process(), interval
        self.peak, self.processes, self.done = 0, 0, threading.Event()

    def sample(self):
        import psutil

        total, count = 0, 0
        for p in [self.process] + self.process.children(recursive=True):
            try:
                total += p.memory_info().rss
                count += 1
            except psutil.Error:  # it ended meanwhile
                pass
        if total > self.peak:
            self.peak, self.processes = total, count

    def run(self):
        while not self.done.wait(self.interval):
            self.sample()


def runner(engine, path, rounds, cores):
    """Starts `engine`, then counts the rows the rule keeps once to warm up and `rounds` times; answers the
    record."""
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:cores]))
    sampler = Sampler()
    sampler.start()
    stop = None
    started = time.perf_counter()
    if engine == "pandas":
        def count():
            return len(RULE.filter(pd.read_parquet(path)))
    elif engine == "pandas, pyarrow strings":
        import pyarrow as pa
        import pyarrow.parquet as pq

        text = pd.StringDtype("pyarrow")

        def count():
            frame = pq.read_table(path).to_pandas(types_mapper=lambda t: text if t == pa.string() else None)
            return len(RULE.filter(frame))
    elif engine.startswith("Dask"):
        import dask
        import dask.dataframe as dd

        if engine == "Dask threads":
            scheduler = {"scheduler": "threads", "num_workers": cores}
        else:
            from vostrel.engines import dask_cluster

            workers = int(engine.split(", ")[1].split()[0])
            cluster = dask_cluster(workers=workers, threads=1)
            scheduler = {"scheduler": cluster.__enter__()}
            stop = lambda: cluster.__exit__(None, None, None)  # noqa: E731

        def count():
            with dask.config.set(**scheduler):
                return len(RULE.filter(dd.read_parquet(path)))
    else:
        from vostrel import engines

        spark = engines.start_spark(cores=cores, memory="4g")
        stop = lambda: engines.stop_spark(spark)  # noqa: E731
        if engine == "pandas-on-Spark":
            ps = engines.pandas_on_spark(spark)

            def count():
                return len(RULE.filter(ps.read_parquet(path, index_col="id")))
        else:
            def count():
                spark.read.parquet(path).createOrReplaceTempView("data")
                return spark.sql("SELECT count(*) FROM data WHERE " + RULE.to_sql("spark")).collect()[0][0]
    start_s = time.perf_counter() - started
    try:
        warm = time.perf_counter()
        kept = count()
        first_s = time.perf_counter() - warm
        times = []
        for _ in range(rounds):
            t = time.perf_counter()
            assert count() == kept
            times.append(time.perf_counter() - t)
    finally:
        if stop is not None:
            stop()
    sampler.done.set()
    sampler.join()
    sampler.sample()
    return {"engine": engine, "kept": int(kept), "start_s": start_s, "first_s": first_s,
            "median_s": statistics.median(times), "times_s": times, "peak_rss_bytes": sampler.peak,
            "processes_at_peak": sampler.processes}


def run_engine(engine, path, rounds, cores):
    """The record of one engine, from a fresh interpreter."""
    import warnings

    proc = subprocess.run([sys.executable, "-W", "ignore", os.path.abspath(__file__), "--runner", engine, path,
                           str(rounds), str(cores)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, cwd=ROOT)
    if proc.returncode != 0:
        warnings.warn("{} failed:\n{}".format(engine, proc.stderr[-3000:]))
        return None
    return json.loads(proc.stdout.strip().splitlines()[-1])


# --- the table --------------------------------------------------------------------------------------------

def machine():
    import psutil

    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "")
    except OSError:
        pass
    return {"cpus": os.cpu_count(), "cpu_model": model, "memory_gib": round(psutil.virtual_memory().total / 2 ** 30, 1)}


def versions():
    found = {"python": platform.python_version(), "pandas": pd.__version__}
    for name in ("dask", "distributed", "pyspark", "pyarrow"):
        try:
            found[name] = __import__(name).__version__
        except ImportError:
            pass
    return found


def markdown(doc):
    m, v = doc["machine"], doc["versions"]
    lines = ["{} of {} CPUs ({}), {} GiB; CPython {}, pandas {}, Dask {}, pyspark {}, pyarrow {}; median of {} "
             "runs after one to warm up.".format(doc["cores"], m["cpus"], m["cpu_model"], m["memory_gib"], v["python"],
                                                 v["pandas"], v.get("dask"), v.get("pyspark"), v.get("pyarrow"),
                                                 doc["rounds"]), "",
             "| rows | engine | start | read + rule | vs pandas | vs pandas, pyarrow strings | peak memory | processes |",
             "|---|---|---|---|---|---|---|---|"]
    for rows in doc["sizes"]:
        records = [r for r in doc["records"] if r["rows"] == rows]
        bases = [next((r["median_s"] for r in records if r["engine"] == name), None)
                 for name in ("pandas", "pandas, pyarrow strings")]
        for r in records:
            lines.append("| 10^{} | {} | {} | {:.2f} s | {} | {:,.0f} MiB | {} |".format(
                len(str(rows)) - 1, r["engine"], "{:.1f} s".format(r["start_s"]) if r["start_s"] >= 0.05 else "-",
                r["median_s"], " | ".join("{:.2f}x".format(base / r["median_s"]) if base else "-" for base in bases),
                r["peak_rss_bytes"] / 2 ** 20, r["processes_at_peak"]))
    return "\n".join(lines) + "\n"


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--runner"]:
        engine, path, rounds, cores = argv[1], argv[2], int(argv[3]), int(argv[4])
        print(json.dumps(runner(engine, path, rounds, cores)))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3, help="timed runs per engine after the warm-up (default 3)")
    parser.add_argument("--cores", type=int, default=4, help="CPUs each engine may use (default 4)")
    parser.add_argument("--quick", action="store_true", help="one run at 10^5 rows: a smoke check")
    parser.add_argument("-k", dest="select", metavar="TEXT", help="only the engines whose name holds TEXT")
    version = "{}.{}".format(*sys.version_info[:2])
    default_out = os.path.join(HERE, "results") if version == "3.7" else os.path.join(HERE, "results", version)
    parser.add_argument("--out", default=default_out, help="results directory")
    args = parser.parse_args(argv)
    sizes, rounds = ((10 ** 5,), 1) if args.quick else (SIZES, args.rounds)
    engines = [e for e in ENGINES if not args.select or args.select.lower() in e.lower()]
    from vostrel.engines import spark_missing

    missing = spark_missing()
    if missing is not None:
        print("bench: Spark left out: " + missing)
        engines = [e for e in engines if "Spark" not in e]
    cores = min(args.cores, len(os.sched_getaffinity(0)))
    started = time.time()
    doc = {"date": datetime.datetime.now().isoformat(timespec="seconds"), "machine": machine(), "versions": versions(),
           "cores": cores, "rounds": rounds, "sizes": list(sizes), "rule": repr(RULE), "records": []}
    print("bench: {} on {} of {} CPUs; {} runs after a warm-up".format(
        ", ".join(engines), cores, doc["machine"]["cpus"], rounds))
    print("%-9s %-24s %8s %12s %12s %10s" % ("rows", "engine", "start", "read + rule", "peak memory", "processes"))
    with tempfile.TemporaryDirectory(prefix="vostrel-bench-") as scratch:
        for rows in sizes:
            path = os.path.join(scratch, str(rows))
            write_data(rows, path)
            for engine in engines:
                record = run_engine(engine, path, rounds, cores)
                if record is None:
                    continue
                record["rows"] = rows
                doc["records"].append(record)
                print("%-9d %-24s %6.1f s %10.2f s %8.0f MiB %10d" % (
                    rows, engine, record["start_s"], record["median_s"], record["peak_rss_bytes"] / 2 ** 20,
                    record["processes_at_peak"]), flush=True)
            kept = {r["kept"] for r in doc["records"] if r["rows"] == rows}
            if len(kept) != 1:
                raise SystemExit("bench: the engines keep different numbers of rows at {} rows: {}".format(
                    rows, {r["engine"]: r["kept"] for r in doc["records"] if r["rows"] == rows}))
    doc["seconds"] = round(time.time() - started, 1)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "scaling.json"), "w") as f:
        json.dump(doc, f, indent=1)
    with open(os.path.join(args.out, "scaling.md"), "w") as f:
        f.write(markdown(doc))
    print("bench: {:.0f} s; wrote scaling.json and scaling.md to {}".format(doc["seconds"], os.path.relpath(args.out)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
