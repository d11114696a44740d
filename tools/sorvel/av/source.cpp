#include "av/source.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "av/av_util.h"
#include "av/tracks.h"
#include "av/test_hooks.h"
#include "io/input_file.h"
#include "tool_error.h"

namespace sorvel::tool {

namespace {

constexpr int IO_BUFFER = 1 << 16;

int read_input(void *opaque, std::uint8_t *buf, int size) {
    const auto &read = *static_cast<const std::function<std::size_t(std::uint8_t *, std::size_t)> *>(opaque);
    try {
        const std::size_t n = read(buf, static_cast<std::size_t>(size));
        return n == 0 ? AVERROR_EOF : static_cast<int>(n);
    } catch (const std::exception &e) { // from the tool's side: no exception through libavformat
        last_error = e.what();
        return AVERROR(EIO);
    }
}

// "10 s", "0.5 s"
std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", s);
    return buf;
}

// What a network read fails with once the other end is gone (SRT gives
// EIO for a closed connection).
bool connection_ended(int err) {
    for (int e : {ECONNRESET, ECONNABORTED, ECONNREFUSED, EPIPE, ENOTCONN, EIO}) {
        if (err == AVERROR(e)) return true;
    }
    return false;
}

bool is_h26x(const AVCodecParameters *par) {
    return par->codec_type == AVMEDIA_TYPE_VIDEO &&
           (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC);
}

std::string describe(const AVStream *st) {
    const char *type = av_get_media_type_string(st->codecpar->codec_type);
    return std::to_string(st->index) + ": " + (type != nullptr ? type : "data") + " " +
           avcodec_get_name(st->codecpar->codec_id);
}

// The user's options that take over what the stall watchdog does.
bool sets_own_limit(const source_options &opt) {
    for (const auto &[key, value] : opt.input_options) {
        if (key == "timeout" || key == "rw_timeout" || key == "listen" || key == "listen_timeout") return true;
    }
    return false;
}

// What libavformat may read of its own accord: the containers the tool
// documents. A playlist or a list of files (hls, concat) reads the files and
// URLs it names, which would let an input's data choose what else is read:
// those only when the user asks for them.
constexpr const char *PROBED_FORMATS = "mov,matroska,mpegts,flv,h264,hevc";

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A playlist's name: the user asks for HLS by typing one.
bool names_playlist(const std::string &path, bool url) {
    std::string name = lower(path);
    if (url) name = name.substr(0, name.find_first_of("?#"));
    return ends_with(name, ".m3u8") || ends_with(name, ".m3u");
}

// The protocols an input's name asks for: each of its scheme's ("crypto+http"
// is two) and those that one opens beneath it.
std::string protocols_for(const std::string &scheme, bool playlist) {
    static const std::map<std::string, std::string> beneath{
        {"rtsp", "rtp,udp,tcp"},
        {"rtsps", "rtsp,rtp,udp,tcp,tls"},
        {"http", "https,tcp,tls"},
        {"https", "http,tcp,tls"},
        {"rtp", "udp"},
        {"rtmp", "tcp"},
        {"rtmps", "rtmp,tcp,tls"},
        {"rtmpt", "ffrtmphttp,http,tcp"},
        {"rtmpts", "ffrtmphttp,https,http,tcp,tls"},
    };
    std::string list;
    std::size_t from = 0;
    for (;;) {
        const std::size_t plus = scheme.find('+', from);
        const std::string one = scheme.substr(from, plus == std::string::npos ? std::string::npos : plus - from);
        list += (list.empty() ? "" : ",") + one;
        const auto it = beneath.find(one);
        if (it != beneath.end()) list += "," + it->second;
        if (plus == std::string::npos) break;
        from = plus + 1;
    }
    // Encrypted segments: crypto over the playlist's own protocol.
    if (playlist && scheme.rfind("http", 0) == 0) list += ",crypto";
    return list;
}

std::string scheme_of(const std::string &url) { return lower(url.substr(0, url.find("://"))); }

// A format kept out of the probe: what it is, and how to ask for it.
std::string refusal(const std::string &name, const std::string &format) {
    const std::string short_name = format.substr(0, format.find(','));
    std::string what = "libavformat's format " + short_name;
    std::string ask = "--input-format " + short_name;
    if (short_name == "hls") {
        what = "an HLS playlist (libavformat's hls)";
        ask += ", or a name ending .m3u8";
    } else if (short_name == "concat") {
        what = "a list of files to concatenate (libavformat's concat)";
    }
    return name + ": " + what + ", which sorvel reads only when asked for (" + ask + ")";
}

} // namespace

