#include "frame/nal_scan.h"

#include <cstdio>
#include <cstring>

#include "api/messages.h"

namespace sorvel {

namespace {

constexpr std::int32_t START_CODE_MIN_ZEROS = 2;

// Index of the first 0x01 at or after `from` with at least two zero bytes,
// none of them before `floor`, directly ahead of it; -1 if none. Sets
// `zeros` to the length of that zero run.
std::int32_t find_start_code_one(const std::uint8_t *data, std::int32_t from, std::int32_t floor,
                                 std::int32_t len, std::int32_t *zeros) {
    std::int32_t pos = from;
    while (pos < len) {
        const void *hit = std::memchr(data + pos, 0x01, static_cast<std::size_t>(len - pos));
        if (hit == nullptr) return -1;
        const auto one = static_cast<std::int32_t>(static_cast<const std::uint8_t *>(hit) - data);
        std::int32_t z = 0;
        while (one - z - 1 >= floor && data[one - z - 1] == 0x00) ++z;
        if (z >= START_CODE_MIN_ZEROS) {
            *zeros = z;
            return one;
        }
        pos = one + 1;
    }
    return -1;
}

} // namespace

std::int32_t find_start_code(const std::uint8_t *data, std::int32_t from, std::int32_t len) {
    std::int32_t zeros = 0;
    const std::int32_t one = find_start_code_one(data, from + START_CODE_MIN_ZEROS, from, len, &zeros);
    return one < 0 ? -1 : one + 1;
}

std::int32_t find_unit_end(const std::uint8_t *data, std::int32_t unit_start, std::int32_t len) {
    std::int32_t zeros = 0;
    const std::int32_t one =
        find_start_code_one(data, unit_start + START_CODE_MIN_ZEROS, unit_start, len, &zeros);
    return one < 0 ? len : one - zeros;
}

std::int32_t find_next_nal(nal_cursor *cursor, const sorvel_frame *frame) {
    const std::int32_t from = cursor->next_pos;
    const std::int32_t len = frame->frame_size;
    const std::int32_t unit_start = from < len ? find_start_code(frame->frame_data, from, len) : -1;
    if (unit_start < 0) {
        std::fputs(msg::NO_START_CODE, stdout);
        return -1;
    }
    const std::int32_t end = find_unit_end(frame->frame_data, unit_start, len);
    cursor->prefix_len = unit_start - from;
    cursor->unit_len = end - from;
    cursor->next_pos = end;
    std::memcpy(cursor->dest, frame->frame_data + unit_start, static_cast<std::size_t>(end - unit_start));
    return 0;
}

} // namespace sorvel
