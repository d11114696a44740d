// split(mux(x)) == x for any main access unit, embedded access unit and
// description, both codecs, every aud mode: the embedded units byte for byte
// (in the form the parser gives every unit back: standard escapes, trailing
// zeros gone, 00 00 00 01 where type 255 cannot keep the start code), the
// description equal, the main stream equal under the tools' split rule.
// Bounded: RC_PARAMS (seed, max_success) comes from the test's environment.
// Shrunk failures stay as fixtures in tests/data/mux_regressions.jsonl.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "annexb_reader.h"
#include "desc_jsonl.h"
#include "main_stream.h"
#include "muxer.h"
#include "sei_builder.h"
#include "sorvel.h"
#include "test_support.h"

namespace sorvel::tool {
namespace {

using sorvel::test::bytes;
using sorvel::test::hex;

// One input for round_trip, filled by the generators in the property and by the fixture lines in
// the regression test. An absent desc and a desc without rows are different cases: the first must
// come back as no description, the second as one that is present and empty.
struct mux_case {
    codec_id codec = codec_id::h264;
    aud_mode aud = aud_mode::automatic;
    bytes main, embedded;
    std::optional<builder::description> desc;
};

std::string hex_of(const bytes &b) {
    static const char *digits = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i > 0) s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// The embedded access unit as the parser gives it back.
bytes expected_embedded(codec_id codec, const bytes &emb) {
    // Builds the expectation from the input alone, unit by unit, so the muxer's output has no part
    // in it. An input without units gives an empty result, which round_trip also uses to decide
    // whether the slot may be marked valid.
    const int h = nal_header_len(codec);
    bytes out;
    for (const nal_unit &u : find_nal_units(emb.data(), emb.size())) {
        // Trailing zeros are cut, but not into the header. A unit shorter than its header, such as
        // a one-byte H.265 unit, skips the loop and keeps its size.
        std::size_t end = u.end;
        while (end > u.header + static_cast<std::size_t>(h) && emb[end - 1] == 0) --end;
        const std::size_t size = end - u.header;
        // The start code stays three bytes long only if it had three and the first bit behind the
        // header is clear. 00 00 01 65 11 keeps its form; 00 00 01 65 88 comes back with four, and
        // so does a four-byte code ahead of 0x11. A unit with nothing behind its header has no
        // such bit and gets four.
        std::size_t sc = 4;
        if (size > static_cast<std::size_t>(h)) {
            const std::size_t implied = (emb[u.header + h] & 0x80) != 0 ? 4 : 3;
            if (implied == u.start_code_len()) sc = implied;
        }
        // Taking the escapes out and coding them again gives the standard form, so odd escapes
        // from escaped_unit are expected back normalised while standard ones stay as they were.
        const bytes raw = builder::unescape(emb.data() + u.header, size, h);
        const bytes unit = builder::escape(raw.data(), raw.size(), h);
        builder::append_unit(out, unit, static_cast<int>(sc));
    }
    return out;
}

// Mux, split with the library and the main stream rule, compare.
::testing::AssertionResult round_trip(const mux_case &c) {
    // A new muxer for each call keeps cases independent: no delimiter or stream state carries
    // over, so a shrunk case fails the same way alone.
    muxer m(c.codec, c.aud);
    sorvel_mux_result r{};
    const std::int32_t st = m.process(c.main.data(), c.main.size(), c.embedded.data(), c.embedded.size(),
                                      c.desc ? &*c.desc : nullptr, r);
    if (st != SORVEL_MUX_OK) return ::testing::AssertionFailure() << "mux returned " << st;
    const bytes muxed(r.data, r.data + r.size);
    // Static, so one object serves all calls and still holds the previous case's result, with
    // pointers into a parser now closed. Read nothing from it before the status check below has
    // passed.
    static sorvel_out out;
    // The result's bytes belong to the parser: it lives to the end.
    const std::unique_ptr<sorvel_parser, decltype(&sorvel_parse_close)> p(sorvel_parse_open(), sorvel_parse_close);
    const sorvel_frame f{codec_value(c.codec), muxed.data(), static_cast<std::int32_t>(muxed.size())};
    const std::int32_t ps = sorvel_parse_process(p.get(), &f, &out);
    if (ps != SORVEL_OK) return ::testing::AssertionFailure() << "parse returned " << ps;
    const bytes emb = sorvel::test::slot_bytes(out, SORVEL_SLOT_EMBEDDED);
    const bytes want_emb = expected_embedded(c.codec, c.embedded);
    if (emb != want_emb) {
        return ::testing::AssertionFailure() << "embedded\n  got  " << hex_of(emb) << "\n  want " << hex_of(want_emb)
                                             << "\n  mux  " << hex_of(muxed);
    }
    // The flag is checked in both directions: it must be set when units are expected and clear
    // when there are none.
    if ((out.frame_valid[SORVEL_SLOT_EMBEDDED] != 0) != !want_emb.empty()) {
        return ::testing::AssertionFailure() << "frame_valid[1] " << int(out.frame_valid[SORVEL_SLOT_EMBEDDED]);
    }
    builder::description back;
    const bool has_desc = desc_from_out(out, back);
    if (has_desc != c.desc.has_value()) return ::testing::AssertionFailure() << "description present " << has_desc;
    if (c.desc) {
        builder::description want = *c.desc;
        // Without desc_ext the last two columns are not expected back, though gen_desc fills them
        // anyway. A row 1 2 3 4 7 9 is then compared as 1 2 3 4 0 0.
        if (want.desc_ext == 0) {
            for (auto &row : want.rows) row[4] = row[5] = 0;
        }
        if (back.channel_num != want.channel_num || back.desc_ext != want.desc_ext ||
            back.desc_param != want.desc_param || back.rows != want.rows) {
            return ::testing::AssertionFailure() << "description differs";
        }
    }
    main_stream rule;
    const main_view v = rule.take(c.codec, muxed.data(), muxed.size(), out);
    // The main stream must come back byte for byte, its start codes included, behind the delimiter
    // the muxer put in front. With none inserted delimiter_size is 0 and this prefix is empty.
    bytes want_main(r.data, r.data + r.delimiter_size);
    want_main.insert(want_main.end(), c.main.begin(), c.main.end());
    const bytes got_main(v.data, v.data + v.size);
    if (got_main != want_main) {
        return ::testing::AssertionFailure() << "main\n  got  " << hex_of(got_main) << "\n  want "
                                             << hex_of(want_main) << "\n  mux  " << hex_of(muxed);
    }
    // Only the always mode may insert, and only where no delimiter was kept; automatic and never
    // must both report none. The size is start code, header and one payload byte: 4 + 1 + 1 = 6
    // for H.264, 4 + 2 + 1 = 7 for H.265.
    const bool inserted_wanted = c.aud == aud_mode::always && r.delimiter_kept == 0;
    if (r.delimiter_inserted != (inserted_wanted ? 1 : 0) || r.delimiter_size != (inserted_wanted ? 4U + nal_header_len(c.codec) + 1U : 0U)) {
        return ::testing::AssertionFailure() << "delimiter " << int(r.delimiter_inserted) << " " << r.delimiter_size;
    }
    return ::testing::AssertionSuccess();
}

// --- generators ---

// Bytes biased to zeros and the small values around them, so that start
// code look-alikes and escape patterns come up all the time.
bytes payload(std::size_t n, std::uint32_t seed, int zero_weight) {
    // The bytes depend on the seed and weight alone, so RapidCheck can replay and shrink a case
    // through a few numbers. With zero_weight 5, draws 0 to 4 of 16 give 0, draws 5 to 7 give 1 to
    // 3, and the rest give a random byte.
    std::mt19937 rnd(seed);
    bytes b(n);
    for (auto &x : b) {
        const int r = static_cast<int>(rnd() % 16);
        x = static_cast<std::uint8_t>(r < zero_weight ? 0 : r < zero_weight + 3 ? r - zero_weight + 1 : rnd() % 256);
    }
    return b;
}

// Upper bounds are exclusive. Length 0 leaves a bare header, 250 to 599 crosses 255 and 510, where
// a message's size takes one more FF byte, and 64 KiB needs a long run of them.
rc::Gen<std::size_t> unit_length() {
    return rc::gen::weightedOneOf<std::size_t>({
        {12, rc::gen::inRange<std::size_t>(0, 40)},
        {3, rc::gen::just<std::size_t>(0)},
        {1, rc::gen::inRange<std::size_t>(250, 600)},
        {1, rc::gen::just<std::size_t>(64 * 1024)},
    });
}

// Drawing with * works only while a property runs, so this and the generators below cannot be
// called from a plain TEST.
bytes gen_body(std::size_t n) {
    const auto seed = *rc::gen::arbitrary<std::uint32_t>();
    const int zeros = *rc::gen::inRange(0, 9);
    return payload(n, seed, zeros);
}

// Four zeros put a spare zero byte ahead of a four-byte start code.
void append_start_code(bytes &out) {
    const int zeros = *rc::gen::weightedElement<int>({{4, 2}, {4, 3}, {1, 4}});
    out.insert(out.end(), static_cast<std::size_t>(zeros), 0x00);
    out.push_back(0x01);
}

// An escaped unit from a header and a body, now and then with escapes an
// encoder would not write.
bytes escaped_unit(codec_id codec, bytes header, const bytes &body) {
    const int h = nal_header_len(codec);
    bytes raw = std::move(header);
    raw.insert(raw.end(), body.begin(), body.end());
    bytes unit = builder::escape(raw.data(), raw.size(), h);
    // The extra bytes go in after escape has run; put into raw, they would be escaped themselves
    // and the odd pattern lost.
    switch (*rc::gen::weightedElement<int>({{8, 0}, {1, 1}, {1, 2}})) {
    case 1: unit.insert(unit.end(), {0x00, 0x00, 0x03}); break;             // an escape ending the unit
    case 2: unit.insert(unit.end(), {0x00, 0x00, 0x03, 0x44, 0x11}); break; // one ahead of a high byte
    default: break;
    }
    return unit;
}

bytes gen_header(codec_id codec) {
    if (codec == codec_id::h264) return {*rc::gen::inRange<std::uint8_t>(1, 0x80)};
    const auto first = *rc::gen::inRange<std::uint8_t>(0, 0x80);
    const auto tid = *rc::gen::inRange<std::uint8_t>(1, 8);
    // A zero first byte takes a second one that ends the start code's zeros.
    return {first, tid};
}

bytes gen_embedded(codec_id codec) {
    bytes emb;
    const int units = *rc::gen::weightedElement<int>({{2, 0}, {6, 1}, {4, 3}, {1, 8}});
    for (int k = 0; k < units; ++k) {
        append_start_code(emb);
        const std::size_t n = *unit_length();
        bytes header = gen_header(codec);
        // One H.265 unit in ten loses its second header byte. With an empty body it is shorter
        // than a header; otherwise the first body byte takes that place.
        if (codec == codec_id::h265 && *rc::gen::weightedElement<int>({{9, 0}, {1, 1}})) header.resize(1);
        // A lone zero byte would merge with the zeros of a start code, so it is replaced.
        if (header.size() == 1 && codec == codec_id::h265 && header[0] == 0) header[0] = 0x26;
        const bytes unit = escaped_unit(codec, header, gen_body(n));
        emb.insert(emb.end(), unit.begin(), unit.end());
    }
    // With no units drawn this leaves just 00 00, an input that is not empty yet holds no start
    // code.
    if (*rc::gen::weightedElement<int>({{6, 0}, {1, 1}})) emb.insert(emb.end(), {0x00, 0x00}); // trailing zeros
    return emb;
}

bytes unit_of_type(codec_id codec, int type, std::uint8_t tid_plus1) {
    if (codec == codec_id::h264) return {static_cast<std::uint8_t>((type == 6 || type == 9 ? 0x00 : 0x60) | type)};
    return {static_cast<std::uint8_t>(type << 1), tid_plus1};
}

// Delimiter, parameter sets and SEI units of other payload types where
// streams have them, then slices (a first one with its first bit set).
bytes gen_main(codec_id codec) {
    const bool h265 = codec == codec_id::h265;
    const auto tid_plus1 = *rc::gen::inRange<std::uint8_t>(1, 4);
    bytes au;
    const auto add = [&](int type, const bytes &body) {
        append_start_code(au);
        bytes header = unit_of_type(codec, type, tid_plus1);
        bytes raw = header;
        raw.insert(raw.end(), body.begin(), body.end());
        const bytes u = builder::escape(raw.data(), raw.size(), nal_header_len(codec));
        au.insert(au.end(), u.begin(), u.end());
    };
    // An added unit must not end in zero, or its tail could be read as part of the next start
    // code. 12 00 becomes 12 00 80, and an empty body becomes 80.
    const auto nonzero_end = [](bytes b) {
        if (b.empty() || b.back() == 0) b.push_back(0x80);
        return b;
    };
    if (*rc::gen::arbitrary<bool>()) add(h265 ? 35 : 9, {static_cast<std::uint8_t>(h265 ? 0x50 : 0xF0)});
    if (*rc::gen::arbitrary<bool>()) {
        if (h265) add(32, nonzero_end(gen_body(*rc::gen::inRange<std::size_t>(1, 20))));
        add(h265 ? 33 : 7, nonzero_end(gen_body(*rc::gen::inRange<std::size_t>(1, 20))));
        add(h265 ? 34 : 8, nonzero_end(gen_body(*rc::gen::inRange<std::size_t>(1, 8))));
    }
    const int own_sei = *rc::gen::inRange(0, 3);
    // Types stop at 249, below the 251 to 255 under which the carriage tests embed units, so the
    // main stream's own SEI must stay in it.
    for (int k = 0; k < own_sei; ++k) {
        // Payload type 0 to 249 first, a stop byte last.
        bytes body{*rc::gen::inRange<std::uint8_t>(0, 250)};
        const bytes rest = gen_body(*rc::gen::inRange<std::size_t>(0, 12));
        // At most 11 bytes follow, so the size fits one byte with no FF ahead of it.
        body.push_back(static_cast<std::uint8_t>(rest.size()));
        body.insert(body.end(), rest.begin(), rest.end());
        body.push_back(0x80);
        add(h265 ? 39 : 6, body);
    }
    const int slices = *rc::gen::inRange(1, 4);
    for (int k = 0; k < slices; ++k) {
        const int type = h265 ? *rc::gen::element(1, 19, 21) : *rc::gen::element(1, 5);
        // A set first bit marks the first slice of a picture in both codecs. Later slices take
        // 0x01 to 0x7F, so the access unit stays a single picture.
        bytes body{static_cast<std::uint8_t>(k == 0 ? 0x80 | *rc::gen::inRange(0, 0x80) : *rc::gen::inRange(1, 0x80))};
        const bytes rest = gen_body(*rc::gen::inRange<std::size_t>(0, 60));
        body.insert(body.end(), rest.begin(), rest.end());
        add(type, nonzero_end(body));
    }
    return au;
}

std::optional<builder::description> gen_desc() {
    if (*rc::gen::weightedElement<int>({{1, 0}, {2, 1}}) == 0) return std::nullopt;
    builder::description d;
    d.channel_num = 1;
    // Zero is listed twice, so half of the descriptions come without the extension.
    d.desc_ext = *rc::gen::element<std::uint8_t>(0, 0, 1, 0x5A);
    d.desc_param = *rc::gen::arbitrary<std::uint8_t>();
    const auto n = *rc::gen::weightedOneOf<std::size_t>(
        {{4, rc::gen::inRange<std::size_t>(0, 8)}, {1, rc::gen::inRange<std::size_t>(8, 256)}});
    std::mt19937 rnd(*rc::gen::arbitrary<std::uint32_t>());
    for (std::size_t i = 0; i < n; ++i) {
        std::array<std::uint16_t, 6> row{};
        for (int c = 0; c < 6; ++c) {
            const auto v = static_cast<std::uint16_t>(rnd() % 4 == 0 ? rnd() % 4 : rnd());
            // The last two columns hold eight bits: 0x1234 is cut to 0x34 there and kept whole in
            // the first four.
            row[c] = c < 4 ? v : static_cast<std::uint16_t>(v & 0xFF);
        }
        d.rows.push_back(row);
    }
    return d;
}

RC_GTEST_PROP(MuxRoundTrip, SplitGivesBackWhatWasMuxed, ()) {
    mux_case c;
    c.codec = *rc::gen::element(codec_id::h264, codec_id::h265);
    c.aud = *rc::gen::element(aud_mode::automatic, aud_mode::always, aud_mode::never);
    c.main = gen_main(c.codec);
    c.embedded = gen_embedded(c.codec);
    c.desc = gen_desc();
    RC_ASSERT(round_trip(c));
}

// Cases kept from shrunk failures and from bugs found by hand.
TEST(MuxRoundTrip, Regressions) {
    std::ifstream in(sorvel::test::data_path("mux_regressions.jsonl"));
    ASSERT_TRUE(in) << "no mux_regressions.jsonl";
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const auto j = nlohmann::json::parse(line);
        mux_case c;
        c.codec = j.at("codec") == "h265" ? codec_id::h265 : codec_id::h264;
        // The mode is not read from the fixture: each line runs under all three, so a case found
        // in one guards the others too.
        for (aud_mode aud : {aud_mode::automatic, aud_mode::always, aud_mode::never}) {
            c.aud = aud;
            c.main = hex(j.at("main").get<std::string>());
            c.embedded = hex(j.at("embedded").get<std::string>());
            if (j.contains("desc")) {
                builder::description d;
                d.channel_num = 1;
                d.desc_ext = j["desc"].at("desc_ext").get<std::uint8_t>();
                d.desc_param = j["desc"].at("desc_param").get<std::uint8_t>();
                for (const auto &row : j["desc"].at("rows")) {
                    std::array<std::uint16_t, 6> r{};
                    // Short rows are filled up with zeros, and values past the sixth are dropped.
                    for (std::size_t k = 0; k < row.size() && k < 6; ++k) r[k] = row[k].get<std::uint16_t>();
                    d.rows.push_back(r);
                }
                c.desc = d;
            }
            EXPECT_TRUE(round_trip(c)) << j.at("name").get<std::string>();
        }
        ++n;
    }
    // Counts fixture lines, not runs, so an emptied or cut file fails instead of passing with
    // nothing tested.
    EXPECT_GE(n, 4);
}

} // namespace
} // namespace sorvel::tool
