import ctypes
import io
import json
import os
import re
import shutil
import subprocess
import warnings

import pytest

import sorvel
from sorvel import _native
from conftest import REPO, THIRDPARTY, setting
import mux


def h(text):
    return bytes.fromhex(text)


# --- the records and constants mirror the header ---------------------------

def header_text():
    prefix = os.environ.get("SORVEL_TEST_PREFIX")
    path = os.path.join(prefix, "include", "sorvel.h") if prefix else os.path.join(REPO, "include", "sorvel.h")
    with open(path, encoding="utf-8") as f:
        return f.read()


def test_records_match_header_layout():
    text = header_text()
    records = {"sorvel_frame": _native.Frame, "sorvel_out": _native.Out}
    checked = 0
    for rec, field, value in re.findall(r"offsetof\((\w+), (\w+)\) == (\d+)", text):
        assert getattr(records[rec], field).offset == int(value), (rec, field)
        checked += 1
    for rec, value in re.findall(r"sizeof\((\w+)\) == (\d+)", text):
        assert ctypes.sizeof(records[rec]) == int(value), rec
        checked += 1
    if ctypes.sizeof(ctypes.c_void_p) == 8:
        assert checked >= 10


def test_constants_match_header():
    defines = dict(re.findall(r"#define (\w+) \(?(-?\d+)\)?", header_text()))
    for name, value in (("MAXMIXSIZE", _native.MAXMIXSIZE), ("SORVEL_CHANNEL_SLOTS", _native.CHANNEL_SLOTS),
                        ("SORVEL_DESC_ROWS", _native.DESC_ROWS), ("SORVEL_DESC_COLS", _native.DESC_COLS),
                        ("SORVEL_CODEC_H264", sorvel.H264), ("SORVEL_CODEC_H265", sorvel.H265),
                        ("SORVEL_ERR_NO_START_CODE", _native.ERR_NO_START_CODE),
                        ("SORVEL_ERR_ALLOC", _native.ERR_ALLOC),
                        ("SORVEL_ERR_INVALID_ARG", _native.ERR_INVALID_ARG)):
        assert int(defines[name]) == value, name


def test_loaded_library_soname_is_the_mirrored_abi(library):
    with sorvel.Parser(library) as p:
        path = os.path.realpath(p.library_path) if os.sep in p.library_path else None
    if path is None:
        pytest.skip("library came from the loader's search")
    dump = subprocess.run(["objdump", "-p", path], check=True, capture_output=True, text=True).stdout
    assert re.search(r"SONAME\s+libSorvel\.so\.%d\b" % _native.ABI, dump)


# --- one frame through the binding ------------------------------------------

FRAMES = [
    # name, codec, frame, main, embedded, (channel_num, desc_ext, desc_param, rows)
    ("type 251 unit", "h264", "00000001 06 FB 05 419A216C40 80 000001 6588",
     "000001 6588", "00000001 419A216C40", (0, 0, 0, [])),
    ("type 255, three-byte start code", 0, "00000001 06 FF00 05 4124216C40 80 000001 419A",
     "000001 419A", "000001 4124216C40", (0, 0, 0, [])),
    ("h265 type 255 pair", "hevc",
     "00000001 4E01 FF00 06 2601AF09405C FF00 05 020150217C 80 000001 2601AF",
     "000001 2601AF", "00000001 2601AF09405C 000001 020150217C", (0, 0, 0, [])),
    ("ten-byte row", sorvel.H264, "000001 06 FA 0E 00 05 33 01 ABCD 0001 1234 FFFE 99 88 80 000001 65",
     "000001 65", "", (0, 5, 0x33, [[43981, 1, 4660, 65534, 153, 136]])),
    ("eight-byte rows", "h264",
     "000001 06 FA 14 01 00 77 02 0102030405060708 1020304050607081 80 00000001 4188",
     "00000001 4188", "", (1, 0, 0x77, [[0x102, 0x304, 0x506, 0x708, 0, 0], [0x1020, 0x3040, 0x5060, 0x7081, 0, 0]])),
    ("emulation prevention both ways", "h264",
     "000001 06 FB 0A 419A00000301220000030005 80 000001 65",
     "000001 65", "00000001 419A00000301220000030005", (0, 0, 0, [])),
    ("every unit an SEI unit", "h264", "000001 06 FB 01 41 80", "", "00000001 41", (0, 0, 0, [])),
]


