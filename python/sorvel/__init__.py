"""Python access to libSorvel through ctypes.

    import sorvel
    with sorvel.Parser() as parser:
        result = parser.process(access_unit, sorvel.Codec.H264)
        result.main, result.embedded, result.description.rows

    for result in sorvel.split_file("stream.264"):   # or a file object, or chunks
        ...

The library's messages come as LibraryWarning warnings, never on standard
output.
"""
from __future__ import annotations

import bisect
import ctypes
import os
import struct
import warnings
from dataclasses import dataclass
from typing import Any, Dict, Iterator, List, Optional, Tuple, Union

from . import _messages, _native
from ._native import Codec, ErrorCode
from ._messages import LibraryWarning
from .annexb import (CodecLike, FileShrankWarning, SkippedBytesWarning, Source, access_units, codec_of, detect_codec,
                     headers_suggest_other_codec)
from . import annexb as _annexb
from ._main_stream import MIXED_UNIT_WARNING, MainStream as _MainStream, MixedUnitWarning
from ._mux import Muxer, MuxError, MuxErrorCode, mux_file

_NOT_LOADED = object()
_numpy_module: Any = _NOT_LOADED


def _numpy() -> Any:
    """NumPy, or None where it cannot be imported (rows stay lists); imported
    on first use only, as it takes longer than the rest of the package."""
    global _numpy_module
    if _numpy_module is _NOT_LOADED:
        try:
            import numpy
            _numpy_module = numpy
        except ImportError:
            _numpy_module = None
    return _numpy_module


def _project_version() -> str:
    try:
        from ._version import version
        return version
    except ImportError:
        pass
    # The source tree: the header beside the package holds the version.
    import re
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include", "sorvel.h")
    try:
        with open(header, encoding="utf-8") as f:
            parts = dict(re.findall(r"^#define SORVEL_VERSION_(MAJOR|MINOR|PATCH) (\d+)$", f.read(), re.M))
        return "%s.%s.%s" % (parts["MAJOR"], parts["MINOR"], parts["PATCH"])
    except (OSError, KeyError):
        return "0+unknown"


__version__ = _project_version()

__all__ = ["Codec", "ErrorCode", "H264", "H265", "Parser", "FrameResult", "Description", "Error",
           "LibraryWarning", "MixedUnitWarning", "MIXED_UNIT_WARNING", "SkippedBytesWarning", "FileShrankWarning",
           "split_file", "access_units", "codec_of", "detect_codec",
           "headers_suggest_other_codec", "MAXMIXSIZE", "__version__", "Muxer", "MuxError", "MuxErrorCode",
           "mux_file"]

H264 = Codec.H264
H265 = Codec.H265
MAXMIXSIZE = _native.MAXMIXSIZE

_EXTENSIONS = {".264": H264, ".h264": H264, ".avc": H264, ".jsv": H264, ".26l": H264,
               ".265": H265, ".h265": H265, ".hevc": H265, ".hvc": H265}

_ERROR_TEXT = {ErrorCode.NO_START_CODE: "no start code in the frame",
               ErrorCode.NULL_HANDLE: "null handle",
               ErrorCode.ALLOC: "frame buffers could not be obtained",
               ErrorCode.INVALID_ARG: "invalid argument"}


class Error(Exception):
    """A negative return code of sorvel_parse_process; `code` is an
    ErrorCode (a plain int for a code the package does not know).

    >>> Error(-1).code
    <ErrorCode.NO_START_CODE: -1>
    """

    code: Union[ErrorCode, int]

    def __init__(self, code: int) -> None:
        try:
            self.code = ErrorCode(code)
        except ValueError:
            self.code = code
        super().__init__("%s (%d)" % (_ERROR_TEXT.get(self.code, "failure"), code))


@dataclass
class Description:
    """The description carried with a frame.

    >>> Description(1, 0, 7, [[1, 2, 3, 4, 0, 0]]).rows[0][2]
    3
    """

    channel_num: int
    desc_ext: int
    desc_param: int
    # desc_count rows of six values: four 16-bit values and two bytes (0
    # when desc_ext is 0); lists, or an int32 array of shape (n, 6).
    rows: Any


@dataclass
class FrameResult:
    """What one access unit gives: the main and embedded streams' bytes,
    whether each was delivered, and the description.

    >>> r = FrameResult(b"main", b"", True, False, Description(0, 0, 0, []))
    >>> r.embedded_valid
    False
    """

    main: bytes
    embedded: bytes
    main_valid: bool
    embedded_valid: bool
    description: Description


