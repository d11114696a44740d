// sorveldemux through GstHarness: its buffers against the library's result
// and `sorvel split`, timestamps and flags, metas, gaps, events on both pads,
// refused caps, unlinked pads and the library's messages.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "annexb_reader.h"
#include "desc_jsonl.h"
#include "gst_test_support.h"
#include "library_output.h"
#include "main_stream.h"
#include "sei_builder.h"
#include "sorvel.h"

using namespace sorvel::gsttest;
using sorvel::builder::description;
using sorvel::tool::codec_id;
// Each sample and table test below runs for these two codecs or names one of them directly; the
// branches on the codec treat anything but H.265 as H.264, or the reverse.
constexpr codec_id CODEC_H264 = codec_id::h264;
constexpr codec_id CODEC_H265 = codec_id::h265;

namespace {

// Reads the type from the first byte of each unit, so the units have to come without their start
// codes. In H.264 only type 5 (IDR) counts, in H.265 the whole range 16 to 23 of random access
// pictures: type 19 gives true, type 1 does not. One such unit is enough, and an access unit
// without units gives false.
bool holds_keyframe(const bytes &au, codec_id codec) {
    for (const bytes &u : sorvel::test::nal_units(au)) {
        const int type = sorvel::tool::nal_type(codec, u[0]);
        if (codec == CODEC_H264 ? type == 5 : (type >= 16 && type <= 23)) return true;
    }
    return false;
}

::testing::AssertionResult has_meta(GstBuffer *buf, const library_result &want) {
    const GstStructure *s = meta_structure(buf);
    // A frame without a description must have no meta at all; a meta that is present but empty
    // fails here as well.
    if (!want.has_desc) {
        return s == nullptr ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "unexpected meta";
    }
    // The comparison runs only on a successful read, so a structure of the wrong layout is
    // reported with the reader's own message and not as differing values.
    description got;
    auto read = read_description(s, got);
    if (!read) return read;
    return same_description(got, want.desc);
}

// The carriage SEI unit (behind a start code) of a description and units.
bytes carriage(codec_id codec, const description *desc, const std::vector<bytes> &units) {
    // All messages go into one SEI unit, the description first and the embedded units behind it in
    // their order. A null description or an empty list of units just leaves that part out, which
    // is how the frames of DemuxKinds are varied.
    std::vector<bytes> messages;
    if (desc != nullptr) messages.push_back(sorvel::builder::description_message(*desc));
    for (const bytes &u : units) messages.push_back(sorvel::builder::embedded_message(251, u, codec));
    bytes out;
    sorvel::builder::append_unit(out, sorvel::builder::sei_unit(codec, messages), 4);
    return out;
}

// A start code and one access unit delimiter. The H.265 unit is a byte longer because its unit
// header takes two bytes where H.264 has one.
bytes delimiter(codec_id codec) {
    return codec == CODEC_H265 ? bytes{0, 0, 0, 1, 0x46, 0x01, 0x50} : bytes{0, 0, 0, 1, 0x09, 0xF0};
}

// Two rows that touch both ends of the 16-bit range (0 and 65535). The last two values of a row
// stay 0 because desc_ext is not set here. DemuxLibraryMessages passes a channel_num of 2 to draw
// the library's warning.
description some_description(std::uint8_t channel_num = 1) {
    description d;
    d.channel_num = channel_num;
    d.desc_param = 9;
    d.rows = {{1, 2, 3, 4, 0, 0}, {65535, 0, 300, 7, 0, 0}};
    return d;
}

// gtest accepts only letters, digits and underscores in a parameter name, so the codec's name must
// keep to those.
std::string codec_param_name(const ::testing::TestParamInfo<codec_id> &info) {
    return sorvel::tool::codec_name(info.param);
}

// Searches from the back, so with several events of a type the latest one wins, such as a
// stream-start that replaced an earlier one. The result is borrowed from the vector: use it before
// unref_all() drops the events. Gives nullptr when there is none.
GstEvent *find_event(const std::vector<GstEvent *> &events, GstEventType type) {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (GST_EVENT_TYPE(*it) == type) return *it;
    }
    return nullptr;
}

// The comparison yields 0 or 1, so the sum is the number of events of that type.
int count_events(const std::vector<GstEvent *> &events, GstEventType type) {
    int n = 0;
    for (GstEvent *ev : events) n += GST_EVENT_TYPE(ev) == type;
    return n;
}

// --- the samples: every buffer against the library, the whole against split ---

class DemuxSample : public ::testing::TestWithParam<codec_id> {};

// Pushes the sample one access unit per buffer and holds each output buffer against
// library_split() of the same unit. The expected bytes are also joined and compared with the files
// `sorvel split` writes, which ties element, library and tool together.
TEST_P(DemuxSample, BuffersAreTheLibrarysWithTheInputsTimesAndSplitsStreams) {
    const codec_id codec = GetParam();
    const auto aus = sample_units(codec);
    // Keeps the loop below from passing on an empty sample. Other tests index units up to number 6
    // without a check of their own.
    ASSERT_GT(aus.size(), 10u);
    // The two flags say which source pads get linked, main and then embedded. p.feed both pushes
    // the input and collects the main stream, while p.embedded only collects the embedded one.
    pads p("sorveldemux", true, true);
    ASSERT_NE(p.element, nullptr) << "sorveldemux not found: is GST_PLUGIN_PATH set?";
    gst_harness_set_src_caps_str(p.feed, caps_of(codec));
    bytes all_main, all_embedded;
    for (std::size_t i = 0; i < aus.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const stamp s = stamp_of(i);
        const library_result want = library_split(aus[i], codec);
        // The harness takes over the buffer, so a new one is built for each frame and nothing is
        // freed here.
        ASSERT_EQ(gst_harness_push(p.feed, stamped(aus[i], s)), GST_FLOW_OK);

        // try_pull does not wait: both output buffers have to be there by the time the push has
        // returned.
        GstBuffer *m = gst_harness_try_pull(p.feed);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(bytes_of(m), want.main);
        EXPECT_EQ(GST_BUFFER_PTS(m), s.pts);
        EXPECT_EQ(GST_BUFFER_DTS(m), s.dts);
        EXPECT_EQ(GST_BUFFER_DURATION(m), s.duration);
        // On the main pad both flags must be those of the input buffer, since the input is already
        // one access unit per buffer.
        EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(m, GST_BUFFER_FLAG_DELTA_UNIT), s.delta);
        EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(m, GST_BUFFER_FLAG_DISCONT), s.discont);
        EXPECT_TRUE(has_meta(m, want));
        // Joins the expected bytes and not the pulled ones. A mismatch above therefore does not
        // show up a second time in the comparison with the tool's files.
        all_main.insert(all_main.end(), want.main.begin(), want.main.end());
        gst_buffer_unref(m);

        GstBuffer *e = gst_harness_try_pull(p.embedded);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(bytes_of(e), want.embedded);
        EXPECT_EQ(GST_BUFFER_PTS(e), s.pts);
        EXPECT_EQ(GST_BUFFER_DTS(e), s.dts);
        EXPECT_EQ(GST_BUFFER_DURATION(e), s.duration);
        // Keyframes of the embedded stream are its own.
        EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(e, GST_BUFFER_FLAG_DELTA_UNIT), !holds_keyframe(want.embedded, codec));
        // The embedded stream has a discontinuity of its own at its first buffer only, whatever
        // the input buffer's flag says.
        EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(e, GST_BUFFER_FLAG_DISCONT), i == 0);
        EXPECT_TRUE(has_meta(e, want));
        all_embedded.insert(all_embedded.end(), want.embedded.begin(), want.embedded.end());
        gst_buffer_unref(e);
    }

    const std::string dir = std::string(SORVEL_GST_TEST_WORK) + "/split-" + sorvel::tool::codec_name(codec);
    // Clears the output of an earlier run, so that stale files cannot satisfy the comparison. The
    // codec in the directory's name keeps the two parameters apart.
    std::filesystem::remove_all(dir);
    const std::string cmd = std::string(SORVEL_TOOL) + " split -q --codec " + sorvel::tool::codec_name(codec) + " " +
                            sample_path(codec) + " -o " + dir;
    // The files are read only after the tool has ended with status 0; otherwise the test stops
    // here and shows the command.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string ext = codec == CODEC_H265 ? "265" : "264";
    EXPECT_EQ(all_main, sorvel::test::read_file(dir + "/main." + ext));
    EXPECT_EQ(all_embedded, sorvel::test::read_file(dir + "/embedded." + ext));
}

