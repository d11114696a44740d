// Reference coding of embedded NAL units and descriptions into SEI units,
// the plain way (unescape, message, escape of the whole unit): what tests
// and fuzzers build their frames with, and check libSorvelMux's one-pass
// writer against.
#ifndef SORVEL_TOOLS_SEI_BUILDER_H
#define SORVEL_TOOLS_SEI_BUILDER_H

#include <array>
#include <cstdint>
#include <vector>

#include "codec.h"

namespace sorvel::builder {

using bytes = std::vector<std::uint8_t>;

// The carriage's payload types (codec.h).
using tool::DESCRIPTION_TYPE;
using tool::LONG_START_CODE_TYPE;
using tool::START_CODE_BY_BIT_TYPE;

struct description {
    std::uint8_t channel_num = 1;
    std::uint8_t desc_ext = 0; // 0: rows of four 16-bit values; else two bytes more
    std::uint8_t desc_param = 0;
    // Columns 4 and 5 are coded only when desc_ext is not 0.
    std::vector<std::array<std::uint16_t, 6>> rows;
};

// Standard emulation prevention from the end of the NAL header on.
bytes escape(const std::uint8_t *data, std::size_t size, int hdr_len);
// Drops each 0x03 that follows two zero bytes, from the header end on.
bytes unescape(const std::uint8_t *data, std::size_t size, int hdr_len);

void append_ff_coded(bytes &out, std::uint64_t value);

// One SEI message: payload type, payload size, payload.
bytes description_message(const description &desc);
// `unit` is the embedded NAL unit as an encoder wrote it (escaped, header
// first, no start code); the message carries it unescaped.
bytes embedded_message(int payload_type, const bytes &unit, tool::codec_id codec);

// The start code length (3 or 4) that payload type 255 gives `unit`.
int start_code_implied_by_255(const bytes &unit, tool::codec_id codec);

// A whole SEI NAL unit, without start code: header, escaped messages, and the
// trailing byte 0x80. H.265 puts `temporal_id` (0 to 6) in the header: a
// prefix SEI unit has the temporal id of its access unit.
bytes sei_unit(tool::codec_id codec, const std::vector<bytes> &messages, std::uint8_t temporal_id = 0);

// Appends a start code (3 or 4 bytes) and `unit`.
void append_unit(bytes &out, const bytes &unit, int start_code_len = 4);

} // namespace sorvel::builder

#endif
