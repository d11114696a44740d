// Walking the SEI units at the start of a frame.
#ifndef SORVEL_FRAME_FRAME_WALK_H
#define SORVEL_FRAME_FRAME_WALK_H

#include <cstdint>

#include "common/parser.h"
#include "common/status.h"

namespace sorvel {

// Reads every leading SEI unit and copies the rest of the frame, from the
// first other unit's start code, into out_rec's slot 0. In a frame whose
// first unit is an access unit delimiter or a parameter set, only the SEI
// units of its leading run of delimiters, parameter sets and SEI units that
// are carriage (first payload type 250 to 255) are read and left out; the
// others stay in the main stream in their place.
// The buffers must hold at least frame->frame_size bytes. Fails, after its
// message, only when the frame holds no start code.
status parse_leading_sei(sorvel_parser *parser, const sorvel_frame *frame, sorvel_out *out_rec);

} // namespace sorvel

#endif
