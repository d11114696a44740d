#include "input/source.h"

#include "codec_option.h"
#include "input/raw_source.h"

namespace sorvel::tool {

std::unique_ptr<au_source> open_source(const std::string &path, const source_options &opt) {
    return std::make_unique<raw_source>(path, resolve_codec(opt.codec, {path}));
}

} // namespace sorvel::tool
