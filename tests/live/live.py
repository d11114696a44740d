#!/usr/bin/python3
"""Live runs: the tool reading a pipe that does not end, stopped by --frames,
--duration, SIGINT, SIGTERM or a reader that goes away downstream; and
reading the network (MPEG-TS over UDP, RTSP as the listener) on 127.0.0.1.

A muxed stream is made at test time and split directly; that split is the
reference. Each case feeds the stream to the tool through a pipe the way the
table says, and checks the exit code and the closing note, that the output
directory holds the finished outputs and nothing else (no temporary files),
that the frames written are exactly the reference's first ones, byte for
byte (main and embedded access units, descriptions), and that the embedded
stream written up to the stop decodes with FFmpeg. A stop comes while the
feeder holds the stream in the middle of an access unit, once the tool has
taken every byte written to it: what it writes is then known to the byte,
every access unit whose end it had read and not the one cut. Network cases
take the run from wherever the tool came in (NET_CASES). No check depends
on how fast anything runs, and every wait has a time limit.
"""
import argparse
import fcntl
import json
import os
import pty
import re
import select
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
from streams import (EH, EW, H, TIMEOUT, W, Failure, annexb, check, descriptions, encode, framemd5, is_carriage,  # noqa: E402
                     is_vcl, run, units)

CODEC = "h264"
FRAMES = 24  # of the muxed stream
OUTPUTS = {"main.264", "embedded.264", "desc.jsonl"}
NOTE = r"sorvel: (interrupted|.* closed after|--duration reached|input ended)"


def dropped(k):
    return "; dropped access unit %d, cut short by the stop" % k


