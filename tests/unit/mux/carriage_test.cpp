// The carriage SEI unit as libSorvelMux's writer codes it (each byte once,
// embedded units copied where their escapes are the standard ones) against
// the builder's reference coding (unescape, message, escape of the whole
// unit), on units made to hit every escape case; and the parts the
// GStreamer muxer sends against the whole access unit.
#include <gtest/gtest.h>

#include <random>

#include "mux/sei_writer.h"
#include "muxer.h"
#include "sei_builder.h"
#include "test_support.h"

namespace sorvel::tool {
namespace {

using builder::bytes;
using sorvel::test::hex;

bool standard(const bytes &unit, codec_id codec) {
    const int h = nal_header_len(codec);
    const bytes raw = builder::unescape(unit.data(), unit.size(), h);
    return builder::escape(raw.data(), raw.size(), h) == unit;
}

bytes reference_sei(codec_id codec, std::uint8_t tid, const std::vector<std::pair<int, bytes>> &units) {
    std::vector<bytes> messages;
    for (const auto &[type, unit] : units) messages.push_back(builder::embedded_message(type, unit, codec));
    bytes out;
    builder::append_unit(out, builder::sei_unit(codec, messages, tid), 4);
    return out;
}

bytes written_sei(codec_id codec, std::uint8_t tid, const std::vector<std::pair<int, bytes>> &units, int &odd) {
    mux::out_buffer out, scratch;
    mux::sei_writer w(out, codec_value(codec), tid, 4);
    EXPECT_TRUE(w.start());
    odd = 0;
    for (const auto &[type, unit] : units) {
        bool unit_odd = false;
        EXPECT_TRUE(w.embedded(type, unit.data(), unit.size(), scratch, unit_odd));
        odd += unit_odd ? 1 : 0;
    }
    EXPECT_TRUE(w.finish());
    return bytes(out.data(), out.data() + out.size());
}

struct unit_case {
    const char *name;
    codec_id codec;
    const char *unit;
    bool standard;
};

// Zero pairs at the header's end, behind the message's size byte, escapes
// ending the unit, runs of escapes and missing ones.
const unit_case UNIT_CASES[] = {
    {"plain", codec_id::h264, "65 88 84 21 A0", true},
    {"escaped_zero_pair", codec_id::h264, "65 88 00 00 03 01 77", true},
    {"escape_run", codec_id::h264, "65 00 00 03 00 00 03 00 00 03 01", true},
    {"escape_before_zero", codec_id::h264, "65 00 00 03 00 42", true},
    {"zeros_after_header", codec_id::h264, "65 00 00 03 00 00 03 00", true},
    {"ends_in_zero_pair", codec_id::h264, "65 11 00 00", true},
    {"ends_in_escape", codec_id::h264, "65 11 00 00 03", false},
    {"escape_before_high_byte", codec_id::h264, "65 11 00 00 03 04", false},
    {"missing_escape", codec_id::h264, "65 11 00 00 01 22", false},
    {"three_zeros", codec_id::h264, "65 11 00 00 00 22", false},
    {"header_only", codec_id::h264, "65", true},
    {"h265_zero_type_byte", codec_id::h265, "00 01 00 00 03 02 AF", true},
    {"h265_zeros_in_header_tail", codec_id::h265, "02 01 00 00 03 00 01", true},
    {"h265_short", codec_id::h265, "26", true},
    {"h265_missing_escape", codec_id::h265, "02 01 00 00 02", false},
};

class SeiWriter : public ::testing::TestWithParam<unit_case> {};

TEST_P(SeiWriter, CodesAsTheReference) {
    const unit_case &c = GetParam();
    const bytes unit = hex(c.unit);
    ASSERT_EQ(standard(unit, c.codec), c.standard);
    // Behind a unit that ends in zeros, so the escape state carries in; and
    // with a payload size whose last byte is zero (510 bytes: FF FF 00)
    // right ahead of the unit's header.
    const bytes zeros_end = hex(c.codec == codec_id::h265 ? "02 01 44 00 00" : "65 44 00 00");
    const int h = nal_header_len(c.codec);
    bytes padded = unit;
    padded.insert(padded.end(), 510 - builder::unescape(unit.data(), unit.size(), h).size(), 0x5A);
    ASSERT_EQ(builder::unescape(padded.data(), padded.size(), h).size(), 510U);
    for (const auto &units : std::vector<std::vector<std::pair<int, bytes>>>{
             {{255, unit}}, {{251, zeros_end}, {255, unit}}, {{252, padded}, {255, unit}}}) {
        int odd = 0;
        EXPECT_EQ(written_sei(c.codec, 2, units, odd), reference_sei(c.codec, 2, units));
        int want = 0;
        for (const auto &u : units) want += standard(u.second, c.codec) ? 0 : 1;
        EXPECT_EQ(odd, want);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SeiWriter, ::testing::ValuesIn(UNIT_CASES), [](const auto &p) { return p.param.name; });

// Units mostly of zeros and small bytes, so that every escape case comes
// up many times, in messages of every size byte.
bytes random_unit(std::mt19937 &rnd, codec_id codec) {
    bytes u =
        codec == codec_id::h265 ? bytes{static_cast<std::uint8_t>(rnd() % 2 == 0 ? 0x00 : 0x02), 0x01} : bytes{0x65};
    const std::size_t n = rnd() % 4 == 0 ? 250 + rnd() % 20 : rnd() % 24;
    for (std::size_t i = 0; i < n; ++i) {
        const auto r = static_cast<unsigned>(rnd() % 10);
        u.push_back(static_cast<std::uint8_t>(r < 5 ? 0 : r < 8 ? r - 5 : 0x80 + rnd() % 0x80));
    }
    // Mostly standard escapes, as encoders write them.
    if (rnd() % 4 != 0) {
        const int h = nal_header_len(codec);
        const bytes raw = builder::unescape(u.data(), u.size(), h);
        u = builder::escape(raw.data(), raw.size(), h);
    }
    return u;
}

TEST(SeiWriter, CodesRandomUnitsAsTheReference) {
    std::mt19937 rnd(23);
    int odd_seen = 0;
    for (codec_id codec : CODECS) {
        for (int i = 0; i < 3000; ++i) {
            std::vector<std::pair<int, bytes>> units;
            const auto n = static_cast<unsigned>(1 + rnd() % 3);
            for (unsigned k = 0; k < n; ++k)
                units.emplace_back(static_cast<int>(251 + rnd() % 5), random_unit(rnd, codec));
            int odd = 0, want = 0;
            const auto tid = static_cast<std::uint8_t>(rnd() % 3);
            ASSERT_EQ(written_sei(codec, tid, units, odd), reference_sei(codec, tid, units)) << "case " << i;
            for (const auto &u : units) want += standard(u.second, codec) ? 0 : 1;
            ASSERT_EQ(odd, want) << "case " << i;
            odd_seen += odd;
        }
    }
    EXPECT_GT(odd_seen, 100);
}

// The muxer's parts (SORVEL_MUX_FLAG_PARTS_ONLY), joined around the main
// access unit, are the whole access unit, for access units with and without
// delimiters, own SEI and parameter sets.
TEST(Carriage, PartsJoinedAreTheAccessUnit) {
    struct au_case {
        codec_id codec;
        const char *main, *embedded;
    };
    const au_case cases[] = {
        {codec_id::h264, "00 00 00 01 09 F0 00 00 00 01 67 42 00 1E 00 00 01 68 CE 00 00 01 65 88 84",
         "00 00 01 65 00 00 03 01"},
        {codec_id::h264, "00 00 00 01 06 05 01 AA 80 00 00 01 41 9A 00 00 01 41 9B", "00 00 00 01 41 11 00 00 03"},
        {codec_id::h264, "00 00 01 41 9A 22", ""},
        {codec_id::h265, "00 00 00 01 46 01 50 00 00 01 40 01 0C 00 00 01 26 01 AF 00 00 01 02 03 D0",
         "00 00 01 02 01 00 00 03 00"},
        {codec_id::h265, "00 00 00 01 00 02 D0 11", "00 00 00 01 00 01 D0"},
    };
    builder::description with_rows;
    with_rows.rows.push_back({1, 2, 3, 4, 0, 0});
    const builder::description *const descs[] = {nullptr, &with_rows};
    for (const auto &c : cases) {
        const bytes main = hex(c.main), emb = hex(c.embedded);
        for (aud_mode mode : {aud_mode::automatic, aud_mode::always}) {
            muxer whole_writer(c.codec, mode), parts_writer(c.codec, mode, SORVEL_MUX_FLAG_PARTS_ONLY);
            for (const builder::description *d : descs) {
                sorvel_mux_result a{}, b{};
                ASSERT_EQ(whole_writer.process(main.data(), main.size(), emb.data(), emb.size(), d, a), SORVEL_MUX_OK);
                ASSERT_EQ(parts_writer.process(main.data(), main.size(), emb.data(), emb.size(), d, b), SORVEL_MUX_OK);
                const bytes whole(a.data, a.data + a.size);
                ASSERT_EQ(b.size, b.delimiter_size + b.carriage_size);
                bytes joined(b.data, b.data + b.delimiter_size);
                joined.insert(joined.end(), main.begin(), main.begin() + static_cast<std::ptrdiff_t>(b.main_ahead));
                joined.insert(joined.end(), b.data + b.delimiter_size, b.data + b.size);
                joined.insert(joined.end(), main.begin() + static_cast<std::ptrdiff_t>(b.main_ahead), main.end());
                EXPECT_EQ(joined, whole) << c.main;
                EXPECT_EQ(a.units, b.units);
                EXPECT_EQ(a.delimiter_inserted, b.delimiter_inserted);
                EXPECT_EQ(a.carried_before, b.carried_before);
                EXPECT_EQ(a.odd_escapes, b.odd_escapes);
                EXPECT_EQ(a.units, emb.empty() ? 0U : 1U);
                EXPECT_EQ(a.delimiter_size, b.delimiter_size);
                EXPECT_EQ(a.main_ahead, b.main_ahead);
                EXPECT_EQ(a.carriage_size, b.carriage_size);
            }
        }
    }
}

} // namespace
} // namespace sorvel::tool
