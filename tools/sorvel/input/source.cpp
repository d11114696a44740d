#include "input/source.h"

#include "annexb_reader.h"
#include "av/calls.h"
#include "av/loader.h"
#include "input/codec_option.h"
#include "input/raw_source.h"
#include "run/run_control.h"

namespace sorvel::tool {

namespace {
// Enough to tell a container, and the codec of a raw stream by its NAL unit
// headers; the reader gathers as much for its own codec check.
constexpr std::size_t PROBE_BYTES = std::size_t{1} << 16;

} // namespace

std::unique_ptr<au_source> open_source(const std::string &path, const source_options &opt) {
    std::string why;
    if (is_url(path)) {
        const av_module &m = require_module(path + ": URLs");
        return open_module_source(
            [&] {
                return m.open({path, path, {}, {}, stop_requested, dropped_at_stop, input_ended}, opt);
            },
            path, true);
    }
    auto in = std::make_unique<input_stream>(path);
    // A live raw stream is not waited on past the units the codec check reads.
    const std::vector<std::uint8_t> &head = in->peek(PROBE_BYTES, [](const std::vector<std::uint8_t> &got) {
        return opens_as_annexb(got.data(), got.size()) && find_nal_units(got.data(), got.size()).size() > 64;
    });
    // Raw Annex B opens with a start code; the rest goes by what libavformat
    // recognises, so that a container's name does not matter; a format the
    // user names goes to libavformat whatever the data.
    const bool named = !opt.format.empty();
    if (named || !opens_as_annexb(head.data(), head.size())) {
        const av_module *m = named ? &require_module("--input-format") : load_av_module(why);
        if (m != nullptr && (named || m->probes_as_container(head.data(), head.size()))) {
            av_input a{path, in->name(), {}, {}, stop_requested, dropped_at_stop, input_ended};
            const bool pipe = in->size() == 0;
            if (pipe) {
                // A pipe: the module reads through the tool, peeked bytes first.
                std::shared_ptr<input_stream> owner(std::move(in));
                a.read =
                    tool_read([p = owner.get()](std::uint8_t *data, std::size_t size) { return p->read(data, size); });
                a.owner = owner;
            }
            const std::string name = a.name;
            return open_module_source([&] { return m->open(std::move(a), opt); }, name, pipe);
        }
    }
    if (opt.stream > 0) {
        throw tool_error(in->name() + ": a raw stream holds one stream, 0 (no stream " + std::to_string(opt.stream) +
                         ")");
    }
    if (opt.codec.empty() && !codec_from_path(path)) {
        // Nothing says this is meant as a raw stream: say what it is not.
        if (head.empty()) throw tool_error(in->name() + ": empty input");
        if (find_nal_units(head.data(), head.size()).empty()) {
            throw tool_error(
                in->name() + ": neither a raw H.264/H.265 stream (no start code) nor a container " +
                (why.empty() ? "libavformat knows" : "(sorvel's libavformat module did not load: " + why + ")"));
        }
        // Without the module a container cannot be told from a raw stream
        // with bytes ahead of its first start code.
        if (!why.empty()) {
            throw tool_error(in->name() +
                             ": not a raw H.264/H.265 stream from its first byte, and sorvel's "
                             "libavformat module, which reads containers, did not load: " +
                             why);
        }
    }
    const codec_id codec = resolve_codec(opt.codec, path, head, in->name());
    return std::make_unique<raw_source>(std::move(in), codec, reader_options{opt.force_codec, opt.quiet, opt.strict});
}

} // namespace sorvel::tool
