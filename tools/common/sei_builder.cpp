#include "sei_builder.h"

#include <cstring>

namespace sorvel::builder {

using tool::codec_id;
using tool::nal_header_len;

namespace {
constexpr std::uint8_t EMULATION_BYTE = 0x03;
constexpr std::uint8_t TRAILING_BYTE = 0x80;
constexpr std::uint8_t FIRST_SLICE_BIT = 0x80;
constexpr std::uint8_t H264_SEI_HEADER = 0x06;
constexpr std::uint8_t H265_SEI_TYPE_BYTE = 0x4E; // nal_unit_type 39, nuh_layer_id 0
} // namespace

bytes escape(const std::uint8_t *data, std::size_t size, int hdr_len) {
    bytes out;
    out.reserve(size + size / 64 + 4);
    int zeros = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        if (static_cast<int>(i) >= hdr_len) {
            if (zeros == 2 && b <= EMULATION_BYTE) {
                out.push_back(EMULATION_BYTE);
                zeros = 0;
            }
            zeros = b == 0 ? zeros + 1 : 0;
        }
        out.push_back(b);
    }
    return out;
}

bytes unescape(const std::uint8_t *data, std::size_t size, int hdr_len) {
    bytes out;
    out.reserve(size);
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
        out.push_back(b);
    }
    return out;
}

void append_ff_coded(bytes &out, std::uint64_t value) {
    for (; value >= 0xFF; value -= 0xFF) out.push_back(0xFF);
    out.push_back(static_cast<std::uint8_t>(value));
}

bytes description_message(const description &desc) {
    bytes payload{desc.channel_num, desc.desc_ext, desc.desc_param, static_cast<std::uint8_t>(desc.rows.size())};
    for (const auto &row : desc.rows) {
        for (int c = 0; c < 4; ++c) {
            payload.push_back(static_cast<std::uint8_t>(row[c] >> 8));
            payload.push_back(static_cast<std::uint8_t>(row[c]));
        }
        if (desc.desc_ext != 0) {
            payload.push_back(static_cast<std::uint8_t>(row[4]));
            payload.push_back(static_cast<std::uint8_t>(row[5]));
        }
    }
    bytes msg;
    append_ff_coded(msg, DESCRIPTION_TYPE);
    append_ff_coded(msg, payload.size());
    msg.insert(msg.end(), payload.begin(), payload.end());
    return msg;
}

bytes embedded_message(int payload_type, const bytes &unit, codec_id codec) {
    const bytes raw = unescape(unit.data(), unit.size(), nal_header_len(codec));
    bytes msg;
    append_ff_coded(msg, static_cast<std::uint64_t>(payload_type));
    append_ff_coded(msg, raw.size());
    msg.insert(msg.end(), raw.begin(), raw.end());
    return msg;
}

int start_code_implied_by_255(const bytes &unit, codec_id codec) {
    const auto h = static_cast<std::size_t>(nal_header_len(codec));
    if (unit.size() <= h) return 4;
    return (unit[h] & FIRST_SLICE_BIT) != 0 ? 4 : 3;
}

bytes sei_unit(codec_id codec, const std::vector<bytes> &messages, std::uint8_t temporal_id) {
    bytes raw;
    if (codec == codec_id::h265) {
        raw = {H265_SEI_TYPE_BYTE, static_cast<std::uint8_t>(temporal_id + 1)};
    } else {
        raw.push_back(H264_SEI_HEADER);
    }
    for (const auto &m : messages) raw.insert(raw.end(), m.begin(), m.end());
    raw.push_back(TRAILING_BYTE);
    return escape(raw.data(), raw.size(), nal_header_len(codec));
}

void append_unit(bytes &out, const bytes &unit, int start_code_len) {
    for (int i = 1; i < start_code_len; ++i) out.push_back(0x00);
    out.push_back(0x01);
    out.insert(out.end(), unit.begin(), unit.end());
}

namespace {

// Emulation prevention bytes of `unit` past its header into `count`; false
// when escape(unescape(unit)) is not `unit`: a zero pair followed by 00, 01
// or 02, or an 03 behind one that ends the unit or comes before a byte
// above 03. Zeros are rare in coded data: the search goes from zero to zero.
bool standard_escapes(const std::uint8_t *unit, std::size_t size, int hdr_len, std::size_t &count) {
    count = 0;
    std::size_t i = static_cast<std::size_t>(hdr_len); // the zero count is 0 here
    while (i + 1 < size) {
        const auto *z = static_cast<const std::uint8_t *>(std::memchr(unit + i, 0, size - 1 - i));
        if (z == nullptr) break;
        i = static_cast<std::size_t>(z - unit);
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

} // namespace

sei_writer::sei_writer(bytes &out, codec_id codec, std::uint8_t temporal_id, int start_code_len)
    : out_(out), hdr_(nal_header_len(codec)) {
    for (int i = 1; i < start_code_len; ++i) out_.push_back(0x00);
    out_.push_back(0x01);
    if (codec == codec_id::h265) {
        out_.push_back(H265_SEI_TYPE_BYTE);
        out_.push_back(static_cast<std::uint8_t>(temporal_id + 1));
    } else {
        out_.push_back(H264_SEI_HEADER);
    }
}

void sei_writer::put(std::uint8_t b) {
    if (zeros_ == 2 && b <= EMULATION_BYTE) {
        out_.push_back(EMULATION_BYTE);
        zeros_ = 0;
    }
    zeros_ = b == 0 ? zeros_ + 1 : 0;
    out_.push_back(b);
}

void sei_writer::message(const bytes &msg) {
    for (const std::uint8_t b : msg) put(b);
}

bool sei_writer::embedded(int payload_type, const std::uint8_t *unit, std::size_t size) {
    std::size_t escapes = 0;
    const bool standard = standard_escapes(unit, size, hdr_, escapes);
    bytes head;
    append_ff_coded(head, static_cast<std::uint64_t>(payload_type));
    if (!standard) {
        raw_ = unescape(unit, size, hdr_);
        append_ff_coded(head, raw_.size());
        message(head);
        message(raw_);
        return false;
    }
    append_ff_coded(head, size - escapes);
    message(head);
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
    out_.insert(out_.end(), unit + i, unit + size);
    std::size_t tail = size;
    while (tail > i && unit[tail - 1] == 0) --tail;
    if (i < size) zeros_ = static_cast<int>(size - tail);
    return true;
}

void sei_writer::finish() { put(TRAILING_BYTE); }

} // namespace sorvel::builder
