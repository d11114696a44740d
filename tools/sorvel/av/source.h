// Containers (MP4, Matroska, MPEG-TS, FLV, ...) and network inputs (RTSP,
// UDP, SRT, RTMP, HTTP), read by libavformat; the packets of one H.264 or
// H.265 video stream come out as Annex B access units through FFmpeg's
// mp4toannexb bitstream filters. Built into the module of av/module.h.
#ifndef SORVEL_TOOL_INPUT_AV_SOURCE_H
#define SORVEL_TOOL_INPUT_AV_SOURCE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "av/module.h"
#include "endpoints.h"

struct AVFormatContext;
struct AVIOContext;
struct AVBSFContext;
struct AVPacket;

namespace sorvel::tool {

class av_source final : public au_source {
public:
    av_source(av_input in, const source_options &opt);
    ~av_source() override;
    av_source(const av_source &) = delete;
    av_source &operator=(const av_source &) = delete;

    bool next(au_view &au, au_time &time) override;
    const stream_params &params() const override { return params_; }
    // A stream cut short counts the access unit it ends in, as the raw
    // reader does.
    read_summary summary() const override {
        return {frames_ + (cut_short_ ? 1 : 0), bytes_, 0, cut_short_ || ends_incomplete_, io_stopped()};
    }
    const std::string &name() const override { return in_.name; }
    // The progress bar counts access-unit bytes, which a container's size
    // does not bound: unknown.
    std::uint64_t size() const override { return 0; }
    // Where the demuxer stands in a file: the bar's percentage.
    double read_fraction() const override;
    // MP4 and QuickTime files, whose index lists every sample in order.
    std::vector<std::uint64_t> key_frames() const override;
    bool start_at(std::uint64_t frame) override;
    std::shared_ptr<track_feed> other_tracks() override { return feed_; }

private:
    struct watchdog;
    void open(const source_options &opt);
    void choose_stream(int wanted, const std::string &codec);
    void keep_tracks(const source_options &opt);
    void open_filter();
    void close();
    bool read_packet();
    // The next filtered access unit into `dst`; false at the end. `after_stop`:
    // the demuxer made it once the stop had reached the input.
    bool receive(AVPacket *dst, bool &after_stop);
    // A stop has reached the input: a read returned for it, not for data.
    bool io_stopped() const;
    bool ended_by_itself(int err);
    bool drop_in_flight();
    bool has_picture(const AVPacket *pkt) const;
    [[noreturn]] void fail(const std::string &what, int err) const;

    av_input in_;
    std::unique_ptr<watchdog> dog_;
    AVFormatContext *fmt_ = nullptr;
    AVIOContext *io_ = nullptr;
    AVBSFContext *bsf_ = nullptr;
    AVPacket *pkt_ = nullptr;  // read from the container
    AVPacket *out_ = nullptr;  // filtered: one access unit
    AVPacket *held_ = nullptr; // the one after a picture-less out_, read ahead
    int stream_ = -1;
    // A pipe read through the tool; notes when a read ended for a stop.
    std::function<std::size_t(std::uint8_t *, std::size_t)> pipe_read_;
    bool pipe_stopped_ = false;
    bool sent_after_stop_ = false; // the packet last given to the filter
    bool pkt_ready_ = false;       // pkt_ holds the next packet, read by start_at
    bool held_after_stop_ = false; // held_'s
    bool stop_cut_ = false;        // the filter refused a packet made after the stop
    bool network_ = false;         // a URL
    double timeout_ = 10;          // --input-timeout
    bool done_ = false;
    bool read_end_ = false;
    bool cut_short_ = false;
    bool ends_incomplete_ = false; // the last access unit has no picture
    stream_params params_;
    std::uint64_t frames_ = 0, bytes_ = 0;
    std::shared_ptr<track_feed> feed_; // the other tracks kept, or null
    mutable std::int64_t file_size_ = 0; // for read_fraction; < 0: unknown
};

// The module's input entries (av/module.h).
bool probes_as_container(const std::uint8_t *data, std::size_t size);
std::unique_ptr<au_source> open_av_source(av_input in, const source_options &opt);

} // namespace sorvel::tool

#endif
