// sorvelmux through GstHarness: its access units against `sorvel mux` on the
// same streams, where the description comes from, timestamps and flags,
// main access units without embedded ones, gaps, EOS and flushes, refused
// caps and a missing embedded pad.
#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "desc_jsonl.h"
#include "gst_test_support.h"

using namespace sorvel::gsttest;
using sorvel::builder::description;
using sorvel::tool::codec_id;

namespace {

constexpr codec_id CODEC_H264 = codec_id::h264;
constexpr codec_id CODEC_H265 = codec_id::h265;

// The muxer with harnesses on the pads asked for: `main` feeds main and
// takes src; `embedded`, when requested, feeds embedded.
struct mux_pads {
    GstElement *element = nullptr;
    mux_pads(bool with_embedded, const char *desc_location, const char *pairing, const char *mismatch = "error")
        : mux_pads(with_embedded, desc_location, [&](GstElement *e) {
              gst_util_set_object_arg(G_OBJECT(e), "pairing", pairing);
              gst_util_set_object_arg(G_OBJECT(e), "mismatch", mismatch);
          }) {}
    GstHarness *main = nullptr;
    GstHarness *embedded = nullptr;
    GstBus *bus = nullptr;
    template <typename Setup = void (*)(GstElement *)> explicit mux_pads(
        bool with_embedded, const char *desc_location = nullptr, Setup setup = [](GstElement *) {}) {
        element = gst_element_factory_make("sorvelmux", nullptr);
        if (element == nullptr) return;
        if (desc_location != nullptr) g_object_set(element, "desc-location", desc_location, nullptr);
        setup(element);
        bus = gst_bus_new();
        gst_element_set_bus(element, bus);
        main = gst_harness_new_with_element(element, "main", "src");
        if (with_embedded) embedded = gst_harness_new_with_element(element, "embedded", nullptr);
    }
    ~mux_pads() {
        if (embedded != nullptr) gst_harness_teardown(embedded);
        if (main != nullptr) gst_harness_teardown(main);
        if (element != nullptr) {
            gst_element_set_bus(element, nullptr);
            gst_object_unref(element);
        }
        if (bus != nullptr) gst_object_unref(bus);
    }
    void set_caps(codec_id codec) {
        gst_harness_set_src_caps_str(main, caps_of(codec));
        if (embedded != nullptr) gst_harness_set_src_caps_str(embedded, caps_of(codec));
    }
};

// One frame of a sample split by the library: its main and embedded
// access units and its description.
struct frame_parts {
    bytes main, embedded;
    bool has_desc;
    description desc;
};

std::vector<frame_parts> sample_frames(codec_id codec) {
    std::vector<frame_parts> out;
    for (const bytes &au : sample_units(codec)) {
        library_result r = library_split(au, codec);
        out.push_back({r.main, r.embedded, r.has_desc, r.desc});
    }
    return out;
}

std::string work_dir(const std::string &name) {
    const std::string dir = std::string(SORVEL_GST_TEST_WORK) + "/" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

void write_file(const std::string &path, const bytes &data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string desc_lines(const std::vector<frame_parts> &frames) {
    std::string text;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].has_desc) text += sorvel::tool::format_desc_line({i, frames[i].desc}) + "\n";
    }
    return text;
}

// What `sorvel mux` writes for the frames' streams and descriptions.
bytes tool_mux(const std::string &dir, codec_id codec, const std::vector<frame_parts> &frames, bool with_desc) {
    bytes main, emb;
    for (const auto &f : frames) {
        main.insert(main.end(), f.main.begin(), f.main.end());
        emb.insert(emb.end(), f.embedded.begin(), f.embedded.end());
    }
    const std::string ext = sorvel::tool::codec_extension(codec);
    write_file(dir + "/main." + ext, main);
    write_file(dir + "/emb." + ext, emb);
    std::ofstream(dir + "/desc.jsonl") << desc_lines(frames);
    const std::string cmd = std::string(SORVEL_TOOL) + " mux -q --main " + dir + "/main." + ext + " --embedded " + dir +
                            "/emb." + ext + (with_desc ? " --desc " + dir + "/desc.jsonl" : "") + " -o " + dir +
                            "/tool." + ext;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return sorvel::test::read_file(dir + "/tool." + ext);
}