@pytest.mark.parametrize("use_numpy", [False, True])
@pytest.mark.parametrize("name,codec,frame,main,emb,desc", FRAMES, ids=[f[0] for f in FRAMES])
def test_process_one_frame(library, use_numpy, name, codec, frame, main, emb, desc):
    if use_numpy and sorvel._numpy() is None:
        pytest.skip("NumPy is not importable")
    with sorvel.Parser(library, numpy=use_numpy) as p:
        r = p.process(h(frame), codec)
    assert r.main == h(main)
    assert r.embedded == h(emb)
    assert r.main_valid is True
    assert r.embedded_valid is bool(emb)
    d = r.description
    rows = d.rows.tolist() if use_numpy else d.rows
    assert (d.channel_num, d.desc_ext, d.desc_param, rows) == desc
    if use_numpy:
        assert d.rows.dtype.name == "int32" and d.rows.shape == (len(desc[3]), 6)
    else:
        assert all(type(v) is int for row in rows for v in row)


def test_results_survive_the_next_frame(library):
    with sorvel.Parser(library, numpy=False) as p:
        first = p.process(h(FRAMES[0][2]), 0)
        p.process(h(FRAMES[4][2]), 0)
    assert first.main == h(FRAMES[0][3]) and first.embedded == h(FRAMES[0][4])


def test_frame_longer_than_buffers(library, capfd):
    # The library grows its buffers and says so: a warning, not a line on
    # the program's standard output.
    body = bytes([0x11]) * (sorvel.MAXMIXSIZE + 10)
    frame = h("00000001 06 FB 02 4188 80 000001 65") + body
    with sorvel.Parser(library) as p:
        with pytest.warns(sorvel.LibraryWarning) as caught:
            r = p.process(bytearray(frame), "h264")
        small = p.process(h(FRAMES[1][2]), 0)
    assert r.main == h("000001 65") + body
    assert r.embedded == h("00000001 4188")
    assert small.embedded == h(FRAMES[1][4])
    assert [str(w.message) for w in caught] == ["WARNNING:MAXMIXSIZE is not enough, realloc buffers!!!"]
    assert caught[0].filename == __file__
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("frame", [b"", b"\x01\x02\x00\x01", h("0001 06 FB")])
def test_frame_without_start_code_raises(library, frame):
    with sorvel.Parser(library) as p:
        with pytest.raises(sorvel.Error) as e, pytest.warns(sorvel.LibraryWarning):
            p.process(frame, "h264")
        assert e.value.code is sorvel.ErrorCode.NO_START_CODE
        assert p.process(h(FRAMES[0][2]), 0).main == h(FRAMES[0][3])


@pytest.mark.parametrize("codec", [2, -1, "vp9", None, 1.5, 1.0, True, "", "h.264"])
def test_unknown_codec_is_refused(library, codec, tmp_path):
    with sorvel.Parser(library) as p:
        with pytest.raises(ValueError):
            p.process(h(FRAMES[0][2]), codec)
    with pytest.raises(ValueError):
        sorvel.access_units(h(FRAMES[0][2]), codec)
    if codec is None:
        return  # split_file then takes the codec from the extension
    (tmp_path / "a.264").write_bytes(h(FRAMES[0][2]))
    with pytest.raises(ValueError):
        next(sorvel.split_file(tmp_path / "a.264", codec, library=library))


# Two pictures when read as H.264; read as H.265 both units are openers
# (types 50 and 32) and there is no slice, so one access unit.
@pytest.mark.parametrize("name,codec", [(0, 0), (1, 1), (sorvel.Codec.H264, 0), (sorvel.Codec.H265, 1), (sorvel.H264, 0),
                                        ("h264", 0), ("AVC", 0), ("avc", 0), ("H264", 0),
                                        ("h265", 1), ("HEVC", 1), ("hevc", 1), ("264", 0), ("265", 1)])
def test_codec_names(library, name, codec):
    stream = h("00000001 6588 00000001 419A")
    assert sorvel.codec_of(name) is sorvel.Codec(codec)
    assert len(list(sorvel.access_units(stream, name))) == (2 if codec == sorvel.H264 else 1)
    with sorvel.Parser(library) as p:
        assert p.process(h(FRAMES[2][2]), name).embedded == (h(FRAMES[2][4]) if codec == sorvel.H265 else b"")


def test_closed_parser_is_refused(library):
    p = sorvel.Parser(library)
    with p:
        pass
    with pytest.raises(ValueError):
        p.process(h(FRAMES[0][2]), 0)
    p.close()


