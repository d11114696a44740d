"""Cuts an Annex B byte stream into access units, as the command-line tool
does, reading as it goes.

Openers are the units that may come ahead of a picture's slices: access unit
delimiters, parameter sets, prefix SEI units and the other types that may
lead a picture (H.264: 6-9 and 14-18, prefix units and subset parameter sets
among them; H.265: 32-35, 39, 41-44 and 48-55). A first slice is one with
first_mb_in_slice 0 in H.264 (types 1-5; the first bit after the header is
set) or first_slice_segment_in_pic_flag in H.265. Once an access unit holds a slice:

- H.264: the first opener after its last slice begins the next access unit
  when the next slice is a first slice, and nothing when it is another slice
  of the same picture (openers may sit between two slices of one picture). A
  first slice with no opener ahead of it begins the next access unit itself.
  Coded slice extensions (20, 21: the other layers or views of SVC, MVC and
  3D-AVC) never begin an access unit but are slices of the one they are in.
- H.265: the first opener after its last slice begins the next access unit,
  else a first slice does. Units with nuh_layer_id above 0 never begin one;
  their slices belong to the access unit of the base-layer picture they
  follow.

Openers after the last slice of the stream begin an access unit of their own,
which holds no picture. Zero bytes before a start code belong to it. Bytes
ahead of the first start code belong to no access unit: they are skipped with
a warning (SkippedBytesWarning), as the command-line tool does.

A regular file is mapped. One that shrinks while it is read ends where it now
ends, with a FileShrankWarning: the access units before the cut come out, the
one it falls in is dropped (the pages of a mapping past the end of its file
fault, so nothing is read there).
"""
from __future__ import annotations

import bisect
import ctypes
import io
import mmap
import os
import stat
import threading
import warnings
from typing import (IO, Any, Dict, Iterable, Iterator, List, Optional, Tuple, Union)

from ._native import Codec

__all__ = ["Codec", "FileShrankWarning", "SkippedBytesWarning", "access_units", "codec_of", "detect_codec",
           "headers_suggest_other_codec", "units"]

# A path, a binary file object, or an iterable of bytes-like chunks.
Source = Union[str, "os.PathLike[str]", IO[bytes], Iterable[Any]]
CodecLike = Union[Codec, int, str]


class SkippedBytesWarning(UserWarning):
    """Bytes ahead of the first start code, which belong to no access unit.

    >>> import warnings, sorvel
    >>> warnings.simplefilter("error", sorvel.SkippedBytesWarning)
    """


class FileShrankWarning(UserWarning):
    """A file that became shorter while it was read: what came before its new
    end is given, the access unit the cut falls in and all after are not.

    >>> import warnings, sorvel
    >>> warnings.simplefilter("error", sorvel.FileShrankWarning)
    """


_H264_OPENERS = frozenset([6, 7, 8, 9, 14, 15, 16, 17, 18])
# Slices, the extensions of other layers and views among them.
_H264_SLICES = frozenset([1, 2, 3, 4, 5, 20, 21])
_H265_OPENERS = frozenset([32, 33, 34, 35, 39, 41, 42, 43, 44] + list(range(48, 56)))
_CODEC_NAMES = {"h264": Codec.H264, "avc": Codec.H264, "264": Codec.H264,
                "h265": Codec.H265, "hevc": Codec.H265, "265": Codec.H265}
_START = b"\x00\x00\x01"

# Reads of a stream; the tool reads 128 KiB at a time.
CHUNK = 1 << 20
# The library counts frame bytes in 32 bits; the tool refuses access units
# longer than this.
MAX_AU = 1 << 30
# The codec check reads the first NAL unit headers: as many as this, within
# the stream's first bytes.
CODEC_CHECK_BYTES = 1 << 16
CODEC_CHECK_UNITS = 64
# The tool's first read of a file.
CODEC_CHECK_WINDOW = 1 << 17
# A mapped file is cut this much at a time, and its pages are given back
# this far behind the access unit being read.
MAP_WINDOW = 1 << 21
MAP_MARGIN = 1 << 20
# Access units are copied out of a mapping this many bytes of them at a time.
MAP_COPY = 1 << 16
# Threads that search a mapped file ahead of the cutting, where NumPy is.
SEARCH_THREADS = 2


def _search(data: Any, pos: int, end: int) -> Iterator[int]:
    find = data.find
    while True:
        i = find(_START, pos, end)
        if i < 0:
            return
        yield i
        pos = i + 3


