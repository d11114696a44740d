/*
 * Feeds hand-made SEI units to the parser and checks what lands in slot 1 of the output record.
 * Messages of type 251 to 255 carry a NAL unit, which is appended behind a start code; type 250
 * carries a description, stored as a parameter and a table of rows. The fixture opens a parser for
 * each test, wraps the units into a frame, and returns the text the parse printed, so the checks
 * cover the record and the messages together.
 */
#include <cstring>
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

constexpr char CHANNELS[] = "Warning channel_num more than 1 !!! \n";

// SEI units read through the public API: one frame of the given units, each
// behind a start code, and a slice.
class SeiUnit : public ::testing::Test {
protected:
    void SetUp() override { parser = sorvel_parse_open(); }
    // Runs after the test body, so whatever the record refers to inside the parser is still there
    // during the checks.
    void TearDown() override { sorvel_parse_close(parser); }

    std::string parse(codec_id codec, std::initializer_list<const char *> units) {
        bytes frame;
        for (const char *unit : units) frame = sorvel::test::concat({frame, {0, 0, 1}, hex(unit)});
        frame = sorvel::test::concat({frame, codec == H264 ? hex("00 00 01 65 88") : hex("00 00 01 26 01 AF")});
        return parse_frame(codec, frame);
    }
    std::string parse_frame(codec_id codec, const bytes &frame) {
        const sorvel_frame f{codec_value(codec), frame.data(), static_cast<std::int32_t>(frame.size())};
        // A failed ASSERT leaves just the lambda; the test is marked failed, but the caller still
        // goes on to its own checks.
        return sorvel::test::stdout_of([&] { ASSERT_EQ(sorvel_parse_process(parser, &f, out.get()), SORVEL_OK); });
    }
    bytes appended() const { return sorvel::test::slot_bytes(*out, 1); }
    std::int32_t appended_len() const { return out->frame_len[1]; }
    sorvel_out &rec() { return *out; }
    const std::int32_t *row(int i) { return rec().desc_table[1][i]; }

    sorvel_parser *parser = nullptr;
    std::unique_ptr<sorvel_out> out = std::make_unique<sorvel_out>();
};

// unit has no start code, as parse() adds it; appended is the whole slot with start codes, empty
// when nothing may be delivered.
struct embed_case {
    const char *name;
    codec_id codec;
    const char *unit;
    const char *appended;
};
SORVEL_TEST_NAMED_CASE(embed_case)

class Embedded : public SeiUnit, public ::testing::WithParamInterface<embed_case> {};

TEST_P(Embedded, AppendsUnitsBehindTheirStartCodes) {
    const embed_case &c = GetParam();
    EXPECT_EQ(parse(c.codec, {c.unit}), "");
    const bytes expected = hex(c.appended);
    EXPECT_EQ(appended(), expected);
    EXPECT_EQ(appended_len(), static_cast<std::int32_t>(expected.size()));
    EXPECT_EQ(rec().frame_valid[1], expected.empty() ? 0 : 1);
    EXPECT_EQ(rec().desc_count[1], 0);
    EXPECT_EQ(rec().channel_num, 0);
}

