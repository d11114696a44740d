#!/usr/bin/python3
"""What a run must not lose or leave behind, one case per row:

  signal.NAME  the embedded stream goes to a pipe whose reader takes
      nothing, so that finishing the outputs hangs; a first signal cannot end
      the run, a second one must, by that signal, with no temporary file
      (.NAME.XXXXXX) left in the directory; outputs already under their final
      names (--write-in-place) keep what they had.
  fsync.NAME  (strace) every output file is synced before it is renamed
      into place; --no-fsync syncs nothing.
  owner  (root) a file overwritten with -y keeps its owner, group and mode.
  alloc.NAME  (a preloaded operator new that fails allocation N) at any N,
      static initialisers and the command line's set-up included, the tool
      says "sorvel: out of memory" and exits 1; it never aborts.
"""
import argparse
import fcntl
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time

TIMEOUT = 30  # seconds, for any one wait

# name: (first signal, second signal, placement flags, outputs left under their final names)
SIGNALS = {
    "int_int": (signal.SIGINT, signal.SIGINT, [], []),
    "term_term": (signal.SIGTERM, signal.SIGTERM, [], []),
    "int_term": (signal.SIGINT, signal.SIGTERM, [], []),
    "in_place": (signal.SIGINT, signal.SIGINT, ["--write-in-place"], ["main.264", "desc.jsonl"]),
}
# name: (arguments after "split -q -y in.264", synced)
FSYNC = {
    "raw": (["--main", "main.264", "--embedded", "emb.264", "--desc", "desc.jsonl"], True),
    "containers": (["--main", "main.mkv", "--embedded", "emb.mp4"], True),
    "mux": (None, True),
    "off": (["--main", "main.264", "--embedded", "emb.mkv", "--desc", "desc.jsonl", "--no-fsync"], False),
}
# name: arguments; each is run with allocation N failing, N over ALLOC_STEPS
ALLOC = {
    "split": ["split", "-q", "-y", "in.264", "--main", "main.264", "--desc", "desc.jsonl"],
    "split_container": ["split", "-q", "-y", "in.264", "--main", "main.mkv"],
    "mux": ["mux", "-q", "-y", "--main", "in.264", "--embedded", "in.264", "--cut", "-o", "out.264"],
    "help": ["split", "--help"],
}
ALLOC_STEPS = list(range(1, 41)) + [60, 100, 200, 400, 800, 1200, 1600, 2000, 2500, 3000, 4000]


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_for(cond, what):
    deadline = time.monotonic() + TIMEOUT
    while not cond():
        if time.monotonic() > deadline:
            raise Failure("no %s within %d s" % (what, TIMEOUT))
        time.sleep(0.01)


def hidden(work):
    return sorted(f for f in os.listdir(work) if f.startswith("."))


def signal_pending(pid, sig):
    try:
        status = open("/proc/%d/status" % pid).read()
    except FileNotFoundError:
        return False
    pending = 0
    for field in ("SigPnd", "ShdPnd"):
        pending |= int(re.search(r"^%s:\s*([0-9a-f]+)" % field, status, re.M).group(1), 16)
    return bool(pending >> (sig - 1) & 1)


def run_signal(sorvel, work, name):
    first, second, flags, kept = SIGNALS[name]
    fifo = os.path.join(work, "emb.pipe")
    os.mkfifo(fifo)
    # A reader that takes nothing, on a pipe of one page: the tool's write of
    # the embedded stream blocks while it finishes its outputs.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)
        proc = subprocess.Popen([sorvel, "split", "-q", "-y", "in.264", "--main", "main.264", "--embedded", "emb.pipe",
                                 "--desc", "desc.jsonl"] + flags, cwd=work, stderr=subprocess.PIPE)

        # Full: no room for another write, which then blocks.
        probe = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        poller = select.poll()
        poller.register(probe, select.POLLOUT)

        def full():
            return not poller.poll(0) or proc.poll() is not None

        wait_for(full, "full pipe")
        if proc.poll() is not None:
            raise Failure("the tool ended on its own: %r" % proc.stderr.read())
        if not kept:
            check(hidden(work), "no temporary file while the run hangs: %s" % os.listdir(work))
        proc.send_signal(first)
        wait_for(lambda: not signal_pending(proc.pid, first), "delivery of the first signal")
        check(proc.poll() is None, "the first signal ended the run (exit %s)" % proc.returncode)
        proc.send_signal(second)
        try:
            rc = proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise Failure("the second signal did not end the run")
        os.close(probe)
    finally:
        os.close(reader)
    check(rc == -second, "exit %s, not by signal %d: %r" % (rc, second, proc.stderr.read()))
    check(not hidden(work), "temporary files left: %s" % hidden(work))
    left = sorted(f for f in os.listdir(work) if f in ("main.264", "desc.jsonl"))
    check(left == sorted(kept), "under final names: %s, not %s" % (left, kept))
    for f in kept:
        check(os.path.getsize(os.path.join(work, f)) > 0, "%s is empty" % f)


