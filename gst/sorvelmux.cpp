/*
 * Joins two video streams of one codec: each main access unit is paired with at most one embedded
 * unit and an optional description, and the writer turns these into new units that are spliced
 * into the main bytes. Caps events must first give the main pad its codec and the source pad its
 * caps; mux_aggregate then runs per output frame and leaves the pairing to take_in_order or
 * take_embedded. Pairing peeks at the main buffer and removes it only once its partner is settled,
 * so a call that lacks data can be repeated. The properties, the pad pointers and the two pairing
 * counters are shared between threads and go under the object lock. mux_start zeroes the counts
 * and loads the description file; mux_stop forgets caps and codecs.
 */
#include "sorvelmux.h"

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "annexb_reader.h"
#include "caps_rules.h"
#include "codec.h"
#include "desc_file.h"
#include "desc_meta.h"
#include "muxer.h"

GST_DEBUG_CATEGORY_STATIC(sorvel_mux_debug);
#define GST_CAT_DEFAULT sorvel_mux_debug

using sorvel::tool::aud_mode;
using sorvel::tool::codec_id;

namespace {

// Everything that is C++ lives here, made in init and deleted in finalize.
struct mux_state {
    // Unset until a caps event on that pad is accepted. Without main_codec mux_aggregate refuses
    // data; without embedded_codec the codec comparison and the key frame check are skipped.
    std::optional<codec_id> main_codec, embedded_codec;
    std::string refused_main, refused_embedded;
    // Holds its own reference, which mux_state does not release by itself: mux_stop and finalize
    // do so through gst_caps_replace.
    GstCaps *src_caps = nullptr;                                 // the main pad's caps the source pad has
    std::map<std::uint64_t, sorvel::builder::description> descs; // from desc-location
    // Also the key into descs and the frame number in messages. Only mux_start sets it back to 0,
    // so unlike the two taken counters it runs on over a flush.
    std::uint64_t frame = 0;                                     // main access units out so far
    std::uint64_t dropped = 0; // embedded access units without a main one at their time
    // The writer, for the main codec and aud mode it was made for; its
    // results are the parts of an access unit out that are not the main one's.
    std::unique_ptr<sorvel::tool::muxer> writer;
    // These two mean something only while writer is set; mux_aggregate compares them with the
    // current codec and mode to decide whether to make a new one.
    codec_id writer_codec{};
    aud_mode writer_aud{};
    // Access units taken from each pad since its start or last flush (gaps
    // count on the embedded pad): decode order pairs the Nth with the Nth.
    // Under the object lock: a flush resets them from the streaming thread.
    std::uint64_t main_taken = 0, embedded_taken = 0;
    std::uint64_t late = 0; // decode order, live: main access units a timeout sent out alone
    // Running time: main frames from `missing_from` on have had no embedded
    // access unit at their time, said when the run ends.
    std::optional<std::uint64_t> missing_from;
    // Lets mux_aggregate tell a gap the embedded stream announced from a unit that is simply
    // absent; cleared once the frame has been judged.
    bool gap_taken = false; // the last take_embedded took a gap
};

} // namespace

// GObject allocates this zero-filled and runs no C++ constructors, so the members that need them
// sit behind `st`. `parent` has to stay first for the casts between the types to work.
struct _SorvelMux {
    GstAggregator parent;
    // The two pad pointers own no reference: sorvel_mux_release_pad clears them, and users go
    // through pad_ref to get a reference of their own.
    GstAggregatorPad *mainpad;     // under the object lock; null until requested
    GstAggregatorPad *embeddedpad; // likewise
    aud_mode aud;                  // properties, under the object lock
    gchar *desc_location;
    gint pairing;  // pairing_mode
    gint mismatch; // mismatch_mode
    mux_state *st;
};

// Property ids start at 1 in GObject; PROP_0 only takes up the zero.
enum { PROP_0, PROP_AUD, PROP_DESC_LOCATION, PROP_PAIRING, PROP_MISMATCH };

namespace {
// Based on gint so that the values pass unchanged through g_value_get_enum and g_value_set_enum
// and the fields of the instance.
enum pairing_mode : gint { PAIR_DECODE_ORDER, PAIR_RUNNING_TIME };
enum mismatch_mode : gint { MISMATCH_ERROR, MISMATCH_PAD, MISMATCH_CUT };
} // namespace

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(SORVEL_GST_CAPS));
// The sink pads exist only on request. mux_create_new_pad tells them apart by the template name
// "main", so a rename here has to be made there too.
static GstStaticPadTemplate main_template =
    GST_STATIC_PAD_TEMPLATE("main", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS(SORVEL_GST_CAPS));
static GstStaticPadTemplate embedded_template =
    GST_STATIC_PAD_TEMPLATE("embedded", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS(SORVEL_GST_CAPS));

// Besides the type function this defines sorvel_mux_parent_class, which the overrides below use to
// hand events, queries, pad release and finalize on to GstAggregator.
G_DEFINE_TYPE(SorvelMux, sorvel_mux, GST_TYPE_AGGREGATOR)
GST_ELEMENT_REGISTER_DEFINE(sorvelmux, "sorvelmux", GST_RANK_NONE, SORVEL_TYPE_MUX)

GType sorvel_mux_aud_get_type(void) {
    // Zero means not registered yet. g_once_init_enter lets one thread register the enum while
    // others wait, so calls from several threads get the same type.
    static GType type = 0;
    // Static because g_enum_register_static keeps a pointer to the table instead of copying it.
    // The row of nulls marks its end.
    static const GEnumValue values[] = {
        {static_cast<gint>(aud_mode::automatic), "None inserted: the carriage goes first where there is none",
         "auto"},
        {static_cast<gint>(aud_mode::always), "Every access unit begins with one", "always"},
        {static_cast<gint>(aud_mode::never), "As auto", "never"},
        {0, nullptr, nullptr},
    };
    if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("SorvelMuxAud", values));
    return type;
}

