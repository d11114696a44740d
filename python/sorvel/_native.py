"""ctypes mirror of include/sorvel.h and the search for the shared library."""
import ctypes
import ctypes.util
import os
import sys

# Major version of the binary interface that the records below mirror; the
# shared library's SONAME carries the same number.
ABI = 0

MAXMIXSIZE = 256800
CHANNEL_SLOTS = 16
DESC_ROWS = 256
DESC_COLS = 6
SLOT_MAIN = 0
SLOT_EMBEDDED = 1

CODEC_H264 = 0
CODEC_H265 = 1

OK = 0
ERR_NO_START_CODE = -1
ERR_NULL_HANDLE = -2
ERR_ALLOC = -3
ERR_INVALID_ARG = -4


class Frame(ctypes.Structure):
    _fields_ = [
        ("codec", ctypes.c_uint8),
        ("frame_data", ctypes.POINTER(ctypes.c_uint8)),
        ("frame_size", ctypes.c_int32),
    ]


class Out(ctypes.Structure):
    _fields_ = [
        ("frame_buf_mix", ctypes.POINTER(ctypes.c_uint8) * CHANNEL_SLOTS),
        ("frame_len", ctypes.c_int32 * CHANNEL_SLOTS),
        ("channel_num", ctypes.c_uint8),
        ("frame_valid", ctypes.c_uint8 * CHANNEL_SLOTS),
        ("desc_ext", ctypes.c_uint8 * CHANNEL_SLOTS),
        ("desc_param", ctypes.c_uint8 * CHANNEL_SLOTS),
        ("desc_count", ctypes.c_uint8 * CHANNEL_SLOTS),
        ("desc_table", ((ctypes.c_int32 * DESC_COLS) * DESC_ROWS) * CHANNEL_SLOTS),
    ]


def _layout_matches_header():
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


assert _layout_matches_header(), "ctypes records differ from sorvel.h"


def _library_names():
    if sys.platform == "darwin":
        return ["libSorvel.%d.dylib" % ABI, "libSorvel.dylib"]
    if sys.platform == "win32":
        return ["Sorvel.dll"]
    return ["libSorvel.so.%d" % ABI, "libSorvel.so"]


def _in_dir(directory):
    for name in _library_names():
        candidate = os.path.join(directory, name)
        if os.path.isfile(candidate):
            return candidate
    return None


def candidates(path=None):
    """Library locations in the order they are tried."""
    if path is not None:
        path = os.fspath(path)
        return [_in_dir(path) or os.path.join(path, _library_names()[0])] if os.path.isdir(path) else [path]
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
    # The dynamic loader's own search (its cache, the system directories).
    found.extend(_library_names()[:1])
    system = ctypes.util.find_library("Sorvel")
    if system:
        found.append(system)
    return found


def load(path=None):
    """Loads the library and declares its three functions. Returns (cdll, path)."""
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
