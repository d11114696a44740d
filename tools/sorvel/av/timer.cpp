#include "av/timer.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "annexb_reader.h"
#include "tool_error.h"

namespace sorvel::tool {

namespace {

// Units ahead of the first SPS wait for it (the reorder depth comes from
// there); past this many the stream is taken to reorder as deep as any may.
constexpr std::size_t MAX_WAITING = 600;
constexpr int DEEPEST = 15; // a DPB of 16 pictures, one of them the current

} // namespace

stream_timer::stream_timer(codec_id codec) : codec_(codec), parser_(codec) {}

// The picture's order count, from libavcodec's parser; true for an IDR or
// BLA picture, where the count starts again.
bool stream_timer::parse(const std::uint8_t *data, std::size_t size, unit &u) {
    const AVCodecParserContext &parsed = parser_.parse(data, size);
    u.poc = parsed.output_picture_number;
    u.key = parsed.key_frame == 1 ? 1 : 0;
    bool reset = false, sps = false;
    for (const nal_unit &n : find_nal_units(data, size)) {
        if (n.size() < static_cast<std::size_t>(nal_header_len(codec_))) continue;
        const int type = nal_type(codec_, data[n.header]);
        reset |= resets_order(codec_, type);
        sps |= is_sps(codec_, type);
    }
    if (sps && depth_ < 0) depth_ = reorder_depth(data, size);
    return reset;
}

// How many pictures may follow one in decode order and precede it in
// presentation order: what the SPS says (max_num_reorder_frames,
// sps_max_num_reorder_pics), as libavcodec's decoder reads it with the first
// picture; the most a stream may use when an H.264 SPS does not say.
int stream_timer::reorder_depth(const std::uint8_t *data, std::size_t size) const {
    const AVCodec *dec = avcodec_find_decoder(av_codec(codec_));
    if (dec == nullptr) return DEEPEST;
    AVCodecContext *c = avcodec_alloc_context3(dec);
    AVPacket *pkt = av_packet_alloc();
    int depth = DEEPEST;
    if (c != nullptr && pkt != nullptr) {
        c->thread_count = 1;
        c->strict_std_compliance = FF_COMPLIANCE_STRICT; // no restriction in the SPS: the most
        if (avcodec_open2(c, dec, nullptr) >= 0 && av_new_packet(pkt, static_cast<int>(size)) >= 0) {
            std::memcpy(pkt->data, data, size);
            if (avcodec_send_packet(c, pkt) >= 0) depth = std::min(c->has_b_frames, DEEPEST);
        }
    }
    av_packet_free(&pkt);
    avcodec_free_context(&c);
    return depth;
}

std::int64_t stream_timer::grid(std::uint64_t slot) const { return grid_[static_cast<std::size_t>(slot - grid_base_)]; }

std::size_t stream_timer::unplaced() const {
    if (mode_ == mode::from_pts) return unplaced_pts_.size();
    return static_cast<std::size_t>(
        std::count_if(pending_.begin(), pending_.end(), [](const unit &p) { return p.slot < 0; }));
}

// The next presentation slot: by order count, the waiting unit first in
// presentation order; by presentation time, the earliest not yet placed.
void stream_timer::bump() {
    if (mode_ == mode::from_pts) {
        grid_.push_back(*unplaced_pts_.begin());
        unplaced_pts_.erase(unplaced_pts_.begin());
        ++next_slot_;
        return;
    }
    unit *first = nullptr;
    for (unit &u : pending_) {
        if (u.slot < 0 && (first == nullptr || u.poc < first->poc)) first = &u;
    }
    if (first != nullptr) {
        first->slot = next_slot_++;
        held_.insert(first->slot);
    }
}

void stream_timer::out(const std::uint8_t *data, std::size_t size, au_time time, const emit_fn &emit) {
    if (lead_ == NO_TIME && time.pts != NO_TIME && time.dts != NO_TIME) lead_ = time.pts - time.dts;
    emit(data, size, time);
}

// Units go out in decode order once their times are known. Decode times run
// back_ slots behind: unit i is decoded at the time of slot i - back_ (by
// order count, the input's decode time of unit i - back_; by presentation
// time, the (i - back_)th presentation time), so that none is presented
// before it is decoded.
void stream_timer::emit_ready(const emit_fn &emit) {
    if (depth_ < 0) return;
    if (back_ < 0 && depth_ > 0 && step_ <= 0) {
        // One frame: the first unit's duration, else the first two times apart.
        if (!pending_.empty() && pending_.front().time.duration > 0) {
            step_ = pending_.front().time.duration;
        } else if (grid_base_ == 0 && grid_.size() > 1 && grid(1) > grid(0)) {
            step_ = grid(1) - grid(0);
        } else if (!finishing_) {
            return; // not known yet
        } else {
            step_ = 1;
        }
    }
    if (back_ < 0) {
        // Presentation later by offset_ leaves that many fewer frames to go back.
        const std::int64_t covered = depth_ > 0 && mode_ == mode::from_order ? offset_ / step_ : 0;
        back_ = static_cast<int>(std::max<std::int64_t>(0, depth_ - covered));
    }
    const auto back = static_cast<std::uint64_t>(back_);
    while (!pending_.empty()) {
        unit &u = pending_.front();
        const std::uint64_t decode_slot = u.index >= back ? u.index - back : 0;
        if (mode_ == mode::from_order ? u.slot < 0 : decode_slot >= static_cast<std::uint64_t>(next_slot_)) break;
        au_time t = u.time;
        t.parsed_key = u.key;
        t.dts = u.index >= back ? grid(decode_slot) : grid(0) - static_cast<std::int64_t>(back - u.index) * step_;
        if (mode_ == mode::from_order) t.pts = grid(static_cast<std::uint64_t>(u.slot)) + offset_;
        out(u.data.data(), u.data.size(), t, emit);
        if (mode_ == mode::from_order) held_.erase(u.slot);
        pending_.pop_front();
    }
    // The grid still needed: the decode slots of the units to come and, by
    // order count, the slots they hold or are still to get. A lead makes
    // decode times run fewer slots behind than the pictures reorder, so a
    // waiting unit may hold a slot well before its decode slot.
    const std::uint64_t next = pending_.empty() ? arrived_ : pending_.front().index;
    std::uint64_t keep = next >= back ? next - back : 0;
    if (mode_ == mode::from_order) {
        const std::int64_t lowest = held_.empty() ? next_slot_ : *held_.begin();
        keep = std::min(keep, static_cast<std::uint64_t>(lowest));
    }
    while (grid_base_ < keep) {
        grid_.pop_front();
        ++grid_base_;
    }
}

void stream_timer::push(const std::uint8_t *data, std::size_t size, const au_time &time, const emit_fn &emit) {
    if (mode_ == mode::unknown) {
        // A raw input has no presentation times; a Matroska one no decode times.
        mode_ = time.pts == NO_TIME ? mode::from_order : time.dts == NO_TIME ? mode::from_pts : mode::given;
    }
    if (mode_ == mode::given) {
        out(data, size, time, emit);
        return;
    }
    unit u;
    const bool reset = parse(data, size, u);
    if (reset && mode_ == mode::from_order && depth_ >= 0) {
        // Everything before an IDR picture is presented before it.
        while (unplaced() > 0) bump();
    }
    if (depth_ < 0 && pending_.size() >= MAX_WAITING) depth_ = DEEPEST;
    u.data.assign(data, data + size);
    u.time = time;
    u.index = arrived_++;
    if (mode_ == mode::from_order) {
        grid_.push_back(time.dts != NO_TIME ? time.dts : static_cast<std::int64_t>(u.index));
    } else {
        unplaced_pts_.insert(time.pts);
    }
    pending_.push_back(std::move(u));
    if (depth_ >= 0) {
        while (unplaced() > static_cast<std::size_t>(depth_)) bump();
    }
    emit_ready(emit);
}

void stream_timer::finish(const emit_fn &emit) {
    if (depth_ < 0) depth_ = 0; // no SPS at all: presentation as decoded
    finishing_ = true;
    while (unplaced() > 0) bump();
    emit_ready(emit);
}

} // namespace sorvel::tool