// Same one-time registration as for the aud enum. The last string of each row is the short name a
// user writes, as in pairing=running-time.
GType sorvel_mux_pairing_get_type(void) {
    static GType type = 0;
    static const GEnumValue values[] = {
        {PAIR_DECODE_ORDER,
         "The Nth main access unit with the Nth embedded one, counted from the start or a flush of each pad, as "
         "sorvel mux pairs",
         "decode-order"},
        {PAIR_RUNNING_TIME,
         "The embedded access unit within half a frame of the main one's running time; for live sources that drop "
         "frames",
         "running-time"},
        {0, nullptr, nullptr},
    };
    if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("SorvelMuxPairing", values));
    return type;
}

// Registered once like the two enums above. These values count only in decode order pairing:
// running time pairing does not look at `mismatch`.
GType sorvel_mux_mismatch_get_type(void) {
    static GType type = 0;
    static const GEnumValue values[] = {
        {MISMATCH_ERROR, "An error, as sorvel mux gives", "error"},
        {MISMATCH_PAD, "Main access units past the embedded stream's end go out without carriage (--pad)", "pad"},
        {MISMATCH_CUT, "The output ends with the shorter stream (--cut)", "cut"},
        {0, nullptr, nullptr},
    };
    if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("SorvelMuxMismatch", values));
    return type;
}

namespace {

// Used both for the property's declared default and in sorvel_mux_init, so that the two cannot
// drift apart.
constexpr aud_mode DEFAULT_AUD = aud_mode::automatic;

// Decode time, else presentation time, as signed running time: encoders
// give the first frames decode times ahead of the segment.
bool running_time(GstAggregatorPad *pad, GstBuffer *buf, gint64 &out) {
    // Decode times come first because they rise in the order the buffers arrive, while
    // presentation times jump about when frames are reordered.
    const GstClockTime ts = GST_BUFFER_DTS_IS_VALID(buf) ? GST_BUFFER_DTS(buf) : GST_BUFFER_PTS(buf);
    if (!GST_CLOCK_TIME_IS_VALID(ts)) return false;
    // The pad's segment may be replaced by an event on another thread; the pad's own lock guards
    // it, not the element's.
    GST_OBJECT_LOCK(pad);
    guint64 rt = 0;
    // The result is a magnitude in rt and a sign. With a segment that starts at 1000 ms and base
    // 0, a decode time of 960 ms gives rt = 40 ms and sign -1, so out is -40 ms. A sign of 0 means
    // there is no running time, and the caller treats the buffer as untimed.
    const int sign = gst_segment_to_running_time_full(&pad->segment, GST_FORMAT_TIME, ts, &rt);
    GST_OBJECT_UNLOCK(pad);
    if (sign == 0) return false;
    out = sign > 0 ? static_cast<gint64>(rt) : -static_cast<gint64>(rt);
    return true;
}

// Returns the pad with a reference taken under the lock, so that it outlives a release_pad that
// comes in meanwhile. The caller must unref it; null means the pad is not requested.
GstAggregatorPad *pad_ref(SorvelMux *self, bool main) {
    GST_OBJECT_LOCK(self);
    GstAggregatorPad *pad = main ? self->mainpad : self->embeddedpad;
    if (pad != nullptr) gst_object_ref(pad);
    GST_OBJECT_UNLOCK(self);
    return pad;
}

bool load_descriptions(SorvelMux *self) {
    GST_OBJECT_LOCK(self);
    // Copied under the lock, so that the property can be set while the file is read and no lock is
    // held during file access.
    const std::string path = self->desc_location != nullptr ? self->desc_location : "";
    GST_OBJECT_UNLOCK(self);
    // Cleared before anything can fail or return early, so that no descriptions of an earlier run
    // stay behind when the path is now empty.
    self->st->descs.clear();
    if (path.empty()) return true;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not open the descriptions \"%s\".", path.c_str()),
                          (nullptr));
        return false;
    }
    // The reader pulls its bytes through this callback. gcount gives what was really read, so the
    // last block comes back short and a read past the end gives 0.
    sorvel::tool::desc_file file(path, [&in](std::uint8_t *data, std::size_t size) {
        in.read(reinterpret_cast<char *>(data), static_cast<std::streamsize>(size));
        return static_cast<std::size_t>(in.gcount());
    });
    // emplace leaves an existing entry alone, so if two records name the same frame the first one
    // counts.
    sorvel::tool::desc_record rec;
    std::string why;
    while (file.next(rec, why)) self->st->descs.emplace(rec.frame, rec.desc);
    // next() returning false means either the end of the file or a bad record; only the second
    // leaves a text in `why`. A bad record fails the start of the element.
    if (!why.empty()) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("Bad description in \"%s\".", path.c_str()), ("%s", why.c_str()));
        return false;
    }
    GST_INFO_OBJECT(self, "%zu descriptions from %s", self->st->descs.size(), path.c_str());
    return true;
}

// The description of a buffer's meta; false without one, or with one this
// element cannot carry (said once as a warning).
bool meta_description(SorvelMux *self, GstBuffer *buf, sorvel::builder::description &desc) {
    // mux_aggregate passes the embedded buffer without checking it, and there is none for a frame
    // that goes out alone.
    if (buf == nullptr) return false;
    const GstStructure *s = sorvel::gst::find_desc_meta(buf);
    if (s == nullptr) return false;
    std::string why;
    // On failure the caller sees the same false as for a buffer without a meta and goes on to the
    // next source of a description.
    if (sorvel::gst::desc_from_structure(s, desc, why)) return true;
    GST_ELEMENT_WARNING(self, STREAM, FORMAT, ("Description meta not carried."), ("%s", why.c_str()));
    return false;
}

