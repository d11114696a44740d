"""sorvel.Muxer and sorvel.mux_file: split(mux(x)) == x as a property
(hypothesis, derandomized and bounded), the kept regressions, the return
codes, mux_file against `sorvel mux`, and mux output through FFmpeg's
trace_headers without a warning."""
import ctypes
import json
import os
import random
import re
import subprocess
import sys

import pytest

np = pytest.importorskip("numpy")
hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

import sorvel  # noqa: E402
from sorvel.annexb import units  # noqa: E402
from conftest import REPO, setting  # noqa: E402

BOUNDED = dict(derandomize=True, deadline=None, database=None, print_blob=True,
               suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
AUDS = ("auto", "always", "never")


def hdr_len(codec):
    return 2 if codec == sorvel.H265 else 1


def escape(raw, h):
    out, zeros = bytearray(raw[:h]), 0
    for b in raw[h:]:
        if zeros == 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def unescape(unit, h):
    out, zeros = bytearray(unit[:h]), 0
    for b in unit[h:]:
        if zeros == 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def expected_embedded(codec, emb):
    """The embedded access unit as the parser gives it back: trailing zeros
    gone, standard escapes, 00 00 00 01 where type 255 cannot keep the
    unit's start code."""
    h = hdr_len(codec)
    found = units(emb)
    ends = [s for s, _ in found[1:]] + [len(emb)]
    out = bytearray()
    for (start, header), end in zip(found, ends):
        while end > header + h and emb[end - 1] == 0:
            end -= 1
        unit = emb[header:end]
        sc = 4
        if len(unit) > h:
            implied = 4 if unit[h] & 0x80 else 3
            if implied == header - start:
                sc = implied
        out += b"\x00" * (sc - 1) + b"\x01" + escape(unescape(unit, h), h)
    return bytes(out)


def delimiter(codec, main):
    if codec == sorvel.H264:
        return bytes.fromhex("0000000109F0")
    tid_plus1 = 1
    for _, header in units(main):
        if header + 1 < len(main) and (main[header] >> 1) & 0x3F <= 31:
            tid_plus1 = main[header + 1] & 7 or 1
            break
    return bytes.fromhex("0000000146") + bytes([tid_plus1]) + b"\x50"


def starts_with_delimiter(codec, main):
    found = units(main)
    if not found or found[0][1] >= len(main):
        return False
    b = main[found[0][1]]
    return (b & 0x1F) == 9 if codec == sorvel.H264 else (b >> 1) & 0x3F == 35


def check_round_trip(parser, muxer, codec, main, emb, desc):
    rows, form, param = desc if desc is not None else (None, 0, 0)
    out = muxer.mux(main, emb, rows, form, param)
    r = parser.process(out, codec)
    want_emb = expected_embedded(codec, emb or b"")
    assert r.embedded == want_emb
    assert r.embedded_valid == bool(want_emb)
    want_main = main
    if muxer.aud == "always" and not starts_with_delimiter(codec, main):
        want_main = delimiter(codec, main) + main
    assert r.main == want_main
    if desc is None:
        assert r.description.channel_num == 0 and len(r.description.rows) == 0
    else:
        d = r.description
        assert (d.channel_num, d.desc_ext, d.desc_param) == (1, form, param)
        want = np.zeros((len(rows), 6), dtype=np.int32)
        for i, row in enumerate(rows):
            want[i, :4] = row[:4]
            if form:
                want[i, 4:] = row[4:6]
        assert np.array_equal(np.asarray(d.rows, dtype=np.int32).reshape(-1, 6), want)


# --- strategies: bytes biased to zeros and 1 to 3 (start code look-alikes,
# escape patterns), units of 1 byte, of nothing and of 64 KiB ---

def body(draw, n):
    rnd = random.Random(draw(st.integers(0, 2 ** 32 - 1)))
    zeros = draw(st.integers(0, 9))
    out = bytearray(n)
    for i in range(n):
        r = rnd.randrange(16)
        out[i] = 0 if r < zeros else r - zeros + 1 if r < zeros + 3 else rnd.randrange(256)
    return bytes(out)


def start_code(draw):
    return b"\x00" * draw(st.sampled_from([2, 2, 3, 3, 4])) + b"\x01"


@st.composite
def embedded_units(draw, codec):
    h = hdr_len(codec)
    out = bytearray()
    for _ in range(draw(st.sampled_from([0, 1, 1, 1, 2, 3, 8]))):
        n = draw(st.one_of(st.integers(0, 40), st.just(0), st.integers(250, 600), st.just(65536)))
        if codec == sorvel.H264:
            header = bytes([draw(st.integers(1, 0x7F))])
        elif draw(st.integers(0, 9)) == 0:
            header, h = b"\x26", 1
        else:
            header = bytes([draw(st.integers(0, 0x7F)), draw(st.integers(1, 7))])
        unit = escape(header + body(draw, n), hdr_len(codec))
        odd = draw(st.sampled_from([b"", b"", b"", b"", b"\x00\x00\x03", b"\x00\x00\x03\x44\x11"]))
        out += start_code(draw) + unit + odd
        h = hdr_len(codec)
    if draw(st.integers(0, 6)) == 0:
        out += b"\x00\x00"
    return bytes(out)


@st.composite
def main_units(draw, codec):
    h265 = codec == sorvel.H265
    tid = draw(st.integers(1, 3))
    out = bytearray()

    def add(kind, payload):
        header = bytes([kind << 1, tid]) if h265 else bytes([(0 if kind in (6, 9) else 0x60) | kind])
        out.extend(start_code(draw) + escape(header + payload, 2 if h265 else 1))

    def nonzero_end(b):
        return b if b and b[-1] else b + b"\x80"

    if draw(st.booleans()):
        add(35 if h265 else 9, b"\x50" if h265 else b"\xf0")
    if draw(st.booleans()):
        if h265:
            add(32, nonzero_end(body(draw, draw(st.integers(1, 20)))))
        add(33 if h265 else 7, nonzero_end(body(draw, draw(st.integers(1, 20)))))
        add(34 if h265 else 8, nonzero_end(body(draw, draw(st.integers(1, 8)))))
    for _ in range(draw(st.integers(0, 2))):
        rest = body(draw, draw(st.integers(0, 12)))
        add(39 if h265 else 6, bytes([draw(st.integers(0, 249)), len(rest)]) + rest + b"\x80")
    for k in range(draw(st.integers(1, 3))):
        kind = draw(st.sampled_from([1, 19, 21] if h265 else [1, 5]))
        first = draw(st.integers(0x80, 0xFF)) if k == 0 else draw(st.integers(1, 0x7F))
        add(kind, nonzero_end(bytes([first]) + body(draw, draw(st.integers(0, 60)))))
    return bytes(out)


@st.composite
def descriptions(draw):
    if draw(st.integers(0, 2)) == 0:
        return None
    form = draw(st.sampled_from([0, 0, 1, 0x5A]))
    n = draw(st.one_of(st.integers(0, 8), st.integers(8, 255)))
    rnd = random.Random(draw(st.integers(0, 2 ** 32 - 1)))
    rows = [tuple(rnd.randrange(65536) for _ in range(4)) + tuple(rnd.randrange(256) for _ in range(2))
            for _ in range(n)]
    as_array = draw(st.booleans())
    return (np.array(rows, dtype=np.int64).reshape(-1, 6) if as_array else rows), form, draw(st.integers(0, 255))


@st.composite
def cases(draw):
    codec = draw(st.sampled_from([sorvel.H264, sorvel.H265]))
    return codec, draw(st.sampled_from(AUDS)), draw(main_units(codec)), draw(embedded_units(codec)), \
        draw(descriptions())


@pytest.fixture(scope="module")
def tools(library):
    parser = sorvel.Parser(library)
    muxers = {(c, a): sorvel.Muxer(c, a, library=library) for c in (sorvel.H264, sorvel.H265) for a in AUDS}
    yield parser, muxers
    parser.close()
    for m in muxers.values():
        m.close()


@pytest.mark.filterwarnings("ignore::sorvel.LibraryWarning")  # MAXMIXSIZE, for the 64 KiB units
@settings(max_examples=300, **BOUNDED)
@given(case=cases())
def test_split_gives_back_what_was_muxed(tools, case):
    parser, muxers = tools
    codec, aud, main, emb, desc = case
    check_round_trip(parser, muxers[codec, aud], codec, main, emb or None, desc)


def test_kept_regressions(tools):
    parser, muxers = tools
    with open(os.path.join(REPO, "tests", "data", "mux_regressions.jsonl"), encoding="utf-8") as f:
        kept = [json.loads(line) for line in f if line.strip()]
    assert len(kept) >= 4
    for case in kept:
        codec = sorvel.H265 if case["codec"] == "h265" else sorvel.H264
        desc = None
        if "desc" in case:
            d = case["desc"]
            desc = ([tuple(r) + (0,) * (6 - len(r)) for r in d["rows"]], d["desc_ext"], d["desc_param"])
        for aud in AUDS:
            check_round_trip(parser, muxers[codec, aud], codec, bytes.fromhex(case["main"]),
                             bytes.fromhex(case["embedded"]), desc)


def test_rows_as_lists_and_arrays_code_alike(tools):
    _, muxers = tools
    m = muxers[sorvel.H264, "auto"]
    main = bytes.fromhex("00000001658884")
    rows = [(1, 2, 3, 4), (65535, 0, 7, 8)]
    for form, array in ((0, np.array(rows, dtype=np.uint16)), (1, np.array([r + (9, 10) for r in rows]))):
        listed = [tuple(int(v) for v in r) for r in array]
        assert m.mux(main, None, array, form) == m.mux(main, None, listed, form)


@pytest.mark.parametrize("call, code", [
    (lambda m: m.mux(bytes.fromhex("00000001658884"), None, [(0, 0, 0, 0)] * 256), sorvel.MuxErrorCode.DESC_ROWS),
    (lambda m: m.mux(bytes.fromhex("00000001658884"), None, [(65536, 0, 0, 0)]), sorvel.MuxErrorCode.DESC_VALUE),
    (lambda m: m.mux(bytes.fromhex("00000001658884"), None, [(1, 2, 3, 4, 256, 0)], 1),
     sorvel.MuxErrorCode.DESC_VALUE),
    (lambda m: m.mux(bytes.fromhex("0000000167420A"), bytes.fromhex("00000001419A")), sorvel.MuxErrorCode.NO_SLICE),
    (lambda m: m.mux(b"", bytes.fromhex("00000001419A")), sorvel.MuxErrorCode.NO_SLICE),
    (lambda m: m.mux(bytes.fromhex("FB0500000001658884"), None), sorvel.MuxErrorCode.NO_START_CODE),
])
def test_refusals_raise_their_code(library, call, code):
    with sorvel.Muxer("h264", library=library) as m:
        with pytest.raises(sorvel.MuxError) as e:
            call(m)
        assert e.value.code == code
        assert m.mux(bytes.fromhex("00000001658884")) == bytes.fromhex("00000001658884")  # usable after


def test_return_codes_mirror_the_header():
    with open(os.path.join(REPO, "include", "sorvel_mux.h"), encoding="utf-8") as f:
        text = f.read()
    defines = dict(re.findall(r"#define SORVEL_MUX_ERR_(\w+) \((-\d+)\)", text))
    assert {name: int(v) for name, v in defines.items()} == {e.name: e.value for e in sorvel.MuxErrorCode}
    assert "(-5)" in str(sorvel.MuxError(-5)) and sorvel.MuxError(-99).code == -99


def test_records_match_the_header_layout():
    from sorvel import _mux
    sizes = {"_Options": 8, "_AU": 16, "_Desc": 16, "_Result": 56}
    for name, size in sizes.items():
        assert ctypes.sizeof(getattr(_mux, name)) == size, name
    assert _mux._Result.carried_before.offset == 51 and _mux._Desc.rows.offset == 8


def test_bad_options(library):
    for kwargs in ({"aud": "sometimes"}, {"start_code_len": 5}):
        with pytest.raises(ValueError):
            sorvel.Muxer("h264", library=library, **kwargs)
    with pytest.raises(ValueError):
        sorvel.Muxer("vp9", library=library)


@pytest.mark.parametrize("codec", ["h264", "h265"])
def test_mux_file_writes_what_the_command_writes(tmp_path, library, codec):
    tool = setting("SORVEL_TEST_TOOL")
    sample = os.path.join(REPO, "samples", "sample." + codec[1:])
    parts = tmp_path / "parts"
    subprocess.run([tool, "split", "-q", sample, "-o", str(parts)], check=True)
    ext = codec[1:]
    main, emb, desc = parts / ("main." + ext), parts / ("embedded." + ext), parts / "desc.jsonl"
    for aud in ("auto", "always"):
        ours, theirs = tmp_path / ("py-%s.%s" % (aud, ext)), tmp_path / ("tool-%s.%s" % (aud, ext))
        frames = sorvel.mux_file(str(main), str(emb), str(desc), str(ours), aud=aud, library=library)
        subprocess.run([tool, "mux", "-q", "-y", "--main", str(main), "--embedded", str(emb), "--desc", str(desc),
                        "--aud", aud, "-o", str(theirs)], check=True)
        assert frames > 0
        assert ours.read_bytes() == theirs.read_bytes()
    with pytest.raises(ValueError):
        # The sample has as many access units as its embedded stream: a
        # longer embedded stream is refused, as by the command.
        sorvel.mux_file(str(main), str(emb) + ".twice" if _doubled(emb) else str(emb), None, str(tmp_path / "x"),
                        codec=codec, library=library)


def _doubled(path):
    with open(str(path), "rb") as f:
        data = f.read()
    with open(str(path) + ".twice", "wb") as f:
        f.write(data + data)
    return True


@settings(max_examples=4, **BOUNDED)
@given(data=st.data())
@pytest.mark.parametrize("codec", ["h264", "h265"])
def test_mux_output_passes_trace_headers(tmp_path_factory, encoded, library, codec, data):
    """Real encoder output with random carriage: FFmpeg reads every unit
    (the SEI units too) without a warning."""
    c = sorvel.codec_of(codec)
    aud = data.draw(st.sampled_from(AUDS))
    path = tmp_path_factory.mktemp("trace") / ("muxed." + codec)
    with open(encoded[codec], "rb") as f:
        stream = f.read()
    with sorvel.Muxer(c, aud, library=library) as m, open(path, "wb") as out:
        for au in sorvel.access_units(stream, c):
            out.write(m.mux(au, data.draw(embedded_units(c)) or None, *(data.draw(descriptions()) or (None,))))
    run = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-v", "warning", "-f", "hevc" if c else "h264",
                          "-i", str(path), "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""


def test_pyav_example_writes_a_playable_mp4_with_its_boxes(tmp_path, library):
    """examples/python/boxes_mp4.py: PyAV encodes, sorvel.Muxer attaches the
    boxes, PyAV writes and decodes the MP4, split_file reads the boxes."""
    pytest.importorskip("av", reason="PyAV (python3-av) is not installed")
    package_dir = os.path.dirname(os.path.dirname(os.path.abspath(sorvel.__file__)))
    env = dict(os.environ, PYTHONPATH=package_dir, PYTHONDONTWRITEBYTECODE="1")
    if library:
        env["SORVEL_LIBRARY"] = library
    out = tmp_path / "boxes.mp4"
    run = subprocess.run([sys.executable, os.path.join(REPO, "examples", "python", "boxes_mp4.py"), str(out)],
                         env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "frames decoded 24, boxes written 24, read back 24"
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames",
                            "-of", "csv=p=0", str(out)], capture_output=True, text=True, timeout=60)
    assert probe.stdout.strip() == "24"
