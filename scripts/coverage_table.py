"""Prints the line and branch coverage per source file from a gcovr JSON summary, and the total.

    python scripts/coverage_table.py build/coverage/summary.json
"""
import json
import sys


def percent(covered, total):
    return "{:5.1f}%".format(100.0 * covered / total) if total else "    -"


def main(path):
    with open(path) as f:
        summary = json.load(f)
    rows = [(entry["filename"], entry["line_covered"], entry["line_total"], entry["branch_covered"],
             entry["branch_total"]) for entry in summary["files"]]
    rows.sort()
    rows.append(("TOTAL", summary["line_covered"], summary["line_total"], summary["branch_covered"],
                 summary["branch_total"]))
    width = max(len(row[0]) for row in rows)
    print("{:<{w}}  {:>15}  {:>15}".format("file", "lines", "branches", w=width))
    for name, lc, lt, bc, bt in rows:
        if name == "TOTAL":
            print("-" * (width + 34))
        print("{:<{w}}  {:>4}/{:<4} {}  {:>4}/{:<4} {}".format(name, lc, lt, percent(lc, lt), bc, bt,
                                                             percent(bc, bt), w=width))


if __name__ == "__main__":
    main(sys.argv[1])