// The embedded access unit for a main one whose window runs from `start` to
// `end` (running time): embedded ones before it are dropped, one in it is taken, one
// after it waits for a later main one. Returns NEED_DATA when the embedded
// pad has nothing yet and may still get it.
GstFlowReturn take_embedded(SorvelMux *self, GstAggregatorPad *pad, gint64 start, gint64 end, gboolean timeout,
                            GstBuffer **taken) {
    *taken = nullptr;
    // Each pass either returns or drops one embedded unit that is too early, so several stale
    // units can go in one call.
    for (;;) {
        // Peeking gives a reference of its own while the buffer stays queued. Every way out of the
        // loop body must therefore unref buf or hand it on.
        GstBuffer *buf = gst_aggregator_pad_peek_buffer(pad);
        if (buf == nullptr) {
            // At the end of the embedded stream or on a timeout the answer is OK with *taken null,
            // and the main unit goes out alone. Otherwise the main one waits.
            return gst_aggregator_pad_is_eos(pad) || timeout ? GST_FLOW_OK : GST_AGGREGATOR_FLOW_NEED_DATA;
        }
        gint64 rt = 0;
        // A buffer without a time fails both window tests below, so it is taken for the current
        // main unit.
        const bool timed = running_time(pad, buf, rt);
        // Example: a main unit at 1000 ms lasting 40 ms has the window 980 to 1020 ms. An embedded
        // unit at 970 ms is dropped here, one at 980 ms is taken, one at 1020 ms stays queued. The
        // end is exclusive so that a unit on the border goes to the next window only.
        if (timed && rt < start) {
            ++self->st->dropped;
            GST_DEBUG_OBJECT(pad, "embedded access unit at %" G_GINT64_FORMAT " ns has no main one, dropped", rt);
            GstMapInfo map;
            // The key frame test needs the codec and the bytes. If either is lacking only the
            // warning is left out; the unit is dropped all the same.
            if (self->st->embedded_codec && gst_buffer_map(buf, &map, GST_MAP_READ)) {
                // Undecodable until the next one: said at once.
                if (sorvel::tool::holds_keyframe(*self->st->embedded_codec, map.data, map.size)) {
                    GST_ELEMENT_WARNING(self, STREAM, MUX, ("An embedded key frame was dropped."),
                                        ("the embedded key frame at running time %" GST_STIME_FORMAT
                                         " has no main access unit at its time (main frame %llu is later): the "
                                         "embedded stream cannot be decoded until its next key frame",
                                         GST_STIME_ARGS(rt), static_cast<unsigned long long>(self->st->frame)));
                }
                gst_buffer_unmap(buf, &map);
            }
            gst_buffer_unref(buf);
            gst_aggregator_pad_drop_buffer(pad);
            continue;
        }
        // Only the peeked reference is given back. The buffer stays at the head of the queue and
        // is looked at again for the next main unit.
        if (timed && rt >= end) {
            gst_buffer_unref(buf); // a later main access unit's
            return GST_FLOW_OK;
        }
        // Takes the buffer off the queue; buf stays valid through the reference from the peek,
        // which then passes to the caller in *taken.
        gst_aggregator_pad_drop_buffer(pad);
        // A gap stands for a frame without embedded access unit.
        if (GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_GAP) && gst_buffer_get_size(buf) == 0) {
            gst_buffer_unref(buf);
            self->st->gap_taken = true;
            return GST_FLOW_OK;
        }
        *taken = buf;
        return GST_FLOW_OK;
    }
}

// Running time: a run of main frames without an embedded access unit at
// their time (a gap in the embedded stream), said when it ends.
void end_missing_run(SorvelMux *self) {
    // Called while st.frame is the first frame after the run, hence the minus 1 below. If frame 5
    // is the first without a partner and frame 8 has one again, the message names 5 to 7. Without
    // an open run nothing is said.
    mux_state &st = *self->st;
    if (!st.missing_from) return;
    const auto from = static_cast<unsigned long long>(*st.missing_from);
    const auto to = static_cast<unsigned long long>(st.frame - 1);
    st.missing_from.reset();
    if (from == to) {
        GST_ELEMENT_WARNING(self, STREAM, MUX, ("A gap in the embedded stream."),
                            ("main frame %llu has no embedded access unit at its time", from));
    } else {
        GST_ELEMENT_WARNING(self, STREAM, MUX, ("A gap in the embedded stream."),
                            ("main frames %llu to %llu have no embedded access unit at their time", from, to));
    }
}

// Reads one counter under the lock, since a flush can reset it from another thread. The value is
// also the number, counted from 0, of the next unit on that pad.
std::uint64_t taken(SorvelMux *self, bool main) {
    GST_OBJECT_LOCK(self);
    const std::uint64_t n = main ? self->st->main_taken : self->st->embedded_taken;
    GST_OBJECT_UNLOCK(self);
    return n;
}

// Must be called once for each unit removed from a pad in decode order pairing, gaps and dropped
// units included; one call missed shifts all later pairs by one.
void count_taken(SorvelMux *self, bool main) {
    GST_OBJECT_LOCK(self);
    ++(main ? self->st->main_taken : self->st->embedded_taken);
    GST_OBJECT_UNLOCK(self);
}

// Decode order: the embedded access unit (or gap) counted as the main one
// about to go out is counted. `ended` when the embedded pad is at its end.
GstFlowReturn take_in_order(SorvelMux *self, GstAggregatorPad *pad, gboolean timeout, GstBuffer **out, bool *ended) {
    *out = nullptr;
    *ended = false;
    // The main unit is still queued and uncounted, so the count of those taken before it is its
    // own number.
    const std::uint64_t want = taken(self, true);
    for (;;) {
        // Read before the pop and the count below, so that it is the number of the buffer about to
        // be popped. Example: main unit 3 went out alone on a timeout, so want is now 4 and have
        // is 3. The first pass pops unit 3 and drops it as late, the second pops unit 4 and
        // returns it.
        const std::uint64_t have = taken(self, false);
        // Ahead (only the main pad was flushed): the main one goes out alone.
        if (have > want) return GST_FLOW_OK;
        GstBuffer *buf = gst_aggregator_pad_pop_buffer(pad);
        // An empty queue has three meanings: at the end of the stream the caller applies
        // `mismatch`, without a timeout it waits, and on a timeout the main unit goes out alone.
        // In the last case nothing is counted for the embedded pad, and that is how the late unit
        // is recognized when it comes.
        if (buf == nullptr) {
            if (gst_aggregator_pad_is_eos(pad)) {
                *ended = true;
                return GST_FLOW_OK;
            }
            if (!timeout) return GST_AGGREGATOR_FLOW_NEED_DATA;
            ++self->st->late; // live: its own comes too late, and is dropped then
            GST_DEBUG_OBJECT(pad, "embedded access unit %llu late", static_cast<unsigned long long>(want));
            return GST_FLOW_OK;
        }
        // Counted before it is known whether the buffer is a gap, too late or the right one,
        // because each of them uses up a number.
        count_taken(self, false);
        const bool gap = GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_GAP) && gst_buffer_get_size(buf) == 0;
        if (have < want) {
            GST_DEBUG_OBJECT(pad, "embedded access unit %llu came after its main one: dropped",
                             static_cast<unsigned long long>(have));
            gst_buffer_unref(buf);
            continue;
        }
        if (gap) {
            gst_buffer_unref(buf); // a frame without embedded access unit
            return GST_FLOW_OK;
        }
        *out = buf;
        return GST_FLOW_OK;
    }
}

