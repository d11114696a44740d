/*
 * Builds SEI NAL units in memory, a full pass over the bytes at each step. Messages are strung
 * together unescaped, each as type, size and payload; sei_unit puts them behind the codec's
 * header, adds the trailing byte and only then escapes the whole, and append_unit sets a start
 * code before a finished unit. Since escaping comes last, the sizes in the messages count raw
 * bytes.
 */
#include "sei_builder.h"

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
            // The inserted byte breaks the run, and b is then counted afresh: 00 00 00 00 becomes
            // 00 00 03 00 00.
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
            // Dropped whatever byte follows it. Without the reset, a second 03 right behind would
            // go too.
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

// The closing byte is below FF and ends the number, so 255 is FF 00 and 300 is FF 2D.
void append_ff_coded(bytes &out, std::uint64_t value) {
    for (; value >= 0xFF; value -= 0xFF) out.push_back(0xFF);
    out.push_back(static_cast<std::uint8_t>(value));
}

bytes description_message(const description &desc) {
    bytes payload{desc.channel_num, desc.desc_ext, desc.desc_param, static_cast<std::uint8_t>(desc.rows.size())};
    for (const auto &row : desc.rows) {
        // Big-endian, 8 bytes a row; with desc_ext set, the low bytes of columns 4 and 5 make it
        // 10.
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
    // sei_unit escapes the whole SEI unit again, so a unit left escaped here would carry its
    // emulation bytes twice over.
    const bytes raw = unescape(unit.data(), unit.size(), nal_header_len(codec));
    bytes msg;
    append_ff_coded(msg, static_cast<std::uint64_t>(payload_type));
    append_ff_coded(msg, raw.size());
    msg.insert(msg.end(), raw.begin(), raw.end());
    return msg;
}

int start_code_implied_by_255(const bytes &unit, codec_id codec) {
    const auto h = static_cast<std::size_t>(nal_header_len(codec));
    // Nothing follows the header, so there is no bit to test.
    if (unit.size() <= h) return 4;
    return (unit[h] & FIRST_SLICE_BIT) != 0 ? 4 : 3;
}

bytes sei_unit(codec_id codec, const std::vector<bytes> &messages, std::uint8_t temporal_id) {
    bytes raw;
    if (codec == codec_id::h265) {
        // H.265 codes the temporal id plus one, so id 0 gives the byte 01; H.264 ignores the
        // argument.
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

} // namespace sorvel::builder
