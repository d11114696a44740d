/*
 * Works out what an output path, URL or format option means as a container, and builds the sinks
 * and timers for it. av_choose_form separates raw Annex B, container files, playlists and URLs,
 * leaving URLs to url_form. Refusals are exceptions: usage_error for a request that makes no
 * sense, tool_error for a stream or an FFmpeg build that cannot serve it. Choosing opens nothing;
 * the sink functions take the muxer by name and do the opening.
 */
#include "av/output.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "av/sink.h"
#include "av/timer.h"
#include "io/input_file.h"
#include "tool_error.h"

namespace sorvel::tool {

namespace {

// FFmpeg's raw H.264 and H.265 muxers: our own writer does their work, byte
// for byte.
bool raw_muxer(const AVOutputFormat *f) {
    // Null counts as not raw here, so callers that treat null as raw test for it themselves.
    return f != nullptr && (std::strcmp(f->name, "h264") == 0 || std::strcmp(f->name, "hevc") == 0);
}

// A muxer by its name, or by an extension ("mkv", "ts").
const AVOutputFormat *muxer_named(const std::string &name) {
    if (const AVOutputFormat *f = av_guess_format(name.c_str(), nullptr, nullptr)) return f;
    // No muxer is called "mkv", so a made-up file name, "x.mkv", lets libavformat match the
    // extension and give its matroska muxer; null when neither lookup matches.
    return av_guess_format(nullptr, ("x." + name).c_str(), nullptr);
}

std::string first_extension(const AVOutputFormat *f) {
    const char *ext = f->extensions;
    // Extensions come as a comma-separated list: "ts,m2t" gives "ts". A muxer without any lends
    // its name instead.
    if (ext == nullptr || *ext == '\0') return f->name;
    const char *comma = std::strchr(ext, ',');
    return comma ? std::string(ext, comma) : std::string(ext);
}

bool ends_with(const std::string &s, const char *end) {
    const std::size_t n = std::strlen(end);
    // The size test comes first: for a shorter string the subtraction would wrap round.
    return s.size() >= n && s.compare(s.size() - n, n, end) == 0;
}

// A URL's muxer goes by its scheme: what a receiver of that protocol expects.
output_form url_form(const std::string &url, const sink_options &opt, codec_id codec) {
    std::string scheme = url.substr(0, url.find("://"));
    for (char &c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string muxer;
    if (scheme == "udp" || scheme == "srt") {
        muxer = "mpegts";
    } else if (scheme == "rtp") {
        muxer = "rtp";
    } else if (scheme == "rtsp") {
        muxer = "rtsp";
    } else if (scheme == "rtmp") {
        if (codec != codec_id::h264) {
            throw tool_error(url + ": RTMP carries H.264 only (FLV has no " + codec_name(codec) +
                             "); send it over srt://, rtsp:// or udp://");
        }
        muxer = "flv";
    } else {
        throw usage_error(url + ": no output over " + scheme +
                          "://; the tool sends udp://, srt://, rtp://, rtsp:// "
                          "and rtmp://");
    }
    // RTSP is libavformat's muxer, over its tcp protocol.
    if (avio_find_protocol_name(muxer == "rtsp" ? ("tcp" + url.substr(4)).c_str() : url.c_str()) == nullptr) {
        throw tool_error(url + ": this FFmpeg has no " + scheme + " protocol");
    }
    if (!opt.format.empty() && muxer_named(opt.format) != av_guess_format(muxer.c_str(), nullptr, nullptr)) {
        throw usage_error(opt.option + " " + opt.format + ": " + scheme + ":// carries " + muxer + " only");
    }
    return {false, muxer, muxer, true, true};
}

} // namespace

// The format option overrules the name in choosing the muxer, but a container's name still blocks
// raw output: "out.mkv" alone gives matroska, "out" with mp4 gives mp4, "out.mkv" with raw is
// refused.
output_form av_choose_form(const std::string &path, const sink_options &opt, codec_id codec) {
    const output_form raw{true, "", codec_extension(codec)};
    if (is_url(path)) return url_form(path, opt, codec);
    // What the name says; the codec's own extensions and "-" say raw.
    const AVOutputFormat *named = nullptr;
    if (!path.empty() && path != "-" && !codec_from_path(path)) named = av_guess_format(nullptr, path.c_str(), nullptr);
    const AVOutputFormat *f = named;
    if (!opt.format.empty()) {
        // From here on null stands for raw, whatever the name said.
        f = nullptr;
        if (opt.format != "raw") {
            f = muxer_named(opt.format);
            if (f == nullptr) {
                throw usage_error(opt.option + " " + opt.format +
                                  ": no such format (raw, or a container: mp4, mkv, ts, ...)");
            }
            // "h264" and "hevc" are accepted as words for raw output, but only for a stream of
            // that codec.
            if (raw_muxer(f) && f->video_codec != av_codec(codec)) {
                throw tool_error(opt.option + " " + opt.format + ": the stream is " + codec_name(codec));
            }
        }
        if ((f == nullptr || raw_muxer(f)) && named != nullptr && !raw_muxer(named)) {
            throw usage_error(path + ": no raw Annex B bytes under a name of the " + named->name +
                              " format; name it ." + codec_extension(codec));
        }
    }
    // A name libavformat does not recognise, such as "capture", also arrives here as null and
    // becomes raw.
    if (f == nullptr || raw_muxer(f)) return raw;
    const std::string where = opt.format.empty() ? path : opt.option + " " + opt.format;
    // The HLS muxer writes its playlist and the segments beside it.
    if (std::strcmp(f->name, "hls") == 0 && ends_with(path, ".m3u8")) return {false, "hls", "m3u8", true, false};
    // This must follow the HLS case: that muxer has the flag too, and is let through only with a
    // .m3u8 name.
    if ((f->flags & AVFMT_NOFILE) != 0) {
        throw usage_error(where + ": " + f->name + " writes files of its own; give one file name");
    }
    // MPEG-TS does not say what it holds; it holds both.
    const int holds = avformat_query_codec(f, av_codec(codec), FF_COMPLIANCE_NORMAL);
    // The query answers 0 for no and a negative number when the muxer cannot tell; not knowing
    // counts as no, except for MPEG-TS.
    if (holds == 0 || (holds < 0 && std::strcmp(f->name, "mpegts") != 0)) {
        throw tool_error(where + ": " + f->name + " cannot hold " + codec_name(codec) +
                         "; MP4 (.mp4), Matroska (.mkv) and MPEG-TS (.ts) can");
    }
    // The muxer's own name is returned, not the word given: "mkv" comes back as matroska.
    return {false, f->name, first_extension(f)};
}

// Shares muxer_named with av_choose_form, so both know the same words; whether the codec fits is
// checked only there.
std::string av_format_problem(const std::string &format) {
    if (format == "raw" || muxer_named(format) != nullptr) return "";
    return "no such format: " + format + " (raw, mp4, mkv, ts, ...)";
}

// The sink owns `out` from here. Its constructor sets up the muxer, so that failure throws now,
// while the header waits for the first parameter sets.
std::unique_ptr<au_sink> av_open_sink(std::unique_ptr<file_output> out, const std::string &muxer,
                                      const stream_params &params, bool in_place, bool each_unit,
                                      void (*warn)(const std::string &line)) {
    return std::make_unique<av_sink>(std::move(out), muxer, params, in_place, each_unit, warn);
}

// `sdp` may be null; otherwise the sink owns it, and writes and commits it right after the header.
std::unique_ptr<au_sink> av_open_url_sink(const std::string &url, const std::string &muxer, const stream_params &params,
                                          const sink_options &opt, std::unique_ptr<file_output> sdp,
                                          void (*warn)(const std::string &line)) {
    return std::make_unique<av_sink>(url, muxer, params, opt, std::move(sdp), warn);
}

std::unique_ptr<au_timer> av_make_timer(codec_id codec) { return std::make_unique<stream_timer>(codec); }

} // namespace sorvel::tool
