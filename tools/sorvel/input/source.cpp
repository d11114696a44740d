#include "input/source.h"

#include "annexb_reader.h"
#include "codec_option.h"
#include "input/av_source.h"
#include "input/raw_source.h"

namespace sorvel::tool {

namespace {
// Enough to tell a container, and the codec of a raw stream by its NAL unit
// headers; the reader gathers as much for its own codec check.
constexpr std::size_t PROBE_BYTES = std::size_t{1} << 16;
} // namespace

std::unique_ptr<au_source> open_source(const std::string &path, const source_options &opt) {
    if (is_url(path)) return std::make_unique<av_source>(path, nullptr, opt);
    auto in = std::make_unique<input_stream>(path);
    const std::vector<std::uint8_t> &head = in->peek(PROBE_BYTES);
    // Raw Annex B opens with a start code; the rest goes by what libavformat
    // recognises, so that a container's name does not matter.
    if (!opens_as_annexb(head.data(), head.size()) && probes_as_container(head)) {
        return std::make_unique<av_source>(path, std::move(in), opt);
    }
    if (opt.stream > 0) {
        throw tool_error(in->name() + ": a raw stream holds one stream, 0 (no stream " + std::to_string(opt.stream) +
                         ")");
    }
    if (opt.codec.empty() && !codec_from_path(path)) {
        // Nothing says this is meant as a raw stream: say what it is not.
        if (head.empty()) throw tool_error(in->name() + ": empty input");
        if (find_nal_units(head.data(), head.size()).empty()) {
            throw tool_error(in->name() + ": neither a raw H.264/H.265 stream (no start code) nor a container "
                                          "libavformat knows");
        }
    }
    const codec_id codec = resolve_codec(opt.codec, path, head, in->name());
    return std::make_unique<raw_source>(std::move(in), codec);
}

} // namespace sorvel::tool
