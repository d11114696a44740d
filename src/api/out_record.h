// Operations on sorvel_out.
#ifndef SORVEL_API_OUT_RECORD_H
#define SORVEL_API_OUT_RECORD_H

#include <cstdint>

#include "sorvel.h"

namespace sorvel {

// Zeroes every field but the frame_buf_mix pointers.
void sorvel_out_reset(sorvel_out *out);

// The same, for a record whose desc_table is zero beyond the first
// `rows_used` rows of slot 1, which is all a frame can write.
void sorvel_out_reset_written(sorvel_out *out, std::int32_t rows_used);

// Copies `from` into `to`: pointers of slots 0 and 1, and every other field
// but frame_buf_mix[2..15]. `from` must be zero beyond `rows_used` rows of
// desc_table[1].
void sorvel_out_export(const sorvel_out *from, sorvel_out *to, std::int32_t rows_used);

} // namespace sorvel

#endif
