// The tool's access-unit reader and description lines.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>

#include "annexb_reader.h"
#include "desc_jsonl.h"
#include "test_support.h"

namespace sorvel::tool {
namespace {

using sorvel::test::hex;

std::vector<bytes> split_in_chunks(const bytes &s, int codec, std::size_t chunk, au_splitter *keep = nullptr) {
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
    int codec;
    const char *stream;
    std::vector<std::string> aus; // expected access units, hex
};

SORVEL_TEST_NAMED_CASE(boundary_case)

class Boundaries : public ::testing::TestWithParam<boundary_case> {};

TEST_P(Boundaries, SplitsWhereAPictureOrItsLeadingUnitsBegin) {
    const auto &c = GetParam();
    const bytes s = hex(c.stream);
    std::vector<bytes> want;
    for (const auto &a : c.aus) want.push_back(hex(a));
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, s.size()}) {
        EXPECT_EQ(split_in_chunks(s, c.codec, chunk), want) << "chunk " << chunk;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reader, Boundaries,
    ::testing::Values(
        // SPS PPS IDR | SEI P | P(first_mb 0) | slice with first_mb != 0 stays
        boundary_case{"h264_params_sei_slices", 0,
                      "00 00 00 01 67 42 00 00 00 01 68 CE 00 00 01 65 88 00 00 01 06 05 80 00 00 01 41 9A "
                      "00 00 01 41 9B 00 00 01 41 24",
                      {"00 00 00 01 67 42 00 00 00 01 68 CE 00 00 01 65 88", "00 00 01 06 05 80 00 00 01 41 9A",
                       "00 00 01 41 9B 00 00 01 41 24"}},
        // AUD opens; end of sequence (10) stays with the picture before it
        boundary_case{"h264_aud_end_of_sequence", 0, "00 00 01 09 F0 00 00 01 65 88 00 00 01 0A 00 00 01 09 F0 00 00 01 41 9A",
                      {"00 00 01 09 F0 00 00 01 65 88 00 00 01 0A", "00 00 01 09 F0 00 00 01 41 9A"}},
        // zeros ahead of a start code belong to it, so to the next access unit
        boundary_case{"h264_trailing_zeros", 0, "00 00 01 65 88 00 00 00 00 01 41 9A 00 00",
                      {"00 00 01 65 88", "00 00 00 00 01 41 9A 00 00"}},
        // H.265: VPS..IDR | prefix SEI + TRAIL with first_slice flag | a
        // second slice segment (flag clear) | suffix SEI (40) stays
        boundary_case{"h265_prefix_suffix_sei", 1,
                      "00 00 00 01 40 01 0C 00 00 01 26 01 AF 00 00 01 4E 01 05 80 00 00 01 02 01 D0 "
                      "00 00 01 02 01 64 00 00 01 50 01 84 00 00 01 02 01 E0",
                      {"00 00 00 01 40 01 0C 00 00 01 26 01 AF",
                       "00 00 01 4E 01 05 80 00 00 01 02 01 D0 00 00 01 02 01 64 00 00 01 50 01 84",
                       "00 00 01 02 01 E0"}}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(Reader, ThirdPartyStreamsGiveTheSameUnitsInAnyChunkingAndTellTheirCodec) {
    for (const char *sub : {"h264", "h265"}) {
        const std::string dir = std::string(SORVEL_TEST_DATA_DIR) + "/thirdparty/" + sub;
        DIR *d = opendir(dir.c_str());
        ASSERT_NE(d, nullptr) << dir;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
            const bytes s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const int codec = sub[3] == '5' ? 1 : 0;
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
            EXPECT_TRUE(headers_suggest_other_codec(s.data(), head, 1 - codec)) << e->d_name;
        }
        closedir(d);
    }
}

TEST(Reader, ReportsLeadingBytesCutStreamsAndOversizeUnits) {
    {
        au_splitter sp(0);
        const auto aus = split_in_chunks(hex("12 00 34 00 00 00 01 65 88"), 0, 1, &sp);
        ASSERT_EQ(aus.size(), 1u);
        EXPECT_EQ(aus[0], hex("00 00 00 01 65 88"));
        EXPECT_EQ(sp.leading_bytes(), 3u);
        EXPECT_FALSE(sp.ends_mid_unit());
    }
    for (const char *cut : {"00 00 01 65 88 00 00 01 06 05 80", "00 00 01 65 88 00 00 01", "00 00 01 67 42"}) {
        au_splitter sp(0);
        split_in_chunks(hex(cut), 0, 2, &sp);
        EXPECT_TRUE(sp.ends_mid_unit()) << cut;
    }
    {
        au_splitter sp(0);
        split_in_chunks(hex("12 34"), 0, 1, &sp);
        EXPECT_FALSE(sp.saw_start_code());
    }
    {
        au_splitter sp(0, 8);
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

} // namespace
} // namespace sorvel::tool
