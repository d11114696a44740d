#include "main_stream.h"

#include <cstring>

#include "annexb_reader.h"
#include "sei_builder.h"

namespace sorvel::tool {

namespace {

constexpr std::uint8_t FF_RUN_BYTE = 0xFF;
constexpr std::uint8_t STOP_BYTE = 0x80;
constexpr std::uint8_t EMULATION_BYTE = 0x03;

bool in_carriage_range(std::uint64_t type) {
    return type >= builder::DESCRIPTION_TYPE && type <= builder::START_CODE_BY_BIT_TYPE;
}

bool sei_unit(codec_id codec, const std::uint8_t *unit, std::size_t size) {
    return size > 0 && is_sei(codec, nal_type(codec, unit[0]));
}

// The unescaped bytes of an SEI unit's messages, one at a time.
class rbsp_cursor {
public:
    rbsp_cursor(const std::uint8_t *unit, std::size_t size, std::size_t from) : unit_(unit), size_(size), at_(from) {}
    bool next(std::uint8_t &b) {
        if (at_ < size_ && zeros_ >= 2 && unit_[at_] == EMULATION_BYTE) {
            ++at_;
            zeros_ = 0;
        }
        if (at_ >= size_) return false;
        b = unit_[at_++];
        zeros_ = b == 0 ? zeros_ + 1 : 0;
        return true;
    }
    bool ff_coded(std::uint64_t &value) {
        value = 0;
        for (std::uint8_t b = FF_RUN_BYTE; b == FF_RUN_BYTE;) {
            if (!next(b)) return false;
            value += b;
        }
        return true;
    }

private:
    const std::uint8_t *unit_;
    std::size_t size_, at_;
    int zeros_ = 0;
};

} // namespace

const char *const MIXED_UNIT_WARNING =
    "an SEI unit holds a message of payload type 250 to 255 behind one of another type: not read as carriage, "
    "it stays in the main stream (warned once)";

bool reads_as_carriage(codec_id codec, const std::uint8_t *unit, std::size_t size) {
    if (!sei_unit(codec, unit, size)) return false;
    const auto h = static_cast<std::size_t>(nal_header_len(codec));
    if (size < h) return false;
    // The library trims the stop byte: a last 0x80 goes, another last byte
    // loses its lowest set bit. No emulation prevention byte can stand among
    // the type's bytes: the header ahead of them is never zero.
    const std::uint8_t last = unit[size - 1];
    const std::size_t data_end = last == STOP_BYTE ? size - 1 : size;
    const auto at = [&](std::size_t i) {
        return i == size - 1 ? static_cast<std::uint8_t>(last & (last - 1)) : unit[i];
    };
    if (h >= data_end) return false;
    const std::uint8_t first = at(h);
    if (first != FF_RUN_BYTE) return first >= builder::DESCRIPTION_TYPE;
    return h + 1 < data_end && at(h + 1) == 0; // FF 00: 255
}

bool holds_carriage_behind_other(codec_id codec, const std::uint8_t *unit, std::size_t size) {
    if (!sei_unit(codec, unit, size) || reads_as_carriage(codec, unit, size)) return false;
    rbsp_cursor c(unit, size, static_cast<std::size_t>(nal_header_len(codec)));
    std::uint64_t type = 0, payload = 0;
    for (bool first = true; c.ff_coded(type); first = false) {
        if (!first && in_carriage_range(type)) return true;
        if (!c.ff_coded(payload)) return false;
        for (std::uint8_t b = 0; payload > 0; --payload) {
            if (!c.next(b)) return false;
        }
    }
    return false;
}

// The pieces must make up the view's bytes: where the library read a unit
// otherwise the lengths differ, or the leading pieces' bytes (the last, the
// slices, is the bulk of the frame, and follows from them).
main_view main_stream::with_pieces(main_view v, const std::uint8_t *au) {
    std::size_t total = 0;
    for (const au_piece &p : pieces_) total += p.size;
    if (total != v.size) return v;
    std::size_t at = 0;
    for (std::size_t k = 0; k + 1 < pieces_.size(); ++k) {
        if (std::memcmp(v.data + at, au + pieces_[k].offset, pieces_[k].size) != 0) return v;
        at += pieces_[k].size;
    }
    v.pieces = &pieces_;
    return v;
}

main_view main_stream::take(codec_id codec, const std::uint8_t *au, std::size_t size, const sorvel_out &out) {
    main_view lib{out.frame_buf_mix[SORVEL_SLOT_MAIN], static_cast<std::size_t>(out.frame_len[SORVEL_SLOT_MAIN])};
    pieces_.clear();
    nal_unit u;
    nal_unit_walk first(au, size);
    if (!first.next(u) || u.size() == 0) return lib;
    const int type = nal_type(codec, au[u.header]);
    const auto mixed = [&](const nal_unit &v) {
        if (warned_ || !holds_carriage_behind_other(codec, au + v.header, v.size())) return false;
        warned_ = lib.warn_mixed = true;
        return true;
    };

    if (!is_sei(codec, type)) {
        // Led by another unit the library walks nothing: all of it.
        if (!(is_delimiter(codec, type) || is_parameter_set(codec, type))) {
            pieces_.push_back({0, size});
            return with_pieces(lib, au);
        }
        // The library keeps every unit of the leading run but the carriage,
        // each with its start code, and the rest of the frame whole. The
        // walk stops at the header of the first other unit.
        std::size_t kept_from = 0;
        for (std::size_t h = 0; first.peek(h);) {
            const int t = h < size ? nal_type(codec, au[h]) : -1;
            if (!is_sei(codec, t) && !is_delimiter(codec, t) && !is_parameter_set(codec, t)) break;
            first.next(u);
            if (!is_sei(codec, t)) continue;
            (void)mixed(u);
            if (reads_as_carriage(codec, au + u.header, u.size())) {
                if (u.start > kept_from) pieces_.push_back({kept_from, u.start - kept_from});
                kept_from = u.end;
            }
        }
        if (size > kept_from) pieces_.push_back({kept_from, size - kept_from});
        return with_pieces(lib, au);
    }

    // Led by SEI: the library's main stream is the tail from the first other
    // unit on, so the leading run is what lies ahead of it.
    if (lib.size > size) return lib;
    const std::size_t lead = size - lib.size;
    std::size_t kept_from = lead; // the kept units, when they all follow the carriage
    bool interleaved = false;
    for (nal_unit_walk run(au, lead); run.next(u);) {
        (void)mixed(u);
        if (strip_ || reads_as_carriage(codec, au + u.header, u.size())) {
            interleaved = interleaved || kept_from != lead;
            continue;
        }
        if (kept_from == lead) kept_from = u.start;
    }
    if (strip_ || kept_from == lead) {
        if (lib.size > 0) pieces_.push_back({lead, lib.size});
        return with_pieces(lib, au);
    }
    if (!interleaved) {
        pieces_.push_back({kept_from, size - kept_from});
        return with_pieces({au + kept_from, size - kept_from, nullptr, lib.warn_mixed}, au);
    }

    joined_.clear();
    for (nal_unit_walk run(au, lead); run.next(u);) {
        if (reads_as_carriage(codec, au + u.header, u.size())) continue;
        joined_.insert(joined_.end(), au + u.start, au + u.end);
        pieces_.push_back({u.start, u.end - u.start});
    }
    joined_.insert(joined_.end(), au + lead, au + size);
    if (size > lead) pieces_.push_back({lead, size - lead});
    return with_pieces({joined_.data(), joined_.size(), nullptr, lib.warn_mixed}, au);
}

} // namespace sorvel::tool
