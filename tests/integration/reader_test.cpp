// The tool's access-unit reader and description lines.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "annexb_reader.h"
#include "desc_jsonl.h"
#include "test_support.h"

namespace sorvel::tool {
namespace {

using sorvel::test::hex;
constexpr codec_id H264 = codec_id::h264;
constexpr codec_id H265 = codec_id::h265;

std::vector<bytes> split_in_chunks(const bytes &s, codec_id codec, std::size_t chunk, au_splitter *keep = nullptr) {
    au_splitter local(codec);
    au_splitter &sp = keep ? *keep : local;
    std::vector<bytes> aus;
    bytes au;
    for (std::size_t i = 0; i < s.size(); i += chunk) {
        sp.feed(s.data() + i, std::min(chunk, s.size() - i));
        while (sp.next(au)) aus.push_back(au);
    }
    sp.finish();
    while (sp.next(au)) aus.push_back(au);
    return aus;
}

struct boundary_case {
    const char *name;
    codec_id codec;
    const char *stream;
    std::vector<std::string> aus; // expected access units, hex
    bool cut_short = false;       // the last access unit holds no picture
};

SORVEL_TEST_NAMED_CASE(boundary_case)

class Boundaries : public ::testing::TestWithParam<boundary_case> {};

TEST_P(Boundaries, SplitsWhereAPictureOrItsLeadingUnitsBegin) {
    const auto &c = GetParam();
    const bytes s = hex(c.stream);
    std::vector<bytes> want;
    for (const auto &a : c.aus) want.push_back(hex(a));
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, s.size()}) {
        au_splitter sp(c.codec);
        EXPECT_EQ(split_in_chunks(s, c.codec, chunk, &sp), want) << "chunk " << chunk;
        EXPECT_EQ(sp.ends_mid_unit(), c.cut_short) << "chunk " << chunk;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reader, Boundaries,
    ::testing::Values(
        // SPS PPS IDR | SEI P | P(first_mb 0) | slice with first_mb != 0 stays
        boundary_case{"h264_params_sei_slices",
                      H264,
                      "00 00 00 01 67 42 00 00 00 01 68 CE 00 00 01 65 88 00 00 01 06 05 80 00 00 01 41 9A "
                      "00 00 01 41 9B 00 00 01 41 24",
                      {"00 00 00 01 67 42 00 00 00 01 68 CE 00 00 01 65 88", "00 00 01 06 05 80 00 00 01 41 9A",
                       "00 00 01 41 9B 00 00 01 41 24"}},
        // AUD opens; end of sequence (10) stays with the picture before it
        boundary_case{"h264_aud_end_of_sequence",
                      H264,
                      "00 00 01 09 F0 00 00 01 65 88 00 00 01 0A 00 00 01 09 F0 00 00 01 41 9A",
                      {"00 00 01 09 F0 00 00 01 65 88 00 00 01 0A", "00 00 01 09 F0 00 00 01 41 9A"}},
        // zeros ahead of a start code belong to it, so to the next access unit
        boundary_case{"h264_trailing_zeros",
                      H264,
                      "00 00 01 65 88 00 00 00 00 01 41 9A 00 00",
                      {"00 00 01 65 88", "00 00 00 00 01 41 9A 00 00"}},
        // H.265: VPS..IDR | prefix SEI + TRAIL with first_slice flag | a
        // second slice segment (flag clear) | suffix SEI (40) stays
        boundary_case{"h265_prefix_suffix_sei",
                      H265,
                      "00 00 00 01 40 01 0C 00 00 01 26 01 AF 00 00 01 4E 01 05 80 00 00 01 02 01 D0 "
                      "00 00 01 02 01 64 00 00 01 50 01 84 00 00 01 02 01 E0",
                      {"00 00 00 01 40 01 0C 00 00 01 26 01 AF",
                       "00 00 01 4E 01 05 80 00 00 01 02 01 D0 00 00 01 02 01 64 00 00 01 50 01 84",
                       "00 00 01 02 01 E0"}},
        // IDR | SEI | IDR(first_mb != 0): an opener between two slices of one
        // picture; after its last slice, the AUD opens the next
        boundary_case{"h264_opener_between_slices",
                      H264,
                      "00 00 01 65 88 00 00 01 06 05 80 00 00 01 65 24 00 00 01 09 F0 00 00 01 41 9A",
                      {"00 00 01 65 88 00 00 01 06 05 80 00 00 01 65 24", "00 00 01 09 F0 00 00 01 41 9A"}},
        // a prefix unit (14) ahead of a first slice goes with it
        boundary_case{"h264_prefix_unit",
                      H264,
                      "00 00 01 65 88 00 00 01 4E C0 80 07 00 00 01 41 9A",
                      {"00 00 01 65 88", "00 00 01 4E C0 80 07 00 00 01 41 9A"}},
        // SEI then AUD after the last slice: the first of them begins the unit
        boundary_case{"h264_sei_aud_after_last_slice",
                      H264,
                      "00 00 01 41 9A 00 00 01 41 24 00 00 01 06 05 80 00 00 01 09 F0 00 00 01 41 9B",
                      {"00 00 01 41 9A 00 00 01 41 24", "00 00 01 06 05 80 00 00 01 09 F0 00 00 01 41 9B"}},
        // SVC: 14 5 20 | 14 1 14 1(first_mb != 0) 20 20; extension slices
        // (20) never begin an access unit, whatever their first bits say
        boundary_case{"h264_svc_prefix_base_extension",
                      H264,
                      "00 00 01 6E C0 80 07 00 00 01 65 88 00 00 01 74 C0 80 07 88 "
                      "00 00 01 4E C0 80 07 00 00 01 41 9A 00 00 01 4E C0 80 07 00 00 01 41 24 "
                      "00 00 01 54 C0 80 07 9A 00 00 01 54 C0 80 07 24",
                      {"00 00 01 6E C0 80 07 00 00 01 65 88 00 00 01 74 C0 80 07 88",
                       "00 00 01 4E C0 80 07 00 00 01 41 9A 00 00 01 4E C0 80 07 00 00 01 41 24 "
                       "00 00 01 54 C0 80 07 9A 00 00 01 54 C0 80 07 24"}},
        // subset SPS and one extension slice: a whole access unit, not a cut
        boundary_case{"h264_extension_slice_only",
                      H264,
                      "00 00 01 6F 53 00 00 01 74 C0 80 07 88",
                      {"00 00 01 6F 53 00 00 01 74 C0 80 07 88"}},
        // ... which counts as a picture: the AUD after it opens the next one
        boundary_case{"h264_extension_slice_is_a_picture",
                      H264,
                      "00 00 01 6F 53 00 00 01 74 C0 80 07 88 00 00 01 09 F0 00 00 01 65 88",
                      {"00 00 01 6F 53 00 00 01 74 C0 80 07 88", "00 00 01 09 F0 00 00 01 65 88"}},
        // SEI and AUD after the last picture, no slice to follow: they begin
        // an access unit without a picture
        boundary_case{"h264_openers_at_the_end",
                      H264,
                      "00 00 01 65 88 00 00 01 06 05 80 00 00 01 09 F0",
                      {"00 00 01 65 88", "00 00 01 06 05 80 00 00 01 09 F0"},
                      true},
        // H.265 layer 1 VPS SPS PPS SEI and first slice (nuh_layer_id 32 on
        // the second SEI) stay in the base picture's access unit
        boundary_case{"h265_units_above_layer_0",
                      H265,
                      "00 00 01 40 01 0C 00 00 01 26 01 AF 00 00 01 40 09 0C 00 00 01 42 09 01 "
                      "00 00 01 44 09 C0 00 00 01 4E 09 05 80 00 00 01 4F 01 05 80 00 00 01 26 09 AF "
                      "00 00 01 02 01 D0 00 00 01 02 09 D0",
                      {"00 00 01 40 01 0C 00 00 01 26 01 AF 00 00 01 40 09 0C 00 00 01 42 09 01 "
                       "00 00 01 44 09 C0 00 00 01 4E 09 05 80 00 00 01 4F 01 05 80 00 00 01 26 09 AF",
                       "00 00 01 02 01 D0 00 00 01 02 09 D0"}}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(Reader, ThirdPartyStreamsGiveTheSameUnitsInAnyChunkingAndTellTheirCodec) {
    for (codec_id codec : CODECS) {
        const std::string dir = std::string(SORVEL_TEST_DATA_DIR) + "/thirdparty/" + codec_name(codec);
        DIR *d = opendir(dir.c_str());
        ASSERT_NE(d, nullptr) << dir;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
            const bytes s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto whole = split_access_units(s.data(), s.size(), codec);
            bytes joined;
            for (const auto &a : whole) joined.insert(joined.end(), a.begin(), a.end());
            EXPECT_EQ(joined, s) << e->d_name;
            EXPECT_EQ(split_in_chunks(s, codec, 4093), whole) << e->d_name;
            if (s.size() < 400000) {
                EXPECT_EQ(split_in_chunks(s, codec, 3), whole) << e->d_name;
            }
            // The codec check: never against a real stream's own codec,
            // always against the other one.
            const std::size_t head = std::min<std::size_t>(s.size(), 65536);
            EXPECT_FALSE(headers_suggest_other_codec(s.data(), head, codec)) << e->d_name;
            EXPECT_TRUE(headers_suggest_other_codec(s.data(), head, other_codec(codec))) << e->d_name;
            EXPECT_EQ(detect_codec(s.data(), head), codec) << e->d_name;
            EXPECT_TRUE(opens_as_annexb(s.data(), head)) << e->d_name;
        }
        closedir(d);
    }
}

TEST(Reader, SvcStreamGivesTheAccessUnitsFFmpegFinds) {
    // Prefix units ahead of both base slices of each picture, extension
    // slices after them; ffprobe -count_packets says 300.
    std::ifstream in(std::string(SORVEL_TEST_DATA_DIR) + "/thirdparty/h264/foreman.svc.264", std::ios::binary);
    const bytes s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(s.empty());
    au_splitter sp(codec_id::h264);
    EXPECT_EQ(split_in_chunks(s, codec_id::h264, 4093, &sp).size(), 300u);
    EXPECT_FALSE(sp.ends_mid_unit());
}

// The tool tells the last access unit by ready() reaching 0 after finish().
TEST(Reader, ReadyCountsTheAccessUnitsNotHandedOut) {
    const bytes s = hex("00000001 65 8884  00000001 41 9a21  00000001 06 fb05419a");
    au_splitter sp(H264);
    sp.feed(s.data(), s.size());
    EXPECT_EQ(sp.ready(), 1u); // the second picture may still go on
    sp.finish();
    EXPECT_TRUE(sp.ends_mid_unit());
    bytes au;
    for (std::size_t left : {2u, 1u, 0u}) {
        ASSERT_TRUE(sp.next(au));
        EXPECT_EQ(sp.ready(), left);
    }
    EXPECT_EQ(au, hex("00000001 06 fb05419a"));
    EXPECT_FALSE(sp.next(au));
}

TEST(Reader, ReportsLeadingBytesCutStreamsAndOversizeUnits) {
    {
        au_splitter sp(codec_id::h264);
        const auto aus = split_in_chunks(hex("12 00 34 00 00 00 01 65 88"), codec_id::h264, 1, &sp);
        ASSERT_EQ(aus.size(), 1u);
        EXPECT_EQ(aus[0], hex("00 00 00 01 65 88"));
        EXPECT_EQ(sp.leading_bytes(), 3u);
        EXPECT_FALSE(sp.ends_mid_unit());
    }
    for (const char *cut : {"00 00 01 65 88 00 00 01 06 05 80", "00 00 01 65 88 00 00 01", "00 00 01 67 42"}) {
        au_splitter sp(codec_id::h264);
        split_in_chunks(hex(cut), codec_id::h264, 2, &sp);
        EXPECT_TRUE(sp.ends_mid_unit()) << cut;
    }
    {
        au_splitter sp(codec_id::h264);
        split_in_chunks(hex("12 34"), codec_id::h264, 1, &sp);
        EXPECT_FALSE(sp.saw_start_code());
    }
    {
        au_splitter sp(codec_id::h264, 8);
        bytes au;
        sp.feed(hex("00 00 01 65 01 02 03 04 05 06").data(), 10);
        EXPECT_FALSE(sp.next(au));
        EXPECT_EQ(sp.error(), au_splitter::fault::too_large);
    }
}

TEST(DescLines, FormatThenParseGivesTheDescriptionBack) {
    desc_record rec;
    rec.frame = 12345678901ull;
    rec.desc.channel_num = 2;
    rec.desc.desc_ext = 7;
    rec.desc.desc_param = 255;
    rec.desc.rows = {{0, 65535, 1, 2, 255, 0}, {3, 4, 5, 6, 7, 8}};
    const std::string line = format_desc_line(rec);
    EXPECT_EQ(line, R"({"frame":12345678901,"channel_num":2,"desc_ext":7,"desc_param":255,)"
                    R"("rows":[[0,65535,1,2,255,0],[3,4,5,6,7,8]]})");
    desc_record back;
    std::string why;
    ASSERT_TRUE(parse_desc_line(line + "\r", back, why)) << why;
    EXPECT_EQ(back.frame, rec.frame);
    EXPECT_EQ(back.desc.channel_num, 2);
    EXPECT_EQ(back.desc.desc_ext, 7);
    EXPECT_EQ(back.desc.desc_param, 255);
    EXPECT_EQ(back.desc.rows, rec.desc.rows);
    EXPECT_EQ(format_desc_line(back), line);
}

struct detect_case {
    const char *name;
    const char *data;
    std::optional<codec_id> codec; // what detect_codec says
    bool annexb;                   // what opens_as_annexb says
};

SORVEL_TEST_NAMED_CASE(detect_case)

class Detect : public ::testing::TestWithParam<detect_case> {};

TEST_P(Detect, TellsTheCodecAndTheFormatFromTheFirstBytes) {
    const auto &c = GetParam();
    const bytes s = hex(c.data);
    EXPECT_EQ(detect_codec(s.data(), s.size()), c.codec);
    EXPECT_EQ(opens_as_annexb(s.data(), s.size()), c.annexb);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, Detect,
    ::testing::Values(detect_case{"H264IdrSlice", "00 00 00 01 65 88 80", H264, true},
                      detect_case{"H264SpsPps", "00 00 01 67 64 00 1E 00 00 01 68 EE 3C 80", H264, true},
                      detect_case{"H265VpsIdr", "00 00 00 01 40 01 0C 01 00 00 01 26 01 AF", H265, true},
                      // Both codecs allow these headers: nothing to tell.
                      detect_case{"EitherCodec", "00 00 01 02 01 80", std::nullopt, true},
                      detect_case{"Empty", "", std::nullopt, false},
                      detect_case{"NoStartCode", "12 34 56 78", std::nullopt, false},
                      // Leading bytes: a raw stream all the same, but it does not open as one.
                      detect_case{"LeadingBytes", "12 00 00 01 65 88", H264, false},
                      // MPEG program stream pack header, MP4 ftyp box, TS sync byte.
                      detect_case{"ProgramStream", "00 00 01 BA 44 00 04 00", std::nullopt, false},
                      detect_case{"Mp4", "00 00 00 20 66 74 79 70 69 73 6F 6D", std::nullopt, false},
                      detect_case{"TransportStream", "47 40 00 10 00 00 B0 0D", std::nullopt, false}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(DescLines, PtsAndDtsInSecondsAfterTheFrame) {
    desc_record rec;
    rec.frame = 3;
    rec.pts = 0.12;
    rec.dts = -0.08;
    rec.desc.channel_num = 1;
    const std::string line = format_desc_line(rec);
    EXPECT_EQ(line, R"({"frame":3,"pts":0.12,"dts":-0.08,"channel_num":1,"desc_ext":0,"desc_param":0,"rows":[]})");
    desc_record back;
    std::string why;
    ASSERT_TRUE(parse_desc_line(line, back, why)) << why;
    EXPECT_EQ(back.pts, 0.12);
    EXPECT_EQ(back.dts, -0.08);
    EXPECT_EQ(format_desc_line(back), line);

    // Microseconds at most, no trailing zeros, no negative zero.
    for (const auto &[value, text] : std::vector<std::pair<double, std::string>>{
             {1.0 / 3, "0.333333"}, {2.0, "2"}, {-0.0000001, "0"}, {1e9 + 0.5, "1000000000.5"}}) {
        rec.pts = value;
        rec.dts.reset();
        EXPECT_EQ(format_desc_line(rec),
                  R"({"frame":3,"pts":)" + text + R"(,"channel_num":1,"desc_ext":0,"desc_param":0,"rows":[]})");
    }
    ASSERT_FALSE(
        parse_desc_line(R"({"frame":3,"pts":"0.1","channel_num":1,"desc_ext":0,"desc_param":0,"rows":[]})", back, why));
    EXPECT_EQ(why, R"("pts" must be a number (seconds))");
}

} // namespace
} // namespace sorvel::tool
