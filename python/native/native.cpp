// The Python package's native part, which it loads with ctypes where it was
// built and installed and does without where it was not (its Python code
// does the same then, slower):
// - the access-unit cutter: the tool's rules (au_boundary) and its
//   start-code search over the caller's buffer, a window at a time, in place
//   of the package's own loop over NAL units (python/sorvel/annexb.py).
//   Offsets are into the caller's buffer, which may move its bytes to the
//   front between calls (shift);
// - the main stream as the tools give it (tools/common's main_stream), in
//   place of python/sorvel/_main_stream.py.
#include <cstdint>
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
    std::int64_t pos = c.pos;
    while (pos < end) {
        const void *hit = std::memchr(data + pos, 0x01, static_cast<std::size_t>(end - pos));
        if (hit == nullptr) break;
        const std::int64_t one = static_cast<const std::uint8_t *>(hit) - data;
        std::int64_t s = one;
        while (s > c.floor && data[s - 1] == 0) --s;
        pos = one + 1;
        if (one - s < 2) continue;
        if (c.au_start < 0) {
            c.au_start = c.taken = s;
            c.leading += s;
        } else {
            classify(c, out, data, s);
        }
        c.pending_start = s;
        c.floor = one + 1;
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

} // extern "C"
