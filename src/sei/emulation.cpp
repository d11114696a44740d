#include "sei/emulation.h"

#include <cstdio>
#include <cstring>

#include "api/messages.h"

namespace sorvel {

namespace {

constexpr std::uint8_t EMULATION_BYTE = 0x03;
constexpr std::uint8_t STOP_BYTE = 0x80;

std::int32_t index_of(const std::uint8_t *base, const void *hit) {
    return static_cast<std::int32_t>(static_cast<const std::uint8_t *>(hit) - base);
}

std::int32_t trim_stop_byte(std::uint8_t *unit, std::int32_t end) {
    std::uint8_t &last = unit[end - 1];
    if (last == STOP_BYTE) return end - 1;
    last = static_cast<std::uint8_t>(last & (last - 1)); // clears the lowest set bit; 0 stays 0
    return end;
}

// First position from hdr_len on that needs an emulation prevention byte
// ahead of it, or unit_size.
std::int32_t first_escape_position(const std::uint8_t *unit, std::int32_t unit_size, std::int32_t hdr_len) {
    std::int32_t pos = hdr_len;
    while (pos + 2 < unit_size) {
        const void *hit = std::memchr(unit + pos, 0x00, static_cast<std::size_t>(unit_size - 2 - pos));
        if (hit == nullptr) break;
        const std::int32_t z = index_of(unit, hit);
        if (unit[z + 1] == 0x00 && unit[z + 2] <= EMULATION_BYTE) return z + 2;
        pos = z + 1;
    }
    return unit_size;
}

} // namespace

std::int32_t ebsp_to_rbsp(std::int32_t hdr_len, std::int32_t limit, std::uint8_t *unit) {
    if (limit < hdr_len) {
        std::fputs(msg::EBSP_RANGE_ERROR, stdout);
        return limit;
    }
    if (limit == hdr_len) return hdr_len;

    // A 0x03 goes when exactly two zeros stand before it, counted from the
    // last nonzero byte, the last dropped 0x03 or the header's end. Bytes
    // before `read` may be overwritten already; the one directly before it
    // is then the last dropped 0x03 or the header, neither a zero.
    std::int32_t read = hdr_len;
    std::int32_t write = hdr_len;
    std::int32_t pos = hdr_len + 2;
    while (pos < limit) {
        const void *hit = std::memchr(unit + pos, EMULATION_BYTE, static_cast<std::size_t>(limit - pos));
        if (hit == nullptr) break;
        const std::int32_t k = index_of(unit, hit);
        const bool two_zeros = k - 2 >= read && unit[k - 1] == 0x00 && unit[k - 2] == 0x00;
        if (two_zeros && (k - 3 < read || unit[k - 3] != 0x00)) {
            if (write != read) std::memmove(unit + write, unit + read, static_cast<std::size_t>(k - read));
            write += k - read;
            read = k + 1;
        }
        pos = k + 1;
    }
    if (write != read) std::memmove(unit + write, unit + read, static_cast<std::size_t>(limit - read));
    write += limit - read;
    return trim_stop_byte(unit, write);
}

std::int32_t rbsp_to_ebsp(std::uint8_t *unit, std::int32_t unit_size, std::uint8_t *scratch,
                          std::int32_t hdr_len) {
    const std::int32_t first = first_escape_position(unit, unit_size, hdr_len);
    if (first >= unit_size) return unit_size;

    std::memcpy(scratch + first, unit + first, static_cast<std::size_t>(unit_size - first));
    std::int32_t write = first;
    std::int32_t read = first;
    std::int32_t zeros = 2;
    while (read < unit_size) {
        const std::uint8_t b = scratch[read++];
        if (zeros == 2 && b <= EMULATION_BYTE) {
            unit[write++] = EMULATION_BYTE;
            zeros = 0;
        }
        unit[write++] = b;
        if (b == 0x00) {
            ++zeros;
            continue;
        }
        zeros = 0;
        // Nothing is inserted before the next zero: copy up to it in one go.
        const void *hit = std::memchr(scratch + read, 0x00, static_cast<std::size_t>(unit_size - read));
        const std::int32_t next_zero = hit == nullptr ? unit_size : index_of(scratch, hit);
        std::memcpy(unit + write, scratch + read, static_cast<std::size_t>(next_zero - read));
        write += next_zero - read;
        read = next_zero;
    }
    return write;
}

} // namespace sorvel