bool probes_as_container(const std::uint8_t *data, std::size_t size) {
    libav_capture_log();
    std::vector<std::uint8_t> buf(size + AVPROBE_PADDING_SIZE, 0);
    if (size > 0) std::memcpy(buf.data(), data, size);
    AVProbeData pd{};
    pd.filename = "";
    pd.buf = buf.data();
    pd.buf_size = static_cast<int>(size);
    int score = AVPROBE_SCORE_RETRY;
    const AVInputFormat *f = av_probe_input_format2(&pd, 1, &score);
    if (f == nullptr) return false;
    // libavformat's raw H.264 and H.265 readers: the tool's own is exact.
    const std::string name = f->name;
    return name != "h264" && name != "hevc";
}

// Polled by libavformat while it waits on the network: ends the wait once
// the run is to stop (a signal, --duration), or nothing has come for
// --input-timeout.
struct av_source::watchdog {
    bool on = false;
    bool (*stop_requested)() = nullptr;
    bool stopped = false;
    const AVFormatContext *fmt = nullptr;
    std::int64_t seen = -1;
    std::chrono::steady_clock::duration limit = std::chrono::seconds(10);
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    // Once fired it stays so: the reads after it fail on the error the
    // demuxer kept, without asking again.
    bool fired = false;

    void restart() { since = std::chrono::steady_clock::now(); }
    static int poll(void *opaque) {
        auto *w = static_cast<watchdog *>(opaque);
        if (w->stop_requested != nullptr && w->stop_requested()) {
            w->stopped = true;
            return 1;
        }
        if (!w->on) return 0;
        if (w->fired) return 1;
        const std::int64_t now_seen = w->fmt != nullptr && w->fmt->pb != nullptr ? w->fmt->pb->bytes_read : 0;
        if (now_seen != w->seen) {
            w->seen = now_seen;
            w->restart();
            return 0;
        }
        w->fired = std::chrono::steady_clock::now() - w->since > w->limit;
        return w->fired ? 1 : 0;
    }
};

av_source::av_source(av_input in, const source_options &opt) : in_(std::move(in)), dog_(std::make_unique<watchdog>()) {
    libav_capture_log();
    try {
        open(opt);
        choose_stream(opt.stream, opt.codec);
        keep_tracks(opt);
        open_filter();
    } catch (...) {
        close();
        throw;
    }
}

av_source::~av_source() { close(); }

void av_source::close() {
    av_packet_free(&pkt_);
    av_packet_free(&out_);
    av_packet_free(&held_);
    av_bsf_free(&bsf_);
    avformat_close_input(&fmt_);
    if (io_ != nullptr) av_freep(&io_->buffer);
    avio_context_free(&io_);
}

void av_source::fail(const std::string &what, int err) const {
    if (err == AVERROR_EXIT && dog_->stopped) throw tool_error(in_.name + ": " + what + ": the run was stopped");
    if (err == AVERROR_EXIT && dog_->fired) {
        throw tool_error(in_.name + ": " + what + ": nothing came for " + seconds_text(timeout_) +
                         " (--input-timeout sets the limit; --input-option timeout=... the protocol's own)");
    }
    if (!refused_protocol.empty()) {
        throw tool_error(in_.name + ": " + what + ": " + refused_protocol +
                         " (the input's name asks for no other; --input-option protocol_whitelist=LIST sets them)");
    }
    std::string msg = in_.name + ": " + what + ": " + av_error_text(err);
    if (!last_error.empty() && last_error != av_error_text(err)) msg += " (" + last_error + ")";
    throw tool_error(msg);
}

