#!/usr/bin/python3
"""mux then split on real encoder output and on the third-party streams.

For each case: the muxed stream opens each access unit with the delimiter,
when it has one, and puts the carriage behind the access unit's own parameter
sets and SEI units, right ahead of its first slice; without a delimiter the
carriage comes first and the access unit follows unchanged (its own SEI units
too). The H.265 carriage has the picture's temporal id, and FFmpeg decodes the
muxed stream to the main stream's frames;
split gives back the main stream (plus the delimiters mux inserted), every
embedded NAL unit byte for byte with its start code wherever the carriage can
say it, and the descriptions; FFmpeg decodes the split streams to the same
frames (framemd5) as the originals. Generated cases also go through FFmpeg's
MPEG-TS muxer and demuxer: a stream whose access units all begin with a
delimiter comes out unchanged, and split reads the others behind the delimiter
the muxer adds.
"""
import argparse
import collections
import json
import os
import re

from streams import (EH, EW, FRAMES, HRD264, HRD265, H, W, X264, X265, carriage_behind, carriage_place_problem, check,
                     delimiter_ahead, descriptions, encode, expected_start_code, framemd5, in_header_run, is_aud,
                     is_carriage, is_prefix_sei, is_vcl, nal_type, run, units)

# sei_led: main AUs begin with SEI (and no delimiter), which split keeps; aud: mux --aud;
# emb_zeros: zero bytes appended to the embedded stream.
Case = collections.namedtuple("Case", "codec params pix sei_led aud emb_zeros", defaults=("auto", 0))
CASES = {
    "h264_cabac_bframes": Case("h264", X264 + ":bframes=3:cabac=1", "yuv420p", False),
    "h264_cavlc": Case("h264", X264 + ":bframes=0:cabac=0", "yuv420p", False),
    "h264_slices": Case("h264", X264 + ":slices=4:bframes=2", "yuv420p", False),
    "h264_interlaced_hrd": Case("h264", X264 + ":interlaced=1:" + HRD264, "yuv420p", True),
    "h265_bframes": Case("h265", X265 + ":bframes=3", "yuv420p", False),
    "h265_10bit": Case("h265", X265 + ":bframes=2", "yuv420p10le", False),
    "h265_wpp_slices_hrd": Case("h265", X265 + ":ctu=16:wpp=1:slices=3:" + HRD265, "yuv420p", True),
    # Main streams whose access units begin with a delimiter, some with SEI behind it.
    "h264_aud_bframes": Case("h264", X264 + ":aud=1:bframes=3", "yuv420p", False),
    "h264_aud_interlaced_hrd": Case("h264", X264 + ":aud=1:interlaced=1:" + HRD264, "yuv420p", False),
    "h265_aud_hrd": Case("h265", X265 + ":aud=1:bframes=3:" + HRD265, "yuv420p", False),
    # A delimiter in every access unit.
    "h264_cabac_bframes_aud_always": Case("h264", X264 + ":bframes=3:cabac=1", "yuv420p", False, "always"),
    "h264_interlaced_hrd_aud_always": Case("h264", X264 + ":interlaced=1:" + HRD264, "yuv420p", True, "always"),
    "h264_aud_aud_always": Case("h264", X264 + ":aud=1:bframes=3", "yuv420p", False, "always"),
    # Pictures of temporal id 1 and 2.
    "h265_temporal_layers": Case("h265", X265 + ":bframes=3:b-pyramid=1:temporal-layers=1", "yuv420p", False),
    "h265_temporal_layers_aud_always": Case("h265", X265 + ":bframes=3:b-pyramid=1:temporal-layers=1", "yuv420p",
                                            False, "always"),
    # trailing_zero_8bits at the end of the embedded stream.
    "h264_embedded_trailing_zeros": Case("h264", X264 + ":bframes=0", "yuv420p", False, "auto", 3),
    "h265_embedded_trailing_zeros": Case("h265", X265 + ":bframes=2", "yuv420p", False, "auto", 5),
}

# Delimiters as mux writes them; H.265 ones carry the picture's temporal id.
AUD = {"h264": re.compile(b"\x00\x00\x00\x01\x09\xf0"), "h265": re.compile(b"\x00\x00\x00\x01\x46[\x01-\x07]\x50")}
# Non-VCL types that may only come ahead of a picture: seen after one, they
# open the next access unit.
OPENS_AU = {"h264": set(range(6, 10)) | set(range(14, 19)),
            "h265": set(range(32, 36)) | {39} | set(range(41, 45)) | set(range(48, 56))}
SUMMARY = re.compile(r"(\d+) frames, (\d+) embedded units, (\d+) descriptions, (\d+) delimiters inserted, (\d+) kept")