// Decode order, at the main stream's end: the embedded stream must end too
// (gaps aside), unless mismatch=cut.
GstFlowReturn check_embedded_end(SorvelMux *self, gboolean timeout) {
    // Without an embedded pad there is no second length to compare.
    GstAggregatorPad *pad = pad_ref(self, false);
    if (pad == nullptr) return GST_FLOW_OK;
    GST_OBJECT_LOCK(self);
    const gint pairing = self->pairing, mismatch = self->mismatch;
    GST_OBJECT_UNLOCK(self);
    GstFlowReturn ret = GST_FLOW_OK;
    // Neither setting changes inside the loop, so it is skipped as a whole for running time
    // pairing and for cut, and the end of the main stream is then enough. MISMATCH_PAD does run
    // it: a longer embedded stream is an error there too.
    while (pairing == PAIR_DECODE_ORDER && mismatch != MISMATCH_CUT) {
        GstBuffer *buf = gst_aggregator_pad_peek_buffer(pad);
        if (buf == nullptr) {
            // More could still come while the pad is not at its end, so the end of the output is
            // held back. A timeout ends the wait.
            if (!gst_aggregator_pad_is_eos(pad) && !timeout) ret = GST_AGGREGATOR_FLOW_NEED_DATA;
            break;
        }
        const bool gap = GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_GAP) && gst_buffer_get_size(buf) == 0;
        gst_buffer_unref(buf);
        // Units numbered below the main count belong to main units that went out alone. With 100
        // main and 98 embedded units taken, the next two are dropped below, and a third that is no
        // gap is the error.
        if (!gap && taken(self, false) >= taken(self, true)) {
            GST_ELEMENT_ERROR(self, STREAM, MUX, ("The embedded stream is longer than the main stream."),
                              ("the main stream ended after %llu access units, the embedded stream has more "
                               "(mismatch=cut stops at the shorter one)",
                               static_cast<unsigned long long>(taken(self, true))));
            ret = GST_FLOW_ERROR;
            break;
        }
        gst_aggregator_pad_drop_buffer(pad); // a trailing gap, or one owed to a main access unit gone alone
        count_taken(self, false);
    }
    gst_object_unref(pad);
    return ret;
}