void av_source::open(const source_options &opt) {
    last_error.clear();
    timeout_ = opt.input_timeout;
    AVDictionary *dict = nullptr;
    for (const auto &[key, value] : opt.input_options) av_dict_set(&dict, key.c_str(), value.c_str(), 0);

    fmt_ = avformat_alloc_context();
    pkt_ = av_packet_alloc();
    out_ = av_packet_alloc();
    held_ = av_packet_alloc();
    if (fmt_ == nullptr || pkt_ == nullptr || out_ == nullptr || held_ == nullptr) throw std::bad_alloc();
    std::string url, protocols;
    if (in_.read) {
        // A pipe: libavformat reads what was peeked at, then the rest.
        params_.live = true;
        pipe_read_ = [this](std::uint8_t *data, std::size_t size) {
            const std::size_t n = in_.read(data, size);
            if (n == 0 && in_.stop_requested != nullptr && in_.stop_requested()) pipe_stopped_ = true;
            return n;
        };
        auto *buffer = static_cast<std::uint8_t *>(av_malloc(IO_BUFFER));
        io_ = avio_alloc_context(buffer, IO_BUFFER, 0, &pipe_read_, read_input, nullptr, nullptr);
        if (io_ == nullptr) {
            av_free(buffer);
            throw std::bad_alloc();
        }
        fmt_->pb = io_;
        fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
        protocols = "pipe";
    } else if (!is_url(in_.path)) {
        // A file: libavformat seeks in it (an MP4's index may be at its end).
        url = "file:" + in_.path;
        protocols = "file";
    } else {
        url = in_.path;
        params_.live = true;
        network_ = true;
        dog_->on = !sets_own_limit(opt);
        dog_->limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(opt.input_timeout));
        dog_->fmt = fmt_;
        dog_->stop_requested = in_.stop_requested;
        fmt_->interrupt_callback = {watchdog::poll, dog_.get()};
    }

    const bool playlist = !in_.read && names_playlist(in_.path, is_url(in_.path));
    if (is_url(in_.path)) protocols = protocols_for(scheme_of(in_.path), playlist);
    // Formats by the data, and the ones the user asks for by name.
    std::string formats = PROBED_FORMATS;
    const AVInputFormat *forced = nullptr;
    if (!opt.format.empty()) {
        forced = av_find_input_format(opt.format.c_str());
        if (forced == nullptr) {
            av_dict_free(&dict);
            throw tool_error("--input-format " + opt.format + ": not a format libavformat reads");
        }
        formats += std::string(",") + forced->name;
        // libavformat's HLS reader opens the playlist itself (it reads it
        // again for a live one, and its segments by its URL).
        if (in_.read && std::strcmp(forced->name, "hls") == 0) {
            av_dict_free(&dict);
            throw tool_error(in_.name + ": an HLS playlist is not read from a pipe: give its file name or URL");
        }
    }
    if (playlist) formats += ",hls";
    if (is_url(in_.path)) {
        const std::string scheme = scheme_of(in_.path);
        if (scheme == "rtsp" || scheme == "rtsps") formats += ",rtsp";
        if (scheme == "rtp") formats += ",rtp";
    }
    // The user's own --input-option protocol_whitelist=... wins.
    av_dict_set(&dict, "protocol_whitelist", protocols.c_str(), AV_DICT_DONT_OVERWRITE);
    av_dict_set(&dict, "format_whitelist", formats.c_str(), AV_DICT_DONT_OVERWRITE);

    dog_->restart();
    probed_format.clear();
    refused_protocol.clear();
    int r = avformat_open_input(&fmt_, url.c_str(), forced, &dict); // frees fmt_ on failure
    for (const AVDictionaryEntry *e = nullptr; (e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr;) {
        if (r >= 0 && !opt.quiet)
            std::fprintf(stderr, "sorvel: warning: %s: --input-option %s: not an option of this input\n",
                         in_.name.c_str(), e->key);
    }
    av_dict_free(&dict);
    if (r < 0 && last_error.rfind("Format not on whitelist", 0) == 0 && !probed_format.empty())
        throw tool_error(refusal(in_.name, probed_format));
    if (r < 0) fail("cannot open", r);
    dog_->restart();
    r = avformat_find_stream_info(fmt_, nullptr);
    if (r < 0) fail("cannot read the streams", r);
}

