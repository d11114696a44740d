"""ctypes mirror of include/sorvel.h and the search for the shared library."""
from __future__ import annotations

import ctypes
import enum
import os
import sys
from typing import List, Optional, Tuple, Union

# Major version of the binary interface that the records below mirror; the
# shared library's SONAME carries the same number.
ABI = 0

MAXMIXSIZE = 256800
CHANNEL_SLOTS = 16
DESC_ROWS = 256
DESC_COLS = 6
SLOT_MAIN = 0
SLOT_EMBEDDED = 1

# Names a library file or directory ahead of every other place.
LIBRARY_ENV = "SORVEL_LIBRARY"


class Codec(enum.IntEnum):
    """The values of ``sorvel_frame.codec``.

    >>> Codec.H265 == 1
    True
    """

    H264 = 0
    H265 = 1


class ErrorCode(enum.IntEnum):
    """The return codes of the library's functions.

    >>> ErrorCode(-1).name
    'NO_START_CODE'
    """

    OK = 0
    NO_START_CODE = -1
    NULL_HANDLE = -2
    ALLOC = -3
    INVALID_ARG = -4


CODEC_H264 = Codec.H264
CODEC_H265 = Codec.H265
OK = ErrorCode.OK
ERR_NO_START_CODE = ErrorCode.NO_START_CODE
ERR_NULL_HANDLE = ErrorCode.NULL_HANDLE
ERR_ALLOC = ErrorCode.ALLOC
ERR_INVALID_ARG = ErrorCode.INVALID_ARG


class Frame(ctypes.Structure):
    _fields_ = [
        ("codec", ctypes.c_uint8),
        ("frame_data", ctypes.c_void_p),
        ("frame_size", ctypes.c_int32),
    ]


class Out(ctypes.Structure):
    _fields_ = [
        ("frame_buf_mix", ctypes.c_void_p * CHANNEL_SLOTS),
        ("frame_len", ctypes.c_int32 * CHANNEL_SLOTS),
        ("channel_num", ctypes.c_uint8),
        ("frame_valid", ctypes.c_uint8 * CHANNEL_SLOTS),
        ("desc_ext", ctypes.c_uint8 * CHANNEL_SLOTS),
        ("desc_param", ctypes.c_uint8 * CHANNEL_SLOTS),
        ("desc_count", ctypes.c_uint8 * CHANNEL_SLOTS),
        ("desc_table", ((ctypes.c_int32 * DESC_COLS) * DESC_ROWS) * CHANNEL_SLOTS),
    ]


def _layout_matches_header() -> bool:
    # The header fixes these on 64-bit platforms; elsewhere the same rules of
    # natural alignment give the 32-bit figures.
    ptr = ctypes.sizeof(ctypes.c_void_p)
    expected = {
        8: {"frame": (24, 8, 16), "out": (128, 192, 193, 209, 225, 241, 260, 98568)},
        4: {"frame": (12, 4, 8), "out": (64, 128, 129, 145, 161, 177, 196, 98500)},
    }.get(ptr)
    if expected is None:
        return True
    frame = (ctypes.sizeof(Frame), Frame.frame_data.offset, Frame.frame_size.offset)
    out = (Out.frame_len.offset, Out.channel_num.offset, Out.frame_valid.offset,
           Out.desc_ext.offset, Out.desc_param.offset, Out.desc_count.offset,
           Out.desc_table.offset, ctypes.sizeof(Out))
    return frame == expected["frame"] and out == expected["out"]


if not _layout_matches_header():
    raise ImportError("sorvel: the ctypes records differ from sorvel.h on this platform")


def library_names(stem: str = "Sorvel", abi: int = ABI) -> List[str]:
    """A shared library's file names on this platform, the versioned first."""
    if sys.platform == "darwin":
        return ["lib%s.%d.dylib" % (stem, abi), "lib%s.dylib" % stem]
    if sys.platform == "win32":
        return ["%s.dll" % stem]
    return ["lib%s.so.%d" % (stem, abi), "lib%s.so" % stem]


def library_in(directory: str, names: List[str]) -> Optional[str]:
    for name in names:
        candidate = os.path.join(directory, name)
        if os.path.isfile(candidate):
            return candidate
    return None


def _library_names() -> List[str]:
    return library_names()


def _in_dir(directory: str) -> Optional[str]:
    return library_in(directory, _library_names())


def _named(path: Union[str, "os.PathLike[str]"]) -> str:
    path = os.fspath(path)
    return (_in_dir(path) or os.path.join(path, _library_names()[0])) if os.path.isdir(path) else path


def candidates(path: Union[None, str, "os.PathLike[str]"] = None) -> List[str]:
    """Library locations in the order they are tried: `path` alone when
    given, else $SORVEL_LIBRARY alone when set, else the package's own
    directory, the library directory of a CMake install, and the dynamic
    loader's search; ``ctypes.util.find_library`` only when neither of the
    first two holds the library (it runs programs found on PATH).

    >>> candidates("/opt/lib/libSorvel.so.0")
    ['/opt/lib/libSorvel.so.0']
    """
    if path is not None:
        return [_named(path)]
    if os.environ.get(LIBRARY_ENV):
        return [_named(os.environ[LIBRARY_ENV])]
    here = os.path.dirname(os.path.abspath(__file__))
    found = []
    local = _in_dir(here)
    if local:
        found.append(local)
    # Written at install time: the library directory relative to the package.
    try:
        with open(os.path.join(here, "_libdir.txt"), encoding="utf-8") as f:
            installed = _in_dir(os.path.normpath(os.path.join(here, f.read().strip())))
        if installed:
            found.append(installed)
    except OSError:
        pass
    # The dynamic loader's own search (LD_LIBRARY_PATH, its cache, the system
    # directories).
    packaged = bool(found)
    found.extend(_library_names()[:1])
    if not packaged:
        # find_library runs ldconfig, gcc and ld from PATH: not for a package
        # that holds its library.
        import ctypes.util  # here only: it takes longer to import than the rest of the package
        system = ctypes.util.find_library("Sorvel")
        if system:
            found.append(system)
    return found


def load(path: Union[None, str, "os.PathLike[str]"] = None) -> Tuple[ctypes.CDLL, str]:
    """Loads the library and declares its three functions. Returns (cdll, path).

    >>> lib, where = load()  # doctest: +SKIP
    """
    errors = []
    for candidate in candidates(path):
        try:
            lib = ctypes.CDLL(candidate)
        except OSError as e:
            errors.append(str(e))
            continue
        lib.sorvel_parse_open.argtypes = []
        lib.sorvel_parse_open.restype = ctypes.c_void_p
        lib.sorvel_parse_process.argtypes = [ctypes.c_void_p, ctypes.POINTER(Frame), ctypes.POINTER(Out)]
        lib.sorvel_parse_process.restype = ctypes.c_int32
        lib.sorvel_parse_close.argtypes = [ctypes.c_void_p]
        lib.sorvel_parse_close.restype = ctypes.c_int32
        return lib, candidate
    raise OSError("libSorvel not found; tried: " + "; ".join(errors))
