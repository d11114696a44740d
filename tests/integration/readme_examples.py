#!/usr/bin/python3
"""The README's command-line examples, run as they are written on a stream
made here, give the data they promise.

Every `sorvel` command in the README's code is one of: a synopsis (its
options must be in the command's --help), a bare mention of a subcommand,
or an example in EXAMPLES, which runs it in a directory holding the files it
names and checks what it wrote. A new example the table does not know fails
the test, so that it gets a check too. The description line of the README's
JSON block goes through mux and split and must come back as it is.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import time

from carriers import EMBEDDED, MAINS, carrier_commands
from pipelines import expected_descriptions, posted_descriptions, readme_pipelines
from streams import (EH, EW, FRAMES, H, TIMEOUT, W, Failure, added_by_carrier, annexb, check, descriptions, encode,
                     framemd5, is_carriage, main_difference, run, units)

CODEC = "h264"  # the README's examples are H.264 ones


def readme_commands(text):
    fenced = re.findall(r"```sh\n(.*?)```", text, re.S)
    lines = [l.split(" #")[0].strip() for block in fenced for l in block.splitlines()]
    inline = re.findall(r"`([^`\n]+)`", re.sub(r"```.*?```", "", text, flags=re.S))
    seen = []
    for c in lines + inline:
        if (re.match(r"sorvel\s", c) or "| sorvel " in c) and c not in seen:
            seen.append(c)
    return seen


def is_synopsis(cmd):
    # Placeholders: files, and the hosts and ports of network inputs.
    return re.search(r"\b(INPUT|F|OUT|DIR|HOST|PORT)\b", cmd) is not None


def is_mention(cmd):
    return re.fullmatch(r"sorvel (split|mux|info|preview|view|serve)", cmd) is not None


class Env:
    """The files the examples name, made from test streams: sample.264 is a
    muxed stream, in.ts the same carried in MPEG-TS."""

    def __init__(self, sorvel, work, plugin_dir, preload):
        self.sorvel, self.work, self.plugin_dir, self.preload = sorvel, work, plugin_dir, preload
        p = lambda n: os.path.join(work, n)
        self.main, self.emb, self.desc_in = p("main.264"), p("emb.264"), p("in.jsonl")
        encode(self.main, CODEC, MAINS["plain"][0], "yuv420p", (W, H), "testsrc")
        encode(self.emb, CODEC, EMBEDDED[0], "yuv420p", (EW, EH), "testsrc2")
        self.desc_text = descriptions(FRAMES, "readme")
        with open(self.desc_in, "w") as f:
            f.write(self.desc_text)
        self.sample = p("sample.264")
        run([sorvel, "mux", "--main", self.main, "--embedded", self.emb, "--desc", self.desc_in, "-o", self.sample,
             "-q"])
        self.ts = p("in.ts")
        run(carrier_commands("ts", CODEC, self.sample, p("unused.264"), p("in"))[0])
        self.mp4 = p("in.mp4")
        run(carrier_commands("mp4", CODEC, self.sample, p("unused.264"), p("in"))[0])
        # What split gives on the muxed stream itself: the reference.
        run([sorvel, "split", self.sample, "-o", p("direct"), "-q"])
        self.direct = {n: open(p("direct/" + n), "rb").read() for n in ("main.264", "embedded.264", "desc.jsonl")}
        bindir = p("bin")
        os.makedirs(bindir)
        os.symlink(os.path.abspath(sorvel), os.path.join(bindir, "sorvel"))
        self.runs = 0
        self.env = dict(os.environ, PATH=bindir + os.pathsep + os.environ["PATH"])

    def run_example(self, cmd, files, dirs=()):
        """Runs cmd as the README has it, in a fresh directory holding
        `files` and `dirs`; returns the directory and standard output."""
        self.runs += 1
        d = os.path.join(self.work, "example%d" % self.runs)
        os.makedirs(d)
        for name in dirs:
            os.makedirs(os.path.join(d, name))
        for name, src in files.items():
            os.makedirs(os.path.dirname(os.path.join(d, name)), exist_ok=True)
            shutil.copy(src, os.path.join(d, name))
        try:
            p = subprocess.run(["bash", "-o", "pipefail", "-c", cmd], cwd=d, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure("TIMED OUT: " + cmd)
        check(p.returncode == 0, "README example exits %d: %s\n%s" % (p.returncode, cmd, p.stderr.decode()))
        return d, p.stdout.decode()


def main_is_the_main_stream(env, path, cmd):
    data = open(path, "rb").read()
    check(not any(is_carriage(CODEC, u) for _, u in units(data)), "%s: its main stream still holds the carriage" % cmd)
    diff = main_difference(CODEC, data, env.direct["main.264"], added_by_carrier(CODEC))
    check(diff is None, "%s: main stream differs from the direct split's: %s" % (cmd, diff))
    check(framemd5(path, CODEC) == framemd5(os.path.join(env.work, "direct/main.264"), CODEC),
          "%s: main stream decodes to other frames" % cmd)


def ts_to_main(env, cmd):
    # in.ts carries the muxed stream; main.264 must be its main stream alone.
    d, _ = env.run_example(cmd, {"in.ts": env.ts})
    main_is_the_main_stream(env, os.path.join(d, "main.264"), cmd)


def split_to_dir(env, cmd):
    d, _ = env.run_example(cmd, {"sample.264": env.sample})
    parts = os.path.join(d, "parts")
    got = {n: open(os.path.join(parts, n), "rb").read() for n in ("main.264", "embedded.264", "desc.jsonl")}
    check([u for _, u in units(got["embedded.264"])] == [u for _, u in units(open(env.emb, "rb").read())],
          "%s: embedded units differ from those mux was given" % cmd)
    check(got["desc.jsonl"].decode() == env.desc_text, "%s: descriptions differ from those mux was given" % cmd)
    main_is_the_main_stream(env, os.path.join(parts, "main.264"), cmd)


def split_again_to_dir(env, cmd):
    # -y: a second run replaces the files of the first.
    d, _ = env.run_example(cmd, {"sample.264": env.sample})
    with open(os.path.join(d, "out", "main.264"), "wb") as f:
        f.write(b"old")
    p = subprocess.run(["bash", "-c", cmd], cwd=d, env=env.env, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=TIMEOUT)
    check(p.returncode == 0, "%s, run again, exits %d:\n%s" % (cmd, p.returncode, p.stderr.decode()))
    for n in ("main.264", "embedded.264", "desc.jsonl"):
        check(open(os.path.join(d, "out", n), "rb").read() == env.direct[n], "%s: out/%s is not the split's" % (cmd, n))


def container_split(env, cmd):
    # in.mp4 / in.ts carry the muxed stream: split reads them as they are.
    name = re.search(r"in\.\w+", cmd).group(0)
    d, _ = env.run_example(cmd, {name: {"in.mp4": env.mp4, "in.ts": env.ts}[name]})
    parts = os.path.join(d, "parts")
    got = {n: open(os.path.join(parts, n), "rb").read() for n in ("main.264", "embedded.264", "desc.jsonl")}
    check(got["embedded.264"] == env.direct["embedded.264"], "%s: embedded stream differs from the direct split's" % cmd)
    lines = [json.loads(l) for l in got["desc.jsonl"].decode().splitlines()]
    check(all("pts" in l for l in lines), "%s: descriptions without pts" % cmd)
    check(without_times(got["desc.jsonl"].decode()) == env.direct["desc.jsonl"].decode(),
          "%s: descriptions differ from the direct split's" % cmd)
    main_is_the_main_stream(env, os.path.join(parts, "main.264"), cmd)


def without_times(text):
    out = []
    for l in text.splitlines():
        d = json.loads(l)
        d.pop("pts", None)
        d.pop("dts", None)
        out.append(json.dumps(d, separators=(",", ":")) + "\n")
    return "".join(out)


def split_to_containers(env, cmd):
    # The names choose MP4 and Matroska; each decodes to the direct split's pictures.
    d, _ = env.run_example(cmd, {"sample.264": env.sample})
    for name, fmt, raw in (("main.mp4", "mov,mp4,m4a,3gp,3g2,mj2", "main.264"),
                           ("embedded.mkv", "matroska,webm", "embedded.264")):
        path = os.path.join(d, name)
        got = run(["ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of", "default=nw=1:nk=1", path])
        check(got.stdout.decode().strip() == fmt, "%s: %s is %s" % (cmd, name, got.stdout.decode().strip()))
        pictures = run(["ffmpeg", "-v", "error", "-i", path, "-f", "framemd5", "-"]).stdout.decode()
        md5s = [l.split(",")[-1].strip() for l in pictures.splitlines() if l and not l.startswith("#")]
        want = [l.split(",")[-1].strip() for l in framemd5(os.path.join(env.work, "direct", raw), CODEC)]
        check(len(want) == FRAMES and md5s == want, "%s: %s decodes to other pictures" % (cmd, name))


def split_to_hls(env, cmd):
    # Two finished playlists and a master naming them; the descriptions as a raw split's.
    d, _ = env.run_example(cmd, {"sample.264": env.sample})
    hls = os.path.join(d, "hls")
    master = open(os.path.join(hls, "index.m3u8")).read().splitlines()
    check([l for l in master if l and not l.startswith("#")] == ["main.m3u8", "embedded.m3u8"],
          "%s: the master playlist names %s" % (cmd, master))
    for name in ("main.m3u8", "embedded.m3u8"):
        check(open(os.path.join(hls, name)).read().rstrip().endswith("#EXT-X-ENDLIST"), "%s: %s unfinished" % (cmd, name))
    check(open(os.path.join(hls, "desc.jsonl"), "rb").read() == env.direct["desc.jsonl"],
          "%s: the descriptions differ from the direct split's" % cmd)
    pictures = run(["ffmpeg", "-v", "error", "-i", os.path.join(hls, "main.m3u8"), "-f", "framemd5", "-"])
    md5s = [l.split(",")[-1].strip() for l in pictures.stdout.decode().splitlines() if l and not l.startswith("#")]
    want = [l.split(",")[-1].strip() for l in framemd5(os.path.join(env.work, "direct", "main.264"), CODEC)]
    check(len(want) == FRAMES and md5s == want, "%s: main.m3u8 decodes to other pictures" % cmd)


def info_counts(env, cmd):
    _, out = env.run_example(cmd, {"sample.264": env.sample})
    frames_with_desc = env.desc_text.count("\n")
    for key, value in (("access units", FRAMES), ("frames with embedded", FRAMES),
                       ("frames with description", frames_with_desc)):
        check(re.search(r"^%s\s+%d$" % (key, value), out, re.M) is not None,
              "%s: no '%s %d' in\n%s" % (cmd, key, value, out))


def serve_mounts(env, cmd):
    """serve as written, on a free port instead of 8554: ffprobe finds the
    main and the embedded pictures at their mounts; SIGINT ends it, 0."""
    d = os.path.join(env.work, "serve")
    os.makedirs(d)
    shutil.copy(env.sample, os.path.join(d, "sample.264"))
    words = cmd.split()
    err_path = os.path.join(d, "serve.err")
    with open(err_path, "wb") as err:
        p = subprocess.Popen(["bash", "-c", 'exec "$0" "$@"', env.sorvel] + words[1:] + ["--rtsp", "127.0.0.1:0"],
                             cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                             env=dict(env.env, LSAN_OPTIONS="suppressions=" + os.path.join(
                                 os.path.dirname(os.path.abspath(__file__)), "gstreamer.lsan")))
    try:
        deadline = time.monotonic() + TIMEOUT
        m = None
        while m is None:
            check(p.poll() is None and time.monotonic() < deadline, "%s did not start serving" % cmd)
            m = re.search(r"serving rtsp://127\.0\.0\.1:(\d+)/main", open(err_path).read())
            time.sleep(0.02)
        for mount, size in (("main", [W, H]), ("embedded", [EW, EH])):
            probe = run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=width,height",
                         "-of", "json", "rtsp://127.0.0.1:%s/%s" % (m.group(1), mount)])
            got = [[s["width"], s["height"]] for s in json.loads(probe.stdout)["streams"]]
            check(got == [size], "%s: /%s has pictures of %s, not %s" % (cmd, mount, got, size))
        p.send_signal(signal.SIGINT)
        check(p.wait(TIMEOUT) == 0, "%s exits %s after SIGINT" % (cmd, p.returncode))
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def help_lists_commands(env, cmd):
    _, out = env.run_example(cmd, {})
    for sub in ("split", "mux", "info"):
        check(re.search(r"^\s+%s\b" % sub, out, re.M) is not None, "%s does not list %s:\n%s" % (cmd, sub, out))


def png_size(path):
    p = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height",
             "-of", "csv=p=0", path])
    return p.stdout.decode().strip()


def preview_image(env, cmd):
    # The command that made the README's sheet, in a checkout, where a sheet
    # stands already: replaced by a PNG of the committed one's size.
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    image = "docs/images/preview.png"
    stale = os.path.join(env.work, "stale.png")
    with open(stale, "wb") as f:
        f.write(b"an older sheet")
    d, _ = env.run_example(cmd, {"samples/sample.264": os.path.join(root, "samples/sample.264"), image: stale})
    got, committed = png_size(os.path.join(d, image)), png_size(os.path.join(root, image))
    check(got.startswith("png,") and got == committed, "%s: %s, the committed sheet %s" % (cmd, got, committed))


def mux_for_gstreamer(env, cmd):
    # The mux, then the README's demux pipeline as written behind it, on a
    # main stream whose access units begin with SEI ahead of the SPS (the
    # parsers drop what stands there): every frame's embedded access unit
    # and description arrive, frame 0's first of all.
    plugin = os.path.join(env.plugin_dir or "", "libgstsorvel.so")
    if not os.path.exists(plugin):
        print("skipped: no GStreamer plugin built (%s): %s" % (plugin, cmd))
        return
    camera = os.path.join(env.work, "camera.264")
    encode(camera, CODEC, MAINS["sei"][0], "yuv420p", (W, H), "testsrc")
    d, _ = env.run_example(cmd, {"camera.264": camera, "depth.264": env.emb, "desc.jsonl": env.desc_in})
    demux = [c for c in readme_pipelines() if "sorveldemux" in c]
    check(len(demux) == 1, "the README has one demux pipeline")
    gst = dict(env.env, GST_PLUGIN_PATH=os.path.abspath(env.plugin_dir),
               GST_REGISTRY_1_0=os.path.join(env.work, "registry.bin"))
    if env.preload:  # a sanitized plugin in gst-launch-1.0, which is not
        gst.update(LD_PRELOAD=env.preload, ASAN_OPTIONS=gst.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    run(demux[0], env=gst, cwd=d)
    # Once more, the descriptions posted on the bus.
    posting = ["gst-launch-1.0", "-m"] + [a + " post-messages=true" if a == "sorveldemux" else a
                                          for a in demux[0][1:]]
    posted = posted_descriptions(run(" ".join(posting).split(), env=gst, cwd=d).stdout.decode(errors="replace"))
    got = open(os.path.join(d, "embedded.264"), "rb").read()
    want = open(env.emb, "rb").read()
    frame0 = [u for _, u in units(bytes(next(annexb.access_units(want, CODEC))))]
    check([u for _, u in units(got)][:len(frame0)] == frame0,
          "%s: frame 0's embedded access unit does not arrive through the demux pipeline" % cmd)
    got, want = [u for _, u in units(got)], [u for _, u in units(want)]
    check(got == want, "%s: the demux pipeline's embedded stream is not the one mux was given" % cmd)
    want_desc = expected_descriptions(env.desc_text)
    check(posted[:1] == want_desc[:1], "%s: frame 0's description does not arrive: %s" % (cmd, posted[:1]))
    check(posted == want_desc, "%s: %d descriptions posted, %d muxed" % (cmd, len(posted), len(want_desc)))
    run([env.sorvel, "split", os.path.join(d, "muxed.264"), "--main", os.path.join(d, "direct.264"), "-q"])
    diff = main_difference(CODEC, open(os.path.join(d, "main.264"), "rb").read(),
                           open(os.path.join(d, "direct.264"), "rb").read(), added_by_carrier(CODEC))
    check(diff is None, "%s: the demux pipeline's main stream is not split's: %s" % (cmd, diff))


# README command as written: what it must give.
EXAMPLES = {
    "ffmpeg -i in.ts -c copy -f h264 - | sorvel split - --codec h264 --main - > main.264": ts_to_main,
    "sorvel split sample.264 -o parts": split_to_dir,
    "sorvel split -y sample.264 -o out": split_again_to_dir,
    "sorvel split in.mp4 -o parts": container_split,
    "sorvel split in.ts -o parts": container_split,
    "sorvel split sample.264 --main main.mp4 --embedded embedded.mkv": split_to_containers,
    "sorvel split sample.264 -o hls/index.m3u8": split_to_hls,
    "sorvel info sample.264": info_counts,
    "sorvel serve sample.264 --loop": serve_mounts,
    "sorvel --help": help_lists_commands,
    "sorvel mux --aud always --main camera.264 --embedded depth.264 --desc desc.jsonl -o muxed.264":
        mux_for_gstreamer,
    "sorvel preview -y samples/sample.264 -o docs/images/preview.png --frames 0,24 --width 160 --boxes": preview_image,
}


def synopsis_options(env, cmd):
    sub = cmd.split()[1]
    text = run([env.sorvel, sub, "--help"]).stdout.decode()
    for opt in re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", cmd):
        check(re.search(r"(?<![\w-])%s\b" % re.escape(opt), text) is not None,
              "README synopsis '%s': sorvel %s --help has no %s" % (cmd, sub, opt))


def description_example(env, text):
    # Every line the pages show as a description comes back unchanged from
    # mux and a raw split, less the pts and dts a raw stream cannot carry.
    lines = re.findall(r"```json\n(.*?)\n```", text, re.S)
    check(lines and all(l.startswith('{"frame"') for l in lines), "no description example, or one that is none")
    for k, line in enumerate(lines):
        path = os.path.join(env.work, "readme%d.jsonl" % k)
        with open(path, "w") as f:
            f.write(line + "\n")
        muxed = os.path.join(env.work, "readme_desc%d.264" % k)
        out = os.path.join(env.work, "readme_out%d.jsonl" % k)
        run([env.sorvel, "mux", "--main", env.main, "--embedded", env.emb, "--desc", path, "-o", muxed, "-q"])
        run([env.sorvel, "split", muxed, "--desc", out, "-q"])
        got = open(out).read()
        check(got == without_times(line), "the description example comes back as %r" % got)
        json.loads(got)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sorvel", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--readme", required=True, nargs="+", help="the README and the pages with more examples")
    ap.add_argument("--plugin-dir", help="the built GStreamer plugin's directory, for the GStreamer example")
    ap.add_argument("--preload", default="", help="libraries for LD_PRELOAD in gst-launch-1.0, : between them")
    a = ap.parse_args()
    work = os.path.abspath(os.path.join(a.work, "readme"))  # on PATH, and the examples' directories change
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    text = "\n".join(open(page, encoding="utf-8").read() for page in a.readme)
    env = Env(a.sorvel, work, a.plugin_dir, a.preload)
    commands = readme_commands(text)
    unknown = [c for c in commands if not (is_synopsis(c) or is_mention(c) or c in EXAMPLES)]
    check(not unknown, "README examples this test does not run: %s" % unknown)
    check(set(EXAMPLES) <= set(commands), "examples no longer in the README: %s" % (set(EXAMPLES) - set(commands)))
    failures = []
    for c in commands:
        if is_mention(c):
            continue
        try:
            (synopsis_options if is_synopsis(c) else EXAMPLES[c])(env, c)
            print("ok  " + c)
        except Failure as e:
            print("BAD " + c)
            failures.append(str(e))
    try:
        description_example(env, text)
        print("ok  description example")
    except Failure as e:
        print("BAD description example")
        failures.append(str(e))
    if failures:
        raise Failure("\n".join(failures))


if __name__ == "__main__":
    main()
