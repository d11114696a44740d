// Finding NAL units by their start codes.
#ifndef SORVEL_FRAME_NAL_SCAN_H
#define SORVEL_FRAME_NAL_SCAN_H

#include <cstdint>

#include "sorvel.h"

namespace sorvel {

struct nal_cursor {
    std::uint8_t *dest;      // where find_next_nal copies each unit
    std::int32_t unit_len;   // from the scan's start to the unit's end
    std::int32_t prefix_len; // from the scan's start to the unit's first byte:
                             // its start code, and any bytes ahead of it
    std::int32_t next_pos;   // where the next scan starts: the first zero of
                             // the next start code, or the frame's length
};

// Index of the first byte after the first start code at or after `from`, or
// -1 when there is none. Zeros before `from` are not counted.
std::int32_t find_start_code(const std::uint8_t *data, std::int32_t from, std::int32_t len);

// First zero byte of the start code after the unit beginning at
// `unit_start`, or `len` when the unit runs to the frame's end.
std::int32_t find_unit_end(const std::uint8_t *data, std::int32_t unit_start, std::int32_t len);

// Finds the unit at cursor->next_pos and copies its bytes, without start
// code or leading bytes, to cursor->dest. Returns 0, or -1 (after printing
// the not-found message, cursor and dest untouched) when no start code lies
// between next_pos and the frame's end.
std::int32_t find_next_nal(nal_cursor *cursor, const sorvel_frame *frame);

} // namespace sorvel

#endif
