/*
 * Pulls access units out of a byte stream: next asks the splitter for a unit and reads another
 * chunk only when it has none ready. The first read is gathered larger, to check the codec before
 * the splitter sees a byte. At the end of input the splitter is told to finish, and the loop goes
 * round again for what that releases.
 */
#include "au_reader.h"

#include <cstdio>

#include "tool_error.h"

namespace sorvel::tool {

namespace {
constexpr std::size_t CHUNK = std::size_t{1} << 17; // stays in cache between read and scan
// The library counts frame bytes in 32 bits.
constexpr std::size_t MAX_AU = std::size_t{1} << 30;
// Enough of the stream's start to judge its codec by the NAL unit headers.
constexpr std::size_t CODEC_CHECK_BYTES = std::size_t{1} << 16;
} // namespace

au_reader::au_reader(input_stream &in, codec_id codec)
    : in_(in), codec_(codec), splitter_(codec, MAX_AU), chunk_(CHUNK) {}

// Pipes hand out little at a time: gather enough for the codec check.
std::size_t au_reader::read_first_chunk() {
    std::size_t got = 0;
    while (got < CODEC_CHECK_BYTES) {
        // Each read asks for all the room left in the chunk, so got may pass the 64 KiB needed, up
        // to the chunk's 128 KiB.
        const std::size_t n = in_.read(chunk_.data() + got, chunk_.size() - got);
        if (n == 0) break;
        got += n;
    }
    if (headers_suggest_other_codec(chunk_.data(), got, codec_)) {
        throw tool_error(in_.name() + ": the NAL unit headers say " + codec_name(other_codec(codec_)) + ", not " +
                         codec_name(codec_) + " (check --codec)");
    }
    return got;
}

bool au_reader::next(au_view &au) {
    for (;;) {
        if (splitter_.next_view(au.data, au.size)) {
            ++frames_;
            return true;
        }
        // Looked at only once no unit is ready; frames_ counts those handed out, so it is the
        // failing unit's number from 0.
        if (splitter_.error() == au_splitter::fault::too_large) {
            throw tool_error(in_.name() + ": access unit " + std::to_string(frames_) + " is longer than " +
                             std::to_string(MAX_AU) + " bytes");
        }
        // Tested after the splitter, or the units released by finish would be lost.
        if (eof_) return false;
        const std::size_t n = started_ ? in_.read(chunk_.data(), chunk_.size()) : read_first_chunk();
        started_ = true;
        bytes_ += n;
        if (n == 0) {
            eof_ = true;
            splitter_.finish();
            if (!splitter_.saw_start_code()) throw tool_error(in_.name() + ": no start code (00 00 01) found");
        } else {
            splitter_.feed(chunk_.data(), n);
        }
    }
}

read_summary au_reader::summary() const {
    return {frames_, bytes_, splitter_.leading_bytes(), splitter_.ends_mid_unit()};
}

void check_summary(const read_summary &s, const std::string &name, bool quiet) {
    if (s.leading_bytes > 0 && !quiet) {
        std::fprintf(stderr, "sorvel: warning: %s: skipped %llu bytes ahead of the first start code\n", name.c_str(),
                     static_cast<unsigned long long>(s.leading_bytes));
    }
    // quiet does not silence this one. Units are numbered from 0: after 10 frames it names unit 9.
    if (s.ends_mid_unit) {
        throw tool_error(name + ": the stream ends in the middle of access unit " +
                         std::to_string(s.frames == 0 ? 0 : s.frames - 1) + " (cut short?)");
    }
}

} // namespace sorvel::tool