void av_source::choose_stream(int wanted, const std::string &codec) {
    std::string all;
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) all += (i == 0 ? "" : ", ") + describe(fmt_->streams[i]);
    const std::string streams = " (streams: " + (all.empty() ? std::string("none") : all) + ")";
    if (wanted >= 0) {
        if (static_cast<unsigned>(wanted) >= fmt_->nb_streams) {
            throw tool_error(in_.name + ": no stream " + std::to_string(wanted) + streams);
        }
        if (!is_h26x(fmt_->streams[wanted]->codecpar)) {
            const AVCodecParameters *par = fmt_->streams[wanted]->codecpar;
            const char *type = av_get_media_type_string(par->codec_type);
            throw tool_error(in_.name + ": stream " + std::to_string(wanted) + " is " +
                             (type != nullptr ? type : "data") + " " + avcodec_get_name(par->codec_id) +
                             ", not H.264 or H.265 video" + streams);
        }
        stream_ = wanted;
    } else {
        for (unsigned i = 0; i < fmt_->nb_streams && stream_ < 0; ++i) {
            const AVStream *st = fmt_->streams[i];
            if (is_h26x(st->codecpar) && (st->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
                stream_ = static_cast<int>(i);
            }
        }
        if (stream_ < 0) throw tool_error(in_.name + ": no H.264 or H.265 video stream" + streams);
    }
    const AVStream *st = fmt_->streams[stream_];
    params_.codec = st->codecpar->codec_id == AV_CODEC_ID_HEVC ? codec_id::h265 : codec_id::h264;
    if (!codec.empty()) {
        const auto given = codec_from_name(codec);
        if (given && *given != params_.codec) {
            throw tool_error(in_.name + ": stream " + std::to_string(stream_) + " is " + codec_name(params_.codec) +
                             ", not " + codec_name(*given) + " (check --codec)");
        }
    }
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
        if (static_cast<int>(i) != stream_) fmt_->streams[i]->discard = AVDISCARD_ALL;
    }
    params_.time_base = {st->time_base.num, st->time_base.den};
    const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) params_.frame_rate = {rate.num, rate.den};
    params_.timed = true;
}

// Audio, subtitles and data ride along; other video streams and cover
// pictures do not.
void av_source::keep_tracks(const source_options &opt) {
    if (!opt.other_tracks) return;
    auto feed = std::make_shared<track_feed>();
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
        AVStream *st = fmt_->streams[i];
        const AVMediaType type = st->codecpar->codec_type;
        if (static_cast<int>(i) == stream_ || type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_ATTACHMENT ||
            (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0 || (type == AVMEDIA_TYPE_AUDIO && opt.no_audio) ||
            st->codecpar->codec_id == AV_CODEC_ID_NONE) {
            continue;
        }
        track_feed::track t;
        t.index = static_cast<int>(i);
        t.par = avcodec_parameters_alloc();
        if (t.par == nullptr || avcodec_parameters_copy(t.par, st->codecpar) < 0) {
            avcodec_parameters_free(&t.par);
            throw std::bad_alloc();
        }
        t.time_base = st->time_base;
        t.disposition = st->disposition;
        av_dict_copy(&t.metadata, st->metadata, 0);
        t.what = describe(st);
        feed->tracks.push_back(t);
        st->discard = AVDISCARD_DEFAULT;
    }
    if (!feed->tracks.empty()) feed_ = std::move(feed);
}

void av_source::open_filter() {
    const AVStream *st = fmt_->streams[stream_];
    const char *name = params_.codec == codec_id::h265 ? "hevc_mp4toannexb" : "h264_mp4toannexb";
    const AVBitStreamFilter *f = av_bsf_get_by_name(name);
    if (f == nullptr) throw tool_error(std::string("libavcodec has no ") + name + " filter");
    int r = av_bsf_alloc(f, &bsf_);
    if (r >= 0) r = avcodec_parameters_copy(bsf_->par_in, st->codecpar);
    if (r >= 0) {
        bsf_->time_base_in = st->time_base;
        r = av_bsf_init(bsf_);
    }
    if (r < 0) fail(std::string("cannot set up ") + name, r);
}

