#!/usr/bin/python3
"""How a run ends with container outputs when there is no frame to write,
and when libavformat does not return.

  empty.INPUT.CONTAINER  split's two outputs or mux's, with no frame: INPUT
      "delimiter" (the stream is one access unit delimiter, cut short),
      "sigint" (a pipe held open and empty, SIGINT once the tool waits on
      it), "mux" (mux of two such streams). No file appears under the output
      names and no temporary file is left; a file that was there (-y) stays
      as it was; a note names each output; exit 0, or 130 after SIGINT.
  one.CONTAINER  a dual stream of one frame: split's two outputs and mux's
      are each a file ffprobe reads, one packet of the stream's codec and
      picture size.
  plain.CONTAINER  a main stream without an embedded stream: the main output
      ffprobe reads with every frame, the embedded one not written, its note.
  stall.CASE  libavformat held in a call (the module's test hook,
      SORVEL_TEST_STALL, built with the tests: the spin some inputs cause is
      not reproducible on demand) with a short --max-stall: a run on files
      ends at the limit with the error naming the call, exit 1, temporary
      files removed, a file that was there untouched. A live input (a pipe)
      and a slow reader of standard output are waits, not stalls: those runs
      finish.
"""
import glob
import json
import os
import re
import signal
import subprocess
import threading
import time

from streams import (EH, EW, FRAMES, H, TIMEOUT, W, X264, Failure, case_arguments, check, descriptions, encode,
                     run, run_any)

CODEC = "h264"
# container: what ffprobe calls the format
CONTAINERS = {"mp4": "mov,mp4,m4a,3gp,3g2,mj2", "mov": "mov,mp4,m4a,3gp,3g2,mj2", "mkv": "matroska,webm",
              "ts": "mpegts"}
EMPTY_INPUTS = ("delimiter", "sigint", "mux")
DELIMITER = b"\0\0\0\1\x09\x10"
NOT_WRITTEN = r"sorvel: %s: no frames, not written \(a container needs the parameter sets its first frame brings\)"
OLD = b"an earlier run's file\n"

# stall cases: command, input, hook point (":SECONDS" to hold that long), the
# output that stalls ("in": the input) and what it was doing; None: the run
# must finish
LIMIT = "0.5"
STALLS = {
    "header": ("split", "mp4", "header", "m.mkv", "writing access unit 0"),
    "trailer": ("split", "mp4", "trailer", "m.mkv", "finishing the container"),
    "read": ("split", "mp4", "read", "in", "reading access unit 3"),
    "info_read": ("info", "mp4", "read", "in", "reading access unit 3"),
    "mux_header": ("mux", "raw", "header", "muxed.mp4", "writing access unit 0"),
    # Waits: the hook holds longer than --max-stall, and the run goes on.
    "live_pipe": ("split", "pipe", "read:2", "in", None),
    "slow_reader": ("split", "big", None, "-", None),
}


def case_names():
    names = ["empty.%s.%s" % (i, c) for i in EMPTY_INPUTS for c in CONTAINERS]
    names += ["one." + c for c in CONTAINERS] + ["plain." + c for c in CONTAINERS]
    return names + ["stall." + n for n in STALLS]


def probe(path):
    p = run_any(["ffprobe", "-v", "error", "-count_packets", "-show_streams", "-show_format", "-of", "json", path])
    check(p.returncode == 0, "ffprobe refuses %s: %s" % (path, p.stderr.decode(errors="replace")))
    j = json.loads(p.stdout)
    check(len(j["streams"]) == 1, "%s: %d streams" % (path, len(j["streams"])))
    return j["format"]["format_name"], j["streams"][0]


def check_container(path, container, packets, size):
    fmt, st = probe(path)
    check(fmt == CONTAINERS[container], "%s: ffprobe reads %s" % (path, fmt))
    check(st["codec_name"] == "h264" and (st["width"], st["height"]) == size,
          "%s: %s %sx%s, not h264 %dx%d" % (path, st["codec_name"], st["width"], st["height"], *size))
    check(int(st["nb_read_packets"]) == packets, "%s: %s packets, not %d" % (path, st["nb_read_packets"], packets))


def dual(sorvel, work, frames):
    """A muxed stream of `frames` frames."""
    p = lambda n: os.path.join(work, n)
    encode(p("main.264"), CODEC, X264, "yuv420p", (W, H), "testsrc", frames)
    encode(p("emb.264"), CODEC, X264, "yuv420p", (EW, EH), "testsrc2", frames)
    with open(p("in.jsonl"), "w") as f:
        f.write(descriptions(frames, "ends"))
    run([sorvel, "mux", "-q", "--main", p("main.264"), "--embedded", p("emb.264"), "--desc", p("in.jsonl"), "-o",
         p("muxed.264")])
    return p("muxed.264")


