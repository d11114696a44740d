#!/usr/bin/python3
"""Live runs: the tool reading a pipe that does not end, stopped by --frames,
--duration, SIGINT, SIGTERM or a reader that goes away downstream; and
reading the network (MPEG-TS over UDP, RTSP as the listener) on 127.0.0.1.

A muxed stream is made at test time and split directly; that split is the
reference. Each case feeds the stream to the tool through a pipe the way the
table says, and checks the exit code and the closing note, that the output
directory holds the finished outputs and nothing else (no temporary files),
that the frames written are the reference's, a contiguous run from its first
frame, byte for byte (main and embedded access units, descriptions), and that
the embedded stream written up to the stop decodes with FFmpeg. Network
cases take the run from wherever the tool came in (NET_CASES). No check
depends on how fast anything runs: a signal is sent once the tool has taken
every byte written to it, and every wait has a time limit.
"""
import argparse
import fcntl
import json
import os
import pty
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "integration"))
from carriers import EMBEDDED, MAINS  # noqa: E402
from streams import (EH, EW, H, TIMEOUT, W, Failure, annexb, check, descriptions, encode, framemd5, run,  # noqa: E402
                     units)

CODEC = "h264"
FRAMES = 24  # of the muxed stream
OUTPUTS = {"main.264", "embedded.264", "desc.jsonl"}

# feed: how the stream goes into the tool's standard input
#   "hold": all of it, then the pipe stays open (only the tool can end the run)
#   "prefix": the first `sent` access units, then, once the tool has taken
#             them all, `signal`; the pipe stays open
#   "endless": the stream over and over until the tool stops reading
# args: the command after its input; "{out}" is the output directory
# frames: how many frames the outputs must hold (None: at least one)
# note: the last line on standard error (a regular expression), or None for
#       no note at all
CASES = {
    "split_frames": dict(cmd="split", feed="hold", args=["-o", "{out}", "--frames", "7"], exit=0, frames=7,
                         note=None),
    "split_duration": dict(cmd="split", feed="hold", args=["-o", "{out}", "--duration", "1"], exit=0, frames=None,
                           note=None),
    "split_sigint": dict(cmd="split", feed="prefix", sent=9, signal=signal.SIGINT, args=["-o", "{out}"], exit=130,
                         frames=9, note=r"sorvel: interrupted \(SIGINT\) after 9 frames; outputs complete"),
    "split_sigterm": dict(cmd="split", feed="prefix", sent=13, signal=signal.SIGTERM, args=["-o", "{out}"],
                          exit=143, frames=13, note=r"sorvel: interrupted \(SIGTERM\) after 13 frames; outputs complete"),
    # The first access unit alone: its end is only known from the next one,
    # which never comes; it is written all the same.
    "split_sigint_first_frame": dict(cmd="split", feed="prefix", sent=1, signal=signal.SIGINT,
                                     args=["-o", "{out}"], exit=130, frames=1,
                                     note=r"sorvel: interrupted \(SIGINT\) after 1 frame; outputs complete"),
    # Nothing came before the signal: no frames, and still no temporary files.
    "split_sigint_nothing": dict(cmd="split", feed="prefix", sent=0, signal=signal.SIGINT, args=["-o", "{out}"],
                                 exit=130, frames=0,
                                 note=r"sorvel: interrupted \(SIGINT\) after 0 frames; outputs complete"),
    "split_closed_stdout": dict(cmd="split", feed="endless", args=["--main", "-", "-o", "{out}"],
                                downstream=["head", "-c", "1000"], exit=141, frames=None,
                                note=r"sorvel: standard output closed after \d+ frames; outputs complete"),
    # On a terminal: the progress line says what it does while the outputs
    # are finished, and is cleared before the summary; not with -q.
    "split_progress_tty": dict(cmd="split", feed="hold", args=["-o", "{out}", "--frames", "7"], exit=0, frames=7,
                               note=None, tty=[r"\rframe=7 elapsed=\d+:\d\d  finishing \S+/main\.264\x1b\[K",
                                               r"\rframe=7 elapsed=\d+:\d\d  finishing \S+/desc\.jsonl\x1b\[K",
                                               r"\r\x1b\[K7 frames, \d+ with a description\r\n"]),
    "split_quiet_tty": dict(cmd="split", feed="prefix", sent=5, signal=signal.SIGINT, args=["-o", "{out}", "-q"],
                            exit=130, frames=5, tty=[r"\Asorvel: interrupted \(SIGINT\) after 5 frames; outputs complete\r\n\Z"],
                            note=r"sorvel: interrupted \(SIGINT\) after 5 frames; outputs complete"),
    "info_frames": dict(cmd="info", feed="hold", args=["--json", "--frames", "5"], exit=0, frames=5, note=None),
    "info_sigint": dict(cmd="info", feed="prefix", sent=6, signal=signal.SIGINT, args=["--json"], exit=130,
                        frames=6, note=r"sorvel: interrupted \(SIGINT\) after 6 frames; outputs complete"),
    # mux reading its main stream from the pipe, the rest from files.
    "mux_sigint": dict(cmd="mux", feed="prefix", sent=8, signal=signal.SIGINT,
                       args=["--embedded", "{emb}", "--desc", "{desc}", "-o", "{out}/muxed.264"], exit=130,
                       frames=8, note=r"sorvel: interrupted \(SIGINT\) after 8 frames; outputs complete"),
}


