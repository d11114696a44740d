#!/usr/bin/python3
"""sorvel on a terminal (a pseudo-terminal made here), one case per row:

  prompt.ANSWER  an output that exists, neither -y nor -n: the tool asks
      "File 'X' already exists. Overwrite? [y/N] " and replaces the file on
      y, else refuses (exit 1) and leaves it as it was; -o DIR asks per file
      and writes nothing unless every answer is y.
  progress.LEVEL  a raw input fed slowly through a pipe, each frame longer
      than the library's buffers, the progress line on: every line of the
      library's (-v: one per frame; by default the count at the end) begins
      on a line of its own, the progress line cleared first, and the data on
      standard output is the input's bytes.
  progress.container  an MP4 file read while standard output, a pipe, is
      drained slowly: the progress line shows the media time read (time=,
      growing, within the file's length), the speed and the percentage of
      the file read with the time left; the raw pipe's line (untimed) shows
      neither.
  refuse.CASE  a stream read from, or written to, a terminal: refused as a
      usage error (exit 2) before anything is read or written; text outputs
      (descriptions) still go to a terminal.
"""
import argparse
import fcntl
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import termios
import threading
import time

TIMEOUT = 30  # seconds, for a whole case
PROMPT = b"File '%s' already exists. Overwrite? [y/N] "
FRAME = b"\x00\x00\x00\x01\x65\x88" + b"\xaa" * 300000

# name: (files that exist, arguments after the input, answers, exit code, replaced)
PROMPTS = {
    "yes": (["old.264"], ["--main", "old.264"], [b"y\n"], 0, True),
    "no": (["old.264"], ["--main", "old.264"], [b"n\n"], 1, False),
    "empty": (["old.264"], ["--main", "old.264"], [b"\n"], 1, False),
    "eof": (["old.264"], ["--main", "old.264"], [b"\x04"], 1, False),
    "dir_yes_no": (["d/main.264", "d/desc.jsonl"], ["-o", "d"], [b"Y\n", b"no\n"], 1, False),
    "dir_yes_yes": (["d/main.264", "d/desc.jsonl"], ["-o", "d"], [b"y\n", b"yes\n"], 0, True),
}
PROGRESS = {"verbose": ["-v"], "report": []}
# name: (arguments, standard input is the terminal, standard output is the terminal, exit code, message)
TTY_IN = b"sorvel: standard input is a terminal: pipe a stream in or give a file"
TTY_OUT = b"sorvel: standard output is a terminal: redirect it (> FILE) or pipe it on"
REFUSE = {
    "stdin": (["split", "-", "-o", "d"], True, False, 2, TTY_IN),
    "info_stdin": (["info", "-"], True, False, 2, TTY_IN),
    "main": (["split", "SAMPLE", "--main", "-"], False, True, 2, TTY_OUT),
    "mux": (["mux", "--main", "SAMPLE", "--embedded", "SAMPLE", "-o", "-", "--cut"], False, True, 2, TTY_OUT),
    "preview": (["preview", "SAMPLE", "-o", "-"], False, True, 2, TTY_OUT),
    "desc": (["split", "-q", "SAMPLE", "--desc", "-"], False, True, 0, b'{"frame":0,'),
}


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def terminal():
    master, slave = os.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST  # bytes as written, no \r added
    attrs[3] &= ~termios.ECHO  # answers are not echoed back
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    return master, slave


def read_until_exit(proc, master, on_text=None):
    got = b""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the terminal's last other end is closed
                chunk = b""
            if not chunk:
                proc.wait(max(0.0, deadline - time.monotonic()))
                return got
            got += chunk
            if on_text:
                on_text(got)
        elif proc.poll() is not None:
            # It may have written its last lines between the wait and the
            # poll: take what the terminal still holds.
            while select.select([master], [], [], 0)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                got += chunk
                if on_text:
                    on_text(got)
            return got
    proc.kill()
    raise Failure("no end within %d s; so far: %r" % (TIMEOUT, got[-400:]))


def run_prompt(sorvel, sample, work, name):
    existing, args, answers, want_rc, replaced = PROMPTS[name]
    for f in existing:
        os.makedirs(os.path.dirname(os.path.join(work, f)) or work, exist_ok=True)
        with open(os.path.join(work, f), "wb") as out:
            out.write(b"old\n")
    master, slave = terminal()
    proc = subprocess.Popen([sorvel, "split", "-q", sample] + args, cwd=work, stdin=slave, stdout=subprocess.DEVNULL,
                            stderr=slave)
    os.close(slave)
    sent = []

    def answer(text):
        asked = text.count(b"Overwrite? [y/N] ")
        while len(sent) < min(asked, len(answers)):
            os.write(master, answers[len(sent)])
            sent.append(answers[len(sent)])

    text = read_until_exit(proc, master, answer)
    os.close(master)
    check(proc.returncode == want_rc, "exit %s, not %s: %r" % (proc.returncode, want_rc, text))
    # Asked once per existing file, in order, until a no.
    asked = len(answers) if want_rc == 0 else next(i + 1 for i, a in enumerate(answers) if not a.strip().lower()
                                                   .startswith(b"y"))
    for f in existing[:asked]:
        check(PROMPT % f.encode() in text, "no question for %s: %r" % (f, text))
    check(text.count(b"Overwrite?") == asked, "asked %d times: %r" % (text.count(b"Overwrite?"), text))
    if want_rc != 0:
        check(b"sorvel: '%s' already exists; not overwritten" % existing[asked - 1].encode() in text, repr(text))
    for f in existing:
        with open(os.path.join(work, f), "rb") as got:
            check((got.read() != b"old\n") == replaced, "%s %sreplaced" % (f, "not " if replaced else ""))
    if not replaced and args[0] == "-o":
        check(sorted(os.listdir(os.path.join(work, "d"))) == sorted(os.path.basename(f) for f in existing),
              "written: %s" % os.listdir(os.path.join(work, "d")))


