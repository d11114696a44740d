"""Many recordings split on a Dask cluster, one input a task.

    from distributed import Client
    from sorvel.distributed import split_batch
    with Client("tcp://scheduler:8786") as client:
        results = split_batch(client, ["cam1.264", "cam2.mp4"], "out/")

Each input is split on a worker by the `sorvel` tool (`sorvel split INPUT
-o STAGE`), so anything the tool reads (raw, containers, URLs) is an input.
Outputs go to OUT/NAME/ (main, embedded, desc.jsonl, summary.json), NAME
being the input's file name without its extension (made unique when two
inputs share one). A set is first written into a hidden directory beside it
and then takes its name in one rename, so OUT/NAME is always a finished set
or absent: a worker killed mid-run leaves only its hidden directory, which
the next run on that input removes. A rerun skips an input whose set is
complete and newer than the input (URLs are always split again).

A failure (the tool's exit code and error lines) is reported in that
input's result and never stops the others. Workers need this package
importable and the tool on PATH (or `tool=`), and OUT on a file system
every worker shares.

Only `distributed` (Debian's python3-distributed) is needed, and only by
split_batch; the task itself (`split_one`) runs without it.
"""
from __future__ import annotations

import ctypes
import errno
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import uuid
from dataclasses import dataclass, field
from typing import Callable, Dict, Iterable, List, Optional, Sequence

SUMMARY = "summary.json"
URL = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*://")
_RENAME_EXCHANGE = 2


@dataclass(frozen=True)
class Job:
    """One input's task: everything a worker needs, picklable."""
    input: str
    name: str
    out: str
    tool: str = "sorvel"
    args: Sequence[str] = ()  # more split options (--duration, --codec ...)
    timeout: Optional[float] = None  # seconds for the whole run, None: no limit


@dataclass
class Progress:
    """What the batch has come to; given to the `progress` callback."""
    total: int
    done: int = 0
    failed: int = 0
    skipped: int = 0
    running: int = 0
    input_bytes: int = 0
    started: float = field(default_factory=time.monotonic)

    def line(self) -> str:
        elapsed = max(time.monotonic() - self.started, 1e-9)
        return "sorvel.batch: %d/%d done (%d skipped), %d failed, %d on workers, %.1f MiB/s" % (
            self.done, self.total, self.skipped, self.failed, self.running, self.input_bytes / elapsed / 2**20)


def is_url(name: str) -> bool:
    return URL.match(name) is not None


def output_names(inputs: Sequence[str]) -> List[str]:
    """OUT's directory name for each input: the file name less its
    extension, with a counter where two inputs would share one."""
    names = []
    for i in inputs:
        base = i.rstrip("/")
        if is_url(base):
            base = URL.sub("", base)
        base = os.path.basename(base) or "input"
        stem = base.rsplit(".", 1)[0] if "." in base.lstrip(".") else base
        stem = re.sub(r"[^A-Za-z0-9_.+-]", "_", stem).lstrip(".") or "input"
        names.append(stem)
    seen: Dict[str, int] = {}
    for n in names:
        seen[n] = seen.get(n, 0) + 1
    counters: Dict[str, int] = {}
    unique = []
    for n in names:
        if seen[n] == 1:
            unique.append(n)
        else:
            counters[n] = counters.get(n, 0) + 1
            unique.append("%s-%d" % (n, counters[n]))
    return unique


def _complete(job: Job) -> Optional[dict]:
    """The summary of a finished set for this input that is newer than it."""
    if is_url(job.input):
        return None
    final = os.path.join(job.out, job.name)
    try:
        with open(os.path.join(final, SUMMARY), encoding="utf-8") as f:
            summary = json.load(f)
        made = os.stat(os.path.join(final, SUMMARY)).st_mtime
        source = os.stat(job.input).st_mtime
    except (OSError, ValueError):
        return None
    if summary.get("status") != "ok" or os.path.abspath(summary.get("input", "")) != os.path.abspath(job.input):
        return None
    if made < source:
        return None
    for o in summary.get("outputs", []):
        try:
            if os.path.getsize(os.path.join(final, o["name"])) != o["bytes"]:
                return None
        except (OSError, KeyError, TypeError):
            return None
    return summary


