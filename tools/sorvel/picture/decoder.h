// Pictures decoded from access units, the libavformat module's part of a
// preview (av/module.h): the tool hands it each access unit and takes
// back the pictures it wants, scaled, as RGB.
#ifndef SORVEL_TOOL_PICTURE_DECODER_H
#define SORVEL_TOOL_PICTURE_DECODER_H

#include <cstddef>
#include <cstdint>

#include "picture/image.h"

namespace sorvel::tool {

struct picture_shape {
    std::int64_t index = 0; // the tag of the access unit that coded it (-1: unknown)
    int width = 0, height = 0;
    double aspect = 1; // sample aspect ratio: a pixel's width over its height
};

class picture_decoder {
public:
    virtual ~picture_decoder() = default;
    // One access unit of Annex B bytes, tagged `index`; false when the
    // decoder refused it (damaged data), after which it goes on with the next.
    virtual bool send(const std::uint8_t *data, std::size_t size, std::int64_t index) = 0;
    // No more access units: the pictures held back for reordering come out.
    virtual void finish() = 0;
    // The next picture out, or false when none is ready.
    virtual bool next(picture_shape &shape) = 0;
    // The picture next() gave, scaled to width x height.
    virtual image convert(int width, int height) = 0;
};

} // namespace sorvel::tool

#endif