GstBuffer *pull(GstHarness *h) {
    GstBuffer *b = gst_harness_pull(h); // the aggregator's own thread: bounded wait
    EXPECT_NE(b, nullptr);
    return b;
}

// --- the samples: sorvel mux's bytes, whichever source the description has ---

enum class desc_source { embedded_meta, main_meta, desc_location };

struct sample_case {
    const char *name;
    codec_id codec;
    desc_source source;
};

const sample_case SAMPLES[] = {
    {"h264_embedded_meta", CODEC_H264, desc_source::embedded_meta},
    {"h264_main_meta", CODEC_H264, desc_source::main_meta},
    {"h264_desc_location", CODEC_H264, desc_source::desc_location},
    {"h265_embedded_meta", CODEC_H265, desc_source::embedded_meta},
    {"h265_main_meta", CODEC_H265, desc_source::main_meta},
    {"h265_desc_location", CODEC_H265, desc_source::desc_location},
};

class MuxSample : public ::testing::TestWithParam<sample_case> {};

TEST_P(MuxSample, AccessUnitsAreSorvelMuxsWithTheMainTimes) {
    const sample_case &c = GetParam();
    const auto frames = sample_frames(c.codec);
    const std::string dir = work_dir(std::string("mux-") + c.name);
    const bytes want = tool_mux(dir, c.codec, frames, true);
    ASSERT_FALSE(want.empty());

    const std::string desc_file = dir + "/desc.jsonl";
    mux_pads p(true, c.source == desc_source::desc_location ? desc_file.c_str() : nullptr);
    ASSERT_NE(p.element, nullptr) << "sorvelmux not found: is GST_PLUGIN_PATH set?";
    p.set_caps(c.codec);
    bytes got;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const stamp s = stamp_of(i);
        GstBuffer *m = stamped(frames[i].main, s);
        GstBuffer *e = stamped(frames[i].embedded, s);
        if (frames[i].has_desc && c.source == desc_source::main_meta) add_description(m, frames[i].desc);
        if (frames[i].has_desc && c.source == desc_source::embedded_meta) add_description(e, frames[i].desc);
        ASSERT_EQ(gst_harness_push(p.main, m), GST_FLOW_OK);
        ASSERT_EQ(gst_harness_push(p.embedded, e), GST_FLOW_OK);
        GstBuffer *out = pull(p.main);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(GST_BUFFER_PTS(out), s.pts);
        EXPECT_EQ(GST_BUFFER_DTS(out), s.dts);
        EXPECT_EQ(GST_BUFFER_DURATION(out), s.duration);
        EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_DELTA_UNIT), s.delta);
        EXPECT_EQ(meta_structure(out), nullptr) << "the description rides in the bytes, not in a meta";
        // What the library makes of it: the frame's streams back.
        const bytes au = bytes_of(out);
        const library_result back = library_split(au, c.codec);
        EXPECT_EQ(back.main, frames[i].main);
        EXPECT_EQ(back.has_desc, frames[i].has_desc);
        got.insert(got.end(), au.begin(), au.end());
        gst_buffer_unref(out);
    }
    EXPECT_TRUE(got == want) << "differs from sorvel mux: " << got.size() << " bytes, want " << want.size();
}

INSTANTIATE_TEST_SUITE_P(Samples, MuxSample, ::testing::ValuesIn(SAMPLES),
                         [](const ::testing::TestParamInfo<sample_case> &i) { return std::string(i.param.name); });

// --- which description wins ---

struct priority_case {
    const char *name;
    bool on_embedded, on_main, in_file;
    std::uint8_t want; // desc_param of the description carried; 0 for none
};

