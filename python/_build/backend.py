"""The package's build backend (PEP 517, PEP 660), in the tree so that
`pip install ./python` needs nothing from the network: it writes the wheel
with zipfile. The version comes from include/sorvel.h, as the library's does.

The wheel holds the Python package alone; it finds the shared library at run
time (docs/python.md).
"""
import base64
import io
import hashlib
import os
import re
import tarfile
import zipfile

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # python/
PACKAGE = os.path.join(HERE, "sorvel")
HEADER = os.path.join(HERE, "..", "include", "sorvel.h")
NAME = "sorvel"
SUMMARY = "Splits video streams that carry a second stream in SEI units (ctypes over libSorvel)"
TAG = "py3-none-any"


def version():
    try:
        with open(HEADER, encoding="utf-8") as f:
            parts = dict(re.findall(r"^#define SORVEL_VERSION_(MAJOR|MINOR|PATCH) (\d+)$", f.read(), re.M))
        return "%s.%s.%s" % (parts["MAJOR"], parts["MINOR"], parts["PATCH"])
    except (OSError, KeyError):
        pass
    # An unpacked source archive: the version was written into it.
    with open(os.path.join(PACKAGE, "_version.py"), encoding="utf-8") as f:
        return re.search(r'version = "([^"]+)"', f.read()).group(1)


def _dist_info():
    return "%s-%s.dist-info" % (NAME, version())


def _metadata():
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\nRequires-Python: >=3.8\n"
            "License: see LICENSE\n" % (NAME, version(), SUMMARY))


def _wheel_file():
    return "Wheel-Version: 1.0\nGenerator: sorvel-backend\nRoot-Is-Purelib: true\nTag: %s\n" % TAG


def _version_file():
    return '# Written by the build.\nversion = "%s"\n' % version()


def _package_files():
    for name in sorted(os.listdir(PACKAGE)):
        if name.endswith(".py") and name != "_version.py" or name == "py.typed":
            with open(os.path.join(PACKAGE, name), "rb") as f:
                yield "sorvel/" + name, f.read()
    yield "sorvel/_version.py", _version_file().encode()


def _write_wheel(directory, files):
    dist = _dist_info()
    files = list(files) + [(dist + "/METADATA", _metadata().encode()), (dist + "/WHEEL", _wheel_file().encode()),
                           (dist + "/top_level.txt", b"sorvel\n")]
    name = "%s-%s-%s.whl" % (NAME, version(), TAG)
    record = []
    with zipfile.ZipFile(os.path.join(directory, name), "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in files:
            z.writestr(zipfile.ZipInfo(path, (2020, 1, 1, 0, 0, 0)), data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            record.append("%s,sha256=%s,%d" % (path, digest, len(data)))
        record.append(dist + "/RECORD,,")
        z.writestr(zipfile.ZipInfo(dist + "/RECORD", (2020, 1, 1, 0, 0, 0)), "\n".join(record) + "\n")
    return name


def _write_metadata(directory):
    dist = os.path.join(directory, _dist_info())
    os.makedirs(dist, exist_ok=True)
    for name, text in (("METADATA", _metadata()), ("WHEEL", _wheel_file()), ("top_level.txt", "sorvel\n")):
        with open(os.path.join(dist, name), "w", encoding="utf-8") as f:
            f.write(text)
    return _dist_info()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _write_metadata(metadata_directory)


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return _write_metadata(metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, _package_files())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # The source tree on the path; its __init__ reads the version from the header.
    return _write_wheel(wheel_directory, [("sorvel_editable.pth", (HERE + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, version())
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:
        for rel in ("pyproject.toml", "_build/backend.py"):
            tar.add(os.path.join(HERE, rel), arcname=base + "/" + rel)
        for path, data in _package_files():
            info = tarfile.TarInfo(base + "/" + path)
            info.size = len(data)

            tar.addfile(info, io.BytesIO(data))
        info = tarfile.TarInfo(base + "/PKG-INFO")
        meta = _metadata().encode()
        info.size = len(meta)

        tar.addfile(info, io.BytesIO(meta))
    return name
