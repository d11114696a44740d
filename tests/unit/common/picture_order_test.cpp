// The picture reader's order counts and reorder depth (tools/common, no
// FFmpeg) against what libavcodec's parser and decoder read from the same
// streams, x264 and x265 encoding them at test time; and the presentation
// order they give against the encoder's own presentation times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "av/parser.h"
#include "picture_type.h"
#include "test_support.h"

namespace sorvel::tool {
namespace {

using sorvel::test::bytes;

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

struct order_case {
    std::string name;
    codec_id codec;
    std::string params; // the encoder's own options
    int bframes;
};
SORVEL_TEST_NAMED_CASE(order_case)

// libavcodec's reorder depth, as the tool's timer reads it: the decoder's
// has_b_frames after the first access unit, strict.
int libavcodec_depth(codec_id codec, const bytes &au) {
    const AVCodec *dec = avcodec_find_decoder(av_codec(codec));
    AVCodecContext *c = avcodec_alloc_context3(dec);
    AVPacket *pkt = av_packet_alloc();
    int depth = -1;
    c->thread_count = 1;
    c->strict_std_compliance = FF_COMPLIANCE_STRICT;
    if (avcodec_open2(c, dec, nullptr) >= 0 && av_new_packet(pkt, static_cast<int>(au.size())) >= 0) {
        std::copy(au.begin(), au.end(), pkt->data);
        if (avcodec_send_packet(c, pkt) >= 0) depth = c->has_b_frames;
    }
    av_packet_free(&pkt);
    avcodec_free_context(&c);
    return depth;
}

class PictureOrder : public ::testing::TestWithParam<order_case> {};

// Each picture's order count is the parser's; sorted by them (starting again
// at each IDR and BLA picture) the pictures come in the encoder's
// presentation order; the depth is the decoder's, and the stream's
// B-frames fit in it.
TEST_P(PictureOrder, CountsAsLibavcodecAndPresentsAsTheEncoder) {
    const order_case &c = GetParam();
    if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg with libx264/libx265 and ffprobe";
    char tmpl[] = "/tmp/sorvel-poc-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const bool h264 = c.codec == codec_id::h264;
    const std::string mp4 = dir + "/s.mp4", raw = dir + "/s.es";
    const std::string enc = h264 ? "-c:v libx264 -x264-params threads=1:" + c.params
                                 : "-c:v libx265 -x265-params log-level=error:pools=1:frame-threads=1:" + c.params;
    std::string out;
    ASSERT_TRUE(capture("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=64x64:rate=25 -frames:v 40 "
                        "-preset veryfast " + enc + " -bf " + std::to_string(c.bframes) + " " + mp4, out));
    ASSERT_TRUE(capture("ffmpeg -v error -nostdin -y -i " + mp4 + " -c copy -f " + (h264 ? "h264 " : "hevc ") + raw, out));
    ASSERT_TRUE(capture("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " + mp4, out));
    std::vector<std::int64_t> pts;
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find('\n', at);
        pts.push_back(std::stoll(out.substr(at, end - at)));
        at = end == std::string::npos ? out.size() : end + 1;
    }
    const std::vector<bytes> units = sorvel::test::split_access_units(sorvel::test::read_file(raw), c.codec);
    ASSERT_EQ(units.size(), pts.size());
    ASSERT_EQ(units.size(), 40U);

    picture_reader reader(c.codec);
    au_parser parser(c.codec);
    struct placed {
        int group;
        std::int32_t poc;
        std::int64_t pts;
    };
    std::vector<placed> order;
    int group = -1, reorders = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const bytes &u = units[i];
        const picture_kind k = reader.read(u.data(), u.size());
        const AVCodecParserContext &p = parser.parse(u.data(), u.size());
        ASSERT_TRUE(k.has_poc) << "unit " << i;
        EXPECT_EQ(k.poc, p.output_picture_number) << "unit " << i;
        if (k.reset) ++group;
        order.push_back({group, k.poc, pts[i]});
        if (i > 0 && pts[i] < pts[i - 1]) ++reorders;
    }
    EXPECT_EQ(reader.reorder_depth(), libavcodec_depth(c.codec, units[0]));
    EXPECT_GE(reader.reorder_depth(), c.bframes > 1 ? 2 : c.bframes);
    EXPECT_EQ(reorders > 0, c.bframes > 0) << "the stream reorders as its case says";
    std::stable_sort(order.begin(), order.end(),
                     [](const placed &a, const placed &b) { return a.group != b.group ? a.group < b.group : a.poc < b.poc; });
    for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i - 1].pts, order[i].pts) << "place " << i;
    std::string ignored;
    capture("rm -rf " + dir, ignored);
}

// keyint 12 puts IDR (closed GOP) or CRA/non-IDR I pictures (open GOP) in
// the middle; no B-frames makes x264 choose order count type 2.
INSTANTIATE_TEST_SUITE_P(
    Encoders, PictureOrder,
    ::testing::Values(order_case{"h264_bframes_idr_middle", codec_id::h264, "keyint=12:min-keyint=12", 2},
                      order_case{"h264_pyramid_open_gop", codec_id::h264, "keyint=12:open-gop=1:b-pyramid=normal", 3},
                      order_case{"h264_no_bframes_type2", codec_id::h264, "keyint=12", 0},
                      order_case{"h265_bframes_idr_middle", codec_id::h265, "keyint=12:min-keyint=12:open-gop=0", 2},
                      order_case{"h265_pyramid_open_gop_cra", codec_id::h265, "keyint=12:open-gop=1:b-pyramid=1", 4},
                      order_case{"h265_no_bframes", codec_id::h265, "keyint=12", 0}),
    [](const ::testing::TestParamInfo<order_case> &i) { return i.param.name; });

} // namespace
} // namespace sorvel::tool
