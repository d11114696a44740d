#include "frame/frame_walk.h"

#include <cassert>
#include <cstring>

#include "common/codec.h"
#include "common/copy.h"
#include "common/log.h"
#include "frame/nal_scan.h"
#include "sei/emb_writer.h"
#include "sei/emulation.h"
#include "sei/sei_parse.h"

namespace sorvel {

namespace {

// Unescapes the SEI unit at data[unit_start] into nal_buf, noting its zero
// runs for the re-escape, and reads its messages. Only SEI units are scanned
// to their end. Sets *unit_end to the first zero of the next start code, or
// the frame's length. True when the unit is carriage.
bool read_sei_unit(sorvel_parser *parser, const sorvel_frame *frame, std::int32_t unit_start, sorvel_out *out_rec,
                   emb_writer *writer, bool quiet, std::int32_t *unit_end) {
    const std::int32_t hdr_len = nal_header_len(frame->codec);
    const std::uint8_t *src = frame->frame_data + unit_start;
    const std::int32_t avail = frame->frame_size - unit_start;
    // Units escaped the standard way are read where they lie: their
    // payloads need neither the unescape nor the escape back.
    // The scratch buffer holds the map: a bit for each of the frame's bytes.
    assert(escape_map_words(static_cast<std::size_t>(avail)) * sizeof(std::uint64_t) <= parser->capacity);
    escape_map map;
    if (map_escaped_unit(hdr_len, src, avail, reinterpret_cast<std::uint64_t *>(parser->ebsp_tmp_buf), &map)) {
        *unit_end = unit_start + map.unit_size;
        return parse_escaped_sei_unit(parser, frame->codec, src, avail, map, parser->nal_buf, out_rec, writer);
    }
    std::int32_t unit_size = 0;
    // The scratch buffer holds the unit's notes: it has a byte for each of
    // the unit's, where the notes take a bit.
    zero_runs runs(reinterpret_cast<std::uint64_t *>(parser->ebsp_tmp_buf));
    const std::int32_t data_end = ebsp_to_rbsp(hdr_len, src, avail, parser->nal_buf, &unit_size, &runs);
    *unit_end = unit_start + unit_size;
    if (unit_size < hdr_len) {
        // A unit shorter than its header holds no message.
        if (!quiet) say(msg::EBSP_RANGE_ERROR);
        return false;
    }
    return parse_sei_unit(parser, frame->codec, parser->nal_buf, data_end, out_rec, writer, runs);
}

// An empty unit, at the frame's end or straight before the next start code
// (whose first byte is a zero), is no SEI unit.
bool sei_at(const sorvel_frame *frame, std::int32_t unit_start) {
    return unit_start < frame->frame_size && is_sei_unit(frame->codec, frame->frame_data[unit_start]);
}

void store_lengths(sorvel_out *out_rec, const emb_writer &writer, std::int32_t main_len) {
    out_rec->frame_len[SORVEL_SLOT_EMBEDDED] = writer.wr_len;
    out_rec->frame_len[SORVEL_SLOT_MAIN] = main_len;
    out_rec->frame_valid[SORVEL_SLOT_MAIN] = 1;
}

// Carriers put a delimiter first (MPEG-TS, parsers that align access units)
// or parameter sets (RTP depayloaders, from the session description, ahead
// of the access unit's own delimiter; parsers that drop what stands ahead of
// the stream's first SPS). In the run of delimiters, parameter sets and SEI
// units such a frame begins with, only the carriage goes: every other unit
// stays in its place, so the main stream comes back complete and in order.
void walk_led_run(sorvel_parser *parser, const sorvel_frame *frame, std::int32_t leader_start,
                           sorvel_out *out_rec, emb_writer *writer) {
    const std::uint8_t *data = frame->frame_data;
    const std::int32_t len = frame->frame_size;
    std::uint8_t *main = parser->main_buf;
    std::int32_t main_len = 0;
    std::int32_t kept_from = 0; // first byte not yet in the main stream
    std::int32_t next = find_unit_end(data, leader_start, len);
    while (next < len) {
        const std::int32_t unit_start = find_next_nal(data, next, len);
        if (unit_start < len && (is_parameter_set(frame->codec, data[unit_start]) ||
                                 is_delimiter_unit(frame->codec, data[unit_start]))) {
            next = find_unit_end(data, unit_start, len);
            continue;
        }
        if (!sei_at(frame, unit_start)) break;
        std::int32_t unit_end = 0;
        if (read_sei_unit(parser, frame, unit_start, out_rec, writer, true, &unit_end)) {
            copy_bytes(main + main_len, data + kept_from, static_cast<std::size_t>(next - kept_from));
            main_len += next - kept_from;
            kept_from = unit_end;
        }
        next = unit_end;
    }
    copy_bytes(main + main_len, data + kept_from, static_cast<std::size_t>(len - kept_from));
    store_lengths(out_rec, *writer, main_len + len - kept_from);
}

} // namespace

status parse_leading_sei(sorvel_parser *parser, const sorvel_frame *frame, sorvel_out *out_rec) {
    const std::uint8_t *data = frame->frame_data;
    const std::int32_t len = frame->frame_size;
    emb_writer writer{parser->emb_buf, 0, embedded_capacity(static_cast<std::size_t>(len > 0 ? len : 0))};

    std::int32_t main_start = 0;
    for (bool first = true;; first = false) {
        const std::int32_t unit_start = main_start < len ? find_next_nal(data, main_start, len) : -1;
        if (unit_start < 0) {
            // Every unit after the first starts on a start code, so only the
            // first scan of a frame can get here.
            say(msg::NO_START_CODE);
            return status::no_start_code;
        }
        if (first && unit_start < len &&
            (is_delimiter_unit(frame->codec, data[unit_start]) || is_parameter_set(frame->codec, data[unit_start]))) {
            walk_led_run(parser, frame, unit_start, out_rec, &writer);
            return status::ok;
        }
        if (!sei_at(frame, unit_start)) break;
        // The rest of the frame goes to the main stream in one block.
        std::int32_t unit_end = 0;
        (void)read_sei_unit(parser, frame, unit_start, out_rec, &writer, false, &unit_end);
        main_start = unit_end;
        if (main_start == len) break; // all SEI: the main stream is empty
    }

    const std::int32_t main_len = len - main_start;
    copy_bytes(parser->main_buf, data + main_start, static_cast<std::size_t>(main_len));
    store_lengths(out_rec, writer, main_len);
    return status::ok;
}

} // namespace sorvel
