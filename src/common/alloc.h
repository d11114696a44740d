// 16-byte-aligned blocks, the only way the library obtains memory.
#ifndef SORVEL_COMMON_ALLOC_H
#define SORVEL_COMMON_ALLOC_H

#include <cstddef>
#include <cstdint>

namespace sorvel {

constexpr std::size_t BLOCK_ALIGNMENT = 16;

// Ahead of the returned address: the raw heap address in the word directly
// before it, and the requested size in the word before that.
struct block_header {
    std::size_t requested_size;
    void *raw_block;
};

// nullptr when the heap refuses; then nothing has been written.
std::uint8_t *buf_alloc_aligned(std::size_t nbytes);

// One request for at least `nbytes`: nbytes + spare where the heap has that
// much, else nbytes. The block's size (buf_size) says which.
std::uint8_t *buf_alloc_aligned(std::size_t nbytes, std::size_t spare);

// The size a block was obtained with.
std::size_t buf_size(const void *address);

// Ignores nullptr.
void buf_free_aligned(void *address);

} // namespace sorvel

#endif
