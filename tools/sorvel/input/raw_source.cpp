#include "input/raw_source.h"

namespace sorvel::tool {

raw_source::raw_source(std::unique_ptr<input_stream> in, codec_id codec, const reader_options &opt)
    : in_(std::move(in)), reader_(*in_, codec, opt) {
    params_.codec = codec;
    params_.live = !in_->regular(); // a pipe or a device: no end known ahead
}

bool raw_source::next(au_view &au, au_time &time) {
    time = au_time{}; // Annex B carries no timestamps
    return reader_.next(au);
}

} // namespace sorvel::tool
