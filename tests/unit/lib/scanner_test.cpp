/*
 * Checks how a frame is cut into NAL units. The table cases call find_next_nal for the offset of a
 * unit's header and find_unit_end for the offset just past the unit, then search again from that
 * end, so a wrong end also spoils the steps behind it. Two plain tests cover input without a start
 * code: the scanner returns -1, and a whole parse fails with an error code and printed text.
 */
#include <memory>

#include <gtest/gtest.h>

#include "frame/nal_scan.h"
#include "test_support.h"

namespace {

using sorvel::test::bytes;
using sorvel::test::hex;

// unit_len counts from the search position to the unit's end, so it includes prefix_len; next_pos
// is an offset from the start of the frame.
struct scan_step {
    std::int32_t unit_len, prefix_len, next_pos;
    const char *copied;
};

struct scan_case {
    const char *name;
    const char *frame;
    std::vector<scan_step> steps;
};
SORVEL_TEST_NAMED_CASE(scan_case)

class Scanner : public ::testing::TestWithParam<scan_case> {};

// The walk's scanner, step by step: the unit's header, its end, and so the
// bytes it hands on.
TEST_P(Scanner, FindsEachUnitAndItsEnd) {
    const scan_case &c = GetParam();
    const bytes frame = hex(c.frame);
    const auto len = static_cast<std::int32_t>(frame.size());
    std::int32_t pos = 0;
    for (const scan_step &s : c.steps) {
        const std::int32_t header = sorvel::find_next_nal(frame.data(), pos, len);
        // Has to stop the test: a header of -1 would go on into find_unit_end and the iterators
        // below.
        ASSERT_GE(header, 0);
        const std::int32_t end = sorvel::find_unit_end(frame.data(), header, len);
        EXPECT_EQ(end - pos, s.unit_len);
        EXPECT_EQ(header - pos, s.prefix_len);
        EXPECT_EQ(end, s.next_pos);
        EXPECT_EQ(bytes(frame.begin() + header, frame.begin() + end), hex(s.copied));
        pos = end;
    }
}

// In zeros_before_start_code_end_the_unit the first unit ends at 5, behind 06 AA. The four zeros
// and the 01 then count as the next prefix: header 10, prefix 5, end 11, length 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, Scanner,
    ::testing::Values(scan_case{"three_units",
                                "00 00 00 01 06 05 00 00 01 06 06 00 00 00 01 65 88",
                                {{6, 4, 6, "06 05"}, {5, 3, 11, "06 06"}, {6, 4, 17, "65 88"}}},
                      scan_case{"trailing_zeros_stay_at_frame_end", "00 00 01 41 9A 00 00", {{7, 3, 7, "41 9A 00 00"}}},
                      scan_case{"long_start_code",
                                "00 00 00 00 00 01 06 01 00 00 01 41 01",
                                {{8, 6, 8, "06 01"}, {5, 3, 13, "41 01"}}},
                      scan_case{"one_after_single_zero_is_data",
                                "00 00 01 06 00 01 02 00 00 01 65",
                                {{7, 3, 7, "06 00 01 02"}, {4, 3, 11, "65"}}},
                      scan_case{"zeros_before_start_code_end_the_unit",
                                "00 00 01 06 AA 00 00 00 00 01 65",
                                {{5, 3, 5, "06 AA"}, {6, 5, 11, "65"}}},
                      // Bytes ahead of the first start code are not part of the unit.
                      scan_case{"leading_bytes", "12 34 00 00 01 65 88", {{7, 5, 7, "65 88"}}},
                      scan_case{"empty_unit", "00 00 01 00 00 01 65", {{3, 3, 3, ""}, {4, 3, 7, "65"}}}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(Scanner, NoStartCode) {
    // Single zeros before a 01, two zeros with no 01, and zero length.
    for (const char *frame : {"12 34 56 78 9A", "00 01 00 01", "00 00", ""}) {
        const bytes data = hex(frame);
        EXPECT_EQ(sorvel::find_next_nal(data.data(), 0, static_cast<std::int32_t>(data.size())), -1) << frame;
    }
}

// The walk reads no byte of a frame with a negative length, and says so.
TEST(Scanner, NegativeLengthReadsNothing) {
    sorvel_parser *parser = sorvel_parse_open();
    auto out = std::make_unique<sorvel_out>();
    const sorvel_frame f{0, nullptr, -5};
    std::int32_t rc = 0;
    EXPECT_EQ(sorvel::test::stdout_of([&] { rc = sorvel_parse_process(parser, &f, out.get()); }),
              "do not find any start prefix with 0x000001, check the stream fileSEI parse failed!!!!\n");
    EXPECT_EQ(rc, SORVEL_ERR_NO_START_CODE);
    sorvel_parse_close(parser);
}

} // namespace
