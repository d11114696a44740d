/*
 * Wraps two existing parsers so that the benchmarks can time them on the same frames as the
 * library. The GStreamer peer walks the leading SEI units, rebuilds the embedded stream and the
 * description from their messages, and copies what remains as the main stream. The FFmpeg peer
 * sets up its filter once and then pushes the same frame through it on each call. Both keep their
 * buffers or contexts between calls, so setup stays out of the per-call cost.
 */
#include "peers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <gst/codecparsers/gsth264parser.h>
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/opt.h>
}

namespace sorvel::bench {

namespace {

// Plain emulation prevention from the byte after the NAL header on.
std::size_t escape_into(std::uint8_t *dst, const std::uint8_t *src, std::size_t size) {
    // Example: 01 00 00 01 becomes 01 00 00 03 01. Byte 0 is the H.264 NAL header and does not
    // count towards a zero run. After an inserted 3 the run restarts, so 00 00 00 00 behind the
    // header needs only one insertion. The output can reach about one and a half times the input,
    // and dst must have that room.
    std::size_t w = 0;
    int zeros = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = src[i];
        if (i >= 1) {
            if (zeros == 2 && b <= 3) {
                dst[w++] = 3;
                zeros = 0;
            }
            zeros = b == 0 ? zeros + 1 : 0;
        }
        dst[w++] = b;
    }
    return w;
}

void store_description(const std::uint8_t *p, std::size_t size, sorvel_out *out) {
    if (size < 4) return;
    const int row_bytes = p[1] != 0 ? 10 : 8;
    // The fourth byte is the row count. Twenty rows of ten bytes need 4 + 200 = 204 bytes; a
    // payload too short for its count is ignored as a whole, before anything is stored.
    if (4 + static_cast<std::size_t>(p[3]) * row_bytes > size) return;
    out->channel_num = p[0];
    out->desc_ext[1] = p[1];
    out->desc_param[1] = p[2];
    out->desc_count[1] = p[3];
    for (int i = 0; i < p[3]; ++i) {
        const std::uint8_t *r = p + 4 + i * row_bytes;
        // The first four columns are 16-bit big-endian: 02 80 gives 640.
        for (int c = 0; c < 4; ++c) out->desc_table[1][i][c] = (r[2 * c] << 8) | r[2 * c + 1];
        // Eight-byte rows have no last two columns; these stay at the zero that process wrote.
        if (row_bytes == 10) {
            out->desc_table[1][i][4] = r[8];
            out->desc_table[1][i][5] = r[9];
        }
    }
}

} // namespace

// The capacity must be at least the longest frame passed to process. Twice that is enough for the
// embedded stream: a message's type and size take two bytes or more and give way to a start code
// of at most four, and escaping adds at most one byte for every two.
gst_h264_peer::gst_h264_peer(std::size_t capacity)
    : parser_(gst_h264_nal_parser_new()), main_(capacity), embedded_(2 * capacity + 16) {}

gst_h264_peer::~gst_h264_peer() { gst_h264_nal_parser_free(parser_); }