// The next packet of the chosen stream into pkt_; false at the end.
bool av_source::read_packet() {
    for (;;) {
        last_error.clear();
        refused_protocol.clear();
        dog_->restart();
        if (frames_ == 3) test_stall("read");
        const int r = av_read_frame(fmt_, pkt_);
        // A stop ends the input like its end: what was read comes out.
        if (r == AVERROR_EOF || (r == AVERROR_EXIT && dog_->stopped)) return false;
        if (r == AVERROR(EAGAIN)) continue;
        if (r < 0 && ended_by_itself(r)) return false;
        if (r < 0) fail("cannot read past access unit " + std::to_string(frames_), r);
        if (pkt_->stream_index == stream_) return true;
        if (feed_ && feed_->taken && feed_->find(pkt_->stream_index) != nullptr) {
            AVPacket *kept = av_packet_alloc();
            if (kept == nullptr) throw std::bad_alloc();
            av_packet_move_ref(kept, pkt_);
            feed_->packets.push_back(kept);
            continue;
        }
        av_packet_unref(pkt_);
    }
}

// A network input whose sender went silent, or closed the connection,
// after the first frame has ended: what came is the stream (before it, the
// input never worked, and that fails).
bool av_source::ended_by_itself(int err) {
    if (!network_ || frames_ == 0) return false;
    std::string why;
    if (err == AVERROR_EXIT && dog_->fired) {
        why = "nothing for " + seconds_text(timeout_);
    } else if (err == AVERROR(ETIMEDOUT)) { // the protocol's own limit (--input-option timeout=...)
        why = "nothing for the protocol's timeout";
    } else if (connection_ended(err)) {
        why = "the sender stopped: " + av_error_text(err);
    } else {
        return false;
    }
    if (in_.input_ended != nullptr) in_.input_ended(in_.name, why);
    return true;
}

bool av_source::io_stopped() const { return dog_->stopped || pipe_stopped_; }

// A demuxer ends at a stop as at the end of its input: it flushes what it
// holds of the packet coming in (MPEG-TS its PES data, a parser its access
// unit, MP4 a sample cut short), the last packet it hands out. Packets made
// before the stop reached the input, and those made after it but followed by
// another, are whole.
bool av_source::drop_in_flight() {
    av_packet_unref(out_);
    done_ = true;
    if (in_.dropped_at_stop != nullptr) in_.dropped_at_stop(in_.name, frames_);
    return false;
}

bool av_source::next(au_view &au, au_time &time) {
    if (done_) return false;
    av_packet_unref(out_);
    bool after_stop = false;
    if (held_->size > 0) {
        av_packet_move_ref(out_, held_);
        after_stop = held_after_stop_;
    } else if (!receive(out_, after_stop)) {
        return stop_cut_ ? drop_in_flight() : false;
    }
    // One refused by the filter after it is the one cut, dropped next time.
    if (after_stop && !receive(held_, held_after_stop_) && !stop_cut_) return drop_in_flight();
    // MPEG-TS hands out the last PES packet of a file cut short as it is:
    // often a delimiter and the carriage, cut, without the picture. An access
    // unit without one is the input's last, incomplete, when nothing follows
    // it: the next one is read ahead to tell (a stop is no such end).
    ++frames_; // ahead of the next one's messages
    bytes_ += static_cast<std::size_t>(out_->size);
    bool incomplete = false;
    if (!has_picture(out_) && held_->size == 0 && !receive(held_, held_after_stop_)) {
        incomplete = !io_stopped() && (in_.stop_requested == nullptr || !in_.stop_requested());
    }
    ends_incomplete_ = ends_incomplete_ || incomplete;
    au.data = out_->data;
    au.size = static_cast<std::size_t>(out_->size);
    au.incomplete = incomplete;
    time.pts = out_->pts == AV_NOPTS_VALUE ? NO_TIME : out_->pts;
    time.dts = out_->dts == AV_NOPTS_VALUE ? NO_TIME : out_->dts;
    time.duration = out_->duration;
    time.key = (out_->flags & AV_PKT_FLAG_KEY) != 0;
    return true;
}

double av_source::read_fraction() const {
    if (params_.live || fmt_ == nullptr || fmt_->pb == nullptr) return -1;
    if (file_size_ == 0) file_size_ = avio_size(fmt_->pb); // once: a call of the file's
    const std::int64_t size = file_size_;
    if (size <= 0) return -1;
    const auto at = static_cast<double>(avio_tell(fmt_->pb)) / static_cast<double>(size);
    return at < 0 ? 0 : at > 1 ? 1 : at;
}

