/*
 * Keeps one parser and one output record for the object's lifetime and turns a failing return code
 * into a tool_error. Every call of process hands the library the same record, so use or copy a
 * result before the next call.
 */
#include "library.h"

#include <cstdio>
#include <string>

#include "progress.h"
#include "tool_error.h"

namespace sorvel::tool {

library::library() : parser_(sorvel_parse_open()), out_(std::make_unique<sorvel_out>()) {
    if (parser_ == nullptr) throw tool_error("the library could not obtain its buffers");
}

library::~library() { sorvel_parse_close(parser_); }

const sorvel_out &library::process(const au_view &au, codec_id codec, std::uint64_t index) {
    const sorvel_frame frame{codec_value(codec), au.data, static_cast<std::int32_t>(au.size)};
    const std::int32_t rc = sorvel_parse_process(parser_, &frame, out_.get());
    flush_library_messages();
    if (rc != SORVEL_OK) {
        std::fflush(stdout);
        throw tool_error("frame " + std::to_string(index) + ": the library failed it (code " + std::to_string(rc) +
                         ")");
    }
    return *out_;
}

} // namespace sorvel::tool
