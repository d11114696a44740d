// The three exported functions.
#include <cstdio>
#include <cstring>

#include "api/alloc.h"
#include "api/messages.h"
#include "api/out_record.h"
#include "api/parser.h"
#include "frame/codec.h"
#include "frame/frame_walk.h"

using sorvel::buf_alloc_aligned;
using sorvel::buf_free_aligned;

namespace {

constexpr std::size_t DEFAULT_CAPACITY = MAXMIXSIZE;

// Returns the slot pointer itself by reference, so assigning through it installs a buffer. The
// slot is the sole holder of that buffer's address, and out_rec must not be null.
std::uint8_t *&main_buf(sorvel_parser *p) { return p->out_rec->frame_buf_mix[SORVEL_SLOT_MAIN]; }
std::uint8_t *&embedded_buf(sorvel_parser *p) { return p->out_rec->frame_buf_mix[SORVEL_SLOT_EMBEDDED]; }

void say(const char *message) { std::fputs(message, stdout); }

// Releases whatever the instance holds; every pointer may be missing.
void release_instance(sorvel_parser *p) {
    // The order matters from here down: the two stream buffers can be reached only through
    // out_rec, and out_rec only through the instance, so each holder is freed after what it names.
    buf_free_aligned(p->ebsp_tmp_buf);
    buf_free_aligned(p->nal_buf);
    if (p->out_rec != nullptr) {
        buf_free_aligned(main_buf(p));
        buf_free_aligned(embedded_buf(p));
        buf_free_aligned(p->out_rec);
    }
    buf_free_aligned(p);
}

// Reads through out_rec without a check, so it is meant for instances that sorvel_parse_open has
// finished building.
bool buffers_present(const sorvel_parser *p) {
    return p->ebsp_tmp_buf != nullptr && p->nal_buf != nullptr &&
           p->out_rec->frame_buf_mix[SORVEL_SLOT_MAIN] != nullptr &&
           p->out_rec->frame_buf_mix[SORVEL_SLOT_EMBEDDED] != nullptr;
}

// Replaces the four buffers by ones sized for `capacity`. The old contents
// are not carried over, so they go first and leave room for the new ones.
bool replace_buffers(sorvel_parser *p, std::size_t capacity) {
    buf_free_aligned(p->ebsp_tmp_buf);
    buf_free_aligned(p->nal_buf);
    buf_free_aligned(main_buf(p));
    buf_free_aligned(embedded_buf(p));
    // Each freed pointer is overwritten at once, by a new block or by nullptr. A partial failure
    // therefore leaves no stale address behind, and restore_missing_buffers or release_instance
    // can still work on the instance.
    p->ebsp_tmp_buf = buf_alloc_aligned(capacity);
    p->nal_buf = buf_alloc_aligned(capacity);
    main_buf(p) = buf_alloc_aligned(capacity);
    embedded_buf(p) = buf_alloc_aligned(sorvel::embedded_capacity(capacity));
    return buffers_present(p);
}

// After a failed growth some buffers are missing and the others hold at
// least MAXMIXSIZE bytes; a frame that needs no growth obtains just the
// missing ones.
bool restore_missing_buffers(sorvel_parser *p) {
    // Buffers that survived are kept, whatever their size. If a request fails again, the next call
    // retries just the ones still missing.
    if (p->ebsp_tmp_buf == nullptr) p->ebsp_tmp_buf = buf_alloc_aligned(DEFAULT_CAPACITY);
    if (p->nal_buf == nullptr) p->nal_buf = buf_alloc_aligned(DEFAULT_CAPACITY);
    if (main_buf(p) == nullptr) main_buf(p) = buf_alloc_aligned(DEFAULT_CAPACITY);
    if (embedded_buf(p) == nullptr) embedded_buf(p) = buf_alloc_aligned(sorvel::embedded_capacity(DEFAULT_CAPACITY));
    return buffers_present(p);
}

bool arguments_valid(const sorvel_parser *parser, const sorvel_frame *frame, const sorvel_out *caller_out) {
    if (parser == nullptr || frame == nullptr || caller_out == nullptr) return false;
    // A null data pointer passes only when frame_size is zero or negative.
    if (frame->frame_data == nullptr && frame->frame_size > 0) return false;
    return sorvel::codec_known(frame->codec);
}

} // namespace

