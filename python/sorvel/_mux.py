"""The write side through ctypes onto libSorvelMux (sorvel_mux.h).

    with sorvel.Muxer("h264", aud="auto") as m:
        out.write(m.mux(main_au, embedded_au, rows=[(1, 2, 3, 4)]))
"""
from __future__ import annotations

import ctypes
import enum
import json
import os
from typing import Any, Dict, Iterable, List, Optional, Tuple, Union

from . import _native
from .annexb import CodecLike, access_units, codec_of

ABI = 0
LIBRARY_ENV = "SORVEL_MUX_LIBRARY"
DESC_COLS = 6
DESC_MAX_ROWS = 255

_AUD = {"auto": 0, "always": 1, "never": 2}


class MuxErrorCode(enum.IntEnum):
    """Return codes of libSorvelMux, as sorvel_mux.h lists them.

    >>> MuxErrorCode(-3).name
    'NO_SLICE'
    """
    INVALID_ARG = -1
    ALLOC = -2
    NO_SLICE = -3
    DESC_ROWS = -4
    DESC_VALUE = -5
    UNIT_TOO_LARGE = -6
    AU_TOO_LARGE = -7
    NULL_HANDLE = -8
    NO_START_CODE = -9


_TEXT = {MuxErrorCode.INVALID_ARG: "invalid argument",
         MuxErrorCode.ALLOC: "the output buffer could not grow",
         MuxErrorCode.NO_SLICE: "the main access unit holds no slice",
         MuxErrorCode.DESC_ROWS: "a description of more than 255 rows",
         MuxErrorCode.DESC_VALUE: "a description value out of range",
         MuxErrorCode.UNIT_TOO_LARGE: "an embedded unit too large for an access unit",
         MuxErrorCode.AU_TOO_LARGE: "the access unit out would be too large",
         MuxErrorCode.NULL_HANDLE: "null handle",
         MuxErrorCode.NO_START_CODE: "the main access unit does not begin with a start code"}


class MuxError(Exception):
    """A negative return code of libSorvelMux; `code` is a MuxErrorCode.

    >>> MuxError(-4).code
    <MuxErrorCode.DESC_ROWS: -4>
    """

    def __init__(self, code: int) -> None:
        try:
            self.code: Union[MuxErrorCode, int] = MuxErrorCode(code)
        except ValueError:
            self.code = code
        super().__init__("%s (%d)" % (_TEXT.get(self.code, "failure"), code))


class _Options(ctypes.Structure):
    _fields_ = [("codec", ctypes.c_uint8), ("aud", ctypes.c_uint8), ("start_code_len", ctypes.c_uint8),
                ("flags", ctypes.c_uint8), ("max_au_size", ctypes.c_uint32)]


class _AU(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("size", ctypes.c_size_t)]


class _Desc(ctypes.Structure):
    _fields_ = [("channel_num", ctypes.c_uint8), ("desc_ext", ctypes.c_uint8), ("desc_param", ctypes.c_uint8),
                ("row_count", ctypes.c_int32), ("rows", ctypes.c_void_p)]


class _Result(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("size", ctypes.c_size_t), ("delimiter_size", ctypes.c_size_t),
                ("main_ahead", ctypes.c_size_t), ("carriage_size", ctypes.c_size_t), ("units", ctypes.c_uint32),
                ("odd_escapes", ctypes.c_uint32), ("description", ctypes.c_uint8),
                ("delimiter_kept", ctypes.c_uint8), ("delimiter_inserted", ctypes.c_uint8),
                ("carried_before", ctypes.c_uint8)]


def _names() -> List[str]:
    return _native.library_names("SorvelMux", ABI)


def _in_dir(directory: str) -> Optional[str]:
    return _native.library_in(directory, _names())