const priority_case PRIORITY[] = {
    {"embedded_over_main_and_file", true, true, true, 1},
    {"main_over_file", false, true, true, 2},
    {"file_alone", false, false, true, 3},
    {"none", false, false, false, 0},
};

class MuxDescriptionSource : public ::testing::TestWithParam<priority_case> {};

TEST_P(MuxDescriptionSource, EmbeddedMetaThenMainMetaThenDescLocation) {
    const priority_case &c = GetParam();
    const auto frames = sample_frames(CODEC_H264);
    const std::string dir = work_dir(std::string("priority-") + c.name);
    auto with_param = [](std::uint8_t param) {
        description d;
        d.desc_param = param;
        d.rows = {{param, 0, 0, 0, 0, 0}};
        return d;
    };
    const std::string file = dir + "/desc.jsonl";
    std::ofstream(file) << sorvel::tool::format_desc_line({0, with_param(3)}) << "\n";
    mux_pads p(true, c.in_file ? file.c_str() : nullptr);
    p.set_caps(CODEC_H264);
    GstBuffer *m = stamped(frames[0].main, stamp_of(0));
    GstBuffer *e = stamped(frames[0].embedded, stamp_of(0));
    if (c.on_embedded) add_description(e, with_param(1));
    if (c.on_main) add_description(m, with_param(2));
    ASSERT_EQ(gst_harness_push(p.main, m), GST_FLOW_OK);
    ASSERT_EQ(gst_harness_push(p.embedded, e), GST_FLOW_OK);
    GstBuffer *out = pull(p.main);
    ASSERT_NE(out, nullptr);
    const library_result back = library_split(bytes_of(out), CODEC_H264);
    EXPECT_EQ(back.has_desc, c.want != 0);
    if (c.want != 0) {
        EXPECT_TRUE(same_description(back.desc, with_param(c.want)));
    }
    EXPECT_EQ(back.embedded, frames[0].embedded);
    gst_buffer_unref(out);
}

INSTANTIATE_TEST_SUITE_P(Priority, MuxDescriptionSource, ::testing::ValuesIn(PRIORITY),
                         [](const ::testing::TestParamInfo<priority_case> &i) { return std::string(i.param.name); });

// --- main access units with nothing at their time ---

struct missing_case {
    const char *name;
    bool gap; // a GAP event stands for the missing embedded access unit
    const char *pairing;
    bool warned; // a gap in the embedded stream, said as a warning
};

// By decode order only a gap leaves a frame without; by running time an
// embedded access unit at a later time does too, which is a gap to tell of.
const missing_case MISSING[] = {
    {"later_embedded_running_time", false, "running-time", true},
    {"gap_event_running_time", true, "running-time", false},
    {"gap_event_decode_order", true, "decode-order", false},
};

int count_messages(GstBus *bus, GstMessageType type, const std::string &text) {
    int n = 0;
    for (GstMessage *m : take_messages(bus)) {
        if (GST_MESSAGE_TYPE(m) == type) {
            GError *err = nullptr;
            gchar *debug = nullptr;
            if (type == GST_MESSAGE_WARNING) gst_message_parse_warning(m, &err, &debug);
            if (type == GST_MESSAGE_ERROR) gst_message_parse_error(m, &err, &debug);
            n += std::string(debug != nullptr ? debug : "").find(text) != std::string::npos;
            g_error_free(err);
            g_free(debug);
        }
        gst_message_unref(m);
    }
    return n;
}

class MuxMissingEmbedded : public ::testing::TestWithParam<missing_case> {};

