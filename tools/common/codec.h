// The two codecs and their NAL unit headers, one vocabulary for the tool,
// the SEI builder, the reader, the tests, the fuzzers and the benchmark. The
// library keeps its own rules (src/common/codec.h): it must not depend on
// tools/.
#ifndef SORVEL_TOOLS_CODEC_H
#define SORVEL_TOOLS_CODEC_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sorvel.h"

namespace sorvel::tool {

// The values of sorvel_frame.codec.
enum class codec_id : std::uint8_t { h264 = SORVEL_CODEC_H264, h265 = SORVEL_CODEC_H265 };

inline constexpr std::array<codec_id, 2> CODECS{codec_id::h264, codec_id::h265};

constexpr std::uint8_t codec_value(codec_id c) { return static_cast<std::uint8_t>(c); }

// A sorvel_frame.codec value, if it is one the library knows.
constexpr std::optional<codec_id> codec_from_value(std::uint8_t value) {
    for (codec_id c : CODECS) {
        if (codec_value(c) == value) return c;
    }
    return std::nullopt;
}

constexpr codec_id other_codec(codec_id c) { return c == codec_id::h265 ? codec_id::h264 : codec_id::h265; }

// "h264" / "h265": --codec, info's report, the messages.
constexpr const char *codec_name(codec_id c) { return c == codec_id::h265 ? "h265" : "h264"; }

// "264" / "265": the raw files split -o writes.
constexpr const char *codec_extension(codec_id c) { return c == codec_id::h265 ? "265" : "264"; }

struct codec_word {
    std::string_view word;
    codec_id codec;
};

// What --codec takes; the Python package takes these too, in any case.
inline constexpr codec_word CODEC_NAMES[] = {
    {"h264", codec_id::h264},
    {"h265", codec_id::h265},
    {"avc", codec_id::h264},
    {"hevc", codec_id::h265},
};

// File extensions that tell the codec, lower case, without the dot. The
// Python package (sorvel._EXTENSIONS) has the same table; a test compares them.
inline constexpr codec_word CODEC_EXTENSIONS[] = {
    {"264", codec_id::h264},  {"h264", codec_id::h264}, {"avc", codec_id::h264},
    {"jsv", codec_id::h264},  {"26l", codec_id::h264},  {"265", codec_id::h265},
    {"h265", codec_id::h265}, {"hevc", codec_id::h265}, {"hvc", codec_id::h265},
};

// A --codec name, exactly as CODEC_NAMES spells it.
constexpr std::optional<codec_id> codec_from_name(std::string_view name) {
    for (const codec_word &n : CODEC_NAMES) {
        if (n.word == name) return n.codec;
    }
    return std::nullopt;
}

// The codec a path's extension tells, in any case.
constexpr std::optional<codec_id> codec_from_path(std::string_view path) {
    const std::size_t dot = path.find_last_of('.');
    const std::size_t slash = path.find_last_of('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::nullopt;
    const std::string_view ext = path.substr(dot + 1);
    for (const codec_word &e : CODEC_EXTENSIONS) {
        if (e.word.size() != ext.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < ext.size() && same; ++i) {
            const char c = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] - 'A' + 'a') : ext[i];
            same = c == e.word[i];
        }
        if (same) return e.codec;
    }
    return std::nullopt;
}

// The payload types of the carriage: 250 a description, 251 to 255 an
// embedded NAL unit (251 to 254 always behind 00 00 00 01; 255 says its
// start code in the unit's first bit). The library keeps its own copy
// (src/sei/sei_parse.cpp): it must not depend on tools/.
constexpr int DESCRIPTION_TYPE = 250;
constexpr int LONG_START_CODE_TYPE = 251;
constexpr int START_CODE_BY_BIT_TYPE = 255;

// NAL unit headers: one byte in H.264, two in H.265.
constexpr int nal_header_len(codec_id c) { return c == codec_id::h265 ? 2 : 1; }

// nal_unit_type, from the header's first byte.
constexpr int nal_type(codec_id c, std::uint8_t first_byte) {
    return c == codec_id::h265 ? (first_byte >> 1) & 0x3F : first_byte & 0x1F;
}

// nuh_layer_id of an H.265 unit (0 for H.264): units above layer 0 belong to
// the access unit of the base-layer picture they follow.
constexpr int nal_layer_id(codec_id c, const std::uint8_t *unit, std::size_t size) {
    if (c != codec_id::h265 || size == 0) return 0;
    return ((unit[0] & 1) << 5) | (size > 1 ? unit[1] >> 3 : 0);
}

// Slices, H.264 coded slice extensions (20, 21) included.
constexpr bool is_vcl(codec_id c, int type) {
    return c == codec_id::h265 ? type <= 31 : (type >= 1 && type <= 5) || type == 20 || type == 21;
}

// Prefix SEI only: a suffix SEI unit (H.265 type 40) is none.
constexpr bool is_sei(codec_id c, int type) { return type == (c == codec_id::h265 ? 39 : 6); }

// An access unit delimiter.
constexpr bool is_delimiter(codec_id c, int type) { return type == (c == codec_id::h265 ? 35 : 9); }

// The parameter sets one by one (H.264 has no VPS).
constexpr bool is_vps(codec_id c, int type) { return c == codec_id::h265 && type == 32; }
constexpr bool is_sps(codec_id c, int type) { return type == (c == codec_id::h265 ? 33 : 7); }
constexpr bool is_pps(codec_id c, int type) { return type == (c == codec_id::h265 ? 34 : 8); }

// A picture a decoder can start at: H.264 IDR; H.265 IRAP (BLA, IDR, CRA
// and the two reserved IRAP types), which containers mark as key frames.
constexpr bool is_irap(codec_id c, int type) { return c == codec_id::h265 ? type >= 16 && type <= 23 : type == 5; }

// A picture whose order count starts again: H.264 IDR; H.265 BLA and IDR.
// Narrower than is_irap: a CRA picture is a key frame but counts on from
// the pictures before it, so the presentation order does not restart there.
constexpr bool resets_order(codec_id c, int type) { return c == codec_id::h265 ? type >= 16 && type <= 20 : type == 5; }

// H.264 SPS, PPS, SPS extension and subset SPS; H.265 VPS, SPS and PPS.
constexpr bool is_parameter_set(codec_id c, int type) {
    return c == codec_id::h265 ? type >= 32 && type <= 34 : type == 7 || type == 8 || type == 13 || type == 15;
}

} // namespace sorvel::tool

#endif