class _Searcher:
    """The start codes of a mapped file's windows, found ahead of the cutting
    on threads of their own with NumPy, whose loops let go of the GIL: the
    search, the most of the work, runs beside the library calls. Windows are
    searched only so far ahead, so few pages are touched ahead of the
    cutting."""

    AHEAD = 3

    def __init__(self, np: Any, fd: int, start: int, end: int, threads: int) -> None:
        self._np = np
        # Read, not looked at through the mapping: a file that shrinks while
        # these threads run gives them a short read, not a fault.
        self._fd = fd
        self._start = start
        self._end = end
        self._windows = (self._end - start + MAP_WINDOW - 1) // MAP_WINDOW
        self._cond = threading.Condition()
        self._found: Dict[int, List[int]] = {}
        self._claimed = 0
        self._wanted = 0
        self._stop = False
        self._error: Optional[BaseException] = None
        self._threads = [threading.Thread(target=self._work, name="sorvel-search", daemon=True)
                         for _ in range(threads)]
        for t in self._threads:
            t.start()

    def _work(self) -> None:
        np = self._np
        while True:
            with self._cond:
                while not self._stop and (self._claimed >= self._windows
                                          or self._claimed >= self._wanted + self.AHEAD):
                    if self._claimed >= self._windows:
                        return
                    self._cond.wait()
                if self._stop:
                    return
                k = self._claimed
                self._claimed += 1
            try:
                lo = self._start + k * MAP_WINDOW
                a = np.frombuffer(os.pread(self._fd, min(lo + MAP_WINDOW + 2, self._end) - lo, lo), np.uint8)
                ones = np.flatnonzero(a[2:] == 1)
                found = (ones[(a[ones] == 0) & (a[ones + 1] == 0)] + lo).tolist()
            except BaseException as e:  # handed to the cutting thread
                found = []
                self._error = e
            with self._cond:
                self._found[k] = found
                self._cond.notify_all()

    def hits(self, k: int) -> List[int]:
        """Start codes in window k, those ending past it included."""
        with self._cond:
            self._wanted = k
            self._cond.notify_all()
            while k not in self._found:
                self._cond.wait()
            if self._error is not None:
                raise self._error
            return self._found.pop(k)

    def close(self) -> None:
        with self._cond:
            self._stop = True
            self._cond.notify_all()
        for t in self._threads:
            t.join()


def _searcher(reader: "_Reader") -> Optional[_Searcher]:
    threads = min(SEARCH_THREADS, (os.cpu_count() or 1) - 1)
    end = len(reader.mapped)
    if threads < 1 or end - reader.map_start <= 2 * MAP_WINDOW:
        return None
    try:
        import numpy
    except ImportError:
        return None
    return _Searcher(numpy, reader.fd, reader.map_start, end, threads)


def codec_of(codec: CodecLike) -> Codec:
    """The Codec for ``Codec.H264``/``H265``, 0/1, or a name: "h264", "avc",
    "264", "h265", "hevc", "265" in any case. Anything else raises ValueError.

    >>> codec_of("HEVC")
    <Codec.H265: 1>
    """
    if isinstance(codec, str):
        try:
            return _CODEC_NAMES[codec.lower()]
        except KeyError:
            raise ValueError("unknown codec %r: give h264 or h265" % codec) from None
    # True and 1.0 equal 1 but are no codec numbers.
    if isinstance(codec, int) and not isinstance(codec, bool) and codec in (0, 1):
        return Codec(codec)
    raise ValueError("unknown codec %r: give h264 or h265" % (codec,))


def units(data: Any) -> List[Tuple[int, int]]:
    """(start, header) of every NAL unit: start is the first zero of its
    start code, header the index of its first byte after it.

    >>> units(bytes.fromhex("00000001 6588 000001 419A"))
    [(0, 4), (6, 9)]
    """
    found = []
    pos = 0
    while True:
        i = data.find(_START, pos)
        if i < 0:
            return found
        start = i
        while start > pos and data[start - 1] == 0:
            start -= 1
        found.append((start, i + 3))
        pos = i + 3


# --- the codec check ------------------------------------------------------

