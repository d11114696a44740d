#include "sorveldemux.h"

#include <gst/base/gstflowcombiner.h>

#include <cassert>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "annexb_reader.h"
#include "caps_rules.h"
#include "codec.h"
#include "desc_jsonl.h"
#include "desc_meta.h"
#include "library_output.h"
#include "main_stream.h"
#include "order_timer.h"
#include "sorvel.h"

GST_DEBUG_CATEGORY_STATIC(sorvel_demux_debug);
#define GST_CAT_DEFAULT sorvel_demux_debug

namespace {

constexpr char MESSAGE_NAME[] = "sorvel-description";
// Input without caps held at most this long for its codec.
constexpr std::size_t SNIFF_BYTES = std::size_t{1} << 20;

// An input buffer whose bytes the cutter holds: the access unit that
// begins in it takes its times, and one that lies in it whole its memory.
struct delivery {
    std::uint64_t end = 0; // stream offset one past its last byte
    GstClockTime pts = GST_CLOCK_TIME_NONE, dts = GST_CLOCK_TIME_NONE, duration = GST_CLOCK_TIME_NONE;
    bool given = false; // an access unit began in it already
    GstBuffer *buf = nullptr; // a reference
    delivery(std::uint64_t end_, GstBuffer *in)
        : end(end_), pts(GST_BUFFER_PTS(in)), dts(GST_BUFFER_DTS(in)), duration(GST_BUFFER_DURATION(in)),
          buf(gst_buffer_ref(in)) {}
    delivery(delivery &&o) noexcept { *this = std::move(o); }
    delivery &operator=(delivery &&o) noexcept {
        std::swap(end, o.end);
        std::swap(pts, o.pts);
        std::swap(dts, o.dts);
        std::swap(duration, o.duration);
        std::swap(given, o.given);
        std::swap(buf, o.buf);
        return *this;
    }
    delivery(const delivery &) = delete;
    delivery &operator=(const delivery &) = delete;
    ~delivery() {
        if (buf != nullptr) gst_buffer_unref(buf);
    }
};

// Input not aligned to access units (alignment=nal, or none at all) cut
// with the tool's reader rules.
struct au_cutter {
    sorvel::tool::au_splitter splitter;
    std::deque<delivery> deliveries;
    std::uint64_t fed = 0;    // bytes fed
    std::uint64_t handed = 0; // bytes of the access units cut
    std::uint64_t cut = 0;    // access units cut
    bool discont = true;      // the next access unit follows a break
    explicit au_cutter(sorvel::tool::codec_id codec) : splitter(codec) {}
};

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
    std::unique_ptr<au_cutter> cutter; // none while the input is aligned to access units
    // Without caps (filesrc): input held until its NAL unit headers tell the
    // codec, and the segment held for behind the caps.
    std::vector<GstBuffer *> untyped;
    std::size_t untyped_bytes = 0;
    GstEvent *held_segment = nullptr;
    // Embedded buffers wait here for their times (order_timer.h); the lead
    // is the main stream's, from its first buffer with both times.
    std::unique_ptr<sorvel::tool::order_timer<GstBuffer *>> timer;
    std::optional<sorvel::tool::codec_id> timer_codec;
    std::int64_t lead = -1; // -1: none yet
    bool offset_set = false;
    bool carrier_times = false; // carrier-times, read at each start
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
    gboolean carrier_times; // under the object lock
    demux_state *st;
};

enum { PROP_0, PROP_POST_MESSAGES, PROP_STRIP_SEI, PROP_CARRIER_TIMES };

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(SORVEL_GST_STREAM_CAPS));
static GstStaticPadTemplate main_template =
    GST_STATIC_PAD_TEMPLATE("main", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(SORVEL_GST_CAPS));
static GstStaticPadTemplate embedded_template =
    GST_STATIC_PAD_TEMPLATE("embedded", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(SORVEL_GST_CAPS));

G_DEFINE_TYPE(SorvelDemux, sorvel_demux, GST_TYPE_ELEMENT)
GST_ELEMENT_REGISTER_DEFINE(sorveldemux, "sorveldemux", GST_RANK_NONE, SORVEL_TYPE_DEMUX)