def test_parsers_on_separate_threads(library):
    import threading
    paths = [os.path.join(THIRDPARTY, "h264", "test_cif_P_CABAC_slice.264"), os.path.join(THIRDPARTY, "h265", "bbb.h265")]
    alone = [[r.main for r in sorvel.split_file(p, library=library)] for p in paths]
    together = [None, None]

    def run(i):
        together[i] = [r.main for r in sorvel.split_file(paths[i], library=library)]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert together == alone and all(alone)


# --- finding the library ------------------------------------------------------

def resolved(library):
    with sorvel.Parser(library) as p:
        return p.library_path


def test_explicit_file_and_directory(library):
    found = resolved(library)
    if os.sep not in found:
        pytest.skip("library came from the loader's search")
    assert resolved(found) == found
    assert os.path.realpath(resolved(os.path.dirname(found))) == os.path.realpath(found)


def test_missing_explicit_path_fails():
    with pytest.raises(OSError):
        sorvel.Parser("/nonexistent/libSorvel.so.0")


def bare_environment():
    """PATH alone, and the sanitizer runtimes a sanitized build's library needs."""
    keep = ("PATH", "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
    return {k: os.environ[k] for k in keep if k in os.environ}


def test_library_next_to_package(library, tmp_path):
    found = resolved(library)
    if os.sep not in found:
        pytest.skip("library came from the loader's search")
    pkg = tmp_path / "sorvel"
    shutil.copytree(os.path.dirname(sorvel.__file__), pkg, ignore=shutil.ignore_patterns("_libdir.txt", "__pycache__"))
    shutil.copy(found, pkg / os.path.basename(found))
    code = ("import sorvel; p = sorvel.Parser(); print(p.library_path); "
            "print(p.process(bytes.fromhex('00000001 06FB0141 80 00000165'), 0).embedded.hex())")
    out = subprocess.run(["/usr/bin/python3", "-c", code], cwd=tmp_path, check=True, capture_output=True,
                         text=True, env=bare_environment()).stdout.split()
    assert out == [str(pkg / os.path.basename(found)), "0000000141"]


def test_installed_package_finds_installed_library():
    prefix = os.environ.get("SORVEL_TEST_PREFIX")
    if not prefix:
        pytest.skip("not run against an install")
    prefix = os.path.realpath(prefix)
    assert os.path.realpath(sorvel.__file__).startswith(prefix + os.sep)
    path = resolved(None)
    assert os.path.realpath(path).startswith(os.path.join(prefix, "lib") + os.sep), path


# --- files: the Python splitter and the C hosts agree -------------------------

def run_c_host(host_c, codec, path, tmp_path):
    main, emb = tmp_path / "main.out", tmp_path / "emb.out"
    out = subprocess.run([host_c, codec, str(path), str(main), str(emb)], check=True,
                         capture_output=True, text=True).stdout
    return [l for l in out.splitlines() if l.startswith("frame ")], main.read_bytes(), emb.read_bytes()


def run_cpp_host(host_cpp, codec, path, tmp_path):
    emb = tmp_path / "emb_cpp.out"
    out = subprocess.run([host_cpp, codec, str(path), str(emb)], check=True, capture_output=True, text=True).stdout
    return [l for l in out.splitlines() if l.startswith(("frame ", "  "))], emb.read_bytes()


def c_lines(results):
    return ["frame %d: main %d, embedded %d, description rows %d"
            % (i, len(r.main), len(r.embedded), len(r.description.rows)) for i, r in enumerate(results)]


def cpp_lines(results):
    lines = []
    for i, r in enumerate(results):
        d = r.description
        lines.append("frame %d: channels %d, form %d, parameter %d, rows %d"
                     % (i, d.channel_num, d.desc_ext, d.desc_param, len(d.rows)))
        lines += ["  " + " ".join(str(v) for v in row) for row in d.rows]
    return lines


def compare_with_hosts(path, codec, library, host_c, host_cpp, tmp_path):
    # The hosts print the library's main stream, which strip_sei gives.
    results = list(sorvel.split_file(path, codec, library=library, numpy=False, strip_sei=True))
    lines, main, emb = run_c_host(host_c, codec, path, tmp_path)
    assert c_lines(results) == lines
    assert b"".join(r.main for r in results) == main
    assert b"".join(r.embedded for r in results) == emb
    cpp, emb_cpp = run_cpp_host(host_cpp, codec, path, tmp_path)
    assert cpp_lines(results) == cpp
    assert emb_cpp == emb
    return results


# Pictures per stream as ffprobe -count_frames gives them.
PICTURES = {
    "h264/BA1_FT_C.264": 299, "h264/CVFC1_Sony_C.jsv": 50, "h264/Cisco_Men_whisper_640x320_CABAC_Bframe_9.264": 9,
    "h264/MR1_BT_A.h264": 62, "h264/SVA_CL1_E.264": 50, "h264/cars_320x240.h264": 30,
    "h264/foreman.svc.264": 300, "h264/jm_1080p_allslice.264": 1, "h264/test-25fps-interlaced.h264": 250, "h264/test-25fps.h264": 250,
    "h264/test_cif_P_CABAC_slice.264": 300, "h265/bbb.h265": 60, "h265/bear.h265": 30, "h265/cars_320x240.h265": 30,
    "h265/counter.hvc": 252, "h265/h265-dsc-signed.h265": 30, "h265/seed-main-422-10bit.hevc": 2,
    "h265/seed-main10-yuv420p10.hevc": 2, "h265/seed-multi-slice-per-frame.hevc": 1, "h265/test-25fps.h265": 250,
}
STREAMS = sorted(os.path.join(c, f) for c in ("h264", "h265") for f in os.listdir(os.path.join(THIRDPARTY, c)))


@pytest.mark.parametrize("rel", STREAMS)
def test_access_units_are_pictures(rel):
    with open(os.path.join(THIRDPARTY, rel), "rb") as f:
        data = f.read()
    aus = list(sorvel.access_units(data, sorvel.H264 if rel.startswith("h264") else sorvel.H265))
    assert len(aus) == PICTURES[rel.replace(os.sep, "/")]
    assert b"".join(aus) == data


@pytest.mark.parametrize("rel", STREAMS)
def test_real_streams_pass_through_like_the_c_api(library, host_c, host_cpp, rel, tmp_path):
    codec = rel.split(os.sep)[0]
    path = os.path.join(THIRDPARTY, rel)
    results = compare_with_hosts(path, codec, library, host_c, host_cpp, tmp_path)
    with open(path, "rb") as f:
        data = f.read()
    # Nothing is carried in these streams: the main stream is every frame
    # without its leading SEI units, and nothing else comes out.
    assert b"".join(r.main for r in results) == b"".join(mux.strip_leading_sei(au, sorvel.codec_of(codec)) for au in
                                                         sorvel.access_units(data, sorvel.codec_of(codec)))
    assert not any(r.embedded or r.embedded_valid or r.description.channel_num for r in results)
    # Without strip_sei nothing of a stream without carriage goes.
    assert b"".join(r.main for r in sorvel.split_file(path, codec, library=library, numpy=False)) == data


def framemd5(path, codec):
    out = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f",
                          "h264" if codec == "h264" else "hevc", "-i", str(path), "-f", "framemd5", "-"],
                         check=True, capture_output=True, text=True).stdout
    return [l.split(",")[-1].strip() for l in out.splitlines() if not l.startswith("#")]


