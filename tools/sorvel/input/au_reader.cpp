#include "input/au_reader.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "run/progress.h"
#include "run/run_control.h"
#include "tool_error.h"

namespace sorvel::tool {

namespace {
constexpr std::size_t CHUNK = std::size_t{1} << 17; // stays in cache between read and scan
// The library counts frame bytes in 32 bits.
constexpr std::size_t MAX_AU = std::size_t{1} << 30;
// Enough of the stream's start to judge its codec by the NAL unit headers.
constexpr std::size_t CODEC_CHECK_BYTES = std::size_t{1} << 16;
// ... or its first units, as many as the check reads, and one to end them.
constexpr std::size_t CODEC_CHECK_UNITS = 64;
constexpr std::size_t PAGE = 4096;

std::uint8_t *page_block(std::size_t size) {
    void *p = std::aligned_alloc(PAGE, size);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<std::uint8_t *>(p);
}
} // namespace

void au_reader::page_block_free::operator()(std::uint8_t *p) const { std::free(p); }

au_reader::au_reader(input_stream &in, codec_id codec, const reader_options &opt)
    : in_(in), codec_(codec), opt_(opt), splitter_(codec, MAX_AU), chunk_(page_block(CHUNK)) {}

// Pipes hand out little at a time: gather enough for the codec check, which
// reads the first NAL unit headers; a live pipe is not waited on for more.
std::size_t au_reader::read_first_chunk() {
    std::size_t got = 0, start_codes = 0;
    while (got < CODEC_CHECK_BYTES && start_codes <= CODEC_CHECK_UNITS) {
        const std::size_t n = in_.read(chunk_.get() + got, CHUNK - got);
        if (n == 0) break; // the end, or a stop
        for (std::size_t i = got < 2 ? 2 : got; i < got + n; ++i) {
            if (chunk_[i] == 1 && chunk_[i - 1] == 0 && chunk_[i - 2] == 0) ++start_codes;
        }
        got += n;
    }
    if (headers_suggest_other_codec(chunk_.get(), got, codec_)) {
        if (opt_.force_codec) {
            if (!opt_.quiet) {
                message("sorvel: warning: %s: the NAL unit headers say %s; read as %s (--force-codec)",
                        in_.name().c_str(), codec_name(other_codec(codec_)), codec_name(codec_));
            }
            return got;
        }
        throw tool_error(in_.name() + ": the NAL unit headers say " + codec_name(other_codec(codec_)) + ", not " +
                         codec_name(codec_) + " (check --codec)");
    }
    return got;
}

std::uint64_t au_reader::held() const { return bytes_ - splitter_.leading_bytes() - handed_; }

bool au_reader::next(au_view &au) {
    // Asked once per access unit. A regular file is there to be read on: the
    // command stops where it likes, and mux's other inputs follow its main one.
    if (!stopping_ && !in_.regular() && stop_requested()) stopping_ = true;
    if (tail_.size > 0) {
        au = tail_;
        tail_ = au_view{};
        ++frames_;
        handed_ += au.size;
        return true;
    }
    for (;;) {
        if (done_) return false;
        if (splitter_.next_view(au.data, au.size)) {
            au.incomplete = eof_ && splitter_.ready() == 0 && splitter_.ends_mid_unit();
            // Stopped, an input that ended as well gives its last access unit
            // only when whole: a stop never hands out one cut short.
            if (au.incomplete && stopping_) return drop_in_flight();
            if (au.incomplete && !opt_.strict) split_off_tail(au);
            ++frames_;
            handed_ += au.size;
            return true;
        }
        if (splitter_.error() == au_splitter::fault::too_large) {
            throw tool_error(in_.name() + ": access unit " + std::to_string(frames_) + " is longer than " +
                             std::to_string(MAX_AU) + " bytes");
        }
        if (eof_) return false;
        std::size_t n = 0;
        // Bytes peeked at to tell the input's format were read before any stop.
        if (stopping_ && started_ && !in_.peeked()) {
            if (!splitter_.saw_start_code() || held() == 0) return false;
            // What is at hand may finish the access unit coming in (and
            // more); it is read once, and nothing is waited for. Then the
            // unit read in part may still tell that the access unit before it
            // is over; the one it opens is dropped.
            if (!read_at_stop_ && in_.ready()) {
                read_at_stop_ = true;
                n = in_.read_at_hand(chunk_.get(), CHUNK);
                bytes_ += n;
            } else if (!settled_) {
                read_at_stop_ = settled_ = true;
                splitter_.stop();
                continue;
            } else {
                return drop_in_flight();
            }
        } else {
            n = started_ ? in_.read(chunk_.get(), CHUNK) : read_first_chunk();
            started_ = true;
            bytes_ += n;
            if (in_.stopped()) {
                stopping_ = true;
                if (n == 0) continue;
            }
        }
        if (n == 0) {
            eof_ = true;
            splitter_.finish();
            if (!splitter_.saw_start_code() && !stopping_) {
                throw tool_error(in_.name() + ": no start code (00 00 01) found");
            }
        } else {
            splitter_.feed(chunk_.get(), n);
        }
    }
}

// The bytes held past the last access unit handed out are the one that was
// coming in at the stop, its end unknown: not handed out.
bool au_reader::drop_in_flight() {
    done_ = true;
    dropped_ = true;
    dropped_at_stop(in_.name(), frames_);
    return false;
}

// The splitter keeps a unit too short to tell its type with the access unit
// it follows; when that one has a picture, only the unit is incomplete.
void au_reader::split_off_tail(au_view &au) {
    const std::size_t whole = whole_ahead_of_cut_unit(codec_, au.data, au.size);
    if (whole == 0) return;
    tail_ = {au.data + whole, au.size - whole, true};
    au.size = whole;
    au.incomplete = false;
}

read_summary au_reader::summary() const {
    return {frames_, bytes_, splitter_.leading_bytes(), splitter_.ends_mid_unit() && !dropped_, stopping_};
}

} // namespace sorvel::tool