TEST_P(MuxMissingEmbedded, TheMainAccessUnitGoesOutWithoutCarriage) {
    const auto frames = sample_frames(CODEC_H265);
    mux_pads p(true, nullptr, GetParam().pairing);
    p.set_caps(CODEC_H265);
    // Frame 0 has no embedded access unit; frame 1 has its own.
    ASSERT_EQ(gst_harness_push(p.main, stamped(frames[0].main, stamp_of(0))), GST_FLOW_OK);
    if (GetParam().gap) {
        const stamp s = stamp_of(0);
        ASSERT_TRUE(gst_harness_push_event(p.embedded, gst_event_new_gap(s.dts, s.duration)));
    }
    ASSERT_EQ(gst_harness_push(p.embedded, stamped(frames[1].embedded, stamp_of(1))), GST_FLOW_OK);
    GstBuffer *out0 = pull(p.main);
    ASSERT_NE(out0, nullptr);
    EXPECT_EQ(bytes_of(out0), frames[0].main);
    ASSERT_EQ(gst_harness_push(p.main, stamped(frames[1].main, stamp_of(1))), GST_FLOW_OK);
    GstBuffer *out1 = pull(p.main);
    ASSERT_NE(out1, nullptr);
    const library_result back = library_split(bytes_of(out1), CODEC_H265);
    EXPECT_EQ(back.main, frames[1].main);
    EXPECT_EQ(back.embedded, frames[1].embedded);
    gst_buffer_unref(out0);
    gst_buffer_unref(out1);
    EXPECT_EQ(count_messages(p.bus, GST_MESSAGE_WARNING, "main frame 0 has no embedded access unit"),
              GetParam().warned ? 1 : 0);
}

// A gap on the main pad: sorveldemux's for a frame of nothing but carriage.
// It pairs as a frame, and goes out as that frame was, or not at all with
// nothing to carry (no GStreamer-CRITICAL on the empty buffer: the tests
// make one fatal).
class MuxMainGap : public ::testing::TestWithParam<bool> {};

TEST_P(MuxMainGap, AFrameOfCarriageAloneComesBackAndOneOfNothingStaysOut) {
    const bool carriage = GetParam();
    const auto frames = sample_frames(CODEC_H264);
    mux_pads p(true);
    p.set_caps(CODEC_H264);
    const stamp s0 = stamp_of(0);
    ASSERT_TRUE(gst_harness_push_event(p.main, gst_event_new_gap(s0.pts, s0.duration)));
    if (carriage) {
        ASSERT_EQ(gst_harness_push(p.embedded, stamped(frames[0].embedded, s0)), GST_FLOW_OK);
        GstBuffer *out0 = pull(p.main);
        ASSERT_NE(out0, nullptr);
        const library_result back0 = library_split(bytes_of(out0), CODEC_H264);
        EXPECT_TRUE(back0.main.empty());
        EXPECT_EQ(back0.embedded, frames[0].embedded);
        gst_buffer_unref(out0);
    } else {
        ASSERT_TRUE(gst_harness_push_event(p.embedded, gst_event_new_gap(s0.pts, s0.duration)));
    }
    ASSERT_EQ(gst_harness_push(p.main, stamped(frames[1].main, stamp_of(1))), GST_FLOW_OK);
    ASSERT_EQ(gst_harness_push(p.embedded, stamped(frames[1].embedded, stamp_of(1))), GST_FLOW_OK);
    GstBuffer *out1 = pull(p.main);
    ASSERT_NE(out1, nullptr);
    const library_result back1 = library_split(bytes_of(out1), CODEC_H264);
    EXPECT_EQ(back1.main, frames[1].main);
    EXPECT_EQ(back1.embedded, frames[1].embedded);
    gst_buffer_unref(out1);
    EXPECT_EQ(gst_harness_buffers_received(p.main), 1u + (carriage ? 1u : 0u));
}

INSTANTIATE_TEST_SUITE_P(Gap, MuxMainGap, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "with_carriage" : "empty"; });

// --- pairing: encoders of different reordering ---

// Both inputs pushed from threads of their own, as upstream elements push,
// then EOS; the output until its EOS (or an error on the bus).
struct mux_run {
    std::vector<bytes> out;
    bool eos = false;
};

