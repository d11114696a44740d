// The reader's start-code search and its buffer, against byte-by-byte
// models: every alignment, zero runs across the scanner's 64-byte blocks,
// access units that grow the buffer and that it makes room for again.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "annexb_reader.h"
#include "test_support.h"

namespace sorvel::tool {
namespace {

using sorvel::test::hex;

// The search as first written: each 0x01, then the zeros ahead of it.
std::size_t byte_loop_start_code(const std::uint8_t *d, std::size_t pos, std::size_t size, std::size_t floor,
                                 std::size_t *run_start) {
    for (std::size_t i = pos; i < size; ++i) {
        if (d[i] != 0x01) continue;
        std::size_t z = 0;
        while (i - z > floor && d[i - z - 1] == 0) ++z;
        if (z >= 2) {
            *run_start = i - z;
            return i;
        }
    }
    return size;
}

// `d` copied to each offset of a buffer that ends where it ends (so that
// a read past it shows under ASan), each start code found from every few
// positions and floors as the byte loop finds it.
void expect_like_byte_loop(const bytes &d, std::mt19937 &rng, const std::string &what) {
    for (std::size_t align = 0; align < 64; align += 1 + rng() % 5) {
        bytes block(align + d.size());
        std::uint8_t *p = block.data() + align;
        if (!d.empty()) std::memcpy(p, d.data(), d.size());
        for (std::size_t pos = 0; pos <= d.size(); pos += 1 + rng() % 9) {
            const std::size_t floor = pos - std::min<std::size_t>(pos, rng() % 4);
            std::size_t want_run = 0, got_run = 0;
            const std::size_t want = byte_loop_start_code(p, pos, d.size(), floor, &want_run);
            const std::size_t got = find_start_code(p, pos, d.size(), floor, &got_run);
            ASSERT_EQ(got, want) << what << " size " << d.size() << " pos " << pos << " floor " << floor
                                 << " align " << align;
            if (want < d.size()) {
                ASSERT_EQ(got_run, want_run) << what << " pos " << pos << " align " << align;
            }
        }
    }
}

TEST(StartCode, RandomBuffersGiveWhatTheByteLoopGives) {
    std::mt19937 rng(23);
    // Percent of zero bytes, percent of 0x01 bytes among the others.
    for (const auto &[zeros, ones] : {std::pair{0u, 50u}, {2u, 2u}, {10u, 30u}, {40u, 40u}, {80u, 50u}, {97u, 50u}}) {
        for (int iter = 0; iter < 40; ++iter) {
            bytes d(rng() % 600);
            for (auto &b : d) {
                b = rng() % 100 < zeros ? 0 : rng() % 100 < ones ? 1 : static_cast<std::uint8_t>(2 + rng() % 254);
            }
            expect_like_byte_loop(d, rng, "zeros " + std::to_string(zeros) + "% ones " + std::to_string(ones) + "%");
        }
    }
}

// Zero runs of every length ending in 0x01 (or not) at every place around
// the block edges and the buffer's end.
TEST(StartCode, ZeroRunsAcrossBlockEdgesAndTheEnd) {
    std::mt19937 rng(5);
    for (std::size_t size : {3u, 64u, 65u, 130u, 200u}) {
        for (std::size_t run = 1; run <= 6; ++run) {
            for (std::size_t at = 0; at + run <= size; ++at) {
                for (const std::uint8_t after : {std::uint8_t{1}, std::uint8_t{3}}) {
                    bytes d(size, 0x55);
                    for (std::size_t k = 0; k < run; ++k) d[at + k] = 0;
                    if (at + run < size) d[at + run] = after;
                    expect_like_byte_loop(d, rng, "run " + std::to_string(run) + " at " + std::to_string(at));
                }
            }
        }
    }
}

// A stream of access units of very different sizes read in place, in
// reads of any size, comes out as the whole-buffer split gives it: the
// buffer grows, makes room by moving what it holds, and grows again.
TEST(StartCode, ReadingInPlaceGivesTheSameAccessUnitsAsFeeding) {
    std::mt19937 rng(11);
    bytes s;
    for (int au = 0; au < 60; ++au) {
        const bytes head = hex(au % 10 == 0 ? "00 00 00 01 09 10 00 00 00 01 65 88" : "00 00 01 41 9a");
        s.insert(s.end(), head.begin(), head.end());
        const std::size_t len = au % 7 == 3 ? 600000 + rng() % 300000 : rng() % 5000;
        for (std::size_t k = 0; k < len; ++k) s.push_back(static_cast<std::uint8_t>(1 + rng() % 255));
    }
    const auto whole = split_access_units(s.data(), s.size(), codec_id::h264);
    ASSERT_EQ(whole.size(), 60u);
    for (const std::size_t most : {std::size_t{7}, std::size_t{4096}, std::size_t{1} << 17, std::size_t{1} << 20}) {
        au_splitter sp(codec_id::h264);
        std::vector<bytes> got;
        bytes au;
        for (std::size_t i = 0; i < s.size();) {
            const std::size_t want = 1 + rng() % most;
            const std::size_t n = std::min(want, s.size() - i);
            std::memcpy(sp.feed_space(want), s.data() + i, n);
            sp.fed(n);
            i += n;
            while (sp.next(au)) got.push_back(au);
        }
        sp.finish();
        while (sp.next(au)) got.push_back(au);
        EXPECT_EQ(got, whole) << "reads of up to " << most;
    }
}

} // namespace
} // namespace sorvel::tool