def _breaks_h264(b0: int) -> bool:
    kind = b0 & 0x1F
    ref_idc = (b0 >> 5) & 3
    if b0 & 0x80 or kind == 0 or kind >= 24 or 16 <= kind <= 18 or kind in (22, 23):
        return True
    # IDR slices and parameter sets are always reference data; SEI,
    # delimiters and end markers never are.
    if ref_idc == 0 and kind in (5, 7, 8):
        return True
    return ref_idc != 0 and (kind == 6 or 9 <= kind <= 12)


def _breaks_h265(b0: int, b1: int) -> bool:
    kind = (b0 >> 1) & 0x3F
    if b0 & 0x80 or b1 & 7 == 0:
        return True
    return 10 <= kind <= 15 or 22 <= kind <= 31 or kind >= 41


def _breaks(codec: Codec, data: Any, header: int) -> bool:
    return _breaks_h265(data[header], data[header + 1]) if codec == Codec.H265 else _breaks_h264(data[header])


def headers_suggest_other_codec(data: Any, codec: CodecLike) -> bool:
    """True when the first NAL unit headers of `data` break rules of `codec`
    that every one of them keeps when read as the other codec: the stream is
    then almost surely of the other codec (the tool's check).

    >>> headers_suggest_other_codec(bytes.fromhex("00000001 4001 0C 00000001 2601 AF"), "h264")
    True
    """
    codec = codec_of(codec)
    other = Codec(1 - codec)
    found = units(data)
    looked = broken = 0
    for k, (_, header) in enumerate(found):
        end = found[k + 1][0] if k + 1 < len(found) else len(data)
        if end - header < 2:
            continue
        if _breaks(other, data, header):
            return False
        broken += _breaks(codec, data, header)
        looked += 1
        if looked == CODEC_CHECK_UNITS:
            break
    # Streams of the codec they are read as break none of its rules.
    return broken > 0


def detect_codec(data: Any) -> Optional[Codec]:
    """The codec whose header rules the first NAL unit headers of `data` keep
    while breaking the other's; None when they keep both (or break both).

    >>> detect_codec(bytes.fromhex("00000001 6742 00000001 68CE"))
    <Codec.H264: 0>
    """
    for c in Codec:
        if headers_suggest_other_codec(data, Codec(1 - c)):
            return c
    return None


# --- cutting ----------------------------------------------------------------

class _Cutter:
    """The tool's access-unit rules over a buffer that grows at its end and
    is dropped from its front; offsets are into that buffer."""

    __slots__ = ("h265", "pos", "floor", "au_start", "pending_start", "candidate",
                 "seen_vcl", "cuts", "taken", "leading")

    def __init__(self, codec: Codec) -> None:
        self.h265 = codec == Codec.H265
        self.pos = 0             # the search for the next start code resumes here
        self.floor = 0           # zeros before this belong to the unit before
        self.au_start = -1       # the access unit being read; -1 before the first start code
        self.pending_start = -1  # the last unit found, whose end is not known yet; its header is at floor
        self.candidate = -1      # H.264: where the next access unit begins if a first slice follows
        self.seen_vcl = False    # the access unit being read holds a slice
        self.cuts: List[int] = []  # ends of complete access units not yet taken
        self.taken = -1          # where the first of them begins
        self.leading = 0         # bytes ahead of the first start code

    def shift(self, n: int) -> None:
        self.pos -= n
        self.floor -= n
        self.au_start -= n
        self.pending_start -= n
        self.taken -= n
        if self.candidate >= 0:
            self.candidate -= n

    def _cut(self, at: int) -> None:
        if at > self.au_start:
            self.cuts.append(at)
        self.au_start = at

    def _h265_unit(self, data: Any, start: int, h: int, end: int) -> None:
        """Classifies the unit at `start`, header at `h`, ending at `end`."""
        if end <= h:
            return  # an empty unit: nothing to tell by
        b0 = data[h]
        kind = (b0 >> 1) & 0x3F
        if b0 & 1 or (h + 1 < end and data[h + 1] & 0xF8):
            # Other layers follow the base layer inside its access unit.
            if kind <= 31:
                self.seen_vcl = True
        elif kind <= 31:
            if self.seen_vcl and h + 2 < end and data[h + 2] & 0x80:
                self._cut(start)
            self.seen_vcl = True
        elif self.seen_vcl and kind in _H265_OPENERS:
            self.seen_vcl = False
            self._cut(start)

    def _h264_unit(self, data: Any, start: int, h: int, end: int) -> None:
        if end <= h:
            return
        kind = data[h] & 0x1F
        if kind in _H264_SLICES:
            if kind <= 5 and self.seen_vcl and h + 1 < end and data[h + 1] & 0x80:
                self._cut(start if self.candidate < 0 else self.candidate)
            self.candidate = -1
            self.seen_vcl = True
        elif kind in _H264_OPENERS and self.seen_vcl and self.candidate < 0:
            self.candidate = start

    def scan(self, data: Any, end: int, hits: Optional[Iterable[int]] = None, address: Optional[int] = None) -> None:
        """Reads data[pos:end]: units whose end is now known are classified.
        `hits`, when given, are where the start codes (00 00 01) from pos on
        are, in order, found already; else they are searched for. (`address`
        is the native cutter's.)"""
        if hits is None:
            hits = _search(data, self.pos, end)
        # The state the loop changes on every unit is kept in locals.
        pos = self.pos
        floor = self.floor
        start = self.pending_start
        classify = self._h265_unit if self.h265 else self._h264_unit
        for i in hits:
            if i < pos:
                continue
            s = i
            while s > floor and data[s - 1] == 0:
                s -= 1
            if self.au_start < 0:
                self.au_start = self.taken = s
                self.leading += s
            else:
                # The unit before ends here; its header follows its start code.
                classify(data, start, floor, s)
            start = s
            pos = floor = i + 3
        self.pending_start = start
        self.floor = floor
        # A start code may straddle the end.
        self.pos = max(pos, end - 2)

    def finish(self, data: Any, end: int, last: bool = True, address: Optional[int] = None) -> None:
        """The stream ends at `end`; without `last` the access unit that
        reaches it is left out (a file cut there)."""
        if self.au_start < 0:
            return
        (self._h265_unit if self.h265 else self._h264_unit)(data, self.pending_start, self.floor, end)
        # No slice came to decide: the candidate begins an access unit
        # without a picture.
        if self.candidate >= 0:
            self._cut(self.candidate)
        if last:
            self._cut(end)


