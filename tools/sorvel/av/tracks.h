// The input's tracks beside its video stream (audio, subtitles, data),
// handed from the source to a container main output, which writes them as
// they came: their packets, their timestamps, their codec parameters.
#ifndef SORVEL_TOOL_AV_TRACKS_H
#define SORVEL_TOOL_AV_TRACKS_H

#include <deque>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace sorvel::tool {

struct track_feed {
    struct track {
        int index = -1; // the input's stream
        AVCodecParameters *par = nullptr;
        AVRational time_base{0, 1};
        int disposition = 0;
        AVDictionary *metadata = nullptr; // language, title
        std::string what;                 // "1: audio aac", for the note
    };
    std::vector<track> tracks;
    std::deque<AVPacket *> packets; // in the input's order, their own stream_index and time base
    // A sink writes them: until one does, the source queues nothing.
    bool taken = false;

    track_feed() = default;
    track_feed(const track_feed &) = delete;
    track_feed &operator=(const track_feed &) = delete;
    ~track_feed() {
        for (AVPacket *p : packets) av_packet_free(&p);
        for (track &t : tracks) {
            avcodec_parameters_free(&t.par);
            av_dict_free(&t.metadata);
        }
    }
    const track *find(int index) const {
        for (const track &t : tracks) {
            if (t.index == index) return &t;
        }
        return nullptr;
    }
};

} // namespace sorvel::tool

#endif