INSTANTIATE_TEST_SUITE_P(Codecs, DemuxSample, ::testing::Values(CODEC_H264, CODEC_H265), codec_param_name);

// --- the main stream: the access unit less the carriage, or with strip-sei
// the library's; the table the tool's and the Python package's tests read ---

struct main_case {
    std::string name;
    codec_id codec = CODEC_H264;
    // The input access unit, then the main stream expected with strip-sei off, then the one
    // expected with it on. Either expectation may be empty, which means that no main buffer goes
    // out.
    bytes au, main, stripped;
    // Set where the access unit must draw MIXED_UNIT_WARNING.
    bool mixed = false;
};

// Reads the whole table anew on each call. A missing file or key makes the JSON library throw,
// which gtest reports as a failure, so the test cannot pass merely because the table was not
// found.
std::vector<main_case> main_cases() {
    std::ifstream in(std::string(SORVEL_TEST_DATA_DIR) + "/main_stream.json");
    std::vector<main_case> cases;
    for (const auto &c : nlohmann::json::parse(in)) {
        cases.push_back({c.at("name").get<std::string>(),
                         *sorvel::tool::codec_from_name(c.at("codec").get<std::string>()),
                         sorvel::test::hex(c.at("access_unit").get<std::string>()),
                         sorvel::test::hex(c.at("main").get<std::string>()),
                         sorvel::test::hex(c.at("main_strip_sei").get<std::string>()), c.at("mixed").get<bool>()});
    }
    return cases;
}

class DemuxMainStream : public ::testing::TestWithParam<bool> {};

