#!/usr/bin/python3
"""The elements against their peers in the same pipeline, whole processes.

sorveldemux, input `filesrc ! PARSER`:
- against `identity ! fakesink`: sorveldemux with both pads into fakesinks,
  and with `embedded` unlinked;
- against `identity ! tee` into two `queue ! fakesink` branches: sorveldemux
  with each pad behind a queue, as pipelines use it; on the stream with
  descriptions and on one without.

sorvelmux, input a main and an embedded stream (`filesrc ! PARSER` each) and
descriptions from desc-location: against the two input branches into
fakesinks.

Rounds are interleaved (the order turns each round) and each figure is the
median over the rounds of the process's CPU time (user + system) and wall
time; each ratio is of medians, against the row the table names. The inputs
are made here with FFmpeg and `sorvel mux`: a 1280x720 main stream (--size)
with a 320x180 embedded stream and a description of three rows on every frame.
With --against, every element row runs a second time with the plugin there
(an earlier build), in the same rounds. With --rows FILE, the CPU ratios of
the queued sorveldemux and the sorvelmux rows are appended to FILE as JSON
lines {"row", "case", "value", "goal", "unit", "detail"} for bench/report.py.

    gst/bench/overhead.py --sorvel build/default/tools/sorvel/sorvel \\
        --plugin-dir build/default/gst/plugin [--rounds 9] [--codec h264 h265] \\
        [--size 1920x1080] [--against OTHER_PLUGIN_DIR] [--rows FILE]
"""
import argparse
import json
import os
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FRAMES, SIZE, EMB_SIZE = 300, (1280, 720), (320, 180)
# The streams, repeated: enough work that the process's start is small
# against it.
REPEAT = 40
EXT = {"h264": "264", "h265": "265"}
LIB = {"h264": ("libx264", "-x264-params", "threads=1", "h264"),
       "h265": ("libx265", "-x265-params", "log-level=error:pools=1:frame-threads=1", "hevc")}
SINK = ["fakesink", "async=false"]


def encode(path, codec, size, source):
    lib, key, params, fmt = LIB[codec]
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "%s=size=%dx%d:rate=30" % (source, *size),
                    "-frames:v", str(FRAMES), "-pix_fmt", "yuv420p", "-c:v", lib, "-preset", "veryfast", key, params,
                    "-f", fmt, path], check=True, timeout=600)


def timed(cmd, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL, timeout=300)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime, wall


def repeated(src, dst):
    once = open(src, "rb").read()
    with open(dst, "wb") as f:
        for _ in range(REPEAT):
            f.write(once)


def make_inputs(work, sorvel, codec, size):
    ext = EXT[codec]
    p = lambda n: os.path.join(work, codec + "-" + n)
    encode(p("main." + ext), codec, size, "testsrc2")
    encode(p("emb." + ext), codec, EMB_SIZE, "testsrc")
    with open(p("desc.jsonl"), "w") as f:
        for k in range(FRAMES):
            rows = [[k % 1280, 40 * r, 64, 48] for r in range(3)]
            f.write(json.dumps({"frame": k, "channel_num": 1, "desc_ext": 0, "desc_param": 0, "rows": rows}) + "\n")
    mux = [sorvel, "mux", "--codec", codec, "--main", p("main." + ext), "--embedded", p("emb." + ext), "-q"]
    subprocess.run(mux + ["--desc", p("desc.jsonl"), "-o", p("once." + ext)], check=True, timeout=300)
    subprocess.run(mux + ["-o", p("nodesc." + ext)], check=True, timeout=300)
    for n in ("once", "nodesc", "main", "emb"):
        repeated(p(n + "." + ext), p(n + "-x." + ext))
    # The muxer's descriptions, for every frame of the repeated stream.
    with open(p("desc.jsonl")) as f:
        lines = [json.loads(line) for line in f]
    with open(p("desc-x.jsonl"), "w") as f:
        for r in range(REPEAT):
            for d in lines:
                f.write(json.dumps(dict(d, frame=d["frame"] + r * FRAMES)) + "\n")
    return {"muxed": p("once-x." + ext), "nodesc": p("nodesc-x." + ext), "main": p("main-x." + ext), "emb": p("emb-x." + ext),
            "desc": p("desc-x.jsonl")}


# (table index, element row) -> (row of the goals, its case, the goal)
GOALS = {(1, "sorveldemux, both pads behind queues"):
         ("sorveldemux, both pads behind queues, CPU vs identity ! tee into the same queues", "descriptions", 1.3),
         (2, "sorveldemux, both pads behind queues"):
         ("sorveldemux, both pads behind queues, CPU vs identity ! tee into the same queues", "no descriptions", 1.3),
         (3, "sorvelmux"): ("sorvelmux vs its two input branches into fakesinks, CPU", "", 1.6)}