def pipe_pending(fd):
    """Bytes written to the pipe that its reader has not taken yet."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


class Feeder(threading.Thread):
    """Writes to the tool's standard input as the case says and keeps the
    pipe open until told to stop (or the tool closes it)."""

    def __init__(self, pipe, data, aus, case, proc):
        super().__init__(daemon=True)
        self.pipe, self.data, self.aus, self.case, self.proc = pipe, data, aus, case, proc
        self.stop = threading.Event()
        self.error = None
        self.signalled = False

    def run(self):
        try:
            feed = self.case["feed"]
            if feed == "hold":
                self.pipe.write(self.data)
                self.pipe.flush()
            elif feed == "prefix":
                self.pipe.write(b"".join(self.aus[:self.case["sent"]]))
                self.pipe.flush()
                deadline = time.monotonic() + TIMEOUT
                while pipe_pending(self.pipe.fileno()) > 0 or not handlers_installed(self.proc.pid):
                    if time.monotonic() > deadline or self.stop.is_set():
                        raise Failure("the tool did not read what it was sent")
                    time.sleep(0.02)
                self.proc.send_signal(self.case["signal"])
                self.signalled = True
            elif feed == "endless":
                while not self.stop.is_set():
                    self.pipe.write(self.data)
            self.stop.wait(TIMEOUT)
        except (BrokenPipeError, ValueError):
            pass  # the tool has stopped reading
        except Failure as e:
            self.error = str(e)
        finally:
            try:
                self.pipe.close()
            except BrokenPipeError:
                pass


class Stream:
    """The muxed stream, its access units and the reference split."""

    def __init__(self, sorvel, work, mux_options=()):
        p = lambda n: os.path.join(work, n)
        self.main, self.emb, self.desc = p("main.264"), p("emb.264"), p("desc.jsonl")
        encode(self.main, CODEC, MAINS["plain"][0], "yuv420p", (W, H), "testsrc", frames=FRAMES)
        encode(self.emb, CODEC, EMBEDDED[0], "yuv420p", (EW, EH), "testsrc2", frames=FRAMES)
        with open(self.desc, "w") as f:
            f.write(descriptions(FRAMES, "live"))
        self.muxed = p("muxed.264")
        run([sorvel, "mux", "--main", self.main, "--embedded", self.emb, "--desc", self.desc, "-o", self.muxed,
             "-q"] + list(mux_options))
        self.data = open(self.muxed, "rb").read()
        self.aus = list(annexb.access_units(self.data, CODEC))
        check(len(self.aus) == FRAMES, "the muxed stream has %d access units, not %d" % (len(self.aus), FRAMES))
        self.main_data = open(self.main, "rb").read()
        self.main_aus = list(annexb.access_units(self.main_data, CODEC))
        run([sorvel, "split", self.muxed, "-o", p("direct"), "-q"])
        self.direct = read_outputs(p("direct"))
        check(len(self.direct[0]) == FRAMES and len(self.direct[1]) == FRAMES, "the direct split has every frame")


def read_outputs(d):
    """Main and embedded access units and descriptions by frame."""
    aus = lambda n: list(annexb.access_units(open(os.path.join(d, n), "rb").read(), CODEC))
    desc = {}
    for line in open(os.path.join(d, "desc.jsonl")):
        rec = json.loads(line)
        for key in ("pts", "dts"):  # a network input's own; the frames' order is checked
            rec.pop(key, None)
        desc[rec.pop("frame")] = rec
    return aus("main.264"), aus("embedded.264"), desc


def unit_bytes(au):
    return [u for _, u in units(au)]


def check_run_of_reference(got, ref, frames, what, start=0, main_by_units=False):
    """got (main, embedded, descriptions) must be the reference's frames
    start to start+frames-1, byte for byte, the reference repeated when the
    stream was; main None: not checked here; main_by_units: unit for unit,
    start codes aside."""
    main, emb, desc = got
    rmain, remb, rdesc = ref
    period = len(remb)
    if main is not None:
        check(len(main) == frames, "%s: %d main access units, %d frames" % (what, len(main), frames))
    check(len(emb) == frames, "%s: %d embedded access units, %d frames" % (what, len(emb), frames))
    for f in range(frames):
        r = (start + f) % period
        if main is not None:
            same = unit_bytes(main[f]) == unit_bytes(rmain[r]) if main_by_units else main[f] == rmain[r]
            check(same, "%s: main access unit %d differs from the direct split's %d" % (what, f, r))
        check(emb[f] == remb[r], "%s: embedded access unit %d differs from the direct split's %d" % (what, f, r))
        check(desc.get(f) == rdesc.get(r), "%s: description of frame %d differs from frame %d's" % (what, f, r))
    check(all(f < frames for f in desc), "%s: descriptions past the last frame" % what)


def read_tty(fd):
    """All the terminal shows until the tool closes it."""
    data = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # EIO: no writer left
            return data
        if not chunk:
            return data
        data += chunk


def handlers_installed(pid):
    """The tool catches SIGINT and SIGTERM by now (a signal sent earlier
    would end it the default way, which is not what is tested)."""
    try:
        status = open("/proc/%d/status" % pid).read()
    except FileNotFoundError:
        return True  # gone: its exit code tells
    caught = int(re.search(r"^SigCgt:\s*([0-9a-f]+)", status, re.M).group(1), 16)
    return all(caught >> (s - 1) & 1 for s in (signal.SIGINT, signal.SIGTERM))


def wait(proc, timeout, what):
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise Failure("TIMED OUT after %d s: %s" % (timeout, what))


def run_case(sorvel, stream, work, name):
    case = CASES[name]
    out = os.path.join(work, "out")
    os.makedirs(out)
    args = [a.format(out=out, emb=stream.emb, desc=stream.desc) for a in case["args"]]
    if case["cmd"] == "mux":
        cmd = [sorvel, "mux", "--main", "-", "--codec", CODEC] + args
    else:
        cmd = [sorvel, case["cmd"], "-", "--codec", CODEC] + args
    # Standard error on a terminal (a pseudo-terminal here) for the progress line.
    tty = pty.openpty() if "tty" in case else None
    if tty:  # wide enough for the whole line; the tool cuts it to the width
        fcntl.ioctl(tty[1], termios.TIOCSWINSZ, struct.pack("HHHH", 24, 400, 0, 0))
    procs = [subprocess.Popen(cmd, stdin=subprocess.PIPE, stderr=tty[1] if tty else subprocess.PIPE,
                              stdout=subprocess.PIPE if case["cmd"] == "info" or case.get("downstream")
                              else subprocess.DEVNULL)]
    proc = procs[0]
    if tty:
        os.close(tty[1])
    if case.get("downstream"):
        procs.append(subprocess.Popen(case["downstream"], stdin=proc.stdout, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL))
        proc.stdout.close()  # the downstream reader holds the only read end
    # mux reads the main stream from the pipe, split and info the muxed one.
    if case["cmd"] == "mux":
        feeder = Feeder(proc.stdin, stream.main_data, stream.main_aus, case, proc)
    else:
        feeder = Feeder(proc.stdin, stream.data, stream.aus, case, proc)
    feeder.start()
    # What comes out is read on threads, so that no side blocks another.
    got = {}
    readers = [threading.Thread(target=lambda: got.__setitem__("err", read_tty(tty[0]) if tty else proc.stderr.read()),
                                daemon=True)]
    last = procs[-1]
    if last.stdout is not None:
        readers.append(threading.Thread(target=lambda: got.__setitem__("out", last.stdout.read()), daemon=True))
    for r in readers:
        r.start()
    try:
        codes = [wait(p, TIMEOUT, " ".join(cmd)) for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        feeder.stop.set()
        feeder.join(TIMEOUT)
        for r in readers:
            r.join(TIMEOUT)
    code = codes[0]
    report = head_out = got.get("out", b"")
    stderr = got.get("err", b"").decode(errors="replace")
    print("$ " + " ".join(cmd))
    print(repr(stderr) if tty else stderr, end="\n" if tty else "")
    if tty:
        os.close(tty[0])
        for pattern in case["tty"]:
            check(re.search(pattern, stderr) is not None, "the terminal shows no %r" % pattern)
        # Every line written there begins on a cleared line, or on a fresh one.
        lines = stderr.replace("\r\n", "\n").split("\n")
        for line in lines[:-1]:
            text = line.rsplit("\r\x1b[K", 1)[-1]
            check("\r" not in text and "frame=" not in text, "a line mixed with the progress line: %r" % line)
        stderr = "\n".join(l.rsplit("\r\x1b[K", 1)[-1] for l in lines)
    check(feeder.error is None, feeder.error or "")
    check(code == case["exit"], "exit code %d, expected %d" % (code, case["exit"]))
    lines = stderr.strip().splitlines()
    notes = [l for l in lines if re.match(r"sorvel: (interrupted|.* closed after)", l)]
    if case["note"] is None:
        check(not notes, "a note where the run ended as asked: %s" % notes)
    else:
        check(bool(lines) and re.fullmatch(case["note"], lines[-1]) is not None,
              "the last line on standard error is not the note %r" % case["note"])

    if case["cmd"] == "info":
        check(os.listdir(out) == [], "info wrote files: %s" % os.listdir(out))
        counts = json.loads(report)
        check(counts["access_units"] == case["frames"],
              "info counted %d access units, expected %d" % (counts["access_units"], case["frames"]))
        return
    if case["cmd"] == "mux":
        check(os.listdir(out) == ["muxed.264"], "output directory holds %s" % sorted(os.listdir(out)))
        run([sorvel, "split", os.path.join(out, "muxed.264"), "-o", os.path.join(work, "resplit"), "-q"])
        got = read_outputs(os.path.join(work, "resplit"))
        frames = case["frames"]
        check_run_of_reference(got, stream.direct, frames, "mux output split")
        print("%s: %d frames, as they should be" % (name, frames))
        return

    files = set(os.listdir(out))
    want = OUTPUTS - ({"main.264"} if "--main" in args else set())
    check(files == want, "output directory holds %s, expected %s" % (sorted(files), sorted(want)))
    if "main.264" not in files:
        open(os.path.join(out, "main.264"), "wb").close()
    got = read_outputs(out)
    frames = case["frames"] if case["frames"] is not None else len(got[1])
    check(case["frames"] == 0 or frames >= 1, "no frame written")
    if "main.264" in files:
        check_run_of_reference(got, stream.direct, frames, "split")
    else:
        # Main went downstream: the reader there took the start of it.
        check_run_of_reference((None, got[1], got[2]), stream.direct, frames, "split")
        ref_main = b"".join(stream.direct[0])
        want_head = (ref_main * (1 + 1000 // len(ref_main)))[:1000]
        check(head_out == want_head, "the reader downstream got other bytes than the direct split's main stream")
    if frames > 0:
        decoded = framemd5(os.path.join(out, "embedded.264"), CODEC)
        check(len(decoded) == frames, "the embedded stream decodes to %d frames, not %d" % (len(decoded), frames))
    print("%s: %d frames, as they should be" % (name, frames))


# Network inputs on 127.0.0.1, ports free at run time. FFmpeg sends the
# muxed stream (--aud always, which MPEG-TS keeps byte for byte), repeated,
# at its own pace (-re); the tool, started first, takes a contiguous run of
# its frames from wherever it came in.
#   via "udp": MPEG-TS over UDP, the tool reading udp://127.0.0.1:PORT
#       "rtsp": the tool listening for RTSP (rtsp_flags=listen), FFmpeg
#               pushing over TCP; RTP gives every unit a 4-byte start code,
#               so main access units compare unit for unit
#       "udp_silent": nothing sent; the signal ends the wait
# frames: how many frames the outputs must hold (None: no outputs at all)
REPEATS = 10
NET_CASES = {
    "udp_frames": dict(via="udp", args=["-o", "{out}", "--frames", "40"], exit=0, frames=40, note=None),
    # By the stream's timestamps: 25 frames a second.
    "udp_duration": dict(via="udp", args=["-o", "{out}", "--duration", "1"], exit=0, frames=25, note=None),
    "rtsp_listen_frames": dict(via="rtsp", args=["--input-option", "rtsp_flags=listen", "-o", "{out}", "--frames",
                                                 "40"], exit=0, frames=40, note=None),
    "udp_sigint_silent": dict(via="udp_silent", signal=signal.SIGINT, args=["-o", "{out}"], exit=130, frames=None,
                              note=r"sorvel: interrupted \(SIGINT\): udp://\S+: cannot open: the run was stopped"),
}
FF = ["ffmpeg", "-v", "error", "-nostdin", "-re", "-f", "h264", "-framerate", "25"]


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_net_case(sorvel, stream, work, name):
    case = NET_CASES[name]
    out = os.path.join(work, "out")
    os.makedirs(out)
    repeated = os.path.join(work, "repeated.264")
    with open(repeated, "wb") as f:
        f.write(stream.data * REPEATS)
    if case["via"] == "rtsp":
        port = free_port(socket.SOCK_STREAM)
        url = "rtsp://127.0.0.1:%d/live" % port
        pusher = FF + ["-i", repeated, "-c", "copy", "-f", "rtsp", "-rtsp_transport", "tcp", url]
    else:
        port = free_port(socket.SOCK_DGRAM)
        url = "udp://127.0.0.1:%d?localaddr=127.0.0.1" % port
        pusher = FF + ["-i", repeated, "-c", "copy", "-bsf:v", "setts=pts=DTS", "-f", "mpegts",
                       "udp://127.0.0.1:%d?pkt_size=1316" % port]
    cmd = [sorvel, "split", url] + [a.format(out=out) for a in case["args"]]
    print("$ " + " ".join(cmd))
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = []
    reader = threading.Thread(target=lambda: err.append(proc.stderr.read()), daemon=True)
    reader.start()
    sender = None
    try:
        deadline = time.monotonic() + TIMEOUT
        while not handlers_installed(proc.pid):
            check(time.monotonic() < deadline, "the tool never set up its signal handlers")
            time.sleep(0.02)
        if case["via"] == "udp_silent":
            proc.send_signal(case["signal"])
        else:
            print("$ " + " ".join(pusher))
            # The tool may not listen yet: a pusher turned away tries again.
            while True:
                sender = subprocess.Popen(pusher, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.PIPE)
                try:
                    sender.wait(timeout=1)
                except subprocess.TimeoutExpired:
                    break  # sending
                if case["via"] != "rtsp" or proc.poll() is not None:
                    break
                check(time.monotonic() < deadline, "FFmpeg could not reach the tool: %s" %
                      sender.stderr.read().decode(errors="replace"))
                time.sleep(0.2)
        code = wait(proc, TIMEOUT, " ".join(cmd))
    finally:
        for p in (proc, sender):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        reader.join(TIMEOUT)
    stderr = err[0].decode(errors="replace") if err else ""
    print(stderr, end="")
    check(code == case["exit"], "exit code %d, expected %d" % (code, case["exit"]))
    lines = stderr.strip().splitlines()
    if case["note"] is None:
        check(not any(re.match(r"sorvel: (interrupted|.* closed after)", l) for l in lines), "a note: %s" % lines)
    else:
        check(bool(lines) and re.fullmatch(case["note"], lines[-1]) is not None,
              "the last line on standard error is not the note %r" % case["note"])
    files = set(os.listdir(out))
    if case["frames"] is None:
        check(files == set(), "the output directory holds %s" % sorted(files))
        print("%s: nothing written, nothing left behind" % name)
        return
    check(files == OUTPUTS, "the output directory holds %s" % sorted(files))
    got = read_outputs(out)
    check(bool(got[1]) and got[1][0] in stream.direct[1], "the first embedded access unit is none of the stream's")
    start = stream.direct[1].index(got[1][0])
    check_run_of_reference(got, stream.direct, case["frames"], "split of " + case["via"], start=start,
                           main_by_units=case["via"] == "rtsp")
    decoded = framemd5(os.path.join(out, "embedded.264"), CODEC)
    check(len(decoded) == case["frames"], "the embedded stream decodes to %d frames" % len(decoded))
    print("%s: frames %d to %d of the stream (repeated every %d), as they should be" %
          (name, start, start + case["frames"] - 1, FRAMES))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sorvel")
    ap.add_argument("--work")
    ap.add_argument("--case", choices=sorted(CASES) + sorted(NET_CASES))
    ap.add_argument("--list", action="store_true", help="print the case names")
    a = ap.parse_args()
    if a.list:
        print(";".join(sorted(CASES) + sorted(NET_CASES)))
        return
    work = os.path.join(a.work, a.case)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    if a.case in NET_CASES:
        run_net_case(a.sorvel, Stream(a.sorvel, work, ["--aud", "always"]), work, a.case)
    else:
        run_case(a.sorvel, Stream(a.sorvel, work), work, a.case)


if __name__ == "__main__":
    main()
