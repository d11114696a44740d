// Which codec a command reads.
#ifndef SORVEL_TOOL_CODEC_OPTION_H
#define SORVEL_TOOL_CODEC_OPTION_H

#include <initializer_list>
#include <string>

#include "codec.h"

namespace sorvel::tool {

// --codec, else the extension of the first of `paths` that has a known one,
// else a tool_error.
codec_id resolve_codec(const std::string &option, std::initializer_list<std::string> paths);

} // namespace sorvel::tool

#endif