def _die_with_parent() -> None:
    # A worker killed mid-run takes its tool with it instead of leaving it
    # writing into a directory nobody will rename.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def _fsync_dir(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _swap_in(stage: str, final: str) -> None:
    """Gives the staged set its final name; an older set there goes in the
    same step where the kernel can exchange them, else just after."""
    try:
        os.rename(stage, final)  # no old set: an empty or absent target
        return
    except OSError as e:
        if e.errno not in (errno.ENOTEMPTY, errno.EEXIST, errno.EISDIR, errno.ENOTDIR):
            raise
    libc = ctypes.CDLL(None, use_errno=True)
    renameat2 = getattr(libc, "renameat2", None)
    at_fdcwd = -100
    if renameat2 is not None and renameat2(at_fdcwd, stage.encode(), at_fdcwd, final.encode(),
                                           _RENAME_EXCHANGE) == 0:
        _remove(stage)  # now the old set
        return
    old = "%s.old-%s" % (stage, uuid.uuid4().hex[:8])
    os.rename(final, old)
    os.rename(stage, final)
    _remove(old)


def _remove(path: str) -> None:
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def _stage_prefix(name: str) -> str:
    return ".%s.partial-" % name


def _remove_stale_stages(out: str, name: str) -> None:
    prefix = _stage_prefix(name)
    try:
        entries = os.listdir(out)
    except OSError:
        return
    for e in entries:
        if e.startswith(prefix):
            _remove(os.path.join(out, e))


def _split_lines(stderr: str):
    warnings, errors = [], []
    for line in stderr.splitlines():
        line = line.rstrip()
        if line.startswith("sorvel: warning: "):
            warnings.append(line[len("sorvel: warning: "):])
        elif line.startswith("sorvel: "):
            errors.append(line[len("sorvel: "):])
    return warnings, errors


