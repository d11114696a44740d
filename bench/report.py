#!/usr/bin/python3
"""Turns the benchmark's Google Benchmark JSON into docs/performance.md and
a PNG chart. All ratios come from the one run in the JSON (medians of its
repetitions when it has them; the fresh-process rows and the sweeps take
their own medians, see bench/fresh.h and bench/sweeps.h).

The whole-process rows (the tool, the plugin, the Python package, preview)
come from the scripts `make bench` runs, each appending JSON lines
{"row", "case", "value", "goal", "unit", "detail"} to one file (--rows);
the first table of the page lists every row, the library's from RESULTS.json.

Usage: report.py RESULTS.json OUT.md OUT.png --command "what made RESULTS.json"
                 [--rows ROWS.jsonl] [--load-before "1 5 15"] [--load-after "1 5 15"]
"""
import argparse
import json
import os
import re

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

CASES = ["1080p_P", "1080p_I", "1080p_720p", "2160p_I", "no_sei", "no_sei_4k", "worst", "dense"]
CASE_TEXT = {
    "1080p_P": "1080p P frame + 360p P picture + 20-row description",
    "1080p_I": "1080p I frame + 360p I picture + 20-row description",
    "1080p_720p": "1080p I frame + 720p I picture + 20-row description",
    "2160p_I": "4K I frame above MAXMIXSIZE + 360p I picture",
    "no_sei": "1080p P frame without any SEI unit",
    "no_sei_4k": "4K I frame above MAXMIXSIZE without any SEI unit",
    "worst": "1080p P frame behind 4000 tiny embedded units dense with emulation prevention",
    "dense": "360p P frame behind 3000 tiny embedded units, one or two emulation prevention bytes each",
}
LARGE = ["256801B", "300KB", "600KB", "1.1MB", "1.5MB", "3MB", "6MB", "12MB"]
STREAMS = {"2160p_intra": "real 4K x264 stream, every frame an I frame", "2160p_gop30": "real 4K x264 stream, GOP 30"}
PEERS = ["reference", "gstreamer", "ffmpeg_filter_units"]
# (codec, case) -> limit of library / floor, from the goals.
FLOOR_GOALS = {("h264", "1080p_I"): 1.2, ("h264", "1080p_720p"): 1.2, ("h265", "1080p_720p"): 1.25,
               ("h264", "no_sei"): 1.05, ("h265", "no_sei"): 1.05, ("h264", "no_sei_4k"): 1.05,
               ("h265", "no_sei_4k"): 1.05, ("h264", "dense"): 10.0, ("h265", "dense"): 10.0}
SPEEDUP_GOALS = {"reference": 3.0, "gstreamer": 5.0, "ffmpeg_filter_units": 20.0}
LARGE_GOAL = 1.3
PLACEMENT_GOALS = (1.15, 1.5)  # median, worst
# Every row of the summary, in order: the library's from the benchmark's JSON,
# (codec, case, goal) each; the others from the scripts' JSON lines, by name.
LIBRARY_ROWS = [
    ("library, 1080p H.264 + 360p embedded + 20 rows (and with a 720p embedded stream)",
     [("h264", "1080p_P", 1.2), ("h264", "1080p_I", 1.2), ("h264", "1080p_720p", 1.2)]),
    ("library, H.265 1080p + 720p", [("h265", "1080p_720p", 1.25)]),
    ("library, no SEI (1080p / 4K)", [(c, k, 1.05) for c in ("h264", "h265") for k in ("no_sei", "no_sei_4k")]),
    ("library, 256 placements (median / worst)", None),
    ("library, 3000 tiny messages in one frame", [("h264", "dense", 10.0), ("h265", "dense", 10.0)]),
]
SCRIPT_ROWS = [
    ("tool, raw 4K split to /dev/null vs cat", "bench/raw-rows.sh"),
    ("tool, raw 1080p vs cat", "bench/raw-rows.sh"),
    ("tool, ~850-byte frames vs cat", "bench/raw-rows.sh"),
    ("tool, MP4 input vs ffmpeg -i X -c copy -f null -", "bench/tool-rows.sh"),
    ("tool, MP4 in, MP4 main+embedded out vs ffmpeg -c copy remux", "bench/tool-rows.sh"),
    ("sorveldemux, both pads behind queues, CPU vs identity ! tee into the same queues", "gst/bench/overhead.py"),
    ("sorvelmux vs its two input branches into fakesinks, CPU", "gst/bench/overhead.py"),
    ("Python split_file(path), 1080p vs the tool", "python/bench/split_bench.py"),
    ("Python, ~850-byte frames vs the tool", "python/bench/split_bench.py"),
    ("sorvel preview --frames 7000 of a 1080p MP4 vs ffmpeg -ss 280 -frames:v 1", "bench/preview-row.sh"),
]

