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

} // namespace sorvel::bench

#endif
