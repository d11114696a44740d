// The block scanner behind start codes and emulation prevention, and frames
// dense with zero runs, where its blocks and their edges matter most.
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/zero_pair.h"
#include "reference_model.h"
#include "run_notes.h"
#include "sei/emulation.h"
#include "sei_builder.h"
#include "test_support.h"

namespace {

namespace build = sorvel::builder;
using sorvel::test::bytes;
using sorvel::tool::codec_id;
using sorvel::tool::nal_header_len;

std::int32_t naive_pair(const bytes &d, std::int32_t from, std::int32_t end) {
    for (std::int32_t i = from; i + 1 < end; ++i)
        if (d[i] == 0 && d[i + 1] == 0) return i;
    return end;
}

bytes random_bytes(std::mt19937 &rng, std::size_t n, unsigned zero_percent) {
    bytes d(n);
    for (auto &b : d) b = rng() % 100 < zero_percent ? 0 : static_cast<std::uint8_t>(1 + rng() % 255);
    return d;
}

// The block skips this CPU has: none, AVX2, AVX-512BW.
struct scan_width {
    bool wide, widest;
};
std::vector<scan_width> scan_widths() {
    std::vector<scan_width> w{{false, false}};
    if (sorvel::cpu_has_avx2()) w.push_back({true, false});
    if (sorvel::cpu_has_avx2() && sorvel::cpu_has_avx512bw()) w.push_back({true, true});
    return w;
}

// What a block skip returns, byte by byte: the first block start from
// `from` on, in steps of 64, whose 64 bytes and the one after hold a pair,
// or the first with at most 64 bytes left.
std::int32_t naive_block_skip(const bytes &d, std::int32_t from, std::int32_t end) {
    for (; end - from > sorvel::ZERO_PAIR_BLOCK; from += sorvel::ZERO_PAIR_BLOCK)
        for (std::int32_t i = from; i < from + sorvel::ZERO_PAIR_BLOCK; ++i)
            if (d[i] == 0 && d[i + 1] == 0) return from;
    return from;
}

// Pairs at every place around the block edges and the two-block steps, ends
// just past one or two blocks, each skip against the byte loop.
TEST(ZeroPairScanner, BlockSkipsStopWhereTheByteLoopDoes) {
    if (!sorvel::cpu_has_avx2()) GTEST_SKIP() << "this CPU has no AVX2: no block skip to test";
    const bool avx512 = sorvel::cpu_has_avx512bw();
    std::mt19937 rng(17);
    for (const std::int32_t size : {64, 65, 128, 129, 130, 192, 193, 256, 257, 1000}) {
        for (std::int32_t at = -1; at + 1 < size; ++at) {
            for (const std::int32_t from : {0, 1, 63}) {
                if (from >= size) continue;
                bytes d(static_cast<std::size_t>(size));
                for (auto &b : d) b = static_cast<std::uint8_t>(rng() % 2 == 0 ? 0 : 1 + rng() % 255);
                for (std::size_t i = 1; i < d.size(); ++i)
                    if (d[i] == 0 && d[i - 1] == 0) d[i] = 0x5A; // no pair but the one placed
                if (at >= 0) d[static_cast<std::size_t>(at)] = d[static_cast<std::size_t>(at) + 1] = 0;
                const std::int32_t want = naive_block_skip(d, from, size);
                ASSERT_EQ(sorvel::skip_pairless_blocks_avx2(d.data(), from, size), want)
                    << "avx2 size " << size << " pair " << at << " from " << from;
                if (avx512) {
                    ASSERT_EQ(sorvel::skip_pairless_blocks_avx512(d.data(), from, size), want)
                        << "avx512 size " << size << " pair " << at << " from " << from;
                }
            }
        }
    }
}

// Every pair, in order, from every start, across the 64-byte block edges.
TEST(ZeroPairScanner, FindsEveryPairInOrderLikeAByteLoop) {
    std::mt19937 rng(7);
    for (const auto [wide, widest] : scan_widths()) {
        for (const unsigned density : {0u, 1u, 10u, 50u, 90u}) {
            for (int iter = 0; iter < 60; ++iter) {
                const bytes d = random_bytes(rng, rng() % 700, density);
                const auto n = static_cast<std::int32_t>(d.size());
                for (std::int32_t from = 0; from <= n; from += 1 + static_cast<std::int32_t>(rng() % 7)) {
                    sorvel::zero_pair_scanner scanner(d.data(), n, wide, widest);
                    std::int32_t pos = from;
                    for (;;) {
                        const std::int32_t want = naive_pair(d, pos, n);
                        ASSERT_EQ(scanner.next(pos), want) << "density " << density << " size " << n << " from " << pos
                                                           << " wide " << wide << " widest " << widest;
                        if (want >= n) break;
                        pos = want + 1 + static_cast<std::int32_t>(rng() % 3);
                    }
                }
            }
        }
    }
}

TEST(ZeroPairScanner, PairAcrossTheBlockEdge) {
    for (const std::int32_t size : {200, 400}) {
        for (std::int32_t at : {0, 1, 62, 63, 64, 65, 126, 127, 128, 190, 197, 255, 256, 300, 397}) {
            if (at + 1 >= size) continue;
            bytes d(static_cast<std::size_t>(size), 0x55);
            d[static_cast<std::size_t>(at)] = d[static_cast<std::size_t>(at) + 1] = 0;
            for (const auto [wide, widest] : scan_widths()) {
                EXPECT_EQ(sorvel::zero_pair_scanner(d.data(), size, wide, widest).next(0), at) << wide << widest;
                EXPECT_EQ(sorvel::zero_pair_scanner(d.data(), size, wide, widest).next(at + 1), size) << wide << widest;
            }
        }
    }
}

// Long units whose bytes are mostly zeros: emulation prevention on both
// sides every few bytes, against the byte-by-byte model.
TEST(FastPath, DenseZeroFramesMatchTheReference) {
    std::mt19937 rng(99);
    sorvel_parser *parser = sorvel_parse_open();
    auto out = std::make_unique<sorvel_out>();
    for (int iter = 0; iter < 300; ++iter) {
        const codec_id codec = sorvel::tool::CODECS[iter % 2];
        std::vector<bytes> messages;
        const int n = 1 + static_cast<int>(rng() % 6);
        for (int m = 0; m < n; ++m) {
            bytes raw = random_bytes(rng, 1 + rng() % 700, static_cast<unsigned>(40 + rng() % 60));
            raw[0] = codec == codec_id::h264 ? 0x41 : 0x26;
            messages.push_back(build::embedded_message(251 + static_cast<int>(rng() % 5),
                                                       build::escape(raw.data(), raw.size(), nal_header_len(codec)),
                                                       codec));
        }
        bytes frame;
        build::append_unit(frame, build::sei_unit(codec, messages), 3 + static_cast<int>(rng() % 2));
        if (rng() % 4 == 0) frame.resize(frame.size() - rng() % 40); // cut inside the unit
        bytes slice = random_bytes(rng, 10 + rng() % 300, 30);
        slice[0] = codec == codec_id::h264 ? 0x65 : 0x26;
        build::append_unit(frame, build::escape(slice.data(), slice.size(), nal_header_len(codec)));

        ASSERT_TRUE(sorvel::test::process_matches_reference(parser, *out, codec, frame.data(), frame.size())) << iter;
    }
    sorvel_parse_close(parser);
}

// Units escaped the standard way are read where they lie: messages of every
// form the quick path takes or leaves (types coded in two bytes, sizes of 0,
// around the quick limit and past 255, payload headers with a zero,
// descriptions full of zeros, a foreign type, a size past the unit's end),
// with and without a picture after them, against the byte-by-byte model.
TEST(FastPath, MessagesReadWhereTheyLieMatchTheReference) {
    std::mt19937 rng(1234);
    sorvel_parser *parser = sorvel_parse_open();
    auto out = std::make_unique<sorvel_out>();
    for (int iter = 0; iter < 3000; ++iter) {
        const codec_id codec = sorvel::tool::CODECS[iter % 2];
        const int hdr = nal_header_len(codec);
        std::vector<bytes> messages;
        const int count = 1 + static_cast<int>(rng() % 40);
        for (int m = 0; m < count; ++m) {
            const auto kind = rng() % 20;
            if (kind == 0) {
                build::description desc{1, static_cast<std::uint8_t>(rng() % 2), 0, {}};
                for (auto r = rng() % 12; r-- > 0;)
                    desc.rows.push_back(
                        {static_cast<std::uint16_t>(rng() % 3), 0, static_cast<std::uint16_t>(rng() % 300), 1, 0, 2});
                messages.push_back(build::description_message(desc));
                continue;
            }
            const std::size_t size = kind < 12   ? rng() % 30
                                     : kind < 18 ? 20 + rng() % 10
                                     : kind < 19 ? 250 + rng() % 20
                                                 : 0;
            bytes raw = random_bytes(rng, size, static_cast<unsigned>(rng() % 80));
            for (std::size_t i = 0; i < raw.size() && i < static_cast<std::size_t>(hdr); ++i)
                if (rng() % 8 != 0) raw[i] |= 0x21;
            bytes msg;
            build::append_ff_coded(msg, 251 + rng() % 5);
            build::append_ff_coded(msg, raw.size() + (rng() % 60 == 0 ? 1000 : 0));
            msg.insert(msg.end(), raw.begin(), raw.end());
            if (rng() % 80 == 0) msg[0] = 0x05; // a foreign type ends the unit
            messages.push_back(msg);
        }
        bytes frame;
        build::append_unit(frame, build::sei_unit(codec, messages), 4);
        if (iter % 3 != 0) {
            bytes slice = random_bytes(rng, 10 + rng() % 100, 20);
            slice[0] = codec == codec_id::h264 ? 0x65 : 0x26;
            build::append_unit(frame, build::escape(slice.data(), slice.size(), hdr));
        }
        ASSERT_TRUE(sorvel::test::process_matches_reference(parser, *out, codec, frame.data(), frame.size())) << iter;
    }
    sorvel_parse_close(parser);
}

// Long payloads, which the map's scan copies into place while it reads them,
// among short ones, descriptions and payloads the reader escapes again:
// sparse and dense zeros, pictures escaped the standard way or spoiled
// (then the unit takes the unescape), units cut inside a long payload, a
// size past the unit's end, against the byte-by-byte model.
TEST(FastPath, LongPayloadsCopiedByTheScanMatchTheReference) {
    std::mt19937 rng(4242);
    sorvel_parser *parser = sorvel_parse_open();
    auto out = std::make_unique<sorvel_out>();
    for (int iter = 0; iter < 400; ++iter) {
        const codec_id codec = sorvel::tool::CODECS[iter % 2];
        const int hdr = nal_header_len(codec);
        std::vector<bytes> messages;
        const int count = 1 + static_cast<int>(rng() % 8);
        for (int m = 0; m < count; ++m) {
            const auto kind = rng() % 10;
            if (kind == 0) {
                build::description desc{1, static_cast<std::uint8_t>(rng() % 2), 0, {}};
                for (auto r = rng() % 30; r-- > 0;)
                    desc.rows.push_back({static_cast<std::uint16_t>(rng() % 3), 0, 0, 1, 0, 2});
                messages.push_back(build::description_message(desc));
                continue;
            }
            const std::size_t size = kind < 4 ? rng() % 40 : kind < 5 ? 300 + rng() % 2000 : 1900 + rng() % 40000;
            const auto zeros = static_cast<unsigned>(rng() % 3 == 0 ? 30 + rng() % 60 : rng() % 4);
            bytes raw = random_bytes(rng, size, zeros);
            for (std::size_t i = 0; i < raw.size() && i < static_cast<std::size_t>(hdr); ++i)
                if (rng() % 10 != 0) raw[i] |= 0x21;
            if (raw.size() > static_cast<std::size_t>(hdr) && rng() % 2 == 0)
                raw[static_cast<std::size_t>(hdr)] &= 0x7F; // the short start code
            if (rng() % 3 == 0) {
                messages.push_back(build::embedded_message(251 + static_cast<int>(rng() % 5),
                                                           build::escape(raw.data(), raw.size(), hdr), codec));
                continue;
            }
            bytes msg;
            build::append_ff_coded(msg, 251 + rng() % 5);
            build::append_ff_coded(msg, raw.size() + (rng() % 40 == 0 ? 5000 : 0));
            msg.insert(msg.end(), raw.begin(), raw.end());
            messages.push_back(msg);
        }
        bytes frame;
        build::append_unit(frame, build::sei_unit(codec, messages), 3 + static_cast<int>(rng() % 2));
        if (rng() % 3 == 0) {
            build::append_unit(frame, build::sei_unit(codec, {messages.back()}), 4);
        }
        if (rng() % 8 == 0) frame.resize(frame.size() - rng() % std::min<std::size_t>(frame.size() - 8, 3000));
        if (rng() % 2 == 0) {
            bytes slice = random_bytes(rng, 10 + rng() % 3000, 5);
            slice[0] = codec == codec_id::h264 ? 0x65 : 0x26;
            build::append_unit(frame, build::escape(slice.data(), slice.size(), hdr));
        }
        ASSERT_TRUE(sorvel::test::process_matches_reference(parser, *out, codec, frame.data(), frame.size())) << iter;
    }
    sorvel_parse_close(parser);
}

// Values coded as runs of 0xFF, read where the unit lies: runs around the
// 16-byte steps of the run search, a unit ending inside the run or right
// behind it, sizes past the data and payload types past 255, each against the
// byte-by-byte model, with a carriage message behind that only a run read to
// its right end reaches.
TEST(FastPath, LongFfRunsMatchTheReference) {
    sorvel_parser *parser = sorvel_parse_open();
    auto out = std::make_unique<sorvel_out>();
    enum class shape { whole_payload, size_past_data, ends_in_run, ends_after_run, type_run };
    for (const codec_id codec : sorvel::tool::CODECS) {
        const int hdr = nal_header_len(codec);
        bytes tail_payload = codec == codec_id::h264 ? bytes{0x41, 0x9A, 0x21} : bytes{0x02, 0x01, 0x50, 0x21};
        const bytes tail = build::embedded_message(251, tail_payload, codec);
        for (const int run : {1, 2, 14, 15, 16, 17, 31, 32, 33, 47, 48, 100, 163}) {
            for (const shape sh : {shape::whole_payload, shape::size_past_data, shape::ends_in_run,
                                   shape::ends_after_run, shape::type_run}) {
                bytes unit = codec == codec_id::h264 ? bytes{0x06} : bytes{0x4E, 0x01};
                if (sh == shape::type_run) {
                    unit.insert(unit.end(), static_cast<std::size_t>(run), 0xFF);
                    unit.push_back(0x01); // a type above 255 ends the unit
                    unit.insert(unit.end(), tail.begin(), tail.end());
                } else {
                    unit.push_back(0xFD);
                    unit.insert(unit.end(), static_cast<std::size_t>(run), 0xFF);
                    const std::size_t size = 255u * static_cast<std::size_t>(run) + 7;
                    if (sh == shape::whole_payload || sh == shape::size_past_data) {
                        unit.push_back(7);
                        bytes payload(size - (sh == shape::size_past_data ? 1 : 0), 0x5C);
                        payload[0] = codec == codec_id::h264 ? 0x41 : 0x26;
                        payload[static_cast<std::size_t>(hdr)] = 0x80;
                        unit.insert(unit.end(), payload.begin(), payload.end());
                        if (sh == shape::whole_payload) unit.insert(unit.end(), tail.begin(), tail.end());
                    } else if (sh == shape::ends_after_run) {
                        unit.push_back(7);
                    }
                }
                unit.push_back(0x80);
                bytes frame;
                build::append_unit(frame, build::escape(unit.data(), unit.size(), hdr));
                bytes slice = codec == codec_id::h264 ? bytes{0x65, 0x88, 0x84} : bytes{0x26, 0x01, 0xAF};
                build::append_unit(frame, slice);
                ASSERT_TRUE(sorvel::test::process_matches_reference(parser, *out, codec, frame.data(), frame.size()))
                    << "run " << run << " shape " << static_cast<int>(sh);
                if (sh == shape::whole_payload) {
                    // The payload and the message behind it both arrive.
                    EXPECT_GT(out->frame_len[SORVEL_SLOT_EMBEDDED], static_cast<std::int32_t>(255 * run));
                    const std::uint8_t *emb = out->frame_buf_mix[SORVEL_SLOT_EMBEDDED];
                    const std::int32_t n = out->frame_len[SORVEL_SLOT_EMBEDDED];
                    EXPECT_EQ(bytes(emb + n - static_cast<std::int32_t>(tail_payload.size()), emb + n), tail_payload);
                } else {
                    EXPECT_EQ(out->frame_len[SORVEL_SLOT_EMBEDDED], 0) << "run " << run;
                }
            }
        }
    }
    sorvel_parse_close(parser);
}

// The re-escape without noted runs writes what the byte-by-byte one does.
TEST(FastPath, CopyReEscapeMatchesTheReference) {
    std::mt19937 rng(5);
    for (int iter = 0; iter < 2000; ++iter) {
        const bytes src = random_bytes(rng, rng() % 300, static_cast<unsigned>(10 + rng() % 90));
        const auto n = static_cast<std::int32_t>(src.size());
        const std::int32_t hdr = nal_header_len(sorvel::tool::CODECS[iter % 2]);
        bytes slow = src, scratch(src.size() + 1), copied(src.size() * 2 + 2);
        slow.resize(src.size() * 2 + 2);
        const std::int32_t a = sorvel::reference::rbsp_to_ebsp(slow.data(), n, scratch.data(), hdr);
        const sorvel::zero_runs unlisted; // no notes: the scan finds the pairs
        const std::int32_t b = sorvel::rbsp_to_ebsp(copied.data(), src.data(), n, hdr, unlisted, 0);
        ASSERT_EQ(a, b);
        ASSERT_EQ(std::memcmp(slow.data(), copied.data(), static_cast<std::size_t>(a)), 0) << iter;
    }
}

} // namespace