// Runs each case of the table with strip-sei off and then on. The expected warnings are the same
// for both settings; only the expected bytes differ.
TEST_P(DemuxMainStream, KeepsTheOwnSeiUnlessStripSei) {
    const bool strip = GetParam();
    for (const main_case &c : main_cases()) {
        SCOPED_TRACE(c.name);
        // A new element for each case, because the warning is counted per run and an earlier case
        // must not use it up.
        pads p("sorveldemux", true, true);
        ASSERT_NE(p.element, nullptr);
        // Starts as TRUE, so a read that leaves the variable untouched fails the check below.
        gboolean was = TRUE;
        g_object_get(p.element, "strip-sei", &was, nullptr);
        EXPECT_FALSE(was) << "strip-sei is off by default";
        // Taken at the start of a run: set in READY.
        ASSERT_NE(gst_element_set_state(p.element, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
        g_object_set(p.element, "strip-sei", strip, nullptr);
        ASSERT_NE(gst_element_set_state(p.element, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        gst_harness_set_src_caps_str(p.feed, caps_of(c.codec));
        // The same frame twice: the output must not depend on what came before, and a mixed unit
        // must still give one warning, not two.
        for (std::size_t i = 0; i < 2; ++i) {
            ASSERT_EQ(gst_harness_push(p.feed, stamped(c.au, stamp_of(i))), GST_FLOW_OK);
            const bytes &want = strip ? c.stripped : c.main;
            GstBuffer *m = gst_harness_try_pull(p.feed);
            // When nothing of the access unit is left for the main stream, no buffer may come out,
            // not even an empty one.
            if (want.empty()) {
                EXPECT_EQ(m, nullptr);
            } else {
                ASSERT_NE(m, nullptr);
                EXPECT_EQ(bytes_of(m), want);
                EXPECT_EQ(GST_BUFFER_PTS(m), stamp_of(i).pts);
                gst_buffer_unref(m);
            }
        }
        auto messages = take_messages(p.bus);
        int warnings = 0;
        for (GstMessage *m : messages) {
            if (GST_MESSAGE_TYPE(m) != GST_MESSAGE_WARNING) continue;
            // Parsing hands out a copy of the error, which is freed in this loop; the message
            // itself stays with the vector until unref_all().
            GError *err = nullptr;
            gst_message_parse_warning(m, &err, nullptr);
            EXPECT_STREQ(err->message, sorvel::tool::MIXED_UNIT_WARNING);
            ++warnings;
            g_error_free(err);
        }
        unref_all(messages);
        EXPECT_EQ(warnings, c.mixed ? 1 : 0) << "once a run, for two frames with a mixed unit";
    }
}

INSTANTIATE_TEST_SUITE_P(StripSei, DemuxMainStream, ::testing::Bool());

// --- frames of each kind: what goes out on each pad ---

struct kind_case {
    // Becomes the end of the test's name, through codec_case_name().
    const char *name;
    bool delimiter;  // the frame begins with an access unit delimiter
    bool desc;       // the carriage holds a description
    bool units;      // and embedded units
    bool main_units; // the frame has units besides the carriage
    bool zero_copy;  // main goes out as a sub-buffer of the input
};

// Main can share the input's memory when what is left is one run up to the end of the frame: the
// carriage comes first, or there is none. In "behind_delimiter" the delimiter lies ahead of the
// carriage and the picture behind it, so two runs must be joined and the bytes are copied. With
// "carriage_only" nothing is left and main gets a gap.
const kind_case KINDS[] = {
    {"units_and_description", false, true, true, true, true},
    {"description_only", false, true, false, true, true},
    {"units_only", false, false, true, true, true},
    {"no_carriage", false, false, false, true, true},
    {"carriage_only", false, true, true, false, false},
    {"behind_delimiter", true, true, true, true, false},
    {"delimiter_no_carriage", true, false, false, true, true},
};

class DemuxKinds : public ::testing::TestWithParam<std::tuple<codec_id, kind_case>> {};

// Builds one frame from the parts the case asks for and pushes it once. Each pad must then give
// either a buffer or a GAP event with the frame's times, and which of the two follows from the
// library's result for the same frame.
TEST_P(DemuxKinds, EachPadGetsABufferOrAGap) {
    const codec_id codec = std::get<0>(GetParam());
    const kind_case &k = std::get<1>(GetParam());
    // A picture of the sample's main stream and an embedded access unit.
    const auto aus = sample_units(codec);
    const library_result src = library_split(aus[1], codec);
    const description desc = some_description();
    bytes frame;
    // The order matters for the zero-copy check: delimiter, then carriage, then the main units.
    if (k.delimiter) frame = delimiter(codec);
    if (k.desc || k.units) {
        const bytes c = carriage(codec, k.desc ? &desc : nullptr,
                                 k.units ? sorvel::test::nal_units(src.embedded) : std::vector<bytes>{});
        frame.insert(frame.end(), c.begin(), c.end());
    }
    if (k.main_units) frame.insert(frame.end(), src.main.begin(), src.main.end());
    const library_result want = library_split(frame, codec);

    pads p("sorveldemux", true, true);
    gst_harness_set_src_caps_str(p.feed, caps_of(codec));
    // Negotiation has already sent events to both pads. Taking them away here leaves only what the
    // frame itself causes.
    for (GstHarness *h : {p.feed, p.embedded}) {
        auto before = take_events(h);
        unref_all(before);
    }
    const stamp s = stamp_of(5);
    GstBuffer *in = stamped(frame, s);
    // The push gives one reference away. This second one keeps the input's memory alive, so that
    // its addresses can be compared with the output's below; it is dropped at the end of the test.
    gst_buffer_ref(in);
    ASSERT_EQ(gst_harness_push(p.feed, in), GST_FLOW_OK);

    for (bool is_main : {true, false}) {
        SCOPED_TRACE(is_main ? "main" : "embedded");
        GstHarness *h = is_main ? p.feed : p.embedded;
        // An empty stream in the library's result is what stands for a gap on that pad.
        const bool expect_buffer = is_main ? !want.main.empty() : !want.embedded.empty();
        GstBuffer *b = gst_harness_try_pull(h);
        auto events = take_events(h);
        GstEvent *gap = find_event(events, GST_EVENT_GAP);
        if (expect_buffer) {
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(gap, nullptr);
            EXPECT_EQ(bytes_of(b), is_main ? want.main : want.embedded);
            EXPECT_EQ(GST_BUFFER_PTS(b), s.pts);
            EXPECT_TRUE(has_meta(b, want));
            if (is_main) {
                GstMapInfo im, om;
                ASSERT_TRUE(gst_buffer_map(in, &im, GST_MAP_READ));
                ASSERT_TRUE(gst_buffer_map(b, &om, GST_MAP_READ));
                // A shared main stream may begin anywhere in the input but must end at its last
                // byte. With a carriage of 200 bytes ahead of 800 bytes of picture, the output
                // starts at im.data + 200 and both ends are im.data + 1000. A copy lies in other
                // memory and fails the test on the addresses.
                const bool inside = om.data >= im.data && om.data + om.size == im.data + im.size;
                EXPECT_EQ(inside, k.zero_copy) << "main stream " << (inside ? "shares" : "copies") << " the input";
                gst_buffer_unmap(b, &om);
                gst_buffer_unmap(in, &im);
            }
            gst_buffer_unref(b);
        } else {
            EXPECT_EQ(b, nullptr);
            // Without a gap, downstream would have no sign that time moved on for this pad.
            ASSERT_NE(gap, nullptr) << "no GAP event";
            GstClockTime ts = 0, dur = 0;
            gst_event_parse_gap(gap, &ts, &dur);
            EXPECT_EQ(ts, s.pts);
            EXPECT_EQ(dur, s.duration);
        }
        unref_all(events);
    }
    // Makes sure that the frame as built really has a description. Otherwise has_meta() would be
    // content with no meta on either side.
    if (k.desc) {
        EXPECT_TRUE(want.has_desc);
    }
    gst_buffer_unref(in);
}

// "h264_NAME": a codec and a case of a table.
template <typename Case> std::string codec_case_name(const ::testing::TestParamInfo<std::tuple<codec_id, Case>> &info) {
    return std::string(sorvel::tool::codec_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

// Two codecs by seven kinds make 14 tests, each with a name of its own.
INSTANTIATE_TEST_SUITE_P(Kinds, DemuxKinds,
                         ::testing::Combine(::testing::Values(CODEC_H264, CODEC_H265), ::testing::ValuesIn(KINDS)),
                         codec_case_name<kind_case>);

// --- serialized events on both pads ---

class DemuxEvents : public ::testing::TestWithParam<codec_id> {};

// Sends a stream-start with a known id and group, then checks what each pad made of it: an id of
// its own, the same group, the input's caps and a segment.
TEST_P(DemuxEvents, StreamStartsAreDistinctInTheUpstreamGroup) {
    const codec_id codec = GetParam();
    pads p("sorveldemux", true, true);
    GstEvent *start = gst_event_new_stream_start("upstream-id");
    // A group id that is easy to recognise; it must come out unchanged on both pads, so that
    // downstream treats them as belonging together.
    gst_event_set_group_id(start, 77);
    ASSERT_TRUE(gst_harness_push_event(p.feed, start));
    gst_harness_set_src_caps_str(p.feed, caps_of(codec));
    // The events are looked at only after a buffer, so whatever the element sends along with its
    // first data has been sent as well.
    ASSERT_EQ(gst_harness_push(p.feed, stamped(sample_units(codec)[0], stamp_of(0))), GST_FLOW_OK);
    std::string ids[2];
    for (int k = 0; k < 2; ++k) {
        GstHarness *h = k == 0 ? p.feed : p.embedded;
        auto events = take_events(h);
        GstEvent *ev = find_event(events, GST_EVENT_STREAM_START);
        ASSERT_NE(ev, nullptr);
        const gchar *id = nullptr;
        guint group = 0;
        gst_event_parse_stream_start(ev, &id);
        // The id belongs to the event, so it is copied before the events are dropped.
        ids[k] = id;
        EXPECT_TRUE(gst_event_parse_group_id(ev, &group));
        EXPECT_EQ(group, 77u);
        GstEvent *caps = find_event(events, GST_EVENT_CAPS);
        ASSERT_NE(caps, nullptr);
        GstCaps *c = nullptr;
        gst_event_parse_caps(caps, &c);
        GstCaps *want = gst_caps_from_string(caps_of(codec));
        // Compares the caps as structures, not as text, so the order of the fields does not
        // matter.
        EXPECT_TRUE(gst_caps_is_equal(c, want));
        gst_caps_unref(want);
        EXPECT_NE(find_event(events, GST_EVENT_SEGMENT), nullptr);
        unref_all(events);
    }
    // Each id is the upstream id with the pad's name behind a slash, which keeps the two distinct
    // and still traceable to their source.
    EXPECT_EQ(ids[0], "upstream-id/main");
    EXPECT_EQ(ids[1], "upstream-id/embedded");
}

// Pushes a frame, flushes, pushes a second frame and ends the stream. Each pad must then show one
// flush-start, one flush-stop, one segment and one EOS, with the second frame's buffer.
TEST_P(DemuxEvents, FlushAndEosReachBothPads) {
    const codec_id codec = GetParam();
    const auto aus = sample_units(codec);
    pads p("sorveldemux", true, true);
    gst_harness_set_src_caps_str(p.feed, caps_of(codec));
    ASSERT_EQ(gst_harness_push(p.feed, stamped(aus[0], stamp_of(0))), GST_FLOW_OK);
    // Drops the first frame's buffers and the events up to here, so that the counts at the end
    // cover only the flush and what follows it.
    for (GstHarness *h : {p.feed, p.embedded}) {
        gst_buffer_unref(gst_harness_try_pull(h));
        auto events = take_events(h);
        unref_all(events);
    }
    ASSERT_TRUE(gst_harness_push_event(p.feed, gst_event_new_flush_start()));
    ASSERT_TRUE(gst_harness_push_event(p.feed, gst_event_new_flush_stop(TRUE)));
    // A flush also clears the segment, so a new one has to come before more data.
    GstSegment seg;
    gst_segment_init(&seg, GST_FORMAT_TIME);
    ASSERT_TRUE(gst_harness_push_event(p.feed, gst_event_new_segment(&seg)));
    // After a flush the embedded stream starts over: its first buffer is a
    // discontinuity though the input's is not.
    stamp s = stamp_of(1);
    s.discont = false;
    ASSERT_EQ(gst_harness_push(p.feed, stamped(aus[1], s)), GST_FLOW_OK);
    ASSERT_TRUE(gst_harness_push_event(p.feed, gst_event_new_eos()));
    for (GstHarness *h : {p.feed, p.embedded}) {
        SCOPED_TRACE(h == p.feed ? "main" : "embedded");
        GstBuffer *b = gst_harness_try_pull(h);
        ASSERT_NE(b, nullptr);
        // Main takes the flag from the input, which has it cleared; the embedded pad sets it for
        // the restart.
        EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT), h == p.embedded);
        gst_buffer_unref(b);
        auto events = take_events(h);
        EXPECT_EQ(count_events(events, GST_EVENT_FLUSH_START), 1);
        EXPECT_EQ(count_events(events, GST_EVENT_FLUSH_STOP), 1);
        EXPECT_EQ(count_events(events, GST_EVENT_SEGMENT), 1);
        EXPECT_EQ(count_events(events, GST_EVENT_EOS), 1);
        unref_all(events);
    }
}

// When both outputs lead to sinks, one seek of the pipeline arrives through each of them. The
// element must pass it upstream a single time.
TEST_P(DemuxEvents, ASeekFromBothPadsGoesUpstreamOnce) {
    const codec_id codec = GetParam();
    pads p("sorveldemux", true, true);
    gst_harness_set_src_caps_str(p.feed, caps_of(codec));
    GstEvent *seek = gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, 0,
                                        GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
    // Both pads get the very same event, and so the same sequence number. The extra reference is
    // needed because each push takes one away.
    gst_harness_push_upstream_event(p.feed, gst_event_ref(seek));
    gst_harness_push_upstream_event(p.embedded, seek);
    int seeks = 0;
    // Other upstream events may be in the queue too, so only the seeks are counted, and each event
    // is released.
    while (GstEvent *ev = gst_harness_try_pull_upstream_event(p.feed)) {
        seeks += GST_EVENT_TYPE(ev) == GST_EVENT_SEEK;
        gst_event_unref(ev);
    }
    EXPECT_EQ(seeks, 1);
}

INSTANTIATE_TEST_SUITE_P(Codecs, DemuxEvents, ::testing::Values(CODEC_H264, CODEC_H265), codec_param_name);

// --- caps it refuses ---

struct refused_case {
    const char *name;
    const char *caps;
};

// NAL units and unaligned byte-streams it takes (DemuxCut).
const refused_case REFUSED[] = {
    {"h264_avc", "video/x-h264, stream-format=avc, alignment=au"},
    {"h264_avc3_nal", "video/x-h264, stream-format=avc3, alignment=nal"},
    {"h265_hvc1", "video/x-h265, stream-format=hvc1, alignment=au"},
    {"h265_hev1", "video/x-h265, stream-format=hev1"},
};

class DemuxRefusedCaps : public ::testing::TestWithParam<refused_case> {};

// Sends caps, segment and a buffer by hand, then looks for the refusal in two places: the flow
// return of the push and a single negotiation error on the bus that names what is accepted and
// what was refused.
TEST_P(DemuxRefusedCaps, NegotiationFailsWithAnErrorThatSaysWhy) {
    pads p("sorveldemux", true, true);
    GstCaps *caps = gst_caps_from_string(GetParam().caps);
    // A sticky event counts as pushed once stored: the refusal shows in the
    // flow return of the buffer behind it, which brings the caps again.
    gst_harness_push_event(p.feed, gst_event_new_caps(gst_caps_ref(caps)));
    GstSegment seg;
    gst_segment_init(&seg, GST_FORMAT_TIME);
    gst_harness_push_event(p.feed, gst_event_new_segment(&seg));
    // The payload plays no part: the H.265 cases get H.264 bytes as well, since the refusal rests
    // on the caps alone.
    EXPECT_EQ(gst_harness_push(p.feed, buffer_of(sample_units(CODEC_H264)[0])), GST_FLOW_NOT_NEGOTIATED);
    auto messages = take_messages(p.bus);
    int errors = 0;
    for (GstMessage *m : messages) {
        if (GST_MESSAGE_TYPE(m) != GST_MESSAGE_ERROR) continue;
        ++errors;
        GError *err = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_error(m, &err, &debug);
        EXPECT_TRUE(g_error_matches(err, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION)) << err->message;
        // The debug text may be missing, and a std::string must not be built from a null pointer.
        const std::string text = debug != nullptr ? debug : "";
        EXPECT_NE(text.find("stream-format=byte-stream, of any alignment"), std::string::npos) << text;
        // Turns the caps back into text rather than using the table's string, as GStreamer writes
        // them in a form of its own, for instance with the types of the fields.
        gchar *refused = gst_caps_to_string(caps);
        EXPECT_NE(text.find("refused caps: " + std::string(refused)), std::string::npos) << text;
        g_free(refused);
        g_error_free(err);
        g_free(debug);
    }
    EXPECT_EQ(errors, 1);
    unref_all(messages);
    // The caps event was given a reference of its own, so this one is still the test's to drop.
    gst_caps_unref(caps);
}

INSTANTIATE_TEST_SUITE_P(Caps, DemuxRefusedCaps, ::testing::ValuesIn(REFUSED),
                         [](const ::testing::TestParamInfo<refused_case> &i) { return std::string(i.param.name); });

// --- input not in access units: the element cuts them ---

// How the stream reaches the element: one buffer per NAL unit (a parser's
// alignment=nal), chunks of a few bytes, or the whole stream at once.
enum class chunking { nal_units, odd_sizes, whole };

struct cut_case {
    const char *name;
    const char *alignment; // nullptr: none in the caps
    chunking chunks;
};

// The alignment in the caps and the actual chunks are varied apart from each other.
// "nal_odd_sizes" even promises NAL units and delivers arbitrary pieces, so the element has to
// find the boundaries in the bytes, not in the buffers.
const cut_case CUTS[] = {
    {"nal", "nal", chunking::nal_units},
    {"nal_odd_sizes", "nal", chunking::odd_sizes},
    {"unaligned_units", nullptr, chunking::nal_units},
    {"unaligned_odd_sizes", nullptr, chunking::odd_sizes},
    {"unaligned_whole", nullptr, chunking::whole},
};

// With a null alignment the field is left out altogether: H.264 then gives "video/x-h264,
// stream-format=byte-stream".
std::string stream_caps(codec_id codec, const char *alignment) {
    std::string caps =
        std::string(codec == CODEC_H265 ? "video/x-h265" : "video/x-h264") + ", stream-format=byte-stream";
    if (alignment != nullptr) caps += std::string(", alignment=") + alignment;
    return caps;
}

struct piece {
    bytes data;
    // Empty when no access unit begins in this piece.
    std::optional<std::size_t> first_of; // the access unit whose first byte it delivers (first one only)
};

// The access units laid out as `c` delivers them.
std::vector<piece> pieces_of(const std::vector<bytes> &aus, chunking c) {
    std::vector<piece> out;
    bytes all;
    std::vector<std::size_t> starts;
    for (const bytes &au : aus) {
        // The offset in the joined stream at which this access unit begins, taken before its bytes
        // are added.
        starts.push_back(all.size());
        all.insert(all.end(), au.begin(), au.end());
    }
    std::vector<std::size_t> cuts; // where pieces begin
    if (c == chunking::whole) cuts = {0};
    if (c == chunking::nal_units) {
        // Cuts at the start of each unit and not at its header, so every piece keeps the start
        // code ahead of its unit.
        for (const auto &u : sorvel::tool::find_nal_units(all.data(), all.size())) cuts.push_back(u.start);
    }
    if (c == chunking::odd_sizes) {
        // Piece sizes run through 1, 8, 15, 22, 6, 13 and so on, from 1 to 23 bytes, so the pieces
        // begin at 0, 1, 9, 24, 46, 52. Cuts therefore also fall inside start codes and unit
        // headers.
        for (std::size_t at = 0, k = 0; at < all.size(); at += 1 + (k++ * 7) % 23) cuts.push_back(at);
    }
    // The end of the stream closes the last piece, since each piece runs from one entry to the
    // next.
    cuts.push_back(all.size());
    std::size_t next_au = 0;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        piece p{bytes(all.begin() + cuts[i], all.begin() + cuts[i + 1]), std::nullopt};
        // next_au is the first access unit whose first byte has not been delivered yet. With
        // starts at 0, 100 and 110, a piece over bytes 90 to 119 gets first_of 1, and the loop
        // below then moves on past unit 2, which is left without times. In a single piece for the
        // whole stream only unit 0 has them.
        if (next_au < starts.size() && starts[next_au] < cuts[i + 1]) p.first_of = next_au;
        while (next_au < starts.size() && starts[next_au] < cuts[i + 1]) ++next_au;
        out.push_back(std::move(p));
    }
    return out;
}

GstBuffer *piece_buffer(const piece &p) {
    if (!p.first_of) return buffer_of(p.data); // no times of its own
    stamp s = stamp_of(*p.first_of);
    // Clears the delta flag on the input, so a delta flag in the output can only come from the
    // element's own look at the pictures.
    s.delta = false;
    return stamped(p.data, s);
}

// Empties the harness's queue in order. The buffers belong to the caller from here on;
// unref_buffers() releases them.
std::vector<GstBuffer *> take_buffers(GstHarness *h) {
    std::vector<GstBuffer *> out;
    while (GstBuffer *b = gst_harness_try_pull(h)) out.push_back(b);
    return out;
}

void unref_buffers(std::vector<GstBuffer *> &buffers) {
    for (GstBuffer *b : buffers) gst_buffer_unref(b);
    buffers.clear();
}

// Looks for the text in the debug part of each warning, not in its message. It takes all messages
// off the bus, so a second call sees only what was posted since.
int count_warnings(GstBus *bus, const char *text) {
    auto messages = take_messages(bus);
    int n = 0;
    for (GstMessage *m : messages) {
        if (GST_MESSAGE_TYPE(m) != GST_MESSAGE_WARNING) continue;
        GError *err = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_warning(m, &err, &debug);
        n += std::string(debug != nullptr ? debug : "").find(text) != std::string::npos;
        g_error_free(err);
        g_free(debug);
    }
    unref_all(messages);
    return n;
}

class DemuxCut : public ::testing::TestWithParam<std::tuple<codec_id, cut_case>> {};

// Feeds the stream in the case's pieces and expects the same access units as if each had come in a
// buffer of its own. Times pass only from the buffer that delivers an access unit's first byte.
TEST_P(DemuxCut, AccessUnitsAreTheLibrarysWithTheTimesOfTheBufferOfTheirFirstByte) {
    const codec_id codec = std::get<0>(GetParam());
    const cut_case &c = std::get<1>(GetParam());
    const auto aus = sample_units(codec);
    pads p("sorveldemux", true, true);
    gst_harness_set_src_caps_str(p.feed, stream_caps(codec, c.alignment).c_str());
    // Filled while pushing: an entry stays empty if the unit began in a piece whose times went to
    // an earlier unit.
    std::vector<std::optional<std::size_t>> timed(aus.size()); // the access unit whose times each one gets
    for (const piece &pc : pieces_of(aus, c.chunks)) {
        if (pc.first_of) timed[*pc.first_of] = pc.first_of;
        ASSERT_EQ(gst_harness_push(p.feed, piece_buffer(pc)), GST_FLOW_OK);
    }
    // The end of an access unit shows only once the next one begins, so the last one needs the EOS
    // to come out.
    ASSERT_TRUE(gst_harness_push_event(p.feed, gst_event_new_eos()));

    auto mains = take_buffers(p.feed);
    auto embs = take_buffers(p.embedded);
    ASSERT_EQ(mains.size(), aus.size()) << "every access unit, the last one at EOS";
    // Counts embedded buffers apart from i, because an access unit without embedded units gives
    // none on that pad.
    std::size_t e = 0;
    for (std::size_t i = 0; i < aus.size(); ++i) {
        SCOPED_TRACE("access unit " + std::to_string(i));
        const library_result want = library_split(aus[i], codec);
        EXPECT_EQ(bytes_of(mains[i]), want.main);
        EXPECT_TRUE(has_meta(mains[i], want));
        // A unit without times of its own goes out with none; they are neither guessed nor carried
        // over from the unit before.
        const GstClockTime pts = timed[i] ? stamp_of(i).pts : GST_CLOCK_TIME_NONE;
        const GstClockTime dts = timed[i] ? stamp_of(i).dts : GST_CLOCK_TIME_NONE;
        EXPECT_EQ(GST_BUFFER_PTS(mains[i]), pts);
        EXPECT_EQ(GST_BUFFER_DTS(mains[i]), dts);
        EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(mains[i], GST_BUFFER_FLAG_DISCONT), i == 0);
        // The flag comes from the units of the whole access unit, as the input's buffers say
        // nothing useful about keyframes here.
        EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(mains[i], GST_BUFFER_FLAG_DELTA_UNIT), !holds_keyframe(aus[i], codec));
        if (want.embedded.empty()) continue;
        ASSERT_LT(e, embs.size());
        EXPECT_EQ(bytes_of(embs[e]), want.embedded);
        EXPECT_EQ(GST_BUFFER_PTS(embs[e]), pts);
        ++e;
    }
    // Catches surplus embedded buffers, which the loop above would not look at.
    EXPECT_EQ(e, embs.size());
    // The main pad's caps say access units, whatever came in.
    GstCaps *caps = gst_pad_get_current_caps(p.feed->sinkpad);
    ASSERT_NE(caps, nullptr);
    EXPECT_STREQ(gst_structure_get_string(gst_caps_get_structure(caps, 0), "alignment"), "au");
    gst_caps_unref(caps);
    EXPECT_EQ(count_warnings(p.bus, ""), 0);
    unref_buffers(mains);
    unref_buffers(embs);
}

INSTANTIATE_TEST_SUITE_P(Cut, DemuxCut,
                         ::testing::Combine(::testing::Values(CODEC_H264, CODEC_H265), ::testing::ValuesIn(CUTS)),
                         codec_case_name<cut_case>);

// A stream cut short: as split, the last access unit is dropped with a
// warning, but for a whole picture ahead of a unit too short for its header.
struct short_case {
    const char *name;
    bool picture_kept; // the cut falls right behind a start code after the last picture
};

// In the first case only the units ahead of the slice of the last access unit arrive; in the
// second a bare start code follows a whole picture, which must then still go out.
const short_case SHORT[] = {{"before_the_picture", false}, {"after_a_start_code", true}};

class DemuxCutShort : public ::testing::TestWithParam<std::tuple<codec_id, short_case>> {};

// Builds a truncated stream, lets `sorvel split` and the element both work on it, and compares
// their output. Both cases must give six main buffers and one warning.
TEST_P(DemuxCutShort, TheLastAccessUnitFollowsSplitsRule) {
    const codec_id codec = std::get<0>(GetParam());
    const short_case &c = std::get<1>(GetParam());
    const auto aus = sample_units(codec);
    // Access units 0 to 5 are whole, and number 6 is the one cut short. Counting from 0 makes it
    // the "access unit 6" of the warning.
    const std::size_t n = 6;
    bytes stream;
    for (std::size_t i = 0; i < n; ++i) stream.insert(stream.end(), aus[i].begin(), aus[i].end());
    if (c.picture_kept) {
        stream.insert(stream.end(), {0, 0, 0, 1});
    } else {
        // Access unit n up to its first slice.
        const auto units = sorvel::tool::find_nal_units(aus[n].data(), aus[n].size());
        // Finds the first slice; the loop relies on the access unit having one.
        std::size_t k = 0;
        while (!sorvel::tool::is_vcl(codec, sorvel::tool::nal_type(codec, aus[n][units[k].header]))) ++k;
        // Something must come ahead of the slice, or the stream would end cleanly after unit 5 and
        // nothing would be cut short.
        ASSERT_GT(k, 0u);
        stream.insert(stream.end(), aus[n].begin(), aus[n].begin() + static_cast<std::ptrdiff_t>(units[k].start));
    }
    const std::string dir =
        std::string(SORVEL_GST_TEST_WORK) + "/cut-short-" + sorvel::tool::codec_name(codec) + c.name;
    std::filesystem::remove_all(dir);
    // The test writes its own input here, so the directory has to exist before the tool runs.
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/in." + sorvel::tool::codec_extension(codec);
    {
        // The stream lives in a block of its own so that the file is flushed and closed before the
        // tool reads it.
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char *>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    const std::string cmd = std::string(SORVEL_TOOL) + " split -q " + path + " -o " + dir + "/split";
    // A stream that is cut short is no failure for the tool: it still ends with status 0.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    pads p("sorveldemux", true, true);
    gst_harness_set_src_caps_str(p.feed, stream_caps(codec, nullptr).c_str());
    ASSERT_EQ(gst_harness_push(p.feed, buffer_of(stream)), GST_FLOW_OK);
    ASSERT_TRUE(gst_harness_push_event(p.feed, gst_event_new_eos()));
    auto mains = take_buffers(p.feed);
    auto embs = take_buffers(p.embedded);
    EXPECT_EQ(mains.size(), n);
    bytes all_main, all_emb;
    for (GstBuffer *b : mains) {
        const bytes d = bytes_of(b);
        all_main.insert(all_main.end(), d.begin(), d.end());
    }
    for (GstBuffer *b : embs) {
        const bytes d = bytes_of(b);
        all_emb.insert(all_emb.end(), d.begin(), d.end());
    }
    const std::string ext = sorvel::tool::codec_extension(codec);
    EXPECT_EQ(all_main, sorvel::test::read_file(dir + "/split/main." + ext));
    EXPECT_EQ(all_emb, sorvel::test::read_file(dir + "/split/embedded." + ext));
    EXPECT_EQ(count_warnings(p.bus, ("middle of access unit " + std::to_string(n)).c_str()), 1);
    unref_buffers(mains);
    unref_buffers(embs);
}

INSTANTIATE_TEST_SUITE_P(Cut, DemuxCutShort,
                         ::testing::Combine(::testing::Values(CODEC_H264, CODEC_H265), ::testing::ValuesIn(SHORT)),
                         codec_case_name<short_case>);

// What the cutter holds at a flush is gone; at new caps it goes out first,
// as at the end of the stream.
struct reset_case {
    const char *name;
    bool flush; // else new caps of the other codec
};

const reset_case RESETS[] = {{"flush_drops_the_unit_in_flight", true}, {"new_caps_drain_first", false}};

class DemuxCutReset : public ::testing::TestWithParam<reset_case> {};

// Stops in the middle of an access unit, then either flushes or changes the codec, and pushes four
// more units. What comes out shows whether the held units were dropped or drained and that nothing
// of them leaks into the new stream.
TEST_P(DemuxCutReset, TheCutterStartsOver) {
    const reset_case &c = GetParam();
    const auto h264 = sample_units(CODEC_H264);
    const auto h265 = sample_units(CODEC_H265);
    pads p("sorveldemux", true, true);
    gst_harness_set_src_caps_str(p.feed, stream_caps(CODEC_H264, "nal").c_str());
    // Four access units and the start of a fifth: the first three are out
    // (the fourth's slice ended behind them), the fourth waits for the
    // fifth's slice, the fifth is in flight.
    bytes first;
    // The joined stream goes in as one buffer without times; only the bytes and their order matter
    // in this test.
    for (std::size_t i = 0; i < 4; ++i) first.insert(first.end(), h264[i].begin(), h264[i].end());
    first.insert(first.end(), h264[4].begin(), h264[4].begin() + 8);
    ASSERT_EQ(gst_harness_push(p.feed, buffer_of(first)), GST_FLOW_OK);
    EXPECT_EQ(gst_harness_buffers_received(p.feed), 3u);
    std::vector<bytes> want;
    // After the flush, unit 3 is lost with the one in flight, so three are expected; with new caps
    // it is drained and four are. Four more follow in both cases, which makes 7 or 8 buffers in
    // all.
    for (std::size_t i = 0; i < (c.flush ? 3u : 4u); ++i) want.push_back(library_split(h264[i], CODEC_H264).main);
    codec_id next = CODEC_H264;
    if (c.flush) {
        ASSERT_TRUE(gst_harness_push_event(p.feed, gst_event_new_flush_start()));
        ASSERT_TRUE(gst_harness_push_event(p.feed, gst_event_new_flush_stop(TRUE)));
        GstSegment seg;
        gst_segment_init(&seg, GST_FORMAT_TIME);
        ASSERT_TRUE(gst_harness_push_event(p.feed, gst_event_new_segment(&seg)));
    } else {
        next = CODEC_H265;
        // The old codec's units must be finished with the old codec, before the new caps take
        // effect.
        gst_harness_set_src_caps_str(p.feed, stream_caps(CODEC_H265, nullptr).c_str());
    }
    const auto &aus = next == CODEC_H265 ? h265 : h264;
    bytes second;
    for (std::size_t i = 0; i < 4; ++i) {
        second.insert(second.end(), aus[i].begin(), aus[i].end());
        want.push_back(library_split(aus[i], next).main);
    }
    // Three of these four go out as the next ones arrive, and the EOS brings the last.
    ASSERT_EQ(gst_harness_push(p.feed, buffer_of(second)), GST_FLOW_OK);
    ASSERT_TRUE(gst_harness_push_event(p.feed, gst_event_new_eos()));
    auto mains = take_buffers(p.feed);
    std::vector<bytes> got;
    for (GstBuffer *b : mains) got.push_back(bytes_of(b));
    // The count is checked on its own because the comparison below is a plain bool and would not
    // say how many buffers there were.
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    // The fifth: dropped at the flush without a word, cut short at new caps.
    EXPECT_EQ(count_warnings(p.bus, "middle of access unit 4"), c.flush ? 0 : 1);
    unref_buffers(mains);
}

INSTANTIATE_TEST_SUITE_P(Cut, DemuxCutReset, ::testing::ValuesIn(RESETS),
                         [](const ::testing::TestParamInfo<reset_case> &i) { return std::string(i.param.name); });

// --- linked and unlinked pads ---

struct link_case {
    const char *name;
    bool main, embedded;
    GstFlowReturn want;
};

// The element combines the flow of its two pads: one linked pad is enough for GST_FLOW_OK, and
// only with neither linked does upstream get GST_FLOW_NOT_LINKED.
const link_case LINKS[] = {
    {"both", true, true, GST_FLOW_OK},
    {"main_only", true, false, GST_FLOW_OK},
    {"embedded_only", false, true, GST_FLOW_OK},
    {"neither", false, false, GST_FLOW_NOT_LINKED},
};

class DemuxLinks : public ::testing::TestWithParam<link_case> {};

// Checks the flow return of every push for each way of linking the pads, over frames that give the
// embedded pad a buffer and frames that give it a gap.
TEST_P(DemuxLinks, AnUnlinkedPadIsNoErrorWhileTheOtherIsLinked) {
    const link_case &c = GetParam();
    const auto aus = sample_units(CODEC_H264);
    pads p("sorveldemux", c.main, c.embedded);
    gst_harness_set_src_caps_str(p.feed, caps_of(CODEC_H264));
    // Frames with and without embedded units: gaps count too.
    const library_result src = library_split(aus[2], CODEC_H264);
    for (std::size_t i = 0; i < 6; ++i) {
        // Frames 0, 2 and 4 have embedded units; frames 1, 3 and 5 are a main stream without
        // carriage.
        const bytes &frame = i % 2 == 0 ? aus[i] : src.main;
        EXPECT_EQ(gst_harness_push(p.feed, stamped(frame, stamp_of(i))), c.want) << "frame " << i;
    }
    if (c.main) {
        EXPECT_EQ(gst_harness_buffers_received(p.feed), 6u);
    }
    if (c.embedded) {
        // One for each even frame; the three odd ones give no buffer on this pad.
        EXPECT_EQ(gst_harness_buffers_received(p.embedded), 3u);
    }
    auto messages = take_messages(p.bus);
    // This holds for "neither" too: the flow return tells upstream, and the element posts no error
    // of its own.
    for (GstMessage *m : messages) EXPECT_NE(GST_MESSAGE_TYPE(m), GST_MESSAGE_ERROR);
    unref_all(messages);
}

INSTANTIATE_TEST_SUITE_P(Links, DemuxLinks, ::testing::ValuesIn(LINKS),
                         [](const ::testing::TestParamInfo<link_case> &i) { return std::string(i.param.name); });

// --- the library's messages: on the bus once each, never on stdout ---

struct message_case {
    const char *name;
    const char *text; // what the warning says
    // How many times the same offending frame is pushed. Each count is above 1, or the test could
    // not tell one warning a run from one a frame.
    int frames;
};

const message_case MESSAGES[] = {
    {"channel_num", "Warning channel_num more than 1", 3},
    {"growth", "MAXMIXSIZE is not enough", 2},
};

class DemuxLibraryMessages : public ::testing::TestWithParam<message_case> {};

// Pushes a frame that makes the library complain several times over. The text must arrive on the
// bus as a single warning, nothing may appear on standard output, and every main buffer must still
// go out.
TEST_P(DemuxLibraryMessages, ReportedOnceAsAWarningAndNotPrinted) {
    const message_case &c = GetParam();
    const auto aus = sample_units(CODEC_H264);
    const library_result src = library_split(aus[1], CODEC_H264);
    bytes frame;
    if (std::string(c.name) == "channel_num") {
        // One more than the channel_num the library accepts without a word.
        const description d = some_description(2);
        frame = carriage(CODEC_H264, &d, sorvel::test::nal_units(src.embedded));
    } else {
        // One embedded unit longer than the library's buffers.
        bytes big = sorvel::test::nal_units(src.embedded)[0];
        // Keeps the unit's own beginning and fills up with a byte that is not zero, so the filling
        // cannot form a start code or need escaping. The result is 1000 bytes over MAXMIXSIZE.
        big.resize(MAXMIXSIZE + 1000, 0x55);
        frame = carriage(CODEC_H264, nullptr, {big});
    }
    frame.insert(frame.end(), src.main.begin(), src.main.end());

    pads p("sorveldemux", true, true);
    gst_harness_set_src_caps_str(p.feed, caps_of(CODEC_H264));
    // Set up before the first push, so that anything printed while the frames are split is caught.
    sorvel::tool::library_output printed; // descriptor 1 of this process
    ASSERT_TRUE(printed.ok());
    for (int i = 0; i < c.frames; ++i) {
        ASSERT_EQ(gst_harness_push(p.feed, stamped(frame, stamp_of(static_cast<std::size_t>(i)))), GST_FLOW_OK);
    }
    EXPECT_EQ(printed.take(), "");
    auto messages = take_messages(p.bus);
    int warnings = 0;
    for (GstMessage *m : messages) {
        if (GST_MESSAGE_TYPE(m) != GST_MESSAGE_WARNING) continue;
        GError *err = nullptr;
        // The library's text is expected in the message itself, so the debug part is not asked
        // for.
        gst_message_parse_warning(m, &err, nullptr);
        EXPECT_NE(std::string(err->message).find(c.text), std::string::npos) << err->message;
        ++warnings;
        g_error_free(err);
    }
    EXPECT_EQ(warnings, 1);
    unref_all(messages);
    // The complaint costs no main buffer, whatever happens to the embedded units.
    EXPECT_EQ(gst_harness_buffers_received(p.feed), static_cast<guint>(c.frames));
}

INSTANTIATE_TEST_SUITE_P(Messages, DemuxLibraryMessages, ::testing::ValuesIn(MESSAGES),
                         [](const ::testing::TestParamInfo<message_case> &i) { return std::string(i.param.name); });

// --- descriptions as bus messages, and the meta through copies ---

class DemuxPostMessages : public ::testing::TestWithParam<bool> {};

// Runs with post-messages on and off. When on, each frame's description must also arrive as an
// element message, in frame order and with the frame's times; when off, none may.
TEST_P(DemuxPostMessages, OneElementMessagePerDescriptionWhenAsked) {
    const bool post = GetParam();
    const auto aus = sample_units(CODEC_H265);
    pads p("sorveldemux", true, true);
    g_object_set(p.element, "post-messages", post, nullptr);
    gst_harness_set_src_caps_str(p.feed, caps_of(CODEC_H265));
    std::vector<library_result> want;
    for (std::size_t i = 0; i < 4; ++i) {
        want.push_back(library_split(aus[i], CODEC_H265));
        ASSERT_EQ(gst_harness_push(p.feed, stamped(aus[i], stamp_of(i))), GST_FLOW_OK);
    }
    auto messages = take_messages(p.bus);
    std::size_t k = 0;
    for (GstMessage *m : messages) {
        if (GST_MESSAGE_TYPE(m) != GST_MESSAGE_ELEMENT) continue;
        const GstStructure *s = gst_message_get_structure(m);
        ASSERT_TRUE(gst_structure_has_name(s, "sorvel-description"));
        // Guards the index into want, should there be more messages than frames.
        ASSERT_LT(k, want.size());
        description got;
        // The message uses the same fields as the meta, so the same reader serves for both.
        EXPECT_TRUE(read_description(s, got));
        EXPECT_TRUE(same_description(got, want[k].desc));
        guint64 ts = 0, running = 0;
        // The getter succeeds only if the field is there and is an unsigned 64-bit integer, so the
        // type is checked along with the value.
        EXPECT_TRUE(gst_structure_get_uint64(s, "timestamp", &ts));
        EXPECT_EQ(ts, stamp_of(k).pts);
        EXPECT_TRUE(gst_structure_get_uint64(s, "running-time", &running));
        EXPECT_EQ(running, stamp_of(k).pts); // the harness's segment starts at 0
        ++k;
    }
    // Also catches missing messages, which the loop above would pass over.
    EXPECT_EQ(k, post ? want.size() : 0u);
    unref_all(messages);
}

INSTANTIATE_TEST_SUITE_P(Post, DemuxPostMessages, ::testing::Bool());

// Downstream elements may copy a buffer at will, and the description must survive that. Only main
// is linked here, which is enough for the meta.
TEST(DemuxMeta, ACopiedBufferKeepsItsDescription) {
    const auto aus = sample_units(CODEC_H264);
    const library_result want = library_split(aus[0], CODEC_H264);
    ASSERT_TRUE(want.has_desc);
    pads p("sorveldemux", true, false);
    gst_harness_set_src_caps_str(p.feed, caps_of(CODEC_H264));
    ASSERT_EQ(gst_harness_push(p.feed, stamped(aus[0], stamp_of(0))), GST_FLOW_OK);
    GstBuffer *m = gst_harness_try_pull(p.feed);
    ASSERT_NE(m, nullptr);
    // A deep copy duplicates the memory as well, so nothing but the meta's own copying can bring
    // the description along.
    GstBuffer *copy = gst_buffer_copy_deep(m);
    EXPECT_TRUE(has_meta(copy, want));
    gst_buffer_unref(copy);
    gst_buffer_unref(m);
}

// The structure a reader expects for `desc`, as text: the fields in their
// order, unsigned, rows of 4 values (6 with desc_ext).
std::string fresh_text(const description &desc) {
    // Built from scratch for each call, so nothing of an earlier frame can be in it. Compared as
    // text, it also shows surplus fields, a wrong order and wrong types, which reading the values
    // back might miss.
    GstStructure *s = gst_structure_new_empty("SorvelDescriptionMeta");
    set_description(s, desc);
    gchar *text = gst_structure_to_string(s);
    std::string out = text;
    g_free(text);
    gst_structure_free(s);
    return out;
}

std::string meta_text(GstBuffer *buf) {
    const GstStructure *s = meta_structure(buf);
    // A text that no structure gives, so a missing meta shows up as a plain mismatch.
    if (s == nullptr) return "(no meta)";
    gchar *text = gst_structure_to_string(s);
    std::string out = text;
    g_free(text);
    return out;
}

// Makes a description of a given shape whose values follow from the seed. The shape is the
// extension flag and the number of rows, which decide how the structure is laid out.
description shaped(std::uint8_t ext, std::size_t rows, std::uint16_t seed) {
    description d;
    d.channel_num = static_cast<std::uint8_t>(1 + rows % 3);
    d.desc_ext = ext;
    d.desc_param = static_cast<std::uint8_t>(seed);
    for (std::size_t r = 0; r < rows; ++r) {
        // For seed 2 and row 1 this is 194 + 1031 = 1225, and the row becomes 1225, 64310, 3,
        // 65533, 0, 0. The last two values are used only with the extension; for seed 5 and row 0
        // they are 5 and 250, within a byte as for every entry of the table below.
        const auto v = static_cast<std::uint16_t>(seed * 97 + r * 1031);
        // Every value differs from the frame before's.
        d.rows.push_back({v, static_cast<std::uint16_t>(v ^ 0xFFFF), static_cast<std::uint16_t>(r + seed),
                          static_cast<std::uint16_t>(65535 - seed),
                          static_cast<std::uint16_t>(ext != 0 ? (seed + r) % 256 : 0),
                          static_cast<std::uint16_t>(ext != 0 ? 255 - r - seed : 0)});
    }
    return d;
}

TEST(DemuxMeta, DescriptionsOfEveryShapeReadAsFreshOnesFrameAfterFrame) {
    // Buffers go as they come, so the element reuses the structures of
    // earlier frames' metas, of the same shape and of others, and of a meta
    // another producer made; the first frame's buffer is held to the end.
    const codec_id codec = CODEC_H264;
    const auto aus = sample_units(codec);
    const library_result src = library_split(aus[1], codec);
    // The order is what matters: the same shape several times, then more rows, then the extension
    // with fewer and with more rows, the same number of rows with and without it, no rows at all,
    // and back to shapes seen before. Values or rows left over from an earlier frame would show in
    // the text.
    const std::vector<description> table = {shaped(0, 3, 1),  shaped(0, 3, 2),  shaped(0, 3, 3),  shaped(0, 5, 4),
                                            shaped(1, 1, 5),  shaped(1, 4, 6),  shaped(1, 4, 7),  shaped(0, 4, 8),
                                            shaped(1, 4, 9),  shaped(0, 0, 10), shaped(0, 3, 11), shaped(1, 4, 12),
                                            shaped(0, 1, 13), shaped(0, 3, 14)};
    pads p("sorveldemux", true, true);
    gst_harness_set_src_caps_str(p.feed, caps_of(codec));
    GstBuffer *held = nullptr;
    std::string held_text;
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        bytes frame = carriage(codec, &table[i], sorvel::test::nal_units(src.embedded));
        frame.insert(frame.end(), src.main.begin(), src.main.end());
        const library_result want = library_split(frame, codec);
        ASSERT_TRUE(want.has_desc);
        // Confirms that the library reads back what was built, which is what allows table[i] to
        // serve as the expectation below.
        ASSERT_TRUE(same_description(want.desc, table[i]));
        ASSERT_EQ(gst_harness_push(p.feed, stamped(frame, stamp_of(i))), GST_FLOW_OK);
        for (GstHarness *h : {p.feed, p.embedded}) {
            GstBuffer *b = gst_harness_try_pull(h);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(meta_text(b), fresh_text(table[i]));
            // The first main buffer is kept with the text it had. Its structure is still in use,
            // so no later frame may write to it.
            if (held == nullptr) {
                held = b;
                held_text = fresh_text(table[i]);
                // Skips the unref, since the reference now belongs to held.
                continue;
            }
            gst_buffer_unref(b);
        }
        if (i == 4) {
            // Another producer's meta, with a field of its own, goes too.
            GstBuffer *other = gst_buffer_new();
            // The structure gets the usual fields plus a foreign one and is released at once. If
            // it were reused without care, "note" would show in the text of a frame from number 5
            // on.
            add_description(other, table[0]);
            gst_structure_set(gst_custom_meta_get_structure(gst_buffer_get_custom_meta(other, "SorvelDescriptionMeta")),
                              "note", G_TYPE_STRING, "theirs", nullptr);
            gst_buffer_unref(other);
        }
    }
    // A producer of its own still gets an empty structure.
    GstBuffer *later = gst_buffer_new();
    // Adds the meta directly, without the element. Code that does so relies on finding no fields,
    // so nothing of a released structure may be visible here.
    GstCustomMeta *meta = gst_buffer_add_custom_meta(later, "SorvelDescriptionMeta");
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(gst_structure_n_fields(gst_custom_meta_get_structure(meta)), 0);
    gst_buffer_unref(later);
    // After 13 more frames the held buffer must still read as it did at first.
    EXPECT_EQ(meta_text(held), held_text);
    gst_buffer_unref(held);
}

} // namespace

int main(int argc, char **argv) {
    // Has to come before gst_init(), which looks for plugins.
    use_built_plugin();
    // Takes GStreamer's own options out of the arguments and leaves the rest for gtest.
    gst_init(&argc, &argv);
    // A GStreamer-CRITICAL is a bug, however the tests are run.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    ::testing::InitGoogleTest(&argc, argv);
    // The result becomes the exit status, so a failed test shows to whatever runs the program.
    return RUN_ALL_TESTS();
}
