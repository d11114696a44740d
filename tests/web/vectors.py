"""The WebAssembly library against the native one: every shared vector (the
JSON cases of tests/data, the bundled samples, the third-party streams and
streams x264/x265 make now, muxed with descriptions) recorded by the native
library (web_vectors), then recorded again by web/lib in Node and in
Chromium (web/tests/vectors.mjs), byte for byte."""
import argparse
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "integration"))
import streams  # noqa: E402
from streams import check, run  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(REPO, "tests", "data")


def made_stream(sorvel, work, codec):
    """A muxed stream with B-frames and descriptions of both row kinds."""
    ext = streams.EXTENSION[codec]
    size, params = ((64, 64), "bframes=3:" + streams.X264) if codec == "h264" else ((64, 64), streams.X265)
    main, emb = os.path.join(work, "main." + ext), os.path.join(work, "emb." + ext)
    streams.encode(main, codec, params, "yuv420p", size, "testsrc2", frames=12)
    streams.encode(emb, codec, params, "yuv420p", size, "mandelbrot", frames=12)
    desc = os.path.join(work, "desc-%s.jsonl" % codec)
    with open(desc, "w") as f:
        f.write(streams.descriptions(12, seed=25))
    muxed = os.path.join(work, "muxed." + ext)
    run([sorvel, "mux", "--codec", codec, "--main", main, "--embedded", emb, "--desc", desc, "-o", muxed, "-y", "-q"])
    return muxed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sorvel", required=True)
    ap.add_argument("--vectors", required=True, help="the native recorder (web_vectors)")
    ap.add_argument("--web", required=True, help="the page's build folder, with lib/sorvel.wasm")
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    if not os.path.exists(os.path.join(a.web, "lib", "sorvel.wasm")):
        print("SKIP: no WebAssembly library was built (emcc not found; Debian: emscripten)")
        return 0
    node = shutil.which("node")
    if node is None:
        print("SKIP: no node (Debian: nodejs)")
        return 0
    work = os.path.abspath(a.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    inputs = []  # (name, codec, mode, path)

    def add_bytes(name, codec, mode, data):
        path = os.path.join(work, name + ".in")
        with open(path, "wb") as f:
            f.write(data)
        inputs.append((name, codec, mode, path))

    hexbytes = lambda s: bytes.fromhex(s.replace(" ", ""))  # noqa: E731
    with open(os.path.join(DATA, "main_stream.json")) as f:
        for case in json.load(f):
            add_bytes("main." + case["name"], case["codec"], "whole", hexbytes(case["access_unit"]))
    with open(os.path.join(DATA, "access_units.json")) as f:
        for case in json.load(f):
            add_bytes("cut." + case["name"], case["codec"], "cut", b"".join(hexbytes(u) for u in case["access_units"]))
    # The library's failures: no start code, nothing at all.
    add_bytes("fail.no_start_code", "h264", "whole", b"\x00\x00\x02\x65\x88")
    add_bytes("fail.empty", "h265", "whole", b"")
    # Longer than the buffers the library opens with: it warns and grows them.
    add_bytes("large_frame", "h264", "whole", b"\x00\x00\x00\x01\x65\x88" + b"\xaa" * 300000)
    for codec in ("h264", "h265"):
        inputs.append(("sample." + codec, codec, "cut", os.path.join(REPO, "samples", "sample." + streams.EXTENSION[codec])))
        folder = os.path.join(DATA, "thirdparty", codec)
        for name in sorted(os.listdir(folder)):
            inputs.append(("thirdparty." + name, codec, "cut", os.path.join(folder, name)))
        inputs.append(("made." + codec, codec, "cut", made_stream(a.sorvel, work, codec)))

    vectors = []
    for k, (name, codec, mode, path) in enumerate(inputs):
        expected = "%03d.native.bin" % k
        local = "%03d.in" % k
        shutil.copyfile(path, os.path.join(work, local)) if os.path.abspath(path) != os.path.join(work, local) else None
        run([a.vectors, codec, mode, path, os.path.join(work, expected)])
        check(os.path.getsize(os.path.join(work, expected)) > 0 or name.startswith("cut."), "no record of " + name)
        vectors.append({"name": name, "codec": codec, "mode": mode, "input": local, "expected": expected})
    manifest = os.path.join(work, "manifest.json")
    with open(manifest, "w") as f:
        json.dump({"vectors": vectors}, f, indent=1)
    p = streams.run_any([node, os.path.join(REPO, "web", "tests", "vectors.mjs"), manifest, a.web], timeout=120)
    out = p.stdout.decode(errors="replace")
    print(out + p.stderr.decode(errors="replace"))
    check(p.returncode == 0, "the WebAssembly library's records differ from the native ones")
    check("node: %d of %d vectors the same" % (len(vectors), len(vectors)) in out, "node did not check every vector")
    return 0


if __name__ == "__main__":
    sys.exit(main())
