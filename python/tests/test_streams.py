"""Streams: the inputs split_file and access_units take, the access-unit
rules (one table with the tool's reader test), memory held, and the codec
check on the first headers."""
import hashlib
import io
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import tracemalloc
import warnings

import pytest

import sorvel
from conftest import REPO, THIRDPARTY

with open(os.path.join(REPO, "tests", "data", "access_units.json"), encoding="utf-8") as f:
    CASES = json.load(f)


def h(text):
    return bytes.fromhex(text)


class ReadIntoOnly:
    """A stream with readinto() and nothing else, as a pipe is read."""

    def __init__(self, data):
        self._f = io.BytesIO(data)

    def readinto(self, b):
        return self._f.readinto(memoryview(b)[:4])


class ReadOnly:
    """A file-like object with read() and nothing else."""

    def __init__(self, data):
        self._f = io.BytesIO(data)

    def read(self, n=-1):
        return self._f.read(min(n, 3) if n > 0 else n)


def forms(data, tmp_path):
    """The same bytes as each kind of input the cutter takes."""
    path = tmp_path / "stream.bin"
    path.write_bytes(data)
    made = {"bytes": lambda: data, "bytearray": lambda: bytearray(data), "memoryview": lambda: memoryview(data),
            "path": lambda: str(path), "pathlib": lambda: path, "BytesIO": lambda: io.BytesIO(data),
            "buffered file": lambda: open(path, "rb"), "read() only": lambda: ReadOnly(data),
            "readinto() only": lambda: ReadIntoOnly(data),
            "generator of 7": lambda: (data[i:i + 7] for i in range(0, len(data), 7)),
            "empty chunks between": lambda: [b""] + [bytes(data[i:i + 1]) for i in range(len(data))] + [b""]}
    for n in (1, 2, 5):
        made["chunks of %d" % n] = lambda n=n: [data[i:i + n] for i in range(0, len(data), n)]
    return made


def cut(source, codec):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        aus = [bytes(au) for au in sorvel.access_units(source, codec)]
    if hasattr(source, "close"):
        source.close()
    return aus, [str(w.message) for w in caught if w.category is sorvel.SkippedBytesWarning]


@pytest.mark.parametrize("case", CASES, ids=[c["name"] for c in CASES])
def test_access_units_as_the_tools_reader_cuts_them(case, tmp_path, monkeypatch):
    want = [h(a) for a in case["access_units"]]
    leading = len(h(case.get("leading", "")))
    skipped = ["%d bytes ahead of the first start code skipped" % leading] if leading else []
    data = h(case.get("leading", "")) + b"".join(want)
    for name, make in forms(data, tmp_path).items():
        assert cut(make(), case["codec"]) == (want, skipped), name
    # Streams are read in chunks, files mapped and cut a window at a time:
    # start codes across them.
    for size in (1, 2, 3, 5):
        monkeypatch.setattr(sorvel.annexb, "CHUNK", size)
        monkeypatch.setattr(sorvel.annexb, "MAP_WINDOW", size)
        for name in ("path", "buffered file", "readinto() only", "BytesIO"):
            assert cut(forms(data, tmp_path)[name](), case["codec"]) == (want, skipped), (name, size)


@pytest.mark.parametrize("rel", ["h264/foreman.svc.264", "h264/test_cif_P_CABAC_slice.264", "h265/counter.hvc",
                                 "h265/bear.h265"])
