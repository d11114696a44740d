/*
 * Redraws one status line in place on standard error. update draws at once the first time and then
 * at most every 200 ms; done, which the destructor also calls, wipes the line, and the next update
 * starts a new one.
 */
#include "progress.h"

#include <cstdio>
#include <unistd.h>

namespace sorvel::tool {

namespace {
constexpr auto REDRAW = std::chrono::milliseconds(200);
constexpr int BAR = 30;
} // namespace

progress::progress(bool quiet, std::uint64_t total) : on_(!quiet && ::isatty(STDERR_FILENO) != 0), total_(total) {}

progress::~progress() { done(); }

void progress::update(std::uint64_t bytes, std::uint64_t frames) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < REDRAW) return;
    last_ = now;
    drawn_ = true;
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    if (total_ > 0) {
        // Held at 100% when more bytes come than total_ said. Half the input fills 15 of the 30
        // places.
        const double part = bytes >= total_ ? 1.0 : static_cast<double>(bytes) / static_cast<double>(total_);
        const int fill = static_cast<int>(part * BAR);
        char bar[BAR + 1];
        for (int i = 0; i < BAR; ++i) bar[i] = i < fill ? '#' : '.';
        bar[BAR] = '\0';
        std::fprintf(stderr, "\r[%s] %3d%%  %.1f MiB  %llu frames", bar, static_cast<int>(part * 100.0), mib,
                     static_cast<unsigned long long>(frames));
    } else {
        std::fprintf(stderr, "\r%.1f MiB  %llu frames", mib, static_cast<unsigned long long>(frames));
    }
    std::fflush(stderr);
}

void progress::done() {
    if (!on_ || !drawn_) return;
    // Back to the line's start, then erase to its end.
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

} // namespace sorvel::tool
