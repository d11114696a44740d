#include "sorveldemux.h"

#include <gst/base/gstflowcombiner.h>

#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "annexb_reader.h"
#include "caps_rules.h"
#include "codec.h"
#include "desc_jsonl.h"
#include "desc_meta.h"
#include "library_messages.h"
#include "library_output.h"
#include "main_stream.h"
#include "sorvel.h"

GST_DEBUG_CATEGORY_STATIC(sorvel_demux_debug);
#define GST_CAT_DEFAULT sorvel_demux_debug

namespace {

constexpr char MESSAGE_NAME[] = "sorvel-description";

// Everything that is C++ lives here, made in init and deleted in finalize.
struct demux_state {
    sorvel_parser *parser = nullptr;
    std::unique_ptr<sorvel_out> out = std::make_unique<sorvel_out>(); // 96 KiB
    std::optional<sorvel::tool::codec_id> codec;                      // from the caps
    std::set<std::string> reported;                                   // library messages already reported
    sorvel::tool::main_stream keep;                                   // remade, with strip-sei, at each start
    bool embedded_discont = true;                                     // the next embedded buffer follows a break
    guint32 last_seek_seqnum = GST_SEQNUM_INVALID;
    std::string refused_caps; // reported already: upstream sends them again with its next buffer
    GstSegment segment{};
};

} // namespace

struct _SorvelDemux {
    GstElement parent;
    GstPad *sinkpad;
    GstPad *mainpad;
    GstPad *embeddedpad;
    GstFlowCombiner *flow;
    gboolean post_messages; // under the object lock
    gboolean strip_sei;     // under the object lock
    demux_state *st;
};

enum { PROP_0, PROP_POST_MESSAGES, PROP_STRIP_SEI };

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(SORVEL_GST_CAPS));
static GstStaticPadTemplate main_template =
    GST_STATIC_PAD_TEMPLATE("main", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(SORVEL_GST_CAPS));
static GstStaticPadTemplate embedded_template =
    GST_STATIC_PAD_TEMPLATE("embedded", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(SORVEL_GST_CAPS));

G_DEFINE_TYPE(SorvelDemux, sorvel_demux, GST_TYPE_ELEMENT)
GST_ELEMENT_REGISTER_DEFINE(sorveldemux, "sorveldemux", GST_RANK_NONE, SORVEL_TYPE_DEMUX)

