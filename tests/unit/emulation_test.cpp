#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "reference_model.h"
#include "run_notes.h"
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

// Units as the walk finds them, without start codes, so each runs to the
// end of what it is given.
TEST_P(Unescape, RemovesEmulationBytesAndTrimsTheStopByte) {
    const unescape_case &c = GetParam();
    const bytes unit = hex(c.unit);
    bytes dst(unit.size() + 1, 0xEE);
    sorvel::zero_runs runs;
    std::int32_t unit_size = -1;
    std::int32_t result = 0;
    const std::string printed = sorvel::test::stdout_of(
        [&] { result = sorvel::ebsp_to_rbsp(c.hdr_len, unit.data(), c.limit, dst.data(), &unit_size, &runs); });
    EXPECT_EQ(unit_size, c.limit);
    EXPECT_EQ(result, c.result);
    const bytes expected = hex(c.result_bytes);
    if (c.limit >= c.hdr_len) {
        EXPECT_EQ(bytes(dst.begin(), dst.begin() + static_cast<long>(expected.size())), expected);
    }
    EXPECT_EQ(printed, "") << "the walk decides what to say";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Unescape,
    ::testing::Values(unescape_case{1, 6, "06 00 00 03 01 80", 4, "06 00 00 01"},
                      unescape_case{1, 7, "06 00 00 00 03 01 80", 6, "06 00 00 00 03 01"},
                      unescape_case{1, 6, "06 00 00 03 03 80", 4, "06 00 00 03"},
                      unescape_case{1, 9, "06 00 00 03 00 00 03 01 80", 6, "06 00 00 00 00 01"},
                      unescape_case{2, 7, "4E 01 00 00 03 00 80", 5, "4E 01 00 00 00"},
                      unescape_case{1, 3, "06 FB 80", 2, "06 FB"}, unescape_case{1, 3, "06 FB 81", 3, "06 FB 80"},
                      unescape_case{1, 3, "06 FB 40", 3, "06 FB 00"}, unescape_case{1, 3, "06 FB 00", 3, "06 FB 00"},
                      unescape_case{1, 5, "06 FB 00 00 03", 4, "06 FB 00 00"},
                      unescape_case{1, 5, "06 00 00 00 03", 5, "06 00 00 00 02"}, unescape_case{1, 1, "06", 1, "06"},
                      unescape_case{1, 0, "06", 0, ""}, unescape_case{2, 1, "4E", 1, ""},
                      // The header is never examined: its zeros do not count.
                      unescape_case{2, 6, "4E 00 00 03 01 80", 5, "4E 00 00 03 01"}));

struct escape_case {
    std::int32_t hdr_len;
    const char *unit;
    const char *result_bytes;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const escape_case &c, std::ostream *os) { *os << "[" << c.unit << "]"; }

class Escape : public ::testing::TestWithParam<escape_case> {};

// Notes of every place a zero pair starts, as the unescape makes them.
void note_every_pair(const bytes &unit, sorvel::zero_runs &runs) {
    for (std::size_t i = 0; i + 1 < unit.size(); ++i)
        if (unit[i] == 0 && unit[i + 1] == 0) runs.note(static_cast<std::int32_t>(i));
}

