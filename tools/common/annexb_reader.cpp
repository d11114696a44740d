#include "annexb_reader.h"

#include <cstring>

namespace sorvel::tool {

namespace {
constexpr std::uint8_t FIRST_SLICE_BIT = 0x80;

// Index of the 0x01 of the first start code at or after `pos` whose zeros
// lie at or after `floor` (the byte after the previous start code), or
// `size`; *run_start gets the first of those zeros.
std::size_t next_start_code(const std::uint8_t *data, std::size_t pos, std::size_t size, std::size_t floor,
                            std::size_t *run_start) {
    while (pos < size) {
        const void *hit = std::memchr(data + pos, 0x01, size - pos);
        if (hit == nullptr) break;
        const auto i = static_cast<std::size_t>(static_cast<const std::uint8_t *>(hit) - data);
        std::size_t z = 0;
        while (i - z > floor && data[i - z - 1] == 0) ++z;
        if (z >= 2) {
            *run_start = i - z;
            return i;
        }
        pos = i + 1;
    }
    return size;
}
} // namespace

std::vector<nal_unit> find_nal_units(const std::uint8_t *data, std::size_t size) {
    std::vector<nal_unit> units;
    nal_unit_walk walk(data, size);
    for (nal_unit u; walk.next(u);) units.push_back(u);
    return units;
}

nal_unit_walk::nal_unit_walk(const std::uint8_t *data, std::size_t size) : data_(data), size_(size), start_(0) {
    one_ = next_start_code(data, 0, size, 0, &start_);
}

bool nal_unit_walk::next(nal_unit &u) {
    if (one_ >= size_) return false;
    u.start = start_;
    u.header = one_ + 1;
    one_ = next_start_code(data_, u.header, size_, u.header, &start_);
    u.end = one_ < size_ ? start_ : size_;
    return true;
}

bool opens_access_unit(codec_id codec, int type) {
    if (codec == codec_id::h265) {
        return (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55);
    }
    return (type >= 6 && type <= 9) || (type >= 14 && type <= 18);
}

namespace {

constexpr std::size_t HEADERS_CHECKED = 64;

// The reserved and unspecified types stay numbers: they are the standards'
// tables, and no other code names them.
bool breaks_h264_header_rules(std::uint8_t b0) {
    const int type = b0 & 0x1F;
    const int ref_idc = (b0 >> 5) & 0x3;
    if ((b0 & 0x80) != 0) return true;
    if (type == 0 || type >= 24 || (type >= 16 && type <= 18) || type == 22 || type == 23) return true;
    // IDR slices and parameter sets are always reference data; SEI, delimiters
    // and end markers never are.
    constexpr codec_id avc = codec_id::h264;
    if (ref_idc == 0 && (is_irap(avc, type) || is_sps(avc, type) || is_pps(avc, type))) return true;
    return ref_idc != 0 && (type == 6 || (type >= 9 && type <= 12));
}

bool breaks_h265_header_rules(std::uint8_t b0, std::uint8_t b1) {
    const int type = (b0 >> 1) & 0x3F;
    if ((b0 & 0x80) != 0 || (b1 & 0x7) == 0) return true;
    return (type >= 10 && type <= 15) || (type >= 22 && type <= 31) || type >= 41;
}

bool breaks_header_rules(codec_id codec, const std::uint8_t *unit) {
    return codec == codec_id::h265 ? breaks_h265_header_rules(unit[0], unit[1]) : breaks_h264_header_rules(unit[0]);
}

} // namespace

bool headers_suggest_other_codec(const std::uint8_t *data, std::size_t size, codec_id codec) {
    const codec_id other = other_codec(codec);
    std::size_t looked = 0;
    std::size_t broken = 0;
    for (const nal_unit &u : find_nal_units(data, size)) {
        if (u.size() < 2) continue;
        if (breaks_header_rules(other, data + u.header)) return false;
        broken += breaks_header_rules(codec, data + u.header) ? 1 : 0;
        if (++looked == HEADERS_CHECKED) break;
    }
    // Streams of the codec they are read as break none of its rules.
    return broken > 0;
}

std::optional<codec_id> detect_codec(const std::uint8_t *data, std::size_t size) {
    for (codec_id c : CODECS) {
        if (headers_suggest_other_codec(data, size, other_codec(c))) return c;
    }
    return std::nullopt;
}

bool opens_as_annexb(const std::uint8_t *data, std::size_t size) {
    std::size_t z = 0;
    while (z < size && data[z] == 0) ++z;
    return z >= 2 && z + 1 < size && data[z] == 1 && (data[z + 1] & 0x80) == 0;
}

au_boundary::step au_boundary::feed(const std::uint8_t *unit, std::size_t size) {
    if (size == 0) return step::none;
    const int type = nal_type(codec_, unit[0]);
    const bool vcl = is_vcl(codec_, type);
    if (nal_layer_id(codec_, unit, size) > 0) {
        // Other layers follow the base layer inside its access unit.
        seen_vcl_ = seen_vcl_ || vcl;
        return step::none;
    }
    if (vcl) {
        // First slice of a picture: first_mb_in_slice == 0 (its ue(v) code is
        // the single bit 1), or first_slice_segment_in_pic_flag. H.264 slice
        // extensions carry the other layers or views of the same picture.
        const auto at = static_cast<std::size_t>(nal_header_len(codec_));
        const bool extension = codec_ == codec_id::h264 && type >= 20;
        const bool first_slice = !extension && size > at && (unit[at] & FIRST_SLICE_BIT) != 0;
        const bool starts = seen_vcl_ && first_slice;
        const bool had_candidate = candidate_;
        seen_vcl_ = true;
        candidate_ = false;
        if (starts) return step::begins;
        return had_candidate ? step::stays : step::none;
    }
    if (!opens_access_unit(codec_, type) || !seen_vcl_) return step::none;
    if (codec_ == codec_id::h265) {
        seen_vcl_ = false;
        return step::begins;
    }
    if (candidate_) return step::none;
    candidate_ = true;
    return step::may_begin;
}

au_splitter::au_splitter(codec_id codec, std::size_t max_au_bytes)
    : codec_(codec), max_au_(max_au_bytes), boundary_(codec) {}

void au_splitter::feed(const std::uint8_t *data, std::size_t size) {
    if (finished_ || error_ != fault::none || size == 0) return;
    // Drop what next() has handed out once it is at least half the buffer,
    // so memory stays near one access unit and copying stays linear.
    if (base_ > 0 && base_ >= buf_.size() - base_) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(base_));
        scan_ -= base_;
        floor_ -= base_;
        pending_start_ -= base_;
        pending_header_ -= base_;
        candidate_start_ -= base_;
        au_start_ -= base_;
        ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(taken_));
        taken_ = 0;
        for (auto &e : ready_) e -= base_;
        base_ = 0;
    }
    buf_.insert(buf_.end(), data, data + size);
    scan();
}