namespace {

using sorvel::tool::codec_id;

bool is_keyframe_type(codec_id codec, int type) {
    // H.264 IDR; H.265 IRAP (BLA, IDR, CRA and the reserved IRAP types).
    return codec == codec_id::h265 ? (type >= 16 && type <= 23) : type == 5;
}

// A keyframe when one of the embedded access unit's slices begins a coded
// video sequence.
bool holds_keyframe(codec_id codec, const std::uint8_t *data, std::size_t size) {
    for (const auto &u : sorvel::tool::find_nal_units(data, size)) {
        if (u.size() == 0) continue;
        const int type = sorvel::tool::nal_type(codec, data[u.header]);
        if (sorvel::tool::is_vcl(codec, type) && is_keyframe_type(codec, type)) return true;
    }
    return false;
}

GstCaps *embedded_caps(const GstStructure *in) {
    GstCaps *caps = gst_caps_new_simple(gst_structure_get_name(in), "stream-format", G_TYPE_STRING, "byte-stream",
                                        "alignment", G_TYPE_STRING, "au", nullptr);
    // Each embedded access unit rides in a frame of the main stream.
    if (const GValue *rate = gst_structure_get_value(in, "framerate")) {
        gst_caps_set_value(caps, "framerate", rate);
    }
    return caps;
}

void report_library_messages(SorvelDemux *self, const std::string &printed) {
    for (const auto &m : sorvel::tool::split_messages(printed)) {
        if (!self->st->reported.insert(m).second) {
            GST_LOG_OBJECT(self, "library said again: %s", m.c_str());
            continue;
        }
        GST_WARNING_OBJECT(self, "library: %s", m.c_str());
        GST_ELEMENT_WARNING(self, STREAM, DEMUX, ("The sorvel library reported: %s", m.c_str()),
                            ("reported once; later repeats are logged at level LOG"));
    }
}

// A GAP event in place of a buffer, over the input buffer's time.
void push_gap(SorvelDemux *self, GstPad *pad, GstBuffer *in) {
    GstClockTime ts = GST_BUFFER_PTS_IS_VALID(in) ? GST_BUFFER_PTS(in) : GST_BUFFER_DTS(in);
    if (!GST_CLOCK_TIME_IS_VALID(ts)) {
        GST_LOG_OBJECT(pad, "no timestamp for a gap");
        return;
    }
    GST_LOG_OBJECT(pad, "gap at %" GST_TIME_FORMAT, GST_TIME_ARGS(ts));
    gst_pad_push_event(pad, gst_event_new_gap(ts, GST_BUFFER_DURATION(in)));
    (void)self;
}

void post_description(SorvelDemux *self, const sorvel::builder::description &desc, GstBuffer *in) {
    GstStructure *s = sorvel::gst::desc_to_structure(MESSAGE_NAME, desc);
    // Parsers give raw streams with B-frames decode times only.
    const GstClockTime ts = GST_BUFFER_PTS_IS_VALID(in) ? GST_BUFFER_PTS(in) : GST_BUFFER_DTS(in);
    GST_OBJECT_LOCK(self);
    const GstSegment seg = self->st->segment;
    GST_OBJECT_UNLOCK(self);
    // As `level` and other analysers do: the buffer's time in each base.
    gst_structure_set(s, "timestamp", G_TYPE_UINT64, ts, "stream-time", G_TYPE_UINT64,
                      gst_segment_to_stream_time(&seg, GST_FORMAT_TIME, ts), "running-time", G_TYPE_UINT64,
                      gst_segment_to_running_time(&seg, GST_FORMAT_TIME, ts), "duration", G_TYPE_UINT64,
                      GST_BUFFER_DURATION(in), nullptr);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
}

// Timestamps, duration and offsets of `in`: a copy of a region copies
// them only when the region begins (or spans) the whole buffer.
void copy_times(GstBuffer *out, GstBuffer *in) {
    GST_BUFFER_PTS(out) = GST_BUFFER_PTS(in);
    GST_BUFFER_DTS(out) = GST_BUFFER_DTS(in);
    GST_BUFFER_DURATION(out) = GST_BUFFER_DURATION(in);
    GST_BUFFER_OFFSET(out) = GST_BUFFER_OFFSET(in);
    GST_BUFFER_OFFSET_END(out) = GST_BUFFER_OFFSET_END(in);
}

// The main stream is a part of the input where the carriage stood ahead of
// the rest (or in none of it), or the input's tail where the frame has no
// carriage behind a delimiter; that part is then pushed without a copy.
GstBuffer *main_buffer(GstBuffer *in, const GstMapInfo &map, const std::uint8_t *data, std::size_t size) {
    const auto keep = static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_META);
    const auto region = static_cast<GstBufferCopyFlags>(keep | GST_BUFFER_COPY_MEMORY);
    GstBuffer *out;
    if (data >= map.data && data + size <= map.data + map.size) {
        out = gst_buffer_copy_region(in, region, static_cast<gsize>(data - map.data), size);
    } else if (size <= map.size && std::memcmp(map.data + map.size - size, data, size) == 0) {
        out = gst_buffer_copy_region(in, region, map.size - size, size);
    } else {
        out = gst_buffer_new_memdup(data, size);
        gst_buffer_copy_into(out, in, keep, 0, static_cast<gsize>(-1));
    }
    copy_times(out, in);
    return out;
}