def leftovers(d):
    return sorted(glob.glob(os.path.join(d, ".*")))


def handlers_installed(pid):
    try:
        status = open("/proc/%d/status" % pid).read()
    except FileNotFoundError:
        return True  # gone: its exit code tells
    caught = int(re.search(r"^SigCgt:\s*([0-9a-f]+)", status, re.M).group(1), 16)
    return caught >> (signal.SIGINT - 1) & 1


def empty_case(sorvel, work, source, container):
    out = os.path.join(work, "out")
    os.makedirs(out)
    p = lambda n: os.path.join(out, n)
    names = ["main." + container, "embedded." + container] if source != "mux" else ["muxed." + container]
    # Each output name once held a file: -y lets the run replace it, and with
    # nothing to write it stays.
    old = names[0]
    with open(p(old), "wb") as f:
        f.write(OLD)
    delim = os.path.join(work, "delim.264")
    with open(delim, "wb") as f:
        f.write(DELIMITER)
    if source == "mux":
        cmd = [sorvel, "mux", "--codec", CODEC, "--main", delim, "--embedded", delim, "-o", p(names[0]), "-y"]
    else:
        cmd = [sorvel, "split", delim if source == "delimiter" else "-", "--codec", CODEC, "--main", p(names[0]),
               "--embedded", p(names[1]), "--desc", p("desc.jsonl"), "-y"]
    print("$ " + " ".join(cmd))
    if source == "sigint":
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + TIMEOUT
            while not handlers_installed(proc.pid):
                check(time.monotonic() < deadline, "the tool never set up its signal handlers")
                time.sleep(0.02)
            proc.send_signal(signal.SIGINT)
            _, err = proc.communicate(timeout=TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        code, err = proc.returncode, err.decode(errors="replace")
    else:
        r = run_any(cmd)
        code, err = r.returncode, r.stderr.decode(errors="replace")
    print(err, end="")
    want_code = 130 if source == "sigint" else 0
    check(code == want_code, "exit %d, expected %d" % (code, want_code))
    lines = err.strip().splitlines()
    for n in names:
        check(any(re.fullmatch(NOT_WRITTEN % re.escape(p(n)), l) for l in lines), "no note that %s is not written" % n)
        check(not any(l.startswith("wrote " + p(n)) for l in lines), "%s reported as written" % n)
    if source == "sigint":
        check(re.fullmatch(r"sorvel: interrupted \(SIGINT\) after 0 frames; outputs complete", lines[-1]) is not None,
              "the last line is not the run's note")
    check(open(p(old), "rb").read() == OLD, "%s, there before, was changed" % old)
    for n in names[1:]:
        check(not os.path.exists(p(n)), "%s was written" % n)
    check(not leftovers(out), "temporary files left: %s" % leftovers(out))
    print("empty.%s.%s: nothing written, the earlier file as it was" % (source, container))


def one_case(sorvel, work, container):
    muxed = dual(sorvel, work, 1)
    p = lambda n: os.path.join(work, n)
    run([sorvel, "split", muxed, "--main", p("m." + container), "--embedded", p("e." + container)])
    check_container(p("m." + container), container, 1, (W, H))
    check_container(p("e." + container), container, 1, (EW, EH))
    run([sorvel, "mux", "--main", p("main.264"), "--embedded", p("emb.264"), "-o", p("muxed." + container)])
    check_container(p("muxed." + container), container, 1, (W, H))
    print("one.%s: three files of one frame, each read by ffprobe" % container)


def plain_case(sorvel, work, container):
    p = lambda n: os.path.join(work, n)
    encode(p("plain.264"), CODEC, X264, "yuv420p", (W, H), "testsrc")
    r = run([sorvel, "split", p("plain.264"), "--main", p("m." + container), "--embedded", p("e." + container)])
    err = r.stderr.decode(errors="replace")
    print(err, end="")
    check_container(p("m." + container), container, FRAMES, (W, H))
    check(not os.path.exists(p("e." + container)), "the embedded output, with no frame, was written")
    check(re.search(NOT_WRITTEN % re.escape(p("e." + container)), err) is not None, "no note for the embedded output")
    check(not leftovers(work), "temporary files left: %s" % leftovers(work))
    print("plain.%s: main written with %d frames, embedded not written" % (container, FRAMES))


def stall_case(sorvel, work, name):
    command, source, point, stalls, doing = STALLS[name]
    out = os.path.join(work, "out")
    os.makedirs(out)
    p = lambda n: os.path.join(work, n)
    o = lambda n: os.path.join(out, n)
    if source == "big":
        # Far more than a pipe holds: the tool waits on the reader.
        run(["ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25,noise=alls=100:allf=t",
             "-frames:v", "20", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-x264-params", X264 + ":qp=0", "-f", "h264",
             p("big.264")])
        muxed = p("big.264")
    else:
        muxed = dual(sorvel, work, FRAMES)
    # A pipe takes MPEG-TS (an MP4's index is at its end).
    inp = p("in.ts" if source == "pipe" else "in.mp4")
    run(["ffmpeg", "-v", "error", "-nostdin", "-f", "h264", "-framerate", "25", "-i", muxed, "-c", "copy"] +
        (["-bsf:v", "setts=pts=DTS"] if source == "pipe" else []) + [inp])
    with open(o("m.mkv"), "wb") as f:
        f.write(OLD)
    if command == "split":
        outs = ["--main", o("m.mkv"), "--embedded", o("e.mp4"), "--desc", o("d.jsonl")]
        if source == "big":
            outs = ["--main", "-", "--main-format", "ts"]
        cmd = [sorvel, "split", "-" if source == "pipe" else inp] + outs + ["-y"]
    elif command == "info":
        cmd = [sorvel, "info", inp]
    else:
        cmd = [sorvel, "mux", "--main", p("main.264"), "--embedded", p("emb.264"), "-o", o("muxed.mp4")]
    cmd += ["--max-stall", LIMIT]
    env = dict(os.environ)
    if point is not None:
        env["SORVEL_TEST_STALL"] = point
    print("$ %s%s" % ("SORVEL_TEST_STALL=%s " % point if point else "", " ".join(cmd)))
    start = time.monotonic()
    stdin = subprocess.PIPE if source == "pipe" else subprocess.DEVNULL
    proc = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    got = {}
    readers = []
    if source == "pipe":
        feeder = threading.Thread(target=lambda: (proc.stdin.write(open(inp, "rb").read()), proc.stdin.close()),
                                  daemon=True)
        readers.append(feeder)
    if source == "big":
        # The reader takes nothing for a while, then all.
        readers.append(threading.Thread(target=lambda: (time.sleep(2), got.__setitem__("out", proc.stdout.read())),
                                        daemon=True))
    else:
        readers.append(threading.Thread(target=lambda: got.__setitem__("out", proc.stdout.read()), daemon=True))
    readers.append(threading.Thread(target=lambda: got.__setitem__("err", proc.stderr.read()), daemon=True))
    for t in readers:
        t.start()
    try:
        code = proc.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise Failure("TIMED OUT after %d s: %s" % (TIMEOUT, " ".join(cmd)))
    finally:
        for t in readers:
            t.join(TIMEOUT)
    took = time.monotonic() - start
    err = got.get("err", b"").decode(errors="replace")
    print(err, end="")
    lines = err.strip().splitlines()
    if doing is None:
        check(code == 0, "exit %d: a wait was taken for a stall" % code)
        if source == "big":
            data = got.get("out", b"")
            check(len(data) > 1 << 20, "only %d bytes on standard output" % len(data))
            check(data[0] == 0x47 and len(data) % 188 == 0, "standard output is not MPEG-TS")
        else:
            check(os.path.getsize(o("e.mp4")) > 0, "the embedded output is empty")
        print("stall.%s: finished in %.1f s, past the %s s limit" % (name, took, LIMIT))
        return
    check(code == 1, "exit %d, expected 1" % code)
    where = inp if stalls == "in" else o(stalls)
    want = r"sorvel: %s: libavformat stalled %s: no return in %s s \(--max-stall sets the limit\)" % (
        re.escape(where), doing, re.escape(LIMIT))
    check(bool(lines) and re.fullmatch(want, lines[-1]) is not None, "the last line is not %r" % want)
    # Far less than the hook's 60 s.
    check(took < 30, "the run took %.1f s" % took)
    check(open(o("m.mkv"), "rb").read() == OLD, "m.mkv, there before, was changed")
    check(sorted(os.listdir(out)) == ["m.mkv"], "the output directory holds %s" % sorted(os.listdir(out)))
    print("stall.%s: ended after %.1f s, nothing left behind" % (name, took))


def main():
    a, work = case_arguments(case_names())
    if work is None:
        return
    kind, rest = a.case.split(".", 1)
    if kind == "empty":
        source, container = rest.split(".")
        empty_case(a.sorvel, work, source, container)
    elif kind == "one":
        one_case(a.sorvel, work, rest)
    elif kind == "plain":
        plain_case(a.sorvel, work, rest)
    else:
        stall_case(a.sorvel, work, rest)


if __name__ == "__main__":
    main()
