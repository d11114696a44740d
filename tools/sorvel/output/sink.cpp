#include "output/sink.h"

#include "output/raw_sink.h"

namespace sorvel::tool {

std::unique_ptr<au_sink> open_sink(const std::string &path, const stream_params &, const sink_options &) {
    return std::make_unique<raw_sink>(path);
}

} // namespace sorvel::tool