int gst_h264_peer::process(const std::uint8_t *data, std::size_t size, sorvel_out *out) {
    // Clears the record from frame_len to its end, so nothing of an earlier frame shows through
    // when this one has no description or embedded unit.
    std::memset(&out->frame_len, 0, sizeof(sorvel_out) - offsetof(sorvel_out, frame_len));
    // Starting main_start at size means that a frame made only of SEI units yields an empty main
    // stream.
    std::size_t offset = 0, main_start = size, w = 0;
    GstH264NalUnit nalu;
    for (;;) {
        const GstH264ParserResult res =
            gst_h264_parser_identify_nalu(parser_, data, static_cast<guint>(offset), size, &nalu);
        // NO_NAL_END is no failure: it marks the last unit, which no further start code follows.
        if (res != GST_H264_PARSER_OK && res != GST_H264_PARSER_NO_NAL_END) {
            if (offset == 0) return -1;
            break;
        }
        if (nalu.type != GST_H264_NAL_SEI) {
            // The main stream begins at the start code, not at the NAL header, so the copy keeps
            // it.
            main_start = nalu.sc_offset;
            break;
        }
        GArray *messages = nullptr;
        if (gst_h264_parser_parse_sei(parser_, &nalu, &messages) == GST_H264_PARSER_OK || messages != nullptr) {
            for (guint m = 0; messages != nullptr && m < messages->len; ++m) {
                const auto &msg = g_array_index(messages, GstH264SEIMessage, m);
                if (msg.payloadType != GST_H264_SEI_UNHANDLED_PAYLOAD) continue;
                const GstH264SEIUnhandledPayload &u = msg.payload.unhandled_payload;
                if (u.payloadType == 250) {
                    store_description(u.data, u.size, out);
                } else if (u.payloadType >= 251 && u.payloadType <= 255) {
                    // Type 255 leaves the choice to the top bit of the second byte: clear gives 00
                    // 00 01, set gives 00 00 00 01. In an H.264 slice a set bit there means
                    // first_mb_in_slice is 0.
                    const bool short_code = u.payloadType == 255 && u.size > 1 && (u.data[1] & 0x80) == 0;
                    static const std::uint8_t code[] = {0, 0, 0, 1};
                    const std::size_t k = short_code ? 3 : 4;
                    std::memcpy(embedded_.data() + w, code + 4 - k, k);
                    w += k;
                    w += escape_into(embedded_.data() + w, u.data, u.size);
                    out->frame_valid[1] = 1;
                }
            }
        }
        if (messages != nullptr) g_array_free(messages, TRUE);
        if (res == GST_H264_PARSER_NO_NAL_END) break;
        offset = nalu.offset + nalu.size;
    }
    main_len_ = size - main_start;
    embedded_len_ = w;
    std::memcpy(main_.data(), data + main_start, main_len_);
    // The record points into this object's vectors, so it holds only until the next call or the
    // peer's destruction.
    out->frame_buf_mix[0] = main_.data();
    out->frame_buf_mix[1] = embedded_.data();
    out->frame_len[0] = static_cast<std::int32_t>(main_len_);
    out->frame_len[1] = static_cast<std::int32_t>(w);
    out->frame_valid[0] = 1;
    return 0;
}

ffmpeg_filter_peer::ffmpeg_filter_peer(tool::codec_id codec, const std::uint8_t *data, std::size_t size)
    : data_(data), size_(size) {
    // Keeps FFmpeg's log lines out of the benchmark's output.
    av_log_set_level(AV_LOG_QUIET);
    const AVBitStreamFilter *filter = av_bsf_get_by_name("filter_units");
    if (filter == nullptr || av_bsf_alloc(filter, &ctx_) < 0) {
        std::fputs("filter_units is not available\n", stderr);
        std::exit(2);
    }
    // Codec and options have to be set between av_bsf_alloc and av_bsf_init, which reads them.
    ctx_->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
    const bool h264 = codec == tool::codec_id::h264;
    ctx_->par_in->codec_id = h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
    av_opt_set(ctx_->priv_data, "remove_types", h264 ? "6" : "39", 0);
    if (av_bsf_init(ctx_) < 0) {
        std::fputs("filter_units does not start\n", stderr);
        std::exit(2);
    }
    in_ = av_packet_alloc();
    out_ = av_packet_alloc();
    // The frame's bytes are the caller's: wrap them without copying.
    frame_ = av_buffer_create(const_cast<std::uint8_t *>(data), size + AV_INPUT_BUFFER_PADDING_SIZE,
                              [](void *, std::uint8_t *) {}, nullptr, AV_BUFFER_FLAG_READONLY);
}

ffmpeg_filter_peer::~ffmpeg_filter_peer() {
    av_packet_free(&in_);
    av_packet_free(&out_);
    av_buffer_unref(&frame_);
    av_bsf_free(&ctx_);
}

long ffmpeg_filter_peer::process() {
    // Sending hands the packet's reference over and leaves in_ blank, so all three fields are
    // filled anew for each call. frame_ keeps its own reference, and the bytes are never copied
    // here.
    in_->buf = av_buffer_ref(frame_);
    in_->data = const_cast<std::uint8_t *>(data_);
    in_->size = static_cast<int>(size_);
    int rc = av_bsf_send_packet(ctx_, in_);
    if (rc < 0) return rc;
    rc = av_bsf_receive_packet(ctx_, out_);
    if (rc < 0) return rc;
    // Read first, because av_packet_unref resets the size.
    const long n = out_->size;
    av_packet_unref(out_);
    return n;
}

} // namespace sorvel::bench