def candidates(path: Union[None, str, "os.PathLike[str]"] = None) -> List[str]:
    """Where libSorvelMux is looked for: `path` (a file, or a directory,
    such as the one given for libSorvel) alone when given, else
    $SORVEL_MUX_LIBRARY alone, else beside the libSorvel the package finds
    ($SORVEL_LIBRARY, the package's directory, a CMake install's library
    directory), then the dynamic loader's search.

    >>> candidates("/opt/lib/libSorvelMux.so.0")
    ['/opt/lib/libSorvelMux.so.0']
    """
    def named(p: Union[str, "os.PathLike[str]"]) -> str:
        p = os.fspath(p)
        if os.path.isdir(p):
            return _in_dir(p) or os.path.join(p, _names()[0])
        # A libSorvel file names its directory.
        if os.path.basename(p).startswith(("libSorvel.", "Sorvel.")):
            return _in_dir(os.path.dirname(p) or ".") or os.path.join(os.path.dirname(p), _names()[0])
        return p

    if path is not None:
        return [named(path)]
    if os.environ.get(LIBRARY_ENV):
        return [named(os.environ[LIBRARY_ENV])]
    found = []
    for parser_lib in _native.candidates():
        directory = os.path.dirname(parser_lib)
        if directory:
            lib = _in_dir(directory)
            if lib and lib not in found:
                found.append(lib)
    found.append(_names()[0])
    if len(found) == 1:
        import ctypes.util  # only here: it may run the compiler's tools
        system = ctypes.util.find_library("SorvelMux")
        if system:
            found.append(system)
    return found


def load(path: Union[None, str, "os.PathLike[str]"] = None) -> Tuple[ctypes.CDLL, str]:
    """Loads libSorvelMux and declares its three functions: (cdll, path)."""
    errors = []
    for candidate in candidates(path):
        try:
            lib = ctypes.CDLL(candidate)
        except OSError as e:
            errors.append(str(e))
            continue
        lib.sorvel_mux_open.argtypes = [ctypes.POINTER(_Options), ctypes.POINTER(ctypes.c_void_p)]
        lib.sorvel_mux_open.restype = ctypes.c_int32
        lib.sorvel_mux_process.argtypes = [ctypes.c_void_p, ctypes.POINTER(_AU), ctypes.POINTER(_AU),
                                           ctypes.POINTER(_Desc), ctypes.POINTER(_Result)]
        lib.sorvel_mux_process.restype = ctypes.c_int32
        lib.sorvel_mux_close.argtypes = [ctypes.c_void_p]
        lib.sorvel_mux_close.restype = ctypes.c_int32
        return lib, candidate
    raise OSError("libSorvelMux not found; tried: " + "; ".join(errors))


def _pointer(data: Any) -> Tuple[int, int, Any]:
    """(address, size, keep-alive) of bytes-like data, without a copy where
    the buffer is writable or bytes."""
    if isinstance(data, bytes):
        keep = ctypes.c_char_p(data)
        return ctypes.cast(keep, ctypes.c_void_p).value or 0, len(data), keep
    view = memoryview(data).cast("B")
    if view.readonly:
        b = view.tobytes()
        keep = ctypes.c_char_p(b)
        return ctypes.cast(keep, ctypes.c_void_p).value or 0, len(b), (keep, b)
    array = (ctypes.c_uint8 * len(view)).from_buffer(view)
    return ctypes.addressof(array), len(view), (array, view)


def _rows_array(rows: Any, form: int) -> Tuple[int, Any]:
    """rows (a sequence of 4 or 6 values each, or a NumPy array of shape
    (n, 4) or (n, 6)) as n int32 rows of six, and n."""
    n = len(rows)
    if n > DESC_MAX_ROWS:
        raise MuxError(MuxErrorCode.DESC_ROWS)
    table = (ctypes.c_int32 * (DESC_COLS * max(n, 1)))()
    shape = getattr(rows, "shape", None)
    if shape is not None:
        import numpy
        a = numpy.asarray(rows)
        if a.ndim != 2 or a.shape[1] not in (4, 6):
            raise ValueError("rows must have 4 or 6 columns, not shape %r" % (a.shape,))
        if n:
            if a.min() < -2 ** 31 or a.max() > 2 ** 31 - 1:
                raise MuxError(MuxErrorCode.DESC_VALUE)
            full = numpy.zeros((n, DESC_COLS), dtype=numpy.int32)
            full[:, :a.shape[1]] = a
            ctypes.memmove(table, full.ctypes.data, full.nbytes)
        return n, table
    for r, row in enumerate(rows):
        values = list(row)
        if len(values) not in (4, 6):
            raise ValueError("row %d must hold 4 or 6 values, not %d" % (r, len(values)))
        for c, v in enumerate(values):
            v = int(v)
            if not -2 ** 31 <= v < 2 ** 31:
                raise MuxError(MuxErrorCode.DESC_VALUE)
            table[r * DESC_COLS + c] = v
    return n, table


