"""Settings come from the environment that tests/package/run.sh sets:

SORVEL_TEST_LIBRARY   library file or directory (default: the package's search)
SORVEL_TEST_HOST_C    example hosts built against the installed package
SORVEL_TEST_HOST_CPP
SORVEL_TEST_SAMPLE    a stream with embedded units and descriptions, and its codec
SORVEL_TEST_SAMPLE_CODEC
SORVEL_TEST_PREFIX    install prefix the package and library must come from
SORVEL_TEST_STRICT    1: a missing setting fails instead of skipping
SORVEL_TEST_SANITIZED 1: the library and tool are sanitized (runtimes preloaded)
"""
import os
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
THIRDPARTY = os.path.join(REPO, "tests", "data", "thirdparty")


def setting(name):
    value = os.environ.get(name)
    if not value:
        if os.environ.get("SORVEL_TEST_STRICT") == "1":
            pytest.fail("%s is not set" % name)
        pytest.skip("%s is not set" % name)
    return value


@pytest.fixture(scope="session")
def library():
    return os.environ.get("SORVEL_TEST_LIBRARY") or None


@pytest.fixture(scope="session")
def host_c():
    return setting("SORVEL_TEST_HOST_C")


@pytest.fixture(scope="session")
def host_cpp():
    return setting("SORVEL_TEST_HOST_CPP")


@pytest.fixture(scope="session")
def encoded(tmp_path_factory):
    """Small x264 and x265 streams with two slices per picture and B-frames."""
    d = tmp_path_factory.mktemp("encoded")
    made = {}
    for codec, lib, params, fmt in (("h264", "libx264", "-x264-params", "h264"),
                                    ("h265", "libx265", "-x265-params", "hevc")):
        path = str(d / ("enc." + codec))
        extra = "slices=2" if codec == "h264" else "log-level=error:slices=2"
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                        "-f", "lavfi", "-i", "testsrc2=size=128x64:rate=25", "-frames:v", "12",
                        "-c:v", lib, params, extra, "-bf", "2", "-f", fmt, "-y", path], check=True)
        made[codec] = path
    return made