// Makes one output frame per call, in fixed steps: peek at the main unit, find its partner, remove
// the main unit, choose the description, run the writer, put the output together. Until the main
// unit is removed, returning NEED_DATA leaves it queued and the next call starts on it again.
GstFlowReturn mux_aggregate(GstAggregator *agg, gboolean timeout) {
    SorvelMux *self = SORVEL_MUX(agg);
    mux_state &st = *self->st;
    GstAggregatorPad *mainpad = pad_ref(self, true);
    if (mainpad == nullptr) {
        GST_ELEMENT_ERROR(self, CORE, PAD, ("No main pad."), ("request the pad main"));
        return GST_FLOW_ERROR;
    }
    // A reference of our own, which each return below has to release; the queue keeps the buffer
    // until it is dropped further down.
    GstBuffer *main = gst_aggregator_pad_peek_buffer(mainpad);
    if (main == nullptr) {
        const bool eos = gst_aggregator_pad_is_eos(mainpad);
        gst_object_unref(mainpad);
        // The main stream drives the output: even on a timeout nothing goes out without a main
        // unit.
        if (!eos) return GST_AGGREGATOR_FLOW_NEED_DATA;
        // Comes before the closing warnings because it may ask for more data and bring us back
        // here; they would otherwise be given again on each call.
        if (const GstFlowReturn r = check_embedded_end(self, timeout); r != GST_FLOW_OK) return r;
        end_missing_run(self);
        if (st.late > 0) {
            GST_ELEMENT_WARNING(self, STREAM, MUX, ("Embedded access units came too late."),
                                ("%llu main access units went out without theirs, which came after the latency",
                                 static_cast<unsigned long long>(st.late)));
        }
        if (st.dropped > 0) {
            GST_ELEMENT_WARNING(self, STREAM, MUX, ("Embedded access units dropped."),
                                ("%llu embedded access units had no main access unit at their time",
                                 static_cast<unsigned long long>(st.dropped)));
        }
        // The map is sorted, so its last key is the highest frame described. Frames count from 0:
        // after 100 frames the last is 99, and a description for frame 100 is one too many.
        if (!st.descs.empty() && st.descs.rbegin()->first >= st.frame) {
            GST_ELEMENT_WARNING(self, STREAM, MUX, ("Descriptions past the last frame."),
                                ("desc-location has frame %llu, the main stream %llu frames",
                                 static_cast<unsigned long long>(st.descs.rbegin()->first),
                                 static_cast<unsigned long long>(st.frame)));
        }
        return GST_FLOW_EOS;
    }
    if (!st.main_codec) {
        gst_buffer_unref(main);
        gst_object_unref(mainpad);
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("No caps on the main pad before data."), (nullptr));
        return GST_FLOW_NOT_NEGOTIATED;
    }

    // An embedded access unit within half a frame of the main one's time is
    // its: sources that capture the same frames a little apart still pair.
    gint64 at = 0;
    // When this is false `at` stays 0 and the window below is not used: running time pairing then
    // takes the embedded buffers in their order.
    const bool timed = running_time(mainpad, main, at);
    const gint64 half = GST_BUFFER_DURATION_IS_VALID(main) ? static_cast<gint64>(GST_BUFFER_DURATION(main) / 2) : 0;
    const gint64 start = at - half;
    const gint64 end = at + (half > 0 ? half : 1); // without a duration only the same time matches
    GstBuffer *embedded = nullptr;
    GstAggregatorPad *embpad = pad_ref(self, false);
    GST_OBJECT_LOCK(self);
    // Read once under the lock, so that the whole frame is decided with the same settings.
    const gint pairing = self->pairing, mismatch = self->mismatch;
    GST_OBJECT_UNLOCK(self);
    if (embpad != nullptr) {
        GstFlowReturn r = GST_FLOW_OK;
        if (pairing == PAIR_DECODE_ORDER) {
            bool ended = false;
            r = take_in_order(self, embpad, timeout, &embedded, &ended);
            // Example: 100 main and 60 embedded units. With cut the output ends after 60; with
            // error it stops at main unit 60, counted from 0; with pad neither branch is taken, r
            // stays OK and the last 40 go out without an embedded unit.
            if (r == GST_FLOW_OK && ended && mismatch == MISMATCH_CUT) {
                r = GST_FLOW_EOS;
            } else if (r == GST_FLOW_OK && ended && mismatch == MISMATCH_ERROR) {
                GST_ELEMENT_ERROR(self, STREAM, MUX, ("The main stream is longer than the embedded stream."),
                                  ("the embedded stream ended after %llu access units, main access unit %llu has "
                                   "none (mismatch=pad sends the rest without carriage, cut stops at the shorter "
                                   "one)",
                                   static_cast<unsigned long long>(taken(self, false)),
                                   static_cast<unsigned long long>(taken(self, true))));
                r = GST_FLOW_ERROR;
            }
        } else if (timed) {
            r = take_embedded(self, embpad, start, end, timeout, &embedded);
            // Opens a run at its first frame only. On later frames without a partner missing_from
            // is set already and neither branch acts, so one warning covers the whole run.
            if (r == GST_FLOW_OK && embedded == nullptr && !st.missing_from) {
                // None at its time, though the embedded stream goes on: a gap,
                // unless the embedded pad said so itself.
                if (!gst_aggregator_pad_is_eos(embpad) && !st.gap_taken) st.missing_from = st.frame;
            } else if (embedded != nullptr || st.gap_taken) {
                end_missing_run(self);
            }
            st.gap_taken = false;
        } else if (GstBuffer *e = gst_aggregator_pad_pop_buffer(embpad)) {
            embedded = e; // untimed streams pair up in order
        } else if (!gst_aggregator_pad_is_eos(embpad) && !timeout) {
            r = GST_AGGREGATOR_FLOW_NEED_DATA;
        }
        gst_object_unref(embpad);
        // Covers waiting for data, the end by cut and errors. Only our references are released
        // here; the main unit is neither dequeued nor counted.
        if (r != GST_FLOW_OK) {
            gst_buffer_unref(main);
            gst_object_unref(mainpad);
            return r;
        }
    }
    // From here on the main unit is used up whatever happens. `main` lives on through the
    // reference from the peek.
    gst_aggregator_pad_drop_buffer(mainpad);
    gst_object_unref(mainpad);
    // Counted in both pairing modes and only after the partner is settled, since take_in_order
    // uses the count as the number of the current main unit.
    count_taken(self, true);

    // The description: the embedded buffer's meta, the main buffer's meta,
    // desc-location, in that order.
    sorvel::builder::description desc;
    // The || stops at the first source that yields a description. A meta that cannot be carried
    // gives a warning and counts as absent, so the next source gets its turn.
    bool has_desc = meta_description(self, embedded, desc) || meta_description(self, main, desc);
    if (auto it = st.descs.find(st.frame); !has_desc && it != st.descs.end()) {
        desc = it->second;
        has_desc = true;
    }
    if (embedded != nullptr && st.embedded_codec && *st.embedded_codec != *st.main_codec) {
        gst_buffer_unref(embedded);
        gst_buffer_unref(main);
        GST_ELEMENT_ERROR(self, STREAM, MUX, ("The embedded stream is not of the main stream's codec."), (nullptr));
        return GST_FLOW_NOT_NEGOTIATED;
    }
    GST_OBJECT_LOCK(self);
    // Read for every frame because this property may change while playing; a new value leads to a
    // new writer below.
    const aud_mode aud = self->aud;
    GST_OBJECT_UNLOCK(self);

    GstMapInfo mm, em;
    const bool main_mapped = gst_buffer_map(main, &mm, GST_MAP_READ);
    // True also when there is no embedded buffer, so that only a failed mapping ends in the error.
    // The cleanup must therefore test `embedded` as well before it unmaps.
    const bool emb_mapped = embedded == nullptr || gst_buffer_map(embedded, &em, GST_MAP_READ);
    if (!main_mapped || !emb_mapped) {
        if (main_mapped) gst_buffer_unmap(main, &mm);
        if (embedded != nullptr && emb_mapped) gst_buffer_unmap(embedded, &em);
        if (embedded != nullptr) gst_buffer_unref(embedded);
        gst_buffer_unref(main);
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Could not read an input buffer."), (nullptr));
        return GST_FLOW_ERROR;
    }
    // The writer is made for one codec and one delimiter mode, so a change of either replaces it;
    // otherwise the same one serves frame after frame.
    if (!st.writer || st.writer_codec != *st.main_codec || st.writer_aud != aud) {
        st.writer = std::make_unique<sorvel::tool::muxer>(*st.main_codec, aud, SORVEL_MUX_FLAG_PARTS_ONLY);
        st.writer_codec = *st.main_codec;
        st.writer_aud = aud;
    }
    sorvel_mux_result note{};
    // A frame without embedded unit or description is passed as null, not left out: the writer may
    // still have a delimiter to add.
    const std::int32_t status = st.writer->process(mm.data, mm.size, embedded ? em.data : nullptr,
                                                   embedded ? em.size : 0, has_desc ? &desc : nullptr, note);
    const gsize main_size = mm.size;
    gst_buffer_unmap(main, &mm);
    if (embedded) gst_buffer_unmap(embedded, &em);
    if (status != SORVEL_MUX_OK) {
        if (embedded) gst_buffer_unref(embedded);
        gst_buffer_unref(main);
        GST_ELEMENT_ERROR(self, STREAM, MUX, ("Could not mux access unit %llu: %s.",
                                              static_cast<unsigned long long>(st.frame),
                                              sorvel::tool::mux_status_text(status)),
                          (nullptr));
        return GST_FLOW_ERROR;
    }
    // The offset in the main unit at which the carriage goes in: the bytes before it stay in
    // front, the rest follows.
    const std::size_t ahead = note.main_ahead;
    GST_LOG_OBJECT(self, "frame %llu at %" G_GINT64_FORMAT ": %llu embedded units, description %s",
                   static_cast<unsigned long long>(st.frame), at, static_cast<unsigned long long>(note.units),
                   has_desc ? "yes" : "no");
    if (embedded) gst_buffer_unref(embedded);

    const bool unchanged = note.size == 0;
    // A gap on the main pad (a frame of nothing but carriage, demuxed) with
    // nothing to carry: nothing goes out, the frame counts.
    if (unchanged && main_size == 0) {
        gst_buffer_unref(main);
        ++st.frame;
        return GST_FLOW_OK;
    }
    // Unchanged (no carriage, no delimiter): the main buffer itself. Else
    // the main access unit's bytes go out as shares of its memory, the new
    // units between them.
    GstBuffer *out;
    // Removing the meta below needs a writable buffer. make_writable takes over our reference and
    // gives back the same buffer, or a copy if others hold it too.
    if (unchanged) {
        out = gst_buffer_make_writable(main);
    } else {
        out = gst_buffer_new();
        // Copies the bytes, so that the output buffer does not depend on memory behind `note`,
        // which it may outlive downstream.
        const auto add_bytes = [&](const std::uint8_t *b, std::size_t n) {
            if (n > 0) out = gst_buffer_append(out, gst_buffer_new_memdup(b, n));
        };
        const auto add_main = [&](gsize from, gsize to) {
            if (to > from)
                out = gst_buffer_append(out, gst_buffer_copy_region(main, GST_BUFFER_COPY_MEMORY, from, to - from));
        };
        // note.data holds the delimiter first and the carriage right behind it. Example: main_size
        // 1000, ahead 6, no delimiter and 200 bytes of carriage give main bytes 0 to 5, the 200
        // new bytes, then main bytes 6 to 999, 1200 in all. Empty parts are skipped by the two
        // helpers.
        add_bytes(note.data, note.delimiter_size);
        add_main(0, ahead);
        add_bytes(note.data + note.delimiter_size, note.carriage_size);
        add_main(ahead, main_size);
        // The new buffer has only memory so far. Times, flags and metas come from the main unit;
        // memory is left out of the flags because the shares are already in place.
        gst_buffer_copy_into(
            out, main,
            static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_META),
            0, static_cast<gsize>(-1));
        gst_buffer_unref(main);
    }
    // The description now rides in the bytes.
    while (GstCustomMeta *m = gst_buffer_get_custom_meta(out, sorvel::gst::DESC_META_NAME)) {
        gst_buffer_remove_meta(out, reinterpret_cast<GstMeta *>(m));
    }
    ++st.frame;
    // Hands over the reference to `out`, which must not be touched after this. The result of the
    // push becomes the result of the frame.
    return gst_aggregator_finish_buffer(agg, out);
}

