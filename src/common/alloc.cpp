#include "common/alloc.h"

#include <cstdlib>

#ifdef SORVEL_TESTING
#include "common/alloc_testing.h"
#endif

namespace sorvel {

namespace {
constexpr std::size_t HEADER_BYTES = sizeof(block_header);
static_assert(HEADER_BYTES == 2 * sizeof(void *), "two-word header");
} // namespace

std::uint8_t *buf_alloc_aligned(std::size_t nbytes) {
#ifdef SORVEL_TESTING
    if (testing::allocation_should_fail()) return nullptr;
#endif
    if (nbytes > SIZE_MAX - HEADER_BYTES - (BLOCK_ALIGNMENT - 1)) return nullptr;
    void *raw = std::malloc(nbytes + HEADER_BYTES + (BLOCK_ALIGNMENT - 1));
    if (raw == nullptr) return nullptr;
    const std::uintptr_t lowest = reinterpret_cast<std::uintptr_t>(raw) + HEADER_BYTES;
    const std::uintptr_t aligned = (lowest + (BLOCK_ALIGNMENT - 1)) & ~std::uintptr_t(BLOCK_ALIGNMENT - 1);
    auto *header = reinterpret_cast<block_header *>(aligned - HEADER_BYTES);
    header->requested_size = nbytes;
    header->raw_block = raw;
#ifdef SORVEL_TESTING
    testing::note_allocated();
#endif
    return reinterpret_cast<std::uint8_t *>(aligned);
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
