"""python3 -m sorvel.batch INPUT... --out DIR [--scheduler tcp://HOST:8786 | --local N]

Splits every INPUT on a Dask cluster (see sorvel.distributed): an existing
scheduler, or N worker processes started here (--local; the default, with
one worker a CPU). Exit code 0 when every input was split or skipped, 1 when
any failed (the summary says which and why), 2 for usage.
"""
from __future__ import annotations

import argparse
import os
import sys

from .distributed import split_batch, terminal_progress


def _parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(prog="python3 -m sorvel.batch", description=__doc__.split("\n\n")[1],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("inputs", nargs="+", metavar="INPUT", help="a file on a shared file system, or a URL")
    ap.add_argument("--out", required=True, metavar="DIR", help="outputs go to DIR/NAME/, the summary to DIR/batch.json")
    where = ap.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler (tcp://HOST:8786)")
    where.add_argument("--local", type=int, metavar="N", help="start N worker processes on this machine")
    ap.add_argument("--tool", help="the sorvel tool the workers run (default: $SORVEL_TOOL, else sorvel on PATH)")
    ap.add_argument("--duration", type=float, metavar="SECONDS",
                    help="split at most SECONDS of each input (what bounds a live URL)")
    ap.add_argument("--timeout", type=float, metavar="SECONDS", help="fail an input whose run takes longer")
    ap.add_argument("--summary", metavar="FILE", help="all results as JSON (default: DIR/batch.json)")
    ap.add_argument("-q", "--quiet", action="store_true", help="no progress line")
    return ap


def main(argv=None) -> int:
    a = _parser().parse_args(argv)
    if a.local is not None and a.local < 1:
        _parser().error("--local takes a count of 1 or more")
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        print("sorvel.batch: needs Dask's distributed (Debian: apt-get install python3-distributed)",
              file=sys.stderr)
        return 1
    args = ["--duration", repr(a.duration)] if a.duration else []
    cluster, dashboard = None, None
    if a.scheduler:
        client = Client(a.scheduler, timeout=30)
    else:
        try:
            import bokeh  # noqa: F401  the dashboard needs it
            dashboard = "127.0.0.1:0"
        except ImportError:
            dashboard = None
        # Port 0 either way: the default, 8787, may belong to another cluster.
        cluster = LocalCluster(n_workers=a.local or os.cpu_count() or 1, threads_per_worker=1, processes=True,
                               host="127.0.0.1", scheduler_port=0, dashboard_address="127.0.0.1:0")
        client = Client(cluster)
    try:
        link = getattr(client, "dashboard_link", None) if (a.scheduler or dashboard) else None
        if link and not a.quiet:
            print("sorvel.batch: dashboard at " + link, file=sys.stderr)
        results = split_batch(client, a.inputs, a.out, tool=a.tool, args=args, timeout=a.timeout,
                              progress=None if a.quiet else terminal_progress(), summary=a.summary)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    failed = [r for r in results if r["status"] == "failed"]
    for r in failed:
        code = r.get("exit_code")
        print("sorvel.batch: %s failed (%s): %s" % (r["input"], "exit code %d" % code if code is not None else
                                                   "no exit code", r.get("message", "")), file=sys.stderr)
    if not a.quiet:
        ok = sum(r["status"] == "ok" for r in results)
        skipped = sum(r["status"] == "skipped" for r in results)
        print("sorvel.batch: %d split, %d skipped, %d failed; summary in %s" % (
            ok, skipped, len(failed), a.summary or os.path.join(a.out, "batch.json")), file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