# The chart's names of the rows.
SHORT = dict(zip([t for t, _ in LIBRARY_ROWS], ["library", "library", "library", "library placements", "library"]))
SHORT.update(zip([t for t, _ in SCRIPT_ROWS], ["raw vs cat", "raw vs cat", "raw vs cat", "MP4 input", "MP4 remux",
                                               "sorveldemux", "sorvelmux", "Python", "Python", "preview"]))


def summary(runs, rows_path):
    """The table of every row: (row, case, value, goal, met, how, value / goal) each."""
    out = []
    for text, cases in LIBRARY_ROWS:
        if cases is None:
            for codec in ["h264", "h265"]:
                for case in ["no_sei", "1080p_P", "1080p_I"]:
                    p = runs.get(f"placement/{codec}/{case}")
                    if p:
                        m, w = p["median_ratio"], p["worst_ratio"]
                        g = PLACEMENT_GOALS
                        out.append((text, f"{codec} {case}", f"{m:.2f} / {w:.2f} ×", f"≤ {g[0]:g} / {g[1]:g} ×",
                                    m <= g[0] and w <= g[1], "library / floor at 256 page offsets, median / worst",
                                    max(m / g[0], w / g[1])))
            continue
        for codec, case, limit in cases:
            lib, flo = runs.get(f"library/{codec}/{case}"), runs.get(f"floor/{codec}/{case}")
            if lib and flo:
                r = lib["ns"] / flo["ns"]
                out.append((text, f"{codec} {case}", f"{r:.2f} ×", f"≤ {limit:g} ×", r <= limit,
                            f"library {fmt_time(lib['ns'])} / floor {fmt_time(flo['ns'])}", r / limit))
            else:
                out.append((text, f"{codec} {case}", "not measured", f"≤ {limit:g} ×", False, "missing from the run",
                            None))
    got = {}
    if rows_path and os.path.exists(rows_path):
        with open(rows_path) as f:
            for line in f:
                if line.strip():
                    r = json.loads(line)
                    got.setdefault(r["row"], []).append(r)
    for text, script in SCRIPT_ROWS:
        for r in got.pop(text, None) or [None]:
            if r is None:
                out.append((text, "", "not measured", "", False, f"`{script}` gave no row", None))
                continue
            unit = " ×" if r.get("unit", "x") == "x" else " " + r["unit"]
            out.append((text, r.get("case", ""), f"{r['value']:.2f}{unit}", f"≤ {r['goal']:g}{unit}",
                        r["value"] <= r["goal"], f"`{script}`: {r.get('detail', '')}", r["value"] / r["goal"]))
    for text, rs in got.items():  # rows a script gave that the list does not name
        for r in rs:
            out.append((text, r.get("case", ""), f"{r['value']:.2f}", f"≤ {r['goal']:g}", r["value"] <= r["goal"],
                        r.get("detail", ""), r["value"] / r["goal"]))
    return out


