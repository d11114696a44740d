#!/usr/bin/python3
"""bench/report.py's table of every row, from a made-up run: the library's
rows from Google Benchmark JSON, the scripts' rows from JSON lines, each
against its goal; rows a script did not give are listed as not measured, so
a broken script cannot drop a row from the page unseen.

Usage: check_bench_report.py SOURCE_DIR WORK_DIR   (exit 77: matplotlib missing)
"""
import json
import os
import subprocess
import sys

try:
    import matplotlib  # noqa: F401  (report.py draws the chart with it)
except ImportError:
    print("skipped: needs matplotlib (python3-matplotlib)")
    sys.exit(77)

source, work = sys.argv[1], sys.argv[2]
os.makedirs(work, exist_ok=True)


def bench(name, ns, **extra):
    return dict({"name": name, "run_name": name, "run_type": "aggregate", "aggregate_name": "median",
                 "repetitions": 9, "real_time": ns, "time_unit": "ns"}, **extra)


# (case, library ns, floor ns): 1.10 meets 1.2, 1.30 misses it; 1.05 exactly meets its goal.
benchmarks = [bench("library/h264/1080p_I", 1100.0), bench("floor/h264/1080p_I", 1000.0),
              bench("library/h264/1080p_720p", 1300.0), bench("floor/h264/1080p_720p", 1000.0),
              bench("library/h264/no_sei", 1050.0), bench("floor/h264/no_sei", 1000.0),
              {"name": "placement/h264/1080p_I", "run_name": "placement/h264/1080p_I", "run_type": "iteration",
               "repetitions": 1, "real_time": 1.0, "time_unit": "ms", "median_ratio": 1.1, "worst_ratio": 1.6,
               "floor_ns": 1.0, "library_ns": 1.0, "worst_offset": 3}]
context = {"cpu_model": "Test CPU (avx2)", "glibc": "9.99", "block_copy": "glibc memcpy", "num_cpus": 3}
results = os.path.join(work, "results.json")
with open(results, "w") as f:
    json.dump({"context": context, "benchmarks": benchmarks}, f)
rows = os.path.join(work, "rows.jsonl")
with open(rows, "w") as f:
    for row, case, value, goal in [("tool, raw 4K split to /dev/null vs cat", "4k", 1.9, 2.5),
                                   ("sorvelmux vs its two input branches into fakesinks, CPU", "h264", 5.8, 1.6)]:
        f.write(json.dumps({"row": row, "case": case, "value": value, "goal": goal, "unit": "x",
                            "detail": "made up"}) + "\n")
details = os.path.join(work, "raw.md")
with open(details, "w") as f:
    f.write("| the script's own table |\n")
md, png = os.path.join(work, "performance.md"), os.path.join(work, "performance.png")
subprocess.run([sys.executable, os.path.join(source, "bench", "report.py"), results, md, png, "--command", "test",
                "--rows", rows, "--load-before", "1.5 2.5 3.5", "--load-after", "4.5 5.5 6.5",
                "--details", "bench/raw-rows.sh=" + details], check=True, timeout=120)
text = open(md).read()
table = {}
for line in text.split("## Every row and its goal", 1)[1].split("\n## ", 1)[0].splitlines():
    cells = [c.strip() for c in line.strip("|").split("|")]
    if len(cells) == 6 and cells[0] not in ("row", "---"):
        table[(cells[0], cells[1])] = (cells[2], cells[3], cells[4])

failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)


LIB = "library, 1080p H.264 + 360p embedded + 20 rows (and with a 720p embedded stream)"
want = {
    (LIB, "h264 1080p_I"): ("1.10 ×", "≤ 1.2 ×", "met"),
    (LIB, "h264 1080p_720p"): ("1.30 ×", "≤ 1.2 ×", "not met"),
    (LIB, "h264 1080p_P"): ("not measured", "≤ 1.2 ×", "not met"),
    ("library, no SEI (1080p / 4K)", "h264 no_sei"): ("1.05 ×", "≤ 1.05 ×", "met"),
    ("library, 256 placements (median / worst)", "h264 1080p_I"): ("1.10 / 1.60 ×", "≤ 1.15 / 1.5 ×", "not met"),
    ("tool, raw 4K split to /dev/null vs cat", "4k"): ("1.90 ×", "≤ 2.5 ×", "met"),
    ("sorvelmux vs its two input branches into fakesinks, CPU", "h264"): ("5.80 ×", "≤ 1.6 ×", "not met"),
    ("Python split_file(path), 1080p vs the tool", ""): ("not measured", "", "not met"),
    ("sorvel preview --frames 7000 of a 1080p MP4 vs ffmpeg -ss 280 -frames:v 1", ""):
        ("not measured", "", "not met"),
}
for key, cells in want.items():
    expect(table.get(key) == cells, "row %s: %s, want %s" % (key, table.get(key), cells))
met = sum(1 for c in table.values() if c[2] == "met")
expect("Goals met: %d of %d." % (met, len(table)) in text, "the count of goals met")
for fact in ("Test CPU (avx2)", "glibc 9.99", "glibc memcpy", "before the first benchmark 1.5 2.5 3.5",
             "after the last 4.5 5.5 6.5", "### `bench/raw-rows.sh`", "| the script's own table |"):
    expect(fact in text, "the page states " + fact)
expect(os.path.getsize(png) > 0, "the chart is written")
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
