// The tools' main stream: the access unit less the carriage units, against
// the table the Python package reads too (tests/data/main_stream.json), and
// the carriage predicate against the library's own reading.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "annexb_reader.h"
#include "main_stream.h"
#include "sei_builder.h"
#include "test_support.h"

namespace sorvel::tool {
namespace {

using sorvel::test::hex;

// main is the stream expected from a default main_stream, stripped the one the library delivers
// itself. from says where the default view must point, so needless copies are caught as well as
// wrong bytes.
struct main_case {
    std::string name;
    codec_id codec = codec_id::h264;
    bytes au, main, stripped;
    bool mixed = false;
    std::string from; // library, access_unit or joined
};

SORVEL_TEST_NAMED_CASE(main_case)

std::vector<main_case> main_cases() {
    std::ifstream in(std::string(SORVEL_TEST_DATA_DIR) + "/main_stream.json");
    std::vector<main_case> cases;
    for (const auto &c : nlohmann::json::parse(in)) {
        main_case m;
        m.name = c.at("name").get<std::string>();
        m.codec = *codec_from_name(c.at("codec").get<std::string>());
        m.au = hex(c.at("access_unit").get<std::string>());
        m.main = hex(c.at("main").get<std::string>());
        m.stripped = hex(c.at("main_strip_sei").get<std::string>());
        m.mixed = c.at("mixed").get<bool>();
        m.from = c.at("main_from").get<std::string>();
        cases.push_back(std::move(m));
    }
    return cases;
}

// Owns one parser and one record for several frames. The reference that process returns is to that
// single record, so the next call overwrites what it shows.
class parser_fixture {
public:
    parser_fixture() : parser_(sorvel_parse_open()), out_(std::make_unique<sorvel_out>()) {}
    ~parser_fixture() { sorvel_parse_close(parser_); }
    const sorvel_out &process(codec_id codec, const bytes &au) {
        const sorvel_frame f{codec_value(codec), au.data(), static_cast<std::int32_t>(au.size())};
        EXPECT_EQ(sorvel_parse_process(parser_, &f, out_.get()), SORVEL_OK);
        return *out_;
    }

private:
    sorvel_parser *parser_;
    std::unique_ptr<sorvel_out> out_;
};

bytes of(const main_view &v) { return bytes(v.data, v.data + v.size); }

// The view's pieces, joined; every case of the table has them.
bytes of_pieces(const main_view &v, const bytes &au) {
    // Pieces are offsets into the access unit, so joining them rebuilds the stream without using
    // the view's data pointer and checks the two descriptions against each other.
    bytes joined;
    if (v.pieces == nullptr) {
        ADD_FAILURE() << "no pieces";
        return joined;
    }
    for (const au_piece &p : *v.pieces) {
        EXPECT_LE(p.offset + p.size, au.size());
        joined.insert(joined.end(), au.begin() + p.offset, au.begin() + p.offset + p.size);
    }
    return joined;
}

// The end itself counts as inside, so an empty view placed right behind the last byte still passes
// as a part of the access unit.
bool inside(const std::uint8_t *p, const std::uint8_t *base, std::size_t size) {
    return p != nullptr && p >= base && p <= base + size;
}

class MainStream : public ::testing::TestWithParam<main_case> {};

TEST_P(MainStream, IsTheAccessUnitLessTheCarriage) {
    const main_case &c = GetParam();
    parser_fixture lib;
    // A pointer, because the record is obtained inside the lambda whose printed text is being
    // caught and is used after it.
    const sorvel_out *out = nullptr;
    (void)sorvel::test::stdout_of([&] { out = &lib.process(c.codec, c.au); });
    // The table's stripped main stream is the library's.
    ASSERT_EQ(sorvel::test::slot_bytes(*out, SORVEL_SLOT_MAIN), c.stripped);

    main_stream keep;
    const main_view v = keep.take(c.codec, c.au.data(), c.au.size(), *out);
    EXPECT_EQ(of(v), c.main);
    EXPECT_EQ(of_pieces(v, c.au), c.main);
    EXPECT_EQ(v.warn_mixed, c.mixed);
    const std::uint8_t *lib_main = out->frame_buf_mix[SORVEL_SLOT_MAIN];
    if (c.from == "library") {
        // Equal pointers, not just equal bytes, show that nothing was copied.
        EXPECT_EQ(v.data, lib_main) << "a copy where the library's main stream is the answer";
    } else if (c.from == "access_unit") {
        EXPECT_TRUE(inside(v.data, c.au.data(), c.au.size())) << "a copy where the kept units lie together";
    } else {
        // Kept units that are separated by a dropped one have to be joined in storage of their
        // own, so the data may point neither into the access unit nor at the library's stream.
        EXPECT_FALSE(inside(v.data, c.au.data(), c.au.size()) || v.data == lib_main);
    }
    // Once a run: the same frame again warns no more.
    EXPECT_EQ(of(keep.take(c.codec, c.au.data(), c.au.size(), *out)), c.main);
    EXPECT_FALSE(keep.take(c.codec, c.au.data(), c.au.size(), *out).warn_mixed);

    // A new object has not warned yet, so it reports a mixed unit again. In this mode the view is
    // the library's main stream, whatever the case says in from.
    main_stream strip(true);
    const main_view s = strip.take(c.codec, c.au.data(), c.au.size(), *out);
    EXPECT_EQ(s.data, lib_main);
    EXPECT_EQ(of(s), c.stripped);
    EXPECT_EQ(of_pieces(s, c.au), c.stripped);
    EXPECT_EQ(s.warn_mixed, c.mixed);
}

// The names in the JSON file become test names, so they have to be unique and limited to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, MainStream, ::testing::ValuesIn(main_cases()),
                         [](const auto &p) { return p.param.name; });

// Behind a delimiter the library keeps exactly the SEI units it does not
// read as carriage: the predicate must agree with it on every unit, odd
// ones (type bytes at the unit's end, FF runs, escapes) included.
TEST(MainStream, CarriagePredicateReadsAsTheLibraryDoes) {
    parser_fixture lib;
    // The fixed seed makes each run test the same units, so a disagreement can be reproduced.
    std::mt19937 rnd(20);
    const std::uint8_t firsts[] = {0x00, 0x05, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
    const std::uint8_t seconds[] = {0x00, 0x01, 0x02, 0x80, 0xFF, 0xFB, 0x03};
    int carriage = 0, other = 0;
    for (codec_id codec : CODECS) {
        const int h = nal_header_len(codec);
        const bytes delimiter = codec == codec_id::h265 ? bytes{0x46, 0x01, 0x50} : bytes{0x09, 0xF0};
        const bytes slice = codec == codec_id::h265 ? bytes{0x02, 0x01, 0xD0} : bytes{0x41, 0x9A};
        for (int i = 0; i < 4000; ++i) {
            bytes raw = codec == codec_id::h265 ? bytes{0x4E, 0x01} : bytes{0x06};
            // 0 to 4 bytes follow the header, so units that end before, inside or right behind the
            // type and size bytes come up too.
            const auto n = rnd() % 5;
            if (n > 0) raw.push_back(firsts[rnd() % sizeof firsts]);
            if (n > 1) raw.push_back(seconds[rnd() % sizeof seconds]);
            // Starts at 2 because the first two bytes come from the tables. A little over a third
            // of these bytes are zero, which makes sequences that need escaping likely.
            for (unsigned k = 2; k < n; ++k) raw.push_back(static_cast<std::uint8_t>(rnd() % 3 == 0 ? 0 : rnd()));
            bytes unit = builder::escape(raw.data(), raw.size(), h);
            while (unit.size() > static_cast<std::size_t>(h) && unit.back() == 0) unit.pop_back();
            bytes au;
            builder::append_unit(au, delimiter);
            builder::append_unit(au, unit);
            builder::append_unit(au, slice);
            const auto units = find_nal_units(au.data(), au.size());
            // The trailing zeros were removed above because a reader would count them towards the
            // next start code; the unit tested would then differ from the one built.
            ASSERT_EQ(units.size(), 3u);
            const bool predicate = reads_as_carriage(codec, au.data() + units[1].header, units[1].size());
            bytes lib_main;
            (void)sorvel::test::stdout_of(
                [&] { lib_main = sorvel::test::slot_bytes(lib.process(codec, au), SORVEL_SLOT_MAIN); });
            // Delimiter and slice are kept, so a main stream shorter than the access unit means
            // that the library took the middle unit out as carriage.
            const bool library = lib_main.size() < au.size();
            ASSERT_EQ(predicate, library) << codec_name(codec) << " unit " << testing::PrintToString(unit);
            (library ? carriage : other)++;
        }
    }
    // Both answers came up often.
    EXPECT_GT(carriage, 1000);
    // Agreement would prove little if nearly all random units fell on one side, so both answers
    // need more than 1000 hits among the 4000 units made per codec.
    EXPECT_GT(other, 1000);
}

// A mixed unit is found behind messages of any coded size.
TEST(MainStream, MixedUnitFoundBehindLongMessages) {
    for (codec_id codec : CODECS) {
        const int h = nal_header_len(codec);
        bytes raw = codec == codec_id::h265 ? bytes{0x4E, 0x01} : bytes{0x06};
        raw.push_back(0x05);
        // 300 is coded as FF 2D, which is 255 + 45, so the size itself takes more than one byte.
        builder::append_ff_coded(raw, 300);
        // Escaping puts a 03 between pairs of zeros, 149 in all, so the 300 payload bytes take up
        // 449 in the unit. A search that skipped 300 escaped bytes would land inside the payload
        // and miss the message behind it.
        raw.insert(raw.end(), 300, 0); // zeros: escaped every two
        raw.push_back(0xFF);
        raw.push_back(0x00); // 255
        // Size 1, followed by a single payload byte and then the stop byte 0x80.
        raw.push_back(0x01);
        raw.push_back(0x41);
        raw.push_back(0x80);
        const bytes unit = builder::escape(raw.data(), raw.size(), h);
        EXPECT_TRUE(holds_carriage_behind_other(codec, unit.data(), unit.size()));
        // The first message has type 5, so the unit as a whole does not read as carriage although
        // a later message has type 255.
        EXPECT_FALSE(reads_as_carriage(codec, unit.data(), unit.size()));
        // The same unit cut inside the long payload holds none.
        EXPECT_FALSE(holds_carriage_behind_other(codec, unit.data(), 200));
    }
}

} // namespace
} // namespace sorvel::tool
