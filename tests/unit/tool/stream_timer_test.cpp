// The container outputs' timer (av/timer) on streams x264 and
// x265 make at test time, with the times a raw input gives: decode times one
// frame apart, no presentation times, and the lead the embedded stream takes
// from the main one. What the encoder wrote into an MP4 says where each
// picture is presented.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include <unistd.h>

#include "av/timer.h"
#include "test_support.h"

namespace sorvel::tool {
namespace {

using sorvel::test::bytes;

// Standard output of a shell command; nothing when it fails.
bool capture(const std::string &cmd, std::string &out) {
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    char buf[4096];
    std::size_t n;
    out.clear();
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    return pclose(p) == 0;
}

bool have_ffmpeg() {
    std::string ignored;
    return capture("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx26[45]", ignored) &&
           capture("ffprobe -version >/dev/null 2>&1", ignored);
}

struct encoded {
    std::vector<bytes> units; // decode order
    std::vector<std::int64_t> rank; // each unit's place in presentation order
};

// `frames` pictures, -g 50 with two B-frames between references, as an MP4
// (the encoder's presentation times) and its Annex B copy.
encoded encode(codec_id codec, int frames, const std::string &dir) {
    const bool h264 = codec == codec_id::h264;
    const std::string mp4 = dir + (h264 ? "/s264.mp4" : "/s265.mp4");
    const std::string raw = dir + (h264 ? "/s.264" : "/s.265");
    const std::string enc = h264 ? "-c:v libx264 -x264-params threads=1"
                                 : "-c:v libx265 -x265-params log-level=error:pools=1:frame-threads=1";
    std::string out;
    const std::string make = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=160x120:rate=25 -frames:v " +
                             std::to_string(frames) + " -preset veryfast " + enc + " -g 50 -bf 2 " + mp4;
    const std::string copy = "ffmpeg -v error -nostdin -y -i " + mp4 + " -c copy -f " + (h264 ? "h264 " : "hevc ") + raw;
    EXPECT_TRUE(capture(make, out) && capture(copy, out)) << make;
    EXPECT_TRUE(capture("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " + mp4, out));
    std::vector<std::int64_t> pts;
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find('\n', at);
        pts.push_back(std::stoll(out.substr(at, end - at)));
        at = end == std::string::npos ? out.size() : end + 1;
    }
    encoded e;
    e.units = sorvel::test::split_access_units(sorvel::test::read_file(raw), codec);
    std::vector<std::int64_t> sorted = pts;
    std::sort(sorted.begin(), sorted.end());
    for (std::int64_t p : pts) e.rank.push_back(std::lower_bound(sorted.begin(), sorted.end(), p) - sorted.begin());
    EXPECT_EQ(e.units.size(), pts.size());
    return e;
}

struct timer_case {
    std::string name;
    codec_id codec;
    int frames;
    int copies;         // the stream this many times over (cat s s)
    std::int64_t step;  // decode times this far apart
    bool durations;     // the units say their duration (else the step is read from the times)
    std::int64_t lead;  // set_offset, in units of the step's 1/2
    int depth;          // the stream's reorder depth
};
SORVEL_TEST_NAMED_CASE(timer_case)

class StreamTimer : public ::testing::TestWithParam<timer_case> {};

// Every unit comes out once, in decode order, with rising decode times that
// run max(0, depth - whole frames of lead) behind the input's, presented at
// the decode time of its place in presentation order plus the lead, never
// before it is decoded, and with its parser's key frame verdict.
TEST_P(StreamTimer, PresentsEachPictureAtItsPlaceAfterItsDecodeTime) {
    const timer_case &c = GetParam();
    if (!have_ffmpeg()) {
        GTEST_SKIP() << "no ffmpeg with libx264/libx265 and ffprobe";
    }
    char dir[] = "/tmp/sorvel-timer-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const encoded one = encode(c.codec, c.frames, dir);
    std::system(("rm -rf " + std::string(dir)).c_str());
    ASSERT_EQ(one.units.size(), static_cast<std::size_t>(c.frames));

    std::vector<bytes> units;
    std::vector<std::int64_t> rank;
    for (int k = 0; k < c.copies; ++k) {
        units.insert(units.end(), one.units.begin(), one.units.end());
        for (std::int64_t r : one.rank) rank.push_back(r + k * c.frames);
    }
    const std::int64_t lead = c.lead * c.step / 2;
    stream_timer timer(c.codec);
    timer.set_offset(lead);
    std::vector<bytes> out;
    std::vector<au_time> times;
    const au_timer::emit_fn emit = [&](const std::uint8_t *d, std::size_t n, const au_time &t) {
        out.emplace_back(d, d + n);
        times.push_back(t);
    };
    for (std::size_t i = 0; i < units.size(); ++i) {
        const au_time in{NO_TIME, static_cast<std::int64_t>(i) * c.step, c.durations ? c.step : 0};
        timer.push(units[i].data(), units[i].size(), in, emit);
    }
    timer.finish(emit);

    ASSERT_EQ(out.size(), units.size());
    EXPECT_TRUE(out == units) << "units out of decode order";
    const std::int64_t back = std::max<std::int64_t>(0, c.depth - lead / c.step);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const std::int64_t pts = rank[i] * c.step + lead, dts = (static_cast<std::int64_t>(i) - back) * c.step;
        if (times[i].pts == pts && times[i].dts == dts) continue;
        ADD_FAILURE() << "unit " << i << ": pts " << times[i].pts << " dts " << times[i].dts << ", want pts " << pts
                      << " dts " << dts;
        if (++wrong > 5) break;
    }
    for (std::size_t i = 0; i < times.size(); ++i) {
        ASSERT_GE(times[i].pts, times[i].dts) << "unit " << i << " presented before it is decoded";
        if (i > 0) {
            ASSERT_GT(times[i].dts, times[i - 1].dts) << "unit " << i;
        }
    }
    EXPECT_EQ(timer.lead(), times.front().pts - times.front().dts);

    // The key frame verdict each unit carries out is the one a parser of its
    // own, fed the units in decode order, gives: the container sink's.
    au_parser sink_parser(c.codec);
    std::size_t keys = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int key = sink_parser.parse(out[i].data(), out[i].size()).key_frame == 1 ? 1 : 0;
        ASSERT_EQ(times[i].parsed_key, key) << "unit " << i;
        keys += static_cast<std::size_t>(key);
    }
    EXPECT_GT(keys, 0u);
    EXPECT_LT(keys, out.size());
}

// 120 frames and more: past the first blocks of the timer's queues, where
// slots dropped too early were read after they were freed. The leads are the
// main stream's (its depth in frames), half a frame and none.
INSTANTIATE_TEST_SUITE_P(
    Timer, StreamTimer,
    ::testing::Values(timer_case{"h264_lead_2", codec_id::h264, 130, 1, 1, true, 4, 2},
                      timer_case{"h264_lead_1", codec_id::h264, 130, 1, 512, true, 2, 2},
                      timer_case{"h264_lead_1_5_steps_from_times", codec_id::h264, 130, 1, 3600, false, 3, 2},
                      timer_case{"h264_no_lead", codec_id::h264, 130, 1, 1, true, 0, 2},
                      timer_case{"h264_concatenated_lead_2", codec_id::h264, 60, 2, 1, true, 4, 2},
                      timer_case{"h264_short_lead_2", codec_id::h264, 12, 1, 1, true, 4, 2},
                      timer_case{"h265_lead_2", codec_id::h265, 130, 1, 1, true, 4, 2}),
    [](const ::testing::TestParamInfo<timer_case> &i) { return i.param.name; });

} // namespace
} // namespace sorvel::tool