gboolean mux_sink_event(GstAggregator *agg, GstAggregatorPad *pad, GstEvent *event) {
    SorvelMux *self = SORVEL_MUX(agg);
    GST_OBJECT_LOCK(self);
    // Any pad that is not the main one is treated as the embedded one in the cases below.
    const bool is_main = pad == self->mainpad;
    GST_OBJECT_UNLOCK(self);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS: {
        GstCaps *caps = nullptr;
        gst_event_parse_caps(event, &caps);
        codec_id codec{};
        std::string &refused = is_main ? self->st->refused_main : self->st->refused_embedded;
        // Refused caps stop here: the event is ours to release, the parent does not see it, and
        // the codec of earlier accepted caps stays as it was.
        if (!sorvel::gst::usable_caps(GST_ELEMENT(self), GST_PAD(pad), caps, SORVEL_GST_CAPS_TEXT, codec, refused)) {
            gst_event_unref(event);
            return FALSE;
        }
        (is_main ? self->st->main_codec : self->st->embedded_codec) = codec;
        // Only the main pad's caps shape the output. The mark makes the aggregator call
        // mux_update_src_caps again before it sends more.
        if (is_main) {
            gst_caps_replace(&self->st->src_caps, caps);
            gst_pad_mark_reconfigure(GST_AGGREGATOR_SRC_PAD(agg));
        }
        break;
    }
    // Resets only the flushed pad. If the other pad is not flushed as well, the counts differ and
    // take_in_order drops embedded units or lets main ones go alone until they meet again.
    case GST_EVENT_FLUSH_STOP:
        // Decode order counts from here on this pad.
        GST_OBJECT_LOCK(self);
        (is_main ? self->st->main_taken : self->st->embedded_taken) = 0;
        GST_OBJECT_UNLOCK(self);
        break;
    // Output buffers carry the main unit's timestamps unchanged, so they are right only within the
    // main stream's segment.
    case GST_EVENT_SEGMENT:
        // Out go the main stream's times: its segment is the output's.
        if (is_main) {
            const GstSegment *seg = nullptr;
            gst_event_parse_segment(event, &seg);
            gst_aggregator_update_segment(agg, seg);
        }
        break;
    default:
        break;
    }
    // The parent takes over the event and does the aggregator's own handling, which flushes,
    // segments and the end of a stream depend on.
    return GST_AGGREGATOR_CLASS(sorvel_mux_parent_class)->sink_event(agg, pad, event);
}

gboolean mux_sink_query(GstAggregator *agg, GstAggregatorPad *pad, GstQuery *query) {
    // Answered here without the parent. The check against SORVEL_GST_CAPS_TEXT comes later, when
    // the caps event itself arrives in mux_sink_event.
    if (GST_QUERY_TYPE(query) == GST_QUERY_ACCEPT_CAPS) {
        GstCaps *caps = nullptr;
        gst_query_parse_accept_caps(query, &caps);
        gst_query_set_accept_caps_result(query, sorvel::gst::codec_media(caps)); // see caps_rules.h
        return TRUE;
    }
    return GST_AGGREGATOR_CLASS(sorvel_mux_parent_class)->sink_query(agg, pad, query);
}

