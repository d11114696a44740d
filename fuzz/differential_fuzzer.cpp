// The library against the byte-by-byte model, every field of every frame's
// result, on one instance across a run of frames.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "check.h"
#include "frame_script.h"
#include "library_output.h"
#include "reference_model.h"
#include "sorvel.h"

namespace {

// Runs each frame of the script through the library and the reference model and aborts at the
// first difference in return code, messages, streams or record. The parser and the output record
// live across all frames, so state left by one call can show up in a later one. Streams are copied
// into strings to compare them by content, and an empty slot becomes an empty string without its
// pointer being read.
std::string slot(const sorvel_out &out, int k) {
    if (out.frame_len[k] <= 0) return {};
    return std::string(reinterpret_cast<const char *>(out.frame_buf_mix[k]),
                       static_cast<std::size_t>(out.frame_len[k]));
}

std::string as_text(const sorvel::reference::bytes &b) { return std::string(b.begin(), b.end()); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const sorvel::fuzz::frame_script script = sorvel::fuzz::read_script(data, size);
    sorvel_parser *parser = sorvel_parse_open();
    FUZZ_CHECK(parser != nullptr);
    auto out = std::make_unique<sorvel_out>();
    // A nonzero fill makes a field that a successful call leaves unwritten stand out against the
    // model's record.
    std::memset(out.get(), 0x6B, sizeof *out);
    auto before = std::make_unique<sorvel_out>();

    for (const auto &f : script.frames) {
        // An empty frame goes in as a null pointer, and its size may still be negative: no data
        // with the negative-size step gives -1.
        const std::uint8_t *bytes = f.data.empty() ? nullptr : f.data.data();
        const sorvel_frame frame{script.codec, bytes, f.size};
        *before = *out;

        sorvel::tool::library_output capture;
        FUZZ_CHECK(capture.ok());
        const std::int32_t rc = sorvel_parse_process(parser, &frame, out.get());
        // Taken before the model runs, so the text covers the library call alone.
        const std::string messages = capture.take();
        const auto ref = sorvel::reference::process(script.codec, bytes, f.size);

        FUZZ_CHECK(rc == ref.code);
        FUZZ_CHECK(messages == ref.messages);
        // A failed call must leave the caller's whole record as it was, byte for byte.
        if (rc != SORVEL_OK) {
            FUZZ_CHECK(std::memcmp(before.get(), out.get(), sizeof *out) == 0);
            continue;
        }
        FUZZ_CHECK(slot(*out, 0) == as_text(ref.main_stream));
        FUZZ_CHECK(slot(*out, 1) == as_text(ref.embedded_stream));
        // Every field behind the pointers, the rows past desc_count included.
        const std::size_t from = offsetof(sorvel_out, frame_len);
        // The comparison starts at frame_len because the pointers ahead of it are addresses, which
        // the library and the model cannot be expected to share.
        FUZZ_CHECK(std::memcmp(reinterpret_cast<const std::uint8_t *>(out.get()) + from,
                               reinterpret_cast<const std::uint8_t *>(&ref.record) + from,
                               sizeof(sorvel_out) - from) == 0);
        // Slots the library never fills keep the caller's pointers.
        FUZZ_CHECK(std::memcmp(out->frame_buf_mix + 2, before->frame_buf_mix + 2, 14 * sizeof(out->frame_buf_mix[0])) ==
                   0);
    }
    FUZZ_CHECK(sorvel_parse_close(parser) == SORVEL_OK);
    return 0;
}
