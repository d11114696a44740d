// Raw Annex B files and pipes, read by the tool's own access-unit reader.
#ifndef SORVEL_TOOL_INPUT_RAW_SOURCE_H
#define SORVEL_TOOL_INPUT_RAW_SOURCE_H

#include <memory>

#include "input/au_reader.h"
#include "input/source.h"
#include "io/input_file.h"

namespace sorvel::tool {

class raw_source final : public au_source {
public:
    // `in` must not be null: the constructor dereferences it.
    raw_source(std::unique_ptr<input_stream> in, codec_id codec, const reader_options &opt = {});
    bool next(au_view &au, au_time &time) override;
    const stream_params &params() const override { return params_; }
    read_summary summary() const override { return reader_.summary(); }
    const std::string &name() const override { return in_->name(); }
    std::uint64_t size() const override { return in_->size(); }

private:
    // Stays declared ahead of reader_, which keeps a reference to the stream: members are built in
    // this order and destroyed in reverse, so the stream outlives its reader.
    std::unique_ptr<input_stream> in_;
    au_reader reader_;
    stream_params params_;
};

} // namespace sorvel::tool

#endif
