#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "reference_model.h"
#include "run_notes.h"
#include "sei/emulation.h"
#include "sei_builder.h"
#include "test_support.h"

namespace {

using sorvel::test::bytes;
using sorvel::test::hex;

struct unescape_case {
    std::int32_t hdr_len, limit;
    const char *unit;
    std::int32_t result;
    const char *result_bytes;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const unescape_case &c, std::ostream *os) { *os << "[" << c.unit << "] limit " << c.limit; }

class Unescape : public ::testing::TestWithParam<unescape_case> {};

// Units as the walk finds them, without start codes, so each runs to the
// end of what it is given.
TEST_P(Unescape, RemovesEmulationBytesAndTrimsTheStopByte) {
    const unescape_case &c = GetParam();
    const bytes unit = hex(c.unit);
    bytes dst(unit.size() + 1, 0xEE);
    sorvel::zero_runs runs;
    std::int32_t unit_size = -1;
    std::int32_t result = 0;
    const std::string printed = sorvel::test::stdout_of(
        [&] { result = sorvel::ebsp_to_rbsp(c.hdr_len, unit.data(), c.limit, dst.data(), &unit_size, &runs); });
    EXPECT_EQ(unit_size, c.limit);
    EXPECT_EQ(result, c.result);
    const bytes expected = hex(c.result_bytes);
    if (c.limit >= c.hdr_len) {
        EXPECT_EQ(bytes(dst.begin(), dst.begin() + static_cast<long>(expected.size())), expected);
    }
    EXPECT_EQ(printed, "") << "the walk decides what to say";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Unescape,
    ::testing::Values(unescape_case{1, 6, "06 00 00 03 01 80", 4, "06 00 00 01"},
                      unescape_case{1, 7, "06 00 00 00 03 01 80", 6, "06 00 00 00 03 01"},
                      unescape_case{1, 6, "06 00 00 03 03 80", 4, "06 00 00 03"},
                      unescape_case{1, 9, "06 00 00 03 00 00 03 01 80", 6, "06 00 00 00 00 01"},
                      unescape_case{2, 7, "4E 01 00 00 03 00 80", 5, "4E 01 00 00 00"},
                      unescape_case{1, 3, "06 FB 80", 2, "06 FB"}, unescape_case{1, 3, "06 FB 81", 3, "06 FB 80"},
                      unescape_case{1, 3, "06 FB 40", 3, "06 FB 00"}, unescape_case{1, 3, "06 FB 00", 3, "06 FB 00"},
                      unescape_case{1, 5, "06 FB 00 00 03", 4, "06 FB 00 00"},
                      unescape_case{1, 5, "06 00 00 00 03", 5, "06 00 00 00 02"}, unescape_case{1, 1, "06", 1, "06"},
                      unescape_case{1, 0, "06", 0, ""}, unescape_case{2, 1, "4E", 1, ""},
                      // The header is never examined: its zeros do not count.
                      unescape_case{2, 6, "4E 00 00 03 01 80", 5, "4E 00 00 03 01"}));

struct escape_case {
    std::int32_t hdr_len;
    const char *unit;
    const char *result_bytes;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const escape_case &c, std::ostream *os) { *os << "[" << c.unit << "]"; }

class Escape : public ::testing::TestWithParam<escape_case> {};

// Notes of every place a zero pair starts, as the unescape makes them.
void note_every_pair(const bytes &unit, sorvel::zero_runs &runs) {
    for (std::size_t i = 0; i + 1 < unit.size(); ++i)
        if (unit[i] == 0 && unit[i + 1] == 0) runs.note(static_cast<std::int32_t>(i));
}

// With the noted zero runs, and without them (the re-escape scans).
TEST_P(Escape, InsertsEmulationBytes) {
    const escape_case &c = GetParam();
    const bytes unit = hex(c.unit);
    const auto size = static_cast<std::int32_t>(unit.size());
    sorvel::test::run_notes listed(unit.size());
    note_every_pair(unit, listed.runs);
    const sorvel::zero_runs unlisted;
    for (const sorvel::zero_runs &runs : {std::cref(listed.runs), std::cref(unlisted)}) {
        bytes dst(unit.size() * 2 + 2, 0xEE);
        const std::int32_t result = sorvel::rbsp_to_ebsp(dst.data(), unit.data(), size, c.hdr_len, runs, 0);
        const bytes expected = hex(c.result_bytes);
        ASSERT_EQ(result, static_cast<std::int32_t>(expected.size())) << runs.complete;
        EXPECT_EQ(bytes(dst.begin(), dst.begin() + result), expected) << runs.complete;
        EXPECT_EQ(dst[static_cast<std::size_t>(result)], 0xEE) << "wrote past the result";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Escape,
                         ::testing::Values(escape_case{2, "41 9A 00 00 01", "41 9A 00 00 03 01"},
                                           escape_case{2, "41 9A 00 00 04 00 00 03", "41 9A 00 00 04 00 00 03 03"},
                                           escape_case{2, "41 9A 00 00 00 00 00 00", "41 9A 00 00 03 00 00 03 00 00"},
                                           escape_case{2, "41 9A 00 00 03 00", "41 9A 00 00 03 03 00"},
                                           escape_case{2, "41 9A 21 00 00", "41 9A 21 00 00"},
                                           escape_case{2, "41 9A 00 00 00 00", "41 9A 00 00 03 00 00"},
                                           escape_case{2, "41 9A", "41 9A"}, escape_case{2, "41", "41"},
                                           escape_case{2, "", ""},
                                           // H.264 units are escaped from the end of their one-byte header.
                                           escape_case{1, "41 00 00 01", "41 00 00 03 01"},
                                           escape_case{1, "41 9A 00 00 01", "41 9A 00 00 03 01"},
                                           escape_case{1, "41 00 00 00 00", "41 00 00 03 00 00"},
                                           // The header's own zeros never count.
                                           escape_case{2, "00 00 00 01", "00 00 00 01"},
                                           escape_case{1, "00 00 00 01", "00 00 00 03 01"}));

// The fast routines against the byte-by-byte ones, on inputs rich in zeros.
TEST(EmulationAgainstReference, RandomUnits) {
    std::mt19937 rng(1234);
    for (int iter = 0; iter < 20000; ++iter) {
        // Short units take the byte loop of the re-escape, longer ones the
        // notes or the scan.
        const std::size_t size = iter % 4 == 0 ? 64 + rng() % 200 : rng() % 64;
        bytes unit(size);
        for (auto &b : unit) {
            const unsigned r = rng() % 8;
            b = static_cast<std::uint8_t>(r < 4 ? 0 : r < 6 ? rng() % 4 : rng() % 256);
        }
        if (!unit.empty() && unit[0] == 0) unit[0] = 0x06; // a unit's first byte
        const std::int32_t hdr = sorvel::tool::nal_header_len(sorvel::tool::CODECS[rng() % 2]);
        const auto n = static_cast<std::int32_t>(size);

        // The unit ends where a start code begins, if one lies inside.
        bytes fast(size + 1), slow = unit;
        slow.push_back(0);
        sorvel::test::run_notes notes(size);
        std::int32_t unit_size = 0;
        const std::int32_t rf = sorvel::ebsp_to_rbsp(hdr, unit.data(), n, fast.data(), &unit_size, &notes.runs);
        ASSERT_EQ(unit_size, sorvel::reference::unit_end(unit.data(), 0, n));
        std::string log;
        const std::int32_t rs = sorvel::reference::ebsp_to_rbsp(hdr, unit_size, slow.data(), log);
        ASSERT_EQ(rf, rs);
        if (rs >= hdr) {
            ASSERT_EQ(bytes(fast.begin(), fast.begin() + rf), bytes(slow.begin(), slow.begin() + rs));
        }

        bytes ef(size * 2 + 2), es = unit;
        es.resize(size * 2 + 2);
        bytes scratch(size + 1);
        sorvel::test::run_notes listed(size);
        note_every_pair(unit, listed.runs);
        const sorvel::zero_runs unlisted;
        const std::int32_t gs = sorvel::reference::rbsp_to_ebsp(es.data(), n, scratch.data(), hdr);
        for (const sorvel::zero_runs &runs : {std::cref(listed.runs), std::cref(unlisted)}) {
            const std::int32_t gf = sorvel::rbsp_to_ebsp(ef.data(), unit.data(), n, hdr, runs, 0);
            ASSERT_EQ(gf, gs);
            ASSERT_EQ(bytes(ef.begin(), ef.begin() + gf), bytes(es.begin(), es.begin() + gs));
            ASSERT_LE(gf, n + std::max(0, (n - hdr - 1) / 2)) << "growth bound";
        }
    }
}

// The message loop's re-escape of tiny payloads, which reads ahead and
// writes past its result where the unit leaves room: every length up to the
// vector's 16 bytes and past it, runs of every length, against the
// byte-by-byte model.
TEST(EmulationAgainstReference, SmallPayloadsWithRoom) {
    std::mt19937 rng(4321);
    for (int iter = 0; iter < 40000; ++iter) {
        const std::int32_t hdr = sorvel::tool::nal_header_len(sorvel::tool::CODECS[iter % 2]);
        const auto n = static_cast<std::int32_t>(rng() % (sorvel::SMALL_PAYLOAD + hdr + 1));
        bytes unit(static_cast<std::size_t>(n) + sorvel::SMALL_READ_ROOM);
        for (auto &b : unit) {
            const unsigned r = rng() % 8;
            b = static_cast<std::uint8_t>(r < 5 ? 0 : r < 7 ? rng() % 5 : rng() % 256);
        }
        bytes slow(unit.begin(), unit.begin() + n), scratch(static_cast<std::size_t>(n) + 1);
        slow.resize(static_cast<std::size_t>(n) * 2 + 2);
        const std::int32_t want = sorvel::reference::rbsp_to_ebsp(slow.data(), n, scratch.data(), hdr);
        bytes fast(static_cast<std::size_t>(want) + sorvel::SMALL_WRITE_ROOM); // exactly the room: ASan sees more
        const std::int32_t got =
            sorvel::rbsp_to_ebsp_small(fast.data(), unit.data(), n, hdr, static_cast<std::int32_t>(unit.size()));
        ASSERT_EQ(got, want) << iter;
        ASSERT_EQ(bytes(fast.begin(), fast.begin() + got), bytes(slow.begin(), slow.begin() + want)) << iter;
        ASSERT_LE(static_cast<std::size_t>(got), static_cast<std::size_t>(n) + (n - hdr) / 2 + 1) << "growth bound";
    }
}

// Runs of zeros longer than the unescape's 64-byte window, starting
// anywhere in it: a window may hold nothing but zeros.
TEST(EmulationAgainstReference, RunsLongerThanAWindow) {
    for (std::int32_t hdr : {1, 2}) {
        for (std::size_t lead = 1; lead < 70; lead += 3) {
            for (std::size_t run :
                 {std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{130}, std::size_t{200}}) {
                for (const std::uint8_t after : {std::uint8_t{0x03}, std::uint8_t{0x01}, std::uint8_t{0x45}}) {
                    bytes unit(lead, 0x5A);
                    unit[0] = 0x06;
                    unit.insert(unit.end(), run, 0x00);
                    unit.insert(unit.end(), {after, 0x77, 0x00, 0x00, 0x03, 0x02, 0x80});
                    unit.resize(unit.size() + 70, 0x6C);
                    const auto n = static_cast<std::int32_t>(unit.size());
                    bytes fast(unit.size() + 1), slow = unit;
                    slow.push_back(0);
                    sorvel::test::run_notes notes(unit.size());
                    std::int32_t unit_size = 0;
                    const std::int32_t rf =
                        sorvel::ebsp_to_rbsp(hdr, unit.data(), n, fast.data(), &unit_size, &notes.runs);
                    ASSERT_EQ(unit_size, sorvel::reference::unit_end(unit.data(), 0, n)) << lead << " " << run;
                    std::string log;
                    const std::int32_t rs = sorvel::reference::ebsp_to_rbsp(hdr, unit_size, slow.data(), log);
                    ASSERT_EQ(rf, rs) << lead << " " << run;
                    if (rs < hdr) continue; // shorter than its header: nothing written
                    ASSERT_EQ(bytes(fast.begin(), fast.begin() + rf), bytes(slow.begin(), slow.begin() + rs))
                        << lead << " " << run;
                }
            }
        }
    }
}

// The map of a unit escaped the standard way, and its refusal of every
// other unit, against the byte-by-byte model: the unit's end, each byte's
// bit, the count, and the step over unescaped bytes.
::testing::AssertionResult maps_like_the_reference(std::int32_t hdr, const bytes &data) {
    const auto n = static_cast<std::int32_t>(data.size());
    std::vector<std::uint64_t> words(sorvel::escape_map_words(data.size()));
    sorvel::escape_map map;
    const bool mapped = sorvel::map_escaped_unit(hdr, data.data(), n, words.data(), &map);
    const auto want = sorvel::reference::standard_escaping(hdr, data.data(), n);
    if (mapped != want.has_value()) return ::testing::AssertionFailure() << "mapped " << mapped;
    if (!mapped) return ::testing::AssertionSuccess();
    if (map.unit_size != want->unit_size) return ::testing::AssertionFailure() << "unit size " << map.unit_size;
    if (map.count != static_cast<std::int32_t>(want->at.size())) return ::testing::AssertionFailure() << "count";
    std::vector<bool> escape(data.size() + 64);
    for (const std::int32_t at : want->at) escape[static_cast<std::size_t>(at)] = true;
    for (std::int32_t q = 0; q < map.unit_size; ++q)
        if (map.at(q) != escape[static_cast<std::size_t>(q)]) return ::testing::AssertionFailure() << "bit " << q;
    // Windows and short steps from many starts, every offset in a word among
    // them; long steps from the unit's first byte.
    for (std::int32_t q = 0; q < map.unit_size; q += 1 + q % 11) {
        std::uint64_t window = 0;
        for (std::int32_t k = 0; k < 64 && q + k < map.unit_size; ++k)
            window |= std::uint64_t{escape[static_cast<std::size_t>(q + k)]} << k;
        const std::int32_t inside = std::min(64, map.unit_size - q);
        const std::uint64_t mask = inside == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << inside) - 1;
        if ((map.window(q) & mask) != window) return ::testing::AssertionFailure() << "window " << q;
    }
    for (std::int32_t s = 0; s < map.unit_size; s += 1 + s % 23) {
        if (escape[static_cast<std::size_t>(s)]) continue;
        std::int32_t e = s, kept = 0;
        for (std::int32_t k = 1; k <= 80 && s + k <= map.unit_size - 1; ++k) {
            if (!escape[static_cast<std::size_t>(s + k - 1)]) ++kept;
            if (escape[static_cast<std::size_t>(s + k - 1)]) continue;
            e = s + k;
            if (map.skip(s, kept) != e) return ::testing::AssertionFailure() << "skip " << s << " " << kept;
        }
    }
    for (std::int32_t k = 1, kept = 0; k <= map.unit_size - 1; ++k) {
        if (escape[static_cast<std::size_t>(k - 1)]) continue;
        ++kept;
        if (k % 37 == 0 && map.skip(0, kept) != k) return ::testing::AssertionFailure() << "long skip " << kept;
    }
    return ::testing::AssertionSuccess();
}

// Units escaped the standard way from random bytes dense with zeros, then
// some of them spoiled (a byte of 3 or less, a byte gone, a start code, the
// stop byte changed), with a start code and more bytes after some.
TEST(EscapeMap, MatchesTheReferenceOnRandomUnits) {
    std::mt19937 rng(2718);
    for (int iter = 0; iter < 10000; ++iter) {
        const std::int32_t hdr = sorvel::tool::nal_header_len(sorvel::tool::CODECS[iter % 2]);
        bytes raw(1 + rng() % (iter % 50 == 0 ? 2000 : 200));
        const auto zeros = static_cast<unsigned>(rng() % 90);
        for (auto &b : raw) {
            const auto r = static_cast<unsigned>(rng() % 100);
            b = static_cast<std::uint8_t>(r < zeros ? 0 : r < zeros + 5 ? rng() % 4 : rng() % 256);
        }
        for (std::int32_t i = 0; i < hdr && i < static_cast<std::int32_t>(raw.size()); ++i)
            if (rng() % 20 != 0) raw[static_cast<std::size_t>(i)] |= 0x40;
        raw.push_back(0x80);
        bytes data = sorvel::builder::escape(raw.data(), raw.size(), hdr);
        if (data[0] == 0) data[0] = 0x06; // a unit's first byte
        for (auto spoil = static_cast<unsigned>(rng() % 4); spoil-- > 0 && iter % 2 == 0;) {
            const std::size_t at = rng() % data.size();
            switch (rng() % 4) {
            case 0:
                data[at] = static_cast<std::uint8_t>(rng() % 4);
                break;
            case 1:
                if (at > 0) data.erase(data.begin() + static_cast<long>(at));
                break;
            case 2:
                data.insert(data.begin() + static_cast<long>(at), {0x00, 0x00, 0x01});
                break;
            default:
                data.back() = static_cast<std::uint8_t>(rng());
                break;
            }
        }
        if (rng() % 2 == 0) {
            const bytes next = hex(rng() % 2 == 0 ? "00 00 01 65 88 00 00 03" : "00 00 00 01 41");
            data.insert(data.end(), next.begin(), next.end());
        }
        ASSERT_TRUE(maps_like_the_reference(hdr, data)) << iter;
    }
}

// The SEI units of real streams and of real frames muxed as carriage.
TEST(EscapeMap, MatchesTheReferenceOnRealUnits) {
    struct stream {
        const char *path;
        sorvel::tool::codec_id codec;
    };
    for (const stream &s : {stream{"thirdparty/h264/jm_1080p_allslice.264", sorvel::tool::codec_id::h264},
                            stream{"thirdparty/h264/test-25fps.h264", sorvel::tool::codec_id::h264},
                            stream{"thirdparty/h265/counter.hvc", sorvel::tool::codec_id::h265}}) {
        const std::int32_t hdr = sorvel::tool::nal_header_len(s.codec);
        const auto aus =
            sorvel::test::split_access_units(sorvel::test::read_file(sorvel::test::data_path(s.path)), s.codec);
        ASSERT_FALSE(aus.empty()) << s.path;
        for (std::size_t i = 0; i < aus.size() && i < 12; ++i) {
            std::vector<bytes> messages;
            for (const bytes &unit : sorvel::test::nal_units(aus[(i + 1) % aus.size()]))
                messages.push_back(sorvel::builder::embedded_message(255, unit, s.codec));
            bytes carriage = sorvel::builder::sei_unit(s.codec, messages);
            ASSERT_TRUE(maps_like_the_reference(hdr, carriage)) << s.path << " AU " << i;
            carriage.insert(carriage.end(), aus[i].begin(), aus[i].end());
            ASSERT_TRUE(maps_like_the_reference(hdr, carriage)) << s.path << " muxed AU " << i;
            for (const bytes &unit : sorvel::test::nal_units(aus[i]))
                ASSERT_TRUE(maps_like_the_reference(hdr, unit)) << s.path << " unit of AU " << i;
        }
    }
}

} // namespace