ROUND_TRIPS = [
    ("h264", "thirdparty:h264/test-25fps.h264", "encoded:h264"),
    ("h265", "thirdparty:h265/h265-dsc-signed.h265", "encoded:h265"),
    ("h264", "thirdparty:h264/BA1_FT_C.264", "thirdparty:h264/SVA_CL1_E.264"),
    ("h265", "thirdparty:h265/test-25fps.h265", "thirdparty:h265/bear.h265"),
]


@pytest.mark.parametrize("codec,main_src,emb_src", ROUND_TRIPS)
def test_round_trip(library, host_c, host_cpp, encoded, tmp_path, codec, main_src, emb_src):
    def source(where):
        kind, name = where.split(":")
        return encoded[name] if kind == "encoded" else os.path.join(THIRDPARTY, name)

    with open(source(main_src), "rb") as m, open(source(emb_src), "rb") as e:
        stream, want_main, want_emb, descs = mux.mux(m.read(), e.read(), sorvel.codec_of(codec))
    path = tmp_path / ("muxed." + codec)
    path.write_bytes(stream)
    results = compare_with_hosts(path, codec, library, host_c, host_cpp, tmp_path)
    assert b"".join(r.main for r in results) == want_main
    assert b"".join(r.embedded for r in results) == want_emb
    assert [(r.description.channel_num, r.description.desc_ext, r.description.desc_param, r.description.rows)
            for r in results] == descs
    emb_path = tmp_path / ("embedded." + codec)
    emb_path.write_bytes(want_emb)
    want_frames = framemd5(source(emb_src), codec)
    assert len(want_frames) > 0
    assert framemd5(emb_path, codec) == want_frames


def samples():
    listed = os.environ.get("SORVEL_TEST_SAMPLES")
    if listed:
        return listed.split(os.pathsep)
    d = os.path.join(REPO, "samples")
    return sorted(os.path.join(d, f) for f in os.listdir(d) if f.startswith("sample.")) if os.path.isdir(d) else []


