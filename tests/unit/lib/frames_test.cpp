/*
 * Checks how the parser takes SEI units apart. The tests build SEI units out of messages, put them
 * ahead of a main slice and run the whole frame through the fixture's parser. Slot 1 of the record
 * must then hold the embedded units behind start codes, slot 0 the main stream without its SEI,
 * and desc_table the description rows. Parser and record live for one test and are reused by all
 * its calls, so leftovers of an earlier frame would show in a later comparison.
 */
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "sei_builder.h"
#include "test_support.h"

namespace {

namespace build = sorvel::builder;
using sorvel::test::bytes;
using sorvel::test::hex;
using sorvel::tool::codec_id;
using sorvel::tool::nal_header_len;

class Frames : public ::testing::Test {
protected:
    void SetUp() override { parser = sorvel_parse_open(); }
    void TearDown() override { sorvel_parse_close(parser); }
    // Captures stdout on every call and hands the text back only on request, so a test can insist
    // that a good frame prints nothing. The sorvel_frame borrows the bytes of frame for the length
    // of the call.
    std::int32_t process(const bytes &frame, codec_id codec, std::string *printed = nullptr) {
        const sorvel_frame f{sorvel::tool::codec_value(codec), frame.data(), static_cast<std::int32_t>(frame.size())};
        std::int32_t rc = 0;
        const std::string text = sorvel::test::stdout_of([&] { rc = sorvel_parse_process(parser, &f, out.get()); });
        if (printed) *printed = text;
        return rc;
    }
    sorvel_parser *parser = nullptr;
    std::unique_ptr<sorvel_out> out = std::make_unique<sorvel_out>();
};

// Units as an encoder writes them: escaped, header first.
struct stream_units {
    bytes sps, pps, first_slice, second_slice;
};

// The 03 after two zero bytes is an escape. The escapes are spelled out because the output is
// compared with these very bytes, so a unit that came back unescaped, or escaped twice, would
// fail.
stream_units h264_units() {
    return {hex("67 42 C0 1E 95 A0 50 7E 40 00 00 03 00 40 00 00 0C A3 C5 8B A8"), hex("68 CE 3C 80"),
            hex("65 88 84 00 00 03 01 FF F0 87 3C 00 00 03 00 00 03 02 4E 21"),
            hex("41 24 21 6C 40 00 00 03 03 7F 12 00 00 03 00 88")};
}

stream_units h265_units() {
    return {hex("42 01 01 01 60 00 00 03 00 90 00 00 03 00 00 03 00 5D A0 02 80 80 2D 16"), hex("44 01 C1 72 B4 62 40"),
            hex("26 01 AF 09 40 5C 00 00 03 01 B2 00 00 03 00 00 03 03 7F"), hex("02 01 50 21 7C 00 00 03 02 88 9A")};
}

TEST_F(Frames, RealLookingUnitsComeBackAsTheEncoderWroteThem) {
    for (codec_id codec : sorvel::tool::CODECS) {
        const stream_units u = codec == codec_id::h264 ? h264_units() : h265_units();
        const bytes sei1 = build::sei_unit(
            codec, {build::embedded_message(251, u.sps, codec), build::embedded_message(252, u.pps, codec)});
        // Both slices travel as type 255, yet they are expected back behind different start codes.
        // The first bit after the NAL header is 1 in the first slice (0x88, 0xAF), which in both
        // codecs marks the first slice of a picture, and 0 in the second (0x24, 0x50). Hence 4
        // bytes for the one and 3 for the other.
        const bytes sei2 = build::sei_unit(codec, {build::embedded_message(255, u.first_slice, codec),
                                                   build::embedded_message(255, u.second_slice, codec)});
        bytes main;
        build::append_unit(main, codec == codec_id::h264 ? hex("65 B8 00 04") : hex("26 01 AF 1D 80"), 4);
        bytes frame;
        build::append_unit(frame, sei1, 4);
        build::append_unit(frame, sei2, 3);
        frame.insert(frame.end(), main.begin(), main.end());

        std::string printed;
        ASSERT_EQ(process(frame, codec, &printed), 0);
        EXPECT_EQ(printed, "");
        bytes expected;
        build::append_unit(expected, u.sps, 4);
        build::append_unit(expected, u.pps, 4);
        build::append_unit(expected, u.first_slice, 4);
        build::append_unit(expected, u.second_slice, 3);
        EXPECT_EQ(sorvel::test::slot_bytes(*out, 1), expected) << sorvel::tool::codec_name(codec);
        EXPECT_EQ(out->frame_valid[1], 1);
        // The two SEI units are gone from the main stream, and what followed them is unchanged,
        // start code included.
        EXPECT_EQ(sorvel::test::slot_bytes(*out, 0), main);
    }
}

TEST_F(Frames, DescriptionThenFrameWithout) {
    build::description d;
    d.channel_num = 1;
    d.desc_ext = 1;
    d.desc_param = 9;
    // The values sit at the edges of their columns: 65535 and 0 in 16-bit ones, 255 in the last.
    // The row number in two columns (row 19 starts with 19000) exposes rows that are swapped or
    // shifted.
    for (std::uint16_t i = 0; i < 20; ++i)
        d.rows.push_back({static_cast<std::uint16_t>(i * 1000), 65535, 0, 256, static_cast<std::uint16_t>(i), 255});
    bytes frame;
    const codec_id h264 = codec_id::h264;
    build::append_unit(frame, build::sei_unit(h264, {build::description_message(d)}));
    build::append_unit(frame, build::sei_unit(h264, {build::embedded_message(251, hex("09 F0"), h264)}));
    build::append_unit(frame, hex("65 88 80"));
    ASSERT_EQ(process(frame, h264), 0);
    EXPECT_EQ(out->desc_count[1], 20);
    EXPECT_EQ(out->desc_ext[1], 1);
    for (int i = 0; i < 20; ++i)
        for (int c = 0; c < 6; ++c) EXPECT_EQ(out->desc_table[1][i][c], d.rows[i][c]) << i << "," << c;
    EXPECT_EQ(sorvel::test::slot_bytes(*out, 1), hex("00 00 00 01 09 F0"));

    ASSERT_EQ(process(hex("00 00 00 01 41 9A"), h264), 0);
    EXPECT_EQ(out->desc_count[1], 0);
    EXPECT_EQ(out->channel_num, 0);
    // This cell held 255 after the first frame, in the last row used. A reset that stopped short
    // of the rows written would leave it behind.
    EXPECT_EQ(out->desc_table[1][19][5], 0);
    EXPECT_EQ(out->frame_len[1], 0);
}

// Random units and descriptions, built into a frame and split again.
TEST_F(Frames, RandomRoundTrip) {
    // The fixed seed makes a run repeatable, so the iteration number printed on failure is enough
    // to find the frame again. One generator feeds all choices, and an added draw changes every
    // frame after it.
    std::mt19937 rng(77);
    for (int iter = 0; iter < 300; ++iter) {
        const codec_id codec = sorvel::tool::CODECS[rng() % 2];
        const int h = nal_header_len(codec);
        std::vector<bytes> messages;
        bytes expected;
        build::description d;
        const bool with_desc = rng() % 2 == 0;
        if (with_desc) {
            d.channel_num = 1;
            d.desc_ext = static_cast<std::uint8_t>(rng() % 2);
            d.desc_param = static_cast<std::uint8_t>(rng());
            // Draws 0 to 255 rows, so a description without rows occurs too.
            d.rows.resize(rng() % 256);
            for (auto &r : d.rows) {
                for (int c = 0; c < 4; ++c) r[c] = static_cast<std::uint16_t>(rng());
                // Without desc_ext the last two columns are expected to read back as zero, so the
                // rows must hold zero there for the comparison below. With it they stay within 0
                // to 255.
                r[4] = d.desc_ext ? static_cast<std::uint16_t>(rng() % 256) : 0;
                r[5] = d.desc_ext ? static_cast<std::uint16_t>(rng() % 256) : 0;
            }
            messages.push_back(build::description_message(d));
        }
        const int units = static_cast<int>(rng() % 6);
        for (int i = 0; i < units; ++i) {
            bytes raw(static_cast<std::size_t>(h) + 1 + rng() % 600);
            // At least a third of the bytes are zero, which yields many runs of two or more zeros
            // and so many places that need an escape.
            for (auto &b : raw) b = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : rng() % 256);
            raw[0] = codec == codec_id::h264 ? 0x41 : 0x02;
            if (codec == codec_id::h265) raw[1] = 0x01;
            raw.back() |= 0x01; // a stop bit, as every encoder writes
            const bytes unit = build::escape(raw.data(), raw.size(), h);
            const int type = 251 + static_cast<int>(rng() % 5);
            messages.push_back(build::embedded_message(type, unit, codec));
            // Types 251 to 254 come back behind a 4-byte start code. For 255 the length depends on
            // the unit itself, so it is worked out from the bytes.
            const int code = type == 255 ? build::start_code_implied_by_255(unit, codec) : 4;
            build::append_unit(expected, unit, code);
        }
        bytes frame;
        build::append_unit(frame, build::sei_unit(codec, messages));
        build::append_unit(frame, codec == codec_id::h264 ? hex("65 88") : hex("26 01 AF"));
        ASSERT_EQ(process(frame, codec), 0);
        ASSERT_EQ(sorvel::test::slot_bytes(*out, 1), expected) << iter;
        // Parser and record are shared by all iterations, so the expected 0 also proves that the
        // rows of an earlier description are no longer counted.
        ASSERT_EQ(out->desc_count[1], with_desc ? d.rows.size() : 0u);
        for (std::size_t i = 0; with_desc && i < d.rows.size(); ++i)
            for (int c = 0; c < 6; ++c) ASSERT_EQ(out->desc_table[1][i][c], d.rows[i][c]);
    }
}

