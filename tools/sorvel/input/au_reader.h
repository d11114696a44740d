// The access units of an input, read chunk by chunk.
#ifndef SORVEL_TOOL_AU_READER_H
#define SORVEL_TOOL_AU_READER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "annexb_reader.h"
#include "codec.h"
#include "io/input_file.h"
#include "stream.h"

namespace sorvel::tool {

struct reader_options {
    // Data whose first NAL unit headers say the other codec is read as the
    // reader's codec all the same, with a warning (unless quiet).
    bool force_codec = false;
    bool quiet = false;
    // Not strict: a last access unit whose picture is whole but which ends
    // in a unit shorter than its header (a cut right after a start code)
    // comes out whole, and that unit after it as the incomplete one.
    bool strict = false;
};

class au_reader {
public:
    au_reader(input_stream &in, codec_id codec, const reader_options &opt = {});
    // The next access unit, or false at the end; valid until the next call.
    // Input without any start code, oversize access units and a stream whose
    // first NAL unit headers belong to the other codec throw.
    // Once the run is to stop (run/run_control.h), a pipe or a device is read no
    // further than the data at hand: the access units read whole so far come
    // out (each one's end known by the start of the next), and then the end;
    // the one coming in at the stop is dropped unless what is at hand
    // finishes it, and run_control's note names it. Regular files are read
    // on (the command stops).
    bool next(au_view &au);
    read_summary summary() const;

private:
    std::size_t read_first_chunk();
    void split_off_tail(au_view &au);
    bool drop_in_flight();

    // The kernel copies a read into place at a tenth of its speed on some
    // CPUs when the destination lies a few bytes past a page boundary, as a
    // large heap block does (16 bytes past): the chunk starts on a page.
    struct page_block_free {
        void operator()(std::uint8_t *p) const;
    };

    input_stream &in_;
    codec_id codec_;
    reader_options opt_;
    // The incomplete tail split off the last access unit, handed out next.
    au_view tail_;
    au_splitter splitter_;
    std::unique_ptr<std::uint8_t[], page_block_free> chunk_;
    // Bytes read that no access unit handed out holds yet.
    std::uint64_t held() const;

    std::uint64_t bytes_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t handed_ = 0; // bytes of the access units handed out
    bool eof_ = false;
    bool started_ = false;
    bool stopping_ = false;
    bool read_at_stop_ = false; // what was at hand at the stop is read
    bool settled_ = false;      // and the splitter told it ends there
    bool dropped_ = false;      // the access unit in flight at the stop
    bool done_ = false;
};

} // namespace sorvel::tool

#endif
