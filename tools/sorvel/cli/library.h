// One library instance, and its failures as tool errors; the library's
// messages, caught and reported.
#ifndef SORVEL_TOOL_LIBRARY_H
#define SORVEL_TOOL_LIBRARY_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec.h"
#include "library_output.h"
#include "sorvel.h"
#include "stream.h"

namespace sorvel::tool {

class library {
public:
    library();
    ~library();
    library(const library &) = delete;
    library &operator=(const library &) = delete;
    // Runs one access unit; throws when the library fails it.
    const sorvel_out &process(const au_view &au, codec_id codec, std::uint64_t index);

private:
    sorvel_parser *parser_;
    std::unique_ptr<sorvel_out> out_;
};

// -q, the default, -v.
enum class message_level { quiet, report, verbose };

// The library prints its messages on descriptor 1. For the life of the one
// instance (main's, around the command) descriptor 1 is a catch file and
// data for standard output goes to the real one (io/descriptors.h's data_stdout()).
// After each library call what it printed is taken, so each message belongs
// to the access unit that caused it; a file never fills up, so the library
// cannot block, and data never passes through it, so nothing is reordered.
// Going away, the instance reports each distinct message once on standard
// error: `library: "TEXT" x8000, first at frame 0` (nothing with -q); with
// -v each also as it comes: `library: frame 12: "TEXT"`.
class library_messages {
public:
    explicit library_messages(message_level level); // throws when descriptor 1 cannot be turned
    ~library_messages();
    library_messages(const library_messages &) = delete;
    library_messages &operator=(const library_messages &) = delete;

    // What the library printed since the last look, caused by access unit
    // `frame` (none: while the instance opened).
    void collect(std::optional<std::uint64_t> frame);

private:
    struct seen {
        std::uint64_t count = 0;
        std::optional<std::uint64_t> first;
    };
    library_output caught_;
    message_level level_;
    std::map<std::string, seen> seen_;
    std::vector<const std::string *> order_; // first seen first
};

} // namespace sorvel::tool

#endif
