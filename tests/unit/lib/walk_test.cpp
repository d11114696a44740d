#include <memory>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using sorvel::test::bytes;
using sorvel::test::hex;
using sorvel::tool::codec_id;
using sorvel::tool::codec_value;
constexpr codec_id H264 = codec_id::h264;
constexpr codec_id H265 = codec_id::h265;

// One frame through a fresh instance: the code, what it printed, the record.
// The instance lives as long as this, since the record points into it.
struct walked {
    std::unique_ptr<sorvel_parser, std::int32_t (*)(sorvel_parser *)> parser{sorvel_parse_open(), &sorvel_parse_close};
    std::unique_ptr<sorvel_out> out = std::make_unique<sorvel_out>();
    std::int32_t rc = -9;
    std::string printed;
};

std::unique_ptr<walked> walk(codec_id codec, const bytes &frame) {
    auto w = std::make_unique<walked>();
    const sorvel_frame f{codec_value(codec), frame.data(), static_cast<std::int32_t>(frame.size())};
    w->printed = sorvel::test::stdout_of([&] { w->rc = sorvel_parse_process(w->parser.get(), &f, w->out.get()); });
    return w;
}

struct walk_case {
    const char *name;
    codec_id codec;
    const char *frame;
    const char *main_stream;
};
SORVEL_TEST_NAMED_CASE(walk_case)

class Walk : public ::testing::TestWithParam<walk_case> {};

