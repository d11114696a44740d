/*
 * Provides aligned blocks on top of malloc by asking for extra bytes and storing a header directly
 * before the address handed out. Freeing and size queries step back to that header, so they accept
 * only addresses that came from buf_alloc_aligned. The contents of a new block are not
 * initialised.
 */
#include "common/alloc.h"

#include <cstdlib>

#ifdef SORVEL_TESTING
#include "common/alloc_testing.h"
#endif

namespace sorvel {

namespace {
constexpr std::size_t HEADER_BYTES = sizeof(block_header);
static_assert(HEADER_BYTES == 2 * sizeof(void *), "two-word header");

void *raw_block_for(std::size_t nbytes) {
    // Without this test the sum below could wrap around, and malloc would return a block far
    // smaller than requested.
    if (nbytes > SIZE_MAX - HEADER_BYTES - (BLOCK_ALIGNMENT - 1)) return nullptr;
    return std::malloc(nbytes + HEADER_BYTES + (BLOCK_ALIGNMENT - 1));
}

std::uint8_t *place_block(void *raw, std::size_t nbytes) {
    const std::uintptr_t lowest = reinterpret_cast<std::uintptr_t>(raw) + HEADER_BYTES;
    // Rounds up past the header. With 8-byte pointers and raw at 0x1008, lowest is 0x1018, the
    // block starts at 0x1020 and its header at 0x1010.
    const std::uintptr_t aligned = (lowest + (BLOCK_ALIGNMENT - 1)) & ~std::uintptr_t(BLOCK_ALIGNMENT - 1);
    auto *header = reinterpret_cast<block_header *>(aligned - HEADER_BYTES);
    header->requested_size = nbytes;
    header->raw_block = raw;
#ifdef SORVEL_TESTING
    testing::note_allocated();
#endif
    return reinterpret_cast<std::uint8_t *>(aligned);
}

} // namespace

std::uint8_t *buf_alloc_aligned(std::size_t nbytes) { return buf_alloc_aligned(nbytes, 0); }

std::uint8_t *buf_alloc_aligned(std::size_t nbytes, std::size_t spare) {
#ifdef SORVEL_TESTING
    // One request, one chance to fail: the injected failure stands for a
    // heap that has not even nbytes.
    if (testing::allocation_should_fail()) return nullptr;
#endif
    // An overflowing sum or a refused larger request falls through to plain nbytes. For 1000 with
    // spare 500, buf_size later reports 1500 or 1000.
    if (spare > 0 && nbytes <= SIZE_MAX - spare) {
        if (void *raw = raw_block_for(nbytes + spare)) return place_block(raw, nbytes + spare);
    }
    void *raw = raw_block_for(nbytes);
    return raw == nullptr ? nullptr : place_block(raw, nbytes);
}

// Unlike buf_free_aligned, this has no null check: address must be a live block.
std::size_t buf_size(const void *address) {
    return reinterpret_cast<const block_header *>(static_cast<const std::uint8_t *>(address) - HEADER_BYTES)
        ->requested_size;
}

void buf_free_aligned(void *address) {
    if (address == nullptr) return;
    const auto *header = reinterpret_cast<const block_header *>(static_cast<std::uint8_t *>(address) - HEADER_BYTES);
#ifdef SORVEL_TESTING
    testing::note_released();
#endif
    std::free(header->raw_block);
}

} // namespace sorvel