def temporal_id(unit):
    return (unit[1] & 0x07) - 1


def check_layout(codec, muxed, frames, aud_mode, inserted_only):
    """Every access unit has its carriage where mux puts it, and a delimiter
    that leads an access unit has it behind. H.265: the carriage (and a
    delimiter mux inserted) has the picture's temporal id. Returns how many
    access units begin with the carriage and then their own SEI."""
    mu = [u for _, u in units(muxed)]
    carriages = sei_behind = 0
    for k, u in enumerate(mu):
        if is_aud(codec, u) and (k == 0 or not in_header_run(codec, mu[k - 1])):
            check(carriage_behind(codec, mu, k) is not None,
                  "delimiter (unit %d) without the carriage among the units behind it" % k)
        if not is_carriage(codec, u):
            continue
        carriages += 1
        problem = carriage_place_problem(codec, mu, k)
        check(problem is None, str(problem))
        d = delimiter_ahead(codec, mu, k)
        prev = mu[k - 1] if k > 0 else None
        check(d is not None or prev is None or nal_type(codec, prev) not in OPENS_AU[codec],
              "carriage (unit %d) neither first nor behind the delimiter" % k)
        if aud_mode == "always":
            check(d is not None, "--aud always: carriage (unit %d) without a delimiter ahead" % k)
        if d is None and k + 1 < len(mu) and is_prefix_sei(codec, mu[k + 1]):
            sei_behind += 1
        if codec == "h265":
            picture = next(v for v in mu[k + 1:] if is_vcl(codec, v))
            check(temporal_id(u) == temporal_id(picture), "carriage (unit %d): temporal id %d, picture's %d"
                  % (k, temporal_id(u), temporal_id(picture)))
            if d is not None and inserted_only:
                check(temporal_id(mu[d]) == temporal_id(picture), "delimiter (unit %d): temporal id %d, picture's %d"
                      % (d, temporal_id(mu[d]), temporal_id(picture)))
    check(carriages == frames, "%d carriage units for %d access units" % (carriages, frames))
    return sei_behind


def through_mpegts(src, dst, codec):
    """FFmpeg's MPEG-TS muxer and demuxer, stream copied."""
    fmt = "h264" if codec == "h264" else "hevc"
    ts = dst + ".ts"
    # A raw stream has no timestamps; the muxer wants some.
    run(["ffmpeg", "-v", "error", "-y", "-f", fmt, "-i", src, "-c", "copy", "-bsf:v", "setts=pts=N:dts=N",
         "-f", "mpegts", ts])
    run(["ffmpeg", "-v", "error", "-y", "-i", ts, "-c", "copy", "-f", fmt, dst])