void au_splitter::scan() {
    const std::size_t size = buf_.size();
    const std::uint8_t *d = buf_.data();
    std::size_t s = 0;
    std::size_t i = 0;
    while ((i = next_start_code(d, scan_, size, floor_, &s)) < size) {
        scan_ = i + 1;
        floor_ = i + 1;
        if (!started_) {
            started_ = true;
            leading_ += s;
            base_ = au_start_ = s;
        } else {
            classify_pending(s);
        }
        pending_ = true;
        pending_start_ = s;
        pending_header_ = i + 1;
    }
    scan_ = size;
    if (!started_) {
        // Nothing but leading bytes so far: keep only a trailing zero run,
        // which may still become part of the first start code.
        std::size_t keep = 0;
        while (keep < size && d[size - keep - 1] == 0) ++keep;
        leading_ += size - keep;
        buf_.erase(buf_.begin(), buf_.end() - static_cast<std::ptrdiff_t>(keep));
        scan_ = floor_ = 0;
        return;
    }
    if (size - au_start_ > max_au_) error_ = fault::too_large;
}

void au_splitter::classify_pending(std::size_t unit_end) {
    if (!pending_) return;
    const std::uint8_t *unit = buf_.data() + pending_header_;
    const std::size_t len = unit_end - pending_header_;
    switch (boundary_.feed(unit, len)) {
    case au_boundary::step::may_begin:
        candidate_ = true;
        candidate_start_ = pending_start_;
        break;
    case au_boundary::step::begins:
        emit(candidate_ ? candidate_start_ : pending_start_);
        candidate_ = false;
        break;
    case au_boundary::step::stays:
        candidate_ = false;
        break;
    case au_boundary::step::none:
        break;
    }
    if (len > 0 && is_vcl(codec_, nal_type(codec_, unit[0]))) au_has_vcl_ = true;
    pending_ = false;
}