namespace {

using sorvel::tool::codec_id;

using sorvel::tool::holds_keyframe;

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

GstClockTime clock_time(std::int64_t t) { return t >= 0 ? static_cast<GstClockTime>(t) : GST_CLOCK_TIME_NONE; }

// The embedded buffers whose times the timer knows now, into `ready`.
auto collect(std::vector<GstBuffer *> &ready) {
    return [&ready](GstBuffer *b, std::int64_t pts, std::int64_t dts, std::int64_t duration) {
        GST_BUFFER_PTS(b) = clock_time(pts);
        GST_BUFFER_DTS(b) = clock_time(dts);
        GST_BUFFER_DURATION(b) = duration > 0 ? static_cast<GstClockTime>(duration) : GST_CLOCK_TIME_NONE;
        ready.push_back(b);
    };
}

// Pushes what the timer holds (the end of the stream, a break in it, new
// caps) and lets it start over.
GstFlowReturn flush_embedded(SorvelDemux *self) {
    demux_state &st = *self->st;
    if (!st.timer || st.timer->waiting() == 0) return GST_FLOW_OK;
    std::vector<GstBuffer *> ready;
    st.timer->finish(collect(ready));
    GST_DEBUG_OBJECT(self, "%zu embedded buffers out ahead of their order", ready.size());
    GstFlowReturn ret = GST_FLOW_OK;
    for (GstBuffer *b : ready) {
        const GstFlowReturn r = gst_pad_push(self->embeddedpad, b);
        ret = gst_flow_combiner_update_pad_flow(self->flow, self->embeddedpad, r);
    }
    return ret;
}

// After a flush what the timer holds is stale.
void drop_embedded(demux_state &st) {
    if (!st.timer) return;
    st.timer->finish([](GstBuffer *b, std::int64_t, std::int64_t, std::int64_t) { gst_buffer_unref(b); });
}

// The main stream out of the input's own memory where it is parts of the
// input (each a share, no copy), else a copy.
GstBuffer *main_buffer(GstBuffer *in, const sorvel::tool::main_view &view) {
    const auto keep = static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_META);
    GstBuffer *out = nullptr;
    if (view.pieces != nullptr && !view.pieces->empty()) {
        for (const sorvel::tool::au_piece &p : *view.pieces) {
            if (out == nullptr) {
                out = gst_buffer_copy_region(in, static_cast<GstBufferCopyFlags>(keep | GST_BUFFER_COPY_MEMORY),
                                             p.offset, p.size);
            } else {
                out = gst_buffer_append(out, gst_buffer_copy_region(in, GST_BUFFER_COPY_MEMORY, p.offset, p.size));
            }
        }
    } else {
        out = gst_buffer_new_memdup(view.data, view.size);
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
        sorvel::tool::catch_library_output([&] { rc = sorvel_parse_process(st.parser, &frame, st.out.get()); });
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

    if (GST_BUFFER_IS_DISCONT(in)) flush_embedded(self);
    GstBuffer *main = nullptr, *embedded = nullptr;
    const sorvel::tool::main_view main_part = st.keep.take(codec, map.data, map.size, out);
    if (main_part.warn_mixed) {
        GST_ELEMENT_WARNING(self, STREAM, DEMUX, ("%s", sorvel::tool::MIXED_UNIT_WARNING),
                            ("first in the access unit at %" GST_TIME_FORMAT, GST_TIME_ARGS(GST_BUFFER_PTS(in))));
    }
    const std::size_t main_len = main_part.size;
    if (main_len > 0) {
        main = main_buffer(in, main_part);
        if (st.lead < 0 && GST_BUFFER_PTS_IS_VALID(in) && GST_BUFFER_DTS_IS_VALID(in)) {
            st.lead = static_cast<std::int64_t>(GST_BUFFER_PTS(in)) - static_cast<std::int64_t>(GST_BUFFER_DTS(in));
            if (st.lead < 0) st.lead = 0;
        }
    }
    std::vector<GstBuffer *> ready; // embedded buffers with their times
    const auto emb_len = static_cast<std::size_t>(out.frame_len[SORVEL_SLOT_EMBEDDED]);
    if (out.frame_valid[SORVEL_SLOT_EMBEDDED] && emb_len > 0) {
        const std::uint8_t *emb = out.frame_buf_mix[SORVEL_SLOT_EMBEDDED];
        embedded = gst_buffer_new_memdup(emb, emb_len);
        copy_times(embedded, in);
        if (!holds_keyframe(codec, emb, emb_len)) GST_BUFFER_FLAG_SET(embedded, GST_BUFFER_FLAG_DELTA_UNIT);
        if (st.embedded_discont || GST_BUFFER_IS_DISCONT(in)) GST_BUFFER_FLAG_SET(embedded, GST_BUFFER_FLAG_DISCONT);
        st.embedded_discont = false;
        // Decoded at the carrier's decode time, presented in the embedded
        // stream's own order; without times the carrier's go as they are.
        const GstClockTime decode = GST_BUFFER_DTS_IS_VALID(in) ? GST_BUFFER_DTS(in) : GST_BUFFER_PTS(in);
        if (decode == GST_CLOCK_TIME_NONE || st.carrier_times) {
            flush_embedded(self);
        } else {
            if (!st.timer || st.timer_codec != codec) {
                flush_embedded(self);
                st.timer = std::make_unique<sorvel::tool::order_timer<GstBuffer *>>(codec);
                st.timer_codec = codec;
            }
            if (!st.offset_set) {
                st.timer->set_offset(st.lead < 0 ? 0 : st.lead);
                st.offset_set = true;
            }
            if (has_desc) sorvel::gst::add_desc_meta(embedded, desc);
            const GstClockTime dur = GST_BUFFER_DURATION(in);
            st.timer->push(gst_buffer_ref(embedded), emb, emb_len, static_cast<std::int64_t>(decode),
                           dur == GST_CLOCK_TIME_NONE ? 0 : static_cast<std::int64_t>(dur), collect(ready));
            gst_buffer_unref(embedded);
            embedded = nullptr;
        }
    }
    gst_buffer_unmap(in, &map);
    if (has_desc) {
        // Each set from the description: a reused structure takes its values
        // without allocating, where a copy would allocate them all.
        if (main) sorvel::gst::add_desc_meta(main, desc);
        if (embedded) sorvel::gst::add_desc_meta(embedded, desc);
        GST_OBJECT_LOCK(self);
        const bool post = self->post_messages;
        GST_OBJECT_UNLOCK(self);
        if (post) post_description(self, desc, in);
    }
    GST_LOG_OBJECT(
        self, "pts %" GST_TIME_FORMAT ": main %" G_GSIZE_FORMAT ", embedded %" G_GSIZE_FORMAT " bytes, description %s",
        GST_TIME_ARGS(GST_BUFFER_PTS(in)), main_len, emb_len, has_desc ? "yes" : "no");

    // A pad with nothing for this frame gets a gap; an unlinked one counts
    // as not-linked for the combined flow return. An embedded buffer the
    // timer holds is no gap.
    const bool held = out.frame_valid[SORVEL_SLOT_EMBEDDED] && emb_len > 0 && embedded == nullptr;
    if (embedded != nullptr) ready.push_back(embedded);
    GstFlowReturn ret = GST_FLOW_OK;
    for (GstPad *pad : {self->mainpad, self->embeddedpad}) {
        GstFlowReturn r;
        if (pad == self->mainpad ? main != nullptr : !ready.empty()) {
            if (pad == self->mainpad) {
                r = gst_pad_push(pad, main);
            } else {
                r = GST_FLOW_OK;
                for (GstBuffer *b : ready) {
                    const GstFlowReturn one = gst_pad_push(pad, b);
                    if (r == GST_FLOW_OK) r = one;
                }
            }
        } else if (pad == self->embeddedpad && held) {
            r = gst_pad_is_linked(pad) ? GST_FLOW_OK : GST_FLOW_NOT_LINKED;
        } else {
            push_gap(self, pad, in);
            r = gst_pad_is_linked(pad) ? GST_FLOW_OK : GST_FLOW_NOT_LINKED;
        }
        ret = gst_flow_combiner_update_pad_flow(self->flow, pad, r);
    }
    return ret;
}

// One access unit the cutter cut, as if it had come aligned: the times of
// the input buffer its first byte came in, when no earlier access unit
// began in that one.
GstFlowReturn process_cut(SorvelDemux *self, au_cutter &c, const std::uint8_t *data, std::size_t size) {
    const std::uint64_t start = c.splitter.leading_bytes() + c.handed;
    c.handed += size;
    ++c.cut;
    while (!c.deliveries.empty() && c.deliveries.front().end <= start) c.deliveries.pop_front();
    GstBuffer *au = nullptr;
    if (!c.deliveries.empty() && c.deliveries.front().end >= start + size) {
        // Within one input buffer (a demuxer's packet): its memory.
        const delivery &d = c.deliveries.front();
        const gsize in_size = gst_buffer_get_size(d.buf);
        const std::uint64_t begin = d.end - in_size;
        if (start >= begin) {
            au = gst_buffer_copy_region(d.buf, GST_BUFFER_COPY_MEMORY, static_cast<gsize>(start - begin), size);
            assert(gst_buffer_memcmp(au, 0, data, size) == 0);
        }
    }
    if (au == nullptr) au = gst_buffer_new_memdup(data, size);
    if (!c.deliveries.empty() && !c.deliveries.front().given) {
        delivery &d = c.deliveries.front();
        d.given = true;
        GST_BUFFER_PTS(au) = d.pts;
        GST_BUFFER_DTS(au) = d.dts;
        GST_BUFFER_DURATION(au) = d.duration;
    }
    if (!holds_keyframe(*self->st->codec, data, size)) GST_BUFFER_FLAG_SET(au, GST_BUFFER_FLAG_DELTA_UNIT);
    if (c.discont) GST_BUFFER_FLAG_SET(au, GST_BUFFER_FLAG_DISCONT);
    c.discont = false;
    const GstFlowReturn ret = process(self, au);
    gst_buffer_unref(au);
    return ret;
}

// The access units the cutter has complete; at the end of the input
// (`end`) the last one too, unless it is cut short: then, as split does, it
// is dropped with a warning, all but a whole picture ahead of a last unit
// too short for its header.
GstFlowReturn push_cut(SorvelDemux *self, bool end) {
    au_cutter &c = *self->st->cutter;
    if (end) c.splitter.finish();
    const std::uint8_t *data = nullptr;
    std::size_t size = 0;
    GstFlowReturn ret = GST_FLOW_OK;
    while (ret == GST_FLOW_OK && c.splitter.next_view(data, size)) {
        if (end && c.splitter.ready() == 0 && c.splitter.ends_mid_unit()) {
            const std::uint64_t n = c.cut;
            const std::size_t whole = sorvel::tool::whole_ahead_of_cut_unit(*self->st->codec, data, size);
            if (whole > 0) ret = process_cut(self, c, data, whole);
            GST_ELEMENT_WARNING(self, STREAM, DEMUX, ("The stream ends in the middle of an access unit."),
                                ("the stream ends in the middle of access unit %llu (cut short?): dropped it",
                                 static_cast<unsigned long long>(whole > 0 ? n + 1 : n)));
            break;
        }
        ret = process_cut(self, c, data, size);
    }
    if (c.splitter.error() == sorvel::tool::au_splitter::fault::too_large) {
        GST_ELEMENT_ERROR(self, STREAM, DEMUX, ("Access unit too large."),
                          ("access unit %llu is longer than %zu bytes", static_cast<unsigned long long>(c.cut),
                           sorvel::tool::au_splitter::DEFAULT_MAX_AU));
        return GST_FLOW_ERROR;
    }
    return ret;
}

// At the end of the input or of a stream: what the cutter holds goes out,
// and it starts over.
GstFlowReturn drain_cutter(SorvelDemux *self) {
    demux_state &st = *self->st;
    if (!st.cutter) return GST_FLOW_OK;
    const GstFlowReturn ret = st.cutter->fed > 0 ? push_cut(self, true) : GST_FLOW_OK;
    st.cutter = std::make_unique<au_cutter>(*st.codec);
    return ret;
}

GstFlowReturn feed_cutter(SorvelDemux *self, GstBuffer *in) {
    au_cutter &c = *self->st->cutter;
    GstMapInfo map;
    if (!gst_buffer_map(in, &map, GST_MAP_READ)) {
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Could not read the input buffer."), (nullptr));
        return GST_FLOW_ERROR;
    }
    if (GST_BUFFER_IS_DISCONT(in)) c.discont = true;
    c.fed += map.size;
    c.deliveries.emplace_back(c.fed, in);
    c.splitter.feed(map.data, map.size);
    gst_buffer_unmap(in, &map);
    return push_cut(self, false);
}

void set_caps(SorvelDemux *self, GstCaps *caps);
void use_caps(SorvelDemux *self, codec_id codec, GstCaps *caps);

void drop_untyped(demux_state &st) {
    for (GstBuffer *b : st.untyped) gst_buffer_unref(b);
    st.untyped.clear();
    st.untyped_bytes = 0;
    if (st.held_segment != nullptr) gst_event_replace(&st.held_segment, nullptr);
}

// Input without caps is read as a byte-stream of the codec its first NAL
// unit headers tell, as the tool reads a file; `end` when no more comes.
GstFlowReturn sniff_codec(SorvelDemux *self, bool end) {
    demux_state &st = *self->st;
    GstBuffer *joined = gst_buffer_new();
    for (GstBuffer *b : st.untyped) joined = gst_buffer_append(joined, gst_buffer_ref(b));
    GstMapInfo map;
    std::optional<codec_id> codec;
    if (gst_buffer_map(joined, &map, GST_MAP_READ)) {
        codec = sorvel::tool::detect_codec(map.data, map.size);
        gst_buffer_unmap(joined, &map);
    }
    gst_buffer_unref(joined);
    if (!codec && !end && st.untyped_bytes < SNIFF_BYTES) return GST_FLOW_OK;
    if (!codec) {
        drop_untyped(st);
        GST_ELEMENT_ERROR(
            self, STREAM, TYPE_NOT_FOUND, ("No caps, and the data does not tell H.264 from H.265."),
            ("sorveldemux takes %s; give the caps (e.g. video/x-h264 behind filesrc)", SORVEL_GST_STREAM_CAPS_TEXT));
        return GST_FLOW_NOT_NEGOTIATED;
    }
    GstCaps *caps = gst_caps_new_simple(*codec == codec_id::h265 ? "video/x-h265" : "video/x-h264", "stream-format",
                                        G_TYPE_STRING, "byte-stream", nullptr);
    GST_INFO_OBJECT(self, "no caps: the data says %s", sorvel::tool::codec_name(*codec));
    use_caps(self, *codec, caps);
    set_caps(self, caps);
    gst_caps_unref(caps);
    if (st.held_segment != nullptr) {
        for (GstPad *pad : {self->mainpad, self->embeddedpad}) gst_pad_push_event(pad, gst_event_ref(st.held_segment));
        gst_event_replace(&st.held_segment, nullptr);
    }
    std::vector<GstBuffer *> held;
    held.swap(st.untyped);
    st.untyped_bytes = 0;
    GstFlowReturn ret = GST_FLOW_OK;
    for (GstBuffer *b : held) {
        if (ret == GST_FLOW_OK) ret = feed_cutter(self, b);
        gst_buffer_unref(b);
    }
    return ret;
}

GstFlowReturn sink_chain(GstPad *, GstObject *parent, GstBuffer *in) {
    SorvelDemux *self = SORVEL_DEMUX(parent);
    demux_state &st = *self->st;
    if (!st.codec) {
        st.untyped_bytes += gst_buffer_get_size(in);
        st.untyped.push_back(in);
        return sniff_codec(self, false);
    }
    GstFlowReturn ret = st.cutter ? feed_cutter(self, in) : process(self, in);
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
    // of the input caps still holds for it, in access units. A pad whose
    // peer refuses its caps learns so from the flow return of its first buffer.
    GstCaps *main_caps = gst_caps_copy(caps);
    gst_caps_set_simple(main_caps, "alignment", G_TYPE_STRING, "au", nullptr);
    GstCaps *emb_caps = embedded_caps(gst_caps_get_structure(caps, 0));
    if (!gst_pad_set_caps(self->mainpad, main_caps)) GST_DEBUG_OBJECT(self->mainpad, "caps not taken");
    if (!gst_pad_set_caps(self->embeddedpad, emb_caps)) GST_DEBUG_OBJECT(self->embeddedpad, "caps not taken");
    gst_caps_unref(main_caps);
    gst_caps_unref(emb_caps);
}

// Aligned input goes through as it comes; other input through a cutter,
// which a new codec or alignment drains first.
void use_caps(SorvelDemux *self, codec_id codec, GstCaps *caps) {
    demux_state &st = *self->st;
    const bool cut = !sorvel::gst::au_aligned(caps);
    if (st.codec != codec || static_cast<bool>(st.cutter) != cut) {
        if (st.cutter) drain_cutter(self);
        st.codec = codec;
        st.cutter = cut ? std::make_unique<au_cutter>(codec) : nullptr;
        GST_DEBUG_OBJECT(self, "%s", cut ? "cutting access units" : "input in access units");
    }
}

gboolean sink_event(GstPad *pad, GstObject *parent, GstEvent *event) {
    SorvelDemux *self = SORVEL_DEMUX(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_STREAM_START:
        drain_cutter(self); // the last stream's last access unit
        flush_embedded(self);
        push_stream_starts(self, event);
        gst_event_unref(event);
        return TRUE;
    case GST_EVENT_CAPS: {
        GstCaps *caps = nullptr;
        gst_event_parse_caps(event, &caps);
        codec_id codec{};
        const bool usable = sorvel::gst::usable_caps(GST_ELEMENT(self), pad, caps, SORVEL_GST_STREAM_CAPS_TEXT, codec,
                                                     self->st->refused_caps);
        if (usable) {
            GstCaps *current = gst_pad_get_current_caps(pad);
            if (current == nullptr || !gst_caps_is_equal(current, caps)) flush_embedded(self); // under their caps
            if (current != nullptr) gst_caps_unref(current);
            use_caps(self, codec, caps);
            set_caps(self, caps);
        }
        gst_event_unref(event);
        return usable;
    }
    case GST_EVENT_SEGMENT: {
        const GstSegment *seg = nullptr;
        gst_event_parse_segment(event, &seg);
        GstSegment time_seg = *seg;
        // A file's byte segment: the access units have no times of their own.
        if (seg->format != GST_FORMAT_TIME) {
            gst_segment_init(&time_seg, GST_FORMAT_TIME);
            GstEvent *ev = gst_event_new_segment(&time_seg);
            gst_event_set_seqnum(ev, gst_event_get_seqnum(event));
            gst_event_unref(event);
            event = ev;
        }
        GST_OBJECT_LOCK(self);
        self->st->segment = time_seg;
        GST_OBJECT_UNLOCK(self);
        // Caps go ahead of the segment: without caps it waits for the data's.
        if (!self->st->codec) {
            gst_event_replace(&self->st->held_segment, event);
            gst_event_unref(event);
            return TRUE;
        }
        break;
    }
    case GST_EVENT_FLUSH_STOP:
        drop_untyped(*self->st);
        gst_flow_combiner_reset(self->flow);
        self->st->embedded_discont = true;
        drop_embedded(*self->st);
        if (self->st->cutter) self->st->cutter = std::make_unique<au_cutter>(*self->st->codec);
        break;
    case GST_EVENT_EOS:
        if (!self->st->untyped.empty()) sniff_codec(self, true);
        drain_cutter(self);
        flush_embedded(self);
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
    case PROP_CARRIER_TIMES:
        GST_OBJECT_LOCK(self);
        self->carrier_times = g_value_get_boolean(value);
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
    case PROP_CARRIER_TIMES:
        GST_OBJECT_LOCK(self);
        g_value_set_boolean(value, self->carrier_times);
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
        st.carrier_times = self->carrier_times != FALSE;
        GST_OBJECT_UNLOCK(self);
        st.reported.clear();
        st.refused_caps.clear();
        st.embedded_discont = true;
        st.lead = -1;
        st.offset_set = false;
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
        st.cutter.reset();
        drop_embedded(st);
        st.timer.reset();
        st.timer_codec.reset();
        drop_untyped(st);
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
    drop_untyped(*self->st);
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
    g_object_class_install_property(
        gobject_class, PROP_CARRIER_TIMES,
        g_param_spec_boolean("carrier-times", "Carrier times",
                             "Give each embedded buffer its carrier's pts, dts and duration at once, in the main "
                             "stream's presentation order, not the embedded stream's (by default embedded buffers "
                             "are held back as deep as the embedded stream reorders, and presented in its own "
                             "order at the main stream's times, as `sorvel split` times them)",
                             FALSE, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                             GST_PARAM_MUTABLE_READY)));

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &main_template);
    gst_element_class_add_static_pad_template(element_class, &embedded_template);
    gst_element_class_set_static_metadata(
        element_class, "Sorvel demuxer", "Codec/Demuxer/Video",
        "Separates H.264/H.265 access units (sink: byte-stream in access units, as h264parse/h265parse give them, "
        "or in NAL units or chunks of any size, as filesrc or tsdemux give them, which it cuts into access units) "
        "into the main stream without its carriage SEI units (pad main, the input's caps) and the embedded "
        "elementary stream carried in SEI payload types 251-255 (pad embedded, byte-stream access units of the "
        "same codec, a GAP event for frames without one). The main stream keeps the input's timestamps; embedded "
        "buffers are decoded at their carrier's decode time and presented in their own order at the main stream's "
        "times (held back as deep as they reorder; carrier-times keeps the carrier's). The description of "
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
    self->carrier_times = FALSE;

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