# --- the native cutter ------------------------------------------------------

# Names the package's native part (sorvel-py.so); set and empty, all stays in Python.
NATIVE_ENV = "SORVEL_PY_NATIVE"
NATIVE_NAME = "sorvel-py.so"
_cut_libs: Dict[str, Any] = {}


class _CutState(ctypes.Structure):
    # The head of the native cutter's state (python/native/native.cpp).
    _fields_ = [(name, ctypes.c_int64) for name in
                ("pos", "floor", "au_start", "pending_start", "candidate", "taken", "leading")]


def _cutter_places(library_path: Optional[str]) -> List[str]:
    """Where the native cutter may be: $SORVEL_PY_NATIVE alone when set, else
    beside the library the package loads (in its folder sorvel/, where an
    install puts it), beside the package, where an install put the library."""
    named = os.environ.get(NATIVE_ENV)
    if named is not None:
        return [named] if named else []
    here = os.path.dirname(os.path.abspath(__file__))
    dirs = []
    library_path = library_path or os.environ.get("SORVEL_LIBRARY")
    if library_path and os.path.isdir(library_path):
        dirs.append(os.path.abspath(library_path))
    elif library_path:
        dirs.append(os.path.dirname(os.path.abspath(library_path)))
    dirs.append(here)
    try:
        with open(os.path.join(here, "_libdir.txt"), encoding="utf-8") as f:
            dirs.append(os.path.normpath(os.path.join(here, f.read().strip())))
    except OSError:
        pass
    return [os.path.join(d, sub, NATIVE_NAME) for d in dirs for sub in ("sorvel", "")]


def _cut_library(library_path: Optional[str] = None) -> Any:
    """The native cutter, or None where there is none (no compiler where the
    package was built, a package on its own): the cutting stays in Python."""
    for place in _cutter_places(library_path):
        if place in _cut_libs:
            if _cut_libs[place] is not None:
                return _cut_libs[place]
            continue
        lib = None
        if os.path.isfile(place):
            try:
                lib = ctypes.CDLL(place)
                lib.sorvel_cut_open.argtypes = [ctypes.c_int]
                lib.sorvel_cut_open.restype = ctypes.c_void_p
                lib.sorvel_cut_close.argtypes = [ctypes.c_void_p]
                lib.sorvel_cut_close.restype = None
                lib.sorvel_cut_shift.argtypes = [ctypes.c_void_p, ctypes.c_int64]
                lib.sorvel_cut_shift.restype = None
                lib.sorvel_cut_scan.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_void_p,
                                                ctypes.c_int64]
                lib.sorvel_cut_scan.restype = ctypes.c_int64
                lib.sorvel_cut_finish.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_int,
                                                  ctypes.c_void_p, ctypes.c_int64]
                lib.sorvel_cut_finish.restype = ctypes.c_int64
            except (OSError, AttributeError):
                lib = None
        _cut_libs[place] = lib
        if lib is not None:
            return lib
    return None