mux_run run_mux(mux_pads &p, const std::vector<GstBuffer *> &mains, const std::vector<GstBuffer *> &embs) {
    auto feed = [](GstHarness *h, const std::vector<GstBuffer *> &bufs) {
        for (GstBuffer *b : bufs) {
            if (gst_harness_push(h, b) != GST_FLOW_OK) break;
        }
        gst_harness_push_event(h, gst_event_new_eos());
    };
    std::thread tm(feed, p.main, std::cref(mains));
    std::thread te(feed, p.embedded, std::cref(embs));
    tm.join();
    te.join();
    mux_run r;
    // Bounded: each wait ends after a minute.
    while (GstEvent *ev = gst_harness_pull_event(p.main)) {
        r.eos = GST_EVENT_TYPE(ev) == GST_EVENT_EOS;
        gst_event_unref(ev);
        if (r.eos) break;
    }
    while (GstBuffer *b = gst_harness_try_pull(p.main)) {
        r.out.push_back(bytes_of(b));
        gst_buffer_unref(b);
    }
    return r;
}

// Decode times as an encoder gives them: `reorder` frames of B-frame delay
// put the first ones ahead of the presentation times.
stamp reordered(std::size_t i, int reorder) {
    stamp s = stamp_of(i);
    s.dts = GST_SECOND + static_cast<GstClockTime>(i) * FRAME - static_cast<GstClockTime>(reorder) * FRAME;
    s.pts = s.dts + static_cast<GstClockTime>(reorder) * FRAME;
    return s;
}

struct reorder_case {
    const char *name;
    int main_reorder, embedded_reorder;
    const char *pairing;
    // running time: the frame pairs (main, embedded) differ by `shift`; a warning says `warns`
    int shift;
    const char *warns;
};

const reorder_case REORDERS[] = {
    {"same", 2, 2, "decode-order", 0, nullptr},
    {"main_b0_embedded_b2", 0, 2, "decode-order", 0, nullptr},
    {"main_b2_embedded_b0", 2, 0, "decode-order", 0, nullptr},
    // What running time makes of them: the first embedded key frame lost,
    // or every pair shifted.
    {"running_time_main_b0_embedded_b2", 0, 2, "running-time", 2, "embedded key frame"},
    {"running_time_main_b2_embedded_b0", 2, 0, "running-time", -2, "main frames 0 to 1 have no embedded"},
};

class MuxPairing : public ::testing::TestWithParam<reorder_case> {};

TEST_P(MuxPairing, DecodeOrderIsSorvelMuxsWhateverTheReordering) {
    const reorder_case &c = GetParam();
    const auto frames = sample_frames(CODEC_H264);
    const std::string dir = work_dir(std::string("pairing-") + c.name);
    const bytes want = tool_mux(dir, CODEC_H264, frames, false);
    mux_pads p(true, nullptr, c.pairing);
    p.set_caps(CODEC_H264);
    std::vector<GstBuffer *> mains, embs;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        mains.push_back(stamped(frames[i].main, reordered(i, c.main_reorder)));
        embs.push_back(stamped(frames[i].embedded, reordered(i, c.embedded_reorder)));
    }
    const mux_run r = run_mux(p, mains, embs);
    ASSERT_TRUE(r.eos);
    ASSERT_EQ(r.out.size(), frames.size());
    bytes got;
    for (std::size_t i = 0; i < r.out.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        got.insert(got.end(), r.out[i].begin(), r.out[i].end());
        const library_result back = library_split(r.out[i], CODEC_H264);
        EXPECT_EQ(back.main, frames[i].main);
        const auto k = static_cast<std::ptrdiff_t>(i) + c.shift;
        const bytes none;
        const bytes &emb = k >= 0 && k < static_cast<std::ptrdiff_t>(frames.size()) ? frames[k].embedded : none;
        EXPECT_EQ(back.embedded, emb);
    }
    if (c.shift == 0) {
        EXPECT_TRUE(got == want) << "differs from sorvel mux";
        EXPECT_EQ(count_messages(p.bus, GST_MESSAGE_WARNING, ""), 0);
    } else {
        EXPECT_GE(count_messages(p.bus, GST_MESSAGE_WARNING, c.warns), 1) << c.warns;
    }
}

