// One library instance, and its failures as tool errors.
#ifndef SORVEL_TOOL_LIBRARY_H
#define SORVEL_TOOL_LIBRARY_H

#include <cstdint>
#include <memory>

#include "au_reader.h"
#include "codec.h"
#include "sorvel.h"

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

} // namespace sorvel::tool

#endif