# feed: how the stream goes into the tool's standard input
#   "hold": all of it, then the pipe stays open (only the tool can end the run)
#   "prefix": the access units before `cut`, and of access unit cut[0] what
#             comes before the middle of its cut[1] unit ("carriage": its
#             first carriage SEI unit, "slice": its first slice; "whole": none
#             of it; "half": half its bytes); once the tool has taken it all,
#             `signal` (none: the tool stops itself); the pipe stays open
# container: the muxed stream goes in that container ("mpegts"), its access
#            units the packets from one PES start to the next
#   "close": main goes to standard output, read there by the test: the
#            prefix of `cut` (k, "slice"), then, once main of the access units
#            before k-1 came out (k-1 is whole only once k's slice is), standard
#            output is closed and the rest of access unit k written with the
#            beginning of the next one's slice
# aud: the muxed stream's --aud
# args: the command after its input; "{out}" is the output directory
# frames: how many frames the outputs must hold (None: at least one)
# note: the last line on standard error (a regular expression), or None for
#       no note at all
CASES = {
    "split_frames": dict(cmd="split", feed="hold", args=["-o", "{out}", "--frames", "7"], exit=0, frames=7,
                         note=None),
    # By the clock from the first access unit: the one coming in then is cut.
    # (The clock starts once the codec check has its units: 64, in 17 frames.)
    "split_duration": dict(cmd="split", feed="prefix", cut=(18, "slice"), signal=None,
                           args=["-o", "{out}", "--duration", "1"], exit=0, frames=18,
                           note=r"sorvel: --duration reached after 18 frames%s; outputs complete" % dropped(18)),
    "split_duration_all": dict(cmd="split", feed="hold", args=["-o", "{out}", "--duration", "1"], exit=0,
                               frames=FRAMES - 1, note=r"sorvel: --duration reached after %d frames%s; outputs "
                               "complete" % (FRAMES - 1, dropped(FRAMES - 1))),
    "split_sigint": dict(cmd="split", feed="prefix", cut=(9, "slice"), signal=signal.SIGINT, args=["-o", "{out}"],
                         exit=130, frames=9,
                         note=r"sorvel: interrupted \(SIGINT\) after 9 frames%s; outputs complete" % dropped(9)),
    # Delimiter-led access units (--aud always), cut in a slice.
    "split_sigterm_delimited": dict(cmd="split", feed="prefix", cut=(13, "slice"), aud="always",
                                    signal=signal.SIGTERM, args=["-o", "{out}"], exit=143, frames=13,
                                    note=r"sorvel: interrupted \(SIGTERM\) after 13 frames%s; outputs complete"
                                    % dropped(13)),
    # A cut carriage. An H.264 unit that may open an access unit (a
    # delimiter, an SEI unit) leaves the picture before it open until the
    # next slice says whether a new picture begins: that picture goes too.
    "split_sigint_carriage": dict(cmd="split", feed="prefix", cut=(9, "carriage"), signal=signal.SIGINT,
                                  args=["-o", "{out}"], exit=130, frames=8,
                                  note=r"sorvel: interrupted \(SIGINT\) after 8 frames%s; outputs complete"
                                  % dropped(8)),
    # The first access unit alone: its end is only known from the next one,
    # which never comes.
    "split_sigint_first_frame": dict(cmd="split", feed="prefix", cut=(1, "whole"), signal=signal.SIGINT,
                                     args=["-o", "{out}"], exit=130, frames=0,
                                     note=r"sorvel: interrupted \(SIGINT\) after 0 frames%s; outputs complete"
                                     % dropped(0)),
    # Nothing came before the signal: no frames, and still no temporary files.
    "split_sigint_nothing": dict(cmd="split", feed="prefix", cut=(0, "whole"), signal=signal.SIGINT,
                                 args=["-o", "{out}"], exit=130, frames=0,
                                 note=r"sorvel: interrupted \(SIGINT\) after 0 frames; outputs complete"),
    # A container output, finished with its trailer after the stop.
    "split_sigint_matroska": dict(cmd="split", feed="prefix", cut=(11, "slice"), signal=signal.SIGINT,
                                  args=["--main", "{out}/main.mkv", "--embedded", "{out}/embedded.264", "--desc",
                                        "{out}/desc.jsonl"], exit=130, frames=11,
                                  note=r"sorvel: interrupted \(SIGINT\) after 11 frames%s; outputs complete"
                                  % dropped(11)),
    # Access unit 17 comes out once the slice that opens 18 is read whole:
    # its main part meets the closed pipe and stops the run; 18 is whole as
    # the slice of 19 begins, written but for main, and 19 is the one cut.
    # (Nothing comes out before the codec check has its units: 64, in 17
    # frames.)
    "split_closed_stdout": dict(cmd="split", feed="close", cut=(18, "slice"), args=["--main", "-", "-o", "{out}"],
                                exit=141, frames=19, note=r"sorvel: standard output closed after 19 frames%s; "
                                "outputs complete" % dropped(19)),
    # On a terminal: the progress line says what it does while the outputs
    # are finished, and is cleared before the summary; not with -q.
    "split_progress_tty": dict(cmd="split", feed="hold", args=["-o", "{out}", "--frames", "7"], exit=0, frames=7,
                               note=None, tty=[r"\rframe=7 elapsed=\d+:\d\d  finishing \S+/main\.264\x1b\[K",
                                               r"\rframe=7 elapsed=\d+:\d\d  finishing \S+/desc\.jsonl\x1b\[K",
                                               r"\r\x1b\[K7 frames, \d+ with a description\r\n"]),
    "split_quiet_tty": dict(cmd="split", feed="prefix", cut=(5, "slice"), signal=signal.SIGINT,
                            args=["-o", "{out}", "-q"], exit=130, frames=5,
                            tty=[r"\Asorvel: interrupted \(SIGINT\) after 5 frames%s; outputs complete\r\n\Z"
                                 % dropped(5)],
                            note=r"sorvel: interrupted \(SIGINT\) after 5 frames%s; outputs complete" % dropped(5)),
    "info_frames": dict(cmd="info", feed="hold", args=["--json", "--frames", "5"], exit=0, frames=5, note=None),
    "info_sigint": dict(cmd="info", feed="prefix", cut=(6, "slice"), signal=signal.SIGINT, args=["--json"],
                        exit=130, frames=6,
                        note=r"sorvel: interrupted \(SIGINT\) after 6 frames%s; outputs complete" % dropped(6)),
    # A container on the pipe: MPEG-TS, cut in the middle of access unit 9's
    # PES packet; the demuxer flushes what it has of it at the stop.
    "split_sigint_mpegts": dict(cmd="split", feed="prefix", cut=(9, "half"), aud="always", container="mpegts",
                                signal=signal.SIGINT, args=["-o", "{out}"], exit=130, frames=9,
                                note=r"sorvel: interrupted \(SIGINT\) after 9 frames%s; outputs complete"
                                % dropped(9)),
    # mux reading its main stream from the pipe, the rest from files.
    "mux_sigint": dict(cmd="mux", feed="prefix", cut=(8, "slice"), signal=signal.SIGINT,
                       args=["--embedded", "{emb}", "--desc", "{desc}", "-o", "{out}/muxed.264"], exit=130,
                       frames=8, note=r"sorvel: interrupted \(SIGINT\) after 8 frames%s; outputs complete"
                       % dropped(8)),
}