def test_real_streams_cut_the_same_from_any_input(library, rel, tmp_path):
    path = os.path.join(THIRDPARTY, rel)
    with open(path, "rb") as f:
        data = f.read()
    codec = rel.split("/")[0]
    whole = list(sorvel.access_units(data, codec))
    assert len(whole) > 1 and b"".join(whole) == data
    mains = [r.main for r in sorvel.split_file(io.BytesIO(data), codec, library=library)]
    for source in (path, io.BytesIO(data), (data[i:i + 4093] for i in range(0, len(data), 4093))):
        assert list(sorvel.access_units(source, codec)) == whole
    with pytest.MonkeyPatch.context() as m:
        m.setattr(sorvel.annexb, "CHUNK", 4093)
        m.setattr(sorvel.annexb, "MAP_WINDOW", 4093)
        assert list(sorvel.access_units(ReadIntoOnly(data), codec)) == whole
        # Mapped: searched ahead on other threads (with NumPy), or here.
        for threads in (2, 0):
            m.setattr(sorvel.annexb, "SEARCH_THREADS", threads)
            assert list(sorvel.access_units(path, codec)) == whole
            assert [r.main for r in sorvel.split_file(path, library=library)] == mains
    assert mains == [r.main for r in sorvel.split_file(path, library=library)]
    assert len(mains) == len(whole)


def test_split_file_reads_a_socket(library):
    sample = os.path.join(REPO, "samples", "sample.264")
    with open(sample, "rb") as f:
        data = f.read()
    want = [(r.main, r.embedded) for r in sorvel.split_file(sample, library=library)]
    ours, theirs = socket.socketpair()
    ours.settimeout(30)

    def send():
        with theirs:
            for i in range(0, len(data), 1000):
                theirs.sendall(data[i:i + 1000])

    sender = threading.Thread(target=send)
    sender.start()
    try:
        with ours, ours.makefile("rb") as stream:
            got = [(r.main, r.embedded) for r in sorvel.split_file(stream, library=library)]
    finally:
        sender.join(30)
    assert got == want and any(e for _, e in want)


def test_split_file_reads_standard_input(library):
    # A program reading stdin and printing to stdout: only its own lines
    # come out, none of the library's.
    sample = os.path.join(REPO, "samples", "sample.264")
    code = ("import sys, sorvel\n"
            "for i, r in enumerate(sorvel.split_file(sys.stdin.buffer, library=sys.argv[1] or None)):\n"
            "    print(i, len(r.main), len(r.embedded), len(r.description.rows))\n")
    with open(sample, "rb") as f:
        out = subprocess.run([sys.executable, "-c", code, library or ""], stdin=f, capture_output=True, text=True,
                             check=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=60)
    want = ["%d %d %d %d" % (i, len(r.main), len(r.embedded), len(r.description.rows))
            for i, r in enumerate(sorvel.split_file(sample, library=library))]
    assert out.stdout.splitlines() == want and len(want) == 48


def test_memory_stays_near_one_access_unit(library):
    # 40 MB of small access units, made as they are read: what the cutter
    # holds must not grow with the stream.
    au = h("00000001 06 FB 05 419A216C40 80 000001 6588") + bytes([0x55]) * 20000
    total = 2000

    def chunks():
        for _ in range(total):
            yield au

    tracemalloc.start()
    try:
        count = sum(1 for _ in sorvel.split_file(chunks(), "h264", library=library))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert count == total
    assert peak < 8 * 1024 * 1024, peak


def test_access_unit_longer_than_the_tools_limit_is_refused(monkeypatch, tmp_path):
    monkeypatch.setattr(sorvel.annexb, "MAX_AU", 1000)
    monkeypatch.setattr(sorvel.annexb, "MAP_WINDOW", 500)
    data = h("00000001 6588") + bytes([0x55]) * 3000
    (tmp_path / "long.264").write_bytes(data)
    for source in (io.BytesIO(data), tmp_path / "long.264"):
        with pytest.raises(ValueError, match="longer than 1000 bytes"):
            list(sorvel.access_units(source, "h264"))


def test_a_file_object_is_left_after_the_last_access_unit_taken(tmp_path):
    path = tmp_path / "s.264"
    path.write_bytes(b"junk" + h("00000001 6588 00000001 4188 00000001 4188"))
    with open(path, "rb") as f:
        f.read(4)
        units = sorvel.access_units(f, "h264")
        assert next(units) == h("00000001 6588")
        units.close()
        assert f.read() == h("00000001 4188 00000001 4188")


# --- the codec check on the first headers -------------------------------------

