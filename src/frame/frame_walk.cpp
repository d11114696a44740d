#include "frame/frame_walk.h"

#include <cstdio>
#include <cstring>

#include "api/messages.h"
#include "frame/codec.h"
#include "frame/emb_writer.h"
#include "frame/nal_scan.h"
#include "sei/emulation.h"
#include "sei/sei_parse.h"

namespace sorvel {

std::int32_t parse_leading_sei(sorvel_parser *parser, const sorvel_frame *frame, sorvel_out *out_rec) {
    const std::uint8_t *data = frame->frame_data;
    const std::int32_t len = frame->frame_size;
    emb_writer writer{out_rec->frame_buf_mix[SORVEL_SLOT_EMBEDDED], 0,
                      embedded_capacity(static_cast<std::size_t>(len > 0 ? len : 0))};

    std::int32_t main_start = 0;
    for (;;) {
        const std::int32_t unit_start = main_start < len ? find_start_code(data, main_start, len) : -1;
        if (unit_start < 0) {
            // Every unit after the first starts on a start code, so only the
            // first scan of a frame can get here.
            std::fputs(msg::NO_START_CODE, stdout);
            return -1;
        }
        // An empty unit, at the frame's end or straight before the next start
        // code (whose first byte is a zero), is no SEI unit.
        if (unit_start == len || !is_sei_unit(frame->codec, data[unit_start])) break;

        // Only SEI units are scanned to their end, and unescaped on their way
        // into nal_buf, noting where their zero runs are for the re-escape;
        // the rest of the frame goes to the main stream in one block.
        std::int32_t unit_size = 0;
        zero_runs runs;
        const std::int32_t data_end = ebsp_to_rbsp_unit(nal_header_len(frame->codec), data + unit_start,
                                                        len - unit_start, parser->nal_buf, &unit_size, &runs);
        parse_sei_messages(parser, frame->codec, parser->nal_buf, data_end, out_rec, &writer, &runs);
        main_start = unit_start + unit_size;
        if (main_start == len) break; // all SEI: the main stream is empty
    }

    out_rec->frame_len[SORVEL_SLOT_EMBEDDED] = writer.wr_len;
    const std::int32_t main_len = len - main_start;
    std::memcpy(out_rec->frame_buf_mix[SORVEL_SLOT_MAIN], data + main_start, static_cast<std::size_t>(main_len));
    out_rec->frame_len[SORVEL_SLOT_MAIN] = main_len;
    out_rec->frame_valid[SORVEL_SLOT_MAIN] = 1;
    return 0;
}

} // namespace sorvel
