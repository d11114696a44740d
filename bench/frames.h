// The benchmark's frames: real encoder output, muxed by the frame builder.
#ifndef SORVEL_BENCH_FRAMES_H
#define SORVEL_BENCH_FRAMES_H

#include <cstdint>
#include <string>
#include <vector>

#include "codec.h"

namespace sorvel::bench {

using bytes = std::vector<std::uint8_t>;

struct bench_frame {
    tool::codec_id codec;
    std::string case_name;
    bytes data; // followed by zero padding, as FFmpeg's packets want
    std::size_t size;
};

// Every case for both codecs, from the access units in `fixture_dir`.
// Exits with a message when a fixture is missing.
std::vector<bench_frame> make_frames(const std::string &fixture_dir);

// Frames longer than MAXMIXSIZE, H.264: a description and the 360p I
// picture carried as before, then the 4K I frame's bytes, repeated or cut
// so that the frame has exactly `size` bytes. Named by their size.
struct large_size {
    const char *name;
    std::size_t bytes;
};
inline constexpr large_size LARGE_SIZES[] = {{"256801B", 256801}, {"300KB", 300000},  {"600KB", 600000},
                                             {"1.1MB", 1100000},  {"1.5MB", 1500000}, {"3MB", 3000000},
                                             {"6MB", 6000000},    {"12MB", 12000000}};
bench_frame make_large_frame(const std::string &fixture_dir, const large_size &size);

// The access units of a real 4K x264 stream, each carrying the 360p I
// picture and a description: "2160p_intra" or "2160p_gop30".
struct bench_stream {
    std::string name;
    std::vector<bench_frame> frames;
    std::size_t total = 0;   // bytes of all frames
    std::size_t longest = 0; // bytes of the longest
};
inline constexpr const char *STREAMS[] = {"2160p_intra", "2160p_gop30"};
bench_stream make_stream(const std::string &fixture_dir, const std::string &name);

} // namespace sorvel::bench

#endif
