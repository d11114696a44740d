// The tool's access-unit reader and description lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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

// One table of cases for this reader and the Python package's cutter
// (tests/data/access_units.json): the stream is the leading bytes, then the
// access units, which the reader must give back as they are.
struct boundary_case {
    std::string name;
    codec_id codec = H264;
    bytes leading;
    std::vector<bytes> aus;
    bool cut_short = false; // the last access unit holds no picture
};

SORVEL_TEST_NAMED_CASE(boundary_case)

std::vector<boundary_case> boundary_cases() {
    std::ifstream in(std::string(SORVEL_TEST_DATA_DIR) + "/access_units.json");
    const nlohmann::json table = nlohmann::json::parse(in);
    std::vector<boundary_case> cases;
    for (const auto &c : table) {
        boundary_case b;
        b.name = c.at("name").get<std::string>();
        b.codec = *codec_from_name(c.at("codec").get<std::string>());
        b.leading = hex(c.value("leading", std::string()));
        for (const auto &au : c.at("access_units")) b.aus.push_back(hex(au.get<std::string>()));
        b.cut_short = c.value("cut_short", false);
        cases.push_back(std::move(b));
    }
    return cases;
}

class Boundaries : public ::testing::TestWithParam<boundary_case> {};

TEST_P(Boundaries, SplitsWhereAPictureOrItsLeadingUnitsBegin) {
    const auto &c = GetParam();
    bytes s = c.leading;
    for (const auto &a : c.aus) s.insert(s.end(), a.begin(), a.end());
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::max<std::size_t>(s.size(), 1)}) {
        au_splitter sp(c.codec);
        EXPECT_EQ(split_in_chunks(s, c.codec, chunk, &sp), c.aus) << "chunk " << chunk;
        EXPECT_EQ(sp.ends_mid_unit(), c.cut_short) << "chunk " << chunk;
        EXPECT_EQ(sp.leading_bytes(), c.leading.size()) << "chunk " << chunk;
    }
}

INSTANTIATE_TEST_SUITE_P(Reader, Boundaries, ::testing::ValuesIn(boundary_cases()),
                         [](const auto &p) { return p.param.name; });

// A stop anywhere in the stream: what comes out is the access units the
// whole stream gives, at least those a reader not stopped had ready, and
// never the one the stop cut (its end is unknown).
TEST_P(Boundaries, AStopGivesOnlyWholeAccessUnits) {
    const auto &c = GetParam();
    bytes s = c.leading;
    for (const auto &a : c.aus) s.insert(s.end(), a.begin(), a.end());
    for (std::size_t cut = 0; cut <= s.size(); ++cut) {
        au_splitter sp(c.codec);
        sp.feed(s.data(), cut);
        const std::size_t ready = sp.ready();
        sp.stop();
        std::vector<bytes> got;
        bytes au;
        while (sp.next(au)) got.push_back(au);
        ASSERT_LT(got.size(), std::max<std::size_t>(c.aus.size(), 1)) << "cut at " << cut;
        EXPECT_GE(got.size(), ready) << "cut at " << cut;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), c.aus.begin())) << "cut at " << cut;
    }
}

// The unit read in part decides from its first bytes: a first slice ends the
// picture before it; an H.264 SEI unit only may (the next slice decides),
// an H.265 one does.
TEST(Reader, AStopEndsThePictureThatAPartUnitShowsOver) {
    struct cut_case {
        codec_id codec;
        const char *stream;
        std::size_t out;
    };
    for (const cut_case &c : {
             cut_case{H264, "00000001 65 8884 00000001 41 9a", 1},  // first slice, two bytes of it
             cut_case{H264, "00000001 65 8884 00000001 41", 0},     // its header alone says nothing yet
             cut_case{H264, "00000001 65 8884 00000001 01 1a", 0},  // not a first slice: the same picture
             cut_case{H264, "00000001 65 8884 00000001 06 fa05", 0}, // SEI: the next slice decides
             cut_case{H265, "00000001 2601 af00 00000001 4e01 fa05", 1},
         }) {
        au_splitter sp(c.codec);
        const bytes s = hex(c.stream);
        sp.feed(s.data(), s.size());
        sp.stop();
        std::size_t n = 0;
        bytes au;
        while (sp.next(au)) ++n;
        EXPECT_EQ(n, c.out) << c.stream;
    }
}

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

// Lines far longer than the formatter's block (255 rows of six values, with
// times), appended behind text already in the string: read back by JSON's
// own parser, value for value.
TEST(DescLines, LongLinesAppendedReadBackWhole) {
    for (const int ext : {0, 9}) {
        desc_record rec;
        rec.frame = 18446744073709551615ull;
        rec.pts = -123456789.000001;
        rec.dts = 1e15 + 0.25;
        rec.desc.desc_ext = static_cast<std::uint8_t>(ext);
        for (int r = 0; r < 255; ++r) {
            rec.desc.rows.push_back({static_cast<std::uint16_t>(65535 - r), static_cast<std::uint16_t>(r * 257), 10000,
                                     static_cast<std::uint16_t>(r), 255, static_cast<std::uint16_t>(r % 256)});
        }
        std::string s = "kept\n";
        append_desc_line(s, rec);
        ASSERT_GT(s.size(), 4096u); // two blocks of the formatter and more
        ASSERT_EQ(s.rfind("kept\n", 0), 0u);
        EXPECT_EQ(s.substr(5), format_desc_line(rec));
        const auto j = nlohmann::json::parse(s.substr(5));
        EXPECT_EQ(j["frame"].get<std::uint64_t>(), rec.frame);
        EXPECT_EQ(j["pts"].get<double>(), -123456789.000001);
        EXPECT_EQ(j["dts"].get<double>(), 1e15 + 0.25);
        const std::size_t cols = ext != 0 ? 6 : 4;
        ASSERT_EQ(j["rows"].size(), 255u);
        for (std::size_t r = 0; r < 255; ++r) {
            ASSERT_EQ(j["rows"][r].size(), cols);
            for (std::size_t c = 0; c < cols; ++c) EXPECT_EQ(j["rows"][r][c].get<int>(), rec.desc.rows[r][c]);
        }
    }
}

// One description filled again and again, as split does frame after frame:
// each time exactly the frame's rows, the columns a short row lacks zero.
TEST(DescLines, RecordFilledAgainHoldsOnlyTheNewFrame) {
    auto out = std::make_unique<sorvel_out>();
    builder::description d;
    struct frame {
        std::uint8_t ext, count;
    };
    for (const frame f : {frame{3, 5}, frame{0, 2}, frame{0, 0}, frame{1, 1}, frame{0, 4}}) {
        *out = sorvel_out{};
        out->channel_num = 1;
        out->desc_ext[SORVEL_SLOT_EMBEDDED] = f.ext;
        out->desc_count[SORVEL_SLOT_EMBEDDED] = f.count;
        for (int r = 0; r < 255; ++r) {
            for (int c = 0; c < 6; ++c) out->desc_table[SORVEL_SLOT_EMBEDDED][r][c] = 1000 * (f.ext + 1) + 10 * r + c;
        }
        ASSERT_TRUE(desc_from_out(*out, d));
        ASSERT_EQ(d.rows.size(), f.count);
        EXPECT_EQ(d.desc_ext, f.ext);
        for (std::size_t r = 0; r < f.count; ++r) {
            for (std::size_t c = 0; c < 6; ++c) {
                const int want = c < 4 || f.ext != 0 ? out->desc_table[SORVEL_SLOT_EMBEDDED][r][c] : 0;
                EXPECT_EQ(d.rows[r][c], want) << "row " << r << " column " << c;
            }
        }
    }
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
