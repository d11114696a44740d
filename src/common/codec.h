// What the two codecs' NAL headers say.
#ifndef SORVEL_COMMON_CODEC_H
#define SORVEL_COMMON_CODEC_H

#include <cstdint>

#include "sorvel.h"

namespace sorvel {

constexpr std::uint8_t H264_SEI_TYPE = 6;
constexpr std::uint8_t H265_PREFIX_SEI_TYPE = 39;
constexpr std::uint8_t H264_DELIMITER_TYPE = 9;
constexpr std::uint8_t H265_DELIMITER_TYPE = 35;
constexpr std::int32_t H264_HEADER_LEN = 1;
constexpr std::int32_t H265_HEADER_LEN = 2;

constexpr bool codec_known(std::uint8_t codec) { return codec == SORVEL_CODEC_H264 || codec == SORVEL_CODEC_H265; }

constexpr std::int32_t nal_header_len(std::uint8_t codec) {
    return codec == SORVEL_CODEC_H265 ? H265_HEADER_LEN : H264_HEADER_LEN;
}

// Only the first header byte decides; a suffix SEI (H.265 type 40) is none.
constexpr bool is_sei_unit(std::uint8_t codec, std::uint8_t first_byte) {
    return codec == SORVEL_CODEC_H265 ? ((first_byte >> 1) & 0x3F) == H265_PREFIX_SEI_TYPE
                                      : (first_byte & 0x1F) == H264_SEI_TYPE;
}

// A parameter set (H.264 SPS, PPS, SPS extension, subset SPS; H.265 VPS,
// SPS, PPS), from the first byte alone.
constexpr bool is_parameter_set(std::uint8_t codec, std::uint8_t first_byte) {
    if (codec == SORVEL_CODEC_H265) {
        const int type = (first_byte >> 1) & 0x3F;
        return type >= 32 && type <= 34;
    }
    const int type = first_byte & 0x1F;
    return type == 7 || type == 8 || type == 13 || type == 15;
}

// An access unit delimiter, read the same way: from the first byte alone.
constexpr bool is_delimiter_unit(std::uint8_t codec, std::uint8_t first_byte) {
    return codec == SORVEL_CODEC_H265 ? ((first_byte >> 1) & 0x3F) == H265_DELIMITER_TYPE
                                      : (first_byte & 0x1F) == H264_DELIMITER_TYPE;
}

} // namespace sorvel

#endif
