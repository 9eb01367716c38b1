"""The benchmark figure: how each cost grows with its input size, native against baseline (and raw pandas).

Usage: python bench/plot.py [results.json [out.png]]; run.py calls plot() after a run.
"""
import json
import os
import sys

STYLE = {"native": dict(color="tab:blue", marker="o"),
         "baseline": dict(color="tab:orange", marker="s"),
         "raw": dict(color="tab:green", marker="^")}


def _series(cases, name):
    rows = sorted((c for c in cases if c["name"] == name and c["size"] is not None), key=lambda c: c["size"])
    return rows


def _lines(ax, rows, label_prefix="", linestyle="-", labels=("native", "baseline", "raw")):
    for label in labels:
        pts = [(c["size"], c["variants"][label]["median_s"] * 1e6) for c in rows if label in c["variants"]]
        if not pts:
            continue
        xs, ys = zip(*pts)
        ax.plot(xs, ys, linestyle=linestyle, label=label_prefix + label, **STYLE[label])


def _ratio_lines(ax, rows, key, label, marker, goal=None):
    pts = [(c["size"], c[key]["ratio"]) for c in rows if key in c]
    if pts:
        xs, ys = zip(*pts)
        ax.plot(xs, ys, marker=marker, label=label)
    if goal is not None:
        ax.axhline(goal, color="tab:red", linestyle=":", linewidth=1)


def plot(doc, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    cases = doc["cases"]
    fig = plt.figure(figsize=(19, 9))
    grid = fig.add_gridspec(2, 4, width_ratios=(1, 1, 1, 1.25))
    fig.suptitle("vostrel.common.rules.base: native against the Python baseline and raw pandas "
                 "(medians, %s mode, CPython %s)" % (doc["mode"], doc["python"]), fontsize=11)
    filt, mask = _series(cases, "filter"), _series(cases, "_is_valid")
    eq, meta = _series(cases, "eq_equal"), _series(cases, "set_meta")

    # Matplotlib hides legend labels that start with an underscore, hence "mask (_is_valid)".
    ax = fig.add_subplot(grid[0, 0])
    _lines(ax, filt, "filter ")
    _lines(ax, mask, "mask (_is_valid) ", linestyle="--")
    ax.set(xscale="log", yscale="log", xlabel="rows", ylabel="time per call (us)", title="filter and _is_valid")
    ax = fig.add_subplot(grid[1, 0])
    _ratio_lines(ax, filt, "native_vs_raw", "filter native / raw", "o")
    _ratio_lines(ax, mask, "native_vs_raw", "mask (_is_valid) native / raw", "s", goal=1.02)
    _ratio_lines(ax, filt, "native_vs_baseline", "filter native / baseline", "v")
    ax.set(xscale="log", xlabel="rows", ylabel="ratio", title="ratios (goal: 1.02 of raw from 1e5 rows)")

    ax = fig.add_subplot(grid[0, 1])
    _lines(ax, eq, "equal rules ")
    ax.set(xscale="log", yscale="log", xlabel="attributes", ylabel="time per call (us)", title="__eq__")
    ax = fig.add_subplot(grid[1, 1])
    _ratio_lines(ax, eq, "native_vs_baseline", "equal rules native / baseline", "o", goal=0.5)
    ax.set(xscale="log", xlabel="attributes", ylabel="ratio", title="ratio (goal: 0.5 from 10 attributes)")

    ax = fig.add_subplot(grid[0, 2])
    _lines(ax, meta, "set_meta ")
    ax.set(xscale="log", yscale="log", xlabel="rules in the tree", ylabel="time per call (us)",
           title="set_meta (binary tree, leaves override it)")
    ax = fig.add_subplot(grid[1, 2])
    _ratio_lines(ax, meta, "native_vs_baseline", "set_meta native / baseline", "o", goal=0.75)
    ax.set(xscale="log", xlabel="rules in the tree", ylabel="ratio", title="ratio (goal: 0.75 from 1e3 rules)")

    ax = fig.add_subplot(grid[:, 3])
    flat = [c for c in cases if c["size"] is None]
    if flat:
        ys = list(range(len(flat)))
        ratios = [c["native_vs_baseline"]["ratio"] for c in flat]
        ax.barh(ys, ratios, 0.6, color=STYLE["native"]["color"])
        for y, c in zip(ys, flat):
            if "goal" in c:
                ax.plot([c["goal"]["max_ratio"]] * 2, [y - 0.4, y + 0.4], color="tab:red", linewidth=2)
            ax.annotate("%.3f  (%s / %s)" % (c["native_vs_baseline"]["ratio"],
                                             _ns(c["variants"]["native"]["median_s"]),
                                             _ns(c["variants"]["baseline"]["median_s"])),
                        (c["native_vs_baseline"]["ratio"], y), xytext=(4, -3), textcoords="offset points",
                        fontsize=8)
        ax.set_yticks(ys)
        ax.set_yticklabels(["%s\n%s" % (c["name"], c["stmt"]) for c in flat], fontsize=8)
        ax.set_xlim(0, max(ratios + [c["goal"]["max_ratio"] for c in flat if "goal" in c]) * 1.45)
        ax.invert_yaxis()
        ax.set(xlabel="native / baseline (red: goal)", title="fixed-size cases")
    for a in fig.axes:
        a.grid(True, which="both", alpha=0.3)
        if a.get_legend_handles_labels()[0]:
            a.legend(fontsize=8)
    fig.tight_layout(rect=(0, 0, 1, 0.96))
    fig.savefig(path, dpi=90)
    plt.close(fig)


def _ns(seconds):
    return "%.0f ns" % (seconds * 1e9) if seconds < 1e-5 else "%.1f us" % (seconds * 1e6)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "results", "results.json")
    dst = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(src), "bench.png")
    with open(src) as f:
        plot(json.load(f), dst)
    print(dst)