def _address(data: Any) -> Optional[int]:
    """Where `data`'s bytes are, for the native cutter; None for a buffer
    ctypes cannot take (a read-only mapping)."""
    if isinstance(data, bytes):
        return ctypes.cast(data, ctypes.c_void_p).value
    try:
        return ctypes.addressof((ctypes.c_char * len(data)).from_buffer(data))
    except (TypeError, ValueError, BufferError):
        return None


class _NativeCutter:
    """_Cutter's interface over the native cutter, which follows the tool's
    rules (tools/common's au_boundary) with its start-code search."""

    def __init__(self, lib: Any, codec: Codec) -> None:
        self._lib = lib
        self._handle = lib.sorvel_cut_open(int(codec))
        if not self._handle:
            raise MemoryError("sorvel_cut_open failed")
        self._state = _CutState.from_address(self._handle)
        self._room = 0
        self._out: Any = None
        self.cuts: List[int] = []

    def __del__(self) -> None:
        if getattr(self, "_handle", None):
            self._lib.sorvel_cut_close(self._handle)
            self._handle = None

    def _space(self, n: int) -> Any:
        if n > self._room:
            self._room = max(n, 2 * self._room)
            self._out = (ctypes.c_int64 * self._room)()
        return self._out

    def shift(self, n: int) -> None:
        self._lib.sorvel_cut_shift(self._handle, n)

    def scan(self, data: Any, end: int, hits: Optional[Iterable[int]] = None, address: Optional[int] = None) -> None:
        room = (end - self._state.pos) // 3 + 4
        if room <= 4:
            return
        out = self._space(room)
        n = self._lib.sorvel_cut_scan(self._handle, _address(data) if address is None else address, end, out, room)
        if n:
            self.cuts.extend(out[:n])

    def finish(self, data: Any, end: int, last: bool = True, address: Optional[int] = None) -> None:
        out = self._space(4)
        n = self._lib.sorvel_cut_finish(self._handle, _address(data) if address is None else address, end,
                                        1 if last else 0, out, 4)
        if n:
            self.cuts.extend(out[:n])


def _state_field(name: str) -> property:
    return property(lambda self: getattr(self._state, name), lambda self, v: setattr(self._state, name, v))


for _name in ("pos", "floor", "au_start", "taken", "leading"):
    setattr(_NativeCutter, _name, _state_field(_name))


def _cutter(codec: Codec, data: Any = b"", library_path: Optional[str] = None) -> Any:
    """The native cutter where it loads and takes `data`'s buffer, else the
    one in Python."""
    lib = _cut_library(library_path)
    if lib is not None and _address(data) is not None:
        return _NativeCutter(lib, codec)
    return _Cutter(codec)


def _warn_leading(n: int, stacklevel: int) -> None:
    if n > 0:
        warnings.warn("%d bytes ahead of the first start code skipped" % n, SkippedBytesWarning,
                      stacklevel=stacklevel + 1)


def _is_buffer(data: Any) -> bool:
    return isinstance(data, (bytes, bytearray, memoryview)) or hasattr(data, "find") and hasattr(data, "madvise")