def run_fsync(sorvel, work, name):
    args, synced = FSYNC[name]
    if shutil.which("strace") is None:
        raise Skip("no strace")
    cmd = ["split", "-q", "-y", "in.264"] + args if args else \
        ["mux", "-q", "-y", "--main", "in.264", "--embedded", "in.264", "--cut", "-o", "out.mkv"]
    log = os.path.join(work, "trace")
    # LeakSanitizer cannot work under ptrace.
    env = dict(os.environ, ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])))
    p = subprocess.run(["strace", "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", "-o",
                        log, sorvel] + cmd, cwd=work, env=env, capture_output=True, timeout=TIMEOUT)
    if not os.path.exists(log) or b"PTRACE" in p.stderr:
        raise Skip("strace cannot trace here: %r" % p.stderr[-200:])
    check(p.returncode == 0, "exit %d: %r" % (p.returncode, p.stderr))
    calls = []
    for line in open(log):
        m = re.search(r"\b(fsync|fdatasync)\(\d+<([^>]*)>\)\s*=\s*0", line)
        if m:
            calls.append(("sync", m.group(2)))
            continue
        m = re.search(r"\brename(?:at2?)?\((?:[^,]*, )?\"([^\"]*)\", (?:[^,]*, )?\"([^\"]*)\"", line)
        if m:
            calls.append(("rename", os.path.basename(m.group(1))))
    renames = [c[1] for c in calls if c[0] == "rename"]
    outputs = (len([a for a in args if not a.startswith("-")]) if args else 1)
    check(len(renames) == outputs, "renamed %s, not %d outputs: %s" % (renames, outputs, calls))
    if not synced:
        check(not any(c[0] == "sync" for c in calls), "synced with --no-fsync: %s" % calls)
        return
    for i, (kind, what) in enumerate(calls):
        if kind == "rename":
            before = {os.path.basename(c[1]) for c in calls[:i] if c[0] == "sync"}
            check(what in before, "%s renamed before it was synced: %s" % (what, calls))
    check(calls[-1] == ("sync", os.path.realpath(work)), "the directory not synced after the renames: %s" % calls)


def run_owner(sorvel, work):
    if os.geteuid() != 0:
        raise Skip("not root: no other owner to keep")
    path = os.path.join(work, "old.264")
    with open(path, "w") as f:
        f.write("old\n")
    os.chown(path, 65534, 65534)
    os.chmod(path, 0o640)
    p = subprocess.run([sorvel, "split", "-q", "-y", "in.264", "--main", "old.264"], cwd=work, capture_output=True,
                       timeout=TIMEOUT)
    check(p.returncode == 0, "exit %d: %r" % (p.returncode, p.stderr))
    st = os.stat(path)
    check(st.st_size > 4, "not replaced")
    check((st.st_uid, st.st_gid, st.st_mode & 0o7777) == (65534, 65534, 0o640),
          "owner %d:%d mode %o" % (st.st_uid, st.st_gid, st.st_mode & 0o7777))


def run_alloc(sorvel, work, name, shim):
    if not shim:
        raise Skip("no allocation-failure preload in a sanitizer build (it brings its own operator new)")
    failed = 0
    for n in ALLOC_STEPS:
        env = dict(os.environ, LD_PRELOAD=shim, SORVEL_FAIL_ALLOC=str(n))
        p = subprocess.run([sorvel] + ALLOC[name], cwd=work, env=env, capture_output=True, timeout=TIMEOUT)
        if p.returncode == 0:
            continue  # the run needed fewer allocations
        check(p.returncode == 1, "allocation %d: exit %d: %r" % (n, p.returncode, p.stderr[-300:]))
        check(p.stderr.endswith(b"sorvel: out of memory\n"), "allocation %d: %r" % (n, p.stderr[-300:]))
        check(not hidden(work), "allocation %d: temporary files left: %s" % (n, hidden(work)))
        failed += 1
    check(failed > 40, "only %d runs reached a failing allocation: is the preload working?" % failed)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sorvel")
    ap.add_argument("--samples")
    ap.add_argument("--work")
    ap.add_argument("--case")
    ap.add_argument("--fail-alloc", default="")
    ap.add_argument("--list", action="store_true")
    a = ap.parse_args()
    if a.list:
        print(";".join(["signal." + k for k in SIGNALS] + ["fsync." + k for k in FSYNC] + ["owner"] +
                       ["alloc." + k for k in ALLOC]))
        return 0
    a.sorvel = os.path.abspath(a.sorvel)
    work = os.path.join(a.work, a.case)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    shutil.copy(os.path.join(a.samples, "sample.264"), os.path.join(work, "in.264"))
    kind, _, name = a.case.partition(".")
    try:
        if kind == "signal":
            run_signal(a.sorvel, work, name)
        elif kind == "fsync":
            run_fsync(a.sorvel, work, name)
        elif kind == "owner":
            run_owner(a.sorvel, work)
        else:
            run_alloc(a.sorvel, work, name, a.fail_alloc)
    except Skip as e:
        print("skipped %s: %s" % (a.case, e))
        return 0
    except Failure as e:
        print("FAIL %s: %s" % (a.case, e))
        return 1
    print("ok %s" % a.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