def other_codec_stream(tmp_path):
    """An H.265 stream under an H.264 name."""
    path = tmp_path / "wrong.h264"
    with open(os.path.join(THIRDPARTY, "h265", "bbb.h265"), "rb") as f:
        path.write_bytes(f.read())
    return path


def test_other_codecs_data_is_refused(library, tmp_path):
    path = other_codec_stream(tmp_path)
    with open(path, "rb") as f:
        data = f.read()
    for source, codec in ((path, None), (str(path), "h264"), (io.BytesIO(data), "avc"),
                          ([data[i:i + 100] for i in range(0, len(data), 100)], 0)):
        with pytest.raises(ValueError, match="the NAL unit headers say h265, not h264"):
            next(sorvel.split_file(source, codec, library=library))
    # Forced, it is read as H.264: no longer refused.
    assert list(sorvel.split_file(path, library=library, force_codec=True))
    assert len(list(sorvel.split_file(path, "h265", library=library))) == 60


@pytest.mark.parametrize("rel", ["h264/test-25fps.h264", "h265/bbb.h265", "h264/foreman.svc.264", "h265/counter.hvc"])
def test_codec_told_by_the_headers(library, rel):
    path = os.path.join(THIRDPARTY, rel)
    with open(path, "rb") as f:
        data = f.read()
    by_name = [r.main for r in sorvel.split_file(path, library=library)]
    assert [r.main for r in sorvel.split_file(io.BytesIO(data), library=library)] == by_name
    assert sorvel.detect_codec(data[:65536]) is sorvel.Codec(rel.startswith("h265"))


def test_codec_that_cannot_be_told_is_asked_for(library):
    with pytest.raises(ValueError, match="cannot tell the codec"):
        next(sorvel.split_file(io.BytesIO(h("00000001 0201 80")), library=library))


def resident_kib():
    with open("/proc/self/status", encoding="ascii") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
@pytest.mark.skipif(os.environ.get("SORVEL_TEST_SANITIZED") == "1",
                    reason="AddressSanitizer holds freed memory: the process's size says nothing")
def test_a_mapped_file_is_given_back_as_it_is_cut(library, tmp_path):
    # 192 MiB of access units in a file: what the process holds must not
    # grow with it (the file is mapped, its pages given back behind the cut).
    au = h("00000001 06 FB 05 419A216C40 80 000001 6588") + bytes([0x55]) * (1 << 16)
    path = tmp_path / "long.264"
    with open(path, "wb") as f:
        for _ in range(192 * 16):
            f.write(au)
    before = resident_kib()
    peak = 0
    for k, r in enumerate(sorvel.split_file(path, library=library)):
        if k % 64 == 0:
            peak = max(peak, resident_kib())
    assert k + 1 == 192 * 16
    assert peak - before < 48 * 1024, (before, peak)


# --- a mapped file that shrinks while it is read --------------------------------

SHRINK_CHILD = r"""
import hashlib, json, os, sys, warnings
import sorvel
import sorvel.annexb as annexb
path, form, entry, use_numpy, window, after, cut, library = sys.argv[1:]
annexb.SEARCH_THREADS = 2 if use_numpy == "1" else 0
if window != "whole":
    annexb.MAP_WINDOW = int(window)
got = []
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    src = open(path, "rb") if form == "file" else path
    if entry == "split_file":
        frames = sorvel.split_file(src, "h264", library=library or None, numpy=use_numpy == "1")
    else:
        frames = sorvel.access_units(src, "h264")
    for k, x in enumerate(frames):
        got.append(hashlib.sha1(x.main if entry == "split_file" else bytes(x)).hexdigest())
        if k == int(after):
            os.truncate(path, int(cut))
print(json.dumps({"got": got, "left": src.tell() if form == "file" else None,
                  "warnings": [[w.category.__name__, str(w.message)] for w in caught]}))
"""