std::vector<std::uint64_t> av_source::key_frames() const {
    if (params_.live || std::strstr(fmt_->iformat->name, "mp4") == nullptr) return {};
    // The mov demuxer hands out a stream's samples as its index lists them,
    // those an edit list leaves out too (flagged to be discarded): an index
    // with as many entries as the stream has samples (an edit list that
    // repeats some has more) numbers the access units as a read from the
    // start does.
    AVStream *st = fmt_->streams[stream_];
    const int n = avformat_index_get_entries_count(st);
    if (n <= 0 || st->nb_frames != n) return {};
    std::vector<std::uint64_t> keys;
    for (int i = 0; i < n; ++i) {
        const AVIndexEntry *e = avformat_index_get_entry(st, i);
        if (e == nullptr) return {};
        if ((e->flags & AVINDEX_KEYFRAME) != 0) keys.push_back(static_cast<std::uint64_t>(i));
    }
    return keys;
}

bool av_source::start_at(std::uint64_t frame) {
    AVStream *st = fmt_->streams[stream_];
    if (frames_ != 0 || frame >= static_cast<std::uint64_t>(avformat_index_get_entries_count(st))) return false;
    if (frame == 0) return true;
    const AVIndexEntry e = *avformat_index_get_entry(st, static_cast<int>(frame));
    if (av_seek_frame(fmt_, stream_, e.timestamp, AVSEEK_FLAG_BACKWARD) < 0) return false;
    av_bsf_flush(bsf_);
    // The sample read next is the one asked for, by its place in the file.
    if (!read_packet() || pkt_->pos != e.pos || pkt_->size != e.size) {
        av_packet_unref(pkt_);
        done_ = true;
        return false;
    }
    pkt_ready_ = true;
    frames_ = frame;
    return true;
}

// Up to the first slice only: asked of every access unit.
bool av_source::has_picture(const AVPacket *pkt) const {
    const codec_id c = params_.codec;
    const std::uint8_t *d = pkt->data;
    const auto size = static_cast<std::size_t>(pkt->size);
    for (std::size_t i = 2; i + 1 < size; ++i) {
        const void *hit = std::memchr(d + i, 0x01, size - 1 - i);
        if (hit == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t *>(hit) - d);
        if (d[i - 1] == 0 && d[i - 2] == 0 && is_vcl(c, nal_type(c, d[i + 1]))) return true;
    }
    return false;
}

bool av_source::receive(AVPacket *dst, bool &after_stop) {
    for (;;) {
        av_packet_unref(dst);
        int r = av_bsf_receive_packet(bsf_, dst);
        if (r == 0) {
            if (dst->size == 0) continue;
            after_stop = sent_after_stop_; // the filter gives one packet for each
            return true;
        }
        if (r == AVERROR_EOF) return false;
        if (r != AVERROR(EAGAIN)) {
            // A packet cut by the stop, shorter than its lengths say.
            if (sent_after_stop_) {
                stop_cut_ = true;
                return false;
            }
            // A file cut short ends in a packet shorter than its lengths say:
            // the last one failing is a stream that ends inside it.
            const std::string reason = last_error;
            if (!read_end_ && read_packet()) {
                last_error = reason;
                fail("cannot turn access unit " + std::to_string(frames_) + " into Annex B", r);
            }
            cut_short_ = true;
            return false;
        }
        if (read_end_) return false;
        const bool ready = pkt_ready_;
        pkt_ready_ = false;
        if (!ready && !read_packet()) {
            read_end_ = true;
            av_bsf_send_packet(bsf_, nullptr); // drains the filter
            continue;
        }
        sent_after_stop_ = io_stopped();
        r = av_bsf_send_packet(bsf_, pkt_);
        av_packet_unref(pkt_);
        if (r < 0) {
            if (sent_after_stop_) {
                stop_cut_ = true;
                return false;
            }
            fail("cannot turn access unit " + std::to_string(frames_) + " into Annex B", r);
        }
    }
}

} // namespace sorvel::tool

std::unique_ptr<sorvel::tool::au_source> sorvel::tool::open_av_source(av_input in, const source_options &opt) {
    return std::make_unique<av_source>(std::move(in), opt);
}