INSTANTIATE_TEST_SUITE_P(Pairing, MuxPairing, ::testing::ValuesIn(REORDERS),
                         [](const ::testing::TestParamInfo<reorder_case> &i) { return std::string(i.param.name); });

// --- inputs of different lengths, as sorvel mux, --pad and --cut take them ---

struct mismatch_case {
    const char *name;
    std::size_t mains, embs;
    const char *mismatch;
    std::size_t want_out; // access units out
    const char *error;    // nullptr: none
};

const mismatch_case MISMATCHES[] = {
    {"equal", 6, 6, "error", 6, nullptr},
    {"embedded_shorter_error", 6, 4, "error", 4, "embedded stream ended after 4 access units"},
    {"embedded_shorter_pad", 6, 4, "pad", 6, nullptr},
    {"embedded_shorter_cut", 6, 4, "cut", 4, nullptr},
    {"main_shorter_error", 4, 6, "error", 4, "main stream ended after 4 access units"},
    {"main_shorter_pad", 4, 6, "pad", 4, "main stream ended after 4 access units"},
    {"main_shorter_cut", 4, 6, "cut", 4, nullptr},
};

class MuxMismatch : public ::testing::TestWithParam<mismatch_case> {};

TEST_P(MuxMismatch, OneInputEndingFirstIsTakenAsSorvelMuxTakesIt) {
    const mismatch_case &c = GetParam();
    const auto frames = sample_frames(CODEC_H264);
    mux_pads p(true, nullptr, "decode-order", c.mismatch);
    p.set_caps(CODEC_H264);
    std::vector<GstBuffer *> mains, embs;
    for (std::size_t i = 0; i < c.mains; ++i) mains.push_back(stamped(frames[i].main, stamp_of(i)));
    for (std::size_t i = 0; i < c.embs; ++i) embs.push_back(stamped(frames[i].embedded, stamp_of(i)));
    std::vector<bytes> out;
    if (c.error != nullptr) {
        std::thread tm([&] {
            for (GstBuffer *b : mains) gst_harness_push(p.main, b);
            gst_harness_push_event(p.main, gst_event_new_eos());
        });
        std::thread te([&] {
            for (GstBuffer *b : embs) gst_harness_push(p.embedded, b);
            gst_harness_push_event(p.embedded, gst_event_new_eos());
        });
        GstMessage *m = gst_bus_timed_pop_filtered(p.bus, 10 * GST_SECOND, GST_MESSAGE_ERROR);
        ASSERT_NE(m, nullptr) << "no error";
        GError *err = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_error(m, &err, &debug);
        EXPECT_NE(std::string(debug).find(c.error), std::string::npos) << debug;
        g_error_free(err);
        g_free(debug);
        gst_message_unref(m);
        // The error stops the aggregator: upstream's pushes return.
        gst_element_set_state(p.element, GST_STATE_NULL);
        tm.join();
        te.join();
        while (GstBuffer *b = gst_harness_try_pull(p.main)) {
            out.push_back(bytes_of(b));
            gst_buffer_unref(b);
        }
    } else {
        const mux_run r = run_mux(p, mains, embs);
        EXPECT_TRUE(r.eos);
        out = r.out;
    }
    ASSERT_EQ(out.size(), c.want_out);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const library_result back = library_split(out[i], CODEC_H264);
        EXPECT_EQ(back.main, frames[i].main);
        EXPECT_EQ(back.embedded, i < c.embs ? frames[i].embedded : bytes{}) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, MuxMismatch, ::testing::ValuesIn(MISMATCHES),
                         [](const ::testing::TestParamInfo<mismatch_case> &i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(Missing, MuxMissingEmbedded, ::testing::ValuesIn(MISSING),
                         [](const ::testing::TestParamInfo<missing_case> &i) { return std::string(i.param.name); });

TEST(MuxPads, WithoutAnEmbeddedPadDescLocationAloneIsCarried) {
    const auto frames = sample_frames(CODEC_H264);
    const std::string dir = work_dir("no-embedded-pad");
    std::ofstream(dir + "/desc.jsonl") << desc_lines(frames);
    mux_pads p(false, (dir + "/desc.jsonl").c_str());
    p.set_caps(CODEC_H264);
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(gst_harness_push(p.main, stamped(frames[i].main, stamp_of(i))), GST_FLOW_OK);
        GstBuffer *out = pull(p.main);
        ASSERT_NE(out, nullptr);
        const library_result back = library_split(bytes_of(out), CODEC_H264);
        EXPECT_EQ(back.main, frames[i].main);
        EXPECT_TRUE(back.embedded.empty());
        EXPECT_EQ(back.has_desc, frames[i].has_desc);
        if (frames[i].has_desc) {
            EXPECT_TRUE(same_description(back.desc, frames[i].desc));
        }
        gst_buffer_unref(out);
    }
}

TEST(MuxPads, RequestedPadsHaveTheirTemplatesNamesAndCanBeRequestedAgain) {
    GstElement *mux = gst_element_factory_make("sorvelmux", nullptr);
    ASSERT_NE(mux, nullptr);
    for (const char *name : {"main", "embedded"}) {
        for (int round = 0; round < 2; ++round) {
            GstPad *pad = gst_element_request_pad_simple(mux, name);
            ASSERT_NE(pad, nullptr);
            EXPECT_STREQ(GST_PAD_NAME(pad), name);
            gst_element_release_request_pad(mux, pad);
            gst_object_unref(pad);
        }
    }
    gst_object_unref(mux);
}

// --- EOS and flushes ---

TEST(MuxEvents, EosOfTheMainPadEndsTheOutput) {
    const auto frames = sample_frames(CODEC_H264);
    mux_pads p(true);
    p.set_caps(CODEC_H264);
    ASSERT_EQ(gst_harness_push(p.main, stamped(frames[0].main, stamp_of(0))), GST_FLOW_OK);
    ASSERT_EQ(gst_harness_push(p.embedded, stamped(frames[0].embedded, stamp_of(0))), GST_FLOW_OK);
    ASSERT_TRUE(gst_harness_push_event(p.main, gst_event_new_eos()));
    ASSERT_TRUE(gst_harness_push_event(p.embedded, gst_event_new_eos()));
    GstBuffer *out = pull(p.main);
    ASSERT_NE(out, nullptr);
    gst_buffer_unref(out);
    GstEvent *ev = nullptr;
    // Events on the output in order; the last is EOS (bounded waits).
    while ((ev = gst_harness_pull_event(p.main)) != nullptr && GST_EVENT_TYPE(ev) != GST_EVENT_EOS) {
        gst_event_unref(ev);
    }
    ASSERT_NE(ev, nullptr) << "no EOS";
    gst_event_unref(ev);
}

// As in GStreamer's aggregators, a flush goes downstream when it answers a
// flushing seek on the source pad, once for both pads.
TEST(MuxEvents, AFlushingSeekFlushesTheOutputOnceAndDataFlowsAgain) {
    const auto frames = sample_frames(CODEC_H264);
    mux_pads p(true);
    p.set_caps(CODEC_H264);
    ASSERT_EQ(gst_harness_push(p.main, stamped(frames[0].main, stamp_of(0))), GST_FLOW_OK);
    ASSERT_EQ(gst_harness_push(p.embedded, stamped(frames[0].embedded, stamp_of(0))), GST_FLOW_OK);
    gst_buffer_unref(pull(p.main));
    auto before = take_events(p.main);
    unref_all(before);

    GstEvent *seek = gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, 0,
                                        GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
    const guint32 seqnum = gst_event_get_seqnum(seek);
    ASSERT_TRUE(gst_harness_push_upstream_event(p.main, seek));
    for (GstHarness *h : {p.main, p.embedded}) {
        GstEvent *ev = nullptr;
        while ((ev = gst_harness_pull_upstream_event(h)) != nullptr && GST_EVENT_TYPE(ev) != GST_EVENT_SEEK) {
            gst_event_unref(ev);
        }
        ASSERT_NE(ev, nullptr) << "the seek did not reach both inputs";
        gst_event_unref(ev);
    }
    for (bool stop : {false, true}) {
        for (GstHarness *h : {p.main, p.embedded}) {
            GstEvent *ev = stop ? gst_event_new_flush_stop(TRUE) : gst_event_new_flush_start();
            gst_event_set_seqnum(ev, seqnum);
            ASSERT_TRUE(gst_harness_push_event(h, ev));
        }
    }
    GstSegment seg;
    gst_segment_init(&seg, GST_FORMAT_TIME);
    for (GstHarness *h : {p.main, p.embedded}) ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_segment(&seg)));
    ASSERT_EQ(gst_harness_push(p.main, stamped(frames[1].main, stamp_of(1))), GST_FLOW_OK);
    ASSERT_EQ(gst_harness_push(p.embedded, stamped(frames[1].embedded, stamp_of(1))), GST_FLOW_OK);
    GstBuffer *out = pull(p.main);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(library_split(bytes_of(out), CODEC_H264).embedded, frames[1].embedded);
    gst_buffer_unref(out);
    auto events = take_events(p.main);
    int starts = 0, stops = 0;
    for (GstEvent *ev : events) {
        starts += GST_EVENT_TYPE(ev) == GST_EVENT_FLUSH_START;
        stops += GST_EVENT_TYPE(ev) == GST_EVENT_FLUSH_STOP;
    }
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(stops, 1);
    unref_all(events);
}

