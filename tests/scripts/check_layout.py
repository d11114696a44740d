#!/usr/bin/python3
"""The tool's folders keep their order: what reads and writes files and
streams (io/, input/, output/) never reaches up into the command line (cli/,
where the commands live), only the libavformat module's folder (av/) sees
FFmpeg's headers, only the RTSP module's folder (rtsp/) GStreamer's, and
only the module's loader knows where the module is
installed. Checked on the sources' own #include lines, so a new file is
covered the day it is added.

    check_layout.py SOURCE_DIR
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
LIBAV = re.compile(r"^(libav\w*|libsw\w*|libpostproc)/")
SOURCES = (".c", ".cpp", ".h")


def sources(root, *parts):
    base = root.joinpath(*parts)
    return sorted(p for p in base.rglob("*") if p.suffix in SOURCES) if base.is_dir() else []


def includes(path):
    return [(kind, name) for kind, name in INCLUDE.findall(path.read_text(errors="replace"))]


def resolve(tool, common, path, name):
    """The file a quoted include names, as the tool's build finds it."""
    for base in (path.parent, tool, common):
        f = (base / name).resolve()
        if f.is_file():
            return f
    return None


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    tool = root / "tools" / "sorvel"
    common = root / "tools" / "common"
    cli = (tool / "cli").resolve()
    av = (tool / "av").resolve()
    faults = []
    if not cli.is_dir() or not av.is_dir():
        faults.append("tools/sorvel has no cli/ or no av/ folder")

    # Below the command line: nothing includes a file of cli/.
    for folder in ("http", "io", "input", "output", "run", "picture", "av", "rtsp"):
        for f in sources(tool, folder):
            for kind, name in includes(f):
                target = resolve(tool, common, f, name) if kind == '"' else None
                if target is not None and cli in target.parents:
                    faults.append(f"{f.relative_to(root)} includes {name}, a file of the command line (cli/)")

    # FFmpeg's headers: the module's folder only, in all the code we ship.
    shipped = [f for d in ("src", "tools", "gst", "python") for f in sources(root, d)]
    for f in shipped:
        inside_av = av in f.resolve().parents
        for kind, name in includes(f):
            if kind == "<" and LIBAV.match(name) and not inside_av:
                faults.append(f"{f.relative_to(root)} includes <{name}> outside tools/sorvel/av/")

    # GStreamer's headers in the tool: the RTSP module's folder only, so
    # that the tool starts where GStreamer is absent.
    rtsp = (tool / "rtsp").resolve()
    for f in sources(root, "tools"):
        for kind, name in includes(f):
            if kind == "<" and name.startswith("gst/") and rtsp not in f.resolve().parents:
                faults.append(f"{f.relative_to(root)} includes <{name}> outside tools/sorvel/rtsp/")

    # Where the module lives: the loader's business alone.
    for f in shipped:
        if "SORVEL_AV_MODULE_DIR" in f.read_text(errors="replace") and f.resolve() != (av / "loader.cpp"):
            faults.append(f"{f.relative_to(root)} names the module's directory; only av/loader.cpp may")

    if faults:
        print("\n".join(faults))
        return 1
    print(f"layout kept: {len(shipped)} files checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
