#!/usr/bin/python3
"""The write side's cost per access unit against a memcpy of the access unit
it writes, from sorvel_mux_bench's JSON: a Markdown table on standard output.

Usage: mux_report.py RESULTS.json
"""
import json
import sys


def main(path):
    with open(path, encoding="utf-8") as f:
        runs = json.load(f)["benchmarks"]
    rows = {}
    for b in runs:
        if b.get("aggregate_name", "median") != "median" or not b["name"].startswith("mux/"):
            continue
        name = b["run_name"] if "run_name" in b else b["name"]
        rows[name] = (b["real_time"] if b["time_unit"] == "ns" else b["real_time"] * 1000, b["memcpy_ns"],
                      b["out_bytes"])
    print("| case | bytes out | mux | memcpy of the output | ratio |")
    print("|---|---|---|---|---|")
    for name, (mux_ns, copy_ns, size) in rows.items():
        print("| %s | %.0f | %.1f µs | %.2f µs | %.1f × |" % (name[4:], size, mux_ns / 1000, copy_ns / 1000,
                                                          mux_ns / copy_ns))


if __name__ == "__main__":
    main(sys.argv[1])
