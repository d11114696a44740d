// The codec vocabulary of the tool, and its extension table against the
// Python package's.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "codec.h"
#include "test_support.h"

namespace sorvel::tool {

// Failures name the codec.
[[maybe_unused]] static void PrintTo(codec_id c, std::ostream *os) { *os << codec_name(c); }

namespace {

constexpr codec_id H264 = codec_id::h264;
constexpr codec_id H265 = codec_id::h265;

// name also becomes part of the GoogleTest test name, so it must be unique in the table and made
// of letters, digits and underscores.
struct path_case {
    const char *name;
    const char *path;
    // nullopt means that the path must not be recognised as either codec.
    std::optional<codec_id> codec;
};
SORVEL_TEST_NAMED_CASE(path_case)

class CodecFromPath : public ::testing::TestWithParam<path_case> {};

// What counts is the text behind the last dot of the last path component, compared without regard
// to case. So a.265.264 is H.264, while d.264/stream has its dot in the directory and gives no
// codec.
TEST_P(CodecFromPath, ReadsTheExtensionInAnyCase) {
    const auto &c = GetParam();
    EXPECT_EQ(codec_from_path(c.path), c.codec);
}

INSTANTIATE_TEST_SUITE_P(Codec, CodecFromPath,
                         ::testing::Values(path_case{"raw_264", "a.264", H264}, path_case{"h264", "a.h264", H264},
                                           path_case{"avc", "dir/a.avc", H264}, path_case{"jsv", "a.jsv", H264},
                                           path_case{"jm_26l", "a.26l", H264}, path_case{"upper_26L", "a.26L", H264},
                                           path_case{"upper_H264", "A.H264", H264}, path_case{"raw_265", "a.265", H265},
                                           path_case{"h265", "a.h265", H265}, path_case{"hevc", "a.hevc", H265},
                                           path_case{"hvc", "a.hvc", H265}, path_case{"upper_HEVC", "a.HEVC", H265},
                                           path_case{"last_dot_counts", "a.265.264", H264},
                                           path_case{"container", "a.mp4", std::nullopt},
                                           path_case{"no_extension", "stream", std::nullopt},
                                           path_case{"dot_in_directory_only", "d.264/stream", std::nullopt},
                                           path_case{"standard_input", "-", std::nullopt},
                                           path_case{"trailing_dot", "a.", std::nullopt}),
                         [](const auto &p) { return std::string(p.param.name); });

// word is what gets looked up; name just labels the case, since a word such as the empty one could
// not serve as a test name.
struct name_case {
    const char *name;
    const char *word;
    std::optional<codec_id> codec;
};
SORVEL_TEST_NAMED_CASE(name_case)

class CodecFromName : public ::testing::TestWithParam<name_case> {};

// Unlike extensions, names are matched with their case, so H264 is refused. A bare extension such
// as 264 is not a name either.
TEST_P(CodecFromName, TakesTheCodecNamesExactly) {
    const auto &c = GetParam();
    EXPECT_EQ(codec_from_name(c.word), c.codec);
}

INSTANTIATE_TEST_SUITE_P(Codec, CodecFromName,
                         ::testing::Values(name_case{"h264", "h264", H264}, name_case{"avc", "avc", H264},
                                           name_case{"h265", "h265", H265}, name_case{"hevc", "hevc", H265},
                                           name_case{"upper_case", "H264", std::nullopt},
                                           name_case{"extension", "264", std::nullopt},
                                           name_case{"other_codec", "vp9", std::nullopt},
                                           name_case{"empty", "", std::nullopt}),
                         [](const auto &p) { return std::string(p.param.name); });

// Keeps the tool's codec_id in step with the library's SORVEL_CODEC_ values in both directions,
// and with the names, extensions and header lengths used elsewhere in the tool.
TEST(Codec, EachCodecsFactsAndTheLibrarysValues) {
    struct fact {
        codec_id codec;
        std::uint8_t value;
        codec_id other;
        const char *name;
        const char *extension;
        int header_len;
    };
    // The two rows mirror each other: other_codec must lead from either codec to its counterpart.
    for (const fact &f : {fact{H264, SORVEL_CODEC_H264, H265, "h264", "264", 1},
                          fact{H265, SORVEL_CODEC_H265, H264, "h265", "265", 2}}) {
        EXPECT_EQ(codec_value(f.codec), f.value) << f.name;
        EXPECT_EQ(codec_from_value(f.value), f.codec) << f.name;
        EXPECT_EQ(other_codec(f.codec), f.other) << f.name;
        EXPECT_STREQ(codec_name(f.codec), f.name);
        EXPECT_STREQ(codec_extension(f.codec), f.extension) << f.name;
        // An H.264 NAL header is one byte long, an H.265 one two; code that skips the header to
        // reach the payload depends on this.
        EXPECT_EQ(nal_header_len(f.codec), f.header_len) << f.name;
        // Its own name and raw-file extension lead back to it.
        EXPECT_EQ(codec_from_name(f.name), f.codec) << f.name;
        EXPECT_EQ(codec_from_path(std::string("x.") + f.extension), f.codec) << f.name;
    }
    // Bytes that belong to no codec must come back as nullopt and not be cast to a codec_id that
    // does not exist.
    EXPECT_EQ(codec_from_value(2), std::nullopt);
    EXPECT_EQ(codec_from_value(255), std::nullopt);
}

// What a unit type is, as far as the tool asks.
enum class kind { slice, sei, delimiter, parameter_set, other };

// type and kind are given separately, so a wrong bit extraction and a wrong classification show up
// as different failures.
struct header_case {
    const char *name;
    codec_id codec;
    std::uint8_t first_byte;
    int type;
    kind is;
};
SORVEL_TEST_NAMED_CASE(header_case)

class NalHeader : public ::testing::TestWithParam<header_case> {};

// Comparing all four predicates with the one kind also proves that they exclude each other:
// exactly one is true, or none for kind::other.
TEST_P(NalHeader, TypeFromTheFirstByte) {
    const auto &c = GetParam();
    // H.264 keeps the type in the low five bits, so 0x65 & 0x1F is 5. H.265 keeps it in the six
    // bits above the lowest, so (0x26 >> 1) & 0x3F is 19.
    const int type = nal_type(c.codec, c.first_byte);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(is_vcl(c.codec, type), c.is == kind::slice);
    EXPECT_EQ(is_sei(c.codec, type), c.is == kind::sei);
    EXPECT_EQ(is_delimiter(c.codec, type), c.is == kind::delimiter);
    EXPECT_EQ(is_parameter_set(c.codec, type), c.is == kind::parameter_set);
}

// Some rows mark limits of the predicates. The H.265 suffix SEI, type 40, does not count as SEI,
// and the H.264 prefix unit, type 14, is not a slice. 0x4F differs from 0x4E just in the lowest
// bit, which belongs to the layer id, so both are type 39.
INSTANTIATE_TEST_SUITE_P(Codec, NalHeader,
                         ::testing::Values(header_case{"h264_idr", H264, 0x65, 5, kind::slice},
                                           header_case{"h264_non_idr", H264, 0x41, 1, kind::slice},
                                           header_case{"h264_slice_extension", H264, 0x74, 20, kind::slice},
                                           header_case{"h264_sei", H264, 0x06, 6, kind::sei},
                                           header_case{"h264_delimiter", H264, 0x09, 9, kind::delimiter},
                                           header_case{"h264_sps", H264, 0x67, 7, kind::parameter_set},
                                           header_case{"h264_pps", H264, 0x68, 8, kind::parameter_set},
                                           header_case{"h264_sps_extension", H264, 0x6D, 13, kind::parameter_set},
                                           header_case{"h264_subset_sps", H264, 0x6F, 15, kind::parameter_set},
                                           header_case{"h264_end_of_sequence", H264, 0x0A, 10, kind::other},
                                           header_case{"h264_prefix_unit", H264, 0x6E, 14, kind::other},
                                           header_case{"h265_idr", H265, 0x26, 19, kind::slice},
                                           header_case{"h265_trail", H265, 0x02, 1, kind::slice},
                                           header_case{"h265_prefix_sei", H265, 0x4E, 39, kind::sei},
                                           header_case{"h265_suffix_sei", H265, 0x50, 40, kind::other},
                                           header_case{"h265_delimiter", H265, 0x46, 35, kind::delimiter},
                                           header_case{"h265_vps", H265, 0x40, 32, kind::parameter_set},
                                           header_case{"h265_sps", H265, 0x42, 33, kind::parameter_set},
                                           header_case{"h265_pps", H265, 0x44, 34, kind::parameter_set},
                                           header_case{"h265_layer_bit_ignored", H265, 0x4F, 39, kind::sei}),
                         [](const auto &p) { return std::string(p.param.name); });

// The six-bit layer id straddles two bytes: its top bit is the lowest bit of the first, the other
// five are the high bits of the second. 0x4F gives 32 and 0x09 >> 3 adds 1, which makes 33. With
// one byte available the result is the 32 alone, and H.264 units report 0.
TEST(Codec, LayerIdOfH265UnitsOnly) {
    const std::uint8_t layer_33[] = {0x4F, 0x09};
    EXPECT_EQ(nal_layer_id(H265, layer_33, 2), 33);
    EXPECT_EQ(nal_layer_id(H265, layer_33, 1), 32);
    EXPECT_EQ(nal_layer_id(H264, layer_33, 2), 0);
}

// sorvel._EXTENSIONS, read from the package's source: {".264": H264, ...}.
std::map<std::string, codec_id> python_extensions() {
    // If the file cannot be opened the text is empty, the search below finds nothing, and the
    // empty map makes the caller's assertion fail.
    std::ifstream in(SORVEL_PYTHON_PACKAGE "/__init__.py");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto from = text.find("_EXTENSIONS = {");
    if (from == std::string::npos) return {};
    // The table is taken to end at the first closing brace, so an entry that contained one would
    // cut it short.
    const std::string table = text.substr(from, text.find('}', from) - from);
    std::map<std::string, codec_id> found;
    // Group 1 is the extension without its dot, the form in which the tool's table holds its
    // words; group 2 is the codec. The raw string needs its own delimiter because the pattern
    // contains a closing parenthesis followed by a quote, which would end a plain one.
    const std::regex entry(R"re("\.([^"]*)"\s*:\s*(H264|H265)\b)re");
    for (std::sregex_iterator it(table.begin(), table.end(), entry), end; it != end; ++it) {
        found[(*it)[1]] = (*it)[2] == "H264" ? H264 : H265;
    }
    // An entry written some other way would be missed: count them all.
    if (static_cast<std::size_t>(std::count(table.begin(), table.end(), ':')) != found.size()) return {};
    // Reached when the number of colons equals the number of distinct extensions. A key listed
    // twice is stored once but has two colons, so it leads to the empty map as well.
    return found;
}

TEST(Codec, ExtensionsAreThePythonPackages) {
    std::map<std::string, codec_id> tool;
    for (const codec_word &e : CODEC_EXTENSIONS) {
        // emplace reports a word that is already there; without this check the map would silently
        // merge the duplicate and the comparison below could still pass.
        EXPECT_TRUE(tool.emplace(std::string(e.word), e.codec).second) << "twice: " << e.word;
    }
    const auto python = python_extensions();
    // Stops here so that a table that could not be read is reported as such, not as a difference
    // between two tables.
    ASSERT_FALSE(python.empty()) << "no _EXTENSIONS table read from " SORVEL_PYTHON_PACKAGE "/__init__.py";
    // Whole maps are compared, so an extension present on one side alone fails, as does one
    // assigned to different codecs.
    EXPECT_EQ(tool, python);
}

} // namespace
} // namespace sorvel::tool
