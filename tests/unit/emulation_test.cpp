#include <random>

#include <gtest/gtest.h>

#include "reference_model.h"
#include "sei/emulation.h"
#include "test_support.h"

namespace {

using sorvel::test::bytes;
using sorvel::test::hex;

struct unescape_case {
    std::int32_t hdr_len, limit;
    const char *unit;
    std::int32_t result;
    const char *result_bytes;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const unescape_case &c, std::ostream *os) { *os << "[" << c.unit << "] limit " << c.limit; }


class Unescape : public ::testing::TestWithParam<unescape_case> {};

TEST_P(Unescape, RemovesEmulationBytesAndTrimsTheStopByte) {
    const unescape_case &c = GetParam();
    bytes unit = hex(c.unit);
    const bytes original = unit;
    std::int32_t result = 0;
    const std::string printed =
        sorvel::test::stdout_of([&] { result = sorvel::ebsp_to_rbsp(c.hdr_len, c.limit, unit.data()); });
    EXPECT_EQ(result, c.result);
    const bytes expected = hex(c.result_bytes);
    EXPECT_EQ(bytes(unit.begin(), unit.begin() + static_cast<long>(expected.size())), expected);
    for (std::int32_t i = 0; i < c.hdr_len && i < static_cast<std::int32_t>(unit.size()); ++i)
        EXPECT_EQ(unit[i], original[i]) << "header byte " << i;
    EXPECT_EQ(printed, c.limit < c.hdr_len ? "the input parameter of EBSP to RBSP is ERROR!" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Unescape,
    ::testing::Values(unescape_case{1, 6, "06 00 00 03 01 80", 4, "06 00 00 01"},
                      unescape_case{1, 7, "06 00 00 00 03 01 80", 6, "06 00 00 00 03 01"},
                      unescape_case{1, 6, "06 00 00 03 03 80", 4, "06 00 00 03"},
                      unescape_case{1, 9, "06 00 00 03 00 00 03 01 80", 6, "06 00 00 00 00 01"},
                      unescape_case{2, 7, "4E 01 00 00 03 00 80", 5, "4E 01 00 00 00"},
                      unescape_case{1, 3, "06 FB 80", 2, "06 FB"},
                      unescape_case{1, 3, "06 FB 81", 3, "06 FB 80"},
                      unescape_case{1, 3, "06 FB 40", 3, "06 FB 00"},
                      unescape_case{1, 3, "06 FB 00", 3, "06 FB 00"},
                      unescape_case{1, 5, "06 FB 00 00 03", 4, "06 FB 00 00"},
                      unescape_case{1, 5, "06 00 00 00 03", 5, "06 00 00 00 02"},
                      unescape_case{1, 1, "06", 1, "06"},
                      unescape_case{1, 0, "06", 0, "06"},
                      unescape_case{2, 1, "4E", 1, "4E"},
                      // The header is never examined: its zeros do not count.
                      unescape_case{2, 5, "00 00 03 01 80", 4, "00 00 03 01"}));

struct escape_case {
    std::int32_t hdr_len;
    const char *unit;
    const char *result_bytes;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const escape_case &c, std::ostream *os) { *os << "[" << c.unit << "]"; }


class Escape : public ::testing::TestWithParam<escape_case> {};

TEST_P(Escape, InsertsEmulationBytesInPlace) {
    const escape_case &c = GetParam();
    bytes unit = hex(c.unit);
    const auto size = static_cast<std::int32_t>(unit.size());
    unit.resize(unit.size() * 2 + 2, 0xEE);
    bytes scratch(unit.size(), 0xEE);
    const std::int32_t result = sorvel::rbsp_to_ebsp(unit.data(), size, scratch.data(), c.hdr_len);
    const bytes expected = hex(c.result_bytes);
    ASSERT_EQ(result, static_cast<std::int32_t>(expected.size()));
    EXPECT_EQ(bytes(unit.begin(), unit.begin() + result), expected);
    EXPECT_EQ(unit[static_cast<std::size_t>(result)], 0xEE) << "wrote past the result";
    for (std::int32_t i = 0; i < c.hdr_len; ++i) EXPECT_EQ(scratch[i], 0xEE) << "scratch header byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Escape,
    ::testing::Values(escape_case{2, "41 9A 00 00 01", "41 9A 00 00 03 01"},
                      escape_case{2, "41 9A 00 00 04 00 00 03", "41 9A 00 00 04 00 00 03 03"},
                      escape_case{2, "41 9A 00 00 00 00 00 00", "41 9A 00 00 03 00 00 03 00 00"},
                      escape_case{2, "41 9A 00 00 03 00", "41 9A 00 00 03 03 00"},
                      escape_case{2, "41 9A 21 00 00", "41 9A 21 00 00"},
                      escape_case{2, "41 9A 00 00 00 00", "41 9A 00 00 03 00 00"},
                      escape_case{2, "41 9A", "41 9A"}, escape_case{2, "41", "41"}, escape_case{2, "", ""},
                      // H.264 units are escaped from the end of their one-byte header.
                      escape_case{1, "41 00 00 01", "41 00 00 03 01"},
                      escape_case{1, "41 9A 00 00 01", "41 9A 00 00 03 01"},
                      escape_case{1, "41 00 00 00 00", "41 00 00 03 00 00"},
                      // The header's own zeros never count.
                      escape_case{2, "00 00 00 01", "00 00 00 01"},
                      escape_case{1, "00 00 00 01", "00 00 00 03 01"}));

// The fast routines against the byte-by-byte ones, on inputs rich in zeros.
TEST(EmulationAgainstReference, RandomUnits) {
    std::mt19937 rng(1234);
    for (int iter = 0; iter < 20000; ++iter) {
        const std::size_t size = rng() % 64;
        bytes unit(size);
        for (auto &b : unit) {
            const unsigned r = rng() % 8;
            b = static_cast<std::uint8_t>(r < 4 ? 0 : r < 6 ? rng() % 4 : rng() % 256);
        }
        const std::int32_t hdr = 1 + static_cast<std::int32_t>(rng() % 2);
        const auto n = static_cast<std::int32_t>(size);

        bytes fast = unit, slow = unit;
        fast.push_back(0);
        slow.push_back(0);
        std::string log_fast, log_slow;
        std::int32_t rf = 0;
        log_fast = sorvel::test::stdout_of([&] { rf = sorvel::ebsp_to_rbsp(hdr, n, fast.data()); });
        const std::int32_t rs = sorvel::reference::ebsp_to_rbsp(hdr, n, slow.data(), log_slow);
        ASSERT_EQ(rf, rs);
        ASSERT_EQ(log_fast, log_slow);
        ASSERT_EQ(bytes(fast.begin(), fast.begin() + std::max(rf, 0)), bytes(slow.begin(), slow.begin() + std::max(rs, 0)));

        bytes ef = unit, es = unit;
        ef.resize(size * 2 + 2);
        es.resize(size * 2 + 2);
        bytes scratch(size + 1);
        const std::int32_t gf = sorvel::rbsp_to_ebsp(ef.data(), n, scratch.data(), hdr);
        const std::int32_t gs = sorvel::reference::rbsp_to_ebsp(es.data(), n, scratch.data(), hdr);
        ASSERT_EQ(gf, gs);
        ASSERT_EQ(bytes(ef.begin(), ef.begin() + gf), bytes(es.begin(), es.begin() + gs));
        ASSERT_LE(gf, n + std::max(0, (n - hdr - 1) / 2)) << "growth bound";
    }
}

} // namespace