class _Reader:
    """A source read into one buffer that holds about one access unit."""

    def __init__(self, source: Source, chunk: Optional[int] = None) -> None:
        chunk = chunk or CHUNK
        self.name = "<stream>"
        self._close = None
        self._readinto = None
        self._chunks: Optional[Iterator[Any]] = None
        # A regular file is mapped, not read: no copy, and the pages behind
        # the cutting are given back as it goes.
        self.mapped: Optional[mmap.mmap] = None
        self.map_start = 0
        self.fd = -1  # the mapped file, a descriptor of our own
        self.cut: Optional[int] = None  # where a mapped file that shrank ends now
        self._file: Any = None  # a caller's file object, left after the last access unit taken
        self._pinned: Any = None
        self.searcher: Optional[_Searcher] = None
        if isinstance(source, (str, os.PathLike)):
            self.name = os.fspath(source)
            f = open(source, "rb", buffering=0)
            self._close = f.close
            self._readinto = f.readinto
            self._map(f, 0)
        elif hasattr(source, "readinto"):
            self.name = str(getattr(source, "name", self.name))
            # A buffered pipe's readinto waits until the buffer is full;
            # readinto1 gives what the pipe holds, so a live stream's access
            # units come out as they arrive.
            self._readinto = getattr(source, "readinto1", None) or source.readinto
            try:
                if source.seekable():
                    self._map(source, source.tell())
            except (AttributeError, OSError, ValueError):
                pass
            if self.mapped is not None:
                self._file = source
        elif hasattr(source, "read"):
            self.name = str(getattr(source, "name", self.name))
            read = source.read
            self._chunks = iter(lambda: read(chunk), b"")
        elif isinstance(source, (bytes, bytearray, memoryview)):
            self._chunks = iter([source])
        else:
            try:
                self._chunks = iter(source)
            except TypeError:
                raise TypeError("not a path, a binary file or an iterable of bytes chunks: %r"
                                % type(source).__name__) from None
        self.chunk = chunk
        self.buf = bytearray(4 * chunk)
        self.view = memoryview(self.buf)
        self.end = 0
        self.eof = False

    def _map(self, f: Any, start: int) -> None:
        try:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                return
            # Written never: a private mapping only so that ctypes may take
            # its address.
            mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_COPY)
        except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
            return  # not a file, an empty one, or one that cannot be mapped
        if hasattr(mapped, "madvise"):
            mapped.madvise(mmap.MADV_SEQUENTIAL)
        self.fd = os.dup(f.fileno())
        self.mapped = mapped
        self.map_start = min(start, len(mapped))

    def holds(self, end: int, stacklevel: int) -> bool:
        """Whether the mapped file still has its bytes before `end`: asked
        before the mapping is read again after control left the package.
        Once the file has shrunk, nothing from its new end on is read, and a
        FileShrankWarning says so."""
        if self.cut is None:
            size = os.fstat(self.fd).st_size
            if size >= len(self.mapped):
                return True
            self.cut = size
            warnings.warn("%s: the file shrank to %d bytes while it was read: the access unit at the cut is dropped"
                          % (self.name, size), FileShrankWarning, stacklevel=stacklevel + 1)
        return end <= self.cut

    def holding(self, spans: List[Tuple[int, int]], k: int, n: int, stacklevel: int) -> int:
        """How far spans[k:n] may be read: n, or where the first span past a
        shrunk file's end begins."""
        if self.mapped is None or self.holds(spans[n - 1][1], stacklevel + 1):
            return n
        while n > k and spans[n - 1][1] > self.cut:
            n -= 1
        return n

    def address(self) -> int:
        """The address of the mapping."""
        if self._pinned is None:
            self._pinned = (ctypes.c_char * len(self.mapped)).from_buffer(self.mapped)
        return ctypes.addressof(self._pinned)

    def release(self, end: int) -> None:
        """Pages of the mapping before `end` are not needed again."""
        mapped = self.mapped
        if mapped is not None and hasattr(mapped, "madvise"):
            page = (end - MAP_MARGIN) & ~(mmap.PAGESIZE - 1)
            if page > self._released:
                mapped.madvise(mmap.MADV_DONTNEED, self._released, page - self._released)
                self._released = page

    _released = 0

    @property
    def moves_file(self) -> bool:
        """Whether taken() moves a caller's file object."""
        return self._file is not None

    def taken(self, end: int) -> None:
        """Access units up to `end` are handed out."""
        if self._file is not None:
            self._file.seek(end)

    def close(self) -> None:
        self._pinned = None
        if self.searcher is not None:
            self.searcher.close()
            self.searcher = None
        if self.mapped is not None:
            self.mapped.close()
            self.mapped = None
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
        if self._close is not None:
            self._close()
            self._close = None

    def _room(self, need: int, keep: int, cutter: Optional[_Cutter]) -> None:
        """At least `need` bytes free at the end; bytes before `keep` may go."""
        if len(self.buf) - self.end >= need:
            return
        tail = self.end - keep
        if keep > 0 and len(self.buf) - tail >= need and tail <= len(self.buf) // 2:
            self.buf[:tail] = self.buf[keep:self.end]  # a copy: the two may overlap
        else:
            grown = bytearray(max(2 * len(self.buf), tail + need))
            grown[:tail] = self.view[keep:self.end]
            self.view.release()
            self.buf = grown
            self.view = memoryview(grown)
        self.end = tail
        if cutter is not None:
            cutter.shift(keep)

    def read(self, keep: int, cutter: Optional[_Cutter], want: Optional[int] = None) -> int:
        """Appends the next bytes; 0 at the end."""
        if self.eof:
            return 0
        want = want or self.chunk
        if self._readinto is not None:
            self._room(want, keep, cutter)
            n = self._readinto(self.view[self.end:self.end + want])
            if n is None:
                raise BlockingIOError("the input is non-blocking and has no data")
        else:
            n = 0
            for piece in self._chunks or ():
                n = len(piece)
                if n:
                    self._room(n, keep, cutter)
                    self.view[self.end:self.end + n] = piece
                    break
        if not n:
            self.eof = True
            self.close()
            return 0
        self.end += n
        return n

    def head(self) -> bytes:
        """The stream's start, as much as the tool's codec check reads: its
        first read of a file, and from a pipe until there is enough."""
        if self.mapped is not None:
            return self.mapped[self.map_start:self.map_start + CODEC_CHECK_WINDOW]
        while self.end < CODEC_CHECK_BYTES and self.buf.count(_START, 0, self.end) <= CODEC_CHECK_UNITS:
            if not self.read(0, None):
                break
        return bytes(self.view[:min(self.end, CODEC_CHECK_WINDOW)])


