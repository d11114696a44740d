#!/usr/bin/python3
"""The same batch on 1, 2 and 4 Dask workers (processes on this machine)
against the sum of the inputs split one by one with the tool.

    bench/batch-scale.py --sorvel build/default/tools/sorvel/sorvel [--inputs 64] [--rounds 3]

Inputs: one muxed 720p H.264 stream (embedded 320x240, a description every
frame) made with FFmpeg's x264, hard-linked under INPUTS names. Each round
runs every configuration once, in turn (one by one, then 1, 2, 4 workers),
each into a fresh output directory; the clusters are started before the
timing starts. Prints a Markdown table of the medians: batch time, speed-up
over one by one, and throughput per worker.
"""
import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "python"))


def run(cmd):
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def make_input(sorvel, work, frames):
    main, emb, desc, muxed = (os.path.join(work, n) for n in ("main.264", "emb.264", "desc.jsonl", "muxed.264"))
    for path, size, src in ((main, "1280x720", "testsrc2"), (emb, "320x240", "smptebars")):
        run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "%s=size=%s:rate=25" % (src, size), "-frames:v",
             str(frames), "-c:v", "libx264", "-preset", "ultrafast", "-crf", "12", "-f", "h264", path])
    with open(desc, "w") as f:
        for k in range(frames):
            f.write('{"frame":%d,"channel_num":1,"desc_ext":0,"desc_param":0,"rows":[[%d,10,200,120]]}\n' % (k, k))
    run([sorvel, "mux", "--main", main, "--embedded", emb, "--desc", desc, "-o", muxed, "-q", "-y"])
    return muxed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sorvel", required=True)
    ap.add_argument("--work", default="build/bench-batch")
    ap.add_argument("--inputs", type=int, default=64)
    ap.add_argument("--frames", type=int, default=250)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    from distributed import Client, LocalCluster
    from sorvel.distributed import split_batch

    sorvel = os.path.abspath(a.sorvel)
    work = os.path.abspath(a.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "in"))
    muxed = make_input(sorvel, work, a.frames)
    inputs = []
    for k in range(a.inputs):
        name = os.path.join(work, "in", "rec%02d.264" % k)
        os.link(muxed, name)
        inputs.append(name)
    size = os.path.getsize(muxed)
    clusters = {n: LocalCluster(n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1",
                                scheduler_port=0, dashboard_address="127.0.0.1:0") for n in (1, 2, 4)}
    clients = {n: Client(c) for n, c in clusters.items()}
    times = {k: [] for k in ("one by one", 1, 2, 4)}
    try:
        for r in range(a.rounds):
            for k in times:
                out = os.path.join(work, "out-%s-%d" % (str(k).replace(" ", "_"), r))
                t0 = time.monotonic()
                if k == "one by one":
                    for i in inputs:
                        run([sorvel, "split", i, "-o", os.path.join(out, os.path.basename(i)[:-4]), "-q"])
                else:
                    res = split_batch(clients[k], inputs, out, tool=sorvel)
                    bad = [x for x in res if x["status"] != "ok"]
                    if bad:
                        sys.exit("batch failed: %s" % bad[:2])
                times[k].append(time.monotonic() - t0)
                shutil.rmtree(out)
    finally:
        for c in clients.values():
            c.close()
        for c in clusters.values():
            c.close()
    base = statistics.median(times["one by one"])
    total = size * a.inputs / 2**20
    load = os.getloadavg()
    print("%d inputs of %.1f MiB (%d frames 720p + 320x240 embedded), %d rounds, medians; %s, %d CPUs, "
          "load %.1f %.1f %.1f at the end" % (a.inputs, size / 2**20, a.frames, a.rounds, platform.processor() or
                                               platform.machine(), os.cpu_count(), *load))
    print()
    print("| run | time (s) | speed-up vs one by one | MiB/s | MiB/s per worker |")
    print("|---|---|---|---|---|")
    for k, ts in times.items():
        m = statistics.median(ts)
        workers = 1 if k == "one by one" else k
        label = k if k == "one by one" else "%d worker%s" % (k, "s" if k > 1 else "")
        print("| %s | %.2f | %.2f | %.0f | %.0f |" % (label, m, base / m, total / m, total / m / workers))


if __name__ == "__main__":
    main()