class Muxer:
    """One libSorvelMux instance: puts an embedded access unit and a
    description into one SEI unit of each main access unit, where
    Parser.process and split_file read them back.

    codec: "h264"/"h265" or a Codec; aud: "auto" (none inserted), "always"
    (every access unit begins with a delimiter) or "never" (as auto), as
    `sorvel mux --aud`. A main access unit without a slice raises MuxError
    unless allow_no_slice (it then becomes a frame of carriage alone).

    >>> with Muxer("h264") as m:  # doctest: +SKIP
    ...     out = m.mux(main_au, embedded_au, rows=[(1, 2, 3, 4)])
    """

    def __init__(self, codec: CodecLike, aud: str = "auto", *, start_code_len: int = 4,
                 allow_no_slice: bool = False, library: Union[None, str, "os.PathLike[str]"] = None) -> None:
        self._handle: Optional[int] = None
        if aud not in _AUD:
            raise ValueError("aud must be auto, always or never, not %r" % (aud,))
        if start_code_len not in (3, 4):
            raise ValueError("start_code_len must be 3 or 4")
        self.codec = codec_of(codec)
        self.aud = aud
        self._lib, self.library_path = load(library)
        options = _Options(int(self.codec), _AUD[aud], start_code_len, 2 if allow_no_slice else 0, 0)
        handle = ctypes.c_void_p()
        code = self._lib.sorvel_mux_open(ctypes.byref(options), ctypes.byref(handle))
        if code != 0:
            raise MuxError(code)
        self._handle = handle.value
        self._result = _Result()
        self._desc = _Desc()
        #: What the last mux() did: units carried, odd escapes, delimiters.
        self.last: Dict[str, Any] = {}

    def mux(self, main_au: Any, embedded_au: Any = None, rows: Any = None, form: int = 0, parameter: int = 0,
            channel_num: int = 1) -> bytes:
        """The access unit out: `main_au` (Annex B, bytes-like) with the
        carriage of `embedded_au` (Annex B, or None) and, when `rows` is not
        None, a description of those rows (a list of tuples of 4 or 6
        values, or a NumPy array of shape (n, 4) or (n, 6)); `form` is
        desc_ext (0: four 16-bit values a row; else two bytes more) and
        `parameter` desc_param. Raises MuxError for what the library
        refuses (more than 255 rows, a value out of range, no slice, ...).
        """
        if self._handle is None:
            raise ValueError("the Muxer is closed")
        if not (0 <= form <= 255 and 0 <= parameter <= 255 and 0 <= channel_num <= 255):
            raise ValueError("form, parameter and channel_num are bytes (0 to 255)")
        m_addr, m_size, m_keep = _pointer(main_au)
        main = _AU(m_addr, m_size)
        emb_p = None
        if embedded_au is not None:
            e_addr, e_size, e_keep = _pointer(embedded_au)
            emb = _AU(e_addr, e_size)
            emb_p = ctypes.byref(emb)
        desc_p = None
        if rows is not None:
            n, table = _rows_array(rows, form)
            self._desc.channel_num, self._desc.desc_ext, self._desc.desc_param = channel_num, form, parameter
            self._desc.row_count = n
            self._desc.rows = ctypes.addressof(table)
            desc_p = ctypes.byref(self._desc)
        r = self._result
        code = self._lib.sorvel_mux_process(self._handle, ctypes.byref(main), emb_p, desc_p, ctypes.byref(r))
        if code != 0:
            raise MuxError(code)
        self.last = {"units": r.units, "odd_escapes": r.odd_escapes, "description": bool(r.description),
                     "delimiter_inserted": bool(r.delimiter_inserted), "delimiter_kept": bool(r.delimiter_kept),
                     "carried_before": bool(r.carried_before)}
        return ctypes.string_at(r.data, r.size) if r.size else b""

    def close(self) -> None:
        if self._handle is not None:
            self._lib.sorvel_mux_close(self._handle)
            self._handle = None

    def __enter__(self) -> "Muxer":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


