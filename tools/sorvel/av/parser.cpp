/*
 * Runs libavcodec's parser over access units without decoding them. Parser and context live as
 * long as the object, so what one unit teaches still serves the units after it.
 */
#include "av/parser.h"

#include "tool_error.h"

namespace sorvel::tool {

au_parser::au_parser(codec_id codec) {
    parser_ = av_parser_init(av_codec(codec));
    ctx_ = avcodec_alloc_context3(nullptr);
    if (parser_ == nullptr || ctx_ == nullptr) {
        // A constructor that throws gets no destructor call, so both are freed here; either may be
        // null, which these calls accept.
        av_parser_close(parser_);
        avcodec_free_context(&ctx_);
        throw tool_error("out of memory");
    }
    parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES; // one access unit per call, none held back
    ctx_->codec_type = AVMEDIA_TYPE_VIDEO;
    ctx_->codec_id = av_codec(codec);
}

au_parser::~au_parser() {
    av_parser_close(parser_);
    avcodec_free_context(&ctx_);
}

const AVCodecParserContext &au_parser::parse(const std::uint8_t *data, std::size_t size) {
    scratch_.assign(data, data + size);
    scratch_.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::uint8_t *parsed = nullptr;
    int parsed_size = 0;
    av_parser_parse2(parser_, ctx_, &parsed, &parsed_size, scratch_.data(), static_cast<int>(size), AV_NOPTS_VALUE,
                     AV_NOPTS_VALUE, -1);
    return *parser_;
}

} // namespace sorvel::tool