GstFlowReturn process(SorvelDemux *self, GstBuffer *in) {
    demux_state &st = *self->st;
    GstMapInfo map;
    if (!gst_buffer_map(in, &map, GST_MAP_READ)) {
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Could not read the input buffer."), (nullptr));
        return GST_FLOW_ERROR;
    }
    if (map.size > static_cast<gsize>(G_MAXINT32)) {
        gst_buffer_unmap(in, &map);
        GST_ELEMENT_ERROR(self, STREAM, DEMUX, ("Access unit too large."),
                          ("%" G_GSIZE_FORMAT " bytes; the library takes at most %d", map.size, G_MAXINT32));
        return GST_FLOW_ERROR;
    }
    const codec_id codec = *st.codec;
    const sorvel_frame frame{sorvel::tool::codec_value(codec), map.data, static_cast<std::int32_t>(map.size)};
    std::int32_t rc = SORVEL_OK;
    const std::string printed =
        sorvel::gst::catch_library_output([&] { rc = sorvel_parse_process(st.parser, &frame, st.out.get()); });
    report_library_messages(self, printed);
    if (rc == SORVEL_ERR_NO_START_CODE) {
        gst_buffer_unmap(in, &map);
        GST_DEBUG_OBJECT(self, "buffer of %" G_GSIZE_FORMAT " bytes without a start code dropped", map.size);
        return GST_FLOW_OK;
    }
    if (rc != SORVEL_OK) {
        gst_buffer_unmap(in, &map);
        GST_ELEMENT_ERROR(self, STREAM, DEMUX, ("The sorvel library failed an access unit."), ("code %d", rc));
        return GST_FLOW_ERROR;
    }
    const sorvel_out &out = *st.out;
    sorvel::builder::description desc;
    const bool has_desc = sorvel::tool::desc_from_out(out, desc);

    GstBuffer *main = nullptr, *embedded = nullptr;
    const sorvel::tool::main_view main_part = st.keep.take(codec, map.data, map.size, out);
    if (main_part.warn_mixed) {
        GST_ELEMENT_WARNING(self, STREAM, DEMUX, ("%s", sorvel::tool::MIXED_UNIT_WARNING),
                            ("first in the access unit at %" GST_TIME_FORMAT, GST_TIME_ARGS(GST_BUFFER_PTS(in))));
    }
    const std::size_t main_len = main_part.size;
    if (main_len > 0) main = main_buffer(in, map, main_part.data, main_len);
    const auto emb_len = static_cast<std::size_t>(out.frame_len[SORVEL_SLOT_EMBEDDED]);
    if (out.frame_valid[SORVEL_SLOT_EMBEDDED] && emb_len > 0) {
        const std::uint8_t *emb = out.frame_buf_mix[SORVEL_SLOT_EMBEDDED];
        embedded = gst_buffer_new_memdup(emb, emb_len);
        copy_times(embedded, in);
        if (!holds_keyframe(codec, emb, emb_len)) GST_BUFFER_FLAG_SET(embedded, GST_BUFFER_FLAG_DELTA_UNIT);
        if (st.embedded_discont || GST_BUFFER_IS_DISCONT(in)) GST_BUFFER_FLAG_SET(embedded, GST_BUFFER_FLAG_DISCONT);
        st.embedded_discont = false;
    }
    gst_buffer_unmap(in, &map);
    if (has_desc) {
        // Built once, copied onto the other buffer.
        const GstStructure *built = nullptr;
        if (main) built = sorvel::gst::add_desc_meta(main, desc);
        if (embedded && built) {
            sorvel::gst::add_desc_meta(embedded, built);
        } else if (embedded) {
            sorvel::gst::add_desc_meta(embedded, desc);
        }
        GST_OBJECT_LOCK(self);
        const bool post = self->post_messages;
        GST_OBJECT_UNLOCK(self);
        if (post) post_description(self, desc, in);
    }
    GST_LOG_OBJECT(
        self, "pts %" GST_TIME_FORMAT ": main %" G_GSIZE_FORMAT ", embedded %" G_GSIZE_FORMAT " bytes, description %s",
        GST_TIME_ARGS(GST_BUFFER_PTS(in)), main_len, emb_len, has_desc ? "yes" : "no");

    // A pad with nothing for this frame gets a gap; an unlinked one counts
    // as not-linked for the combined flow return.
    GstFlowReturn ret = GST_FLOW_OK;
    for (GstPad *pad : {self->mainpad, self->embeddedpad}) {
        GstBuffer *buf = pad == self->mainpad ? main : embedded;
        GstFlowReturn r;
        if (buf != nullptr) {
            r = gst_pad_push(pad, buf);
        } else {
            push_gap(self, pad, in);
            r = gst_pad_is_linked(pad) ? GST_FLOW_OK : GST_FLOW_NOT_LINKED;
        }
        ret = gst_flow_combiner_update_pad_flow(self->flow, pad, r);
    }
    return ret;
}

