// What a picture is, from its access unit's first slice: I, P or B, as
// ffprobe's pict_type says, and whether it is a key frame of the bitstream
// (IDR; IRAP). Only the first bytes of the slice header are read; for H.265
// they depend on the picture parameter set, which the reader keeps.
#ifndef SORVEL_TOOLS_PICTURE_TYPE_H
#define SORVEL_TOOLS_PICTURE_TYPE_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "codec.h"

namespace sorvel::tool {

struct picture_kind {
    char type = '?'; // 'I', 'P', 'B'; '?' without a slice, or one cut short
    bool key = false; // an IDR (H.264) or IRAP (H.265) picture
};

class picture_reader {
public:
    explicit picture_reader(codec_id codec) : codec_(codec) {}
    // One access unit in Annex B: its parameter sets are learnt, then its
    // first slice read.
    picture_kind read(const std::uint8_t *data, std::size_t size);

private:
    void learn_pps(const std::uint8_t *unit, std::size_t size);
    char slice_type(const std::uint8_t *unit, std::size_t size) const;

    codec_id codec_;
    // H.265: num_extra_slice_header_bits of each picture parameter set
    // (0..63), -1 for one not seen.
    std::array<std::int8_t, 64> extra_bits_{[] {
        std::array<std::int8_t, 64> a{};
        a.fill(-1);
        return a;
    }()};
};

} // namespace sorvel::tool

#endif