def load(path):
    with open(path) as f:
        doc = json.load(f)
    runs = {}
    has_median = any(b.get("aggregate_name") == "median" for b in doc["benchmarks"])
    for b in doc["benchmarks"]:
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        # Runs of one repetition (the fresh processes, the sweeps) have no
        # aggregates: their own figures count.
        single = b.get("repetitions", 1) == 1
        if has_median and not single and b.get("aggregate_name") != "median":
            continue
        if single and b.get("run_type") == "aggregate":
            continue
        name = re.sub(r"/(iterations|repeats):\d+", "", name)
        name = name.replace("/manual_time", "")
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        r = {k: v for k, v in b.items() if isinstance(v, (int, float))}
        r["ns"] = b["real_time"] * scale
        r["bps"] = b.get("bytes_per_second", 0.0)
        runs[name] = r
    return doc["context"], runs, has_median


def fmt_time(ns):
    return f"{ns / 1000:.1f} µs" if ns < 1e6 else f"{ns / 1e6:.2f} ms"


def fmt_rate(bps):
    return f"{bps / 1e9:.2f} GB/s" if bps >= 1e9 else f"{bps / 1e6:.0f} MB/s"


def fmt_bytes(n):
    return f"{n / 1e6:.2f} MB" if n >= 1e6 else f"{n / 1000:.0f} kB"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("markdown")
    ap.add_argument("png")
    ap.add_argument("--command", required=True)
    ap.add_argument("--rows", help="the whole-process rows, JSON lines from the scripts")
    ap.add_argument("--load-before", help="the load average before the first benchmark")
    ap.add_argument("--load-after", help="the load average after the last")
    ap.add_argument("--details", nargs="*", default=[], metavar="COMMAND=FILE",
                    help="a script's own output, shown under the command that made it")
    ap.add_argument("--profile", help="output of bench/profile.sh, shown under 'Where the time goes'")
    args = ap.parse_args()
    ctx, runs, has_median = load(args.results)
    loads = ", ".join(f"{x:.1f}" for x in ctx.get("load_avg", []))
    cpu = ctx.get("cpu_model", "?")
    glibc = ctx.get("glibc", "?")
    block_copy = ctx.get("block_copy", "?")

    lines = ["# Performance", "",
             "Per-frame cost of `sorvel_parse_process` side by side with the floor (one `memcpy` of the "
             "frame into a separate buffer plus writing one `sorvel_out` record of the same size), the "
             "byte-by-byte reference model from the test tree, GStreamer 1.22's H.264 codecparsers "
             "(`gst_h264_parser_identify_nalu` + `gst_h264_parser_parse_sei`, unhandled payloads 250 to "
             "255, re-escaped behind their start codes, main stream copied, record filled) and FFmpeg's "
             "`filter_units` bitstream filter removing the SEI units (the main-stream half only); then "
             "frames longer than `MAXMIXSIZE` in a fresh process and in the benchmark's own, the caller's "
             "frame at 256 places in a page, and the library's own block copy loop against glibc's `memcpy`. "
             "The first table lists every row with a goal, from one `make bench` run: the library's rows "
             "from one run of one program (the fresh-process rows from children it starts), then the tool's, "
             "the plugin's, the Python package's and `preview`'s whole processes against their peers, from the "
             "scripts the run starts after it (their own tables close the page). The library's frames are "
             "real x264/x265 output muxed by the test-side frame builder "
             "(`bench/make-fixtures.py`, `bench/frames.cpp`). Before timing, the program checks that the "
             "library, the reference and the GStreamer path deliver the same streams, for every frame it "
             "times.", "",
             "Made by:", "", "```", args.command, "```", "",
             f"Machine: {ctx.get('host_name', '?')}, {ctx.get('num_cpus', '?')} CPUs at "
             f"{ctx.get('mhz_per_cpu', '?')} MHz, {cpu}, glibc {glibc}; block copies of 2 KiB and more: "
             f"{block_copy} (the library's choice at its first open, see the copy table); load average at the start of the run {loads}; run "
             f"{ctx.get('date', '?')}. The machine is shared with other work (other builds ran beside "
             "this one), so single figures move by some per cent between runs; the tables say how each "
             "figure was taken. The figures of the machine that made this page before, whose CPU has "
             "glibc's `rep movsb` slowdown, are kept in [performance-earlier-machine.md]"
             "(performance-earlier-machine.md). " + ("In this process each figure is the median of the run's repetitions, "
                                     "interleaved at random." if has_median else "Single repetition."), ""]

    rows = summary(runs, args.rows)
    met = sum(1 for r in rows if r[4])
    lines += ["## Every row and its goal", "",
              f"One `make bench` run: CPU {cpu}, glibc {glibc}, {ctx.get('num_cpus', '?')} CPUs; block copy "
              f"chosen: {block_copy}; load average (1, 5, 15 min) before the first benchmark "
              f"{args.load_before or '?'}, after the last {args.load_after or '?'}. Library rows: medians of the "
              "benchmark's interleaved repetitions (tables below). Whole-process rows: the script named in the "
              "row, its commands in interleaved rounds on page-cached inputs made at bench time, the median of "
              "the rounds' own ratios (the tool's and Python's rows: wall time; the plugin's: CPU time, user + "
              "system, ratio of medians); the rounds are stated in each row. "
              f"Goals met: {met} of {len(rows)}.", "",
              "| row | case | measured | goal | met | how |", "|---|---|---|---|---|---|"]
    for text, case, value, goal_text, ok, how, _ in rows:
        lines.append(f"| {text} | {case} | {value} | {goal_text} | {'met' if ok else 'not met'} | {how} |")
    lines.append("")

    for codec in ["h264", "h265"]:
        lines += [f"## {codec.upper().replace('H26', 'H.26')}", "",
                  "| case | frame | embedded | floor | library | library / floor | reference | reference / library"
                  + (" | GStreamer | GStreamer / library" if codec == "h264" else "")
                  + " | filter_units | filter_units / library | library throughput |",
                  "|---" * (11 + (2 if codec == "h264" else 0)) + "|"]
        for case in CASES:
            lib = runs.get(f"library/{codec}/{case}")
            flo = runs.get(f"floor/{codec}/{case}")
            if lib is None or flo is None:
                continue
            fb = lib.get("frame_bytes", 0)
            share = lib.get("embedded_bytes", 0) / fb if fb else 0
            row = [case, fmt_bytes(fb), f"{100 * share:.0f} %", fmt_time(flo["ns"]), fmt_time(lib["ns"]),
                   f"{lib['ns'] / flo['ns']:.2f}"]
            for peer in PEERS:
                if peer == "gstreamer" and codec != "h264":
                    continue
                p = runs.get(f"{peer}/{codec}/{case}")
                row += [fmt_time(p["ns"]), f"{p['ns'] / lib['ns']:.1f}"] if p else ["–", "–"]
            row.append(fmt_rate(lib["bps"]))
            lines.append("| " + " | ".join(row) + " |")
        lines.append("")
    lines += ["Cases:", ""] + [f"- `{c}`: {t}" for c, t in CASE_TEXT.items()] + [""]

    # Frames longer than MAXMIXSIZE.
    fresh = {}
    for name, r in runs.items():
        m = re.match(r"fresh/h264/([^/]+)/instances:(\d+)$", name)
        if m:
            fresh[(m.group(1), int(m.group(2)))] = r
    lines += ["## Frames longer than MAXMIXSIZE", "",
              "H.264 frames of each size: the description and the 360p I picture as in the tables above, then "
              "the 4K I frame's bytes repeated or cut to the size; and the two real 4K streams, frame after "
              "frame. *Fresh process*: a child of the benchmark reads its frames and obtains its buffers, "
              "then opens the parser, and from then on allocates nothing, so the heap lies as an ordinary "
              "host leaves it (nothing of the host's above the library's buffers); it times the library "
              "and the floor in alternating batches, 21 of each, and takes the medians. *This process*: "
              "the same frames in the benchmark's own process, the repetitions as above. Faults: minor "
              "page faults per call (`getrusage`), the library's and the floor's. Load: the load average "
              "when the fresh child started.", "",
              "| frame | fresh: floor | fresh: library | fresh: library / floor | fresh: faults per call "
              "(library, floor) | load | this process: library / floor | this process: faults per call "
              "(library, floor) |",
              "|---|---|---|---|---|---|---|---|"]
    large_points = {"fresh": [], "usual": []}
    for case in LARGE + list(STREAMS):
        f = fresh.get((case, 1))
        kind = "stream" if case in STREAMS else "large"
        lib, flo = runs.get(f"{kind}/library/h264/{case}"), runs.get(f"{kind}/floor/h264/{case}")
        label = f"{case} ({fmt_bytes(f['frame_bytes'])} on average)" if (f and case in STREAMS) else case
        row = [label]
        if f:
            row += [fmt_time(f["floor_ns"]), fmt_time(f["library_ns"]), f"{f['library_ns'] / f['floor_ns']:.2f}",
                    f"{f['faults_per_call']:.2f}, {f['floor_faults_per_call']:.2f}", f"{f['load1']:.1f}"]
            if case in LARGE:
                large_points["fresh"].append((f["frame_bytes"], f["library_ns"] / f["floor_ns"]))
        else:
            row += ["–"] * 5
        if lib and flo:
            row += [f"{lib['ns'] / flo['ns']:.2f}",
                    f"{lib.get('faults_per_call', 0):.2f}, {flo.get('faults_per_call', 0):.2f}"]
            if case in LARGE:
                large_points["usual"].append((lib.get("frame_bytes", 0), lib["ns"] / flo["ns"]))
        else:
            row += ["–", "–"]
        lines.append("| " + " | ".join(row) + " |")
    lines += ["", "Streams:", ""] + [f"- `{s}`: {t}, each frame carrying the 360p I picture and a description"
                                      for s, t in STREAMS.items()] + [""]

    # Goals, checked from the same figures.
    lines += ["## The library's goals in full", "", "| goal | case | measured | met |", "|---|---|---|---|"]

    def goal(text, case, value, ok, unit="×"):
        lines.append(f"| {text} | {case} | {value:.2f} {unit} | {'yes' if ok else 'no'} |")

    for (codec, case), limit in FLOOR_GOALS.items():
        lib, flo = runs.get(f"library/{codec}/{case}"), runs.get(f"floor/{codec}/{case}")
        if lib and flo:
            r = lib["ns"] / flo["ns"]
            goal(f"library ≤ {limit:g} × floor", f"{codec} {case}", r, r <= limit)
    for codec in ["h264", "h265"]:
        for peer, want in SPEEDUP_GOALS.items():
            lib, p = runs.get(f"library/{codec}/1080p_I"), runs.get(f"{peer}/{codec}/1080p_I")
            if lib and p:
                r = p["ns"] / lib["ns"]
                goal(f"≥ {want:g} × faster than {peer}", f"{codec} 1080p_I", r, r >= want)
    for case in LARGE + list(STREAMS):
        f = fresh.get((case, 1))
        if f:
            r = f["library_ns"] / f["floor_ns"]
            goal(f"library ≤ {LARGE_GOAL:g} × floor, fresh process", f"h264 {case}", r, r <= LARGE_GOAL)
    for (case, n), f in sorted(fresh.items()):
        if n > 1:
            r = f["library_ns"] / f["floor_ns"]
            goal(f"library ≤ {LARGE_GOAL:g} × floor, fresh process, {n} instances on {n} threads",
                 f"h264 {case}", r, r <= LARGE_GOAL)
    for codec in ["h264", "h265"]:
        for case in ["no_sei", "1080p_P", "1080p_I"]:
            p = runs.get(f"placement/{codec}/{case}")
            if p:
                goal(f"median of 256 placements ≤ {PLACEMENT_GOALS[0]:g} × floor", f"{codec} {case}",
                     p["median_ratio"], p["median_ratio"] <= PLACEMENT_GOALS[0])
                goal(f"worst of 256 placements ≤ {PLACEMENT_GOALS[1]:g} × floor", f"{codec} {case}",
                     p["worst_ratio"], p["worst_ratio"] <= PLACEMENT_GOALS[1])
    lines.append("")

    # Thread scaling: throughput of N instances on N threads.
    scaling = {}
    for name, r in runs.items():
        m = re.match(r"threads/(\w+)/(\w+)/([\w.]+)/real_time/threads:(\d+)$", name)
        if m:
            scaling.setdefault((m.group(1), m.group(2), m.group(3)), {})[int(m.group(4))] = r["bps"]
    if scaling:
        lines += ["## Threads", "",
                  "N instances on N threads, one frame after the other on each; aggregate throughput and "
                  "its share of N × the one-thread throughput (goal: at least 80 % up to the core count), in "
                  "this process. The floor is shown too: where it falls off as well, the limit is the "
                  "machine's memory system (and its other users), not the library.", "",
                  "| what | case | N | throughput | of N × one thread |", "|---|---|---|---|---|"]
        for (what, codec, case), curve in sorted(scaling.items()):
            one = curve.get(1)
            for n in sorted(curve):
                eff = curve[n] / (n * one) if one else 0
                lines.append(f"| {what} | {codec} {case} | {n} | {fmt_rate(curve[n])} | {100 * eff:.0f} % |")
        lines.append("")
    threaded = sorted((n, f) for (case, n), f in fresh.items() if case == "3MB")
    if threaded:
        lines += ["The 3 MB frame in fresh processes, N instances on N threads, all of them timing the floor "
                  "or all the library at a time; per-call medians across the threads:", "",
                  "| N | floor | library | library / floor | faults per call (library, floor) | load |",
                  "|---|---|---|---|---|---|"]
        for n, f in threaded:
            lines.append(f"| {n} | {fmt_time(f['floor_ns'])} | {fmt_time(f['library_ns'])} | "
                         f"{f['library_ns'] / f['floor_ns']:.2f} | {f['faults_per_call']:.2f}, "
                         f"{f['floor_faults_per_call']:.2f} | {f['load1']:.1f} |")
        lines.append("")

    # Placement of the caller's frame.
    placements = [(c, k, runs.get(f"placement/{c}/{k}")) for c in ["h264", "h265"] for k in ["no_sei", "1080p_P",
                                                                                                "1080p_I"]]
    if any(p for _, _, p in placements):
        lines += ["## Where the caller's frame lies", "",
                  "The frame at 256 page offsets (every 16-byte slot of a page once, each at another offset "
                  "within its slot), in random order, 9 repetitions, in this process. The floor copies into a "
                  "destination at the source's page offset, the placement every copy routine handles best, "
                  "so it does not depend on the placement; ratios are per placement (medians of the "
                  "repetitions), then their median and the worst.", "",
                  "| case | floor | library, median | library / floor, median | worst | worst at page offset |",
                  "|---|---|---|---|---|---|"]
        for codec, case, p in placements:
            if p:
                lines.append(f"| {codec} {case} | {fmt_time(p['floor_ns'])} | {fmt_time(p['library_ns'])} | "
                             f"{p['median_ratio']:.2f} | {p['worst_ratio']:.2f} | {p['worst_offset']:.0f} |")
        lines.append("")
    copies = sorted(((r["bytes"], r) for n, r in runs.items() if n.startswith("copy/")), key=lambda x: x[0])
    if copies:
        lines += ["glibc's `memcpy` hands copies from about 2 KiB to the L2 size to `rep movsb`, which on some "
                  "CPUs (the earlier machine's) runs at a tenth of its speed when the destination lies 1 to 63 "
                  "bytes past the source modulo 4096, and on others (this one) is as fast as the library's own "
                  "AVX2 loop there and faster elsewhere. The library's first open times both at such distances "
                  "once (`choose_block_copy`, `src/common/copy_avx2.cpp`, about 40 µs) and keeps the own loop "
                  f"only where glibc's is more than twice as slow; this run: {block_copy}. Both over the same "
                  "256 distances between source and destination (as the placements above), 5 repetitions:", "",
                  "| bytes | memcpy, median | memcpy, worst | own AVX2 loop, median | own AVX2 loop, worst |",
                  "|---|---|---|---|---|"]
        for size, r in copies:
            lines.append(f"| {size:.0f} | {fmt_rate(r['memcpy_median'])} | {fmt_rate(r['memcpy_worst'])} | "
                         f"{fmt_rate(r['own_median'])} | {fmt_rate(r['own_worst'])} |")
        lines.append("")

    if args.details:
        lines += ["## The whole-process rows in full", "",
                  "Each script's own output from this run (the tool, the plugin and the Python package are the "
                  "`default` preset's build, as `make build` makes them).", ""]
        for item in args.details:
            command, _, path = item.partition("=")
            if not os.path.exists(path):
                continue
            with open(path) as f:
                text = f.read().strip()
            if not any(line.startswith("|") for line in text.splitlines()):
                text = "```\n" + text + "\n```"  # columns of plain text
            lines += [f"### `{command}`", "", text, ""]

    if args.profile:
        with open(args.profile) as f:
            profile = f.read()
        lines += ["## Where the time goes", "",
                  "The floor reads and writes every byte of the frame once and writes the record once. The "
                  "library does the same for the main stream (one block copy from the first unit that is not "
                  "an SEI unit; that unit and the rest of the frame are never scanned) and for the record (one "
                  "clear plus the rows the frame wrote): the copy and `memset` lines below; the record is "
                  "the caller's and never read, so all of it is written on every call, as the floor does. "
                  "On top of "
                  "that it handles the embedded picture's bytes once more: one scan of each SEI unit where it "
                  "lies in the frame finds the unit's end and maps its emulation prevention bytes, a bit per "
                  "byte (`map_escaped_unit`; the scan looks for pairs of zero bytes, 128 bytes a step with "
                  "AVX-512BW, `skip_pairless_blocks_avx512`, else 64 with AVX2, `skip_pairless_blocks_avx2`, "
                  "else SSE2); then the messages are read "
                  "from the frame's own bytes and each payload is copied into the embedded stream as it lies "
                  "(`parse_escaped_sei_unit`): where the unit is escaped the standard way (a 0x03 exactly where "
                  "two zeros meet a byte of 3 or less) and the payload's header bytes are not zero, the unit's "
                  "emulation prevention bytes inside the payload are the ones the embedded unit needs. Units "
                  "escaped any other way are unescaped into `nal_buf`, noting where the runs of zero bytes are "
                  "(`ebsp_to_rbsp`), and each payload is escaped again at those runs (`rbsp_to_ebsp`). So the "
                  "cost above the floor grows with the embedded column of the tables: where the embedded "
                  "picture is a larger share of the frame (the I frames), the library is further above the "
                  "floor. The worst and dense cases are bound by their thousands of messages (a type, a size "
                  "and a copy each, about 10 ns) and emulation prevention bytes, not by copying: each message's "
                  "place follows from the one before (its type and size bytes, then the emulation prevention "
                  "bytes inside its payload). Walking the headers over an unescaped copy of each stretch, the "
                  "copies after, was built and was slower on this CPU (the unescaping costs more per message "
                  "than the chain it shortens, without a byte-compress instruction). Frames longer "
                  "than `MAXMIXSIZE` cost what shorter ones do: the buffers that hold them are kept.", "",
                  "Profile (`bench/profile.sh`: perf, self time per symbol, or callgrind where perf cannot record; the "
                  "benchmark loop itself is all library):", "", profile.strip(), ""]

    os.makedirs(os.path.dirname(os.path.abspath(args.markdown)), exist_ok=True)
    lines += [f"![per-frame time relative to the floor, long frames, placements, thread scaling, every row "
              f"against its goal]"
              f"({os.path.basename(args.png)})", ""]
    with open(args.markdown, "w") as f:
        f.write("\n".join(lines))

    # Chart: time relative to the floor per case, long frames by size, the
    # placements, and the scaling curves.
    fig = plt.figure(figsize=(15, 16))
    grid = fig.add_gridspec(3, 2)
    axes = [[fig.add_subplot(grid[i, j]) for j in range(2)] for i in range(2)]
    ax = fig.add_subplot(grid[2, :])
    shown = [(f"{SHORT.get(t, t[:20])} {c}", q) for t, c, _, _, _, _, q in rows if q is not None]
    ax.bar(range(len(shown)), [q for _, q in shown],
           color=["tab:green" if q <= 1 else "tab:red" for _, q in shown])
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_xticks(range(len(shown)))
    ax.set_xticklabels([n for n, _ in shown], rotation=75, ha="right", fontsize=7)
    ax.set_ylabel("measured / goal (1 = the goal)")
    ax.set_yscale("log")
    ax.set_title("Every row against its goal (below 1: met)")
    ax = axes[0][0]
    labels, series = [], {w: [] for w in ["library"] + PEERS}
    for codec in ["h264", "h265"]:
        for case in CASES:
            flo = runs.get(f"floor/{codec}/{case}")
            if not flo:
                continue
            labels.append(f"{codec}\n{case}")
            for w in series:
                r = runs.get(f"{w}/{codec}/{case}")
                series[w].append(r["ns"] / flo["ns"] if r else 0)
    width = 0.8 / len(series)
    for k, (w, vals) in enumerate(series.items()):
        ax.bar([i + k * width for i in range(len(labels))], vals, width, label=w)
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_yscale("log")
    ax.set_xticks([i + 0.4 - width / 2 for i in range(len(labels))])
    ax.set_xticklabels(labels, fontsize=7)
    ax.set_ylabel("per-frame time / floor (log)")
    ax.set_title("Per-frame time relative to the floor (1 = floor)")
    ax.legend(fontsize=8)

    ax = axes[0][1]
    for key, label in (("fresh", "fresh process"), ("usual", "benchmark's process")):
        pts = sorted(large_points[key])
        if pts:
            ax.plot([p[0] for p in pts], [p[1] for p in pts], marker="o", label=label)
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.axhline(LARGE_GOAL, color="grey", linestyle="--", linewidth=0.8, label=f"{LARGE_GOAL:g} × floor")
    ax.set_xscale("log")
    ax.set_ylim(0, max([1.5] + [p[1] * 1.1 for v in large_points.values() for p in v]))
    ax.set_xlabel("frame bytes (log)")
    ax.set_ylabel("library / floor")
    ax.set_title("H.264 frames longer than MAXMIXSIZE")
    ax.legend(fontsize=8)

    ax = axes[1][0]
    shown = [(f"{c}\n{k}", p) for c, k, p in placements if p]
    if shown:
        xs = range(len(shown))
        ax.bar([x - 0.2 for x in xs], [p["median_ratio"] for _, p in shown], 0.4, label="median placement")
        ax.bar([x + 0.2 for x in xs], [p["worst_ratio"] for _, p in shown], 0.4, label="worst placement")
        ax.axhline(PLACEMENT_GOALS[0], color="grey", linestyle="--", linewidth=0.8, label=f"{PLACEMENT_GOALS[0]:g} × floor")
        ax.axhline(PLACEMENT_GOALS[1], color="grey", linestyle=":", linewidth=0.8, label=f"{PLACEMENT_GOALS[1]:g} × floor")
        ax.set_xticks(list(xs))
        ax.set_xticklabels([s for s, _ in shown], fontsize=8)
        ax.set_ylabel("library / floor")
        ax.set_title("The caller's frame at 256 page offsets")
        ax.legend(fontsize=8)

    ax = axes[1][1]
    for (what, codec, case), curve in sorted(scaling.items()):
        ns = sorted(curve)
        ax.plot(ns, [curve[n] / (n * curve[1]) for n in ns], marker="o", label=f"{what} {codec} {case}")
    ax.axhline(0.8, color="grey", linestyle="--", linewidth=0.8, label="80 %")
    ax.set_ylim(0, 1.2)
    ax.set_xlabel("threads (one instance each)")
    ax.set_ylabel("throughput / (N × one thread)")
    ax.set_title("Scaling")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(args.png, dpi=110)


if __name__ == "__main__":
    main()