// The run starts noted while unescaping a unit stand in for the scan when
// any stretch of it is re-escaped, a stretch starting inside a run too.
TEST(FastPath, NotedZeroRunsReEscapeLikeTheReference) {
    std::mt19937 rng(11);
    for (int iter = 0; iter < 3000; ++iter) {
        const codec_id codec = sorvel::tool::CODECS[iter % 2];
        const std::int32_t hdr = nal_header_len(codec);
        bytes unit = random_bytes(rng, 2 + rng() % 300, static_cast<unsigned>(rng() % 80));
        unit[0] = codec == codec_id::h264 ? 0x06 : 0x4E;
        if (codec == codec_id::h265) unit[1] = 0x01;
        // Escaped data as found in a frame: no start code inside.
        bytes escaped = build::escape(unit.data(), unit.size(), hdr);
        bytes raw(escaped.size());
        sorvel::test::run_notes notes(escaped.size());
        const sorvel::zero_runs &runs = notes.runs;
        std::int32_t unit_size = 0;
        const std::int32_t data_end = sorvel::ebsp_to_rbsp(
            hdr, escaped.data(), static_cast<std::int32_t>(escaped.size()), raw.data(), &unit_size, &notes.runs);
        ASSERT_EQ(unit_size, static_cast<std::int32_t>(escaped.size()));
        ASSERT_TRUE(runs.complete) << "the notes have room for the whole unit";
        if (data_end <= hdr) continue;
        for (int k = 0; k < 8; ++k) {
            const auto at = static_cast<std::int32_t>(rng() % static_cast<unsigned>(data_end));
            const auto size = static_cast<std::int32_t>(rng() % static_cast<unsigned>(data_end - at + 1));
            bytes slow(raw.begin() + at, raw.begin() + at + size), scratch(static_cast<std::size_t>(size) + 1);
            slow.resize(static_cast<std::size_t>(size) * 2 + 2);
            bytes fast(slow.size());
            const std::int32_t want = sorvel::reference::rbsp_to_ebsp(slow.data(), size, scratch.data(), hdr);
            const std::int32_t got = sorvel::rbsp_to_ebsp(fast.data(), raw.data() + at, size, hdr, runs, at);
            ASSERT_EQ(got, want) << iter << " at " << at << " size " << size;
            ASSERT_EQ(std::memcmp(fast.data(), slow.data(), static_cast<std::size_t>(want)), 0) << iter;
        }
    }
}