extern "C" SORVEL_API sorvel_parser *sorvel_parse_open(void) {
    auto *p = reinterpret_cast<sorvel_parser *>(buf_alloc_aligned(sizeof(sorvel_parser)));
    if (p == nullptr) {
        say(sorvel::msg::CREATE_PARSER_FAILED);
        return nullptr;
    }
    // Null pointers throughout let release_instance run from each failure exit below, whatever has
    // been obtained by then.
    std::memset(p, 0, sizeof *p);

    p->ebsp_tmp_buf = buf_alloc_aligned(DEFAULT_CAPACITY);
    p->nal_buf = buf_alloc_aligned(DEFAULT_CAPACITY);
    // Both requests are made before either is checked; if both failed, the message names the
    // ebsp_tmp one.
    if (p->ebsp_tmp_buf == nullptr || p->nal_buf == nullptr) {
        say(p->ebsp_tmp_buf == nullptr ? sorvel::msg::CREATE_EBSP_TMP_FAILED : sorvel::msg::CREATE_NAL_BUF_FAILED);
        release_instance(p);
        return nullptr;
    }

    p->out_rec = reinterpret_cast<sorvel_out *>(buf_alloc_aligned(sizeof(sorvel_out)));
    if (p->out_rec == nullptr) {
        say(sorvel::msg::CREATE_OUT_FAILED);
        release_instance(p);
        return nullptr;
    }
    // sorvel_out_reset leaves frame_buf_mix alone, so the slots other than main and embedded get
    // their null pointers here.
    std::memset(p->out_rec->frame_buf_mix, 0, sizeof p->out_rec->frame_buf_mix);
    main_buf(p) = buf_alloc_aligned(DEFAULT_CAPACITY);
    embedded_buf(p) = buf_alloc_aligned(sorvel::embedded_capacity(DEFAULT_CAPACITY));
    if (main_buf(p) == nullptr || embedded_buf(p) == nullptr) {
        say(sorvel::msg::CREATE_MIX_FAILED);
        release_instance(p);
        return nullptr;
    }

    // The full reset clears the whole desc_table once. That establishes what
    // sorvel_out_reset_written relies on for each frame: nothing but zeros beyond the counted
    // rows.
    sorvel::sorvel_out_reset(p->out_rec);
    p->desc_rows_used = 0;
    return p;
}

extern "C" SORVEL_API int32_t sorvel_parse_process(sorvel_parser *parser, const sorvel_frame *frame,
                                                   sorvel_out *caller_out) {
    if (!arguments_valid(parser, frame, caller_out)) {
        say(sorvel::msg::INVALID_ARGUMENT);
        return SORVEL_ERR_INVALID_ARG;
    }

    // A frame of exactly MAXMIXSIZE bytes still fits the default buffers. No capacity is
    // remembered, so each larger frame gets four new buffers of its own size, even after a bigger
    // one. This frees the stream buffers whose addresses an earlier call exported to the caller.
    if (frame->frame_size > MAXMIXSIZE) {
        say(sorvel::msg::GROWING_BUFFERS);
        if (!replace_buffers(parser, static_cast<std::size_t>(frame->frame_size))) {
            say(sorvel::msg::REALLOC_FAILED);
            return SORVEL_ERR_ALLOC;
        }
    } else if (!buffers_present(parser) && !restore_missing_buffers(parser)) {
        say(sorvel::msg::REALLOC_FAILED);
        return SORVEL_ERR_ALLOC;
    }

    // Needs the previous frame's row count, so it runs before the count is zeroed. The allocation
    // failures above return earlier and leave rows and count matching for the next call.
    sorvel::sorvel_out_reset_written(parser->out_rec, parser->desc_rows_used);
    parser->desc_rows_used = 0;

    const int32_t walked = sorvel::parse_leading_sei(parser, frame, parser->out_rec);
    // Negative results go back to the caller unchanged. caller_out is written by the export below
    // and on no error path here.
    if (walked < 0) {
        say(sorvel::msg::WALK_FAILED);
        return walked;
    }

    // The caller receives the addresses of the stream buffers, not copies of their bytes. The
    // instance still owns them, so they end with sorvel_parse_close or with a call that replaces
    // the buffers.
    sorvel::sorvel_out_export(parser->out_rec, caller_out, parser->desc_rows_used);
    return SORVEL_OK;
}

extern "C" SORVEL_API int32_t sorvel_parse_close(sorvel_parser *parser) {
    if (parser == nullptr) return SORVEL_ERR_NULL_HANDLE;
    release_instance(parser);
    return SORVEL_OK;
}
