// What the element tests share: the plugin loaded as installed (from
// GST_PLUGIN_PATH), harnesses on the element's pads, and descriptions read
// from metas and messages with GStreamer's own calls, as a user reads them.
#ifndef SORVEL_GST_TESTS_SUPPORT_H
#define SORVEL_GST_TESTS_SUPPORT_H

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <string>
#include <vector>

#include "codec.h"
#include "sei_builder.h"
#include "test_support.h"

namespace sorvel::gsttest {

using tool::codec_id;
using bytes = std::vector<std::uint8_t>;

inline constexpr char META_NAME[] = "SorvelDescriptionMeta";
inline constexpr GstClockTime FRAME = 40 * GST_MSECOND;

// GStreamer as these tests see it: the build's plugin alone, GStreamer's
// own plugins aside, in a registry of the tests' own. Before gst_init.
void use_built_plugin();

const char *caps_of(codec_id codec);

GstBuffer *buffer_of(const bytes &data);
bytes bytes_of(GstBuffer *buf);

// The description in a structure of the meta or of a message; false when a
// field is missing or of another type.
::testing::AssertionResult read_description(const GstStructure *s, builder::description &out);
::testing::AssertionResult same_description(const builder::description &got, const builder::description &want);
const GstStructure *meta_structure(GstBuffer *buf);
// Attaches a description meta as a producer would, field by field.
// The description meta's fields as a reader finds them in the structure.
void set_description(GstStructure *s, const builder::description &desc);
void add_description(GstBuffer *buf, const builder::description &desc);

struct library_result {
    bytes main, embedded;
    bool has_desc = false;
    builder::description desc;
};

// What the library itself gives for one access unit.
library_result library_split(const bytes &au, codec_id codec);

// The access units of samples/sample.264 or .265.
std::vector<bytes> sample_units(codec_id codec);
std::string sample_path(codec_id codec);

struct stamp {
    GstClockTime pts, dts, duration;
    bool delta, discont;
};

// Frame i in decode order, presentation times reordered as B-frames give.
stamp stamp_of(std::size_t i);
GstBuffer *stamped(const bytes &au, const stamp &s);

// Every event waiting on a harness, oldest first (the caller unrefs them).
std::vector<GstEvent *> take_events(GstHarness *h);
void unref_all(std::vector<GstEvent *> &events);
// Every message waiting on a bus.
std::vector<GstMessage *> take_messages(GstBus *bus);
void unref_all(std::vector<GstMessage *> &messages);

// An element with harnesses on the pads asked for; the main harness (or,
// without one, a harness on the sink alone) feeds the sink pad.
struct pads {
    GstElement *element = nullptr;
    GstHarness *feed = nullptr;     // on the sink pad, and on main when linked
    GstHarness *embedded = nullptr; // on embedded when linked
    GstHarness *main_out() const;
    GstBus *bus = nullptr;
    pads(const char *factory, bool main_linked, bool embedded_linked);
    ~pads();
    pads(const pads &) = delete;
    pads &operator=(const pads &) = delete;

private:
    bool main_linked_ = false;
};

} // namespace sorvel::gsttest

#endif
