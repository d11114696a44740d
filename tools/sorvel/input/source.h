// Where a command's access units come from. Raw Annex B files and pipes go
// through the tool's own reader (exact and fast); containers and network
// inputs through libavformat. Each implementation sits behind this.
#ifndef SORVEL_TOOL_INPUT_SOURCE_H
#define SORVEL_TOOL_INPUT_SOURCE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "endpoints.h"

namespace sorvel::tool {

// Opens `path` ("-": standard input) the way its name and contents say.
std::unique_ptr<au_source> open_source(const std::string &path, const source_options &opt);

} // namespace sorvel::tool

#endif