// The densest embedded stream a frame can produce stays inside the buffer.
TEST_F(Frames, WorstCaseGrowthFitsTheEmbeddedBuffer) {
    for (codec_id codec : sorvel::tool::CODECS) {
        // An embedded message of type 251 with no payload: two bytes in, and a bare 4-byte start
        // code out.
        const bytes empty_message = hex("FB 00");
        bytes raw = codec == codec_id::h264 ? hex("06") : hex("4E 01");
        while (raw.size() < MAXMIXSIZE - 8) raw.insert(raw.end(), empty_message.begin(), empty_message.end());
        raw.push_back(0x80);
        bytes frame;
        // The loop leaves raw at most MAXMIXSIZE - 7 bytes long. With the closing 0x80 and a
        // 3-byte start code the frame stays below MAXMIXSIZE, so the buffers have to cope at their
        // default size.
        build::append_unit(frame, raw, 3);
        ASSERT_EQ(process(frame, codec), 0);
        // What remains without the NAL header and the closing 0x80 is all messages, and it
        // doubles: 100 messages take 200 bytes and give 400.
        EXPECT_EQ(out->frame_len[1], static_cast<std::int32_t>((raw.size() - 1 - nal_header_len(codec)) * 2));

        // And zeros that need escaping all the way.
        bytes zeros = codec == codec_id::h264 ? hex("41") : hex("02 01");
        // Escaping adds one byte for every two zeros, so a unit of half MAXMIXSIZE comes out at
        // about three quarters of it.
        zeros.resize(MAXMIXSIZE / 2, 0x00);
        bytes f2;
        build::append_unit(f2, build::sei_unit(codec, {build::embedded_message(251, zeros, codec)}), 3);
        ASSERT_EQ(process(f2, codec), 0);
        EXPECT_EQ(sorvel::test::slot_bytes(*out, 1), [&] {
            bytes e;
            build::append_unit(e, build::escape(zeros.data(), zeros.size(), nal_header_len(codec)));
            return e;
        }());
    }
}

} // namespace