class Parser:
    """One library instance. `library` is a path to the shared library or to
    its directory; without it $SORVEL_LIBRARY is used, else the library is
    searched next to this package, where an install put it, then by the
    dynamic loader. `numpy` chooses the form of description rows: None uses
    NumPy when it can be imported.

    Calls on one Parser must not overlap; separate Parsers share nothing and
    may run on separate threads (ctypes lets go of the GIL during a call).

    >>> with Parser() as p:  # doctest: +SKIP
    ...     p.process(bytes.fromhex("00000001 06 FB 01 41 80 000001 65"), "h264").embedded.hex()
    '0000000141'
    """

    def __init__(self, library: Union[None, str, "os.PathLike[str]"] = None, numpy: Optional[bool] = None) -> None:
        self._handle = None
        self._lib, self.library_path = _native.load(library)
        if numpy and _numpy() is None:
            raise ImportError("NumPy is not available")
        self._numpy = _numpy() if (numpy or numpy is None) else None
        self._out = _native.Out()
        self._frame = _native.Frame()
        # Called with arguments made once, of the types the header gives, and
        # no argtypes: ctypes then converts nothing on each call.
        self._process = self._lib["sorvel_parse_process"]
        self._process.restype = ctypes.c_int32
        self._frame_ref = ctypes.byref(self._frame)
        self._out_ref = ctypes.byref(self._out)
        self._bytes = memoryview(self._out).cast("B")
        # The embedded slot's first n rows, as a view of shape (n, 6), at n.
        self._rows: List[Any] = [None] * (_native.DESC_ROWS + 1)
        self._main = _Buffer()
        self._embedded = _Buffer()
        self._keep = _MainStream()
        cut_lib = _annexb._cut_library(self.library_path)
        self._native_main(cut_lib)
        self._native_batch(cut_lib)
        self._handle = _messages.call(2, self._lib.sorvel_parse_open)
        if not self._handle:
            raise MemoryError("sorvel_parse_open failed")
        self._handle_arg = ctypes.c_void_p(self._handle)

    def _native_main(self, lib: Any) -> None:
        """The main stream's rule in the package's native part, where it
        loads (tools/common's main_stream), else in Python."""
        self._main_lib = None
        self._main_handle = None
        take = getattr(lib, "sorvel_main_take", None) if lib is not None else None
        if take is None:
            return
        lib.sorvel_main_open.argtypes = []
        lib.sorvel_main_open.restype = ctypes.c_void_p
        lib.sorvel_main_close.argtypes = [ctypes.c_void_p]
        lib.sorvel_main_close.restype = None
        take.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                         ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
        take.restype = ctypes.c_int
        handle = lib.sorvel_main_open()
        if not handle:
            return
        self._main_lib = lib
        self._main_handle = handle
        self._main_take = take
        self._main_at = ctypes.c_void_p()
        self._main_len = ctypes.c_size_t()
        self._main_at_ref = ctypes.byref(self._main_at)
        self._main_len_ref = ctypes.byref(self._main_len)
        self._out_address = ctypes.addressof(self._out)

    def _native_batch(self, lib: Any) -> None:
        """Batches run in the package's native part, where it loads and has
        them: one call a batch, its results read from records."""
        self._batch_lib = None
        self._batch_handle = None
        run = getattr(lib, "sorvel_batch_run", None) if lib is not None else None
        if run is None:
            return
        lib.sorvel_batch_open.argtypes = []
        lib.sorvel_batch_open.restype = ctypes.c_void_p
        lib.sorvel_batch_close.argtypes = [ctypes.c_void_p]
        lib.sorvel_batch_close.restype = None
        run.argtypes = [ctypes.c_void_p] * 7 + [ctypes.c_int64, ctypes.c_int]
        run.restype = ctypes.c_int64
        handle = lib.sorvel_batch_open()
        if not handle:
            return
        self._batch_lib = lib
        self._batch_handle = handle
        self._batch_run = run
        self._batch_state = _BatchState.from_address(handle)
        self._batch_process = ctypes.cast(self._process, ctypes.c_void_p).value
        self._batch_spans: Any = (ctypes.c_int64 * 2)()
        self._batch_caught = _Tagged(self._batch_state)

    def close(self) -> None:
        """Releases the instance; a closed Parser refuses process().

        >>> Parser().close()  # doctest: +SKIP
        """
        if self._handle:
            self._lib.sorvel_parse_close(self._handle)
            self._handle = None
        if getattr(self, "_main_handle", None):
            self._main_lib.sorvel_main_close(self._main_handle)
            self._main_handle = None
        if getattr(self, "_batch_handle", None):
            self._batch_lib.sorvel_batch_close(self._batch_handle)
            self._batch_handle = None

    def __enter__(self) -> "Parser":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None):
            self.close()

    def process(self, frame: Union[bytes, bytearray, memoryview], codec: CodecLike, *,
                strip_sei: bool = False) -> FrameResult:
        """Splits one access unit (Annex B bytes, beginning with a start
        code). Messages the library prints come as LibraryWarning; a negative
        return code raises Error.

        The main stream is the access unit less the carriage (the SEI units
        whose first message has payload type 250 to 255), as the tool and
        the GStreamer plugin give it: where SEI units lead the access unit,
        the main stream's own stay. strip_sei=True gives the library's main
        stream exactly, which drops them. An SEI unit with a message of type
        250 to 255 behind one of another type is not read and stays: a
        MixedUnitWarning says so, once for the Parser.

        >>> with Parser() as p:  # doctest: +SKIP
        ...     p.process(bytes.fromhex("00000001 06 FB 01 41 80 000001 65"), "h264").main.hex()
        '00000165'
        """
        data = frame if isinstance(frame, bytes) else bytes(frame)
        if len(data) > 0x7FFFFFFF:
            raise ValueError("frame longer than 2 GiB - 1")
        codec = codec_of(codec)
        result = self._run(ctypes.cast(data, ctypes.c_void_p).value, len(data), codec, 3, data, strip_sei)
        if self._keep.warn:
            self._keep.warn = False
            warnings.warn(MIXED_UNIT_WARNING, MixedUnitWarning, 2)
        return result

    def _run(self, address: Optional[int], size: int, codec: Codec, stacklevel: int, data: Any,
             strip_sei: bool) -> FrameResult:
        if not self._handle:
            raise ValueError("the parser is closed")
        f = self._frame
        f.codec = codec
        f.frame_data = address
        f.frame_size = size
        code = _messages.call(stacklevel, self._process, self._handle_arg, self._frame_ref, self._out_ref)
        f.frame_data = None
        if code != 0:
            raise Error(code)
        return self._result(codec, data, 0, size, strip_sei, address)

    def _result(self, codec: Codec, data: Any, lo: int, hi: int, strip_sei: bool, address: Any) -> FrameResult:
        # The record's fields read in one unpack, not field by field: a ctypes
        # field access makes an object each time.
        main_at, embedded_at, main_len, embedded_len, channels, main_valid, embedded_valid, ext, param, count = \
            _SCALARS.unpack_from(self._bytes)
        if count:
            view = self._rows[count]
            if view is None:
                view = self._rows[count] = self._bytes[_ROWS_OFFSET:_ROWS_OFFSET + count * _ROW_BYTES].cast(
                    "i", (count, _native.DESC_COLS))
            rows: Any = view.tolist() if self._numpy is None else self._numpy.array(view)
        else:
            rows = [] if self._numpy is None else self._numpy.zeros((0, _native.DESC_COLS), self._numpy.int32)
        if self._main_handle is not None and hi > lo:
            keep = self._keep
            if self._main_take(self._main_handle, codec, address, hi - lo, self._out_address, strip_sei,
                               self._main_at_ref, self._main_len_ref) and not keep.warned:
                keep.warned = keep.warn = True
            n = self._main_len.value
            main = ctypes.string_at(self._main_at.value, n) if n else b""
        else:
            main = self._keep.take(codec, data, lo, hi, main_len, lambda: self._main.copy(main_at, main_len),
                                   strip_sei)
        return FrameResult(main, self._embedded.copy(embedded_at, embedded_len),
                           main_valid != 0, embedded_valid != 0, Description(channels, ext, param, rows))

    def _batch(self, base: int, spans: List[Tuple[int, int]], codec: Codec, strip_sei: bool) -> "_Batch":
        """Runs the access units at base + each span in turn, under one
        redirection of C's stdout; stops at the first error. Each result
        comes with what the library printed and whether to warn of a mixed
        unit."""
        if not self._handle:
            raise ValueError("the parser is closed")
        if self._batch_handle is not None and spans:
            return self._native_run(base, spans, codec, strip_sei)
        f = self._frame
        f.codec = codec
        process, handle, frame_ref, out_ref, result = self._process, self._handle_arg, self._frame_ref, \
            self._out_ref, self._result
        done: List[Tuple[FrameResult, Optional[List[bytes]], bool]] = []
        # The access units, read where they lie.
        data = memoryview((ctypes.c_char * spans[-1][1]).from_address(base)).cast("B") if spans else b""
        keep = self._keep
        caught, outer = _messages.enter()
        try:
            for a, b in spans:
                f.frame_data = base + a
                f.frame_size = b - a
                code = process(handle, frame_ref, out_ref)
                pieces = None
                if caught:
                    pieces = caught[:]
                    del caught[:]
                if code != 0:
                    return done, (code, pieces)
                done.append((result(codec, data, a, b, strip_sei, base + a), pieces, keep.warn))
                keep.warn = False
        finally:
            f.frame_data = None
            _messages.leave(outer)
        return done, None


    def _native_run(self, base: int, spans: List[Tuple[int, int]], codec: Codec, strip_sei: bool) -> "_Batch":
        """_batch in one call of the native part."""
        n = len(spans)
        flat = self._batch_spans
        if len(flat) < 2 * n:
            flat = self._batch_spans = (ctypes.c_int64 * max(2 * n, 2 * len(flat)))()
        if n == 1:
            flat[0], flat[1] = spans[0]
        else:
            flat[:2 * n] = [x for span in spans for x in span]
        self._frame.codec = codec
        state = self._batch_state
        caught = self._batch_caught
        if caught:
            del caught[:]  # left by a batch an exception ended
        _, outer = _messages.enter(caught)
        try:
            ran = self._batch_run(self._batch_handle, self._batch_process, self._handle, self._frame_ref,
                                  self._out_ref, base, flat, n, 1 if strip_sei else 0)
        finally:
            self._frame.frame_data = None
            _messages.leave(outer)
        printed: Dict[int, List[bytes]] = {}
        if caught:
            for k, piece in caught:
                printed.setdefault(k, []).append(piece)
        stored = state.bytes_used
        # The bytes come out through string_at, never through ctypes arrays
        # of the batch's sizes: each new size makes (and keeps) a type.
        if ran > 1:
            # Many small frames: one copy of the batch's input and of the
            # stored bytes, sliced.
            lo = spans[0][0]
            views: Tuple[Any, Any] = (ctypes.string_at(base + lo, spans[ran - 1][1] - lo),
                                      ctypes.string_at(state.bytes, stored) if stored else b"")
            starts = (lo, 0)
        else:
            views = (None, None)
            starts = (-base, -(state.bytes or 0))
        rows_used = state.rows_used
        rows_of: Any = []
        if rows_used:
            # Every row of the batch in one call; each frame takes a slice.
            table = memoryview(ctypes.string_at(state.rows, 4 * rows_used)).cast(
                "i", (rows_used // _native.DESC_COLS, _native.DESC_COLS))
            rows_of = table.tolist() if self._numpy is None else self._numpy.array(table)
        np = self._numpy
        keep = self._keep
        cols = _native.DESC_COLS
        string_at = ctypes.string_at
        done: List[Tuple[FrameResult, Optional[List[bytes]], bool]] = []
        append = done.append
        for k, (main_where, main_at, main_len, embedded_where, embedded_at, embedded_len, rows_at, main_valid,
                embedded_valid, channels, ext, param, count, mixed, _) in \
                enumerate(_FRAME_RECORD.iter_unpack(ctypes.string_at(state.records, _FRAME_RECORD.size * ran))):
            if not main_len:
                main = b""
            elif main_where == _AT_ADDRESS:
                main = string_at(main_at, main_len)
            else:
                main_at -= starts[main_where]
                view = views[main_where]
                main = view[main_at:main_at + main_len] if view is not None else string_at(main_at, main_len)
            if not embedded_len:
                embedded = b""
            elif embedded_where == _AT_ADDRESS:
                embedded = string_at(embedded_at, embedded_len)
            else:
                embedded_at -= starts[embedded_where]
                view = views[embedded_where]
                embedded = view[embedded_at:embedded_at + embedded_len] if view is not None \
                    else string_at(embedded_at, embedded_len)
            if count:
                first = rows_at // cols
                rows: Any = rows_of[first:first + count]
                if np is not None:
                    rows = rows.copy()  # its own array, not a view of the batch's
            else:
                rows = [] if np is None else np.zeros((0, cols), np.int32)
            warn = False
            if mixed and not keep.warned:
                keep.warned = warn = True
            append((FrameResult(main, embedded, main_valid != 0, embedded_valid != 0,
                                Description(channels, ext, param, rows)), printed.get(k) if printed else None, warn))
        if ran < n:
            return done, (state.code, printed.get(ran))
        return done, None


class _BatchState(ctypes.Structure):
    # The head of the native part's batch (python/native/native.cpp).
    _fields_ = [("bytes", ctypes.c_void_p), ("records", ctypes.c_void_p), ("rows", ctypes.c_void_p)] + \
        [(name, ctypes.c_int64) for name in ("done", "at", "code", "bytes_used", "rows_used")]


class _Tagged(list):
    """What the library prints during a batch, each piece with the frame it
    printed it for."""

    def __init__(self, state: _BatchState) -> None:
        super().__init__()
        self._state = state

    def append(self, piece: Any) -> None:
        super().append((self._state.at, piece))


# A frame's record in a batch: where its main and embedded bytes are (in the
# input, copied, or at an address) and how long, its rows, flags and the
# description's fields.
_FRAME_RECORD = struct.Struct("=7q8B")
_IN_INPUT, _COPIED, _AT_ADDRESS = 0, 1, 2


class _Buffer:
    """Copies bytes out of one of the library's output buffers through a
    view of it, made again only when the buffer moves or a longer run is
    read: cheaper than a ctypes call per copy."""

    __slots__ = ("_address", "_view")

    def __init__(self) -> None:
        self._address = 0
        self._view = memoryview(b"")

    def copy(self, address: int, n: int) -> bytes:
        if n <= 0:
            return b""
        if address != self._address or n > len(self._view):
            self._address = address
            self._view = memoryview((ctypes.c_char * n).from_address(address))
        return self._view[:n].tobytes()


# The frames done in a call of Parser._batch, each with what the library
# printed for it, and the code and print of the frame that failed, if one did.
_Batch = Tuple[List[Tuple[FrameResult, Optional[List[bytes]], bool]], Optional[Tuple[int, Optional[List[bytes]]]]]

_ROWS_OFFSET = (_native.Out.desc_table.offset
                + _native.SLOT_EMBEDDED * _native.DESC_ROWS * _native.DESC_COLS * ctypes.sizeof(ctypes.c_int32))
_ROW_BYTES = _native.DESC_COLS * ctypes.sizeof(ctypes.c_int32)
_POINTER = {8: "Q", 4: "I"}[ctypes.sizeof(ctypes.c_void_p)]


def _record_format(fields: List[Tuple[int, str]]) -> str:
    """A struct format reading these (offset, code) fields of the record, in
    offset order, skipping the bytes between them."""
    parts, at = ["="], 0
    for offset, code in fields:
        parts.append("%dx%s" % (offset - at, code) if offset > at else code)
        at = offset + struct.calcsize("=" + code)
    return "".join(parts)


_Out = _native.Out
_SCALARS = struct.Struct(_record_format([
    (_Out.frame_buf_mix.offset + _native.SLOT_MAIN * ctypes.sizeof(ctypes.c_void_p), _POINTER),
    (_Out.frame_buf_mix.offset + _native.SLOT_EMBEDDED * ctypes.sizeof(ctypes.c_void_p), _POINTER),
    (_Out.frame_len.offset + _native.SLOT_MAIN * 4, "i"),
    (_Out.frame_len.offset + _native.SLOT_EMBEDDED * 4, "i"),
    (_Out.channel_num.offset, "B"),
    (_Out.frame_valid.offset + _native.SLOT_MAIN, "B"),
    (_Out.frame_valid.offset + _native.SLOT_EMBEDDED, "B"),
    (_Out.desc_ext.offset + _native.SLOT_EMBEDDED, "B"),
    (_Out.desc_param.offset + _native.SLOT_EMBEDDED, "B"),
    (_Out.desc_count.offset + _native.SLOT_EMBEDDED, "B"),
]))
# Access units run under one redirection of C's stdout, at most this many
# bytes of them: results are held until handed out.
_BATCH_BYTES = 1 << 16


# What the first bytes of a container say: the package reads raw Annex B only.
def _container_named(head: bytes) -> Optional[str]:
    if len(head) >= 8 and head[4:8] in (b"ftyp", b"moov", b"mdat", b"free", b"wide"):
        return "an MP4/QuickTime file"
    if head[:4] == b"\x1a\x45\xdf\xa3":
        return "a Matroska/WebM file"
    if head[:3] == b"FLV":
        return "an FLV file"
    for size, offset in ((188, 0), (192, 4)):
        if len(head) > offset + 2 * size and all(head[offset + k * size] == 0x47 for k in range(3)):
            return "an MPEG-TS file"
    return None


def _refuse_container(reader: "_annexb._Reader") -> None:
    kind = _container_named(reader.head()[:1024])
    if kind is not None:
        raise ValueError("%s: %s: split_file reads raw Annex B H.264/H.265 only; split it with the tool "
                         "(sorvel split %s -o DIR), or read its video packets with PyAV (python3-av) as "
                         "docs/python.md shows" % (reader.name, kind, reader.name))


def _codec_for(source: Any, codec: Optional[CodecLike], reader: "_annexb._Reader") -> Codec:
    if codec is not None:
        return codec_of(codec)
    if isinstance(source, (str, os.PathLike)):
        ext = os.path.splitext(os.fspath(source))[1].lower()
        if ext in _EXTENSIONS:
            return _EXTENSIONS[ext]
    found = detect_codec(reader.head())
    if found is None:
        raise ValueError("%s: cannot tell the codec from the name or the NAL unit headers: pass codec='h264' "
                         "or codec='h265'" % reader.name)
    return found


def split_file(source: Source, codec: Optional[CodecLike] = None, library: Union[None, str, "os.PathLike[str]"] = None,
               numpy: Optional[bool] = None, force_codec: bool = False, *,
               strip_sei: bool = False) -> Iterator[FrameResult]:
    """Yields a FrameResult for every access unit of an Annex B stream, read
    as it goes and held about one access unit at a time: a path (str or
    os.PathLike), a binary file object (``sys.stdin.buffer``, a socket's
    ``makefile("rb")``: each access unit comes out as soon as the next one
    starts), the stream's bytes (bytes, bytearray, memoryview) or an
    iterable of bytes chunks. Containers (MP4, Matroska, MPEG-TS) raise
    ValueError: the tool or PyAV reads them (see docs/python.md).

    Without `codec` it follows from a path's extension, else from the first
    NAL unit headers. As the tool does, the first NAL unit headers are
    checked against the codec: data of the other codec raises ValueError
    unless `force_codec` is true (for streams whose first headers are
    damaged). Bytes ahead of the first start code are skipped with a
    SkippedBytesWarning, the library's messages come as LibraryWarning.

    Each main stream is the access unit less the carriage, as `sorvel split`
    writes it (see Parser.process); strip_sei=True gives the library's, as
    `sorvel split --strip-sei` does.

    >>> for frame in split_file("stream.264"):  # doctest: +SKIP
    ...     out.write(frame.embedded)
    """
    if codec is not None:
        codec = codec_of(codec)  # at once, not at the first next()
    if isinstance(source, memoryview):
        source = source.tobytes()  # held past the caller's buffer
    return _split(source, codec, library, numpy, force_codec, strip_sei)


def _split(source: Source, codec: Optional[CodecLike], library: Any, numpy: Optional[bool],
           force_codec: bool, strip_sei: bool) -> Iterator[FrameResult]:
    reader = _annexb._Reader(source)
    try:
        if reader.mapped is not None or not (codec is not None and force_codec):
            _refuse_container(reader)  # from the head the codec check reads anyway
        codec = _codec_for(source, codec, reader)
        if not force_codec and headers_suggest_other_codec(reader.head(), codec):
            raise ValueError("%s: the NAL unit headers say %s, not %s (pass codec= or force_codec=True)"
                             % (reader.name, Codec(1 - codec).name.lower(), codec.name.lower()))
        with Parser(library, numpy) as parser:
            moves = reader.moves_file
            for base, spans in _annexb._span_lists(reader, codec, 2, parser.library_path):
                k = 0
                while k < len(spans):
                    # A batch: one access unit, and those after it that begin
                    # within _BATCH_BYTES of it.
                    n = reader.holding(spans, k, bisect.bisect_left(spans, (spans[k][0] + _BATCH_BYTES,), k + 1), 2)
                    if n == k:
                        return  # a mapped file shrank
                    done, failed = parser._batch(base, spans[k:n], codec, strip_sei)
                    for result, pieces, mixed in done:
                        if pieces:
                            _messages.warn(pieces, 2)
                        if mixed:
                            warnings.warn(MIXED_UNIT_WARNING, MixedUnitWarning, 2)
                        if moves:
                            reader.taken(spans[k][1])
                        k += 1
                        yield result
                    if failed is not None:
                        code, pieces = failed
                        if pieces:
                            _messages.warn(pieces, 2)
                        raise Error(code)
    finally:
        reader.close()
