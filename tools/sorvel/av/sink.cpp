#include "av/sink.h"

#include <cstring>
#include <set>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "annexb_reader.h"
#include "av/av_util.h"
#include "av/test_hooks.h"
#include "tool_error.h"

namespace sorvel::tool {

namespace {

constexpr int IO_BUFFER = 1 << 16;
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

void av_sink::open() {
    if (params_.time_base.num <= 0 || params_.time_base.den <= 0) {
        throw tool_error(out_->name() + ": no time base for the container's timestamps");
    }
    libav_limit_log();
    int rc = avformat_alloc_output_context2(&ctx_, nullptr, muxer_.c_str(), out_->name().c_str());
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
    if (io_ != nullptr) av_freep(&io_->buffer);
    avio_context_free(&io_);
    avformat_free_context(ctx_);
    ctx_ = nullptr;
    av_packet_free(&pkt_);
}

av_sink::~av_sink() {
    // In place, what was written stays; a trailer where one can be written
    // makes it whole (a Matroska cluster still in the muxer's hands).
    if (started_ && !finished_ && in_place_) {
        av_write_trailer(ctx_);
        avio_flush(io_);
    }
    release();
}

void av_sink::fail(const std::string &what, int err) {
    if (!io_error_.empty()) { // the file's own failure says it all (a full disk)
        const std::string why = std::move(io_error_);
        io_error_.clear();
        throw tool_error(why);
    }
    throw tool_error(out_->name() + ": " + what + ": " + av_error_text(err));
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

    AVDictionary *opts = nullptr;
    if (MOV_MUXERS.count(muxer_) != 0 && (!out_->seekable() || in_place_)) {
        av_dict_set(&opts, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    }
    test_stall("header");
    rc = avformat_write_header(ctx_, &opts);
    av_dict_free(&opts);
    if (rc < 0) fail("cannot write the " + muxer_ + " header", rc);
    started_ = true;
    return true;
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
        warn_("sorvel: warning: " + out_->name() + ": timestamps out of order at access unit " +
              std::to_string(units_) + "; moved to keep decode times increasing");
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
    if (key) pkt_->flags |= AV_PKT_FLAG_KEY;
    av_packet_rescale_ts(pkt_, AVRational{params_.time_base.num, params_.time_base.den}, ctx_->streams[0]->time_base);
    fix_order(pkt_);
    const int rc = av_write_frame(ctx_, pkt_);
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
                throw tool_error(out_->name() + ": no parameter sets in the first " + std::to_string(held_.size()) +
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
    if (started_ && !finished_) avio_flush(io_);
    if (!io_error_.empty()) fail("cannot write", 0);
    out_->flush();
}

void av_sink::finish() {
    if (finished_) return;
    if (!started_) {
        if (!held_.empty()) {
            throw tool_error(out_->name() + ": no parameter sets in its " + std::to_string(held_.size()) +
                             " access units; a container needs them");
        }
        // No access unit, no codec parameters: no header any reader of the
        // container takes, so no file at all (a stream that carries no
        // embedded stream, a live run stopped before its first frame).
        finished_ = true;
        empty_ = true;
        return;
    }
    test_stall("trailer");
    const int rc = av_write_trailer(ctx_);
    finished_ = true;
    if (rc < 0) fail("cannot write the " + muxer_ + " trailer", rc);
    avio_flush(io_);
    if (!io_error_.empty()) fail("cannot write", 0);
    out_->flush();
}

void av_sink::commit() {
    finish();
    if (!empty_) out_->commit(); // uncommitted, its temporary file goes
}

} // namespace sorvel::tool
