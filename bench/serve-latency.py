#!/usr/bin/python3
"""What `sorvel serve` adds, on 127.0.0.1, against FFmpeg publishing the same
stream to an RTSP server (`ffmpeg -c copy -f rtsp`, a RECORD mount of a
GStreamer RTSP server), in one run:

  latency     a producer writes the muxed stream's access units into a pipe
              at 25 fps, noting when each went in; the frame's arrival
              behind the depayloader, less that: serve's /main at a client
              (rtspsrc latency=0), and FFmpeg's publication at the RECORD
              mount. Median and 95th percentile over the run.
  first frame serve on a looping file: from a client's PLAY (its pipeline
              set playing) to its first frame; a client starts at a key
              frame (GOP of 25: 1 s apart), so this is up to 1 s plus the
              handshake. Five clients one after another.
  CPU         serve's CPU time over the run, all three mounts with a client
              each, against FFmpeg's over its run (one stream): per mount
              and per second of stream.

    bench/serve-latency.py --sorvel build/default/tools/sorvel/sorvel [--frames 250]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstApp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstApp, GstRtspServer  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
from sorvel import annexb  # noqa: E402

RATE = 25
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def make_stream(sorvel, d, frames):
    p = lambda n: os.path.join(d, n)
    for name, src, size in (("main.264", "testsrc", "320x240"), ("emb.264", "testsrc2", "160x120")):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "%s=size=%s:rate=%d" % (src, size, RATE),
                        "-frames:v", str(frames), "-c:v", "libx264", "-preset", "veryfast", "-x264-params",
                        "bframes=0:keyint=25:min-keyint=25:threads=1", "-f", "h264", p(name)], check=True)
    subprocess.run([sorvel, "mux", "--main", p("main.264"), "--embedded", p("emb.264"), "-o", p("muxed.264"), "-q",
                    "-y"], check=True)
    return p("muxed.264")


def producer(pipe, aus, sent):
    """The access units into `pipe` at the frame rate; `sent[i]`: when unit i went in."""
    start = time.monotonic()
    for i, au in enumerate(aus):
        delay = start + i / RATE - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        sent.append(time.monotonic())
        pipe.write(au)
        pipe.flush()
    pipe.close()


def key(data):
    """An access unit by its first slice: the same bytes at every mount and
    behind every depayloader."""
    found = annexb.units(data)
    ends = [st for st, _ in found[1:]] + [len(data)]
    return next((bytes(data[h:e]).rstrip(b"\0") for (_, h), e in zip(found, ends) if data[h] & 0x1F in (1, 5)), b"")


class Arrivals(dict):
    """Frame index -> when it came out of the depayloader."""

    def __init__(self, index):
        super().__init__()
        self.index = index

    def note(self, data):
        i = self.index.get(key(data))
        if i is not None and i not in self:
            self[i] = time.monotonic()


def sample_bytes(s):
    buf = s.emit("pull-sample").get_buffer()
    ok, info = buf.map(Gst.MapFlags.READ)
    data = bytes(info.data)
    buf.unmap(info)
    return data


def client(url, arrivals):
    """rtspsrc behind which each frame's arrival is noted."""
    pipe = Gst.parse_launch("rtspsrc location=%s protocols=tcp latency=0 ! rtph264depay ! "
                            "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=sink sync=false "
                            "emit-signals=true" % url)
    sink = pipe.get_by_name("sink")

    def on_sample(s):
        arrivals.note(sample_bytes(s))
        return Gst.FlowReturn.OK
    sink.connect("new-sample", on_sample)
    return pipe


def latency_stats(sent, got):
    lat = [(t - sent[i]) * 1000 for i, t in got.items()]
    lat.sort()
    return statistics.median(lat), lat[int(len(lat) * 0.95) - 1], len(lat)


