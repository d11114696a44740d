// The picture side of the libavformat module (av/module.h): decoders
// for previews (libavcodec, libswscale) and PNG files (libavcodec's encoder).
#ifndef SORVEL_TOOL_OUTPUT_AV_PICTURE_H
#define SORVEL_TOOL_OUTPUT_AV_PICTURE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "codec.h"
#include "picture/decoder.h"
#include "picture/image.h"

namespace sorvel::tool {

// Failures throw tool_error.
std::unique_ptr<picture_decoder> av_open_decoder(codec_id codec);
std::vector<std::uint8_t> av_encode_png(const image &img);

} // namespace sorvel::tool

#endif