GstFlowReturn mux_update_src_caps(GstAggregator *agg, GstCaps *, GstCaps **ret) {
    SorvelMux *self = SORVEL_MUX(agg);
    // Until the main pad has accepted caps there is nothing to announce, so negotiation is put
    // off. The caller gets a reference of its own.
    if (self->st->src_caps == nullptr) return GST_AGGREGATOR_FLOW_NEED_DATA;
    *ret = gst_caps_ref(self->st->src_caps);
    return GST_FLOW_OK;
}

// Live: the deadline is the next main access unit's time.
GstClockTime mux_get_next_time(GstAggregator *agg) {
    // NONE sets no deadline, so without a queued, timed main unit the aggregator waits for data.
    // Once the deadline passes, mux_aggregate is called with `timeout` set, and the main unit may
    // go out without its partner.
    SorvelMux *self = SORVEL_MUX(agg);
    GstAggregatorPad *pad = pad_ref(self, true);
    if (pad == nullptr) return GST_CLOCK_TIME_NONE;
    GstClockTime next = GST_CLOCK_TIME_NONE;
    if (GstBuffer *buf = gst_aggregator_pad_peek_buffer(pad)) {
        gint64 rt = 0;
        // GstClockTime is unsigned: a first frame at -40 ms would turn into a time far in the
        // future, so negative times become 0.
        if (running_time(pad, buf, rt)) next = rt > 0 ? static_cast<GstClockTime>(rt) : 0;
        gst_buffer_unref(buf);
    }
    gst_object_unref(pad);
    return next;
}

GstAggregatorPad *mux_create_new_pad(GstAggregator *agg, GstPadTemplate *templ, const gchar *, const GstCaps *) {
    SorvelMux *self = SORVEL_MUX(agg);
    const gchar *name = GST_PAD_TEMPLATE_NAME_TEMPLATE(templ);
    const bool is_main = g_strcmp0(name, "main") == 0;
    GST_OBJECT_LOCK(self);
    // Test and assignment happen under one lock, so that two requests at once cannot both find the
    // slot empty.
    GstAggregatorPad **slot = is_main ? &self->mainpad : &self->embeddedpad;
    if (*slot != nullptr) {
        GST_OBJECT_UNLOCK(self);
        GST_WARNING_OBJECT(self, "pad %s requested twice", name);
        return nullptr;
    }
    // The pad takes the template's own name, as each template allows one pad. The base class adds
    // the returned pad to the element.
    GstAggregatorPad *pad = GST_AGGREGATOR_PAD(
        g_object_new(GST_TYPE_AGGREGATOR_PAD, "name", name, "direction", GST_PAD_SINK, "template", templ, nullptr));
    *slot = pad;
    GST_OBJECT_UNLOCK(self);
    return pad;
}

gboolean mux_start(GstAggregator *agg) {
    SorvelMux *self = SORVEL_MUX(agg);
    // Everything counted per run starts afresh. Codecs and caps are not touched here: mux_stop has
    // cleared them already.
    self->st->frame = 0;
    self->st->dropped = 0;
    self->st->late = 0;
    self->st->missing_from.reset();
    self->st->gap_taken = false;
    GST_OBJECT_LOCK(self);
    self->st->main_taken = self->st->embedded_taken = 0;
    GST_OBJECT_UNLOCK(self);
    // Returning FALSE for a file that cannot be read or parsed makes the element fail to start.
    return load_descriptions(self);
}

gboolean mux_stop(GstAggregator *agg) {
    SorvelMux *self = SORVEL_MUX(agg);
    // With codecs and caps gone, a new run has to get caps on its pads again: mux_aggregate and
    // mux_update_src_caps both depend on them.
    self->st->descs.clear();
    self->st->main_codec.reset();
    self->st->embedded_codec.reset();
    self->st->refused_main.clear();
    self->st->refused_embedded.clear();
    gst_caps_replace(&self->st->src_caps, nullptr);
    return TRUE;
}

} // namespace

static void sorvel_mux_release_pad(GstElement *element, GstPad *pad) {
    SorvelMux *self = SORVEL_MUX(element);
    // The slot is emptied before the parent removes the pad, so pad_ref no longer hands it out,
    // and the same pad can be requested again later.
    GST_OBJECT_LOCK(self);
    if (GST_AGGREGATOR_PAD(pad) == self->mainpad) self->mainpad = nullptr;
    if (GST_AGGREGATOR_PAD(pad) == self->embeddedpad) self->embeddedpad = nullptr;
    GST_OBJECT_UNLOCK(self);
    GST_ELEMENT_CLASS(sorvel_mux_parent_class)->release_pad(element, pad);
}

