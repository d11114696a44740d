/*
 * Predicts from state kept between calls whether a call grows, refetches or shrinks the buffers:
 * which are present, the frame bytes each was sized for, and the largest frame in the current
 * window of 64 calls. next_call() advances the window and returns a plan but leaves the buffers
 * alone; settle() then applies that plan with the heap's answer, so the two must alternate.
 */
#include "buffer_model.h"

#include <algorithm>

#include "sorvel.h"

namespace sorvel::reference {

namespace {

constexpr std::size_t DEFAULT = MAXMIXSIZE;
constexpr int WINDOW = 64;
constexpr std::size_t FACTOR = 2;
constexpr std::size_t EMBEDDED_SLACK = 16;

std::size_t spare_for(std::size_t frame) { return frame / 8; }

} // namespace

buffer_model::buffer_model() {
    std::fill(std::begin(present_), std::end(present_), true);
    std::fill(std::begin(frames_), std::end(frames_), DEFAULT);
}

std::size_t buffer_model::block_bytes(int buffer) const {
    return buffer == EMBEDDED ? 2 * frames_[buffer] + EMBEDDED_SLACK : frames_[buffer];
}

int buffer_model::held() const { return static_cast<int>(std::count(std::begin(present_), std::end(present_), true)); }

buffer_model::plan buffer_model::next_call(std::int32_t frame_size) {
    const std::size_t size = frame_size > 0 ? static_cast<std::size_t>(frame_size) : 0;
    window_peak_ = std::max(window_peak_, size);
    const std::size_t peak = window_peak_;
    // The 64th call closes the window whatever plan comes out of it, so a growth on that call uses
    // up the chance to shrink.
    const bool window_done = ++window_calls_ == WINDOW;
    if (window_done) {
        window_calls_ = 0;
        window_peak_ = 0;
    }
    bool all = true;
    std::size_t capacity = SIZE_MAX;
    for (int b = 0; b < BUFFERS; ++b) {
        all = all && present_[b];
        capacity = std::min(capacity, frames_[b]);
    }

    plan p;
    if (size > DEFAULT && (!all || size > capacity)) {
        p.what = kind::growth;
        p.obtains = {0, 1, 2, 3};
        p.frame_bytes = size;
        p.spare = spare_for(size);
    } else if (!all) {
        p.what = kind::recovery;
        for (int b = 0; b < BUFFERS; ++b)
            if (!present_[b]) p.obtains.push_back(b);
        p.frame_bytes = DEFAULT;
    } else if (window_done && capacity > FACTOR * std::max(peak, DEFAULT)) {
        p.what = kind::shrink;
        p.obtains = {0, 1, 2, 3};
        p.frame_bytes = std::max(peak, DEFAULT);
        p.spare = p.frame_bytes > DEFAULT ? spare_for(p.frame_bytes) : 0;
    }
    return p;
}

bool buffer_model::settle(const plan &p, int refused) {
    const bool fails = refused >= 1 && static_cast<std::size_t>(refused) <= p.obtains.size();
    if (p.what == kind::shrink && fails) return false;
    for (std::size_t k = 0; k < p.obtains.size(); ++k) {
        const int b = p.obtains[k];
        // Only the refused buffer goes missing; those after it are still obtained. With obtains
        // {0, 1, 2, 3} and refused 2, buffer 1 is lost, and the next call refetches just that one
        // unless its frame exceeds DEFAULT.
        present_[b] = !(fails && k + 1 == static_cast<std::size_t>(refused));
        frames_[b] = p.frame_bytes + p.spare;
    }
    return fails && p.required();
}

} // namespace sorvel::reference