// Type 255 is coded FF 00 (255 + 0), and the top bit of the byte after the NAL header picks the
// start code: 0x88 gives four bytes, 0x24 three. H.265 has a two-byte header, so there the third
// byte decides. Sizes count unescaped bytes: escaped_both_sides declares 0x0A, which covers 12
// bytes in the stream, as two are escapes, and those 03 bytes are back in the output.
INSTANTIATE_TEST_SUITE_P(
    Cases, Embedded,
    ::testing::Values(
        embed_case{"type251", H264, "06 FB 05 41 9A 21 6C 40 80", "00 00 00 01 41 9A 21 6C 40"},
        embed_case{"type255_bit_set", H264, "06 FF 00 06 65 88 84 00 33 FF 80", "00 00 00 01 65 88 84 00 33 FF"},
        embed_case{"type255_bit_clear", H264, "06 FF 00 05 41 24 21 6C 40 80", "00 00 01 41 24 21 6C 40"},
        embed_case{"type254_always_long", H264, "06 FE 05 41 24 21 6C 40 80", "00 00 00 01 41 24 21 6C 40"},
        embed_case{"four_units_in_order", H264, "06 FB 02 09 F0 FC 03 67 42 C0 FD 02 68 CE FE 05 41 24 21 6C 40 80",
                   "00 00 00 01 09 F0 00 00 00 01 67 42 C0 00 00 00 01 68 CE 00 00 00 01 41 24 21 6C 40"},
        embed_case{"h265_bit_after_two_byte_header", H265,
                   "4E 01 FF 00 06 26 01 AF 09 40 5C FF 00 05 02 01 50 21 7C 80",
                   "00 00 00 01 26 01 AF 09 40 5C 00 00 01 02 01 50 21 7C"},
        embed_case{"h265_position_one_ignored", H265, "4E 01 FF 00 05 02 81 50 21 7C 80", "00 00 01 02 81 50 21 7C"},
        embed_case{"escaped_both_sides", H264, "06 FB 0A 41 9A 00 00 03 01 22 00 00 03 00 05 80",
                   "00 00 00 01 41 9A 00 00 03 01 22 00 00 03 00 05"},
        embed_case{"h264_escape_from_position_one", H264, "06 FB 04 41 00 00 03 01 80", "00 00 00 01 41 00 00 03 01"},
        embed_case{"foreign_type_ends_unit", H264, "06 05 02 AA BB FB 05 41 9A 21 6C 40 80", ""},
        embed_case{"type_506_ends_unit", H264, "06 FF FB 05 41 9A 21 6C 40 80", ""},
        embed_case{"no_trailing_byte", H264, "06 FB 05 41 9A 21 6C 40", "00 00 00 01 41 9A 21 6C 00"},
        embed_case{"size_zero", H264, "06 FB 00 80", "00 00 00 01"},
        embed_case{"size_one", H264, "06 FB 01 41 80", "00 00 00 01 41"},
        embed_case{"header_only_with_trailing", H264, "06 80", ""}, embed_case{"header_only", H264, "06", ""},
        embed_case{"payload_past_end", H264, "06 FB 28 41 9A 21 6C 40 80", ""},
        embed_case{"type_run_reaches_end", H264, "06 FF FF FF", ""},
        embed_case{"size_run_reaches_end", H264, "06 FB FF FF 80", ""},
        // Type 255 with no byte after the NAL header gets the long start code.
        embed_case{"type255_too_short_h264", H264, "06 FF 00 01 41 05 80", "00 00 00 01 41"},
        embed_case{"type255_too_short_h265", H265, "4E 01 FF 00 02 26 01 05 80", "00 00 00 01 26 01"},
        embed_case{"second_unit_after_first", H264, "06 FB 05 41 9A 21 6C 40 FF 00 05 41 24 21 6C 40 80",
                   "00 00 00 01 41 9A 21 6C 40 00 00 01 41 24 21 6C 40"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(SeiUnit, PayloadSizeOf300) {
    // A size byte of 0xFF adds 255 and continues: 255 + 0x2D (45) = 300. The start code brings the
    // slot to 304.
    std::string unit = "06 FB FF 2D";
    for (int i = 0; i < 300; ++i) unit += " 5A";
    unit += " 80";
    parse(H264, {unit.c_str()});
    EXPECT_EQ(appended_len(), 304);
}

TEST_F(SeiUnit, ShortDescription) {
    // Four head bytes (channel count, ext, parameter, row count), then 8 bytes a row: 4 + 2 * 8 =
    // 20, the declared 0x14. A row is four big-endian 16-bit values; columns 4 and 5 stay 0.
    EXPECT_EQ(parse(H264, {"06 FA 14 01 00 77 02 01 02 03 04 05 06 07 08 10 20 30 40 50 60 70 81 80"}), "");
    EXPECT_EQ(rec().channel_num, 1);
    EXPECT_EQ(rec().desc_ext[1], 0);
    EXPECT_EQ(rec().desc_param[1], 0x77);
    EXPECT_EQ(rec().desc_count[1], 2);
    EXPECT_EQ(std::vector<int>(row(0), row(0) + 6), (std::vector<int>{0x0102, 0x0304, 0x0506, 0x0708, 0, 0}));
    EXPECT_EQ(std::vector<int>(row(1), row(1) + 6), (std::vector<int>{0x1020, 0x3040, 0x5060, 0x7081, 0, 0}));
    EXPECT_EQ(appended_len(), 0);
    EXPECT_EQ(rec().frame_valid[1], 0);
}

TEST_F(SeiUnit, LongDescription) {
    // A non-zero ext selects 10-byte rows: four 16-bit values, then two single bytes, here 0x99 =
    // 153 and 0x88 = 136.
    parse(H264, {"06 FA 0E 00 05 33 01 AB CD 00 01 12 34 FF FE 99 88 80"});
    EXPECT_EQ(rec().channel_num, 0);
    EXPECT_EQ(rec().desc_ext[1], 5);
    EXPECT_EQ(rec().desc_param[1], 0x33);
    EXPECT_EQ(std::vector<int>(row(0), row(0) + 6), (std::vector<int>{43981, 1, 4660, 65534, 153, 136}));
}

TEST_F(SeiUnit, DeclaredSizeOfDescriptionDoesNotCount) {
    // Declares size 0, yet 4 + 8 bytes are read by row count, and the FB message is found right
    // behind them.
    parse(H264, {"06 FA 00 01 00 11 01 00 01 00 02 00 03 00 04 FB 05 41 9A 21 6C 40 80"});
    EXPECT_EQ(std::vector<int>(row(0), row(0) + 6), (std::vector<int>{1, 2, 3, 4, 0, 0}));
    EXPECT_EQ(appended(), hex("00 00 00 01 41 9A 21 6C 40"));
}

TEST_F(SeiUnit, BytesAfterDescriptionAreReadAsTheNextMessage) {
    // Size 0x0F claims 15 bytes but the description takes 12. The left-over 05 01 77 reads as a
    // type 5 message, which ends the unit before FB.
    parse(H264, {"06 FA 0F 01 00 11 01 00 01 00 02 00 03 00 04 05 01 77 FB 05 41 9A 21 6C 40 80"});
    EXPECT_EQ(rec().desc_count[1], 1);
    EXPECT_EQ(row(0)[3], 4);
    EXPECT_EQ(appended_len(), 0);
}

TEST_F(SeiUnit, ChannelCountAboveOneWarnsAndStores) {
    EXPECT_EQ(parse(H264, {"06 FA 0C 02 00 11 01 00 01 00 02 00 03 00 04 80"}), CHANNELS);
    EXPECT_EQ(rec().channel_num, 2);
    EXPECT_EQ(rec().desc_param[1], 0x11);
    EXPECT_EQ(row(0)[0], 1);
}

TEST_F(SeiUnit, DescriptionPastTheEndStoresNothing) {
    // 0xC8 rows would need 4 + 200 * 8 = 1604 bytes; the second unit ends before its row count.
    // Neither may leave a half-stored head.
    parse(H264, {"06 FA 0C 01 00 11 C8 00 01 00 02 00 03 00 04 80", "06 FA 03 01 00 11 80"});
    EXPECT_EQ(rec().channel_num, 0);
    EXPECT_EQ(rec().desc_param[1], 0);
    EXPECT_EQ(rec().desc_count[1], 0);
    EXPECT_EQ(row(0)[0], 0);
}

TEST_F(SeiUnit, LaterDescriptionOverwritesOnlyItsOwnRows) {
    parse(H264, {"06 FA 14 01 00 11 02 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 80",
                 "06 FA 0C 01 00 22 01 00 09 00 0A 00 0B 00 0C 80"});
    // Row 1 still holds the first unit's values, so a reader must stop at desc_count.
    EXPECT_EQ(rec().desc_count[1], 1);
    EXPECT_EQ(rec().desc_param[1], 0x22);
    EXPECT_EQ(std::vector<int>(row(0), row(0) + 6), (std::vector<int>{9, 10, 11, 12, 0, 0}));
    EXPECT_EQ(std::vector<int>(row(1), row(1) + 6), (std::vector<int>{5, 6, 7, 8, 0, 0}));
}

TEST_F(SeiUnit, H265UnitShorterThanItsHeaderPrintsTheRangeMessage) {
    EXPECT_EQ(parse(H265, {"4E"}), "the input parameter of EBSP to RBSP is ERROR!");
    EXPECT_EQ(appended_len(), 0);
}

TEST_F(SeiUnit, HugeFfRunsAreGivenUpWithoutOverflow) {
    // Runs of 8 MB of 0xFF: as sums they would pass 2^31.
    for (const int type : {0xFB, 0xFA, 0xFF}) {
        bytes unit{0x06, static_cast<std::uint8_t>(type)};
        unit.resize(8u << 20, 0xFF);
        unit.push_back(0x05);
        unit.push_back(0x80);
        parse_frame(H264, sorvel::test::concat({{0, 0, 1}, unit, hex("00 00 01 65 88")}));
        EXPECT_EQ(appended_len(), 0);
        EXPECT_EQ(rec().desc_count[1], 0);
    }
}

} // namespace
