// Producer side of one access unit: the main access unit with the carriage
// of an embedded access unit and a description, laid out where split reads
// it. One implementation for `sorvel mux` and the GStreamer muxer.
#ifndef SORVEL_TOOLS_CARRIAGE_H
#define SORVEL_TOOLS_CARRIAGE_H

#include <cstddef>
#include <cstdint>

#include "codec.h"
#include "sei_builder.h"

namespace sorvel::tool {

// Where access unit delimiters are inserted. An access unit's own delimiter
// stays, first, whatever the mode.
enum class aud_mode {
    automatic, // none: the carriage goes first where there is no delimiter
    always,    // every access unit begins with one
    never,     // the same as automatic, which inserts none either
};

// What one access unit got, for a summary.
struct carriage_note {
    bool delimiter_inserted = false;
    bool delimiter_kept = false;
    bool carried_before = false; // SEI of types 250 to 255 of the main access unit's own, where split reads
    bool description = false;
    std::uint64_t units = 0;
    std::uint64_t odd_escapes = 0; // embedded units that would come back changed
};

// Appends to `out` the main access unit `main` with the carriage of the
// embedded access unit `embedded` (Annex B; size 0 for none) and of `desc`
// (nullptr for none). With neither there is no carriage, and the main
// access unit goes out as it is but for an inserted delimiter.
//
// Layout: with a delimiter (the main access unit's own, or one inserted),
// behind the leading run of delimiters, parameter sets and SEI units, right
// ahead of the first unit of another type (the first slice); without one,
// first of all, the main access unit following unchanged.
carriage_note write_carriage(codec_id codec, aud_mode mode, const std::uint8_t *main, std::size_t main_size,
                             const std::uint8_t *embedded, std::size_t embedded_size, const builder::description *desc,
                             builder::bytes &out);

// The same in parts, for a caller that passes the main access unit's bytes
// on without a copy: `inserted` (a delimiter, or nothing), main[0, ahead),
// `sei` (the carriage unit with its start code, or nothing), then
// main[ahead, main_size). `inserted` and `sei` are appended to.
carriage_note lay_out_carriage(codec_id codec, aud_mode mode, const std::uint8_t *main, std::size_t main_size,
                               const std::uint8_t *embedded, std::size_t embedded_size,
                               const builder::description *desc, builder::bytes &inserted, std::size_t &ahead,
                               builder::bytes &sei);

} // namespace sorvel::tool

#endif
