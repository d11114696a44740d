// Which codec a raw input holds.
#ifndef SORVEL_TOOL_CODEC_OPTION_H
#define SORVEL_TOOL_CODEC_OPTION_H

#include <cstdint>
#include <string>
#include <vector>

#include "codec.h"

namespace sorvel::tool {

// --codec, else the extension of `path`, else what the NAL unit headers at
// the stream's start (`head`) say, else a tool_error naming `name`.
codec_id resolve_codec(const std::string &option, const std::string &path, const std::vector<std::uint8_t> &head,
                       const std::string &name);

} // namespace sorvel::tool

#endif
