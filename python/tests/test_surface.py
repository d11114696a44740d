"""The package's surface: enums, version, type hints, docstrings and their
examples."""
import doctest
import inspect
import os
import re

import pytest

import sorvel
from sorvel import _messages, _mux, _native, annexb
from conftest import REPO
from test_sorvel import header_text


def test_error_codes_mirror_the_header():
    defines = dict(re.findall(r"#define SORVEL_(OK|ERR_\w+) \(?(-?\d+)\)?", header_text()))
    assert {name.replace("ERR_", ""): int(v) for name, v in defines.items()} == \
        {e.name: e.value for e in sorvel.ErrorCode}
    assert {c.name: c.value for c in sorvel.Codec} == \
        {n: int(v) for n, v in re.findall(r"#define SORVEL_CODEC_(\w+) (\d+)", header_text())}
    assert sorvel.H264 is sorvel.Codec.H264 and sorvel.H265 is sorvel.Codec.H265
    e = sorvel.Error(-3)
    assert e.code is sorvel.ErrorCode.ALLOC and "(-3)" in str(e)
    assert sorvel.Error(-99).code == -99


def test_version_is_the_librarys(library):
    parts = dict(re.findall(r"#define SORVEL_VERSION_(MAJOR|MINOR|PATCH) (\d+)", header_text()))
    assert sorvel.__version__ == "%s.%s.%s" % (parts["MAJOR"], parts["MINOR"], parts["PATCH"])
    with sorvel.Parser(library) as p:
        path = os.path.realpath(p.library_path) if os.sep in p.library_path else None
    if path is None:
        pytest.skip("library came from the loader's search")
    # libSorvel.so.MAJOR.MINOR.PATCH, the file the links lead to.
    assert os.path.basename(path) == "libSorvel.so." + sorvel.__version__


def test_typed_package():
    assert os.path.isfile(os.path.join(os.path.dirname(sorvel.__file__), "py.typed"))
    for fn in (sorvel.split_file, sorvel.access_units, sorvel.codec_of, sorvel.detect_codec,
               sorvel.headers_suggest_other_codec, sorvel.Parser.__init__, sorvel.Parser.process, sorvel.Parser.close,
               sorvel.Error.__init__, _native.load, _native.candidates, sorvel.Muxer.__init__, sorvel.Muxer.mux,
               sorvel.mux_file, _mux.load, _mux.candidates):
        sig = inspect.signature(fn)
        assert sig.return_annotation is not inspect.Signature.empty, fn.__qualname__
        for name, param in sig.parameters.items():
            assert name == "self" or param.annotation is not inspect.Parameter.empty, (fn.__qualname__, name)


def test_every_public_name_has_a_docstring_with_an_example():
    for name in sorvel.__all__:
        obj = getattr(sorvel, name)
        if inspect.isclass(obj) or inspect.isfunction(obj):
            assert obj.__doc__ and ">>>" in obj.__doc__, name
    for name in ("process", "close"):
        assert ">>>" in getattr(sorvel.Parser, name).__doc__, name


@pytest.mark.parametrize("module", [sorvel, annexb, _native, _messages, _mux], ids=lambda m: m.__name__)
def test_docstring_examples_run(module):
    failed, tried = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
    assert failed == 0


def test_no_assert_in_the_package():
    # python -O drops asserts: a check at import must not be one.
    here = os.path.dirname(sorvel.__file__)
    for name in os.listdir(here):
        if name.endswith(".py"):
            with open(os.path.join(here, name), encoding="utf-8") as f:
                assert not re.search(r"^\s*assert\b", f.read(), re.M), name


def test_library_named_by_the_environment(library, monkeypatch):
    found = sorvel.Parser(library).library_path
    if os.sep not in found:
        pytest.skip("library came from the loader's search")
    monkeypatch.setenv("SORVEL_LIBRARY", os.path.dirname(found))
    assert _native.candidates() == [found] or os.path.realpath(_native.candidates()[0]) == os.path.realpath(found)
    with sorvel.Parser() as p:
        assert os.path.realpath(p.library_path) == os.path.realpath(found)
    monkeypatch.setenv("SORVEL_LIBRARY", "/nonexistent/libSorvel.so.0")
    with pytest.raises(OSError, match="nonexistent"):
        sorvel.Parser()


def test_pyproject_builds_with_the_in_tree_backend():
    with open(os.path.join(REPO, "python", "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    assert re.search(r"^requires = \[\]$", text, re.M) and 'backend-path = ["_build"]' in text
