"""Python access to libSorvel through ctypes.

    import sorvel
    with sorvel.Parser() as parser:
        result = parser.process(access_unit, sorvel.H264)
        result.main, result.embedded, result.description.rows

    for result in sorvel.split_file("stream.264"):
        ...
"""
import ctypes
import mmap
import os
from dataclasses import dataclass
from typing import Any

from . import _native
from .annexb import access_units, codec_of

try:
    import numpy as _numpy
except ImportError:  # rows stay lists
    _numpy = None

__all__ = ["H264", "H265", "Parser", "FrameResult", "Description", "Error",
           "split_file", "access_units", "codec_of", "MAXMIXSIZE"]

H264 = _native.CODEC_H264
H265 = _native.CODEC_H265
MAXMIXSIZE = _native.MAXMIXSIZE

_EXTENSIONS = {".264": H264, ".h264": H264, ".avc": H264, ".jsv": H264, ".26l": H264,
               ".265": H265, ".h265": H265, ".hevc": H265, ".hvc": H265}


class Error(Exception):
    """A negative return code of sorvel_parse_process."""

    def __init__(self, code):
        self.code = code
        names = {_native.ERR_NO_START_CODE: "no start code in the frame",
                 _native.ERR_ALLOC: "frame buffers could not be obtained",
                 _native.ERR_INVALID_ARG: "invalid argument"}
        super().__init__("%s (%d)" % (names.get(code, "failure"), code))


@dataclass
class Description:
    channel_num: int
    desc_ext: int
    desc_param: int
    # desc_count rows of six values: four 16-bit values and two bytes (0
    # when desc_ext is 0); lists, or an int32 array of shape (n, 6).
    rows: Any


@dataclass
class FrameResult:
    main: bytes
    embedded: bytes
    main_valid: bool
    embedded_valid: bool
    description: Description


class Parser:
    """One library instance. `library` is a path to the shared library or to
    its directory; without it the library is searched next to this package,
    where an install put it, then by the dynamic loader. `numpy` chooses the
    form of description rows: None uses NumPy when it can be imported.

    Calls on one Parser must not overlap; separate Parsers share nothing and
    may run on separate threads (ctypes lets go of the GIL during a call)."""

    def __init__(self, library=None, numpy=None):
        self._lib, self.library_path = _native.load(library)
        if numpy and _numpy is None:
            raise ImportError("NumPy is not available")
        self._numpy = _numpy if (numpy or numpy is None) else None
        self._out = _native.Out()
        self._frame = _native.Frame()
        self._handle = self._lib.sorvel_parse_open()
        if not self._handle:
            raise MemoryError("sorvel_parse_open failed")

    def close(self):
        if self._handle:
            self._lib.sorvel_parse_close(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_handle", None):
            self.close()

    def process(self, frame, codec):
        """Splits one access unit (Annex B bytes, beginning with a start code)."""
        if not self._handle:
            raise ValueError("the parser is closed")
        data = frame if isinstance(frame, bytes) else bytes(frame)
        if len(data) > 0x7FFFFFFF:
            raise ValueError("frame longer than 2 GiB - 1")
        self._frame.codec = codec_of(codec)
        self._frame.frame_data = ctypes.cast(ctypes.c_char_p(data), ctypes.POINTER(ctypes.c_uint8))
        self._frame.frame_size = len(data)
        code = self._lib.sorvel_parse_process(self._handle, ctypes.byref(self._frame), ctypes.byref(self._out))
        self._frame.frame_data = None
        if code != _native.OK:
            raise Error(code)
        return self._result()

    def _stream(self, slot):
        n = self._out.frame_len[slot]
        return ctypes.string_at(self._out.frame_buf_mix[slot], n) if n > 0 else b""

    def _result(self):
        out = self._out
        s = _native.SLOT_EMBEDDED
        count = out.desc_count[s]
        if self._numpy is not None:
            table = self._numpy.frombuffer(out.desc_table[s], dtype=self._numpy.int32)
            rows = table.reshape(_native.DESC_ROWS, _native.DESC_COLS)[:count].copy()
        else:
            rows = [list(row) for row in out.desc_table[s][:count]]
        return FrameResult(
            main=self._stream(_native.SLOT_MAIN),
            embedded=self._stream(s),
            main_valid=bool(out.frame_valid[_native.SLOT_MAIN]),
            embedded_valid=bool(out.frame_valid[s]),
            description=Description(out.channel_num, out.desc_ext[s], out.desc_param[s], rows))


def split_file(path, codec=None, library=None, numpy=None):
    """Yields a FrameResult for every access unit of an Annex B file. The codec
    follows from the file name's extension when not given."""
    if codec is None:
        ext = os.path.splitext(os.fspath(path))[1].lower()
        if ext not in _EXTENSIONS:
            raise ValueError("cannot tell the codec of %s; pass codec=" % os.fspath(path))
        codec = _EXTENSIONS[ext]
    codec = codec_of(codec)
    with open(path, "rb") as f, Parser(library, numpy) as parser:
        size = os.fstat(f.fileno()).st_size
        # Mapped, so a long file is not read into memory whole.
        data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) if size else b""
        try:
            for au in access_units(data, codec):
                yield parser.process(au, codec)
        finally:
            if size:
                data.close()
