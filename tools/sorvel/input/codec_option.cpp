#include "input/codec_option.h"

#include "annexb_reader.h"
#include "tool_error.h"

namespace sorvel::tool {

codec_id resolve_codec(const std::string &option, const std::string &path, const std::vector<std::uint8_t> &head,
                       const std::string &name) {
    if (!option.empty()) {
        if (auto c = codec_from_name(option)) return *c;
        // The parser has checked the name; a bad one must not pass as h264.
        throw usage_error("--codec: " + option + " is no codec name");
    }
    if (auto c = codec_from_path(path)) return *c;
    if (auto c = detect_codec(head.data(), head.size())) return *c;
    throw usage_error(name + ": cannot tell the codec from the name or the NAL unit headers: give --codec h264 or "
                             "--codec h265");
}

} // namespace sorvel::tool
