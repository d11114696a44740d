#include "av/sink.h"

#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#include "annexb_reader.h"
#include "av/av_util.h"
#include "av/test_hooks.h"
#include "av/tracks.h"
#include "tool_error.h"

namespace sorvel::tool {

namespace {

constexpr int IO_BUFFER = 1 << 16;
constexpr int RTP_GOODBYE_DELAY_MS = 200;
// After a stop, how long a URL output may still take to send its end
// (RTSP's TEARDOWN) to a receiver that keeps it waiting.
constexpr std::int64_t STOP_GRACE_US = 2000000;
// Access units ahead of the first parameter sets wait for them (a stream
// joined between two key frames); this many, or this many bytes, and the
// stream is taken to have none.
constexpr std::size_t MAX_HELD_UNITS = 600;
constexpr std::size_t MAX_HELD_BYTES = std::size_t{256} << 20;

// The MP4 family: without seeking back (a pipe) or when followed as it grows
// (in place) the file must be fragmented, the index ahead of each fragment.
const std::set<std::string> MOV_MUXERS{"mp4", "mov", "3gp", "3g2", "psp", "ipod", "ismv", "f4v"};

// The types libavcodec's extract_extradata takes: SPS and PPS; VPS, SPS and PPS.
bool extradata_type(codec_id c, int type) { return is_vps(c, type) || is_sps(c, type) || is_pps(c, type); }

std::int64_t to_av(std::int64_t t) { return t == NO_TIME ? AV_NOPTS_VALUE : t; }

// What each kind of URL output may open, and nothing else: a playlist its
// segments, a URL the protocols its scheme stands on.
std::string protocols_of(const std::string &muxer, const std::string &url) {
    if (muxer == "hls") return "file";
    const std::string scheme = url.substr(0, url.find("://"));
    if (muxer == "rtsp") return "rtsp,rtp,udp,tcp";
    if (muxer == "rtp") return "rtp,udp";
    if (muxer == "flv") return "rtmp,tcp";
    return scheme == "srt" ? "srt" : "udp";
}

std::string base_name(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = base.find_last_of('.');
    return dot == std::string::npos ? base : base.substr(0, dot);
}

std::string dir_of(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

} // namespace

av_sink::av_sink(std::unique_ptr<file_output> out, const std::string &muxer, const stream_params &params, bool in_place,
                 bool each_unit, void (*warn)(const std::string &line))
    : out_(std::move(out)), muxer_(muxer), params_(params), in_place_(in_place), each_unit_(each_unit), warn_(warn),
      parser_(params.codec), last_dts_(NO_TIME) {
    try {
        open();
    } catch (...) {
        release(); // no destructor for a half-made object
        throw;
    }
}

av_sink::av_sink(const std::string &url, const std::string &muxer, const stream_params &params, const sink_options &opt,
                 std::unique_ptr<file_output> sdp, void (*warn)(const std::string &line))
    : url_(url), url_opt_(opt), sdp_(std::move(sdp)), muxer_(muxer), params_(params), in_place_(true), each_unit_(true),
      warn_(warn), parser_(params.codec), last_dts_(NO_TIME) {
    try {
        open_url();
    } catch (...) {
        release();
        throw;
    }
}

// A receiver that never answers (a connection that hangs, a server that
// says nothing) does not hold a stopped run: before the first frame the
// stop ends the wait at once, after it the stream's end has a grace.
int av_sink::interrupt(void *opaque) {
    auto *self = static_cast<av_sink *>(opaque);
    if (self->url_opt_.stop_requested == nullptr || !self->url_opt_.stop_requested()) return 0;
    if (!self->started_) return 1;
    const std::int64_t now = av_gettime_relative();
    if (self->stop_seen_ == 0) self->stop_seen_ = now;
    return now - self->stop_seen_ > STOP_GRACE_US ? 1 : 0;
}

AVIOContext *av_sink::pb() const { return ctx_ != nullptr ? ctx_->pb : nullptr; }

void av_sink::open_url() {
    if (params_.time_base.num <= 0 || params_.time_base.den <= 0) {
        throw tool_error(url_ + ": no time base for the container's timestamps");
    }
    libav_limit_log();
    avformat_network_init();
    int rc = avformat_alloc_output_context2(&ctx_, nullptr, muxer_.c_str(), url_.c_str());
    if (rc < 0 || ctx_ == nullptr) fail("cannot set up the " + muxer_ + " muxer", rc);
    const std::string protocols = protocols_of(muxer_, url_);
    av_opt_set(ctx_, "protocol_whitelist", protocols.c_str(), 0);
    ctx_->interrupt_callback = {&av_sink::interrupt, this};
    // A live stream: each packet goes out as it is made.
    ctx_->flush_packets = 1;
    if (muxer_ == "hls") ctx_->flags |= AVFMT_FLAG_BITEXACT;
    pkt_ = av_packet_alloc();
    if (pkt_ == nullptr) fail("out of memory", AVERROR(ENOMEM));
    if ((ctx_->oformat->flags & AVFMT_NOFILE) != 0) return; // RTSP and HLS open their own, with the header
    // Connected now, so that a receiver that is not there fails the run
    // before its first frame.
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", protocols.c_str(), 0);
    // SRT drops what is still in flight when the socket closes, unless it
    // lingers: the last frames of a file would not arrive.
    if (protocols == "srt") av_dict_set(&opts, "linger", "5", 0);
    rc = avio_open2(&ctx_->pb, url_.c_str(), AVIO_FLAG_WRITE, &ctx_->interrupt_callback, &opts);
    av_dict_free(&opts);
    if (rc < 0) fail("cannot open", rc);
}

void av_sink::write_sdp() {
    char text[16384];
    const int rc = av_sdp_create(&ctx_, 1, text, sizeof text);
    if (rc < 0) fail("cannot make the session description", rc);
    const std::size_t n = std::strlen(text);
    sdp_->write(reinterpret_cast<const std::uint8_t *>(text), n);
    sdp_->commit();
    sdp_.reset();
}

void av_sink::open() {
    if (params_.time_base.num <= 0 || params_.time_base.den <= 0) {
        throw tool_error(name() + ": no time base for the container's timestamps");
    }
    libav_limit_log();
    int rc = avformat_alloc_output_context2(&ctx_, nullptr, muxer_.c_str(), name().c_str());
    if (rc < 0 || ctx_ == nullptr) fail("cannot set up the " + muxer_ + " muxer", rc);
    auto *buffer = static_cast<unsigned char *>(av_malloc(IO_BUFFER));
    io_ = buffer ? avio_alloc_context(buffer, IO_BUFFER, 1, this, nullptr, &av_sink::write_io,
                                      out_->seekable() ? &av_sink::seek_io : nullptr)
                 : nullptr;
    if (io_ == nullptr) {
        av_free(buffer);
        fail("out of memory", AVERROR(ENOMEM));
    }
    io_->seekable = out_->seekable() ? AVIO_SEEKABLE_NORMAL : 0;
    ctx_->pb = io_;
    // The same input gives the same file: no random identifiers, no dates.
    ctx_->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_BITEXACT;
    if (each_unit_) ctx_->flush_packets = 1;

    pkt_ = av_packet_alloc();
    if (pkt_ == nullptr) fail("out of memory", AVERROR(ENOMEM));
}

void av_sink::release() {
    if (!url_.empty() && ctx_ != nullptr && (ctx_->oformat->flags & AVFMT_NOFILE) == 0) avio_closep(&ctx_->pb);
    if (io_ != nullptr) av_freep(&io_->buffer);
    avio_context_free(&io_);
    avformat_free_context(ctx_);
    ctx_ = nullptr;
    av_packet_free(&pkt_);
}

av_sink::~av_sink() {
    // In place, what was written stays; a trailer where one can be written
    // makes it whole (a Matroska cluster still in the muxer's hands).
    // A receiver is told the stream ended (RTSP's TEARDOWN); a playlist is
    // left open, without its end, as the run left it.
    if (started_ && !finished_ && in_place_ && muxer_ != "hls") {
        av_write_trailer(ctx_);
        if (pb() != nullptr) avio_flush(pb());
    }
    release();
}

void av_sink::fail(const std::string &what, int err) {
    if (!io_error_.empty()) { // the file's own failure says it all (a full disk)
        const std::string why = std::move(io_error_);
        io_error_.clear();
        throw tool_error(why);
    }
    throw tool_error(name() + ": " + what + ": " + av_error_text(err));
}

int av_sink::write_io(void *opaque, std::uint8_t *buf, int size) {
    auto *self = static_cast<av_sink *>(opaque);
    try {
        self->out_->write(buf, static_cast<std::size_t>(size));
        if (self->each_unit_) self->out_->flush();
    } catch (const std::exception &e) {
        self->io_error_ = e.what();
        return AVERROR(EIO);
    }
    return size;
}

std::int64_t av_sink::seek_io(void *opaque, std::int64_t offset, int whence) {
    auto *self = static_cast<av_sink *>(opaque);
    const auto end = static_cast<std::int64_t>(self->out_->bytes_written());
    if (whence & AVSEEK_SIZE) return end;
    whence &= ~AVSEEK_FORCE;
    std::int64_t to = offset;
    if (whence == SEEK_CUR)
        to += static_cast<std::int64_t>(self->out_->position());
    else if (whence == SEEK_END)
        to += end;
    else if (whence != SEEK_SET)
        return AVERROR(EINVAL);
    if (to < 0) return AVERROR(EINVAL);
    try {
        self->out_->seek(static_cast<std::uint64_t>(to));
    } catch (const std::exception &e) {
        self->io_error_ = e.what();
        return AVERROR(EIO);
    }
    return to;
}

// The header, once an access unit brings the parameter sets; false while
// none has.
bool av_sink::start(const std::uint8_t *data, std::size_t size) {
    const codec_id codec = params_.codec;
    std::vector<std::uint8_t> extradata;
    bool have_vps = false, have_sps = false, have_pps = false;
    for (const nal_unit &u : find_nal_units(data, size)) {
        if (u.size() < static_cast<std::size_t>(nal_header_len(codec))) continue;
        const int type = nal_type(codec, data[u.header]);
        if (!extradata_type(codec, type)) continue;
        have_vps |= is_vps(codec, type);
        have_sps |= is_sps(codec, type);
        have_pps |= is_pps(codec, type);
        static constexpr std::uint8_t START[] = {0, 0, 0, 1};
        extradata.insert(extradata.end(), START, START + 4);
        extradata.insert(extradata.end(), data + u.header, data + u.end);
    }
    if (!have_sps || !have_pps || (codec == codec_id::h265 && !have_vps)) return false;

    AVStream *st = avformat_new_stream(ctx_, nullptr);
    if (st == nullptr) fail("cannot add the video stream", AVERROR(ENOMEM));
    int rc = avcodec_parameters_from_context(st->codecpar, parser_.context()); // profile, level, ...
    if (rc < 0) fail("cannot set the codec parameters", rc);
    // The parser keeps the picture's size and format on its own context.
    st->codecpar->width = parser_.state().width;
    st->codecpar->height = parser_.state().height;
    st->codecpar->format = parser_.state().format;
    st->codecpar->codec_tag = 0;
    st->codecpar->field_order = static_cast<AVFieldOrder>(parser_.state().field_order);
    av_freep(&st->codecpar->extradata);
    st->codecpar->extradata = static_cast<std::uint8_t *>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (st->codecpar->extradata == nullptr) fail("out of memory", AVERROR(ENOMEM));
    std::memcpy(st->codecpar->extradata, extradata.data(), extradata.size());
    st->codecpar->extradata_size = static_cast<int>(extradata.size());
    st->time_base = AVRational{params_.time_base.num, params_.time_base.den};
    if (params_.frame_rate.num > 0 && params_.frame_rate.den > 0) {
        st->avg_frame_rate = st->r_frame_rate = AVRational{params_.frame_rate.num, params_.frame_rate.den};
    }

    add_track_streams();

    AVDictionary *opts = nullptr;
    if (out_ && MOV_MUXERS.count(muxer_) != 0 && (!out_->seekable() || in_place_)) {
        av_dict_set(&opts, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    }
    if (muxer_ == "hls") {
        // Every segment stays listed; the playlist and each segment are
        // written under a temporary name and renamed, so a player never
        // reads half of one.
        av_dict_set(&opts, "hls_time", std::to_string(url_opt_.hls_time).c_str(), 0);
        av_dict_set(&opts, "hls_list_size", "0", 0);
        av_dict_set(&opts, "hls_playlist_type", "event", 0);
        av_dict_set(&opts, "hls_flags", "temp_file", 0);
        const std::string base = base_name(url_);
        const bool fmp4 = url_opt_.hls_segment == "fmp4";
        av_dict_set(&opts, "hls_segment_type", fmp4 ? "fmp4" : "mpegts", 0);
        av_dict_set(&opts, "hls_segment_filename", (dir_of(url_) + base + (fmp4 ? "%d.m4s" : "%d.ts")).c_str(), 0);
        // Two playlists in one directory each have their own.
        if (fmp4) av_dict_set(&opts, "hls_fmp4_init_filename", (base + "_init.mp4").c_str(), 0);
    }
    if (muxer_ == "rtsp") av_dict_set(&opts, "rtsp_transport", "tcp", 0); // loss-free, through firewalls
    // RTP has no end of its own: the RTCP goodbye tells a receiver.
    if (muxer_ == "rtp") av_dict_set(&opts, "rtpflags", "send_bye", 0);
    // A receiver of TS over the network hands each frame on once it is
    // whole, not when the next one starts: a frame less of latency.
    if (!url_.empty() && muxer_ == "mpegts") av_dict_set(&opts, "omit_video_pes_length", "0", 0);
    test_stall("header");
    rc = avformat_write_header(ctx_, &opts);
    av_dict_free(&opts);
    if (rc < 0) fail("cannot write the " + muxer_ + " header", rc);
    started_ = true;
    if (sdp_) write_sdp();
    return true;
}

void av_sink::add_tracks(std::shared_ptr<track_feed> feed) {
    if (started_ || !feed) return;
    feed_ = std::move(feed);
    feed_->taken = true;
}

// The input's other tracks as streams of their own, those the container can
// hold, and a note of what was kept.
void av_sink::add_track_streams() {
    if (!feed_) return;
    std::string kept, left;
    for (const track_feed::track &t : feed_->tracks) {
        track_out_.push_back(-1);
        if (avformat_query_codec(ctx_->oformat, t.par->codec_id, FF_COMPLIANCE_NORMAL) == 0) {
            left += (left.empty() ? "" : ", ") + t.what;
            continue;
        }
        AVStream *st = avformat_new_stream(ctx_, nullptr);
        if (st == nullptr) fail("cannot add a stream", AVERROR(ENOMEM));
        const int rc = avcodec_parameters_copy(st->codecpar, t.par);
        if (rc < 0) fail("cannot copy a stream's codec parameters", rc);
        st->codecpar->codec_tag = 0; // the container's own
        st->time_base = t.time_base;
        st->disposition = t.disposition;
        av_dict_copy(&st->metadata, t.metadata, 0);
        track_out_.back() = st->index;
        kept += (kept.empty() ? "" : ", ") + t.what;
    }
    std::string note = "sorvel: " + out_->name() + ": ";
    note += kept.empty() ? "no other track of the input kept" : "kept the input's " + kept;
    if (!left.empty()) note += "; left out " + left + " (" + muxer_ + " cannot hold it)";
    if (!kept.empty() || !left.empty()) warn_(note + " (--no-audio, --video-only drop them)");
}

// Another track's packet, or a video one among them: interleaved by time.
int av_sink::write_packet(AVPacket *pkt) {
    return ctx_->nb_streams > 1 ? av_interleaved_write_frame(ctx_, pkt) : av_write_frame(ctx_, pkt);
}

// The other tracks' packets read so far, ahead of the video packet at hand.
void av_sink::write_tracks() {
    if (!feed_) return;
    while (!feed_->packets.empty()) {
        AVPacket *p = feed_->packets.front();
        feed_->packets.pop_front();
        int out = -1;
        for (std::size_t k = 0; k < feed_->tracks.size(); ++k) {
            if (feed_->tracks[k].index == p->stream_index) out = track_out_[k];
        }
        if (out >= 0) {
            const AVRational from = feed_->find(p->stream_index)->time_base;
            p->stream_index = out;
            p->pos = -1;
            av_packet_rescale_ts(p, from, ctx_->streams[out]->time_base);
            const int rc = av_interleaved_write_frame(ctx_, p);
            if (rc < 0 && !io_error_.empty()) {
                av_packet_free(&p);
                fail("cannot write", rc);
            }
            if (rc < 0 && !warned_track_) { // one track's bad packet does not end the run
                warned_track_ = true;
                warn_("sorvel: warning: " + out_->name() + ": a packet of another track dropped: " + av_error_text(rc));
            }
        }
        av_packet_free(&p);
    }
}

// Timestamps the muxers take: both set, decode times increasing in the
// container's time base (which may be coarser than the input's), no
// presentation ahead of decoding. Inputs that break this are mended the way
// FFmpeg mends them, with one warning.
void av_sink::fix_order(AVPacket *pkt) {
    const std::int64_t step = pkt->duration > 0 ? pkt->duration : 1;
    if (pkt->pts == AV_NOPTS_VALUE && pkt->dts == AV_NOPTS_VALUE) {
        pkt->pts = pkt->dts = last_dts_ == NO_TIME ? 0 : last_dts_ + step;
    }
    if (pkt->pts == AV_NOPTS_VALUE) pkt->pts = pkt->dts;
    if (pkt->dts == AV_NOPTS_VALUE) pkt->dts = pkt->pts;
    bool mended = false;
    if (last_dts_ != NO_TIME && pkt->dts <= last_dts_) {
        pkt->dts = last_dts_ + 1;
        mended = true;
    }
    if (pkt->pts < pkt->dts) {
        pkt->pts = pkt->dts;
        mended = true;
    }
    if (mended && !warned_order_) {
        warned_order_ = true;
        warn_("sorvel: warning: " + name() + ": timestamps out of order at access unit " + std::to_string(units_) +
              "; moved to keep decode times increasing");
    }
    last_dts_ = pkt->dts;
}

// The parser learns the parameter sets and the picture size, and tells the
// key frames: IDR pictures and recovery points; IRAP pictures.
bool av_sink::key_frame(const std::uint8_t *data, std::size_t size) { return parser_.parse(data, size).key_frame == 1; }

// The packet borrows the caller's bytes for the call: av_write_frame hands
// the muxer a packet without a buffer, which anything that keeps it
// (av_packet_ref, a bitstream filter) copies first.
void av_sink::put(const std::uint8_t *data, std::size_t size, const au_time &time, bool key) {
    pkt_->data = const_cast<std::uint8_t *>(data);
    pkt_->size = static_cast<int>(size);
    pkt_->pts = to_av(time.pts);
    pkt_->dts = to_av(time.dts);
    pkt_->duration = time.duration;
    pkt_->stream_index = 0;
    sent_ += size;
    if (key) pkt_->flags |= AV_PKT_FLAG_KEY;
    av_packet_rescale_ts(pkt_, AVRational{params_.time_base.num, params_.time_base.den}, ctx_->streams[0]->time_base);
    fix_order(pkt_);
    write_tracks();
    const int rc = write_packet(pkt_);
    av_packet_unref(pkt_);
    if (rc < 0) fail("cannot write access unit " + std::to_string(units_), rc);
    ++units_;
}

void av_sink::write(const std::uint8_t *data, std::size_t size, const au_time &time) {
    // Once the header is out the parser is asked for key frames alone, and
    // the timer's parser, fed the same units in the same order, has told.
    const bool key = started_ && time.parsed_key >= 0 ? time.parsed_key == 1 : key_frame(data, size);
    if (!started_) {
        if (!start(data, size)) {
            if (held_.size() == MAX_HELD_UNITS || held_bytes_ + size > MAX_HELD_BYTES) {
                throw tool_error(name() + ": no parameter sets in the first " + std::to_string(held_.size()) +
                                 " access units; a container needs them ahead of the pictures");
            }
            held_.push_back({std::vector<std::uint8_t>(data, data + size), time, key});
            held_bytes_ += size;
            return;
        }
        for (const held_unit &h : held_) put(h.data.data(), h.data.size(), h.time, h.key);
        held_.clear();
        held_.shrink_to_fit();
    }
    put(data, size, time, key);
}

void av_sink::flush() {
    if (started_ && !finished_ && pb() != nullptr) avio_flush(pb());
    if (!io_error_.empty()) fail("cannot write", 0);
    if (out_) out_->flush();
}

void av_sink::finish() {
    if (finished_) return;
    if (!started_) {
        if (!held_.empty()) {
            throw tool_error(name() + ": no parameter sets in its " + std::to_string(held_.size()) +
                             " access units; a container needs them");
        }
        // No access unit, no codec parameters: no header any reader of the
        // container takes, so no file at all (a stream that carries no
        // embedded stream, a live run stopped before its first frame).
        finished_ = true;
        empty_ = true;
        return;
    }
    write_tracks();
    test_stall("trailer");
    // RTP's goodbye comes on a socket of its own, and a receiver that reads
    // it ends there (FFmpeg's does), dropping the packets it has not read
    // yet: the last frames have a moment to arrive first.
    if (muxer_ == "rtp") std::this_thread::sleep_for(std::chrono::milliseconds(RTP_GOODBYE_DELAY_MS));
    const int rc = av_write_trailer(ctx_);
    finished_ = true;
    if (rc < 0) fail("cannot write the " + muxer_ + " trailer", rc);
    if (pb() != nullptr) avio_flush(pb());
    if (!io_error_.empty()) fail("cannot write", 0);
    if (out_) out_->flush();
}

void av_sink::commit() {
    finish();
    if (!empty_ && out_) out_->commit(); // uncommitted, its temporary file goes
}

} // namespace sorvel::tool