// With the noted zero runs, and without them (the re-escape scans).
TEST_P(Escape, InsertsEmulationBytes) {
    const escape_case &c = GetParam();
    const bytes unit = hex(c.unit);
    const auto size = static_cast<std::int32_t>(unit.size());
    sorvel::test::run_notes listed(unit.size());
    note_every_pair(unit, listed.runs);
    const sorvel::zero_runs unlisted;
    for (const sorvel::zero_runs &runs : {std::cref(listed.runs), std::cref(unlisted)}) {
        bytes dst(unit.size() * 2 + 2, 0xEE);
        const std::int32_t result = sorvel::rbsp_to_ebsp(dst.data(), unit.data(), size, c.hdr_len, runs, 0);
        const bytes expected = hex(c.result_bytes);
        ASSERT_EQ(result, static_cast<std::int32_t>(expected.size())) << runs.complete;
        EXPECT_EQ(bytes(dst.begin(), dst.begin() + result), expected) << runs.complete;
        EXPECT_EQ(dst[static_cast<std::size_t>(result)], 0xEE) << "wrote past the result";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Escape,
                         ::testing::Values(escape_case{2, "41 9A 00 00 01", "41 9A 00 00 03 01"},
                                           escape_case{2, "41 9A 00 00 04 00 00 03", "41 9A 00 00 04 00 00 03 03"},
                                           escape_case{2, "41 9A 00 00 00 00 00 00", "41 9A 00 00 03 00 00 03 00 00"},
                                           escape_case{2, "41 9A 00 00 03 00", "41 9A 00 00 03 03 00"},
                                           escape_case{2, "41 9A 21 00 00", "41 9A 21 00 00"},
                                           escape_case{2, "41 9A 00 00 00 00", "41 9A 00 00 03 00 00"},
                                           escape_case{2, "41 9A", "41 9A"}, escape_case{2, "41", "41"},
                                           escape_case{2, "", ""},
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
        // Short units take the byte loop of the re-escape, longer ones the
        // notes or the scan.
        const std::size_t size = iter % 4 == 0 ? 64 + rng() % 200 : rng() % 64;
        bytes unit(size);
        for (auto &b : unit) {
            const unsigned r = rng() % 8;
            b = static_cast<std::uint8_t>(r < 4 ? 0 : r < 6 ? rng() % 4 : rng() % 256);
        }
        if (!unit.empty() && unit[0] == 0) unit[0] = 0x06; // a unit's first byte
        const std::int32_t hdr = sorvel::tool::nal_header_len(sorvel::tool::CODECS[rng() % 2]);
        const auto n = static_cast<std::int32_t>(size);

        // The unit ends where a start code begins, if one lies inside.
        bytes fast(size + 1), slow = unit;
        slow.push_back(0);
        sorvel::test::run_notes notes(size);
        std::int32_t unit_size = 0;
        const std::int32_t rf = sorvel::ebsp_to_rbsp(hdr, unit.data(), n, fast.data(), &unit_size, &notes.runs);
        ASSERT_EQ(unit_size, sorvel::reference::unit_end(unit.data(), 0, n));
        std::string log;
        const std::int32_t rs = sorvel::reference::ebsp_to_rbsp(hdr, unit_size, slow.data(), log);
        ASSERT_EQ(rf, rs);
        if (rs >= hdr) {
            ASSERT_EQ(bytes(fast.begin(), fast.begin() + rf), bytes(slow.begin(), slow.begin() + rs));
        }

        bytes ef(size * 2 + 2), es = unit;
        es.resize(size * 2 + 2);
        bytes scratch(size + 1);
        sorvel::test::run_notes listed(size);
        note_every_pair(unit, listed.runs);
        const sorvel::zero_runs unlisted;
        const std::int32_t gs = sorvel::reference::rbsp_to_ebsp(es.data(), n, scratch.data(), hdr);
        for (const sorvel::zero_runs &runs : {std::cref(listed.runs), std::cref(unlisted)}) {
            const std::int32_t gf = sorvel::rbsp_to_ebsp(ef.data(), unit.data(), n, hdr, runs, 0);
            ASSERT_EQ(gf, gs);
            ASSERT_EQ(bytes(ef.begin(), ef.begin() + gf), bytes(es.begin(), es.begin() + gs));
            ASSERT_LE(gf, n + std::max(0, (n - hdr - 1) / 2)) << "growth bound";
        }
    }
}

// The message loop's re-escape of tiny payloads, which reads ahead and
// writes past its result where the unit leaves room: every length up to the
// vector's 16 bytes and past it, runs of every length, against the
// byte-by-byte model.
TEST(EmulationAgainstReference, SmallPayloadsWithRoom) {
    std::mt19937 rng(4321);
    for (int iter = 0; iter < 40000; ++iter) {
        const std::int32_t hdr = sorvel::tool::nal_header_len(sorvel::tool::CODECS[iter % 2]);
        const auto n = static_cast<std::int32_t>(rng() % (sorvel::SMALL_PAYLOAD + hdr + 1));
        bytes unit(static_cast<std::size_t>(n) + sorvel::SMALL_READ_ROOM);
        for (auto &b : unit) {
            const unsigned r = rng() % 8;
            b = static_cast<std::uint8_t>(r < 5 ? 0 : r < 7 ? rng() % 5 : rng() % 256);
        }
        bytes slow(unit.begin(), unit.begin() + n), scratch(static_cast<std::size_t>(n) + 1);
        slow.resize(static_cast<std::size_t>(n) * 2 + 2);
        const std::int32_t want = sorvel::reference::rbsp_to_ebsp(slow.data(), n, scratch.data(), hdr);
        bytes fast(static_cast<std::size_t>(want) + sorvel::SMALL_WRITE_ROOM); // exactly the room: ASan sees more
        const std::int32_t got =
            sorvel::rbsp_to_ebsp_small(fast.data(), unit.data(), n, hdr, static_cast<std::int32_t>(unit.size()));
        ASSERT_EQ(got, want) << iter;
        ASSERT_EQ(bytes(fast.begin(), fast.begin() + got), bytes(slow.begin(), slow.begin() + want)) << iter;
        ASSERT_LE(static_cast<std::size_t>(got), static_cast<std::size_t>(n) + (n - hdr) / 2 + 1) << "growth bound";
    }
}

// Runs of zeros longer than the unescape's 64-byte window, starting
// anywhere in it: a window may hold nothing but zeros.
TEST(EmulationAgainstReference, RunsLongerThanAWindow) {
    for (std::int32_t hdr : {1, 2}) {
        for (std::size_t lead = 1; lead < 70; lead += 3) {
            for (std::size_t run :
                 {std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{130}, std::size_t{200}}) {
                for (const std::uint8_t after : {std::uint8_t{0x03}, std::uint8_t{0x01}, std::uint8_t{0x45}}) {
                    bytes unit(lead, 0x5A);
                    unit[0] = 0x06;
                    unit.insert(unit.end(), run, 0x00);
                    unit.insert(unit.end(), {after, 0x77, 0x00, 0x00, 0x03, 0x02, 0x80});
                    unit.resize(unit.size() + 70, 0x6C);
                    const auto n = static_cast<std::int32_t>(unit.size());
                    bytes fast(unit.size() + 1), slow = unit;
                    slow.push_back(0);
                    sorvel::test::run_notes notes(unit.size());
                    std::int32_t unit_size = 0;
                    const std::int32_t rf =
                        sorvel::ebsp_to_rbsp(hdr, unit.data(), n, fast.data(), &unit_size, &notes.runs);
                    ASSERT_EQ(unit_size, sorvel::reference::unit_end(unit.data(), 0, n)) << lead << " " << run;
                    std::string log;
                    const std::int32_t rs = sorvel::reference::ebsp_to_rbsp(hdr, unit_size, slow.data(), log);
                    ASSERT_EQ(rf, rs) << lead << " " << run;
                    if (rs < hdr) continue; // shorter than its header: nothing written
                    ASSERT_EQ(bytes(fast.begin(), fast.begin() + rf), bytes(slow.begin(), slow.begin() + rs))
                        << lead << " " << run;
                }
            }
        }
    }
}

} // namespace
