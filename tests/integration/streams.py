"""Helpers the integration scripts share: test streams made with FFmpeg's
x264/x265 at test time, external commands with a time limit, Annex B units,
and the unit-for-unit comparison of main streams."""
import argparse
import difflib
import json
import os
import random
import shutil
import subprocess
import sys

# The Python package's splitter: the tool's rules, once per language.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "python"))
from sorvel import annexb  # noqa: E402

W, H = 128, 96  # main pictures
EW, EH = 96, 64  # embedded pictures, another size
FRAMES = 10

X264 = "threads=1"
X265 = "log-level=error:pools=1:frame-threads=1"
HRD264 = "nal-hrd=vbr:vbv-maxrate=500:vbv-bufsize=1000"
HRD265 = "hrd=1:vbv-maxrate=500:vbv-bufsize=1000"

HEADER_LEN = {"h264": 1, "h265": 2}
FFMPEG_FORMAT = {"h264": "h264", "h265": "hevc"}
EXTENSION = {"h264": "264", "h265": "265"}

# No single external call of these tests takes more than a few seconds on
# pictures this small; one that hangs must not hold the suite.
TIMEOUT = 60


class Failure(SystemExit):
    """A failed check or command: uncaught, it ends the script with its
    message and exit code 1; a script that collects verdicts catches it."""


def run_any(cmd, timeout=TIMEOUT, **kw):
    """The finished process, whatever its exit code; standard input is empty
    unless `stdin` says otherwise."""
    kw.setdefault("stdin", subprocess.DEVNULL)
    try:
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, **kw)
    except subprocess.TimeoutExpired:
        raise Failure("TIMED OUT after %d s: %s" % (timeout, " ".join(cmd)))


def run(cmd, timeout=TIMEOUT, **kw):
    p = run_any(cmd, timeout, **kw)
    if p.returncode != 0:
        raise Failure("FAILED (%d): %s\n%s" % (p.returncode, " ".join(cmd), p.stderr.decode(errors="replace")))
    return p


def check(cond, what):
    if not cond:
        raise Failure("FAILED: " + what)


