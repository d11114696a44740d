#!/usr/bin/python3
"""The Python package against the tool on one large stream, side by side in
one run: peak memory and time of `sorvel.split_file`, and time of
`sorvel split`, in interleaved rounds; medians and their ratio.

    python/bench/split_bench.py [--sorvel PATH] [--library DIR] [--mib 1024] [--rounds 5]
                                [--stream real|sample] [--goal RATIO] [--against DIR] [--rows FILE]

--stream real (the default) encodes a 1080p x264 main stream and a 360p
embedded one with FFmpeg, muxes them with the tool and repeats the result up
to --mib; --stream sample repeats samples/sample.264 (48 small frames).
Each round runs the tool with every output on /dev/null, and a Python
process that writes each frame's main and embedded bytes to /dev/null, once
from the path and once from its standard input, and once more from the path
without the package's native part (SORVEL_PY_NATIVE=""); the page cache is
warm for all, and so is the package's bytecode (cached in a directory of
the run's own, as an installed package has it compiled). The load average
is stated: the machine may be shared. Peak memory is each process's maximum
resident set, as GNU time reports it (the time package). --goal states
whether the path row's ratio to the tool meets it. --against DIR runs the
path and standard-input rows a second time, in the same rounds, with
another copy of the package: DIR holds its folder sorvel/ and, where it has
one, its native part sorvel-py.so. --rows FILE appends the path row's ratio
to FILE as one JSON line {"row", "case", "value", "goal", "unit", "detail"}
(with --goal) for bench/report.py.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

CONSUMER = """
import sys, sorvel
source = sys.stdin.buffer if sys.argv[1] == "-" else sys.argv[1]
with open("/dev/null", "wb") as main, open("/dev/null", "wb") as emb:
    for frame in sorvel.split_file(source, "h264", library=sys.argv[2] or None, numpy=False):
        main.write(frame.main)
        emb.write(frame.embedded)
"""


def run(cmd, stdin=None, env=None):
    """(seconds, peak RSS in KiB) of one child. GNU time reports the peak: a
    child forked from this process would count this process's own size."""
    with tempfile.NamedTemporaryFile("r") as rss:
        with open(stdin, "rb") if stdin else open(os.devnull, "rb") as f:
            start = time.perf_counter()
            subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name] + cmd, stdin=f, env=env, check=True)
            seconds = time.perf_counter() - start
        return seconds, int(rss.read().split()[-1])


def make_real(tmp, sorvel):
    main, emb, muxed = (os.path.join(tmp, n) for n in ("main.264", "emb.264", "muxed.264"))
    for path, size, source, crf in ((main, "1920x1080", "testsrc2", "18"), (emb, "640x360", "testsrc", "20")):
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "%s=size=%s:rate=25" % (source, size),
                        "-frames:v", "250", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-crf", crf,
                        "-f", "h264", path], check=True)
    subprocess.run([sorvel, "mux", "-q", "--main", main, "--embedded", emb, "-o", muxed], check=True)
    return muxed


def repeat(unit, mib, out):
    with open(unit, "rb") as f:
        block = f.read()
    copies = max(1, (mib << 20) // len(block))
    with open(out, "wb") as f:
        for _ in range(copies):
            f.write(block)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sorvel", default=os.path.join(ROOT, "build", "default", "tools", "sorvel", "sorvel"))
    ap.add_argument("--library", default=os.path.join(ROOT, "build", "default", "src"))
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--stream", choices=["real", "sample"], default="real")
    ap.add_argument("--goal", type=float, help="the most the path row may take, times the tool's")
    ap.add_argument("--rows", help="append the path row, with --goal, to this file as a JSON line")
    ap.add_argument("--against", help="a directory holding another copy of the package (sorvel/, sorvel-py.so)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"), PYTHONPYCACHEPREFIX=os.path.join(tmp, "pyc"))
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        subprocess.run([sys.executable, "-c", "import sorvel"], env=env, check=True)
        unit = make_real(tmp, args.sorvel) if args.stream == "real" else os.path.join(ROOT, "samples", "sample.264")
        big = repeat(unit, args.mib, os.path.join(tmp, "big.264"))
        size = os.path.getsize(big)
        with open(big, "rb") as f:
            while f.read(1 << 24):
                pass
        py = [sys.executable, "-c", CONSUMER]
        cli = [args.sorvel, "split", "-q", big, "--main", os.devnull, "--embedded", os.devnull, "--desc", os.devnull]
        # The package without its native part (sorvel-py.so): all in Python.
        plain = dict(env, SORVEL_PY_NATIVE="")
        rows = [("cli", cli, None, env), ("python path", py + [big, args.library], None, env),
                ("python stdin", py + ["-", args.library], big, env),
                ("path, no native", py + [big, args.library], None, plain)]
        if args.against:
            other = os.path.abspath(args.against)
            native = os.path.join(other, "sorvel-py.so")
            theirs = dict(env, PYTHONPATH=other, PYTHONPYCACHEPREFIX=os.path.join(tmp, "pyc-against"),
                          SORVEL_PY_NATIVE=native if os.path.exists(native) else "")
            subprocess.run([sys.executable, "-c", "import sorvel"], env=theirs, check=True)
            rows += [("path (against)", py + [big, args.library], None, theirs),
                     ("stdin (against)", py + ["-", args.library], big, theirs)]
        times = {row[0]: [] for row in rows}
        peaks = {k: [] for k in times}
        load_before = os.getloadavg()
        for _ in range(args.rounds):
            for name, cmd, stdin, e in rows:
                s, kb = run(cmd, stdin, e)
                times[name].append(s)
                peaks[name].append(kb)
        info = subprocess.run([args.sorvel, "info", big], capture_output=True, text=True).stdout
    print("host: %s, %d CPUs; %s; load average %.1f %.1f %.1f before, %.1f %.1f %.1f after (the machine may be "
          "shared)" % ((os.uname().machine, os.cpu_count(), sys.version.split()[0]) + load_before + os.getloadavg()))
    print("input: %s stream, %d bytes (%.0f MiB); rounds: %d, interleaved" % (args.stream, size, size / 2**20,
                                                                              args.rounds))
    frames = 0
    for line in info.splitlines()[:3]:
        print("  " + line)
        if line.startswith("access units"):
            frames = int(line.split()[2])
    cli_median = statistics.median(times["cli"])
    print("%-15s %9s %9s %10s %14s" % ("", "median s", "MB/s", "x cli", "peak RSS MiB"))
    for name in times:
        m = statistics.median(times[name])
        print("%-15s %9.3f %9.0f %10.2f %14.1f" % (name, m, size / m / 1e6, m / cli_median,
                                                    max(peaks[name]) / 1024))
    if args.goal is not None:
        ratio = statistics.median(times["python path"]) / cli_median
        print("goal: python path <= %.2f x the tool: %.2f, %s" % (args.goal, ratio,
                                                                 "met" if ratio <= args.goal else "not met"))
        if args.rows:
            row = {"real": "Python split_file(path), 1080p vs the tool",
                   "sample": "Python, ~850-byte frames vs the tool"}[args.stream]
            detail = "%d bytes, mean access unit %.0f bytes; tool %.3f s, Python %.3f s (without the native part %.3f s)" \
                     "; %d rounds" % (size, size / max(1, frames), cli_median, statistics.median(times["python path"]),
                                      statistics.median(times["path, no native"]), args.rounds)
            with open(args.rows, "a") as f:
                f.write(json.dumps({"row": row, "case": args.stream, "value": round(ratio, 2), "goal": args.goal,
                                    "unit": "x", "detail": detail}) + "\n")


if __name__ == "__main__":
    main()
