// What a user would otherwise reach for: GStreamer's H.264 parser and
// FFmpeg's filter_units bitstream filter.
#ifndef SORVEL_BENCH_PEERS_H
#define SORVEL_BENCH_PEERS_H

#include <cstdint>
#include <memory>
#include <vector>

#include "codec.h"
#include "sorvel.h"

struct _GstH264NalParser;
struct AVBSFContext;
struct AVPacket;
struct AVBufferRef;

namespace sorvel::bench {

// H.264 only. Finds units with gst_h264_parser_identify_nalu, reads the
// leading SEI units with gst_h264_parser_parse_sei, takes payload types 250
// to 255 from the unhandled-payload entries, re-escapes each embedded unit
// behind its start code and copies the main stream, filling a sorvel_out
// the way the library does.
class gst_h264_peer {
  public:
    explicit gst_h264_peer(std::size_t capacity);
    ~gst_h264_peer();
    gst_h264_peer(const gst_h264_peer &) = delete;
    gst_h264_peer &operator=(const gst_h264_peer &) = delete;

    // Returns 0, or -1 when the frame holds no unit.
    int process(const std::uint8_t *data, std::size_t size, sorvel_out *out);
    const std::vector<std::uint8_t> &main_stream() const { return main_; }
    const std::vector<std::uint8_t> &embedded_stream() const { return embedded_; }
    std::size_t main_len() const { return main_len_; }
    std::size_t embedded_len() const { return embedded_len_; }

  private:
    _GstH264NalParser *parser_;
    std::vector<std::uint8_t> main_, embedded_;
    std::size_t main_len_ = 0, embedded_len_ = 0;
};

// The main-stream half, both codecs: filter_units with remove_types 6
// (H.264) or 39 (H.265). `data` must be followed by 64 readable bytes.
class ffmpeg_filter_peer {
  public:
    ffmpeg_filter_peer(tool::codec_id codec, const std::uint8_t *data, std::size_t size);
    ~ffmpeg_filter_peer();
    ffmpeg_filter_peer(const ffmpeg_filter_peer &) = delete;
    ffmpeg_filter_peer &operator=(const ffmpeg_filter_peer &) = delete;

    // Filters the frame given at construction; returns the output's size,
    // or a negative FFmpeg error.
    long process();

  private:
    AVBSFContext *ctx_ = nullptr;
    AVPacket *in_ = nullptr, *out_ = nullptr;
    AVBufferRef *frame_ = nullptr;
    const std::uint8_t *data_;
    std::size_t size_;
};

} // namespace sorvel::bench

#endif