def case_arguments(names, more=None):
    """The command line of a script of cases: with --list the case names for
    CTest (then no folder), else the case's own fresh folder under --work.
    `more(parser)` adds a script's own options."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--sorvel")
    ap.add_argument("--work")
    ap.add_argument("--case")
    ap.add_argument("--list", action="store_true", help="print the case names")
    if more is not None:
        more(ap)
    a = ap.parse_args()
    if a.list:
        print(";".join(names))
        return a, None
    check(a.case in names, "no case " + str(a.case))
    a.sorvel = os.path.abspath(a.sorvel)
    work = os.path.abspath(os.path.join(a.work, a.case))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    return a, work


def units(data):
    """(start code length, unit bytes) for every NAL unit; zeros that run into
    a start code belong to it."""
    found = annexb.units(data)
    ends = [s for s, _ in found[1:]] + [len(data)]
    return [(h - s, data[h:e]) for (s, h), e in zip(found, ends)]


def framemd5(path, codec):
    p = run(["ffmpeg", "-v", "error", "-threads", "1", "-f", FFMPEG_FORMAT[codec], "-i", path, "-map", "0:v",
             "-f", "framemd5", "-"])
    return [l for l in p.stdout.decode().splitlines() if l and not l.startswith("#")]


def encode(path, codec, params, pix, size, source, frames=FRAMES):
    lib, key = ("libx264", "-x264-params") if codec == "h264" else ("libx265", "-x265-params")
    cmd = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "%s=size=%dx%d:rate=25" % (source, size[0], size[1]),
           "-frames:v", str(frames), "-pix_fmt", pix, "-c:v", lib, "-preset", "veryfast", key, params,
           "-f", FFMPEG_FORMAT[codec], path]
    run(cmd)
    return cmd


def descriptions(frames, seed):
    rnd = random.Random(seed)
    lines = []
    for f in range(frames):
        if f % 4 == 3:
            continue  # frames without a description
        ext = rnd.choice([0, 0, 5])
        cols = 6 if ext else 4
        rows = [[rnd.randrange(65536) for _ in range(4)] + [rnd.randrange(256) for _ in range(cols - 4)]
                for _ in range(rnd.choice([0, 1, 3, 255 if f == 0 else 2]))]
        lines.append(json.dumps({"frame": f, "channel_num": 1, "desc_ext": ext, "desc_param": rnd.randrange(256),
                                 "rows": rows}, separators=(",", ":")))
    return "".join(l + "\n" for l in lines)


def expected_start_code(sc, unit, codec):
    # 255 says 4 when the first bit after the header is set, else 3; 251 says 4.
    h = HEADER_LEN[codec]
    implied = 4 if len(unit) <= h or unit[h] & 0x80 else 3
    return sc if sc == implied else 4


# --- NAL unit kinds ---

def nal_type(codec, unit):
    if not unit:
        return -1
    return unit[0] & 0x1F if codec == "h264" else (unit[0] >> 1) & 0x3F


def is_aud(codec, unit):
    return nal_type(codec, unit) == (9 if codec == "h264" else 35)


def is_parameter_set(codec, unit):
    return nal_type(codec, unit) in ((7, 8, 13, 15) if codec == "h264" else (32, 33, 34))


def is_sei(codec, unit):
    return nal_type(codec, unit) in ((6,) if codec == "h264" else (39, 40))


def is_vcl(codec, unit):
    t = nal_type(codec, unit)
    return 1 <= t <= 5 if codec == "h264" else 0 <= t <= 31


def first_payload_type(codec, unit):
    i, pt = HEADER_LEN[codec], 0
    while i < len(unit) and unit[i] == 0xFF:
        pt += 255
        i += 1
    return pt + unit[i] if i < len(unit) else -1


def is_carriage(codec, unit):
    """A prefix SEI unit whose first message has payload type 250 to 255."""
    return nal_type(codec, unit) == (6 if codec == "h264" else 39) and 250 <= first_payload_type(codec, unit) <= 255


def is_prefix_sei(codec, unit):
    return nal_type(codec, unit) == (6 if codec == "h264" else 39)


def in_header_run(codec, unit):
    """A delimiter, a parameter set or a prefix SEI unit: what the library
    walks through in a frame led by a delimiter or a parameter set."""
    return is_aud(codec, unit) or is_parameter_set(codec, unit) or is_prefix_sei(codec, unit)


def delimiter_ahead(codec, us, k):
    """Index of the delimiter that leads the run of delimiters, parameter sets
    and SEI units standing right ahead of unit k, or None."""
    j = k
    while j > 0 and in_header_run(codec, us[j - 1]):
        j -= 1
    return j if j < k and is_aud(codec, us[j]) else None


def carriage_behind(codec, us, k):
    """Index of the first carriage unit in the run of delimiters, parameter
    sets and SEI units behind delimiter k, or None."""
    j = k + 1
    while j < len(us) and in_header_run(codec, us[j]) and not is_carriage(codec, us[j]):
        j += 1
    return j if j < len(us) and is_carriage(codec, us[j]) else None


def carriage_place_problem(codec, us, k):
    """None when the carriage unit k stands where mux puts it: first of its
    access unit, or behind a delimiter and the access unit's own parameter
    sets and SEI units, right ahead of the first unit of another kind."""
    d = delimiter_ahead(codec, us, k)
    if d is None:
        if k > 0 and in_header_run(codec, us[k - 1]):
            return "carriage at unit %d behind [%s], no delimiter ahead" % (k, names(codec, us, max(0, k - 3), k))
        return None
    if k + 1 < len(us) and in_header_run(codec, us[k + 1]):
        return "carriage at unit %d not right ahead of the slice: [%s]" % (k, names(codec, us, d, k + 3))
    return None


def name(codec, unit):
    """A short name for messages: AUD, SPS, SEI(255), slice(5)..."""
    names = ({7: "SPS", 8: "PPS", 9: "AUD"} if codec == "h264" else {32: "VPS", 33: "SPS", 34: "PPS", 35: "AUD"})
    t = nal_type(codec, unit)
    if is_sei(codec, unit):
        return "SEI(%d)" % first_payload_type(codec, unit)
    if is_vcl(codec, unit):
        return "slice(%d)" % t
    return names.get(t, "nal(%d)" % t)


def names(codec, us, lo=0, hi=None):
    return " ".join(name(codec, u) for u in us[lo:hi])


# --- main streams compared unit for unit ---

def main_difference(codec, got, want, may_add):
    """None when the unit payloads of `got` (start code lengths aside) are
    those of `want` with nothing but units that `may_add(unit, seen)` allows
    put in between; else what differs. `seen` holds the payloads of
    `got`'s earlier units, for telling a repeated parameter set."""
    g = [u for _, u in units(got)]
    w = [u for _, u in units(want)]
    i = j = 0
    seen = set()
    while i < len(g):
        if j < len(w) and g[i] == w[j]:
            j += 1
        elif not may_add(g[i], seen):
            return ("unit %d (%s) where unit %d (%s) was expected; around it: got [%s], expected [%s]" %
                    (i, name(codec, g[i]), j, name(codec, w[j]) if j < len(w) else "end",
                     names(codec, g, max(0, i - 3), i + 4), names(codec, w, max(0, j - 3), j + 4)))
        seen.add(g[i])
        i += 1
    if j < len(w):
        return "%d units missing from unit %d of the expected stream on: [%s]" % (
            len(w) - j, j, names(codec, w, j, j + 8))
    return None


def added_by_producer(codec):
    """Delimiters only: what mux may put into a main stream."""
    return lambda unit, seen: is_aud(codec, unit)


def added_by_carrier(codec):
    """Delimiters, and parameter sets identical to ones already in the stream."""
    return lambda unit, seen: is_aud(codec, unit) or (is_parameter_set(codec, unit) and unit in seen)


def unit_list_difference(codec, got, want):
    """None when both Annex B streams hold the same unit payloads; else which
    of `want`'s units are missing and which are extra."""
    g = [u for _, u in units(got)]
    w = [u for _, u in units(want)]
    if g == w:
        return None
    notes = []
    for op, a, b, c, d in difflib.SequenceMatcher(None, w, g, autojunk=False).get_opcodes():
        if op in ("delete", "replace"):
            notes.append("units %d-%d of %d missing [%s]" % (a, b - 1, len(w), names(codec, w, a, min(b, a + 6))))
        if op in ("insert", "replace"):
            notes.append("%d units extra at %d [%s]" % (d - c, c, names(codec, g, c, min(d, c + 6))))
    return "; ".join(notes)
