"""Finding the shared library runs nothing from PATH when the package holds
it or SORVEL_LIBRARY names it: ctypes.util.find_library (which runs
ldconfig, gcc, cc and ld) is the last resort."""
import os
import shutil
import subprocess
import sys

import pytest

import sorvel

FAKES = ("ldconfig", "gcc", "cc", "ld", "objdump")


@pytest.fixture(scope="module")
def library_file(library):
    path = sorvel.Parser(library).library_path
    if os.sep not in path:
        pytest.skip("library came from the loader's search")
    return os.path.realpath(path)


def fake_path(tmp_path):
    """A PATH whose first directory holds programs that record being run."""
    bin_dir, log = tmp_path / "bin", tmp_path / "ran"
    bin_dir.mkdir()
    for name in FAKES:
        prog = bin_dir / name
        prog.write_text("#!/bin/sh\necho %s >> '%s'\nexit 1\n" % (name, log))
        prog.chmod(0o755)
    return str(bin_dir) + os.pathsep + os.environ.get("PATH", ""), log


def package_copy(tmp_path):
    """The package alone in a directory of its own, without the library."""
    root = tmp_path / "site"
    shutil.copytree(os.path.dirname(sorvel.__file__), root / "sorvel",
                    ignore=shutil.ignore_patterns("__pycache__", "_libdir.txt", "libSorvel*"))
    return root


# how the library is to be found: beside the package, through
# SORVEL_LIBRARY; nowhere near (find_library must run: the fakes work)
@pytest.mark.parametrize("where", ["beside", "environment", "nowhere"])
def test_find_library_runs_only_as_the_last_resort(where, library_file, tmp_path):
    path, log = fake_path(tmp_path)
    root = package_copy(tmp_path)
    env = {k: v for k, v in os.environ.items() if k not in ("SORVEL_LIBRARY", "LD_LIBRARY_PATH")}
    env.update(PATH=path, PYTHONPATH=str(root), PYTHONDONTWRITEBYTECODE="1")
    if where == "beside":
        shutil.copy(library_file, root / "sorvel" / "libSorvel.so.0")
    elif where == "environment":
        env["SORVEL_LIBRARY"] = os.path.dirname(library_file)
    code = ("import sorvel\n"
            "try:\n"
            "    print(sorvel.Parser().library_path)\n"
            "except OSError as e:\n"
            "    print('not found')\n")
    p = subprocess.run([sys.executable, "-c", code], env=env, cwd=str(tmp_path), capture_output=True, text=True,
                       timeout=60)
    assert p.returncode == 0, p.stderr
    ran = log.read_text().split() if log.exists() else []
    if where == "nowhere":
        assert ran, "find_library ran none of the fakes: the test proves nothing"
        return
    assert ran == [], "ran %s from PATH" % ran
    got = p.stdout.strip()
    assert os.path.realpath(got) == (library_file if where == "environment" else
                                     os.path.realpath(root / "sorvel" / "libSorvel.so.0")), got


def test_native_part_as_the_environment_says(library):
    """SORVEL_TEST_NATIVE=1: the native part (sorvel-py.so) loads beside the
    library and cuts, runs batches and takes main streams; SORVEL_PY_NATIVE="" keeps all
    in Python. Both give the same frames (the rest of the suite runs both
    ways)."""
    from sorvel import annexb
    want = os.environ.get("SORVEL_TEST_NATIVE")
    if want is None:
        pytest.skip("SORVEL_TEST_NATIVE is not set")
    with sorvel.Parser(library) as p:
        native = annexb._cut_library(p.library_path)
        check = p._main_handle is not None
        assert (p._batch_handle is not None) == check
    assert (native is not None) == (want == "1") == check
    assert isinstance(annexb._cutter(sorvel.Codec.H264, bytearray(8), p.library_path),
                      annexb._NativeCutter if want == "1" else annexb._Cutter)
