// Emulation prevention: taking the 0x03 bytes out of a unit and putting
// them back.
#ifndef SORVEL_SEI_EMULATION_H
#define SORVEL_SEI_EMULATION_H

#include <cstdint>

namespace sorvel {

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

// Takes the SEI unit at src, whose first byte is not zero and which has
// `avail` bytes up to the frame's end, into dst: finds where the unit ends
// (the first zero of the next start code, or avail) and stores that in
// *unit_size; copies its NAL header of hdr_len bytes, removes the emulation
// prevention bytes behind it and trims the stop byte (a last byte of 0x80 is
// dropped, any other nonzero last byte loses its lowest set bit); notes in
// `runs` where the result's zero runs start. One scan does all of it.
// Returns the result's length, header included. A unit shorter than its
// header returns its size, writes nothing and prints nothing: the caller
// decides whether to say so.
std::int32_t ebsp_to_rbsp(std::int32_t hdr_len, const std::uint8_t *src, std::int32_t avail, std::uint8_t *dst,
                          std::int32_t *unit_size, zero_runs *runs);

// Writes src[0 .. size) to dst with emulation prevention bytes inserted from
// `from` on, in one pass; returns the length written. src lies at `offset`
// in a unit whose zero runs `runs` lists: a complete list spares the scan
// for pairs of zeros. dst must not overlap src and needs room for
// (size - from - 1) / 2 more bytes.
std::int32_t rbsp_to_ebsp(std::uint8_t *dst, const std::uint8_t *src, std::int32_t size, std::int32_t from,
                          const zero_runs &runs, std::int32_t offset);

} // namespace sorvel

#endif