@pytest.mark.parametrize("to", ["inside", "empty"])
@pytest.mark.parametrize("window", ["whole", str(1 << 14)])
@pytest.mark.parametrize("use_numpy", [False, True], ids=["no_numpy", "numpy"])
@pytest.mark.parametrize("entry", ["split_file", "access_units"])
@pytest.mark.parametrize("form", ["path", "file"])
def test_a_file_that_shrinks_while_it_is_read_ends_with_a_warning(library, tmp_path, form, entry, use_numpy,
                                                                     window, to):
    # The tool reads such a file to its new end and warns; the mapping the
    # package reads through faults (SIGBUS) past it unless it stops there.
    # After frame 100 the file is cut inside access unit 150, or to nothing:
    # the access units before the cut come out, in whole windows and in
    # small ones, searched on threads (NumPy) or not, and the rest of the
    # batch read out of the file before the cut.
    if use_numpy and sorvel._numpy() is None:
        pytest.skip("needs NumPy")
    aus = [h("00000001 06 FB 05 419A216C40 80 000001 6588") + bytes([1 + k % 200]) * 6000 for k in range(300)]
    path = tmp_path / "shrinks.264"
    path.write_bytes(b"".join(aus))
    kept = 150 if to == "inside" else 101
    cut = sum(map(len, aus[:150])) + 3000 if to == "inside" else 0
    p = subprocess.run([sys.executable, "-c", SHRINK_CHILD, str(path), form, entry, "1" if use_numpy else "0", window,
                        "100", str(cut), library or ""], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert p.returncode == 0, "ended by signal %d" % -p.returncode if p.returncode < 0 else p.stderr.decode()
    out = json.loads(p.stdout)
    if entry == "split_file":
        with open(path, "wb") as f:
            f.write(b"".join(aus))
        want, batch = [r.main for r in sorvel.split_file(path, "h264", library=library, numpy=False)], \
            sorvel._BATCH_BYTES
    else:
        want, batch = aus, sorvel.annexb.MAP_COPY
    ran = max(kept, 101 + batch // len(aus[0]))
    got = out["got"]
    assert kept <= len(got) <= ran and got == [hashlib.sha1(x).hexdigest() for x in want[:len(got)]], len(got)
    shrank = [m for c, m in out["warnings"] if c == "FileShrankWarning"]
    assert shrank == ["%s: the file shrank to %d bytes while it was read: the access unit at the cut is dropped"
                      % (path, cut)], out["warnings"]
    # A file object is left after the last access unit taken.
    assert out["left"] in (None, sum(map(len, aus[:len(got)])))


@pytest.mark.parametrize("name", ["sample.264", "sample.265"])
def test_split_file_hands_out_each_unit_as_a_pipe_brings_the_next(library, name):
    # A live pipe: the writer sends the first access units and waits until
    # the reader has all but the last two of them (an access unit ends where
    # the next one's first slice is known whole, at the start code behind
    # it). A reader waiting for a full buffer gets nothing.
    with open(os.path.join(REPO, "samples", name), "rb") as f:
        data = f.read()
    aus = [bytes(a) for a in sorvel.access_units(data, name[-3:].replace("26", "h26"))]
    # Enough for the codec check on the first headers, which reads ahead.
    sent = next(k for k in range(1, len(aus)) if sum(a.count(b"\0\0\1") for a in aus[:k]) > 70)
    got_first = threading.Event()
    r, w = os.pipe()
    in_time = []

    def write():
        with os.fdopen(w, "wb") as out:
            out.write(b"".join(aus[:sent]))
            out.flush()
            in_time.append(got_first.wait(10))
            out.write(b"".join(aus[sent:]))

    writer = threading.Thread(target=write)
    writer.start()
    got = []
    try:
        with os.fdopen(r, "rb") as stream:
            for result in sorvel.split_file(stream, library=library):
                got.append(result.main)
                if len(got) == sent - 2:
                    got_first.set()
    finally:
        got_first.set()
        writer.join(30)
    assert in_time == [True], "the first %d access units came only after the rest of the stream" % (sent - 2)
    assert got == [x.main for x in sorvel.split_file(data, library=library)] and len(got) == len(aus)


def test_split_file_takes_bytes_as_the_stream(library, tmp_path):
    # bytes are data, as access_units takes them; a path is str or os.PathLike.
    path = tmp_path / "s.264"
    with open(os.path.join(REPO, "samples", "sample.264"), "rb") as f:
        data = f.read()
    path.write_bytes(data)
    want = [(r.main, r.embedded) for r in sorvel.split_file(str(path), library=library)]
    assert len(want) == 48 and any(e for _, e in want)
    for source in (data, bytearray(data), memoryview(data), path, str(path)):
        got = [(r.main, r.embedded) for r in sorvel.split_file(source, library=library)]
        assert got == want, type(source).__name__


@pytest.fixture(scope="module")
def containers(tmp_path_factory):
    if shutil.which("ffmpeg") is None:
        pytest.skip("needs ffmpeg")
    d = tmp_path_factory.mktemp("containers")
    made = {}
    for ext in ("ts", "mp4", "mkv", "m2ts"):
        made[ext] = str(d / ("s." + ext))
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=64x64:rate=25", "-frames:v", "5", "-c:v", "libx264", "-y", made[ext]],
                       check=True, timeout=60)
    return made


@pytest.mark.parametrize("ext,kind", [("ts", "MPEG-TS"), ("m2ts", "MPEG-TS"), ("mp4", "MP4"), ("mkv", "Matroska")])
def test_split_file_says_how_to_read_a_container(library, containers, ext, kind):
    path = containers[ext]
    with open(path, "rb") as f:
        data = f.read()
    for source in (path, io.BytesIO(data), data):
        with pytest.raises(ValueError) as e:
            next(sorvel.split_file(source, library=library))
        text = str(e.value)
        assert kind in text and "raw Annex B" in text and "sorvel split" in text and "docs/python.md" in text, text


@pytest.fixture(scope="module")
def muxed_containers(tmp_path_factory):
    """The samples' main and embedded streams and descriptions muxed again by
    the tool into each container, for both codecs."""
    from conftest import setting
    tool = setting("SORVEL_TEST_TOOL")
    d = tmp_path_factory.mktemp("muxed")
    made = {}
    for codec in ("264", "265"):
        parts = d / codec
        subprocess.run([tool, "split", "-q", os.path.join(REPO, "samples", "sample." + codec), "-o", str(parts)],
                       check=True, timeout=60)
        for ext in ("mp4", "mkv", "ts"):
            made[codec, ext] = str(d / ("muxed%s.%s" % (codec, ext)))
            subprocess.run([tool, "mux", "-q", "--main", str(parts / ("main." + codec)), "--embedded",
                            str(parts / ("embedded." + codec)), "--desc", str(parts / "desc.jsonl"), "-o",
                            made[codec, ext]], check=True, timeout=60)
    return made


@pytest.mark.parametrize("ext", ["mp4", "mkv", "ts"])
@pytest.mark.parametrize("codec", ["264", "265"])
def test_the_pyav_example_splits_a_container_as_the_raw_stream(library, muxed_containers, codec, ext, monkeypatch):
    # docs/python.md's way on for containers: PyAV hands the packets over as
    # Annex B; the embedded streams and descriptions are those of the raw file.
    pytest.importorskip("av", reason="needs PyAV (python3-av)")
    sys.path.insert(0, os.path.join(REPO, "examples", "python"))
    try:
        import container
    finally:
        sys.path.pop(0)
    if library:
        monkeypatch.setenv("SORVEL_LIBRARY", library)
    got = [(r.embedded, r.description.channel_num, r.description.rows.tolist()
            if hasattr(r.description.rows, "tolist") else r.description.rows)
           for r in container.split_container(muxed_containers[codec, ext])]
    want = [(r.embedded, r.description.channel_num, r.description.rows.tolist()
             if hasattr(r.description.rows, "tolist") else r.description.rows)
            for r in sorvel.split_file(os.path.join(REPO, "samples", "sample." + codec), library=library)]
    assert got == want and len(want) == 48
