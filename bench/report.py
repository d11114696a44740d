#!/usr/bin/python3
"""Turns the benchmark's Google Benchmark JSON into docs/performance.md and
a PNG chart. All ratios come from the one run in the JSON (medians of its
repetitions when it has them).

Usage: report.py RESULTS.json OUT.md OUT.png --command "what made RESULTS.json"
"""
import argparse
import json
import os
import re

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

CASES = ["1080p_P", "1080p_I", "2160p_I", "no_sei", "worst"]
CASE_TEXT = {
    "1080p_P": "1080p P frame + 360p P picture + 20-row description",
    "1080p_I": "1080p I frame + 360p I picture + 20-row description",
    "2160p_I": "4K I frame above MAXMIXSIZE + 360p I picture (buffers grow every call)",
    "no_sei": "1080p P frame without any SEI unit",
    "worst": "1080p P frame behind 4000 tiny embedded units dense with emulation prevention",
}
PEERS = ["reference", "gstreamer", "ffmpeg_filter_units"]
# (case, limit of library / floor) from the goals.
FLOOR_GOALS = {"1080p_P": 1.25, "1080p_I": 1.25, "no_sei": 1.25, "2160p_I": 1.5}
SPEEDUP_GOALS = {"reference": 3.0, "gstreamer": 5.0, "ffmpeg_filter_units": 20.0}


def load(path):
    with open(path) as f:
        doc = json.load(f)
    runs = {}
    has_median = any(b.get("aggregate_name") == "median" for b in doc["benchmarks"])
    for b in doc["benchmarks"]:
        if b.get("error_occurred"):
            continue
        if has_median and b.get("aggregate_name") != "median":
            continue
        if not has_median and b.get("run_type") == "aggregate":
            continue
        name = b.get("run_name", b["name"])
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        runs[name] = {"ns": b["real_time"] * scale, "bps": b.get("bytes_per_second", 0.0),
                      "frame_bytes": b.get("frame_bytes", 0.0), "embedded_bytes": b.get("embedded_bytes", 0.0),
                      "threads": b.get("threads", 1)}
    return doc["context"], runs, has_median


def fmt_time(ns):
    return f"{ns / 1000:.1f} µs" if ns < 1e6 else f"{ns / 1e6:.2f} ms"