GstFlowReturn sink_chain(GstPad *, GstObject *parent, GstBuffer *in) {
    SorvelDemux *self = SORVEL_DEMUX(parent);
    if (!self->st->codec) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("No caps on the sink pad before data."),
                          ("sorveldemux takes video/x-h264 or video/x-h265 with stream-format=byte-stream and "
                           "alignment=au (put h264parse or h265parse ahead of it)"));
        gst_buffer_unref(in);
        return GST_FLOW_NOT_NEGOTIATED;
    }
    GstFlowReturn ret = process(self, in);
    gst_buffer_unref(in);
    return ret;
}

// Both source pads get a stream-start of their own, ids derived from the
// upstream one, in the upstream group.
void push_stream_starts(SorvelDemux *self, GstEvent *upstream) {
    const gchar *up_id = nullptr;
    gst_event_parse_stream_start(upstream, &up_id);
    guint group = 0;
    const bool has_group = gst_event_parse_group_id(upstream, &group);
    GstStreamFlags flags = GST_STREAM_FLAG_NONE;
    gst_event_parse_stream_flags(upstream, &flags);
    for (GstPad *pad : {self->mainpad, self->embeddedpad}) {
        const char *name = pad == self->mainpad ? "main" : "embedded";
        gchar *id = up_id != nullptr ? g_strdup_printf("%s/%s", up_id, name)
                                     : gst_pad_create_stream_id(pad, GST_ELEMENT(self), name);
        GstEvent *ev = gst_event_new_stream_start(id);
        if (has_group) gst_event_set_group_id(ev, group);
        gst_event_set_stream_flags(ev, flags);
        gst_event_set_seqnum(ev, gst_event_get_seqnum(upstream));
        GST_DEBUG_OBJECT(pad, "stream-start %s", id);
        gst_pad_push_event(pad, ev);
        g_free(id);
    }
}

void set_caps(SorvelDemux *self, GstCaps *caps) {
    GST_DEBUG_OBJECT(self, "caps %" GST_PTR_FORMAT, caps);
    // The main stream is the input's stream less the carriage: every field
    // of the input caps still holds for it. A pad whose peer refuses its
    // caps learns so from the flow return of its first buffer.
    GstCaps *emb_caps = embedded_caps(gst_caps_get_structure(caps, 0));
    if (!gst_pad_set_caps(self->mainpad, caps)) GST_DEBUG_OBJECT(self->mainpad, "caps not taken");
    if (!gst_pad_set_caps(self->embeddedpad, emb_caps)) GST_DEBUG_OBJECT(self->embeddedpad, "caps not taken");
    gst_caps_unref(emb_caps);
}

