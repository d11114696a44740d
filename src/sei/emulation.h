// Emulation prevention: taking the 0x03 bytes out of a unit and putting
// them back.
#ifndef SORVEL_SEI_EMULATION_H
#define SORVEL_SEI_EMULATION_H

#include <cstdint>

namespace sorvel {

// Removes the emulation prevention bytes of unit[hdr_len .. limit) in place
// and trims the stop byte: a last byte of 0x80 is dropped, any other nonzero
// last byte loses its lowest set bit. Returns the new length, header
// included. For limit < hdr_len, prints the range message and returns limit.
std::int32_t ebsp_to_rbsp(std::int32_t hdr_len, std::int32_t limit, std::uint8_t *unit);

// The same from src into dst, which may be src; the header is copied too.
// Nothing is written for limit < hdr_len.
std::int32_t ebsp_to_rbsp_copy(std::int32_t hdr_len, std::int32_t limit, const std::uint8_t *src, std::uint8_t *dst);

// Where the zero runs of an unescaped unit may start: every run of two or
// more zeros in it, but for one ending at the unit's end, starts at one of
// these positions, in order (a position may also lie inside a run). Not
// `complete` when they did not all fit.
struct zero_runs {
    static constexpr std::int32_t CAPACITY = 64;
    std::int32_t count = 0;
    bool complete = true;
    std::int32_t start[CAPACITY];
};

// For a unit at src whose first byte is not zero, with `avail` bytes up to
// the frame's end: finds where the unit ends (the first zero of the next
// start code, or avail), stores that in *unit_size, and returns what
// ebsp_to_rbsp_copy(hdr_len, *unit_size, src, dst) returns, in one scan.
// Unless `runs` is null, notes there where the result's zero runs start.
// A unit shorter than its header returns its size and prints nothing: a
// delimiter-led frame passes such units on silently.
std::int32_t ebsp_to_rbsp_unit(std::int32_t hdr_len, const std::uint8_t *src, std::int32_t avail, std::uint8_t *dst,
                               std::int32_t *unit_size, zero_runs *runs);

// Inserts emulation prevention bytes into unit[hdr_len .. unit_size) in
// place; the unit needs room for (unit_size - hdr_len - 1) / 2 more bytes
// behind it. `scratch` must hold unit_size bytes; only positions from
// hdr_len on are used. Returns the new length.
std::int32_t rbsp_to_ebsp(std::uint8_t *unit, std::int32_t unit_size, std::uint8_t *scratch,
                          std::int32_t hdr_len);

// Writes src[0 .. size) to dst with emulation prevention bytes inserted
// from `from` on, in one pass; returns the length written. dst must not
// overlap src and needs room for (size - from - 1) / 2 more bytes.
std::int32_t rbsp_to_ebsp_copy(std::uint8_t *dst, const std::uint8_t *src, std::int32_t size, std::int32_t from);

// The same for src lying at `offset` in a unit whose zero runs `runs`
// lists: a complete list spares the scan for pairs of zeros.
std::int32_t rbsp_to_ebsp_copy(std::uint8_t *dst, const std::uint8_t *src, std::int32_t size, std::int32_t from,
                               const zero_runs &runs, std::int32_t offset);

} // namespace sorvel

#endif
