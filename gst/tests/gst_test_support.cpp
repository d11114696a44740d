#include "gst_test_support.h"

#include <cstdlib>

#include "annexb_reader.h"

namespace sorvel::gsttest {

void use_built_plugin() {
    setenv("GST_PLUGIN_PATH", SORVEL_GST_PLUGIN_DIR, 1);
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", 1);
    setenv("GST_REGISTRY_1_0", SORVEL_GST_TEST_WORK "/harness-registry.bin", 1);
    setenv("GST_REGISTRY_FORK", "no", 1);
}

const char *caps_of(codec_id codec) {
    return codec == tool::codec_id::h265 ? "video/x-h265, stream-format=byte-stream, alignment=au"
                                     : "video/x-h264, stream-format=byte-stream, alignment=au";
}

GstBuffer *buffer_of(const bytes &data) { return gst_buffer_new_memdup(data.data(), data.size()); }

bytes bytes_of(GstBuffer *buf) {
    bytes out(gst_buffer_get_size(buf));
    gst_buffer_extract(buf, 0, out.data(), out.size());
    return out;
}

namespace {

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
        return ::testing::AssertionFailure() << "header fields missing: " << gst_structure_to_string(s);
    }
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
        return ::testing::AssertionFailure() << "header " << int(got.channel_num) << "/" << int(got.desc_ext) << "/"
                                             << int(got.desc_param) << ", want " << int(want.channel_num) << "/"
                                             << int(want.desc_ext) << "/" << int(want.desc_param);
    }
    if (got.rows != want.rows) {
        return ::testing::AssertionFailure() << got.rows.size() << " rows, want " << want.rows.size()
                                             << " (or values differ)";
    }
    return ::testing::AssertionSuccess();
}

const GstStructure *meta_structure(GstBuffer *buf) {
    GstCustomMeta *meta = gst_buffer_get_custom_meta(buf, META_NAME);
    return meta != nullptr ? gst_custom_meta_get_structure(meta) : nullptr;
}

std::vector<GstEvent *> take_events(GstHarness *h) {
    std::vector<GstEvent *> out;
    while (GstEvent *ev = gst_harness_try_pull_event(h)) out.push_back(ev);
    return out;
}

void unref_all(std::vector<GstEvent *> &events) {
    for (GstEvent *ev : events) gst_event_unref(ev);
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
    if (element == nullptr) return;
    bus = gst_bus_new();
    gst_element_set_bus(element, bus);
    feed = gst_harness_new_with_element(element, "sink", main_linked ? "main" : nullptr);
    if (embedded_linked) embedded = gst_harness_new_with_element(element, nullptr, "embedded");
    main_linked_ = main_linked;
}

GstHarness *pads::main_out() const { return main_linked_ ? feed : nullptr; }

pads::~pads() {
    if (embedded != nullptr) gst_harness_teardown(embedded);
    if (feed != nullptr) gst_harness_teardown(feed);
    if (element != nullptr) {
        gst_element_set_bus(element, nullptr);
        gst_object_unref(element);
    }
    if (bus != nullptr) {
        gst_bus_set_flushing(bus, TRUE);
        gst_object_unref(bus);
    }
}

} // namespace sorvel::gsttest