gboolean sink_event(GstPad *pad, GstObject *parent, GstEvent *event) {
    SorvelDemux *self = SORVEL_DEMUX(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_STREAM_START:
        push_stream_starts(self, event);
        gst_event_unref(event);
        return TRUE;
    case GST_EVENT_CAPS: {
        GstCaps *caps = nullptr;
        gst_event_parse_caps(event, &caps);
        codec_id codec{};
        const bool usable = sorvel::gst::usable_caps(GST_ELEMENT(self), pad, caps, codec, self->st->refused_caps);
        if (usable) {
            self->st->codec = codec;
            set_caps(self, caps);
        }
        gst_event_unref(event);
        return usable;
    }
    case GST_EVENT_SEGMENT: {
        const GstSegment *seg = nullptr;
        gst_event_parse_segment(event, &seg);
        GST_OBJECT_LOCK(self);
        self->st->segment = *seg;
        GST_OBJECT_UNLOCK(self);
        break;
    }
    case GST_EVENT_FLUSH_STOP:
        gst_flow_combiner_reset(self->flow);
        self->st->embedded_discont = true;
        break;
    default:
        break;
    }
    // Segments, gaps, EOS, flushes, tags: to both source pads.
    return gst_pad_event_default(pad, parent, event);
}

gboolean sink_query(GstPad *pad, GstObject *parent, GstQuery *query) {
    if (GST_QUERY_TYPE(query) == GST_QUERY_ACCEPT_CAPS) {
        GstCaps *caps = nullptr;
        gst_query_parse_accept_caps(query, &caps);
        gst_query_set_accept_caps_result(query, sorvel::gst::codec_media(caps)); // see caps_rules.h
        return TRUE;
    }
    return gst_pad_query_default(pad, parent, query);
}

// Each sink that gets a seek sends it upstream through its own pad; the
// input is seeked once.
gboolean src_event(GstPad *pad, GstObject *parent, GstEvent *event) {
    SorvelDemux *self = SORVEL_DEMUX(parent);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) {
        const guint32 seqnum = gst_event_get_seqnum(event);
        GST_OBJECT_LOCK(self);
        const bool seen = seqnum == self->st->last_seek_seqnum;
        self->st->last_seek_seqnum = seqnum;
        GST_OBJECT_UNLOCK(self);
        if (seen) {
            GST_DEBUG_OBJECT(pad, "seek %u already sent upstream", seqnum);
            gst_event_unref(event);
            return TRUE;
        }
    }
    return gst_pad_event_default(pad, parent, event);
}

} // namespace

static void sorvel_demux_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
    SorvelDemux *self = SORVEL_DEMUX(object);
    switch (id) {
    case PROP_POST_MESSAGES:
        GST_OBJECT_LOCK(self);
        self->post_messages = g_value_get_boolean(value);
        GST_OBJECT_UNLOCK(self);
        break;
    case PROP_STRIP_SEI:
        GST_OBJECT_LOCK(self);
        self->strip_sei = g_value_get_boolean(value);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void sorvel_demux_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
    SorvelDemux *self = SORVEL_DEMUX(object);
    switch (id) {
    case PROP_POST_MESSAGES:
        GST_OBJECT_LOCK(self);
        g_value_set_boolean(value, self->post_messages);
        GST_OBJECT_UNLOCK(self);
        break;
    case PROP_STRIP_SEI:
        GST_OBJECT_LOCK(self);
        g_value_set_boolean(value, self->strip_sei);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static GstStateChangeReturn sorvel_demux_change_state(GstElement *element, GstStateChange transition) {
    SorvelDemux *self = SORVEL_DEMUX(element);
    demux_state &st = *self->st;
    switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY:
        st.parser = sorvel_parse_open();
        if (st.parser == nullptr) {
            GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("The sorvel library could not obtain its buffers."), (nullptr));
            return GST_STATE_CHANGE_FAILURE;
        }
        break;
    case GST_STATE_CHANGE_READY_TO_PAUSED:
        GST_OBJECT_LOCK(self);
        st.keep = sorvel::tool::main_stream(self->strip_sei != FALSE);
        GST_OBJECT_UNLOCK(self);
        st.reported.clear();
        st.refused_caps.clear();
        st.embedded_discont = true;
        st.last_seek_seqnum = GST_SEQNUM_INVALID;
        gst_segment_init(&st.segment, GST_FORMAT_UNDEFINED);
        gst_flow_combiner_reset(self->flow);
        break;
    default:
        break;
    }
    const GstStateChangeReturn ret = GST_ELEMENT_CLASS(sorvel_demux_parent_class)->change_state(element, transition);
    switch (transition) {
    case GST_STATE_CHANGE_PAUSED_TO_READY:
        st.codec.reset();
        break;
    case GST_STATE_CHANGE_READY_TO_NULL:
        sorvel_parse_close(st.parser);
        st.parser = nullptr;
        break;
    default:
        break;
    }
    return ret;
}

