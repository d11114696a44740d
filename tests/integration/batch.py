#!/usr/bin/python3
"""Batches on a real Dask cluster: a dask-scheduler and two dask-worker
processes on 127.0.0.1 (free ports, found through a scheduler file), and
python3 -m sorvel.batch on that scheduler and on workers of its own.

Twelve inputs: muxed streams of both codecs (raw and MP4), one cut short in
the middle of an access unit, one that does not exist. Every output must be
the bytes `sorvel split` gives run by itself; the summary holds the cut
stream's warning and the missing file's error with exit code 1; a rerun
splits nothing; a worker killed (SIGKILL) while its tool runs, and the
batch still ends with every set whole and no half-written directory left.
"""
import functools
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

from streams import Failure, annexb, case_arguments, check, descriptions, encode, is_carriage, run, run_any

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = os.path.join(REPO, "python")
sys.path.insert(0, PYTHON)

CASES = ["cluster", "local"]
START = 60  # seconds for the scheduler and workers to come up
BATCH = 120  # seconds for a batch


def wait_for(what, cond, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(0.05)
    raise Failure("TIMED OUT after %d s waiting for %s" % (limit, what))


def make_inputs(sorvel, work):
    """Twelve inputs: ten whole (five of each codec, raw and MP4), one cut
    short, one missing; and what split gives for each run on its own."""
    src = os.path.join(work, "src")
    os.makedirs(src)
    made = {}
    for codec, ext in (("h264", "264"), ("h265", "265")):
        main = os.path.join(src, "main." + ext)
        emb = os.path.join(src, "emb." + ext)
        params = "threads=1" if codec == "h264" else "log-level=error:pools=1:frame-threads=1"
        encode(main, codec, params, "yuv420p", (128, 96), "testsrc2", frames=12)
        encode(emb, codec, params, "yuv420p", (96, 64), "smptebars", frames=12)
        desc = os.path.join(src, "desc-%s.jsonl" % codec)
        with open(desc, "w") as f:
            f.write(descriptions(12, 7))
        muxed = os.path.join(src, "muxed." + ext)
        run([sorvel, "mux", "--codec", codec, "--main", main, "--embedded", emb, "--desc", desc, "-o", muxed, "-q"])
        made[codec] = muxed
    inputs = []
    for k in range(5):
        for codec, ext in (("h264", "264"), ("h265", "265")):
            name = os.path.join(work, "in", "%s_%d.%s" % (codec, k, ext if k != 4 else "mp4"))
            os.makedirs(os.path.dirname(name), exist_ok=True)
            if k == 4:
                run(["ffmpeg", "-v", "error", "-y", "-r", "25", "-f", {"h264": "h264", "h265": "hevc"}[codec],
                     "-i", made[codec], "-c", "copy", name])
            else:
                shutil.copy(made[codec], name)
            inputs.append(name)
    cut = os.path.join(work, "in", "cut.264")
    data = open(made["h264"], "rb").read()
    # Cut behind the seventh frame's carriage: that access unit has no slice.
    found = annexb.units(data)
    carriage = [k for k, (_, h) in enumerate(found) if is_carriage("h264", data[h:h + 8])]
    with open(cut, "wb") as f:
        f.write(data[:found[carriage[6] + 1][0]])
    inputs.append(cut)
    inputs.append(os.path.join(work, "in", "missing.264"))
    alone = {}
    for i in inputs[:-1]:
        out = os.path.join(work, "alone", os.path.splitext(os.path.basename(i))[0])
        run([sorvel, "split", i, "-o", out, "-q"])
        alone[i] = {f: open(os.path.join(out, f), "rb").read() for f in os.listdir(out)}
    return inputs, alone


def check_outputs(out, inputs, alone, results):
    by_input = {r["input"]: r for r in results}
    check(len(results) == len(inputs), "%d results for %d inputs" % (len(results), len(inputs)))
    for i in inputs[:-1]:
        r = by_input[i]
        check(r["status"] in ("ok", "skipped"), "%s: %s" % (i, r))
        d = os.path.join(out, os.path.splitext(os.path.basename(i))[0])
        got = {f: open(os.path.join(d, f), "rb").read() for f in os.listdir(d) if f != "summary.json"}
        check(got == alone[i], "%s: the batch's outputs %s differ from split's %s" % (
            i, sorted(got), sorted(alone[i])))
        s = json.load(open(os.path.join(d, "summary.json")))
        check(s["status"] == "ok" and s["frames"] == (12 if "cut" not in i else s["frames"]), "%s summary %s" % (i, s))
    cut = by_input[inputs[-2]]
    check(any("ends in the middle of access unit" in w for w in cut["warnings"]),
          "the cut stream's warning is not in its summary: %s" % cut)
    missing = by_input[inputs[-1]]
    check(missing["status"] == "failed" and missing["exit_code"] == 1 and "cannot open" in missing["message"],
          "the missing input's failure: %s" % missing)
    check(not os.path.exists(os.path.join(out, "missing")), "a set for the missing input")
    left = [e for e in os.listdir(out) if e.startswith(".")]
    check(not left, "half-written directories left: %s" % left)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def gated_tool(work, sorvel):
    """A tool that waits for a gate file before it runs sorvel, recording the
    worker (its parent) first: a task holds its worker until the test lets
    it go."""
    path = os.path.join(work, "gated-sorvel")
    with open(path, "w") as f:
        f.write("#!/bin/sh\necho $PPID >> '%s/started'\nwhile [ ! -e '%s/gate' ]; do sleep 0.05; done\n"
                "exec '%s' \"$@\"\n" % (work, work, sorvel))
    os.chmod(path, 0o755)
    return path


def cluster_case(sorvel, work):
    from distributed import Client
    from sorvel.distributed import split_batch

    inputs, alone = make_inputs(sorvel, work)
    out = os.path.join(work, "out")
    sched_file = os.path.join(work, "scheduler.json")
    env = dict(os.environ, PYTHONPATH=PYTHON, PYTHONDONTWRITEBYTECODE="1")
    procs = []
    try:
        procs.append(subprocess.Popen(["dask-scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                       "--scheduler-file", sched_file], env=env, stdout=subprocess.DEVNULL,
                                      stderr=open(os.path.join(work, "scheduler.log"), "w")))
        wait_for("the scheduler file", lambda: os.path.exists(sched_file) and os.path.getsize(sched_file) > 0, START)
        for k in range(2):
            procs.append(subprocess.Popen(["dask-worker", "--scheduler-file", sched_file, "--host", "127.0.0.1",
                                           "--nthreads", "1", "--no-dashboard", "--name", "w%d" % k], env=env,
                                          stdout=subprocess.DEVNULL,
                                          stderr=open(os.path.join(work, "worker%d.log" % k), "w")))
        with Client(scheduler_file=sched_file, timeout=START) as client:
            client.wait_for_workers(2, timeout=START)
            seen = []
            results = split_batch(client, inputs, out, tool=sorvel, progress=lambda p: seen.append(p.done))
            check_outputs(out, inputs, alone, results)
            check(seen and seen[-1] == len(inputs), "progress ended at %s" % seen[-1:])
            summary = json.load(open(os.path.join(out, "batch.json")))
            check([r["input"] for r in summary] == inputs, "batch.json does not list the inputs in order")

            # A rerun: every whole input skipped, nothing rewritten.
            stamps = {d: os.stat(os.path.join(out, d, "summary.json")).st_mtime_ns
                      for d in os.listdir(out) if os.path.isdir(os.path.join(out, d))}
            again = split_batch(client, inputs, out, tool=sorvel)
            statuses = [r["status"] for r in again]
            check(statuses == ["skipped"] * 11 + ["failed"], "a rerun did work: %s" % statuses)
            check(stamps == {d: os.stat(os.path.join(out, d, "summary.json")).st_mtime_ns for d in stamps},
                  "a rerun rewrote a set")

            # Inputs newer than their sets, each run held at a gate; the
            # worker of the first run to start is killed meanwhile.
            for i in inputs[:-1]:
                os.utime(i, None)
            tool = gated_tool(work, sorvel)
            started = os.path.join(work, "started")
            box = {}
            t = threading.Thread(target=lambda: box.setdefault("r", split_batch(client, inputs, out, tool=tool)))
            t.start()
            worker_pid = int(wait_for("a held run", lambda: os.path.exists(started) and
                                      open(started).read().split(), BATCH)[0])
            os.kill(worker_pid, signal.SIGKILL)
            # The others go on only once the killed worker is gone, so that
            # its run cannot finish.
            wait_for("the killed worker's end", lambda: not alive(worker_pid), BATCH)
            open(os.path.join(work, "gate"), "w").close()
            t.join(BATCH)
            check(not t.is_alive(), "the batch did not end after a worker was killed")
            results = box["r"]
            runs = open(started).read().split()
            check(len(runs) > len(inputs), "no run was made again after the kill (%d runs)" % len(runs))
            check([r["status"] for r in results] == ["ok"] * 11 + ["failed"],
                  "after the kill: %s" % [(r["input"], r["status"], r.get("message")) for r in results])
            check_outputs(out, inputs, alone, results)
    finally:
        for p in reversed(procs):
            p.terminate()
        for p in procs:
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def local_case(sorvel, work):
    """The README's one line, on these inputs: the command with workers of
    its own."""
    readme = open(os.path.join(REPO, "README.md")).read()
    line = re.search(r"^python3 -m sorvel\.batch (\S+) --out (\S+) --local (\d+)", readme, re.M)
    check(line is not None, "the README has no python3 -m sorvel.batch ... --out DIR --local N line")
    inputs, alone = make_inputs(sorvel, work)
    out = os.path.join(work, line.group(2))
    env = dict(os.environ, PYTHONPATH=PYTHON, PYTHONDONTWRITEBYTECODE="1", SORVEL_TOOL=sorvel)
    p = run_any([sys.executable, "-m", "sorvel.batch"] + inputs + ["--out", out, "--local", "2"], timeout=BATCH,
                env=env)
    err = p.stderr.decode(errors="replace")
    check(p.returncode == 1, "exit code %d with a missing input (want 1):\n%s" % (p.returncode, err))
    check("missing.264 failed (exit code 1): cannot open" in err, "no failure line for the missing input:\n" + err)
    check("11 split, 0 skipped, 1 failed" in err, "no closing count:\n" + err)
    check_outputs(out, inputs, alone, json.load(open(os.path.join(out, "batch.json"))))

    # A URL is an input too, and is always split again.
    served = os.path.join(work, "served")
    os.makedirs(served)
    shutil.copy(inputs[0], os.path.join(served, "web_cam.264"))
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=served)
    handler.log_message = lambda *args: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        url = "http://127.0.0.1:%d/web_cam.264" % server.server_address[1]
        for round_ in range(2):
            p = run_any([sys.executable, "-m", "sorvel.batch", url, "--out", out, "--local", "1", "-q"],
                        timeout=BATCH, env=env)
            check(p.returncode == 0, "the URL input: exit %d %s" % (p.returncode, p.stderr))
            r = json.load(open(os.path.join(out, "batch.json")))[0]
            check(r["status"] == "ok" and r["input"] == url, "the URL input, run %d: %s" % (round_, r))
            d = os.path.join(out, "web_cam")
            got = {f: open(os.path.join(d, f), "rb").read() for f in os.listdir(d) if f != "summary.json"}
            check(got == alone[inputs[0]], "the URL's outputs differ from split's on the file")
    finally:
        server.shutdown()
    p = run_any([sys.executable, "-m", "sorvel.batch"] + inputs[:-1] + ["--out", out, "--local", "1", "-q"],
                timeout=BATCH, env=env)
    check(p.returncode == 0 and not p.stderr, "a quiet rerun of whole inputs: %d %s" % (p.returncode, p.stderr))
    check(all(r["status"] == "skipped" for r in json.load(open(os.path.join(out, "batch.json")))),
          "a rerun split again")


def main():
    a, work = case_arguments(CASES)
    if work is None:
        return 0
    missing = None
    try:
        import distributed  # noqa: F401
    except ImportError:
        missing = "Dask's distributed is not installed (python3-distributed)"
    for tool in ("dask-scheduler", "dask-worker"):
        if missing is None and shutil.which(tool) is None:
            missing = "%s is not on PATH (python3-distributed)" % tool
    if missing:
        print("skipped: " + missing)
        return 0
    {"cluster": cluster_case, "local": local_case}[a.case](a.sorvel, work)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
