/*
 * Runs the library on one access unit at a time and ties what it prints to the call that caused
 * it. Opening and process() both end in collect(), which reaches the live library_messages
 * instance through a file-wide pointer and does nothing when there is none. That instance counts
 * messages by text and sums them up when it is destroyed.
 */
#include "cli/library.h"

#include <string>

#include "io/descriptors.h"
#include "run/progress.h"
#include "tool_error.h"

namespace sorvel::tool {

namespace {

library_messages *catching = nullptr; // the one instance, while it lives

void collect(std::optional<std::uint64_t> frame) {
    if (catching != nullptr) catching->collect(frame);
}

std::string frame_text(const std::optional<std::uint64_t> &frame) {
    return frame ? "frame " + std::to_string(*frame) : std::string("open");
}

} // namespace

library::library() : parser_(sorvel_parse_open()), out_(std::make_unique<sorvel_out>()) {
    // Ahead of the null check, so that messages from a failed opening are still caught.
    collect(std::nullopt);
    if (parser_ == nullptr) throw tool_error("the library could not obtain its buffers");
}

library::~library() { sorvel_parse_close(parser_); }

const sorvel_out &library::process(const au_view &au, codec_id codec, std::uint64_t index) {
    const sorvel_frame frame{codec_value(codec), au.data, static_cast<std::int32_t>(au.size)};
    const std::int32_t rc = sorvel_parse_process(parser_, &frame, out_.get());
    // Taken before rc is looked at: a throw would otherwise leave this frame's messages
    // uncollected.
    collect(index);
    if (rc != SORVEL_OK) {
        throw tool_error("frame " + std::to_string(index) + ": the library failed it (code " + std::to_string(rc) +
                         ")");
    }
    return *out_;
}

library_messages::library_messages(message_level level) : level_(level) {
    if (!caught_.ok()) throw tool_error("cannot set up standard output to catch the library's messages");
    set_data_stdout(caught_.data_fd());
    catching = this;
}

library_messages::~library_messages() {
    catching = nullptr;
    set_data_stdout(-1);
    if (level_ == message_level::quiet) return;
    for (const std::string *text : order_) {
        const seen &s = seen_.at(*text);
        message("library: \"%s\" x%llu, first at %s", text->c_str(), static_cast<unsigned long long>(s.count),
                frame_text(s.first).c_str());
    }
}

void library_messages::collect(std::optional<std::uint64_t> frame) {
    const std::string printed = caught_.take();
    if (printed.empty()) return;
    for (std::string &text : split_messages(printed)) {
        if (level_ == message_level::verbose) message("library: %s: \"%s\"", frame_text(frame).c_str(), text.c_str());
        const auto [it, added] = seen_.try_emplace(std::move(text));
        if (added) {
            it->second.first = frame;
            // Nodes of a std::map do not move as it grows, so pointers to its keys stay valid.
            order_.push_back(&it->first);
        }
        ++it->second.count;
    }
}

} // namespace sorvel::tool
