#include "codec_option.h"

#include "tool_error.h"

namespace sorvel::tool {

codec_id resolve_codec(const std::string &option, std::initializer_list<std::string> paths) {
    if (!option.empty()) {
        if (auto c = codec_from_name(option)) return *c;
        // The parser has checked the name; a bad one must not pass as h264.
        throw tool_error("--codec: " + option + " is no codec name");
    }
    for (const auto &p : paths) {
        if (auto c = codec_from_path(p)) return *c;
    }
    throw tool_error("cannot tell the codec from the file name: give --codec h264 or --codec h265");
}

} // namespace sorvel::tool
