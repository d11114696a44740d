#!/usr/bin/python3
"""sorveldemux against identity in the same pipeline, whole processes:

    gst-launch-1.0 filesrc ! h264parse ! ELEMENT ! fakesink

ELEMENT is identity, sorveldemux with both pads linked, and sorveldemux with
`embedded` unlinked. Rounds are interleaved (the order turns each round) and
each figure is the median over the rounds of the process's CPU time (user +
system) and wall time; the ratios are medians against identity. The input is
a muxed stream made here with FFmpeg and `sorvel mux`, a description of three
rows on every frame.

    gst/bench/overhead.py --sorvel build/default/tools/sorvel/sorvel \\
        --plugin-dir build/default/gst/plugin [--rounds 9] [--codec h264]
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

FRAMES, SIZE, EMB_SIZE = 300, (1280, 720), (320, 180)
# The muxed stream, repeated: enough work that the process's start is small
# against it.
REPEAT = 40
EXT = {"h264": "264", "h265": "265"}
LIB = {"h264": ("libx264", "-x264-params", "threads=1", "h264"),
       "h265": ("libx265", "-x265-params", "log-level=error:pools=1:frame-threads=1", "hevc")}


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sorvel", required=True)
    ap.add_argument("--plugin-dir", required=True)
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--codec", default="h264", choices=sorted(EXT))
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="sorvel-gst-bench-")
    ext = EXT[a.codec]
    p = lambda n: os.path.join(work, n)
    encode(p("main." + ext), a.codec, SIZE, "testsrc2")
    encode(p("emb." + ext), a.codec, EMB_SIZE, "testsrc")
    with open(p("desc.jsonl"), "w") as f:
        for k in range(FRAMES):
            rows = [[k % 1280, 40 * r, 64, 48] for r in range(3)]
            f.write(json.dumps({"frame": k, "channel_num": 1, "desc_ext": 0, "desc_param": 0, "rows": rows}) + "\n")
    subprocess.run([a.sorvel, "mux", "--codec", a.codec, "--main", p("main." + ext), "--embedded", p("emb." + ext),
                    "--desc", p("desc.jsonl"), "-o", p("once." + ext), "-q"], check=True, timeout=300)
    once = open(p("once." + ext), "rb").read()
    with open(p("muxed." + ext), "wb") as f:
        for _ in range(REPEAT):
            f.write(once)
    env = dict(os.environ, GST_PLUGIN_PATH=a.plugin_dir, GST_REGISTRY_1_0=p("registry.bin"))
    head = ["gst-launch-1.0", "-q", "filesrc", "location=" + p("muxed." + ext), "!", a.codec + "parse", "!"]
    sink = ["fakesink", "async=false"]
    variants = {
        "identity": head + ["identity", "!"] + sink,
        "sorveldemux, both pads": head + ["sorveldemux", "name=d", "d.main", "!"] + sink + ["d.embedded", "!"] + sink,
        "sorveldemux, main only": head + ["sorveldemux", "name=d", "d.main", "!"] + sink,
    }
    names = list(variants)
    timed(variants["identity"], env)  # the registry, and the file in the page cache
    samples = {n: [] for n in names}
    for r in range(a.rounds):
        for n in names[r % len(names):] + names[:r % len(names)]:
            samples[n].append(timed(variants[n], env))
    base_cpu = statistics.median(c for c, _ in samples["identity"])
    base_wall = statistics.median(w for _, w in samples["identity"])
    size = os.path.getsize(p("muxed." + ext))
    print("%s, %d frames of %dx%d with a %dx%d embedded stream, %.0f MB; median of %d interleaved rounds"
          % (a.codec, FRAMES * REPEAT, SIZE[0], SIZE[1], EMB_SIZE[0], EMB_SIZE[1], size / 1e6, a.rounds))
    print()
    print("| element | CPU s | wall s | CPU ratio | wall ratio |")
    print("|---|---|---|---|---|")
    for n in names:
        cpu = statistics.median(c for c, _ in samples[n])
        wall = statistics.median(w for _, w in samples[n])
        print("| %s | %.3f | %.3f | %.2f | %.2f |" % (n, cpu, wall, cpu / base_cpu, wall / base_wall))


if __name__ == "__main__":
    sys.exit(main())
