// Container outputs (MP4, Matroska, MPEG-TS, ...) through libavformat. The
// codec parameters come from the stream itself: the parameter sets of the
// first access unit that has them become the extradata, libavcodec's parser
// reads the picture size, the key frames and each picture's order count.
// The muxers turn Annex B extradata and packets into avcC/hvcC and
// length-prefixed units where the container wants those.
//
// The times come complete (output/timing.h's paired_outputs, with the
// module's stream_timer): the sink keeps them, mending only what a muxer
// would refuse (fix_order).
#ifndef SORVEL_TOOL_OUTPUT_AV_SINK_H
#define SORVEL_TOOL_OUTPUT_AV_SINK_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "av/parser.h"
#include "endpoints.h"
#include "io/output_file.h"

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;

namespace sorvel::tool {

class av_sink final : public au_sink {
public:
    // `muxer`: libavformat's name of the container; `params` must be timed.
    // in_place: `out` is followed as it grows (see io/output_file.h); each_unit: every
    // access unit written out as it comes (a live input).
    // warn: where its warnings go, a line each.
    av_sink(std::unique_ptr<file_output> out, const std::string &muxer, const stream_params &params, bool in_place,
            bool each_unit, void (*warn)(const std::string &line));
    // A URL, or an HLS playlist: libavformat opens what it writes itself.
    // `sdp`, if any, takes an RTP output's session description once the
    // first access unit has given its parameter sets.
    av_sink(const std::string &url, const std::string &muxer, const stream_params &params, const sink_options &opt,
            std::unique_ptr<file_output> sdp, void (*warn)(const std::string &line));
    ~av_sink() override;
    av_sink(const av_sink &) = delete;
    av_sink &operator=(const av_sink &) = delete;

    void write(const std::uint8_t *data, std::size_t size, const au_time &time) override;
    void flush() override;
    void finish() override;
    void commit() override;
    const std::string &name() const override { return out_ ? out_->name() : url_; }
    std::uint64_t bytes_written() const override { return out_ ? out_->bytes_written() : sent_; }
    bool timed() const override { return true; }
    bool written() const override { return !empty_; }
    void add_tracks(std::shared_ptr<track_feed> feed) override;

private:
    struct held_unit {
        std::vector<std::uint8_t> data;
        au_time time;
        bool key;
    };

    void open();
    void open_url();
    void write_sdp();
    AVIOContext *pb() const;
    void release();
    bool key_frame(const std::uint8_t *data, std::size_t size);
    bool start(const std::uint8_t *data, std::size_t size);
    void put(const std::uint8_t *data, std::size_t size, const au_time &time, bool key);
    void fix_order(AVPacket *pkt);
    void add_track_streams();
    void write_tracks();
    int write_packet(AVPacket *pkt);
    [[noreturn]] void fail(const std::string &what, int err);
    static int write_io(void *opaque, std::uint8_t *buf, int size);
    static int interrupt(void *opaque);
    static std::int64_t seek_io(void *opaque, std::int64_t offset, int whence);

    std::unique_ptr<file_output> out_; // null: libavformat writes url_ itself
    std::string url_;
    sink_options url_opt_;
    std::unique_ptr<file_output> sdp_;
    std::uint64_t sent_ = 0;     // bytes of the access units given to a URL's muxer
    std::int64_t stop_seen_ = 0; // when interrupt() first saw the stop, in av_gettime_relative()'s µs
    std::string muxer_;
    stream_params params_;
    bool in_place_;
    bool each_unit_;
    void (*warn_)(const std::string &line);
    AVFormatContext *ctx_ = nullptr;
    AVIOContext *io_ = nullptr;
    au_parser parser_;
    AVPacket *pkt_ = nullptr;
    bool started_ = false;        // header written
    bool finished_ = false;       // trailer written
    bool empty_ = false;          // finished without an access unit: no file
    std::vector<held_unit> held_; // access units ahead of the first parameter sets
    std::size_t held_bytes_ = 0;
    std::uint64_t units_ = 0; // written
    std::int64_t last_dts_;   // in the container's time base
    bool warned_order_ = false;
    std::string io_error_; // what the last failed write or seek said
    std::shared_ptr<track_feed> feed_; // the input's other tracks, or null
    std::vector<int> track_out_;       // per track of feed_: its stream here, or -1 when left out
    bool warned_track_ = false;
};

} // namespace sorvel::tool

#endif
