// A byte-by-byte model of the library: every routine written the plain way,
// one byte at a time, with the same decisions on malformed input. The fast
// library must match it field for field.
#ifndef SORVEL_TESTS_REFERENCE_MODEL_H
#define SORVEL_TESTS_REFERENCE_MODEL_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sorvel.h"

namespace sorvel::reference {

using bytes = std::vector<std::uint8_t>;

// Where the unit whose first byte is data[from] ends: the first zero of the
// next start code, or len.
std::int32_t unit_end(const std::uint8_t *data, std::int32_t from, std::int32_t len);

// A block copy, one byte at a time.
void copy_bytes(std::uint8_t *dst, const std::uint8_t *src, std::size_t n);

std::int32_t ebsp_to_rbsp(std::int32_t hdr_len, std::int32_t limit, std::uint8_t *unit, std::string &log);
std::int32_t rbsp_to_ebsp(std::uint8_t *unit, std::int32_t unit_size, std::uint8_t *scratch, std::int32_t hdr_len);

// Where the emulation prevention bytes of a unit lie (as indices into it),
// and where it ends, when escaping its unescaped bytes again gives the unit
// back byte for byte, its header bytes are not zero and its last byte is the
// stop byte 0x80.
struct escape_positions {
    std::int32_t unit_size = 0;
    std::vector<std::int32_t> at;
};
std::optional<escape_positions> standard_escaping(std::int32_t hdr_len, const std::uint8_t *data, std::int32_t avail);

// The result of one call, as a caller sees it.
struct result {
    std::int32_t code = 0;
    std::string messages;
    bytes main_stream;
    bytes embedded_stream;
    sorvel_out record{}; // stream pointers are not meaningful here
};

// One call: what it prints and delivers depends only on its frame (the
// growth warning on the frame's size alone), so the model keeps no state
// between frames. Which blocks an instance obtains does depend on the calls
// before; buffer_model.h follows that.
result process(std::uint8_t codec, const std::uint8_t *data, std::int32_t size);

} // namespace sorvel::reference

#endif