def run_progress(sorvel, work, name):
    frames = 8
    master, slave = terminal()
    out_path = os.path.join(work, "main.out")
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([sorvel, "split", "-", "--codec", "h264", "--main", "-"] + PROGRESS[name], cwd=work,
                                stdin=subprocess.PIPE, stdout=out, stderr=slave)
    os.close(slave)

    def feed():
        for _ in range(frames):
            proc.stdin.write(FRAME)
            proc.stdin.flush()
            time.sleep(0.15)
        proc.stdin.close()

    feeder = threading.Thread(target=feed)
    feeder.start()
    text = read_until_exit(proc, master)
    feeder.join(TIMEOUT)
    os.close(master)
    check(proc.returncode == 0, "exit %s: %r" % (proc.returncode, text))
    check(b"\rframe=" in text, "no progress line drawn: %r" % text)
    check(b"time=" not in text and b"eta=" not in text, "media time or eta for an untimed pipe: %r" % text)
    lines = [line for line in text.split(b"\n") if b"library:" in line]
    # -v: one per frame as they come, then the count; else the count alone
    check(len(lines) == (frames + 1 if name == "verbose" else 1), "library lines: %r" % lines)
    for line in lines:
        # What the terminal shows of the line: the part after its last \r,
        # cleared first where a progress line stood.
        shown = line.split(b"\r")[-1]
        check(shown.startswith(b"\x1b[Klibrary: ") or line.startswith(b"library: "), "into the progress line: %r" % line)
    if name == "verbose":
        check(any(b"\rframe=" in line for line in lines), "no message came while the progress line stood: %r" % text)
    check(lines[-1].split(b"\r")[-1].removeprefix(b"\x1b[K") == b'library: "WARNNING:MAXMIXSIZE is not enough, realloc buffers!!!" x%d, '
          b"first at frame 0" % frames, repr(lines[-1]))
    with open(out_path, "rb") as got:
        check(got.read() == FRAME * frames, "standard output is not the input's bytes")


def run_progress_container(sorvel, work):
    # Noise, lossless: about 100 KB a frame, 1.6 s of it.
    mp4 = os.path.join(work, "noise.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                    "nullsrc=s=256x256:r=25,geq=lum='random(1)*255':cb=128:cr=128", "-frames:v", "40",
                    "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", mp4], check=True, timeout=TIMEOUT)
    master, slave = terminal()
    # Wide enough for the whole line (the tool cuts it to the width).
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 200, 0, 0))
    proc = subprocess.Popen([sorvel, "split", mp4, "--main", "-"], cwd=work, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    got = []

    def drain():  # about 1 MB/s: the run lasts some seconds
        while True:
            chunk = proc.stdout.read(100000)
            if not chunk:
                return
            got.append(len(chunk))
            time.sleep(0.1)

    drainer = threading.Thread(target=drain)
    drainer.start()
    text = read_until_exit(proc, master)
    drainer.join(TIMEOUT)
    os.close(master)
    check(proc.returncode == 0, "exit %s: %r" % (proc.returncode, text[-400:]))
    shown = re.findall(rb"time=(\d+):(\d\d)\.(\d\d) speed=([0-9.e+]+)x +(\d+)% eta=\d+:\d\d", text)
    check(len(shown) >= 2, "no progress line with time=, speed= and the percentage: %r" % text[-400:])
    times = [int(m) * 60 + int(s) + int(c) / 100 for m, s, c, _, _ in shown]
    check(times == sorted(times) and times[-1] > times[0] and times[-1] <= 1.6, "media times %s" % times)
    parts = [int(p) for *_, p in shown]
    check(parts == sorted(parts) and 0 < parts[-1] <= 100, "percentages %s" % parts)
    check(all(float(v) > 0 for *_, v, _ in shown), "speeds %s" % [v for *_, v, _ in shown])


def run_refuse(sorvel, sample, work, name):
    args, tty_in, tty_out, want_rc, want = REFUSE[name]
    master, slave = terminal()
    proc = subprocess.Popen([sorvel] + [sample if a == "SAMPLE" else a for a in args], cwd=work,
                            stdin=slave if tty_in else subprocess.DEVNULL,
                            stdout=slave if tty_out else subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    text = read_until_exit(proc, master)
    os.close(master)
    check(proc.returncode == want_rc, "exit %s, not %s: %r" % (proc.returncode, want_rc, text))
    check(want in text, "%r not in %r" % (want, text[:400]))
    check(os.listdir(work) == [], "written: %s" % os.listdir(work))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sorvel")
    ap.add_argument("--samples")
    ap.add_argument("--work")
    ap.add_argument("--case")
    ap.add_argument("--list", action="store_true")
    a = ap.parse_args()
    if a.list:
        print(";".join(["prompt." + k for k in PROMPTS] + ["progress." + k for k in PROGRESS] + ["progress.container"] +
                       ["refuse." + k for k in REFUSE]))
        return 0
    a.sorvel = os.path.abspath(a.sorvel)
    work = os.path.join(a.work, a.case)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    kind, name = a.case.split(".", 1)
    try:
        if kind == "prompt":
            run_prompt(a.sorvel, os.path.abspath(os.path.join(a.samples, "sample.264")), work, name)
        elif kind == "refuse":
            run_refuse(a.sorvel, os.path.abspath(os.path.join(a.samples, "sample.264")), work, name)
        elif name == "container":
            run_progress_container(a.sorvel, work)
        else:
            run_progress(a.sorvel, work, name)
    except Failure as e:
        print("FAIL %s: %s" % (a.case, e))
        return 1
    print("ok %s" % a.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
