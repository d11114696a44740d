// The three exported functions.
#include <algorithm>
#include <cstring>

#include "api/out_record.h"
#include "common/alloc.h"
#include "common/codec.h"
#include "common/copy.h"
#include "common/log.h"
#include "common/parser.h"
#include "common/status.h"
#include "frame/frame_walk.h"

using sorvel::buf_alloc_aligned;
using sorvel::buf_free_aligned;
using sorvel::say;
using sorvel::status;

// Refuses the call, with its message, when an argument is unusable.
#define SORVEL_CHECK_ARG(cond)                                                                                         \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            say(sorvel::msg::INVALID_ARGUMENT);                                                                        \
            return SORVEL_ERR_INVALID_ARG;                                                                             \
        }                                                                                                              \
    } while (0)

namespace {

constexpr std::size_t DEFAULT_CAPACITY = MAXMIXSIZE;

// The record hands the stream buffers out; it must always name them.
void attach_stream_buffers(sorvel_parser *p) {
    p->out_rec->frame_buf_mix[SORVEL_SLOT_MAIN] = p->main_buf;
    p->out_rec->frame_buf_mix[SORVEL_SLOT_EMBEDDED] = p->emb_buf;
}

// Releases whatever the instance holds; every pointer may be missing.
void release_instance(sorvel_parser *p) {
    buf_free_aligned(p->ebsp_tmp_buf);
    buf_free_aligned(p->nal_buf);
    buf_free_aligned(p->main_buf);
    buf_free_aligned(p->emb_buf);
    buf_free_aligned(p->out_rec);
    buf_free_aligned(p);
}

bool buffers_present(const sorvel_parser *p) {
    return p->ebsp_tmp_buf != nullptr && p->nal_buf != nullptr && p->main_buf != nullptr && p->emb_buf != nullptr;
}

// The four buffers of one size, in the order they are always obtained.
struct buffer_set {
    std::uint8_t *ebsp_tmp, *nal, *main, *emb;
};

// Obtains all four for frames of `capacity` bytes (plus `spare` where the
// heap has it); a missing one stays nullptr.
buffer_set obtain_buffers(std::size_t capacity, std::size_t spare) {
    buffer_set b{};
    b.ebsp_tmp = buf_alloc_aligned(capacity, spare);
    b.nal = buf_alloc_aligned(capacity, spare);
    b.main = buf_alloc_aligned(capacity, spare);
    b.emb = buf_alloc_aligned(sorvel::embedded_capacity(capacity), 2 * spare);
    return b;
}

void release_buffers(const buffer_set &b) {
    buf_free_aligned(b.ebsp_tmp);
    buf_free_aligned(b.nal);
    buf_free_aligned(b.main);
    buf_free_aligned(b.emb);
}

buffer_set held_buffers(const sorvel_parser *p) { return {p->ebsp_tmp_buf, p->nal_buf, p->main_buf, p->emb_buf}; }

// What every buffer holds, in frame bytes, once all four are present: each
// may have got its spare or not.
std::size_t frame_capacity(const sorvel_parser *p) {
    std::size_t c = sorvel::buf_size(p->ebsp_tmp_buf);
    c = std::min(c, sorvel::buf_size(p->nal_buf));
    c = std::min(c, sorvel::buf_size(p->main_buf));
    return std::min(c, (sorvel::buf_size(p->emb_buf) - sorvel::EMBEDDED_SLACK) / 2);
}

void install_buffers(sorvel_parser *p, const buffer_set &b) {
    p->ebsp_tmp_buf = b.ebsp_tmp;
    p->nal_buf = b.nal;
    p->main_buf = b.main;
    p->emb_buf = b.emb;
    attach_stream_buffers(p);
    if (buffers_present(p)) p->capacity = frame_capacity(p);
}

// Replaces the four buffers by ones that hold `frame_size`. The old contents
// are not carried over, so they go first and leave room for the new ones.
status replace_buffers(sorvel_parser *p, std::size_t frame_size) {
    release_buffers(held_buffers(p));
    install_buffers(p, obtain_buffers(frame_size, sorvel::growth_spare(frame_size)));
    return buffers_present(p) ? status::ok : status::alloc_failed;
}

// After a failed growth some buffers are missing and the others hold at
// least MAXMIXSIZE bytes; a frame that needs no growth obtains just the
// missing ones.
status restore_missing_buffers(sorvel_parser *p) {
    if (p->ebsp_tmp_buf == nullptr) p->ebsp_tmp_buf = buf_alloc_aligned(DEFAULT_CAPACITY);
    if (p->nal_buf == nullptr) p->nal_buf = buf_alloc_aligned(DEFAULT_CAPACITY);
    if (p->main_buf == nullptr) p->main_buf = buf_alloc_aligned(DEFAULT_CAPACITY);
    if (p->emb_buf == nullptr) p->emb_buf = buf_alloc_aligned(sorvel::embedded_capacity(DEFAULT_CAPACITY));
    install_buffers(p, held_buffers(p));
    return buffers_present(p) ? status::ok : status::alloc_failed;
}

// Buffers far beyond what the last calls needed make way for smaller ones.
// The new ones come first: where they cannot be had, the old ones stay and
// the call goes on.
void shrink_if_oversized(sorvel_parser *p, std::size_t window_peak) {
    const std::size_t need = std::max(window_peak, DEFAULT_CAPACITY);
    if (p->capacity <= sorvel::SHRINK_FACTOR * need) return;
    const buffer_set smaller = obtain_buffers(need, need > DEFAULT_CAPACITY ? sorvel::growth_spare(need) : 0);
    if (smaller.ebsp_tmp == nullptr || smaller.nal == nullptr || smaller.main == nullptr || smaller.emb == nullptr) {
        release_buffers(smaller);
        return;
    }
    release_buffers(held_buffers(p));
    install_buffers(p, smaller);
}

// Every buffer holds at least the frame afterwards, or the call fails.
status prepare_buffers(sorvel_parser *p, std::int32_t frame_size) {
    const std::size_t size = frame_size > 0 ? static_cast<std::size_t>(frame_size) : 0;
    p->window_peak = std::max(p->window_peak, size);
    const bool window_done = ++p->window_calls >= sorvel::SHRINK_WINDOW;
    const std::size_t window_peak = p->window_peak;
    if (window_done) {
        p->window_calls = 0;
        p->window_peak = 0;
    }
    if (frame_size > MAXMIXSIZE) {
        say(sorvel::msg::GROWING_BUFFERS);
        if (!buffers_present(p) || size > p->capacity) return replace_buffers(p, size);
    } else if (!buffers_present(p)) {
        return restore_missing_buffers(p);
    }
    if (window_done) shrink_if_oversized(p, window_peak);
    return status::ok;
}

status process_frame(sorvel_parser *p, const sorvel_frame *frame) {
    SORVEL_RETURN_IF_ERROR(prepare_buffers(p, frame->frame_size));
    sorvel::sorvel_out_reset_written(p->out_rec, p->desc_rows_used);
    p->desc_rows_used = 0;
    return sorvel::parse_leading_sei(p, frame, p->out_rec);
}

} // namespace