def _read_descs(path: Union[str, "os.PathLike[str]"]) -> Iterable[dict]:
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.strip():
                try:
                    yield json.loads(line)
                except ValueError as e:
                    raise ValueError("%s:%d: %s" % (os.fspath(path), number, e)) from None


def _codec_of_file(path: Any) -> Any:
    """The codec of a main stream path: its extension, else its first NAL
    unit headers."""
    from . import _EXTENSIONS, detect_codec
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise ValueError("pass codec= for a main stream that is no path")
    name = os.fsdecode(path)
    ext = os.path.splitext(name)[1].lower()
    if ext in _EXTENSIONS:
        return _EXTENSIONS[ext]
    with open(name, "rb") as f:
        found = detect_codec(f.read(1 << 16))
    if found is None:
        raise ValueError("%s: the codec follows neither from the name nor from the data (pass codec=)" % name)
    return found


def mux_file(main: Any, embedded: Any, desc: Any = None, out: Any = None, *, codec: Optional[CodecLike] = None,
             aud: str = "auto", pad: bool = False, cut: bool = False,
             library: Union[None, str, "os.PathLike[str]"] = None) -> int:
    """As `sorvel mux --main MAIN --embedded EMBEDDED [--desc DESC] -o OUT`
    on raw Annex B streams: access unit i of `embedded` and the description
    line of frame i (JSON Lines as `sorvel split --desc` writes them) go
    into access unit i of `main`. The two streams must have the same number
    of access units unless `pad` (main access units past the embedded
    stream's end go out without carriage) or `cut` (stop at the shorter).
    `out` is a path or a binary file object. Returns the frames written.

    >>> mux_file("main.264", "embedded.264", "desc.jsonl", "out.264")  # doctest: +SKIP
    48
    """
    if pad and cut:
        raise ValueError("pad excludes cut")
    if codec is None:
        codec = _codec_of_file(main)
    codec = codec_of(codec)
    descs = iter(_read_descs(desc)) if desc is not None else iter(())
    pending = next(descs, None)
    own = isinstance(out, (str, bytes, os.PathLike))
    sink = open(out, "wb") if own else out
    frames = 0
    try:
        with Muxer(codec, aud, allow_no_slice=True, library=library) as m:
            emb_units = access_units(embedded, codec)
            for main_au in access_units(main, codec):
                emb_au = next(emb_units, None)
                if emb_au is None and not pad:
                    if cut:
                        break
                    raise ValueError("the embedded stream has %d access units, the main stream more "
                                     "(pad or cut)" % frames)
                rows = None
                form = parameter = 0
                channel = 1
                if pending is not None and pending.get("frame") == frames:
                    rows = pending.get("rows", [])
                    form = pending.get("desc_ext", 0)
                    parameter = pending.get("desc_param", 0)
                    channel = pending.get("channel_num", 1)
                    pending = next(descs, None)
                sink.write(m.mux(main_au, emb_au, rows, form, parameter, channel))
                frames += 1
            else:
                if not cut and next(emb_units, None) is not None:
                    raise ValueError("the embedded stream has more access units than the main stream's %d "
                                     "(cut stops at the shorter one)" % frames)
        if pending is not None and not cut:
            raise ValueError("a description for frame %s is past the last frame (%d)"
                             % (pending.get("frame"), frames - 1))
    finally:
        if own:
            sink.close()
    return frames