static void sorvel_mux_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
    SorvelMux *self = SORVEL_MUX(object);
    // The same lock under which the streaming side copies these values. For desc-location it also
    // keeps load_descriptions from reading a string that is being freed.
    GST_OBJECT_LOCK(self);
    switch (id) {
    case PROP_AUD:
        self->aud = static_cast<aud_mode>(g_value_get_enum(value));
        break;
    case PROP_DESC_LOCATION:
        g_free(self->desc_location);
        self->desc_location = g_value_dup_string(value);
        break;
    case PROP_PAIRING:
        self->pairing = g_value_get_enum(value);
        break;
    case PROP_MISMATCH:
        self->mismatch = g_value_get_enum(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(self);
}

static void sorvel_mux_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
    SorvelMux *self = SORVEL_MUX(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
    case PROP_AUD:
        g_value_set_enum(value, static_cast<gint>(self->aud));
        break;
    case PROP_DESC_LOCATION:
        // The string is copied into the value while the lock is held, so the caller does not
        // depend on the field afterwards.
        g_value_set_string(value, self->desc_location);
        break;
    case PROP_PAIRING:
        g_value_set_enum(value, self->pairing);
        break;
    case PROP_MISMATCH:
        g_value_set_enum(value, self->mismatch);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(self);
}

static void sorvel_mux_finalize(GObject *object) {
    SorvelMux *self = SORVEL_MUX(object);
    // Has to come before the delete, which would only lose the plain pointer and leak the
    // reference.
    gst_caps_replace(&self->st->src_caps, nullptr);
    delete self->st;
    g_free(self->desc_location);
    // Last, because the parent goes on to tear down the instance that `self` points to.
    G_OBJECT_CLASS(sorvel_mux_parent_class)->finalize(object);
}

static void sorvel_mux_class_init(SorvelMuxClass *klass) {
    GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    GstAggregatorClass *agg_class = GST_AGGREGATOR_CLASS(klass);
    gobject_class->set_property = sorvel_mux_set_property;
    gobject_class->get_property = sorvel_mux_get_property;
    gobject_class->finalize = sorvel_mux_finalize;
    element_class->release_pad = GST_DEBUG_FUNCPTR(sorvel_mux_release_pad);
    // The base class calls these from its own streaming thread and state changes; methods not set
    // here keep GstAggregator's behaviour.
    agg_class->aggregate = GST_DEBUG_FUNCPTR(mux_aggregate);
    agg_class->sink_event = GST_DEBUG_FUNCPTR(mux_sink_event);
    agg_class->sink_query = GST_DEBUG_FUNCPTR(mux_sink_query);
    agg_class->update_src_caps = GST_DEBUG_FUNCPTR(mux_update_src_caps);
    agg_class->get_next_time = GST_DEBUG_FUNCPTR(mux_get_next_time);
    agg_class->create_new_pad = GST_DEBUG_FUNCPTR(mux_create_new_pad);
    agg_class->start = GST_DEBUG_FUNCPTR(mux_start);
    agg_class->stop = GST_DEBUG_FUNCPTR(mux_stop);

    // The one property marked as changeable while playing, which works because mux_aggregate reads
    // it for each frame and replaces the writer.
    g_object_class_install_property(
        gobject_class, PROP_AUD,
        g_param_spec_enum(
            "aud", "Access unit delimiters",
            "Where to insert access unit delimiters, as sorvel mux --aud does (a main access unit's "
            "own delimiter always stays first)",
            SORVEL_TYPE_MUX_AUD, static_cast<gint>(DEFAULT_AUD),
            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));
    // The file is read in mux_start only, so a new path takes effect at the next start.
    g_object_class_install_property(
        gobject_class, PROP_DESC_LOCATION,
        g_param_spec_string(
            "desc-location", "Description file",
            "JSON Lines descriptions, one object per frame as sorvel split --desc writes them "
            "(frames counted from 0 in main access units); used where neither the embedded nor "
            "the main buffer carries a SorvelDescriptionMeta. Read when the element starts",
            nullptr, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));

    // Marked as changeable up to READY: the counters and an open run of missing frames belong to
    // one way of pairing.
    g_object_class_install_property(
        gobject_class, PROP_PAIRING,
        g_param_spec_enum(
            "pairing", "Pairing",
            "Which embedded access unit goes with a main one: by decode order as sorvel mux pairs "
            "(whatever the encoders' reordering), or by running time for live sources that drop "
            "frames (a gap or a dropped embedded key frame is then reported as a warning)",
            SORVEL_TYPE_MUX_PAIRING, PAIR_DECODE_ORDER,
            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));
    g_object_class_install_property(
        gobject_class, PROP_MISMATCH,
        g_param_spec_enum(
            "mismatch", "Length mismatch",
            "Decode order, when one input ends before the other: an error as sorvel mux gives, pad "
            "(main access units past the embedded stream's end go out without carriage; a longer "
            "embedded stream is still an error) or cut (the output ends with the shorter stream)",
            SORVEL_TYPE_MUX_MISMATCH, MISMATCH_ERROR,
            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));

    gst_element_class_add_static_pad_template(element_class, &src_template);
    // The aggregator works with pads of its own type, so the templates name it; mux_create_new_pad
    // creates the same type.
    gst_element_class_add_static_pad_template_with_gtype(element_class, &main_template, GST_TYPE_AGGREGATOR_PAD);
    gst_element_class_add_static_pad_template_with_gtype(element_class, &embedded_template, GST_TYPE_AGGREGATOR_PAD);
    gst_element_class_set_static_metadata(
        element_class, "Sorvel muxer", "Codec/Muxer/Video",
        "Writes an embedded H.264/H.265 stream and per-frame descriptions into the SEI units of a main stream of "
        "the same codec, as sorvel mux does. Request pads: main (access units, byte-stream, alignment=au; "
        "required) and embedded (the same; optional). The Nth main access unit takes the Nth embedded one (or "
        "gap), counted from the start or a flush of each pad, as sorvel mux pairs (pairing=running-time: the "
        "embedded access unit whose running time is within half its duration of its own; one without goes out "
        "without carriage, and embedded access units with no main one at their time are dropped). Inputs of "
        "different lengths: see mismatch. The "
        "description comes from the SorvelDescriptionMeta of the embedded buffer, else of the main buffer, else "
        "from desc-location. Source pad src: the main stream's caps and times. Live sources: see latency.",
        "libSorvel");
    // Marks the three enums as part of the plugin's interface, for the tools that list and
    // document its properties.
    gst_type_mark_as_plugin_api(SORVEL_TYPE_MUX_AUD, static_cast<GstPluginAPIFlags>(0));
    gst_type_mark_as_plugin_api(SORVEL_TYPE_MUX_PAIRING, static_cast<GstPluginAPIFlags>(0));
    gst_type_mark_as_plugin_api(SORVEL_TYPE_MUX_MISMATCH, static_cast<GstPluginAPIFlags>(0));
    // Has to run before the first log line of this category; class_init comes before any instance
    // exists.
    GST_DEBUG_CATEGORY_INIT(sorvel_mux_debug, "sorvelmux", 0, "Sorvel muxer");
}

static void sorvel_mux_init(SorvelMux *self) {
    // Paired with the delete in finalize. It is made here and not in mux_start because events and
    // pad requests can use it before the element starts.
    self->st = new mux_state();
    self->mainpad = nullptr;
    self->embeddedpad = nullptr;
    self->aud = DEFAULT_AUD;
    self->desc_location = nullptr;
    self->pairing = PAIR_DECODE_ORDER;
    self->mismatch = MISMATCH_ERROR;
}