@pytest.mark.parametrize("path", samples() or ["(no sample)"])
def test_sample(library, host_c, host_cpp, tmp_path, path):
    if not os.path.exists(path):
        setting("SORVEL_TEST_SAMPLES")
    codec = "h264" if path.endswith(".264") else "h265"
    results = compare_with_hosts(path, codec, library, host_c, host_cpp, tmp_path)
    assert any(r.embedded_valid for r in results)
    assert any(len(r.description.rows) for r in results)


def fields(r):
    d = r.description
    return (r.main, r.embedded, r.main_valid, r.embedded_valid, d.channel_num, d.desc_ext, d.desc_param,
            [[int(v) for v in row] for row in d.rows], type(d.rows).__name__)


def has_numpy():
    try:
        import numpy  # noqa: F401
        return True
    except ImportError:
        return False


@pytest.mark.parametrize("numpy", [False, True] if has_numpy() else [False])
def test_split_file_gives_what_process_gives_frame_by_frame(library, numpy, tmp_path):
    # Small frames run many to a batch, a long one (past the library's
    # buffers, which it grows and says so) in a batch of its own, between
    # them: every result and message as one process() call a frame gives it.
    with open(os.path.join(REPO, "samples", "sample.264"), "rb") as f:
        sample = f.read()
    body = bytes([0x88]) + bytes([0x11]) * (sorvel.MAXMIXSIZE + 10)
    long_frame = h("00000001 06 FB 02 4188 80 00000001 65") + body
    data = sample + long_frame + sample
    aus = [bytes(au) for au in sorvel.access_units(data, "h264")]
    assert long_frame in aus and len(aus) == 2 * aus.index(long_frame) + 1
    with sorvel.Parser(library, numpy=numpy) as p, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        want = [fields(p.process(au, "h264")) for au in aus]
        said = [str(w.message) for w in caught]
    assert any(w[7] for w in want) and any(w[3] for w in want)
    assert said == ["WARNNING:MAXMIXSIZE is not enough, realloc buffers!!!"]
    path = tmp_path / "s.264"
    path.write_bytes(data)
    for source in (str(path), io.BytesIO(data), (data[i:i + 4096] for i in range(0, len(data), 4096))):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = [fields(r) for r in sorvel.split_file(source, "h264", library=library, numpy=numpy)]
        assert got == want, source
        assert [str(w.message) for w in caught] == said, source


def visible(d):
    return d.channel_num or d.desc_ext or d.desc_param or len(d.rows)


@pytest.mark.parametrize("path", samples() or ["(no sample)"])
def test_tool_split_agrees(library, tmp_path, path):
    tool = setting("SORVEL_TEST_TOOL")
    if not os.path.exists(path):
        setting("SORVEL_TEST_SAMPLES")
    results = list(sorvel.split_file(path, library=library, numpy=False))
    subprocess.run([tool, "split", "-q", path, "-o", str(tmp_path)], check=True)
    ext = os.path.splitext(path)[1]
    assert (tmp_path / ("main" + ext)).read_bytes() == b"".join(r.main for r in results)
    assert (tmp_path / ("embedded" + ext)).read_bytes() == b"".join(r.embedded for r in results)
    with open(tmp_path / "desc.jsonl", encoding="utf-8") as f:
        listed = [json.loads(line) for line in f]
    want = [{"frame": i, "channel_num": d.channel_num, "desc_ext": d.desc_ext, "desc_param": d.desc_param,
             "rows": [row if d.desc_ext else row[:4] for row in d.rows]}
            for i, d in enumerate(r.description for r in results) if visible(d)]
    assert listed == want and want


def test_split_file_codec_from_extension(library, tmp_path):
    # Two H.264 slices, which read as H.265 units break none of its rules:
    # only the name tells.
    frame = h("00000001 0201 80 000001 0605")
    (tmp_path / "a.hevc").write_bytes(frame)
    (tmp_path / "a.bin").write_bytes(frame)
    [r] = sorvel.split_file(tmp_path / "a.hevc", library=library)
    assert r.main == frame
    with pytest.raises(ValueError, match="cannot tell the codec"):
        next(sorvel.split_file(tmp_path / "a.bin", library=library))
    # Without a name that tells, the first headers do (as for the tool).
    (tmp_path / "b.bin").write_bytes(h(FRAMES[2][2]))
    [r] = sorvel.split_file(tmp_path / "b.bin", library=library)
    assert r.embedded == h(FRAMES[2][4])
