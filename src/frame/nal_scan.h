// Finding NAL units by their start codes.
#ifndef SORVEL_FRAME_NAL_SCAN_H
#define SORVEL_FRAME_NAL_SCAN_H

#include <cstdint>

namespace sorvel {

// Index of the first byte after the first start code at or after `from` (the
// next unit's NAL header, or `len` when the start code ends the frame), or -1
// when there is none. Zeros before `from` are not counted.
std::int32_t find_next_nal(const std::uint8_t *data, std::int32_t from, std::int32_t len);

// First zero byte of the start code after the unit beginning at
// `unit_start`, or `len` when the unit runs to the frame's end.
std::int32_t find_unit_end(const std::uint8_t *data, std::int32_t unit_start, std::int32_t len);

} // namespace sorvel

#endif