// --- caps it refuses ---

struct refused_case {
    const char *name;
    const char *main_caps, *embedded_caps;
    const char *says;
};

const refused_case REFUSED[] = {
    {"main_nal", "video/x-h264, stream-format=byte-stream, alignment=nal", nullptr, "alignment=au"},
    {"main_avc", "video/x-h264, stream-format=avc, alignment=au", nullptr, "alignment=au"},
    {"embedded_nal", nullptr, "video/x-h265, stream-format=byte-stream, alignment=nal", "alignment=au"},
    {"other_codec", nullptr, "video/x-h265, stream-format=byte-stream, alignment=au", "main stream's codec"},
};

class MuxRefusedCaps : public ::testing::TestWithParam<refused_case> {};

TEST_P(MuxRefusedCaps, AnErrorSaysWhy) {
    const refused_case &c = GetParam();
    const auto frames = sample_frames(CODEC_H264);
    mux_pads p(true);
    gst_harness_set_src_caps_str(p.main, c.main_caps != nullptr ? c.main_caps : caps_of(CODEC_H264));
    // The refusal arrives with the data behind the caps.
    gst_harness_push_event(
        p.embedded, gst_event_new_caps(gst_caps_from_string(c.embedded_caps ? c.embedded_caps : caps_of(CODEC_H264))));
    GstSegment seg;
    gst_segment_init(&seg, GST_FORMAT_TIME);
    gst_harness_push_event(p.embedded, gst_event_new_segment(&seg));
    gst_harness_push(p.main, stamped(frames[0].main, stamp_of(0)));
    gst_harness_push(p.embedded, stamped(frames[0].embedded, stamp_of(0)));
    // The aggregator's thread posts it: wait for it on the bus, bounded.
    GstMessage *m = gst_bus_timed_pop_filtered(p.bus, 10 * GST_SECOND, GST_MESSAGE_ERROR);
    ASSERT_NE(m, nullptr) << "no error";
    GError *err = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(m, &err, &debug);
    const std::string text = std::string(err->message) + " " + (debug != nullptr ? debug : "");
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    g_error_free(err);
    g_free(debug);
    gst_message_unref(m);
}

INSTANTIATE_TEST_SUITE_P(Caps, MuxRefusedCaps, ::testing::ValuesIn(REFUSED),
                         [](const ::testing::TestParamInfo<refused_case> &i) { return std::string(i.param.name); });

} // namespace
