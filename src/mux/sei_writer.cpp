#include "mux/sei_writer.h"

#include <cstring>

#include "common/codec.h"

namespace sorvel::mux {

namespace {

constexpr std::uint8_t EMULATION_BYTE = 0x03;
constexpr std::uint8_t TRAILING_BYTE = 0x80;
constexpr std::uint8_t H264_SEI_HEADER = 0x06;
constexpr std::uint8_t H265_SEI_TYPE_BYTE = 0x4E; // nal_unit_type 39, nuh_layer_id 0
constexpr std::size_t DESC_FIXED_BYTES = 4;
constexpr std::size_t SHORT_SEARCH = 16;

std::size_t ff_coded_len(std::uint64_t value) { return static_cast<std::size_t>(value / 0xFF) + 1; }

// Emulation prevention bytes of `unit` past its header into `count`; false
// when escaping the unescaped unit would not give `unit` back: a zero pair
// followed by 00, 01 or 02, or an 03 behind one that ends the unit or comes
// before a byte above 03. Zeros are rare in coded data: the search goes
// from zero to zero.
bool standard_escapes(const std::uint8_t *unit, std::size_t size, int hdr_len, std::size_t &count) {
    count = 0;
    std::size_t i = static_cast<std::size_t>(hdr_len); // the zero count is 0 here
    while (i + 1 < size) {
        // Zeros a few bytes apart (units of a few bytes, dense escapes) cost
        // less found by hand than by a call.
        std::size_t near = i;
        const std::size_t near_end = i + SHORT_SEARCH < size - 1 ? i + SHORT_SEARCH : size - 1;
        while (near < near_end && unit[near] != 0) ++near;
        if (near < near_end) {
            i = near;
        } else {
            if (near_end == size - 1) break;
            const auto *z = static_cast<const std::uint8_t *>(std::memchr(unit + near_end, 0, size - 1 - near_end));
            if (z == nullptr) break;
            i = static_cast<std::size_t>(z - unit);
        }
        if (unit[i + 1] != 0) {
            i += 2;
            continue;
        }
        if (i + 2 == size) break; // ends in a zero pair, which the escape leaves
        const std::uint8_t b = unit[i + 2];
        if (b == EMULATION_BYTE) {
            if (i + 3 == size || unit[i + 3] > EMULATION_BYTE) return false;
            ++count;
        } else if (b < EMULATION_BYTE) {
            return false;
        }
        i += 3;
    }
    return true;
}

// Drops each 0x03 that follows two zero bytes, from the header end on.
void unescape(const std::uint8_t *data, std::size_t size, int hdr_len, out_buffer &out) {
    int zeros = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        if (static_cast<int>(i) >= hdr_len) {
            if (zeros == 2 && b == EMULATION_BYTE) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
        }
        out.put(b);
    }
}

} // namespace

sei_writer::sei_writer(out_buffer &out, std::uint8_t codec, std::uint8_t temporal_id, int start_code_len)
    : out_(out), codec_(codec), temporal_id_(temporal_id), start_code_len_(start_code_len),
      hdr_(nal_header_len(codec)) {}

bool sei_writer::start() {
    if (!out_.reserve(8)) return false;
    for (int i = 1; i < start_code_len_; ++i) out_.put(0x00);
    out_.put(0x01);
    if (codec_ == SORVEL_CODEC_H265) {
        out_.put(H265_SEI_TYPE_BYTE);
        out_.put(static_cast<std::uint8_t>(temporal_id_ + 1));
    } else {
        out_.put(H264_SEI_HEADER);
    }
    return true;
}

void sei_writer::put(std::uint8_t b) {
    if (zeros_ == 2 && b <= EMULATION_BYTE) {
        out_.put(EMULATION_BYTE);
        zeros_ = 0;
    }
    zeros_ = b == 0 ? zeros_ + 1 : 0;
    out_.put(b);
}

void sei_writer::put_ff_coded(std::uint64_t value) {
    for (; value >= 0xFF; value -= 0xFF) put(0xFF);
    put(static_cast<std::uint8_t>(value));
}

bool sei_writer::description(std::uint8_t channel_num, std::uint8_t desc_ext, std::uint8_t desc_param,
                             std::int32_t row_count, const std::int32_t (*rows)[6]) {
    const std::size_t row_bytes = desc_ext != 0 ? 10 : 8;
    const std::size_t payload = DESC_FIXED_BYTES + row_bytes * static_cast<std::size_t>(row_count);
    if (!out_.reserve(escaped_bound(payload + ff_coded_len(payload) + 1))) return false;
    put_ff_coded(DESCRIPTION_TYPE);
    put_ff_coded(payload);
    put(channel_num);
    put(desc_ext);
    put(desc_param);
    put(static_cast<std::uint8_t>(row_count));
    for (std::int32_t r = 0; r < row_count; ++r) {
        for (int c = 0; c < 4; ++c) {
            put(static_cast<std::uint8_t>(rows[r][c] >> 8));
            put(static_cast<std::uint8_t>(rows[r][c]));
        }
        if (desc_ext != 0) {
            put(static_cast<std::uint8_t>(rows[r][4]));
            put(static_cast<std::uint8_t>(rows[r][5]));
        }
    }
    return true;
}

bool sei_writer::embedded(int payload_type, const std::uint8_t *unit, std::size_t size, out_buffer &scratch,
                          bool &odd) {
    std::size_t escapes = 0;
    odd = !standard_escapes(unit, size, hdr_, escapes);
    if (!out_.reserve(escaped_bound(size + ff_coded_len(size) + 2))) return false;
    put_ff_coded(static_cast<std::uint64_t>(payload_type));
    if (odd) {
        scratch.clear();
        if (!scratch.reserve(size)) return false;
        unescape(unit, size, hdr_, scratch);
        put_ff_coded(scratch.size());
        for (std::size_t i = 0; i < scratch.size(); ++i) put(scratch.data()[i]);
        return true;
    }
    put_ff_coded(size - escapes);
    // The unescaped bytes go in one at a time up to the first nonzero one
    // past the header: from there the escape counts zeros as the unit's own
    // did, and gives its bytes back as they stand.
    std::size_t i = 0;
    for (; i < size && static_cast<int>(i) < hdr_; ++i) put(unit[i]);
    for (int zeros = 0; i < size;) {
        const std::uint8_t b = unit[i++];
        if (zeros == 2 && b == EMULATION_BYTE) {
            zeros = 0;
            continue;
        }
        put(b);
        if (b != 0) break;
        ++zeros;
    }
    out_.append(unit + i, size - i);
    std::size_t tail = size;
    while (tail > i && unit[tail - 1] == 0) --tail;
    if (i < size) zeros_ = static_cast<int>(size - tail);
    return true;
}

bool sei_writer::finish() {
    if (!out_.reserve(2)) return false;
    put(TRAILING_BYTE);
    return true;
}

} // namespace sorvel::mux
