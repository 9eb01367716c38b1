"""One realistic tree on every way of evaluating it (./dev bench --library, after the pandera comparison).

The tree: 7 parts and 11 leaves (comparisons, Between, IsIn of 20 texts, NotNull, a Matches on text, And,
Or and Not nested) over a frame of floats with NaN, Int64 with NA, timestamps with NaT and four text columns
with None, as objects and as pyarrow strings. The approaches, each checked to give the library's rows before
it is timed:

- library: `rule.mask` (the pandas backend's choice of path), and each path forced: `kernels` (the kept
  plan on the columns' arrays), `text` (the kept compiled text); `text each call`: the base class's
  evaluation of the text (`_is_valid`), the mask as it was made before the plan;
- hand-written pandas, numpy on the raw arrays (text as object arrays, the pattern by Python's re), Arrow
  compute kernels (the text converted inside the call), DuckDB over the pandas frame (the numbers of the rows
  that pass, made a mask), Polars on its own
  frame (converted beforehand), pandera dropping invalid rows by the hand-written mask as its check (up to
  10^4 rows: it takes seconds from there);
- and the library's filter, report and validate (of a frame where every row passes).

Medians of interleaved rounds, ratios to `rule.mask` in the same run; the peak of memory traced during one
call (tracemalloc: numpy's and pandas' allocations, not Arrow's own pool). Results: bench/results[/3.X]/tree.json
and tree.md. The `paths` figures are what pandas_plan.KERNELS_FROM_ROWS is set from.
"""
import argparse
import datetime
import json
import os
import platform
import re
import sys
import time
import tracemalloc
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [HERE, ROOT]

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import measure  # noqa: E402
from vostrel.common.rules import And, Between, Compare, IsIn, Matches, Not, NotNull, Or  # noqa: E402
from vostrel.common.rules.backends import pandas_plan  # noqa: E402

WORDS = ["w{:02d}".format(i) for i in range(40)]
PATTERN = "[A-Z]{3}[0-9]{4}"
MARCH, Y2021, Y2024 = datetime.date(2020, 3, 1), datetime.date(2021, 1, 1), datetime.date(2024, 1, 1)
RULE = And(
    Compare("f", ">", 5.0),
    Between("i", 10, 900),
    Or(IsIn("s1", WORDS[:20]), Compare("f", "<", 50.0)),
    NotNull("s2"),
    Matches("s3", PATTERN),
    Not(And(Compare("d", "<", MARCH), Compare("s2", "==", "held"))),
    Or(Compare("s4", "!=", "w03"), Between("d", Y2021, Y2024), IsIn("i", [1, 2, 3])),
)