def roundtrip(sorvel, work, codec, main, emb, desc_text, sei_led, aud_mode="auto", through_ts=False):
    ext = "264" if codec == "h264" else "265"
    muxed = os.path.join(work, "muxed." + ext)
    args = [sorvel, "mux", "--codec", codec, "--main", main, "--embedded", emb, "-o", muxed, "--aud", aud_mode, "-y"]
    if desc_text is not None:
        with open(os.path.join(work, "in.jsonl"), "w") as f:
            f.write(desc_text)
        args += ["--desc", os.path.join(work, "in.jsonl")]
    summary = run(args).stderr.decode()
    # mux's forecast of the library's warning on long access units is no fault of the carriage.
    warned = [l for l in summary.splitlines() if "warning" in l and "more than the library's MAXMIXSIZE" not in l]
    check(not warned, "mux warned: " + summary)
    counts = SUMMARY.search(summary)
    check(counts is not None, "no summary: " + summary)
    frames, inserted, kept = int(counts.group(1)), int(counts.group(4)), int(counts.group(5))
    out = os.path.join(work, "out")
    run([sorvel, "split", "--codec", codec, muxed, "-o", out, "-q", "-y"])

    orig_main, orig_emb = open(main, "rb").read(), open(emb, "rb").read()
    got_main = open(os.path.join(out, "main." + ext), "rb").read()
    got_emb = open(os.path.join(out, "embedded." + ext), "rb").read()
    got_desc = open(os.path.join(out, "desc.jsonl")).read()

    info = json.loads(run([sorvel, "info", "--codec", codec, "--json", main]).stdout)
    check(info["access_units"] == len(framemd5(main, codec)), "info counts %d access units" % info["access_units"])
    check(frames == info["access_units"], "mux counts %d frames, info %d" % (frames, info["access_units"]))

    # The delimiters of these main streams open their access units.
    own_auds = sum(1 for _, u in units(orig_main) if is_aud(codec, u))
    check(kept == own_auds, "delimiters kept: %d, the main stream has %d" % (kept, own_auds))
    got_auds = sum(1 for _, u in units(got_main) if is_aud(codec, u))
    check(got_auds == inserted + kept, "delimiters in the split main stream: %d, inserted %d, kept %d"
          % (got_auds, inserted, kept))
    if aud_mode == "always":
        check(inserted + kept == frames, "--aud always: %d delimiters for %d access units" % (inserted + kept, frames))
    else:
        check(inserted == 0, "--aud %s inserted %d delimiters" % (aud_mode, inserted))
    if inserted == 0:
        check(got_main == orig_main, "main stream differs from the original")
    else:
        check(own_auds == 0 and not AUD[codec].search(orig_main), "the original main stream already holds delimiters")
        check(AUD[codec].sub(b"", got_main) == orig_main, "main stream differs from the original")
    muxed_data = open(muxed, "rb").read()
    sei_behind = check_layout(codec, muxed_data, frames, aud_mode, own_auds == 0)
    if aud_mode != "always":
        check((sei_behind > 0) == sei_led, "%d access units begin with the carriage and then their own SEI, "
                                           "main AUs beginning with SEI expected: %s" % (sei_behind, sei_led))
    check(framemd5(muxed, codec) == framemd5(main, codec), "the muxed stream decodes to other frames than main")

    # trailing_zero_8bits are not part of the embedded stream's last unit.
    eu = [(sc, u.rstrip(b"\0")) for sc, u in units(orig_emb)]
    gu = units(got_emb)
    check(len(eu) == len(gu), "embedded units: %d in, %d out" % (len(eu), len(gu)))
    for k, ((sc, u), (gsc, g)) in enumerate(zip(eu, gu)):
        check(u == g, "embedded unit %d differs" % k)
        check(gsc == expected_start_code(sc, u, codec), "embedded unit %d: start code %d, had %d" % (k, gsc, sc))
    check(got_desc == (desc_text or ""), "descriptions differ")

    check(framemd5(os.path.join(out, "main." + ext), codec) == framemd5(main, codec), "main frames differ")
    check(framemd5(os.path.join(out, "embedded." + ext), codec) == framemd5(emb, codec), "embedded frames differ")

    if through_ts:
        carried = os.path.join(work, "carried." + ext)
        through_mpegts(muxed, carried, codec)
        if inserted + kept == frames:
            check(open(carried, "rb").read() == muxed_data, "MPEG-TS changed a stream whose access units all begin "
                                                            "with a delimiter")
        ts_out = os.path.join(work, "ts_out")
        run([sorvel, "split", "--codec", codec, carried, "-o", ts_out, "-q", "-y"])
        check(open(os.path.join(ts_out, "embedded." + ext), "rb").read() == got_emb,
              "embedded stream after MPEG-TS differs")
        check(open(os.path.join(ts_out, "desc.jsonl")).read() == got_desc, "descriptions after MPEG-TS differ")
        check(framemd5(os.path.join(ts_out, "main." + ext), codec) == framemd5(main, codec),
              "main frames after MPEG-TS differ")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sorvel", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--case")
    ap.add_argument("--thirdparty", help="a third-party stream, muxed into itself")
    a = ap.parse_args()
    name = a.case or os.path.basename(a.thirdparty)
    work = os.path.join(a.work, name)
    os.makedirs(work, exist_ok=True)
    if a.case:
        c = CASES[a.case]
        ext = "264" if c.codec == "h264" else "265"
        main_path, emb_path = os.path.join(work, "main." + ext), os.path.join(work, "emb." + ext)
        encode(main_path, c.codec, c.params, c.pix, (W, H), "testsrc")
        encode(emb_path, c.codec, c.params, c.pix, (EW, EH), "testsrc2")
        if c.emb_zeros:
            with open(emb_path, "ab") as f:
                f.write(b"\0" * c.emb_zeros)
        roundtrip(a.sorvel, work, c.codec, main_path, emb_path, descriptions(FRAMES, a.case), c.sei_led, c.aud,
                  through_ts=True)
    else:
        codec = "h265" if "/h265/" in a.thirdparty else "h264"
        data = open(a.thirdparty, "rb").read()
        # Which main access units begin with SEI is known from the stream's notes.
        sei_led = os.path.basename(a.thirdparty) in ("test-25fps.h264", "test-25fps-interlaced.h264",
                                                     "h265-dsc-signed.h265")
        check(len(data) > 0, "empty stream")
        roundtrip(a.sorvel, work, codec, a.thirdparty, a.thirdparty, None, sei_led)
    print("ok", name)


if __name__ == "__main__":
    main()
