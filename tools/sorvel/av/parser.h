// The libavformat module's view of the codecs: libavcodec's ids, and its
// parser run over one whole access unit at a time (what the muxer and the
// timing learn from: parameter sets, picture size, key frames, order counts).
#ifndef SORVEL_TOOL_OUTPUT_AU_PARSER_H
#define SORVEL_TOOL_OUTPUT_AU_PARSER_H

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "codec.h"

namespace sorvel::tool {

inline AVCodecID av_codec(codec_id c) { return c == codec_id::h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264; }

class au_parser {
public:
    explicit au_parser(codec_id codec); // throws tool_error when out of memory
    ~au_parser();
    au_parser(const au_parser &) = delete;
    au_parser &operator=(const au_parser &) = delete;

    // Parses one whole access unit; what the parser learnt stays in state()
    // and context() until the next call.
    const AVCodecParserContext &parse(const std::uint8_t *data, std::size_t size);
    const AVCodecParserContext &state() const { return *parser_; }
    const AVCodecContext *context() const { return ctx_; }

private:
    AVCodecParserContext *parser_ = nullptr;
    AVCodecContext *ctx_ = nullptr;
    std::vector<std::uint8_t> scratch_; // the access unit, padded: the parser reads past the end
};

} // namespace sorvel::tool

#endif
