// The library's block copy against a byte loop, at every kind of placement:
// sizes around the point where it takes over from memcpy, source and
// destination anywhere in their pages, random bytes and real streams.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "common/copy.h"
#include "reference_model.h"
#include "sorvel.h"
#include "test_support.h"

namespace {

using sorvel::test::bytes;

constexpr std::size_t PAGE = 4096;
constexpr std::size_t GUARD = 64;
constexpr std::uint8_t GUARD_BYTE = 0xC7;

using copy_fn = void (*)(std::uint8_t *, const std::uint8_t *, std::size_t);

struct copier {
    const char *name;
    copy_fn fn;
    std::size_t min_size;
};

// copy_bytes with each block copy the first open may choose.
template <sorvel::block_copy MODE> void copy_bytes_with(std::uint8_t *dst, const std::uint8_t *src, std::size_t n) {
    const sorvel::block_copy before = sorvel::current_block_copy();
    sorvel::set_block_copy(MODE);
    sorvel::copy_bytes(dst, src, n);
    sorvel::set_block_copy(before);
}

// copy_bytes as the library calls it, with either choice, and the AVX2 loop
// alone where the CPU has it.
std::vector<copier> copiers() {
    std::vector<copier> all{{"copy_bytes, glibc", copy_bytes_with<sorvel::block_copy::libc>, 0}};
#if SORVEL_ZERO_PAIR_AVX2
    if (sorvel::cpu_has_avx2()) {
        all.push_back({"copy_bytes, own loop", copy_bytes_with<sorvel::block_copy::own>, 0});
        all.push_back({"copy_block_avx2", sorvel::copy_block_avx2, sorvel::OWN_COPY_MIN});
    }
#endif
    return all;
}

// Copies `src` to a destination at `dst_offset` in its page, source at
// `src_offset`, and checks the bytes against the byte loop's and the guard
// bytes on both sides.
::testing::AssertionResult copies_like_a_byte_loop(const copier &c, const bytes &data, std::size_t src_offset,
                                                   std::size_t dst_offset) {
    const std::size_t n = data.size();
    bytes src_space(n + 2 * PAGE), fast(n + 2 * PAGE + 2 * GUARD, GUARD_BYTE), slow(fast.size(), GUARD_BYTE);
    // Page offsets are those of the addresses, not of the vectors' starts.
    const auto page_at = [](bytes &b, std::size_t offset) {
        const auto base = reinterpret_cast<std::uintptr_t>(b.data());
        return b.data() + ((PAGE - base % PAGE) % PAGE) + offset;
    };
    std::uint8_t *src = page_at(src_space, src_offset % PAGE);
    std::copy(data.begin(), data.end(), src);
    std::uint8_t *f = page_at(fast, GUARD + dst_offset % PAGE);
    std::uint8_t *s = page_at(slow, GUARD + dst_offset % PAGE);
    c.fn(f, src, n);
    sorvel::reference::copy_bytes(s, src, n);
    // The copies and the guard bytes around them.
    if (!std::equal(f - GUARD, f + n + GUARD, s - GUARD) ||
        std::count(fast.begin(), fast.end(), GUARD_BYTE) != std::count(slow.begin(), slow.end(), GUARD_BYTE))
        return ::testing::AssertionFailure()
               << c.name << ": " << n << " bytes from page offset " << src_offset << " to " << dst_offset;
    return ::testing::AssertionSuccess();
}

bytes random_bytes(std::mt19937 &rng, std::size_t n) {
    bytes b(n);
    for (auto &x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

TEST(Copy, EverySizeNearTheThresholdAndTheVectorEdges) {
    std::mt19937 rng(3);
    for (const copier &c : copiers()) {
        for (std::size_t n = c.min_size; n < sorvel::OWN_COPY_MIN + 300; ++n) {
            const bytes data = random_bytes(rng, n);
            ASSERT_TRUE(copies_like_a_byte_loop(c, data, rng() % PAGE, rng() % PAGE));
        }
    }
}

// The distances that slow `rep movsb` down (destination 1 to 63 bytes past
// the source modulo a page), the others around them, and every alignment.
TEST(Copy, EveryPlacementOfSourceAndDestination) {
    std::mt19937 rng(5);
    for (const copier &c : copiers()) {
        for (const std::size_t n : {std::size_t{2048}, std::size_t{2111}, std::size_t{5000}, std::size_t{70001}}) {
            const bytes data = random_bytes(rng, n);
            for (std::size_t distance = 0; distance < 160; ++distance) {
                const std::size_t src_offset = rng() % PAGE;
                ASSERT_TRUE(copies_like_a_byte_loop(c, data, src_offset, src_offset + distance));
                ASSERT_TRUE(copies_like_a_byte_loop(c, data, src_offset, src_offset + PAGE - distance));
            }
        }
    }
}

TEST(Copy, RandomSizesAndPlacements) {
    std::mt19937 rng(7);
    for (const copier &c : copiers()) {
        for (int iter = 0; iter < 400; ++iter) {
            const std::size_t n = c.min_size + rng() % (iter % 10 == 0 ? 600000 : 20000);
            ASSERT_TRUE(copies_like_a_byte_loop(c, random_bytes(rng, n), rng() % PAGE, rng() % PAGE));
        }
    }
}

// The choice is made once, is one the CPU can run, and the library's first
// open makes it.
TEST(Copy, ChosenOnceAtTheFirstOpen) {
    sorvel::set_block_copy(sorvel::block_copy::undecided);
    sorvel_parser *p = sorvel_parse_open();
    ASSERT_NE(p, nullptr);
    const sorvel::block_copy chosen = sorvel::current_block_copy();
    EXPECT_TRUE(chosen == sorvel::block_copy::libc || (chosen == sorvel::block_copy::own && sorvel::cpu_has_avx2()));
    bytes a(sorvel::BLOCK_COPY_SCRATCH), b(sorvel::BLOCK_COPY_SCRATCH);
    EXPECT_EQ(sorvel::choose_block_copy(a.data(), b.data()), chosen);
    EXPECT_EQ(sorvel_parse_close(p), SORVEL_OK);
    EXPECT_EQ(sorvel::current_block_copy(), chosen);
    // A choice made by hand stays, and the own loop only where it can run.
    sorvel::set_block_copy(sorvel::block_copy::own);
    EXPECT_EQ(sorvel::current_block_copy(),
              sorvel::cpu_has_avx2() ? sorvel::block_copy::own : sorvel::block_copy::libc);
    EXPECT_EQ(sorvel::choose_block_copy(a.data(), b.data()), sorvel::current_block_copy());
    sorvel::set_block_copy(chosen);
}

TEST(Copy, RealStreams) {
    std::mt19937 rng(11);
    for (const char *path : {"thirdparty/h264/jm_1080p_allslice.264", "thirdparty/h265/bbb.h265"}) {
        const bytes stream = sorvel::test::read_file(sorvel::test::data_path(path));
        ASSERT_GT(stream.size(), 2 * sorvel::OWN_COPY_MIN) << path;
        for (const copier &c : copiers()) {
            for (int iter = 0; iter < 40; ++iter) {
                const std::size_t from = rng() % (stream.size() - c.min_size);
                const std::size_t n = c.min_size + rng() % (stream.size() - from - c.min_size + 1);
                const bytes part(stream.begin() + static_cast<long>(from),
                                 stream.begin() + static_cast<long>(from + n));
                ASSERT_TRUE(copies_like_a_byte_loop(c, part, rng() % PAGE, rng() % PAGE)) << path;
            }
        }
    }
}

} // namespace