def _take(cutter: _Cutter) -> List[Tuple[int, int]]:
    """(start, end) of the complete access units not taken yet."""
    cuts = cutter.cuts
    if not cuts:
        return []
    cutter.cuts = []
    spans = list(zip([cutter.taken] + cuts[:-1], cuts))
    cutter.taken = cuts[-1]
    return spans


def _span_lists(reader: _Reader, codec: Codec, stacklevel: int,
                library_path: Optional[str] = None) -> Iterator[Tuple[int, List[Tuple[int, int]]]]:
    """The access units as they are found, a list at a time: the address
    of reader's buffer or mapping, and (start, end) of each access unit in
    it, valid until the next step. A file object is moved past each access
    unit by the caller (reader.taken) as it hands them out."""
    if reader.mapped is not None:
        yield from _mapped_span_lists(reader, codec, stacklevel + 1, library_path)
        return
    cutter = _cutter(codec, reader.buf, library_path)
    warned = False
    buf = None
    base = 0
    while True:
        cutter.scan(reader.buf, reader.end)
        if cutter.au_start < 0:
            # Nothing but leading bytes so far: keep only a trailing zero
            # run, which may still become part of the first start code.
            keep = reader.end
            while keep > 0 and reader.buf[keep - 1] == 0:
                keep -= 1
            cutter.leading += keep
            reader.buf[:reader.end - keep] = reader.buf[keep:reader.end]
            reader.end -= keep
            cutter.pos = cutter.floor = 0
        else:
            if not warned:
                warned = True
                _warn_leading(cutter.leading, stacklevel + 1)
            if cutter.cuts:
                if reader.buf is not buf:
                    buf = reader.buf
                    # The buffer is never resized, only replaced, so its address stays.
                    base = ctypes.addressof((ctypes.c_char * len(buf)).from_buffer(buf))
                yield base, _take(cutter)
            if reader.end - cutter.au_start > MAX_AU:
                raise ValueError("%s: an access unit is longer than %d bytes" % (reader.name, MAX_AU))
        if not reader.read(max(cutter.taken, 0), cutter):
            break
    if cutter.au_start < 0:
        _warn_leading(cutter.leading, stacklevel + 1)
        return
    cutter.finish(reader.buf, reader.end)
    if reader.buf is not buf:
        buf = reader.buf
        base = ctypes.addressof((ctypes.c_char * len(buf)).from_buffer(buf))
    yield base, _take(cutter)