def cut_offset(au, where):
    """Where in `au` a prefix cut as the case says ends."""
    if where == "whole":
        return 0
    if where == "half":
        return len(au) // 2
    pos = 0
    for sc, u in units(au):
        if (is_carriage if where == "carriage" else is_vcl)(CODEC, u):
            return pos + sc + len(u) // 2
        pos += sc + len(u)
    raise Failure("access unit has no %s unit" % where)


def prefix(aus, cut):
    k, where = cut
    return b"".join(aus[:k]) + (aus[k][:cut_offset(aus[k], where)] if k < len(aus) else b"")


def pipe_pending(fd):
    """Bytes written to the pipe that its reader has not taken yet."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def wait_for(cond, what, stop=None):
    deadline = time.monotonic() + TIMEOUT
    while not cond():
        if time.monotonic() > deadline or (stop is not None and stop.is_set()):
            raise Failure(what)
        time.sleep(0.02)


class Feeder(threading.Thread):
    """Writes to the tool's standard input as the case says and keeps the
    pipe open until told to stop (or the tool closes it)."""

    def __init__(self, pipe, data, aus, case, proc, main_out=None, main_ref=b""):
        super().__init__(daemon=True)
        self.pipe, self.data, self.aus, self.case, self.proc = pipe, data, aus, case, proc
        self.main_out, self.main_ref = main_out, main_ref
        self.main_got = b""
        self.stop = threading.Event()
        self.error = None

    def taken(self):
        """The tool has read every byte written to it, and catches SIGINT
        and SIGTERM by now (a signal sent earlier would end it the default
        way, which is not what is tested)."""
        return pipe_pending(self.pipe.fileno()) == 0 and handlers_installed(self.proc.pid)

    def run(self):
        try:
            feed = self.case["feed"]
            if feed == "hold":
                self.pipe.write(self.data)
                self.pipe.flush()
            elif feed == "prefix":
                self.pipe.write(prefix(self.aus, self.case["cut"]))
                self.pipe.flush()
                if self.case["signal"] is not None:
                    wait_for(self.taken, "the tool did not read what it was sent", self.stop)
                    self.proc.send_signal(self.case["signal"])
            elif feed == "close":
                k, where = self.case["cut"]
                self.pipe.write(prefix(self.aus, self.case["cut"]))
                self.pipe.flush()
                # Main of every access unit before k-1, and nothing more, came out.
                deadline = time.monotonic() + TIMEOUT
                while len(self.main_got) < len(self.main_ref):
                    left = deadline - time.monotonic()
                    check(left > 0 and select.select([self.main_out], [], [], left)[0],
                          "main came out to %d bytes, not %d" % (len(self.main_got), len(self.main_ref)))
                    chunk = os.read(self.main_out.fileno(), len(self.main_ref) - len(self.main_got))
                    check(bool(chunk), "standard output ended after %d bytes of main" % len(self.main_got))
                    self.main_got += chunk
                check(self.main_got == self.main_ref, "main on standard output differs from the direct split's")
                wait_for(self.taken, "the tool did not read what it was sent", self.stop)
                self.main_out.close()
                # One write of at most PIPE_BUF bytes: the tool reads it at once.
                rest = self.aus[k][cut_offset(self.aus[k], where):] + \
                    self.aus[k + 1][:cut_offset(self.aus[k + 1], "slice")]
                check(len(rest) <= select.PIPE_BUF, "the rest is more than one atomic write")
                self.pipe.write(rest)
                self.pipe.flush()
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


    def mpegts(self, path):
        """The stream in MPEG-TS, as FFmpeg writes it, and its TS packets cut
        into one piece for each access unit: from the packet that starts its
        PES packet to the next such one (the first takes the tables ahead)."""
        run(["ffmpeg", "-v", "error", "-nostdin", "-f", "h264", "-framerate", "25", "-i", self.muxed, "-c", "copy",
             "-bsf:v", "setts=pts=DTS", "-f", "mpegts", path])
        data = open(path, "rb").read()
        pid = None
        starts = []
        for i in range(0, len(data), 188):
            p = data[i:i + 188]
            this = (p[1] & 0x1F) << 8 | p[2]
            # The first PES start after the tables is the video's.
            if p[1] & 0x40 and this not in (0, 0x11, 0x1000) and (pid is None or this == pid):
                pid = this
                starts.append(i)
        check(len(starts) == FRAMES, "%d PES packets for %d access units" % (len(starts), FRAMES))
        starts[0] = 0
        return data, [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]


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
        cmd = [sorvel, case["cmd"], "-"] + ([] if "container" in case else ["--codec", CODEC]) + args
    # Standard error on a terminal (a pseudo-terminal here) for the progress line.
    tty = pty.openpty() if "tty" in case else None
    if tty:  # wide enough for the whole line; the tool cuts it to the width
        fcntl.ioctl(tty[1], termios.TIOCSWINSZ, struct.pack("HHHH", 24, 400, 0, 0))
    closing = case["feed"] == "close"
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stderr=tty[1] if tty else subprocess.PIPE,
                            stdout=subprocess.PIPE if case["cmd"] == "info" or closing else subprocess.DEVNULL)
    if tty:
        os.close(tty[1])
    # mux reads the main stream from the pipe, split and info the muxed one.
    if case["cmd"] == "mux":
        feeder = Feeder(proc.stdin, stream.main_data, stream.main_aus, case, proc)
    elif case.get("container") == "mpegts":
        data, chunks = stream.mpegts(os.path.join(work, "muxed.ts"))
        feeder = Feeder(proc.stdin, data, chunks, case, proc)
    elif closing:
        feeder = Feeder(proc.stdin, stream.data, stream.aus, case, proc, proc.stdout,
                        b"".join(stream.direct[0][:case["cut"][0] - 1]))
    else:
        feeder = Feeder(proc.stdin, stream.data, stream.aus, case, proc)
    feeder.start()
    # What comes out is read on threads, so that no side blocks another.
    got = {}
    readers = [threading.Thread(target=lambda: got.__setitem__("err", read_tty(tty[0]) if tty else proc.stderr.read()),
                                daemon=True)]
    if proc.stdout is not None and not closing:
        readers.append(threading.Thread(target=lambda: got.__setitem__("out", proc.stdout.read()), daemon=True))
    for r in readers:
        r.start()
    try:
        code = wait(proc, TIMEOUT, " ".join(cmd))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        feeder.stop.set()
        feeder.join(TIMEOUT)
        for r in readers:
            r.join(TIMEOUT)
    report = got.get("out", b"")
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
    notes = [l for l in lines if re.match(NOTE, l)]
    if case["note"] is None:
        check(not notes, "a note where the run ended as asked: %s" % notes)
    else:
        check(bool(lines) and re.fullmatch(case["note"], lines[-1]) is not None,
              "the last line on standard error is not the note %r" % case["note"])
        check(len(notes) == 1, "more than one note: %s" % notes)
    frames = case["frames"]

    if case["cmd"] == "info":
        check(os.listdir(out) == [], "info wrote files: %s" % os.listdir(out))
        counts = json.loads(report)
        check(counts["access_units"] == frames,
              "info counted %d access units, expected %d" % (counts["access_units"], frames))
        # The first frames' bytes, and nothing of the one cut.
        direct = stream.direct
        want = sum(len(a) for a in stream.aus[:frames])
        check(counts["bytes"]["embedded"] == sum(len(a) for a in direct[1][:frames]),
              "info counted %d embedded bytes, the first %d frames hold %d" % (
                  counts["bytes"]["embedded"], frames, sum(len(a) for a in direct[1][:frames])))
        check(counts["bytes"]["main"] == sum(len(a) for a in direct[0][:frames]), "info's main bytes differ")
        check(counts["anomalies"]["ends_mid_unit"] is False, "info says the stream ends mid-unit: %s" % counts)
        print("%s: %d frames (%d input bytes of them), as they should be" % (name, frames, want))
        return
    if case["cmd"] == "mux":
        check(os.listdir(out) == ["muxed.264"], "output directory holds %s" % sorted(os.listdir(out)))
        check(open(os.path.join(out, "muxed.264"), "rb").read() == b"".join(stream.aus[:frames]),
              "the mux output is not the first %d access units of the muxed stream, byte for byte" % frames)
        print("%s: %d frames, as they should be" % (name, frames))
        return

    files = set(os.listdir(out))
    main_names = {a[len(out) + 1:] for a in args if a.startswith(out + "/main.")}
    want = OUTPUTS - ({"main.264"} if "--main" in args else set()) | main_names
    check(files == want, "output directory holds %s, expected %s" % (sorted(files), sorted(want)))
    if "main.mkv" in files:
        # Back to Annex B by FFmpeg: main compares unit for unit.
        run(["ffmpeg", "-v", "error", "-nostdin", "-i", os.path.join(out, "main.mkv"), "-c", "copy", "-f", "h264",
             os.path.join(out, "main.264")])
    elif "main.264" not in files:
        open(os.path.join(out, "main.264"), "wb").close()
    got = read_outputs(out)
    if closing:
        # Main went to the test (checked there), which closed the pipe then.
        check_run_of_reference((None, got[1], got[2]), stream.direct, frames, "split")
    else:
        check_run_of_reference(got, stream.direct, frames, "split", main_by_units="main.mkv" in files)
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
#       "udp_silent": nothing sent; the signal, or --input-timeout, ends the wait
#       "udp_once": the stream once, from its first frame, and the sender ends
#       "srt_once": the tool the SRT listener, FFmpeg calling with the stream
#                   once, from its first frame, closing the connection then
# frames: how many frames the outputs must hold (None: no outputs at all);
#         with "udp_once" and "srt_once" frames 0 on
REPEATS = 10
INPUT_ENDED = r"sorvel: input ended \(%s\) after %d frames; outputs complete"
NET_CASES = {
    "udp_frames": dict(via="udp", args=["-o", "{out}", "--frames", "40"], exit=0, frames=40, note=None),
    # By the stream's timestamps: 25 frames a second.
    "udp_duration": dict(via="udp", args=["-o", "{out}", "--duration", "1"], exit=0, frames=25, note=None),
    "rtsp_listen_frames": dict(via="rtsp", args=["--input-option", "rtsp_flags=listen", "-o", "{out}", "--frames",
                                                 "40"], exit=0, frames=40, note=None),
    "udp_sigint_silent": dict(via="udp_silent", signal=signal.SIGINT, args=["-o", "{out}"], exit=130, frames=None,
                              note=r"sorvel: interrupted \(SIGINT\): udp://\S+: cannot open: the run was stopped"),
    # A sender that stops is the end of the input, after a frame; before one
    # the input never worked.
    "udp_sender_stops": dict(via="udp_once", args=["-o", "{out}", "--input-timeout", "1"], exit=0, frames=FRAMES,
                             note=INPUT_ENDED % ("nothing for 1 s", FRAMES)),
    "udp_silent_timeout": dict(via="udp_silent", args=["-o", "{out}", "--input-timeout", "0.5"], exit=1,
                               frames=None, note=r"sorvel: udp://\S+: cannot open: nothing came for 0\.5 s \(.*\)"),
    # In live mode libsrt may drop what the receiver has not read yet when
    # the sender closes (seen under load: 21 of 24 frames), so the run is
    # the stream's frames from the first up to the note's count.
    "srt_sender_closes": dict(via="srt_once", args=["-o", "{out}", "--input-timeout", "1"], exit=0, frames=FRAMES,
                              prefix=True, note=INPUT_ENDED % ("the sender stopped: .*", FRAMES)),
}
FF = ["ffmpeg", "-v", "error", "-nostdin", "-re", "-f", "h264", "-framerate", "25"]


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def udp_bound(port):
    """A UDP socket is bound to 127.0.0.1:port."""
    want = "0100007F:%04X" % port
    with open("/proc/net/udp") as f:
        return any(line.split()[1] == want for line in list(f)[1:])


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
    elif case["via"] == "srt_once":
        if "srt" not in subprocess.run(["ffmpeg", "-v", "quiet", "-protocols"], capture_output=True,
                                       text=True).stdout.split():
            print("SKIPPED: this FFmpeg has no srt protocol")
            return
        port = free_port(socket.SOCK_DGRAM)
        # No timed delivery or too-late drops (a busy machine is late), and
        # the sender lingers until all is sent before it closes.
        opts = "tsbpd=0&tlpktdrop=0"
        url = "srt://127.0.0.1:%d?mode=listener&%s" % (port, opts)
        pusher = FF + ["-i", stream.muxed, "-c", "copy", "-bsf:v", "setts=pts=DTS", "-f", "mpegts",
                       "srt://127.0.0.1:%d?mode=caller&pkt_size=1316&linger=%d&%s" % (port, TIMEOUT, opts)]
    else:
        port = free_port(socket.SOCK_DGRAM)
        url = "udp://127.0.0.1:%d?localaddr=127.0.0.1" % port
        pusher = FF + ["-i", stream.muxed if case["via"] == "udp_once" else repeated, "-c", "copy", "-bsf:v",
                       "setts=pts=DTS", "-f", "mpegts", "udp://127.0.0.1:%d?pkt_size=1316" % port]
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
            if case.get("signal") is not None:
                proc.send_signal(case["signal"])
        else:
            # Datagrams sent before the tool's socket is bound are lost, and
            # the run would begin past a key frame.
            if case["via"] != "rtsp":
                while not udp_bound(port):
                    check(time.monotonic() < deadline and proc.poll() is None, "the tool never bound its port")
                    time.sleep(0.02)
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
    frames = case["frames"]
    if case.get("prefix"):
        ended = re.search(r"after (\d+) frames; outputs complete$", lines[-1]) if lines else None
        check(ended is not None and 0 < int(ended.group(1)) <= frames, "no note of a run's end: %s" % lines[-1:])
        frames = int(ended.group(1))
        case = dict(case, frames=frames, note=case["note"].replace("after %d " % case["frames"], "after %d " % frames))
    if case["note"] is None:
        check(not any(re.match(NOTE, l) for l in lines), "a note: %s" % lines)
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
    if case["via"] in ("udp_once", "srt_once"):
        check(start == 0, "the run begins at frame %d of the stream, not its first" % start)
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
        aud = CASES[a.case].get("aud")
        run_case(a.sorvel, Stream(a.sorvel, work, ["--aud", aud] if aud else []), work, a.case)


if __name__ == "__main__":
    main()
