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

// Inserts emulation prevention bytes into unit[hdr_len .. unit_size) in
// place; the unit needs room for (unit_size - hdr_len - 1) / 2 more bytes
// behind it. `scratch` must hold unit_size bytes; only positions from
// hdr_len on are used. Returns the new length.
std::int32_t rbsp_to_ebsp(std::uint8_t *unit, std::int32_t unit_size, std::uint8_t *scratch,
                          std::int32_t hdr_len);

} // namespace sorvel

#endif