static void sorvel_demux_finalize(GObject *object) {
    SorvelDemux *self = SORVEL_DEMUX(object);
    if (self->st->parser != nullptr) sorvel_parse_close(self->st->parser);
    delete self->st;
    gst_flow_combiner_free(self->flow);
    G_OBJECT_CLASS(sorvel_demux_parent_class)->finalize(object);
}

static void sorvel_demux_class_init(SorvelDemuxClass *klass) {
    GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    gobject_class->set_property = sorvel_demux_set_property;
    gobject_class->get_property = sorvel_demux_get_property;
    gobject_class->finalize = sorvel_demux_finalize;
    element_class->change_state = GST_DEBUG_FUNCPTR(sorvel_demux_change_state);

    g_object_class_install_property(
        gobject_class, PROP_POST_MESSAGES,
        g_param_spec_boolean(
            "post-messages", "Post messages",
            "Post each frame's description on the bus as an element message named "
            "\"sorvel-description\" (channel_num, desc_ext, desc_param, rows, and the frame's "
            "timestamp, stream-time, running-time and duration)",
            FALSE, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));
    g_object_class_install_property(
        gobject_class, PROP_STRIP_SEI,
        g_param_spec_boolean("strip-sei", "Strip SEI",
                             "Push the library's main stream exactly: without any SEI unit that leads an access "
                             "unit, the main stream's own too (by default only the carriage leaves)",
                             FALSE, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                             GST_PARAM_MUTABLE_READY)));

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &main_template);
    gst_element_class_add_static_pad_template(element_class, &embedded_template);
    gst_element_class_set_static_metadata(
        element_class, "Sorvel demuxer", "Codec/Demuxer/Video",
        "Separates H.264/H.265 access units (sink: byte-stream, alignment=au, as h264parse/h265parse give them) "
        "into the main stream without its carriage SEI units (pad main, the input's caps) and the embedded "
        "elementary stream carried in SEI payload types 251-255 (pad embedded, byte-stream access units of the "
        "same codec, a GAP event for frames without one). Both keep the input's timestamps; the description of "
        "payload type 250 rides on both buffers as the custom meta \"SorvelDescriptionMeta\" (channel_num, "
        "desc_ext, desc_param, rows). Either pad may stay unlinked; put a queue behind each.",
        "libSorvel");
    GST_DEBUG_CATEGORY_INIT(sorvel_demux_debug, "sorveldemux", 0, "Sorvel demuxer");
}

static void sorvel_demux_init(SorvelDemux *self) {
    self->st = new demux_state();
    self->flow = gst_flow_combiner_new();
    self->post_messages = FALSE;
    self->strip_sei = FALSE;

    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(sink_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(sink_event));
    gst_pad_set_query_function(self->sinkpad, GST_DEBUG_FUNCPTR(sink_query));
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->mainpad = gst_pad_new_from_static_template(&main_template, "main");
    self->embeddedpad = gst_pad_new_from_static_template(&embedded_template, "embedded");
    for (GstPad *pad : {self->mainpad, self->embeddedpad}) {
        gst_pad_use_fixed_caps(pad);
        gst_pad_set_event_function(pad, GST_DEBUG_FUNCPTR(src_event));
        gst_element_add_pad(GST_ELEMENT(self), pad);
        gst_flow_combiner_add_pad(self->flow, pad);
    }
}