def fmt_rate(bps):
    return f"{bps / 1e9:.2f} GB/s" if bps >= 1e9 else f"{bps / 1e6:.0f} MB/s"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("markdown")
    ap.add_argument("png")
    ap.add_argument("--command", required=True)
    ap.add_argument("--profile", help="output of bench/profile.sh, shown under 'Where the time goes'")
    args = ap.parse_args()
    ctx, runs, has_median = load(args.results)

    lines = ["# Performance", "",
             "Per-frame cost of `sorvel_parse_process` side by side with the floor (one `memcpy` of the "
             "frame into a separate buffer plus writing one `sorvel_out` record of the same size), the "
             "byte-by-byte reference model from the test tree, GStreamer 1.22's H.264 codecparsers "
             "(`gst_h264_parser_identify_nalu` + `gst_h264_parser_parse_sei`, unhandled payloads 250 to "
             "255, re-escaped behind their start codes, main stream copied, record filled) and FFmpeg's "
             "`filter_units` bitstream filter removing the SEI units (the main-stream half only). "
             "Everything below comes from one run of one program; frames are real x264/x265 output "
             "muxed by the test-side frame builder (`bench/make-fixtures.py`, `bench/frames.cpp`). "
             "Before timing, the program checks that the library, the reference and the GStreamer "
             "path deliver the same streams.", "",
             "Made by:", "", "```", args.command, "```", "",
             f"Machine: {ctx.get('host_name', '?')}, {ctx.get('num_cpus', '?')} CPUs at "
             f"{ctx.get('mhz_per_cpu', '?')} MHz, load average at start "
             f"{', '.join(f'{x:.1f}' for x in ctx.get('load_avg', []))}; run {ctx.get('date', '?')}. "
             "The machine is shared with other work, so single figures move by some per cent "
             "between runs; " + ("each figure is the median of the run's repetitions, interleaved at "
                                 "random." if has_median else "single repetition."), ""]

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
            share = lib["embedded_bytes"] / lib["frame_bytes"] if lib["frame_bytes"] else 0
            row = [case, f"{lib['frame_bytes'] / 1000:.0f} kB", f"{100 * share:.0f} %", fmt_time(flo["ns"]), fmt_time(lib["ns"]),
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

    # Goals, checked from the same figures.
    lines += ["## Goals", "", "| goal | case | measured | met |", "|---|---|---|---|"]
    for codec in ["h264", "h265"]:
        for case, limit in FLOOR_GOALS.items():
            lib, flo = runs.get(f"library/{codec}/{case}"), runs.get(f"floor/{codec}/{case}")
            if lib and flo:
                r = lib["ns"] / flo["ns"]
                lines.append(f"| library ≤ {limit} × floor | {codec} {case} | {r:.2f} × | {'yes' if r <= limit else 'no'} |")
        for peer, want in SPEEDUP_GOALS.items():
            lib, p = runs.get(f"library/{codec}/1080p_I"), runs.get(f"{peer}/{codec}/1080p_I")
            if lib and p:
                r = p["ns"] / lib["ns"]
                lines.append(f"| ≥ {want:g} × faster than {peer} | {codec} 1080p_I | {r:.1f} × | {'yes' if r >= want else 'no'} |")
    lines.append("")

    # Thread scaling: throughput of N instances on N threads.
    scaling = {}
    for name, r in runs.items():
        m = re.match(r"threads/(\w+)/(\w+)/(\w+)/real_time/threads:(\d+)$", name)
        if m:
            scaling.setdefault((m.group(1), m.group(2), m.group(3)), {})[int(m.group(4))] = r["bps"]
    if scaling:
        lines += ["## Threads", "",
                  "N instances on N threads, one frame after the other on each; aggregate throughput and "
                  "its share of N × the one-thread throughput (goal: at least 80 % up to the core count). "
                  "The floor is shown too: where it falls off as well, the limit is the machine's memory "
                  "system (and its other users), not the library.", "",
                  "| what | case | N | throughput | of N × one thread |", "|---|---|---|---|---|"]
        for (what, codec, case), curve in sorted(scaling.items()):
            one = curve.get(1)
            for n in sorted(curve):
                eff = curve[n] / (n * one) if one else 0
                lines.append(f"| {what} | {codec} {case} | {n} | {fmt_rate(curve[n])} | {100 * eff:.0f} % |")
        lines.append("")

    if args.profile:
        with open(args.profile) as f:
            profile = f.read()
        lines += ["## Where the time goes", "",
                  "The floor reads and writes every byte of the frame once and writes the record once. The "
                  "library does the same for the main stream (one block copy from the first unit that is not "
                  "an SEI unit; that unit and the rest of the frame are never scanned) and for the record (one "
                  "clear plus the rows the frame wrote): the `memmove` and `memset` lines below. On top of "
                  "that it handles the embedded picture's bytes twice: one scan-and-copy from the frame into "
                  "`nal_buf` that finds the unit's end, drops the emulation prevention bytes and notes where "
                  "the runs of zero bytes are (`ebsp_to_rbsp`; the scan looks for pairs of zero bytes, 64 "
                  "bytes a step, `skip_pairless_blocks_avx2`, SSE2 where the CPU has no AVX2), and one copy "
                  "into the embedded stream that puts the emulation prevention bytes back at those runs "
                  "without scanning again (`rbsp_to_ebsp`). So the cost above the floor "
                  "grows with the embedded column of the tables: where the embedded picture is a larger share "
                  "of the frame (the I frames), the library is further above the floor. The worst case is "
                  "bound by its thousands of messages and emulation prevention bytes, not by copying.", "",
                  "Profile (`bench/profile.sh`: perf, self time per symbol, or callgrind where perf cannot record; the "
                  "benchmark loop itself is all library):", "", profile.strip(), ""]

    os.makedirs(os.path.dirname(os.path.abspath(args.markdown)), exist_ok=True)
    lines += [f"![per-frame time relative to the floor, and thread scaling]({os.path.basename(args.png)})", ""]
    with open(args.markdown, "w") as f:
        f.write("\n".join(lines))

    # Chart: time relative to the floor per case, and the scaling curve.
    fig, axes = plt.subplots(1, 2, figsize=(14, 5.5))
    ax = axes[0]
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
    ax = axes[1]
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
