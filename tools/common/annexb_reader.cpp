#include "annexb_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "common/zero_pair.h"

namespace sorvel::tool {

namespace {
constexpr std::uint8_t FIRST_SLICE_BIT = 0x80;
// The pair scanner indexes in 32 bits; longer buffers go window by window.
constexpr std::size_t PAIR_WINDOW = std::size_t{1} << 30;
} // namespace

// Slice data holds a 0x01 every few hundred bytes but a zero pair almost
// never (emulation prevention sees to that): scan for pairs, not for 0x01.
std::size_t find_start_code(const std::uint8_t *data, std::size_t pos, std::size_t size, std::size_t floor,
                            std::size_t *run_start) {
    // A start code's 0x01 at or after pos has its pair at or after pos - 2.
    std::size_t from = std::max(floor, pos >= 2 ? pos - 2 : 0);
    while (from < size && size - from > 2) {
        const std::size_t len = std::min(size - from, PAIR_WINDOW);
        const auto end = static_cast<std::int32_t>(len);
        zero_pair_scanner pairs(data + from, end);
        std::int32_t at = 0;
        for (;;) {
            const std::int32_t pair = pairs.next(at);
            if (pair >= end) break;
            std::size_t one = from + static_cast<std::size_t>(pair) + 2;
            while (one < size && data[one] == 0) ++one;
            if (one >= size) return size;
            if (data[one] == 0x01) {
                std::size_t z = from + static_cast<std::size_t>(pair);
                while (z > floor && data[z - 1] == 0) --z;
                *run_start = z;
                return one;
            }
            if (one + 1 >= from + len) {
                at = end; // past this window
                from = one + 1;
                break;
            }
            at = static_cast<std::int32_t>(one + 1 - from); // a nonzero byte starts no pair
        }
        if (at < end) from += len - 1; // a pair may straddle the window's edge
    }
    return size;
}

std::vector<nal_unit> find_nal_units(const std::uint8_t *data, std::size_t size) {
    std::vector<nal_unit> units;
    nal_unit_walk walk(data, size);
    for (nal_unit u; walk.next(u);) units.push_back(u);
    return units;
}

nal_unit_walk::nal_unit_walk(const std::uint8_t *data, std::size_t size) : data_(data), size_(size), start_(0) {
    one_ = find_start_code(data, 0, size, 0, &start_);
}

bool nal_unit_walk::next(nal_unit &u) {
    if (one_ >= size_) return false;
    u.start = start_;
    u.header = one_ + 1;
    one_ = find_start_code(data_, u.header, size_, u.header, &start_);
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

void au_splitter::block_free::operator()(std::uint8_t *p) const { std::free(p); }

void au_splitter::feed(const std::uint8_t *data, std::size_t size) {
    if (finished_ || error_ != fault::none || size == 0) return;
    std::memcpy(feed_space(size), data, size);
    fed(size);
}

std::uint8_t *au_splitter::feed_space(std::size_t size) {
    if (cap_ - size_ < size) make_room(size);
    return buf_.get() + size_;
}

void au_splitter::fed(std::size_t size) {
    if (finished_ || error_ != fault::none || size == 0) return;
    size_ += size;
    scan();
}

// The buffer is kept, not grown again for every large access unit: what
// next() has handed out makes room when it is at least half of what is held
// (the move then costs no more than the bytes taken since the last one), and
// only then does a block twice as large come. The bytes held are placed so
// that they end on a page, where the next read lands: the kernel copies into
// a destination a few bytes past a page boundary at a tenth of its speed on
// some CPUs.
void au_splitter::make_room(std::size_t size) {
    const std::size_t held = size_ - base_;
    const std::size_t lead = (PAGE - held % PAGE) % PAGE;
    if (base_ >= held && lead + held + size <= cap_) {
        std::memmove(buf_.get() + lead, buf_.get() + base_, held);
        rebase(lead);
        return;
    }
    std::size_t cap = cap_ < MIN_BLOCK ? MIN_BLOCK : 2 * cap_;
    while (cap < lead + held + size) cap *= 2;
    // A block of huge pages takes a fault per 2 MiB, not per 4 KiB.
    const std::size_t align = cap >= HUGE_PAGE ? HUGE_PAGE : PAGE;
    void *p = std::aligned_alloc(align, cap);
    if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (align == HUGE_PAGE) ::madvise(p, cap, MADV_HUGEPAGE);
#endif
    std::unique_ptr<std::uint8_t[], block_free> block(static_cast<std::uint8_t *>(p));
    if (held > 0) std::memcpy(block.get() + lead, buf_.get() + base_, held);
    buf_ = std::move(block);
    cap_ = cap;
    rebase(lead);
}

// Moves every offset so that the first byte held, base_, becomes `to`.
// Unsigned wrap-around keeps the offsets not in use (below base_) harmless.
void au_splitter::rebase(std::size_t to) {
    const std::size_t from = base_;
    const auto move = [from, to](std::size_t &x) { x = x - from + to; };
    move(scan_);
    move(floor_);
    move(pending_start_);
    move(pending_header_);
    move(candidate_start_);
    move(au_start_);
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(taken_));
    taken_ = 0;
    for (auto &e : ready_) move(e);
    size_ = size_ - from + to;
    base_ = to;
}

void au_splitter::scan() {
    const std::size_t size = size_;
    const std::uint8_t *d = buf_.get();
    std::size_t s = 0;
    std::size_t i = 0;
    while ((i = find_start_code(d, scan_, size, floor_, &s)) < size) {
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
        std::memmove(buf_.get(), d + size - keep, keep);
        size_ = keep;
        scan_ = floor_ = 0;
        return;
    }
    if (size - au_start_ > max_au_) error_ = fault::too_large;
}

void au_splitter::classify_pending(std::size_t unit_end) {
    if (!pending_) return;
    const std::uint8_t *unit = buf_.get() + pending_header_;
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
    const std::size_t size = size_;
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
    if (size_ - pending_header_ > static_cast<std::size_t>(nal_header_len(codec_))) {
        classify_pending(size_);
    }
}

bool au_splitter::next_view(const std::uint8_t *&data, std::size_t &size) {
    if (taken_ == ready_.size() || error_ != fault::none) return false;
    const std::size_t end = ready_[taken_++];
    data = buf_.get() + base_;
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