def split_one(job: Job) -> dict:
    """Splits one input into OUT/NAME, or says why not; never raises for
    what the input or the tool does."""
    started = time.monotonic()
    result = {"input": job.input, "name": job.name, "worker": socket.gethostname(), "pid": os.getpid()}
    done = _complete(job)
    if done is not None:
        result.update(status="skipped", frames=done.get("frames"), input_bytes=0, seconds=0.0,
                      warnings=done.get("warnings", []))
        return result
    try:
        os.makedirs(job.out, exist_ok=True)
    except OSError as e:
        result.update(status="failed", exit_code=None, message="cannot create %s: %s" % (job.out, e.strerror),
                      seconds=time.monotonic() - started, warnings=[])
        return result
    _remove_stale_stages(job.out, job.name)
    stage = os.path.join(job.out, "%s%s-%d-%s" % (_stage_prefix(job.name), socket.gethostname(), os.getpid(),
                                                  uuid.uuid4().hex[:8]))
    os.mkdir(stage)
    counts = os.path.join(stage, ".counts.json")
    cmd = [job.tool, "split", job.input, "-o", stage, "-y", "--summary", counts] + list(job.args)
    # setpriv sets the same signal without a preexec_fn, which would make
    # Python fork the whole worker (38 ms a run with a 300 MB heap, 5 ms so).
    setpriv = shutil.which("setpriv")
    spawn = dict(preexec_fn=_die_with_parent) if setpriv is None else {}
    if setpriv is not None:
        cmd = [setpriv, "--pdeathsig", "KILL", "--"] + cmd
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           timeout=job.timeout, **spawn)
        code, stderr = p.returncode, p.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        code, stderr = None, (e.stderr or b"").decode("utf-8", "replace") + \
            "sorvel: no end after %g s (the batch's time limit)\n" % job.timeout
    except OSError as e:
        code, stderr = None, "sorvel: cannot run %s: %s\n" % (job.tool, e.strerror)
    warnings, errors = _split_lines(stderr)
    result.update(exit_code=code, warnings=warnings, seconds=round(time.monotonic() - started, 3))
    if code != 0:
        _remove(stage)
        result.update(status="failed", message="\n".join(errors) or stderr.strip(),
                      tool_error="\n".join(errors))
        return result
    with open(counts, encoding="utf-8") as f:
        tool_summary = json.load(f)
    os.unlink(counts)
    outputs = [{"role": o["role"], "name": os.path.basename(o["name"]), "bytes": o["bytes"]}
               for o in tool_summary["outputs"]]
    result.update(status="ok", frames=tool_summary["frames"],
                  frames_with_embedded=tool_summary["frames_with_embedded"],
                  descriptions=tool_summary["frames_with_description"],
                  input_bytes=tool_summary["input_bytes"], outputs=outputs, notes=errors)
    # The summary is the mark of a finished set: written last, synced, then
    # the whole set takes its name.
    text = json.dumps(result, indent=1) + "\n"
    with open(os.path.join(stage, SUMMARY), "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    _fsync_dir(stage)
    _swap_in(stage, os.path.join(job.out, job.name))
    _fsync_dir(job.out)
    return result


def make_jobs(inputs: Sequence[str], out: str, tool: Optional[str] = None, args: Sequence[str] = (),
              timeout: Optional[float] = None) -> List[Job]:
    tool = tool or os.environ.get("SORVEL_TOOL") or shutil.which("sorvel") or "sorvel"
    out = os.path.abspath(out)
    return [Job(input=os.path.abspath(i) if not is_url(i) and i != "-" else i, name=n, out=out, tool=tool,
                args=tuple(args), timeout=timeout)
            for i, n in zip(inputs, output_names(inputs))]


def split_batch(client, inputs: Iterable[str], out: str, *, tool: Optional[str] = None, args: Sequence[str] = (),
                timeout: Optional[float] = None, progress: Optional[Callable[[Progress], None]] = None,
                summary: Optional[str] = None) -> List[dict]:
    """Splits every input on the cluster behind `client` (a
    distributed.Client) and returns one result a input, in input order.

    A result has `status` ("ok", "skipped" or "failed"), `exit_code` and
    `message` for a failure (the tool's error lines), `warnings`, and for a
    split input `frames`, `frames_with_embedded`, `descriptions`,
    `input_bytes`, `outputs` and `seconds`. A task whose worker dies is run
    again on another (Dask's own retry). `progress` is called after every
    change; `summary` names a JSON file for all results (OUT/batch.json by
    default), written atomically at the end.
    """
    from distributed import as_completed

    jobs = make_jobs(list(inputs), out, tool, args, timeout)
    state = Progress(total=len(jobs))
    token = uuid.uuid4().hex[:8]
    futures = [client.submit(split_one, j, key="sorvel-split-%s-%d-%s" % (j.name, k, token), pure=False)
               for k, j in enumerate(jobs)]
    index = {f.key: k for k, f in enumerate(futures)}
    results: List[Optional[dict]] = [None] * len(jobs)

    def running() -> int:
        try:
            keys = {k for ks in client.processing().values() for k in ks}
        except Exception:  # the scheduler went away: the futures will say
            return 0
        return sum(1 for f in futures if f.key in keys and not f.done())

    if progress is not None:
        state.running = running()
        progress(state)
    for f in as_completed(futures):
        k = index[f.key]
        job = jobs[k]
        try:
            r = f.result()
        except Exception as e:  # the task could not run (killed workers, lost scheduler)
            r = {"input": job.input, "name": job.name, "status": "failed", "exit_code": None,
                 "message": "%s: %s" % (type(e).__name__, e), "warnings": []}
        results[k] = r
        state.done += 1
        if r["status"] == "failed":
            state.failed += 1
        elif r["status"] == "skipped":
            state.skipped += 1
        state.input_bytes += r.get("input_bytes") or 0
        if progress is not None:
            state.running = running()
            progress(state)
    final = [r for r in results if r is not None]
    path = summary or os.path.join(os.path.abspath(out), "batch.json")
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    tmp = "%s.tmp-%s" % (path, token)
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(final, f, indent=1)
        f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    return final


def terminal_progress(stream=None) -> Callable[[Progress], None]:
    """A progress callback: one line redrawn on a terminal, a line a change
    elsewhere."""
    stream = stream or sys.stderr
    tty = stream.isatty()

    def show(p: Progress) -> None:
        if tty:
            stream.write("\r" + p.line() + "\033[K")
            if p.done == p.total:
                stream.write("\n")
        else:
            stream.write(p.line() + "\n")
        stream.flush()
    return show
