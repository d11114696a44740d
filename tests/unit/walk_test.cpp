/*
 * Checks how the parser splits one Annex B frame into a main stream and an embedded one when the
 * frame opens with SEI units. Each table row gives a frame and the main stream expected from it,
 * both as hex text, and the parameterized test runs every row through a parser and output struct
 * of its own. A separate test feeds frames without a start code, then a good one, through a single
 * parser to show that a failure does not stick. Standard output is captured around the calls
 * because the library prints its messages there.
 */
#include <memory>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using sorvel::test::bytes;
using sorvel::test::hex;

struct walk_case {
    const char *name;
    // 0 reads the frame as H.264 and 1 as H.265, which decides how the unit type is taken from the
    // header byte.
    std::uint8_t codec;
    const char *frame;
    const char *main_stream;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const walk_case &c, std::ostream *os) { *os << c.name; }


class Walk : public ::testing::TestWithParam<walk_case> {};

// SEI units here carry no payload type the library reads, so only the walk
// shows: leading SEI units go, the rest is the main stream.
TEST_P(Walk, DeliversTheFrameFromTheFirstOtherUnit) {
    const walk_case &c = GetParam();
    const bytes frame = hex(c.frame);
    sorvel_parser *parser = sorvel_parse_open();
    auto out = std::make_unique<sorvel_out>();
    const sorvel_frame f{c.codec, frame.data(), static_cast<std::int32_t>(frame.size())};
    // Starts at a value the assertion below rejects, so a call that never ran cannot pass as
    // success.
    std::int32_t rc = -9;
    const std::string printed = sorvel::test::stdout_of([&] { rc = sorvel_parse_process(parser, &f, out.get()); });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(sorvel::test::slot_bytes(*out, 0), hex(c.main_stream));
    EXPECT_EQ(out->frame_len[0], static_cast<std::int32_t>(hex(c.main_stream).size()));
    // Slot 0 counts as valid even at length 0, which the rows made up of SEI units alone rely on.
    EXPECT_EQ(out->frame_valid[0], 1);
    EXPECT_EQ(out->frame_len[1], 0);
    EXPECT_EQ(out->frame_valid[1], 0);
    sorvel_parse_close(parser);
}

// H.264 takes the type from the low five bits, so 66 is 6, an SEI unit like 06. H.265 takes (byte
// >> 1) & 0x3F: 4E and CF both give 39, a prefix SEI that is dropped, while 50 gives 40, a suffix
// SEI that already starts the main stream.
INSTANTIATE_TEST_SUITE_P(
    Cases, Walk,
    ::testing::Values(
        walk_case{"two_sei_units", 0, "00 00 00 01 06 05 00 00 01 06 06 00 00 00 01 65 88", "00 00 00 01 65 88"},
        walk_case{"trailing_zero_joins_next_start_code", 0, "00 00 01 06 AA 00 00 00 00 01 65",
                  "00 00 00 00 01 65"},
        walk_case{"long_first_start_code", 0, "00 00 00 00 00 01 06 01 00 00 01 41 01", "00 00 01 41 01"},
        walk_case{"one_after_single_zero", 0, "00 00 01 06 00 01 02 00 00 01 65", "00 00 01 65"},
        walk_case{"h265_prefix_sei", 1, "00 00 00 01 4E 01 05 00 00 00 01 26 01 AA", "00 00 00 01 26 01 AA"},
        walk_case{"h265_suffix_sei_ends_walk", 1, "00 00 01 4E 01 05 80 00 00 01 50 01 05 80 00 00 01 26 01",
                  "00 00 01 50 01 05 80 00 00 01 26 01"},
        walk_case{"h264_header_bits_ignored", 0, "00 00 01 66 05 00 00 01 65", "00 00 01 65"},
        walk_case{"h265_type_from_first_byte_only", 1, "00 00 01 CF 7F 05 00 00 01 26 01", "00 00 01 26 01"},
        walk_case{"first_unit_not_sei", 0, "00 00 00 01 65 88 00 00 01 06 05", "00 00 00 01 65 88 00 00 01 06 05"},
        walk_case{"leading_bytes_kept_when_first_unit_is_main", 0, "AB 00 00 01 65 88", "AB 00 00 01 65 88"},
        walk_case{"leading_bytes_go_with_first_sei", 0, "AB 00 00 01 06 05 00 00 01 65", "00 00 01 65"},
        walk_case{"empty_unit_ends_walk", 0, "00 00 01 06 05 00 00 01 00 00 01 65", "00 00 01 00 00 01 65"},
        walk_case{"empty_unit_at_frame_end", 0, "00 00 01 06 05 00 00 01", "00 00 01"},
        walk_case{"all_sei_gives_empty_main", 0, "00 00 01 06 05 00 00 01 06 05 80", ""},
        walk_case{"single_sei_gives_empty_main", 1, "00 00 00 01 4E 01 05 80", "" }),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(Walk, NoStartCodeFailsWithBothMessagesOnOneLine) {
    sorvel_parser *parser = sorvel_parse_open();
    auto out = std::make_unique<sorvel_out>();
    for (const char *text : {"12 34 56 78 9A", ""}) {
        const bytes frame = hex(text);
        const sorvel_frame f{0, frame.data(), static_cast<std::int32_t>(frame.size())};
        // Zero would mean success, so the error code checked below must come from this call.
        std::int32_t rc = 0;
        EXPECT_EQ(sorvel::test::stdout_of([&] { rc = sorvel_parse_process(parser, &f, out.get()); }),
                  "do not find any start prefix with 0x000001, check the stream fileSEI parse failed!!!!\n");
        EXPECT_EQ(rc, SORVEL_ERR_NO_START_CODE);
    }
    // The instance is ready for the next frame.
    const bytes good = hex("00 00 01 65");
    // Four bytes: a three-byte start code and the one-byte header 65.
    const sorvel_frame f{0, good.data(), 4};
    sorvel::test::stdout_of([&] { EXPECT_EQ(sorvel_parse_process(parser, &f, out.get()), 0); });
    EXPECT_EQ(out->frame_len[0], 4);
    sorvel_parse_close(parser);
}

} // namespace
