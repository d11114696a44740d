// Reading the messages of one SEI unit: the description (payload type 250)
// and the embedded units (types 251 to 255).
#ifndef SORVEL_SEI_SEI_PARSE_H
#define SORVEL_SEI_SEI_PARSE_H

#include <cstdint>

#include "common/parser.h"
#include "sei/emb_writer.h"
#include "sei/emulation.h"

namespace sorvel {

// Reads the messages of one SEI unit, already unescaped (ebsp_to_rbsp),
// whose message data ends at data_end; `runs` lists where its zero runs
// start. Embedded units are appended at `writer`; the description goes to
// slot 1 of `out_rec`. A malformed or foreign message ends the unit, keeping
// what was read before it.
// True when the unit's first message has a payload type of 250 to 255: the
// unit is carriage, whether or not its messages were whole. A unit that is
// not touches nothing and prints nothing.
[[nodiscard]] bool parse_sei_unit(sorvel_parser *parser, std::uint8_t codec, const std::uint8_t *unit,
                                  std::int32_t data_end, sorvel_out *out_rec, emb_writer *writer,
                                  const zero_runs &runs);

// The same for a unit that map_escaped_unit mapped, read where it lies in
// the frame (src, with `avail` bytes to the frame's end): payloads are
// copied as they lie; `scratch` (room for the unit) takes the description
// and the payloads that must be unescaped and escaped again.
[[nodiscard]] bool parse_escaped_sei_unit(sorvel_parser *parser, std::uint8_t codec, const std::uint8_t *src,
                                          std::int32_t avail, const escape_map &map, std::uint8_t *scratch,
                                          sorvel_out *out_rec, emb_writer *writer);

} // namespace sorvel

#endif
