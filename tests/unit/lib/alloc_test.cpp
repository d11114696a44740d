/*
 * Checks the layout of an aligned block: the raw address and the requested size sit in the two
 * words before it.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "common/alloc.h"

namespace {

TEST(AlignedBlock, IsAlignedWithRawAddressAndSizeAhead) {
    for (std::size_t size : {1u, 15u, 16u, 17u, 100u, 256800u}) {
        std::uint8_t *p = sorvel::buf_alloc_aligned(size);
        ASSERT_NE(p, nullptr);
        const auto addr = reinterpret_cast<std::uintptr_t>(p);
        EXPECT_EQ(addr % 16, 0u) << size;
        const auto *words = reinterpret_cast<const std::uintptr_t *>(p);
        const std::uintptr_t raw = words[-1];
        EXPECT_EQ(words[-2], size);
        EXPECT_GE(addr, raw + 2 * sizeof(void *));
        // With 8-byte pointers, a raw address of 0x1008 gives 0x1018 after the two words, rounded
        // up to 0x1020.
        EXPECT_LT(addr, raw + 2 * sizeof(void *) + 16); // the lowest such multiple
        p[size - 1] = 0xAB;                             // the whole request is usable
        sorvel::buf_free_aligned(p);
    }
}

TEST(AlignedBlock, FreeIgnoresNull) { sorvel::buf_free_aligned(nullptr); }

} // namespace