// SEI units here carry no payload type the library reads, so only the walk
// shows: leading SEI units go, the rest is the main stream.
TEST_P(Walk, DeliversTheFrameFromTheFirstOtherUnit) {
    const walk_case &c = GetParam();
    const auto w = walk(c.codec, hex(c.frame));
    ASSERT_EQ(w->rc, 0);
    EXPECT_EQ(w->printed, "");
    EXPECT_EQ(sorvel::test::slot_bytes(*w->out, 0), hex(c.main_stream));
    EXPECT_EQ(w->out->frame_len[0], static_cast<std::int32_t>(hex(c.main_stream).size()));
    EXPECT_EQ(w->out->frame_valid[0], 1);
    EXPECT_EQ(w->out->frame_len[1], 0);
    EXPECT_EQ(w->out->frame_valid[1], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Walk,
    ::testing::Values(
        walk_case{"two_sei_units", H264, "00 00 00 01 06 05 00 00 01 06 06 00 00 00 01 65 88", "00 00 00 01 65 88"},
        walk_case{"trailing_zero_joins_next_start_code", H264, "00 00 01 06 AA 00 00 00 00 01 65", "00 00 00 00 01 65"},
        walk_case{"long_first_start_code", H264, "00 00 00 00 00 01 06 01 00 00 01 41 01", "00 00 01 41 01"},
        walk_case{"one_after_single_zero", H264, "00 00 01 06 00 01 02 00 00 01 65", "00 00 01 65"},
        walk_case{"h265_prefix_sei", H265, "00 00 00 01 4E 01 05 00 00 00 01 26 01 AA", "00 00 00 01 26 01 AA"},
        walk_case{"h265_suffix_sei_ends_walk", H265, "00 00 01 4E 01 05 80 00 00 01 50 01 05 80 00 00 01 26 01",
                  "00 00 01 50 01 05 80 00 00 01 26 01"},
        walk_case{"h264_header_bits_ignored", H264, "00 00 01 66 05 00 00 01 65", "00 00 01 65"},
        walk_case{"h265_type_from_first_byte_only", H265, "00 00 01 CF 7F 05 00 00 01 26 01", "00 00 01 26 01"},
        walk_case{"first_unit_not_sei", H264, "00 00 00 01 65 88 00 00 01 06 05", "00 00 00 01 65 88 00 00 01 06 05"},
        walk_case{"leading_bytes_kept_when_first_unit_is_main", H264, "AB 00 00 01 65 88", "AB 00 00 01 65 88"},
        walk_case{"leading_bytes_go_with_first_sei", H264, "AB 00 00 01 06 05 00 00 01 65", "00 00 01 65"},
        walk_case{"empty_unit_ends_walk", H264, "00 00 01 06 05 00 00 01 00 00 01 65", "00 00 01 00 00 01 65"},
        walk_case{"empty_unit_at_frame_end", H264, "00 00 01 06 05 00 00 01", "00 00 01"},
        walk_case{"all_sei_gives_empty_main", H264, "00 00 01 06 05 00 00 01 06 05 80", ""},
        walk_case{"single_sei_gives_empty_main", H265, "00 00 00 01 4E 01 05 80", ""}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(Walk, NoStartCodeFailsWithBothMessagesOnOneLine) {
    sorvel_parser *parser = sorvel_parse_open();
    auto out = std::make_unique<sorvel_out>();
    for (const char *text : {"12 34 56 78 9A", ""}) {
        const bytes frame = hex(text);
        const sorvel_frame f{0, frame.data(), static_cast<std::int32_t>(frame.size())};
        std::int32_t rc = 0;
        EXPECT_EQ(sorvel::test::stdout_of([&] { rc = sorvel_parse_process(parser, &f, out.get()); }),
                  "do not find any start prefix with 0x000001, check the stream fileSEI parse failed!!!!\n");
        EXPECT_EQ(rc, SORVEL_ERR_NO_START_CODE);
    }
    // The instance is ready for the next frame.
    const bytes good = hex("00 00 01 65");
    const sorvel_frame f{0, good.data(), 4};
    sorvel::test::stdout_of([&] { EXPECT_EQ(sorvel_parse_process(parser, &f, out.get()), 0); });
    EXPECT_EQ(out->frame_len[0], 4);
    sorvel_parse_close(parser);
}

} // namespace

namespace {

// Units of the delimiter cases, start code included.
#define AUD "00 00 00 01 09 F0 "
#define CARRIAGE "00 00 01 06 FB 05 41 9A 21 6C 40 80 "         // one embedded unit
#define CARRIAGE2 "00 00 01 06 FE 03 41 24 21 80 "              // another
#define FOREIGN "00 00 01 06 05 02 AA BB 80 "                   // user data: not ours
#define FOREIGN_FIRST "00 00 01 06 05 02 AA BB FB 02 41 9A 80 " // ours behind another type
#define SLICE "00 00 01 65 88 84 "
#define SPS "00 00 00 01 67 42 "
#define PPS "00 00 01 68 CE "
#define EMB "00 00 00 01 41 9A 21 6C 40 "
#define EMB2 "00 00 00 01 41 24 21 "
#define AUD265 "00 00 00 01 46 01 50 "
#define AUD265_TID2 "00 00 00 01 46 03 50 "
#define CARRIAGE265 "00 00 01 4E 03 FB 05 02 03 50 21 7C 80 "
#define FOREIGN265 "00 00 01 4E 01 05 02 AA BB 80 "
#define SLICE265 "00 00 01 02 03 D0 21 "
#define EMB265 "00 00 00 01 02 03 50 21 7C "

struct delimiter_case {
    const char *name;
    codec_id codec;
    const char *frame;
    const char *main_stream;
    const char *embedded;
    const char *printed;
};
SORVEL_TEST_NAMED_CASE(delimiter_case)

class DelimiterLed : public ::testing::TestWithParam<delimiter_case> {};

// In a frame led by a delimiter or a parameter set only carriage leaves the
// main stream; the SEI units of the main stream itself stay, in their place.
TEST_P(DelimiterLed, TakesOutOnlyTheCarriage) {
    const delimiter_case &c = GetParam();
    const auto w = walk(c.codec, hex(c.frame));
    ASSERT_EQ(w->rc, 0);
    EXPECT_EQ(w->printed, c.printed);
    EXPECT_EQ(sorvel::test::slot_bytes(*w->out, 0), hex(c.main_stream));
    EXPECT_EQ(w->out->frame_valid[0], 1);
    EXPECT_EQ(sorvel::test::slot_bytes(*w->out, 1), hex(c.embedded));
    EXPECT_EQ(w->out->frame_valid[1], hex(c.embedded).empty() ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DelimiterLed,
    ::testing::Values(
        delimiter_case{"carriage", H264, AUD CARRIAGE SLICE, AUD SLICE, EMB, ""},
        delimiter_case{"foreign_sei_only", H264, AUD FOREIGN SLICE, AUD FOREIGN SLICE, "", ""},
        delimiter_case{"carriage_then_foreign", H264, AUD CARRIAGE FOREIGN SLICE, AUD FOREIGN SLICE, EMB, ""},
        delimiter_case{"foreign_then_carriage", H264, AUD FOREIGN CARRIAGE SLICE, AUD FOREIGN SLICE, EMB, ""},
        delimiter_case{"carriage_units_around_foreign", H264, AUD CARRIAGE FOREIGN CARRIAGE2 SLICE, AUD FOREIGN SLICE,
                       EMB EMB2, ""},
        // The format ends a unit at a message of another type, so such a unit
        // is the main stream's.
        delimiter_case{"ours_behind_another_type", H264, AUD FOREIGN_FIRST SLICE, AUD FOREIGN_FIRST SLICE, "", ""},
        // Parameter sets may sit among the SEI units behind a delimiter; they
        // stay. The first other unit ends the walk.
        delimiter_case{"parameter_sets_then_carriage", H264, AUD "00 00 01 67 42 00 00 01 68 CE " CARRIAGE SLICE,
                       AUD "00 00 01 67 42 00 00 01 68 CE " SLICE, EMB, ""},
        delimiter_case{"carriage_between_parameter_sets", H264,
                       AUD "00 00 01 67 42 " CARRIAGE "00 00 01 68 CE " FOREIGN CARRIAGE2 SLICE,
                       AUD "00 00 01 67 42 00 00 01 68 CE " FOREIGN SLICE, EMB EMB2, ""},
        delimiter_case{"slice_ends_the_walk", H264, AUD SLICE CARRIAGE, AUD SLICE CARRIAGE, "", ""},
        delimiter_case{"end_of_sequence_ends_the_walk", H264, AUD "00 00 01 0A " CARRIAGE SLICE,
                       AUD "00 00 01 0A " CARRIAGE SLICE, "", ""},
        delimiter_case{"h265_parameter_sets_then_carriage", H265,
                       AUD265 "00 00 01 40 01 0C 00 00 01 42 01 01 00 00 01 44 01 C0 " CARRIAGE265 SLICE265,
                       AUD265 "00 00 01 40 01 0C 00 00 01 42 01 01 00 00 01 44 01 C0 " SLICE265, EMB265, ""},
        delimiter_case{"delimiter_alone", H264, AUD, AUD, "", ""},
        delimiter_case{"carriage_to_frame_end", H264, AUD CARRIAGE, AUD, EMB, ""},
        delimiter_case{"foreign_to_frame_end", H264, AUD CARRIAGE FOREIGN, AUD FOREIGN, EMB, ""},
        delimiter_case{"leading_bytes_stay_with_delimiter", H264, "AB " AUD CARRIAGE SLICE, "AB " AUD SLICE, EMB, ""},
        // A cut-short message still makes the unit carriage: the type says so.
        delimiter_case{"cut_short_carriage", H264, AUD "00 00 01 06 FB 28 41 9A 80 " SLICE, AUD SLICE, "", ""},
        delimiter_case{"description_warning", H264,
                       AUD "00 00 01 06 FA 0C 02 00 11 01 00 01 00 02 00 03 00 04 80 " SLICE, AUD SLICE, "",
                       "Warning channel_num more than 1 !!! \n"},
        delimiter_case{"delimiter_behind_sei_is_main", H264, CARRIAGE AUD FOREIGN SLICE, AUD FOREIGN SLICE, EMB, ""},
        delimiter_case{"h265_carriage", H265, AUD265 CARRIAGE265 SLICE265, AUD265 SLICE265, EMB265, ""},
        delimiter_case{"h265_temporal_id_above_0", H265, AUD265_TID2 FOREIGN265 CARRIAGE265 SLICE265,
                       AUD265_TID2 FOREIGN265 SLICE265, EMB265, ""},
        // Too short for a header: no message, and behind a delimiter no word.
        delimiter_case{"h265_one_byte_sei_kept_silently", H265, AUD265 "00 00 01 4E " CARRIAGE265 SLICE265,
                       AUD265 "00 00 01 4E " SLICE265, EMB265, ""},
        delimiter_case{"h265_suffix_sei_ends_run", H265, AUD265 "00 00 01 50 01 05 02 AA BB 80 " CARRIAGE265 SLICE265,
                       AUD265 "00 00 01 50 01 05 02 AA BB 80 " CARRIAGE265 SLICE265, "", ""},
        // Led by a parameter set: RTP depayloaders put the session's SPS and
        // PPS ahead of the access unit's own delimiter, and parsers that drop
        // what stands ahead of the first SPS leave SPS, PPS, carriage.
        delimiter_case{"parameter_set_led", H264, SPS PPS CARRIAGE SLICE, SPS PPS SLICE, EMB, ""},
        delimiter_case{"depayloader_order", H264, SPS PPS AUD SPS PPS CARRIAGE FOREIGN SLICE,
                       SPS PPS AUD SPS PPS FOREIGN SLICE, EMB, ""},
        delimiter_case{"parameter_set_led_foreign_kept", H264, SPS FOREIGN PPS CARRIAGE2 SLICE, SPS FOREIGN PPS SLICE,
                       EMB2, ""},
        delimiter_case{"parameter_set_led_slice_ends_the_walk", H264, SPS SLICE CARRIAGE, SPS SLICE CARRIAGE, "", ""},
        delimiter_case{"parameter_set_alone", H264, SPS, SPS, "", ""},
        delimiter_case{"delimiter_behind_delimiter", H264, AUD AUD CARRIAGE SLICE, AUD AUD SLICE, EMB, ""},
        delimiter_case{"h265_vps_led", H265,
                       "00 00 00 01 40 01 0C 00 00 01 42 01 01 " AUD265 "00 00 01 44 01 C0 " CARRIAGE265 SLICE265,
                       "00 00 00 01 40 01 0C 00 00 01 42 01 01 " AUD265 "00 00 01 44 01 C0 " SLICE265, EMB265, ""},
        delimiter_case{"h265_pps_led_suffix_sei_ends_run", H265,
                       "00 00 01 44 01 C0 00 00 01 50 01 05 02 AA BB 80 " CARRIAGE265 SLICE265,
                       "00 00 01 44 01 C0 00 00 01 50 01 05 02 AA BB 80 " CARRIAGE265 SLICE265, "", ""}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

#undef AUD
#undef CARRIAGE
#undef CARRIAGE2
#undef FOREIGN
#undef FOREIGN_FIRST
#undef SLICE
#undef SPS
#undef PPS
#undef EMB
#undef EMB2
#undef AUD265
#undef AUD265_TID2
#undef CARRIAGE265
#undef FOREIGN265
#undef SLICE265
#undef EMB265

} // namespace
