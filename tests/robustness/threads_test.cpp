// Separate instances on several threads at once, each frame's result checked
// against the same frame run on one thread.
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sei_builder.h"
#include "test_support.h"

namespace {

namespace build = sorvel::builder;
using sorvel::test::bytes;

// The codec is the raw byte that goes into sorvel_frame, not a codec_id, so a case can also carry
// a value that names no codec, such as the 7 near the end of frames().
struct frame_case {
    std::uint8_t codec;
    bytes data;
};

// What a caller can see of one result: code, both streams, every field
// behind the pointers.
struct seen {
    std::int32_t code = 0;
    bytes main_stream, embedded_stream, fields;
    bool operator==(const seen &o) const {
        return code == o.code && main_stream == o.main_stream && embedded_stream == o.embedded_stream &&
               fields == o.fields;
    }
};

// Parses one frame and copies the outcome into vectors, so it can still be compared after the next
// run has reused the same record.
seen run(sorvel_parser *p, const frame_case &f, sorvel_out &out) {
    const sorvel_frame frame{f.codec, f.data.data(), static_cast<std::int32_t>(f.data.size())};
    seen s;
    s.code = sorvel_parse_process(p, &frame, &out);
    // out is shared by successive frames, so after a failure it may still describe an earlier one;
    // the default, empty streams and fields are compared instead.
    if (s.code != SORVEL_OK) return s;
    s.main_stream = sorvel::test::slot_bytes(out, 0);
    s.embedded_stream = sorvel::test::slot_bytes(out, 1);
    const auto *b = reinterpret_cast<const std::uint8_t *>(&out);
    // Starts at frame_len because the stream pointers differ between instances; the bytes they
    // lead to were copied above.
    s.fields.assign(b + offsetof(sorvel_out, frame_len), b + sizeof out);
    return s;
}

// Real access units, the same carrying the next one's units inside SEI
// units, frames long enough to grow the buffers, and a few that fail.
std::vector<frame_case> frames() {
    std::vector<frame_case> all;
    using sorvel::tool::codec_id;
    const std::pair<const char *, codec_id> streams[] = {{"thirdparty/h264/test-25fps.h264", codec_id::h264},
                                                         {"thirdparty/h265/bear.h265", codec_id::h265}};
    for (const auto &[path, codec] : streams) {
        const auto aus =
            sorvel::test::split_access_units(sorvel::test::read_file(sorvel::test::data_path(path)), codec);
        for (std::size_t i = 0; i < aus.size(); ++i) {
            all.push_back({sorvel::tool::codec_value(codec), aus[i]});
            const bytes &next = aus[(i + 1) % aus.size()];
            // Leaves out the first 4 bytes, the start code's place, and stops at offset 600, so at
            // most 596 bytes are embedded. The next access unit must hold at least 4 bytes, or the
            // range would run backwards.
            const bytes unit(next.begin() + 4,
                             next.begin() + static_cast<long>(std::min<std::size_t>(next.size(), 600)));
            build::description d;
            d.channel_num = static_cast<std::uint8_t>(1 + i % 2);
            // Gives 0 to 6 rows, with the frame index as first value so that descriptions of
            // different frames differ.
            d.rows.assign(i % 7, {static_cast<std::uint16_t>(i), 2, 3, 4, 0, 0});
            bytes muxed;
            build::append_unit(muxed, build::sei_unit(codec, {build::description_message(d),
                                                              build::embedded_message(255, unit, codec)}));
            muxed.insert(muxed.end(), aus[i].begin(), aus[i].end());
            all.push_back({sorvel::tool::codec_value(codec), muxed});
        }
    }
    // Both positions are computed before the loop inserts anything. The position also adds to the
    // length, so the two long frames differ in size: the first has MAXMIXSIZE + 110 bytes.
    for (const std::size_t at : {std::size_t{10}, all.size() / 2}) {
        frame_case big = all[at];
        big.data.resize(MAXMIXSIZE + 100 + at, 0x5A);
        all.insert(all.begin() + static_cast<long>(at), big);
    }
    // This frame and the next are not asserted to fail; their codes just have to be the same on
    // the threads as in the single run.
    all.push_back({SORVEL_CODEC_H264, sorvel::test::hex("00 00 02 65")});
    all.push_back({7, sorvel::test::hex("00 00 01 65")});
    return all;
}

TEST(Threads, SeparateInstancesMatchOneThread) {
    const auto cases = frames();
    std::vector<seen> expected;
    {
        sorvel_parser *p = sorvel_parse_open();
        ASSERT_NE(p, nullptr);
        auto out = std::make_unique<sorvel_out>();
        for (const auto &f : cases) expected.push_back(run(p, f, *out));
        sorvel_parse_close(p);
    }
    ASSERT_GT(cases.size(), 500u);

    constexpr int THREADS = 4;
    // A thread writes to its own inner vector and otherwise reads shared data that no longer
    // changes, so no lock is needed. The outer vector has its full size before the first thread
    // starts.
    std::vector<std::vector<std::size_t>> mismatches(THREADS);
    std::vector<std::thread> pool;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop changes it while the thread runs.
        pool.emplace_back([&, t] {
            sorvel_parser *p = sorvel_parse_open();
            auto out = std::make_unique<sorvel_out>();
            // Each thread starts elsewhere, so different frames overlap.
            for (std::size_t k = 0; k < cases.size(); ++k) {
                // With 1000 cases the threads would start at 0, 250, 500 and 750 and wrap round at
                // the end. Each covers all cases, and a result that depended on the frames before
                // it could show up as a mismatch.
                const std::size_t i = (k + static_cast<std::size_t>(t) * cases.size() / THREADS) % cases.size();
                if (!(run(p, cases[i], *out) == expected[i])) mismatches[static_cast<std::size_t>(t)].push_back(i);
            }
            sorvel_parse_close(p);
        });
    }
    for (auto &th : pool) th.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_TRUE(mismatches[static_cast<std::size_t>(t)].empty()) << "thread " << t;
}

} // namespace
