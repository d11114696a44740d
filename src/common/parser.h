// The instance behind the opaque handle.
#ifndef SORVEL_COMMON_PARSER_H
#define SORVEL_COMMON_PARSER_H

#include <cstddef>
#include <cstdint>

#include "sorvel.h"

struct sorvel_parser {
    sorvel_out *out_rec;         // results of the frame in hand; its
                                 // frame_buf_mix[0] and [1] are main_buf and
                                 // emb_buf, which the caller's record receives
    std::uint8_t *ebsp_tmp_buf;  // the SEI unit in hand, a bit per byte:
                                 // where its emulation prevention bytes lie,
                                 // or its zero-run notes
    std::uint8_t *nal_buf;       // SEI units (or parts), unescaped
    std::uint8_t *main_buf;      // the main stream: frame capacity
    std::uint8_t *emb_buf;       // the embedded stream: embedded_capacity()
    std::int32_t desc_rows_used; // rows of desc_table[1] written since the
                                 // last reset; all later rows are zero
    std::size_t capacity;        // frame bytes every buffer holds, when all
                                 // four are present
    std::int32_t window_calls;   // calls of the current shrink window
    std::size_t window_peak;     // longest frame of the current window
};

namespace sorvel {

// A frame's embedded stream is at most twice the frame: the cheapest message,
// a type and a size byte with an empty payload, becomes a four-byte start
// code, and a payload of S bytes grows by its start code and at most S/2
// emulation prevention bytes, never more than twice its 2 + S message bytes.
constexpr std::size_t EMBEDDED_SLACK = 16;
constexpr std::size_t embedded_capacity(std::size_t frame_capacity) { return 2 * frame_capacity + EMBEDDED_SLACK; }

// Buffers obtained for a frame longer than MAXMIXSIZE are kept while they
// hold the frames that follow. Every SHRINK_WINDOW calls, buffers holding
// more than SHRINK_FACTOR times the longest frame of those calls (or
// MAXMIXSIZE, when that is more) are replaced by ones of that size, so one
// huge frame does not keep its memory for good.
constexpr std::int32_t SHRINK_WINDOW = 64;
constexpr std::size_t SHRINK_FACTOR = 2;

// A growth asks for an eighth more than the frame where the heap has it, so
// that frames growing a little at a time do not replace the buffers on
// every call.
constexpr std::size_t growth_spare(std::size_t frame_size) { return frame_size / 8; }

} // namespace sorvel

#endif