def _mapped_span_lists(reader: _Reader, codec: Codec, stacklevel: int,
                       library_path: Optional[str] = None) -> Iterator[Tuple[int, List[Tuple[int, int]]]]:
    """The same over a mapped file, a window at a time."""
    data = reader.mapped
    base = reader.address()
    end = len(data)
    lib = _cut_library(library_path)
    cutter: Any = _NativeCutter(lib, codec) if lib is not None else _Cutter(codec)
    cutter.pos = cutter.floor = reader.map_start
    at = reader.map_start
    warned = False
    # The native cutter searches faster than threads would.
    searcher = _searcher(reader) if lib is None else None
    reader.searcher = searcher
    window = 0
    while at < end:
        if not reader.holds(end, stacklevel + 1):
            # Cut on to the new end, searched here: what the threads found
            # may lie past it.
            end = reader.cut
            searcher = None
            if at >= end:
                break  # read up to or past the cut already
        at = min(at + MAP_WINDOW, end)
        cutter.scan(data, at, searcher.hits(window) if searcher is not None else None, base)
        window += 1
        if cutter.au_start >= 0:
            if not warned:
                warned = True
                _warn_leading(cutter.leading - reader.map_start, stacklevel + 1)
            if cutter.cuts:
                yield base, _take(cutter)
            if at - cutter.au_start > MAX_AU:
                raise ValueError("%s: an access unit is longer than %d bytes" % (reader.name, MAX_AU))
        reader.release(cutter.taken if cutter.taken >= 0 else at)
    if cutter.au_start < 0:
        _warn_leading(end - reader.map_start, stacklevel + 1)
        reader.taken(end)
        return
    if reader.holds(end, stacklevel + 1) and reader.cut is None:
        cutter.finish(data, end, True, base)
        yield base, _take(cutter)
        reader.taken(end)
    elif cutter.floor <= reader.cut:
        # A file that shrank: its last unit told apart from what is left of
        # it, the access unit at the cut left out.
        cutter.finish(data, reader.cut, False, base)
        yield base, _take(cutter)


def _buffer_cuts(data: Any, codec: Codec, stacklevel: int) -> Iterator[Tuple[int, int]]:
    """The same over bytes in memory, without copying them."""
    cutter = _cutter(codec, data)
    cutter.scan(data, len(data))
    _warn_leading(cutter.leading if cutter.au_start >= 0 else len(data), stacklevel + 1)
    if cutter.au_start < 0:
        return
    yield from _take(cutter)
    cutter.finish(data, len(data))
    yield from _take(cutter)


def access_units(source: Union[bytes, bytearray, memoryview, Source], codec: CodecLike) -> Iterator[Any]:
    """Yields the access units of `source`: bytes in memory (bytes,
    bytearray, memoryview, mmap), whose access units come as slices of it,
    or a stream read as it goes: a path, a binary file object
    (``sys.stdin.buffer``, a socket's ``makefile("rb")``) or an iterable of
    bytes chunks, whose access units come as bytes. A stream is held about
    one access unit at a time. This is the cutter alone: no codec check.
    Bytes ahead of the first start code are skipped, with a
    SkippedBytesWarning.

    >>> [au.hex() for au in access_units(bytes.fromhex("00000001 6588 00000001 419A"), "h264")]
    ['000000016588', '00000001419a']
    >>> import io
    >>> len(list(access_units(io.BytesIO(bytes.fromhex("00000001 6588 00000001 419A")), "h264")))
    2
    """
    # Checked here, not at the first next(), so a wrong codec fails at once.
    codec = codec_of(codec)
    if isinstance(source, memoryview):
        source = source.tobytes()
    if _is_buffer(source):
        return (source[a:b] for a, b in _buffer_cuts(source, codec, 2))
    return _stream_units(_Reader(source), codec)


def _stream_units(reader: _Reader, codec: Codec) -> Iterator[bytes]:
    try:
        for _, spans in _span_lists(reader, codec, 2):
            if reader.mapped is None:
                data = reader.view
                for a, b in spans:
                    yield bytes(data[a:b])
                continue
            # Copied out of the mapping MAP_COPY bytes at a time, checked
            # first: the file may have shrunk while control was away.
            data = reader.mapped
            k = 0
            while k < len(spans):
                n = reader.holding(spans, k, bisect.bisect_left(spans, (spans[k][0] + MAP_COPY,), k + 1), 2)
                if n == k:
                    return
                copied = [data[a:b] for a, b in spans[k:n]]
                for au, (_, b) in zip(copied, spans[k:n]):
                    reader.taken(b)
                    yield au
                k = n
    finally:
        reader.close()
