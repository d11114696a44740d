// Where a frame's embedded units are appended.
#ifndef SORVEL_SEI_EMB_WRITER_H
#define SORVEL_SEI_EMB_WRITER_H

#include <cstddef>
#include <cstdint>

namespace sorvel {

struct emb_writer {
    std::uint8_t *wr_ptr; // next free byte of the instance's emb_buf
    std::int32_t wr_len;  // bytes written in this frame
    std::size_t bound;    // what no frame can exceed: embedded_capacity() of
                          // the frame's size, never more than the buffer
};

} // namespace sorvel

#endif