def serve_run(a, muxed, aus):
    serve = subprocess.Popen([a.sorvel, "serve", "-", "--codec", "h264", "--rtsp", "127.0.0.1:0"],
                             stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    line = serve.stderr.readline().decode()
    port = re.search(r":(\d+)/main", line).group(1)
    index = {key(au): i for i, au in enumerate(aus)}
    arrivals = {m: Arrivals(index) for m in ("main", "muxed")}
    # /embedded too, for its CPU: its units are not the input's.
    pipes = [client("rtsp://127.0.0.1:%s/%s" % (port, m), arrivals.get(m, Arrivals({})))
             for m in ("main", "embedded", "muxed")]
    for p in pipes:
        p.set_state(Gst.State.PLAYING)
    time.sleep(0.5)  # the clients' DESCRIBE waits for the first key frame
    sent = []
    cpu0 = cpu_seconds(serve.pid)
    t = threading.Thread(target=producer, args=(serve.stdin, aus, sent))
    t.start()
    t.join()
    deadline = time.monotonic() + 10
    while len(arrivals["muxed"]) < len(aus) - 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    cpu = cpu_seconds(serve.pid) - cpu0
    serve.wait(20)
    for p in pipes:
        p.set_state(Gst.State.NULL)
    return latency_stats(sent, arrivals["main"]), cpu, {m: len(v) for m, v in arrivals.items()}, latency_stats(
        sent, arrivals["muxed"])


def ffmpeg_run(a, aus):
    loop = GLib.MainLoop()
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_transport_mode(GstRtspServer.RTSPTransportMode.RECORD)
    factory.set_launch("( rtph264depay name=depay0 ! video/x-h264,stream-format=byte-stream,alignment=au ! "
                       "appsink name=sink sync=false emit-signals=true )")
    factory.set_latency(0)
    arrivals = Arrivals({key(au): i for i, au in enumerate(aus)})

    def on_sample(s):
        arrivals.note(sample_bytes(s))
        return Gst.FlowReturn.OK
    factory.connect("media-configure",
                    lambda f, media: media.get_element().get_by_name("sink").connect("new-sample", on_sample))
    server.get_mount_points().add_factory("/rec", factory)
    server.attach(None)
    threading.Thread(target=loop.run, daemon=True).start()
    url = "rtsp://127.0.0.1:%d/rec" % server.get_bound_port()
    ff = subprocess.Popen(["ffmpeg", "-v", "error", "-nostdin", "-fflags", "+nobuffer", "-probesize", "32",
                           "-analyzeduration", "0", "-framerate", str(RATE), "-f", "h264", "-i", "-", "-c", "copy",
                           "-rtsp_transport", "tcp", "-f", "rtsp", url], stdin=subprocess.PIPE)
    sent = []
    cpu0 = cpu_seconds(ff.pid)
    producer(ff.stdin, aus, sent)
    deadline = time.monotonic() + 10
    while len(arrivals) < len(aus) - 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    cpu = cpu_seconds(ff.pid) - cpu0
    ff.wait(20)
    loop.quit()
    return latency_stats(sent, arrivals), cpu, len(arrivals)


def first_frames(a, muxed, n=5):
    serve = subprocess.Popen([a.sorvel, "serve", muxed, "--loop", "--rtsp", "127.0.0.1:0", "-q"],
                             stderr=subprocess.PIPE)
    port = re.search(r":(\d+)/main", serve.stderr.readline().decode()).group(1)
    # A first client starts the file; the measured ones join it running.
    keep = client("rtsp://127.0.0.1:%s/main" % port, Arrivals({}))
    keep.set_state(Gst.State.PLAYING)
    times = []
    for _ in range(n):
        time.sleep(0.37)  # somewhere inside a GOP
        got = []
        c = client("rtsp://127.0.0.1:%s/main" % port, Arrivals({}))
        c.get_by_name("sink").connect("new-sample", lambda s: got.append(time.monotonic()) or Gst.FlowReturn.OK)
        t0 = time.monotonic()
        c.set_state(Gst.State.PLAYING)
        while not got and time.monotonic() < t0 + 10:
            time.sleep(0.005)
        times.append((got[0] - t0) * 1000 if got else float("nan"))
        c.set_state(Gst.State.NULL)
    keep.set_state(Gst.State.NULL)
    serve.send_signal(2)
    serve.wait(20)
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sorvel", required=True)
    ap.add_argument("--frames", type=int, default=250)
    a = ap.parse_args()
    Gst.init(None)
    with tempfile.TemporaryDirectory() as d:
        muxed = make_stream(a.sorvel, d, a.frames)
        aus = [bytes(x) for x in annexb.access_units(open(muxed, "rb").read(), "h264")]
        seconds = len(aus) / RATE
        (s_med, s_p95, s_n), s_cpu, counts, (m_med, m_p95, m_n) = serve_run(a, muxed, aus)
        (f_med, f_p95, f_n), f_cpu, _ = ffmpeg_run(a, aus)
        firsts = first_frames(a, muxed)
    print("stream: %d frames, 320x240 H.264 + 160x120 embedded, %d fps, GOP 25, no B-frames" % (len(aus), RATE))
    print("latency, pipe in -> depayloaded at the client (ms): serve /main median %.1f p95 %.1f (%d frames); "
          "ffmpeg -f rtsp -> RECORD mount median %.1f p95 %.1f (%d frames)" % (s_med, s_p95, s_n, f_med, f_p95, f_n))
    print("serve /muxed median %.1f p95 %.1f (%d frames)" % (m_med, m_p95, m_n))
    print("first frame after PLAY, joining a running stream (ms): %s" % ", ".join("%.0f" % t for t in firsts))
    print("CPU: serve %.3f s for 3 mounts (%.2f%% of a core per mount); ffmpeg %.3f s for 1 stream (%.2f%%)" % (
        s_cpu, 100 * s_cpu / 3 / seconds, f_cpu, 100 * f_cpu / seconds))


if __name__ == "__main__":
    main()
