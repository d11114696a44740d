/*
 * Steps find_next_nal through short hand-written frames and checks how it splits them into units.
 * One cursor carries the position from call to call, while each unit's bytes are copied to the
 * start of the same destination. Frames without a start code, or with a negative length, must give
 * -1 and a message.
 */
#include <gtest/gtest.h>

#include "frame/nal_scan.h"
#include "test_support.h"

namespace {

using sorvel::test::bytes;
using sorvel::test::hex;

// State expected after one call. unit_len counts the prefix as well as the data, and next_pos
// moves on by unit_len: the second of three_units has 3 prefix and 2 data bytes, so it ends at 6 +
// 5 = 11.
struct scan_step {
    std::int32_t unit_len, prefix_len, next_pos;
    const char *copied;
};

struct scan_case {
    const char *name;
    const char *frame;
    std::vector<scan_step> steps;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const scan_case &c, std::ostream *os) { *os << c.name; }


class Scanner : public ::testing::TestWithParam<scan_case> {};

TEST_P(Scanner, FindsEachUnitAndCopiesItsBytes) {
    const scan_case &c = GetParam();
    const bytes frame = hex(c.frame);
    // The extra byte keeps dest[expected.size()] in range however much of the frame is copied.
    bytes dest(frame.size() + 1, 0xEE);
    sorvel::nal_cursor cursor{dest.data(), 0, 0, 0};
    const sorvel_frame f{0, frame.data(), static_cast<std::int32_t>(frame.size())};
    for (const scan_step &s : c.steps) {
        ASSERT_EQ(sorvel::find_next_nal(&cursor, &f), 0);
        EXPECT_EQ(cursor.unit_len, s.unit_len);
        EXPECT_EQ(cursor.prefix_len, s.prefix_len);
        EXPECT_EQ(cursor.next_pos, s.next_pos);
        const bytes expected = hex(s.copied);
        EXPECT_EQ(bytes(dest.begin(), dest.begin() + static_cast<long>(expected.size())), expected);
        EXPECT_EQ(dest[expected.size()], expected.empty() ? 0xEE : dest[expected.size()]);
    }
}

// Zeros ahead of a start code belong to the next unit's prefix: four zeros and the 01 give
// prefix_len 5. With no start code after them they stay data. Case names become test names, so
// they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Scanner,
    ::testing::Values(
        scan_case{"three_units", "00 00 00 01 06 05 00 00 01 06 06 00 00 00 01 65 88",
                  {{6, 4, 6, "06 05"}, {5, 3, 11, "06 06"}, {6, 4, 17, "65 88"}}},
        scan_case{"trailing_zeros_stay_at_frame_end", "00 00 01 41 9A 00 00", {{7, 3, 7, "41 9A 00 00"}}},
        scan_case{"long_start_code", "00 00 00 00 00 01 06 01 00 00 01 41 01",
                  {{8, 6, 8, "06 01"}, {5, 3, 13, "41 01"}}},
        scan_case{"one_after_single_zero_is_data", "00 00 01 06 00 01 02 00 00 01 65",
                  {{7, 3, 7, "06 00 01 02"}, {4, 3, 11, "65"}}},
        scan_case{"zeros_before_start_code_end_the_unit", "00 00 01 06 AA 00 00 00 00 01 65",
                  {{5, 3, 5, "06 AA"}, {6, 5, 11, "65"}}},
        // Bytes ahead of the first start code are not copied with the unit.
        scan_case{"leading_bytes", "12 34 00 00 01 65 88", {{7, 5, 7, "65 88"}}},
        scan_case{"empty_unit", "00 00 01 00 00 01 65", {{3, 3, 3, ""}, {4, 3, 7, "65"}}}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(Scanner, NoStartCodeLeavesCursorAndDestination) {
    for (const char *frame : {"12 34 56 78 9A", "00 01 00 01", "00 00", ""}) {
        const bytes data = hex(frame);
        bytes dest{0xEE, 0xEE};
        // Nonzero lengths, so that a failing call that cleared them would show.
        sorvel::nal_cursor cursor{dest.data(), 1, 2, 0};
        const sorvel_frame f{0, data.data(), static_cast<std::int32_t>(data.size())};
        std::int32_t rc = 0;
        const std::string printed = sorvel::test::stdout_of([&] { rc = sorvel::find_next_nal(&cursor, &f); });
        EXPECT_EQ(rc, -1) << frame;
        EXPECT_EQ(printed, "do not find any start prefix with 0x000001, check the stream file");
        EXPECT_EQ(cursor.unit_len, 1);
        EXPECT_EQ(cursor.prefix_len, 2);
        EXPECT_EQ(cursor.next_pos, 0);
        EXPECT_EQ(dest, (bytes{0xEE, 0xEE}));
    }
}

TEST(Scanner, NegativeLengthReadsNothing) {
    bytes dest(1, 0xEE);
    sorvel::nal_cursor cursor{dest.data(), 0, 0, 0};
    // The null pointer makes even one read fault.
    const sorvel_frame f{0, nullptr, -5};
    EXPECT_EQ(sorvel::test::stdout_of([&] { EXPECT_EQ(sorvel::find_next_nal(&cursor, &f), -1); }),
              "do not find any start prefix with 0x000001, check the stream file");
}

} // namespace
