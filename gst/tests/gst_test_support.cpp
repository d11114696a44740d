/*
 * Turns sample data into stamped GStreamer buffers, drives an element through harnesses, and reads
 * back what comes out. Sample files are cut into access units, which stamped wraps as buffers and
 * library_split runs straight through the library for a reference result. A description travels as
 * three uints plus an array of row arrays; set_description writes that layout and read_description
 * parses it, so the two must change together. Buffers, events and messages returned here belong to
 * the caller.
 */
#include "gst_test_support.h"

#include <cstdlib>
#include <memory>

#include "annexb_reader.h"
#include "desc_jsonl.h"
#include "library_output.h"
#include "sorvel.h"

namespace sorvel::gsttest {

void use_built_plugin() {
    // The last argument of 1 replaces a value inherited from the shell, so a developer's own
    // settings do not reach the tests.
    setenv("GST_PLUGIN_PATH", SORVEL_GST_PLUGIN_DIR, 1);
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", 1);
    setenv("GST_REGISTRY_1_0", SORVEL_GST_TEST_WORK "/harness-registry.bin", 1);
    // Plugins are scanned inside the test process instead of in a forked helper.
    setenv("GST_REGISTRY_FORK", "no", 1);
}

const char *caps_of(codec_id codec) {
    return codec == tool::codec_id::h265 ? "video/x-h265, stream-format=byte-stream, alignment=au"
                                         : "video/x-h264, stream-format=byte-stream, alignment=au";
}

GstBuffer *buffer_of(const bytes &data) { return gst_buffer_new_memdup(data.data(), data.size()); }

bytes bytes_of(GstBuffer *buf) {
    bytes out(gst_buffer_get_size(buf));
    // Extracting copies across all memory blocks of the buffer, so it need not be mapped or merged
    // first.
    gst_buffer_extract(buf, 0, out.data(), out.size());
    return out;
}

namespace {

// The type check is strict: a signed int fails too, and out keeps its old value on false.
bool uint_of(const GValue *v, guint &out) {
    if (v == nullptr || !G_VALUE_HOLDS_UINT(v)) return false;
    out = g_value_get_uint(v);
    return true;
}

} // namespace

::testing::AssertionResult read_description(const GstStructure *s, builder::description &out) {
    if (s == nullptr) return ::testing::AssertionFailure() << "no structure";
    guint channel_num = 0, desc_ext = 0, desc_param = 0;
    if (!gst_structure_get_uint(s, "channel_num", &channel_num) || !gst_structure_get_uint(s, "desc_ext", &desc_ext) ||
        !gst_structure_get_uint(s, "desc_param", &desc_param)) {
        gchar *text = gst_structure_to_string(s);
        // The text is streamed into the result before g_free releases it.
        auto failure = ::testing::AssertionFailure() << "header fields missing: " << text;
        g_free(text);
        return failure;
    }
    // Earlier contents are dropped only once the header has been read. A failure further down
    // leaves out partly filled, so use it only on success.
    out = builder::description{};
    out.channel_num = static_cast<std::uint8_t>(channel_num);
    out.desc_ext = static_cast<std::uint8_t>(desc_ext);
    out.desc_param = static_cast<std::uint8_t>(desc_param);
    const GValue *rows = gst_structure_get_value(s, "rows");
    if (rows == nullptr || !GST_VALUE_HOLDS_ARRAY(rows)) return ::testing::AssertionFailure() << "no rows array";
    const guint cols = desc_ext != 0 ? 6 : 4;
    for (guint i = 0; i < gst_value_array_get_size(rows); ++i) {
        const GValue *row = gst_value_array_get_value(rows, i);
        if (!GST_VALUE_HOLDS_ARRAY(row) || gst_value_array_get_size(row) != cols) {
            return ::testing::AssertionFailure() << "row " << i << " has not " << cols << " values";
        }
        // Unused columns stay zero: with desc_ext 0, a row of 7, 8, 9, 10 becomes 7, 8, 9, 10, 0,
        // 0. same_description compares all six, so the expected rows need zeros there as well.
        std::array<std::uint16_t, 6> values{};
        for (guint c = 0; c < cols; ++c) {
            guint v = 0;
            if (!uint_of(gst_value_array_get_value(row, c), v)) {
                return ::testing::AssertionFailure() << "row " << i << " value " << c << " is no guint";
            }
            values[c] = static_cast<std::uint16_t>(v);
        }
        out.rows.push_back(values);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_description(const builder::description &got, const builder::description &want) {
    if (got.channel_num != want.channel_num || got.desc_ext != want.desc_ext || got.desc_param != want.desc_param) {
        return ::testing::AssertionFailure()
               << "header " << int(got.channel_num) << "/" << int(got.desc_ext) << "/" << int(got.desc_param)
               << ", want " << int(want.channel_num) << "/" << int(want.desc_ext) << "/" << int(want.desc_param);
    }
    if (got.rows != want.rows) {
        return ::testing::AssertionFailure()
               << got.rows.size() << " rows, want " << want.rows.size() << " (or values differ)";
    }
    return ::testing::AssertionSuccess();
}

// The structure stays owned by the meta, so it must not be freed or used after the buffer is gone.
// A buffer without the meta gives null.
const GstStructure *meta_structure(GstBuffer *buf) {
    GstCustomMeta *meta = gst_buffer_get_custom_meta(buf, META_NAME);
    return meta != nullptr ? gst_custom_meta_get_structure(meta) : nullptr;
}

void set_description(GstStructure *s, const builder::description &desc) {
    // The fields are widened to guint because the variadic call reads each value by the type named
    // before it; the null ends the list.
    gst_structure_set(s, "channel_num", G_TYPE_UINT, guint{desc.channel_num}, "desc_ext", G_TYPE_UINT,
                      guint{desc.desc_ext}, "desc_param", G_TYPE_UINT, guint{desc.desc_param}, nullptr);
    GValue rows = G_VALUE_INIT;
    gst_value_array_init(&rows, static_cast<guint>(desc.rows.size()));
    for (const auto &r : desc.rows) {
        GValue row = G_VALUE_INIT;
        // The 6 only reserves room. The array's size counts appended values, so a four-column row
        // reports 4, as read_description demands.
        gst_value_array_init(&row, 6);
        for (std::size_t c = 0; c < (desc.desc_ext != 0 ? 6u : 4u); ++c) {
            GValue v = G_VALUE_INIT;
            g_value_init(&v, G_TYPE_UINT);
            g_value_set_uint(&v, r[c]);
            // Appending takes over the value's contents, so v, and likewise row and rows below,
            // must not be unset here.
            gst_value_array_append_and_take_value(&row, &v);
        }
        gst_value_array_append_and_take_value(&rows, &row);
    }
    gst_structure_take_value(s, "rows", &rows);
}

void add_description(GstBuffer *buf, const builder::description &desc) {
    GstCustomMeta *meta = gst_buffer_add_custom_meta(buf, META_NAME);
    // A failed assertion leaves only this function; the calling test carries on without the meta.
    ASSERT_NE(meta, nullptr) << "is the plugin loaded?";
    set_description(gst_custom_meta_get_structure(meta), desc);
}

library_result library_split(const bytes &au, codec_id codec) {
    // One parser and one output are reused by every call, so anything the parser retains carries
    // over to the next unit. The result holds its own vectors and outlives the next call.
    static sorvel_parser *parser = sorvel_parse_open();
    static auto out = std::make_unique<sorvel_out>();
    const sorvel_frame frame{tool::codec_value(codec), au.data(), static_cast<std::int32_t>(au.size())};
    library_result r;
    tool::library_output quiet(tool::library_output::mode::discard);
    EXPECT_EQ(sorvel_parse_process(parser, &frame, out.get()), SORVEL_OK);
    r.main = test::slot_bytes(*out, SORVEL_SLOT_MAIN);
    r.embedded = test::slot_bytes(*out, SORVEL_SLOT_EMBEDDED);
    r.has_desc = tool::desc_from_out(*out, r.desc);
    return r;
}

std::string sample_path(codec_id codec) {
    return std::string(SORVEL_SAMPLES_DIR) + (codec == codec_id::h265 ? "/sample.265" : "/sample.264");
}

std::vector<bytes> sample_units(codec_id codec) {
    return test::split_access_units(test::read_file(sample_path(codec)), codec);
}

stamp stamp_of(std::size_t i) {
    const auto k = static_cast<GstClockTime>(i);
    // Decode times start at one second and step by FRAME, so i = 8 decodes at 1.32 s. Units 0, 8,
    // 16 and so on are not delta units, and only unit 0 is marked discont.
    return {GST_SECOND + (k + 2 - k % 3) * FRAME, GST_SECOND + k * FRAME, FRAME, i % 8 != 0, i == 0};
}

GstBuffer *stamped(const bytes &au, const stamp &s) {
    GstBuffer *buf = buffer_of(au);
    GST_BUFFER_PTS(buf) = s.pts;
    GST_BUFFER_DTS(buf) = s.dts;
    GST_BUFFER_DURATION(buf) = s.duration;
    if (s.delta) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    if (s.discont) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
    return buf;
}

// Pulling does not wait, so only events already queued are returned.
std::vector<GstEvent *> take_events(GstHarness *h) {
    std::vector<GstEvent *> out;
    while (GstEvent *ev = gst_harness_try_pull_event(h)) out.push_back(ev);
    return out;
}

void unref_all(std::vector<GstEvent *> &events) {
    for (GstEvent *ev : events) gst_event_unref(ev);
    // Clearing drops the dangling pointers, which makes a second call harmless.
    events.clear();
}

std::vector<GstMessage *> take_messages(GstBus *bus) {
    std::vector<GstMessage *> out;
    while (GstMessage *m = gst_bus_pop(bus)) out.push_back(m);
    return out;
}

void unref_all(std::vector<GstMessage *> &messages) {
    for (GstMessage *m : messages) gst_message_unref(m);
    messages.clear();
}

pads::pads(const char *factory, bool main_linked, bool embedded_linked) {
    element = gst_element_factory_make(factory, nullptr);
    // With an unknown factory every pointer stays null, so tests should check element first.
    if (element == nullptr) return;
    bus = gst_bus_new();
    // The bus is attached before the harness sets the element playing, so messages posted during
    // start-up are caught too.
    gst_element_set_bus(element, bus);
    feed = gst_harness_new_with_element(element, "sink", main_linked ? "main" : nullptr);
    // This harness has no sink side; it only collects from embedded, while input goes in through
    // feed.
    if (embedded_linked) embedded = gst_harness_new_with_element(element, nullptr, "embedded");
    main_linked_ = main_linked;
}

GstHarness *pads::main_out() const { return main_linked_ ? feed : nullptr; }

pads::~pads() {
    // Harnesses are torn down while this struct still holds its own element reference, so the
    // element outlives them both.
    if (embedded != nullptr) gst_harness_teardown(embedded);
    if (feed != nullptr) gst_harness_teardown(feed);
    if (element != nullptr) {
        gst_element_set_bus(element, nullptr);
        gst_object_unref(element);
    }
    if (bus != nullptr) {
        // Flushing drops unread messages, which can hold references to the element that posted
        // them.
        gst_bus_set_flushing(bus, TRUE);
        gst_object_unref(bus);
    }
}

} // namespace sorvel::gsttest
