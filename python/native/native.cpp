// The Python package's native part, which it loads with ctypes where it was
// built and installed and does without where it was not (its Python code
// does the same then, slower):
// - the access-unit cutter: the tool's rules (au_boundary) and its
//   start-code search over the caller's buffer, a window at a time, in place
//   of the package's own loop over NAL units (python/sorvel/annexb.py).
//   Offsets are into the caller's buffer, which may move its bytes to the
//   front between calls (shift);
// - the main stream as the tools give it (tools/common's main_stream), in
//   place of python/sorvel/_main_stream.py;
// - a run of access units through the library in one call (sorvel_batch_run):
//   per frame, the package reads a record of offsets and builds its objects,
//   and crosses into C once a batch instead of twice a frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "annexb_reader.h"
#include "codec.h"
#include "main_stream.h"

using sorvel::tool::au_boundary;
using sorvel::tool::codec_id;

namespace {

struct cutter {
    // Read by the package through ctypes: the layout of _CutState.
    std::int64_t pos = 0;            // the search resumes here
    std::int64_t floor = 0;          // zeros before this belong to the unit before
    std::int64_t au_start = -1;      // the access unit being read; -1 before the first start code
    std::int64_t pending_start = -1; // the last unit found, its header at floor
    std::int64_t candidate = -1;     // where the next access unit begins if the next slice says so
    std::int64_t taken = -1;         // where the first access unit not yet handed out begins
    std::int64_t leading = 0;        // bytes ahead of the first start code
    au_boundary boundary;
    explicit cutter(codec_id c) : boundary(c) {}
};

struct cut_list {
    std::int64_t *at;
    std::int64_t room;
    std::int64_t n = 0;
};

void cut(cutter &c, cut_list &out, std::int64_t at) {
    if (at > c.au_start && out.n < out.room) out.at[out.n++] = at;
    c.au_start = at;
}

void classify(cutter &c, cut_list &out, const std::uint8_t *data, std::int64_t end) {
    const std::int64_t header = c.floor;
    const std::size_t size = end > header ? static_cast<std::size_t>(end - header) : 0;
    switch (c.boundary.feed(data + header, size)) {
    case au_boundary::step::may_begin:
        c.candidate = c.pending_start;
        break;
    case au_boundary::step::begins:
        cut(c, out, c.candidate >= 0 ? c.candidate : c.pending_start);
        c.candidate = -1;
        break;
    case au_boundary::step::stays:
        c.candidate = -1;
        break;
    case au_boundary::step::none:
        break;
    }
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void *sorvel_cut_open(int codec) {
    return new (std::nothrow) cutter(codec == 1 ? codec_id::h265 : codec_id::h264);
}

__attribute__((visibility("default"))) void sorvel_cut_close(void *c) { delete static_cast<cutter *>(c); }

// The buffer's first n bytes went: offsets move with them.
__attribute__((visibility("default"))) void sorvel_cut_shift(void *handle, std::int64_t n) {
    cutter &c = *static_cast<cutter *>(handle);
    c.pos -= n;
    c.floor -= n;
    c.au_start -= n;
    c.pending_start -= n;
    c.taken -= n;
    if (c.candidate >= 0) c.candidate -= n;
}

// Reads data[pos, end): the ends of the access units found complete go to
// `cuts`, at most `room` of them (one for every 3 bytes read always fits);
// returns how many.
__attribute__((visibility("default"))) std::int64_t sorvel_cut_scan(void *handle, const std::uint8_t *data,
                                                                    std::int64_t end, std::int64_t *cuts,
                                                                    std::int64_t room) {
    cutter &c = *static_cast<cutter *>(handle);
    cut_list out{cuts, room};
    const auto size = static_cast<std::size_t>(end);
    std::size_t s = 0;
    std::size_t one = 0;
    while ((one = sorvel::tool::find_start_code(data, static_cast<std::size_t>(c.pos), size,
                                                static_cast<std::size_t>(c.floor), &s)) < size) {
        const auto start = static_cast<std::int64_t>(s);
        c.pos = static_cast<std::int64_t>(one) + 1;
        if (c.au_start < 0) {
            c.au_start = c.taken = start;
            c.leading += start;
        } else {
            classify(c, out, data, start);
        }
        c.pending_start = start;
        c.floor = static_cast<std::int64_t>(one) + 1;
    }
    // The 0x01 of a start code the end cuts through is found next time, its
    // zeros counted back from there.
    c.pos = end;
    return out.n;
}

// The stream ends at `end`; without `last` the access unit reaching it is
// left out (a file cut there).
__attribute__((visibility("default"))) std::int64_t sorvel_cut_finish(void *handle, const std::uint8_t *data,
                                                                      std::int64_t end, int last, std::int64_t *cuts,
                                                                      std::int64_t room) {
    cutter &c = *static_cast<cutter *>(handle);
    cut_list out{cuts, room};
    if (c.au_start < 0) return 0;
    classify(c, out, data, end);
    // No slice came to decide: the candidate begins an access unit without
    // a picture.
    if (c.candidate >= 0) cut(c, out, c.candidate);
    if (last != 0) cut(c, out, end);
    return out.n;
}

// The main stream of one access unit, given the library's record for it:
// *data and *size, valid until the next call or the record's next use; 1
// when the frame holds the run's first SEI unit with carriage behind a
// message of another type (warn once), else 0.
__attribute__((visibility("default"))) void *sorvel_main_open() {
    return new (std::nothrow) std::pair<sorvel::tool::main_stream, sorvel::tool::main_stream>(
        sorvel::tool::main_stream(false), sorvel::tool::main_stream(true));
}

__attribute__((visibility("default"))) void sorvel_main_close(void *m) {
    delete static_cast<std::pair<sorvel::tool::main_stream, sorvel::tool::main_stream> *>(m);
}

__attribute__((visibility("default"))) int sorvel_main_take(void *handle, int codec, const std::uint8_t *au,
                                                           std::size_t size, const sorvel_out *out, int strip_sei,
                                                           const std::uint8_t **data, std::size_t *len) {
    auto &pair = *static_cast<std::pair<sorvel::tool::main_stream, sorvel::tool::main_stream> *>(handle);
    const sorvel::tool::main_view v = (strip_sei != 0 ? pair.second : pair.first)
                                          .take(codec == 1 ? codec_id::h265 : codec_id::h264, au, size, *out);
    *data = v.data;
    *len = v.size;
    return v.warn_mixed ? 1 : 0;
}

// --- batches ---------------------------------------------------------------

namespace {

using main_pair = std::pair<sorvel::tool::main_stream, sorvel::tool::main_stream>;

// Where a stream's bytes of a frame in a batch are.
enum where : std::int64_t {
    in_input = 0, // at base + at: the access unit itself
    in_bytes = 1, // at bytes + at: copied, as a later frame of the batch reuses the library's buffers
    at_address = 2, // at `at` itself: the batch's last frame, in the library's or the main rule's buffer,
                    // valid until the next call
};

struct frame_record {
    // Read by the package through ctypes: the layout of _FRAME_RECORD.
    std::int64_t main_where, main_at, main_len;
    std::int64_t embedded_where, embedded_at, embedded_len;
    std::int64_t rows_at; // index of the first of count * 6 values in rows
    std::uint8_t main_valid, embedded_valid, channel_num, desc_ext, desc_param, desc_count, warn_mixed, pad;
};
static_assert(sizeof(frame_record) == 64, "the package reads 64-byte records");

struct growing {
    void *data = nullptr;
    std::size_t used = 0, room = 0;
    ~growing() { std::free(data); }
    // Room for n more of `item` bytes each; false when memory ran out.
    bool reserve(std::size_t n, std::size_t item) {
        if (used + n <= room) return true;
        std::size_t grown = room != 0 ? room : 1024;
        while (grown < used + n) grown *= 2;
        void *moved = std::realloc(data, grown * item);
        if (moved == nullptr) return false;
        data = moved;
        room = grown;
        return true;
    }
};

struct batch {
    // Read by the package through ctypes: the layout of _BatchState.
    const std::uint8_t *bytes = nullptr;
    const frame_record *records = nullptr;
    const std::int32_t *rows = nullptr;
    std::int64_t done = 0; // frames whose records are complete
    std::int64_t at = -1;  // the frame in the library: what it prints belongs to it
    std::int64_t code = 0; // the library's code for frame `done`, when it failed
    std::int64_t bytes_used = 0, rows_used = 0;
    growing byte_store, record_store, row_store;
    main_pair mains{sorvel::tool::main_stream(false), sorvel::tool::main_stream(true)};
};

using process_fn = std::int32_t (*)(void *, sorvel_frame *, sorvel_out *);

// Where `data` is, as the record says it: in the input, else copied unless
// `last`.
bool place(batch &b, const std::uint8_t *data, std::size_t size, const std::uint8_t *au, std::size_t au_size,
           const std::uint8_t *base, bool last, std::int64_t &where_out, std::int64_t &at) {
    if (size == 0) {
        where_out = in_input;
        at = 0;
        return true;
    }
    if (data >= au && data + size <= au + au_size) {
        where_out = in_input;
        at = data - base;
        return true;
    }
    if (last) {
        where_out = at_address;
        at = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(data));
        return true;
    }
    if (!b.byte_store.reserve(size, 1)) return false;
    std::memcpy(static_cast<std::uint8_t *>(b.byte_store.data) + b.byte_store.used, data, size);
    where_out = in_bytes;
    at = static_cast<std::int64_t>(b.byte_store.used);
    b.byte_store.used += size;
    return true;
}

} // namespace

__attribute__((visibility("default"))) void *sorvel_batch_open() { return new (std::nothrow) batch(); }

__attribute__((visibility("default"))) void sorvel_batch_close(void *b) { delete static_cast<batch *>(b); }

// Runs the access units base[spans[2k], spans[2k + 1]) through the library
// (`process` on `parser`, with the caller's frame and record) in turn and
// takes each one's main stream; returns how many were done. It stops at the
// first the library refuses (its code in `code`), or at one memory ran out
// for (code SORVEL_ERR_ALLOC).
__attribute__((visibility("default"))) std::int64_t sorvel_batch_run(void *handle, process_fn process, void *parser,
                                                                     sorvel_frame *frame, sorvel_out *out,
                                                                     const std::uint8_t *base,
                                                                     const std::int64_t *spans, std::int64_t n,
                                                                     int strip_sei) {
    batch &b = *static_cast<batch *>(handle);
    b.byte_store.used = b.record_store.used = b.row_store.used = 0;
    b.done = b.code = b.bytes_used = b.rows_used = 0;
    const codec_id codec = frame->codec == 1 ? codec_id::h265 : codec_id::h264;
    sorvel::tool::main_stream &rule = strip_sei != 0 ? b.mains.second : b.mains.first;
    if (n <= 0) return 0;
    if (!b.record_store.reserve(static_cast<std::size_t>(n), sizeof(frame_record))) {
        b.code = SORVEL_ERR_ALLOC;
        return 0;
    }
    for (std::int64_t k = 0; k < n; ++k) {
        const std::uint8_t *au = base + spans[2 * k];
        const auto size = static_cast<std::size_t>(spans[2 * k + 1] - spans[2 * k]);
        frame->frame_data = au;
        frame->frame_size = static_cast<std::int32_t>(size);
        b.at = k;
        const std::int32_t code = process(parser, frame, out);
        b.at = -1;
        if (code != 0) {
            b.code = code;
            break;
        }
        frame_record &r = static_cast<frame_record *>(b.record_store.data)[k];
        const bool last = k + 1 == n;
        const sorvel::tool::main_view v = rule.take(codec, au, size, *out);
        const std::size_t count = out->desc_count[SORVEL_SLOT_EMBEDDED];
        if (!place(b, v.data, v.size, au, size, base, last, r.main_where, r.main_at) ||
            !place(b, out->frame_buf_mix[SORVEL_SLOT_EMBEDDED],
                   static_cast<std::size_t>(out->frame_len[SORVEL_SLOT_EMBEDDED]), au, size, base, last,
                   r.embedded_where, r.embedded_at) ||
            !b.row_store.reserve(count * SORVEL_DESC_COLS, sizeof(std::int32_t))) {
            b.code = SORVEL_ERR_ALLOC;
            break;
        }
        r.main_len = static_cast<std::int64_t>(v.size);
        r.embedded_len = out->frame_len[SORVEL_SLOT_EMBEDDED];
        r.rows_at = static_cast<std::int64_t>(b.row_store.used);
        if (count != 0) {
            std::memcpy(static_cast<std::int32_t *>(b.row_store.data) + b.row_store.used,
                        out->desc_table[SORVEL_SLOT_EMBEDDED], count * SORVEL_DESC_COLS * sizeof(std::int32_t));
            b.row_store.used += count * SORVEL_DESC_COLS;
        }
        r.main_valid = out->frame_valid[SORVEL_SLOT_MAIN];
        r.embedded_valid = out->frame_valid[SORVEL_SLOT_EMBEDDED];
        r.channel_num = out->channel_num;
        r.desc_ext = out->desc_ext[SORVEL_SLOT_EMBEDDED];
        r.desc_param = out->desc_param[SORVEL_SLOT_EMBEDDED];
        r.desc_count = static_cast<std::uint8_t>(count);
        r.warn_mixed = v.warn_mixed ? 1 : 0;
        r.pad = 0;
        b.done = k + 1;
    }
    frame->frame_data = nullptr;
    b.bytes = static_cast<const std::uint8_t *>(b.byte_store.data);
    b.records = static_cast<const frame_record *>(b.record_store.data);
    b.rows = static_cast<const std::int32_t *>(b.row_store.data);
    b.bytes_used = static_cast<std::int64_t>(b.byte_store.used);
    b.rows_used = static_cast<std::int64_t>(b.row_store.used);
    return b.done;
}

} // extern "C"