void au_splitter::emit(std::size_t end) {
    if (end > au_start_) ready_.push_back(end);
    au_start_ = end;
    au_has_vcl_ = false;
}

void au_splitter::finish() {
    if (finished_) return;
    finished_ = true;
    if (error_ != fault::none || !started_) return;
    const std::size_t size = buf_.size();
    if (pending_) {
        std::size_t last = size;
        while (last > pending_header_ && buf_[last - 1] == 0) --last;
        if (last - pending_header_ < static_cast<std::size_t>(nal_header_len(codec_))) ends_mid_unit_ = true;
        classify_pending(size);
    }
    // No slice came to decide: the candidate begins an access unit without
    // a picture, which tells of a cut.
    if (candidate_) emit(candidate_start_);
    if (!au_has_vcl_) ends_mid_unit_ = true;
    emit(size);
}

void au_splitter::stop() {
    if (finished_) return;
    finished_ = true;
    if (error_ != fault::none || !pending_) return;
    // The decision reads the header and the byte after it.
    if (buf_.size() - pending_header_ > static_cast<std::size_t>(nal_header_len(codec_))) {
        classify_pending(buf_.size());
    }
}

bool au_splitter::next_view(const std::uint8_t *&data, std::size_t &size) {
    if (taken_ == ready_.size() || error_ != fault::none) return false;
    const std::size_t end = ready_[taken_++];
    data = buf_.data() + base_;
    size = end - base_;
    base_ = end;
    if (taken_ == ready_.size()) {
        ready_.clear();
        taken_ = 0;
    }
    return true;
}

bool au_splitter::next(bytes &au) {
    const std::uint8_t *data = nullptr;
    std::size_t size = 0;
    if (!next_view(data, size)) return false;
    au.assign(data, data + size);
    return true;
}

std::size_t whole_ahead_of_cut_unit(codec_id codec, const std::uint8_t *data, std::size_t size) {
    const auto units = find_nal_units(data, size);
    if (units.size() < 2) return 0;
    const nal_unit &last = units.back();
    std::size_t end = last.end;
    while (end > last.header && data[end - 1] == 0) --end;
    if (end - last.header >= static_cast<std::size_t>(nal_header_len(codec))) return 0;
    for (std::size_t k = 0; k + 1 < units.size(); ++k) {
        if (units[k].size() > 0 && is_vcl(codec, nal_type(codec, data[units[k].header]))) return last.start;
    }
    return 0;
}

bool holds_keyframe(codec_id codec, const std::uint8_t *data, std::size_t size) {
    for (const nal_unit &u : find_nal_units(data, size)) {
        if (u.size() == 0) continue;
        const int type = nal_type(codec, data[u.header]);
        if (is_irap(codec, type)) return true;
    }
    return false;
}

std::vector<bytes> split_access_units(const std::uint8_t *data, std::size_t size, codec_id codec) {
    au_splitter splitter(codec);
    splitter.feed(data, size);
    splitter.finish();
    std::vector<bytes> aus;
    bytes au;
    while (splitter.next(au)) aus.push_back(au);
    return aus;
}

} // namespace sorvel::tool