def frame(rows, text, clean=False):
    """`rows` rows, the same on every run; `text` "object" or "pyarrow"; `clean`: every row passes."""
    rng = np.random.RandomState(rows)
    missing = (lambda: rng.rand(rows) < 0.05) if not clean else (lambda: np.zeros(rows, dtype=bool))
    f = rng.uniform(6 if clean else 0, 100, rows)
    f[missing()] = np.nan
    i = pd.array(rng.randint(10 if clean else 0, 900 if clean else 1000, rows), dtype="Int64")
    i[missing()] = pd.NA
    d = pd.Series(pd.Timestamp("2020-03-01" if clean else "2020-01-01")
                  + pd.to_timedelta(rng.randint(0, 2000, rows), unit="D"))
    d[missing()] = pd.NaT
    letters = np.array(list("ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
    codes = ["".join(t) for t in zip(*(letters[rng.randint(0, 26, rows)] for _ in range(3)))]
    code = pd.Series(["{}{:04d}".format(c, n) for c, n in zip(codes, rng.randint(0, 10000, rows))], dtype=object)
    if not clean:
        code[rng.rand(rows) < 0.05] = "bad"

    def words(choices, nulls=True):
        s = pd.Series(np.array(choices, dtype=object)[rng.randint(0, len(choices), rows)], dtype=object)
        if nulls:
            s[missing()] = None
        return s

    data = pd.DataFrame({"f": f, "i": i, "d": d, "s1": words(WORDS[:20] if clean else WORDS),
                         "s2": words(["open", "closed"] if clean else ["open", "closed", "held"], nulls=False) if clean
                         else words(["open", "closed", "held"]), "s3": code, "s4": words(WORDS[4:] if clean else WORDS)})
    if text == "pyarrow":
        for c in ("s1", "s2", "s3", "s4"):
            data[c] = data[c].astype("string[pyarrow]")
    return data


def hand(df):
    """The mask as one would write it in pandas, knowing which columns have missing values."""
    i, d = df["i"], df["d"]
    return ((df["f"] > 5.0) & (i >= 10).fillna(False).astype(bool) & (i <= 900).fillna(False).astype(bool)
            & (df["s1"].isin(WORDS[:20]) | (df["f"] < 50.0)) & df["s2"].notnull()
            & df["s3"].str.fullmatch(PATTERN, na=False).astype(bool)
            & ((d >= pd.Timestamp(MARCH)) | (df["s2"].notnull() & ~df["s2"].isin(["held"])))
            & ((df["s4"].notnull() & ~df["s4"].isin(["w03"])) | d.between(pd.Timestamp(Y2021), pd.Timestamp(Y2024))
               | i.isin([1, 2, 3]).fillna(False).astype(bool)))


def raw(df):
    """numpy on the columns' arrays: text as object arrays, the pattern by Python's re."""
    f = df["f"].to_numpy()
    i = df["i"].to_numpy(dtype="int64", na_value=0)
    ik = ~df["i"].isna().to_numpy()
    d = df["d"].to_numpy()
    s1, s2, s3, s4 = (df[c].to_numpy(dtype=object, na_value=None) for c in ("s1", "s2", "s3", "s4"))
    match = re.compile(PATTERN).fullmatch
    s2k = ~pd.isna(s2)
    return ((f > 5.0) & ik & (i >= 10) & (i <= 900) & (np.isin(s1, WORDS[:20]) | (f < 50.0)) & s2k
            & np.fromiter((isinstance(v, str) and match(v) is not None for v in s3), bool, len(s3))
            & ((d >= np.datetime64(MARCH)) | (s2k & (s2 != "held")))
            & ((~pd.isna(s4) & (s4 != "w03")) | ((d >= np.datetime64(Y2021)) & (d <= np.datetime64(Y2024)))
               | (ik & np.isin(i, [1, 2, 3]))))


def arrow(df):
    """Arrow compute kernels on the columns, text converted inside the call."""
    import pyarrow as pa
    import pyarrow.compute as pc

    def col(name):
        s = df[name]
        return s.array.__arrow_array__() if not isinstance(s.dtype, np.dtype) or s.dtype.kind != "O" \
            else pa.array(s.to_numpy(), from_pandas=True)

    f, i, d = pa.array(df["f"].to_numpy(), from_pandas=True), col("i"), pa.array(df["d"].to_numpy(), from_pandas=True)
    s1, s2, s3, s4 = col("s1"), col("s2"), col("s3"), col("s4")
    t = lambda x: pa.scalar(datetime.datetime(x.year, x.month, x.day), type=d.type)  # noqa: E731
    mask = pc.and_kleene(pc.greater(f, 5.0), pc.and_kleene(pc.greater_equal(i, 10), pc.less_equal(i, 900)))
    mask = pc.and_kleene(mask, pc.or_kleene(pc.is_in(s1, value_set=pa.array(WORDS[:20])), pc.less(f, 50.0)))
    mask = pc.and_kleene(mask, pc.is_valid(s2))
    mask = pc.and_kleene(mask, pc.match_substring_regex(s3, "^(?:" + PATTERN + ")$"))
    mask = pc.and_kleene(mask, pc.invert(pc.and_kleene(pc.less(d, t(MARCH)), pc.equal(s2, "held"))))
    mask = pc.and_kleene(mask, pc.or_kleene(pc.or_kleene(pc.not_equal(s4, "w03"), pc.and_kleene(
        pc.greater_equal(d, t(Y2021)), pc.less_equal(d, t(Y2024)))), pc.is_in(i, value_set=pa.array([1, 2, 3]))))
    return pc.fill_null(mask, False).to_numpy(zero_copy_only=False)


def forced(path, df):
    """The library's mask by one path."""
    with pandas_plan.force(path):
        return RULE.mask(df)


def approaches(df, clean):
    """label: (statement, environment), those whose engine is installed."""
    env = {"rule": RULE, "df": df, "clean": clean, "hand": hand, "raw": raw, "arrow": arrow, "forced": forced}
    found = {
        "rule.mask": "rule.mask(df)",
        "kernels": "forced('kernels', df)",
        "text": "forced('text', df)",
        "text each call (before)": "rule._is_valid(df)",
        "hand-written pandas": "hand(df)",
        "numpy, raw arrays": "raw(df)",
        "filter": "rule.filter(df)",
        "report": "rule.report(df)",
        "validate (clean)": "rule.validate(clean)",
    }
    try:
        import pyarrow  # noqa: F401
        found["Arrow kernels"] = "arrow(df)"
    except ImportError:
        pass
    try:
        import duckdb
        con = duckdb.connect()
        con.register("frame", df.assign(_row=np.arange(len(df))))
        query = "SELECT _row FROM frame WHERE {}".format(RULE.to_sql_str())

        def duckdb_mask():
            # The rows where the rule holds, by number: a parallel scan need not keep the frame's order.
            mask = np.zeros(len(df), dtype=bool)
            mask[con.execute(query).fetchnumpy()["_row"]] = True
            return mask

        env["duckdb_mask"] = duckdb_mask
        found["DuckDB"] = "duckdb_mask()"
    except ImportError:
        pass
    try:
        import polars as pl
        if sys.version_info >= (3, 8):
            polars_frame = pl.from_pandas(df)
            env["polars_frame"], env["expression"] = polars_frame, RULE.to_polars(polars_frame)
            found["Polars, own frame"] = "polars_frame.select(expression)"
    except ImportError:
        pass
    if len(df) <= 10 ** 4:
        try:
            import library  # pandera's import, pinned by bench/requirements.txt
            schema = library.pandera_module().DataFrameSchema(
                checks=[library.pandera_module().Check(hand, element_wise=False)], drop_invalid_rows=True)
            env["schema"] = schema
            found["pandera, drop invalid"] = "schema.validate(df, lazy=True)"
        except ImportError:
            pass
    return {label: (stmt, env) for label, stmt in found.items()}


def checked(variants, df):
    """Each approach's mask (or rows) against the library's."""
    expected = RULE.mask(df).to_numpy()
    for label, (stmt, env) in variants.items():
        got = eval(stmt, dict(env))
        if label in ("report", "validate (clean)"):
            continue
        if label in ("filter", "pandera, drop invalid"):
            assert list(got.index) == list(df.index[expected]), label
            continue
        if hasattr(got, "to_numpy") and not isinstance(got, dict):
            got = got.to_numpy()
        elif isinstance(got, dict):
            got = next(iter(got.values()))
        got = np.asarray(got, dtype=bool).ravel()
        assert (got == expected).all(), label


def peak(stmt, env):
    tracemalloc.start()
    try:
        eval(stmt, dict(env))
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9, help="interleaved rounds (default 9)")
    parser.add_argument("--quick", action="store_true", help="3 rounds at 10^3 and 10^4 rows: a smoke check")
    parser.add_argument("--huge", action="store_true", help="10^7 rows as well (minutes, some GB)")
    version = "{}.{}".format(*sys.version_info[:2])
    default_out = os.path.join(HERE, "results") if version == "3.7" else os.path.join(HERE, "results", version)
    parser.add_argument("--out", default=default_out, help="results directory")
    args = parser.parse_args(argv)
    sizes = (10 ** 3, 10 ** 4) if args.quick else (10 ** 3, 10 ** 4, 10 ** 5, 10 ** 6) + ((10 ** 7,) if args.huge else ())
    rounds = 3 if args.quick else args.rounds
    warnings.simplefilter("ignore", FutureWarning)  # DuckDB reading pandas' Arrow strings by an old name
    started = time.time()
    print("bench: one tree, every approach; pandas {}, CPython {}; {} rounds".format(
        pd.__version__, platform.python_version(), rounds))
    records = []
    for rows in sizes:
        for text in ("object", "pyarrow"):
            df, clean = frame(rows, text), frame(rows, text, clean=True)
            variants = approaches(df, clean)
            checked(variants, df)
            timers = {label: measure.Timed(stmt, env) for label, (stmt, env) in variants.items()}
            number = max(1, 10 ** 4 // rows)
            samples = measure.interleave(timers, number, rounds if rows < 10 ** 7 else max(3, rounds // 3), 1)
            base = measure.summary(samples["rule.mask"])["median_s"]
            for label in variants:
                median = measure.summary(samples[label])["median_s"]
                record = {"rows": rows, "text": text, "approach": label, "median_s": median,
                          "over_mask": median / base, "peak_bytes": peak(*variants[label])}
                records.append(record)
                print("%9d %-8s %-24s %9.2f ms %6.2f %8.1f MB" % (rows, text, label, median * 1e3, median / base,
                                                                 record["peak_bytes"] / 1e6), flush=True)
    doc = {"date": datetime.datetime.now().isoformat(timespec="seconds"), "python": platform.python_version(),
           "pandas": pd.__version__, "numpy": np.__version__, "rounds": rounds, "cpus": os.cpu_count(),
           "records": records, "seconds": round(time.time() - started, 1)}
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "tree.json"), "w") as f:
        json.dump(doc, f, indent=1)
    with open(os.path.join(args.out, "tree.md"), "w") as f:
        f.write(table(doc))
    print("bench: {:.0f} s; wrote tree.json and tree.md to {}".format(doc["seconds"], os.path.relpath(args.out)))
    return 0


def table(doc):
    """The ratios to rule.mask, an approach a row, a size and text a column (rule.mask's own time under it)."""
    columns = sorted({(r["rows"], r["text"]) for r in doc["records"]})
    labels = list(dict.fromkeys(r["approach"] for r in doc["records"]))
    by = {(r["approach"], r["rows"], r["text"]): r for r in doc["records"]}
    head = ["approach"] + ["10^{} {}".format(len(str(rows)) - 1, text) for rows, text in columns]
    lines = ["Medians of {} interleaved rounds, {}, CPython {}, pandas {}: ratios to rule.mask (lower is faster); "
             "peak traced memory of one call in MB.".format(doc["rounds"], doc["date"][:10], doc["python"], doc["pandas"]),
             "", "| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for label in labels:
        cells = []
        for rows, text in columns:
            r = by.get((label, rows, text))
            if r is None:
                cells.append("")
            elif label == "rule.mask":
                cells.append("1.00 ({:.3g} ms, {:.0f} MB)".format(r["median_s"] * 1e3, r["peak_bytes"] / 1e6))
            else:
                cells.append("{:.2f} ({:.0f} MB)".format(r["over_mask"], r["peak_bytes"] / 1e6))
        lines.append("| " + " | ".join([label] + cells) + " |")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    sys.exit(main())
