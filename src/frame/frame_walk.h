// Walking the SEI units at the start of a frame.
#ifndef SORVEL_FRAME_FRAME_WALK_H
#define SORVEL_FRAME_FRAME_WALK_H

#include <cstdint>

#include "api/parser.h"

namespace sorvel {

// Hands every leading SEI unit to parse_sei_unit and copies the rest of the
// frame, from the first other unit's start code, into out_rec's slot 0.
// The buffers must hold at least frame->frame_size bytes. Returns 0, or -1
// (after the scanner's message) when the frame holds no start code.
std::int32_t parse_leading_sei(sorvel_parser *parser, const sorvel_frame *frame, sorvel_out *out_rec);

} // namespace sorvel

#endif