extern "C" SORVEL_API sorvel_parser *sorvel_parse_open(void) {
    const char *failed = nullptr;
    auto *p = reinterpret_cast<sorvel_parser *>(buf_alloc_aligned(sizeof(sorvel_parser)));
    if (p == nullptr) {
        say(sorvel::msg::CREATE_PARSER_FAILED);
        return nullptr;
    }
    std::memset(p, 0, sizeof *p);

    // Blocks are obtained in pairs, as they always were, before either of
    // a pair is checked.
    p->ebsp_tmp_buf = buf_alloc_aligned(DEFAULT_CAPACITY);
    p->nal_buf = buf_alloc_aligned(DEFAULT_CAPACITY);
    if (p->ebsp_tmp_buf == nullptr) {
        failed = sorvel::msg::CREATE_EBSP_TMP_FAILED;
        goto error;
    }
    if (p->nal_buf == nullptr) {
        failed = sorvel::msg::CREATE_NAL_BUF_FAILED;
        goto error;
    }
    p->out_rec = reinterpret_cast<sorvel_out *>(buf_alloc_aligned(sizeof(sorvel_out)));
    if (p->out_rec == nullptr) {
        failed = sorvel::msg::CREATE_OUT_FAILED;
        goto error;
    }
    p->main_buf = buf_alloc_aligned(DEFAULT_CAPACITY);
    p->emb_buf = buf_alloc_aligned(sorvel::embedded_capacity(DEFAULT_CAPACITY));
    if (p->main_buf == nullptr || p->emb_buf == nullptr) {
        failed = sorvel::msg::CREATE_MIX_FAILED;
        goto error;
    }

    std::memset(p->out_rec->frame_buf_mix, 0, sizeof p->out_rec->frame_buf_mix);
    install_buffers(p, held_buffers(p));
    // Before any frame: the scratch buffers hold nothing yet.
    static_assert(DEFAULT_CAPACITY >= sorvel::BLOCK_COPY_SCRATCH, "room to choose the block copy");
    (void)sorvel::choose_block_copy(p->ebsp_tmp_buf, p->nal_buf);
    sorvel::sorvel_out_reset(p->out_rec);
    return p;

error:
    say(failed);
    release_instance(p);
    return nullptr;
}

extern "C" SORVEL_API int32_t sorvel_parse_process(sorvel_parser *parser, const sorvel_frame *frame,
                                                   sorvel_out *caller_out) {
    SORVEL_CHECK_ARG(parser != nullptr && frame != nullptr && caller_out != nullptr);
    SORVEL_CHECK_ARG(frame->frame_data != nullptr || frame->frame_size <= 0);
    SORVEL_CHECK_ARG(sorvel::codec_known(frame->codec));

    switch (process_frame(parser, frame)) {
    case status::ok:
        sorvel::sorvel_out_export(parser->out_rec, caller_out, parser->desc_rows_used);
        return SORVEL_OK;
    case status::no_start_code:
        say(sorvel::msg::WALK_FAILED);
        return SORVEL_ERR_NO_START_CODE;
    case status::alloc_failed:
        break;
    }
    say(sorvel::msg::REALLOC_FAILED);
    return SORVEL_ERR_ALLOC;
}

extern "C" SORVEL_API int32_t sorvel_parse_close(sorvel_parser *parser) {
    if (parser == nullptr) return SORVEL_ERR_NULL_HANDLE;
    release_instance(parser);
    return SORVEL_OK;
}