def tables(codec, files):
    """(title, baseline row, {row: command}) for each table; element rows
    are those that name a sorvel element."""
    parse = codec + "parse"
    src = lambda path: ["filesrc", "location=" + path, "!", parse, "!"]
    head = src(files["muxed"])
    queued = lambda pad: [pad, "!", "queue", "!"] + SINK
    bare = src(files["nodesc"])
    return [
        ("sorveldemux against identity", "identity", {
            "identity": head + ["identity", "!"] + SINK,
            "sorveldemux, both pads": head + ["sorveldemux", "name=d", "d.main", "!"] + SINK + ["d.embedded", "!"] + SINK,
            "sorveldemux, main only": head + ["sorveldemux", "name=d", "d.main", "!"] + SINK,
        }),
        ("sorveldemux behind queues against identity ! tee", "identity ! tee, two queues", {
            "identity ! tee, two queues": head + ["identity", "!", "tee", "name=t"] + queued("t.") + queued("t."),
            "sorveldemux, both pads behind queues": head + ["sorveldemux", "name=d"] + queued("d.main")
            + queued("d.embedded"),
        }),
        ("the same without descriptions", "identity ! tee, two queues", {
            "identity ! tee, two queues": bare + ["identity", "!", "tee", "name=t"] + queued("t.") + queued("t."),
            "sorveldemux, both pads behind queues": bare + ["sorveldemux", "name=d"] + queued("d.main")
            + queued("d.embedded"),
        }),
        ("sorvelmux against its input branches", "the two branches into fakesinks", {
            "the two branches into fakesinks": src(files["main"]) + SINK + src(files["emb"]) + SINK,
            "sorvelmux": ["sorvelmux", "name=m", "desc-location=" + files["desc"], "!"] + SINK
            + src(files["main"]) + ["m.main"] + src(files["emb"]) + ["m.embedded"],
        }),
    ]


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def load():
    try:
        return "load average %.1f %.1f %.1f" % os.getloadavg()
    except OSError:
        return "load average unknown"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sorvel", required=True)
    ap.add_argument("--plugin-dir", required=True)
    ap.add_argument("--against", help="a second plugin directory whose elements run in the same rounds")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--codec", nargs="+", default=sorted(EXT), choices=sorted(EXT))
    ap.add_argument("--size", default="%dx%d" % SIZE, help="the main stream's, WIDTHxHEIGHT")
    ap.add_argument("--rows", help="append the rows with goals to this file, one JSON object a line")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="sorvel-gst-bench-")
    try:
        run(a, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(a, work):
    size = tuple(int(v) for v in a.size.split("x"))
    builds = {"": a.plugin_dir}
    if a.against:
        builds[" (against)"] = a.against
    envs = {tag: dict(os.environ, GST_PLUGIN_PATH=d, GST_REGISTRY_1_0=os.path.join(work, "registry%d.bin" % k))
            for k, (tag, d) in enumerate(builds.items())}
    files = {c: make_inputs(work, a.sorvel, c, size) for c in a.codec}

    # Every row of every table, as (codec, table index, row name, env, command).
    runs = []
    for c in a.codec:
        for t, (_, base, rows) in enumerate(tables(c, files[c])):
            for name, cmd in rows.items():
                for tag, env in envs.items():
                    if tag and "sorvel" not in name:
                        continue
                    runs.append((c, t, name + tag, env, ["gst-launch-1.0", "-q"] + cmd))
    for _, _, _, env, cmd in runs:
        timed(cmd, env)  # the registries, the files in the page cache, and a check that each runs
    print("CPU %s, %d cores, %s; %s at the start" % (cpu_model(), os.cpu_count(),
                                                    platform.libc_ver()[0] + " " + platform.libc_ver()[1], load()))
    samples = {k: [] for k in range(len(runs))}
    order = list(range(len(runs)))
    for r in range(a.rounds):
        turn = r * len(order) // a.rounds
        for k in order[turn:] + order[:turn]:
            samples[k].append(timed(runs[k][4], runs[k][3]))
    print("%s at the end; median of %d interleaved rounds" % (load(), a.rounds))
    for c in a.codec:
        print()
        print("%s, %d frames of %dx%d with a %dx%d embedded stream, %.0f MB muxed"
              % (c, FRAMES * REPEAT, size[0], size[1], EMB_SIZE[0], EMB_SIZE[1], os.path.getsize(files[c]["muxed"]) / 1e6))
        for t, (title, base, _) in enumerate(tables(c, files[c])):
            mine = [k for k, run in enumerate(runs) if run[0] == c and run[1] == t]
            med = {runs[k][2]: (statistics.median(s for s, _ in samples[k]), statistics.median(w for _, w in samples[k]))
                   for k in mine}
            print()
            print("%s (ratios against %s)" % (title, base))
            print()
            print("| pipeline | CPU s | wall s | CPU ratio | wall ratio | CPU per frame over it, us |")
            print("|---|---|---|---|---|---|")
            for name, (cpu, wall) in med.items():
                print("| %s | %.3f | %.3f | %.2f | %.2f | %.1f |" % (
                    name, cpu, wall, cpu / med[base][0], wall / med[base][1],
                    (cpu - med[base][0]) * 1e6 / (FRAMES * REPEAT)))
                goal = GOALS.get((t, name))
                if goal and a.rows:
                    row, case, limit = goal
                    detail = "%dx%d, %d frames; CPU %.3f s against %.3f s, +%.1f us a frame; %d rounds" % (
                        size[0], size[1], FRAMES * REPEAT, cpu, med[base][0],
                        (cpu - med[base][0]) * 1e6 / (FRAMES * REPEAT), a.rounds)
                    with open(a.rows, "a") as f:
                        f.write(json.dumps({"row": row, "case": " ".join(x for x in (c, case) if x),
                                            "value": round(cpu / med[base][0], 2), "goal": limit, "unit": "x",
                                            "detail": detail}) + "\n")


if __name__ == "__main__":
    sys.exit(main())
