/*
 * Keeps one self-overwriting line on standard error and prints other messages around it. media()
 * notes how far the input's timestamps have come, update() turns the counters into text at a
 * limited rate, and draw() writes it. A file-wide pointer to the line's owner lets message() clear
 * it before printing. With quiet set, or no terminal on standard error, nothing is drawn, but
 * message() still prints.
 */
#include "run/progress.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace sorvel::tool {

namespace {

constexpr auto REDRAW = std::chrono::milliseconds(200);
constexpr double MIB = 1024.0 * 1024.0;

progress *shown = nullptr; // the one progress line on the terminal

std::string size_text(std::uint64_t bytes) {
    char buf[32];
    // Whole KiB below 1 MiB, rounded down: 1535 bytes give 0KiB less than expected by half, that
    // is 1KiB; 1572864 bytes give 1.5MiB.
    if (bytes < (1u << 20)) {
        std::snprintf(buf, sizeof buf, "%lluKiB", static_cast<unsigned long long>(bytes >> 10));
    } else {
        std::snprintf(buf, sizeof buf, "%.1fMiB", static_cast<double>(bytes) / MIB);
    }
    return buf;
}

std::string clock_text(double seconds) {
    const auto s = static_cast<unsigned long long>(seconds < 0 ? 0 : seconds);
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%llu:%02llu", s / 60, s % 60);
    }
    return buf;
}

// A line longer than the terminal wraps, and "\r" then redraws only its end.
std::size_t terminal_width() {
    winsize ws{};
    // The last column stays empty, since filling it can make a terminal wrap.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) return ws.ws_col - 1;
    return 79;
}

} // namespace

void message(const char *format, ...) {
    if (shown != nullptr) shown->clear();
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

progress::progress(bool quiet, std::uint64_t total)
    : on_(!quiet && ::isatty(STDERR_FILENO) != 0), total_(total), start_(std::chrono::steady_clock::now()),
      last_(start_) {
    if (on_) shown = this;
}

progress::~progress() {
    done();
    // Only if still the one shown: a progress constructed later has taken the pointer over.
    if (shown == this) shown = nullptr;
}

// 1:02.34
std::string media_text(double seconds) {
    const double s = seconds < 0 ? 0 : seconds;
    // Cut, not rounded, to agree with the whole seconds from clock_text().
    const auto hundredths = static_cast<long long>(s * 100) % 100;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s.%02lld", clock_text(s).c_str(), hundredths);
    return buf;
}

void progress::media(const au_time &time, rational time_base) {
    if (!on_) return;
    const std::int64_t t = time.dts != NO_TIME ? time.dts : time.pts;
    if (t == NO_TIME || time_base.den == 0) return;
    if (!first_) first_ = t;
    const std::optional<double> s = seconds(t - *first_, time_base);
    // Only the furthest time counts: presentation times can step back in decode order.
    if (s && (!media_ || *s > *media_)) media_ = s;
}

void progress::update(std::uint64_t read, std::uint64_t frames, double fraction) {
    // Stored ahead of both early returns, so that status() has the latest frame count even when no
    // redraw was due.
    bytes_ = read;
    frames_ = frames;
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    // last_ begins at start_, so elapsed is at least 0.2 s below and the divisions by it hold.
    if (now - last_ < REDRAW) return;
    last_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double mib = static_cast<double>(read) / MIB;
    char text[256];
    int n = std::snprintf(text, sizeof text, "frame=%6llu fps=%.0f read=%s rate=%.1fMiB/s elapsed=%s",
                          static_cast<unsigned long long>(frames), static_cast<double>(frames) / elapsed,
                          size_text(read).c_str(), mib / elapsed, clock_text(elapsed).c_str());
    // snprintf returns the length it wanted, so n can exceed the buffer; nothing more is appended
    // then.
    if (media_ && n > 0 && static_cast<std::size_t>(n) < sizeof text) {
        n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), " time=%s speed=%.3gx",
                           media_text(*media_).c_str(), elapsed > 0 ? *media_ / elapsed : 0.0);
    }
    if ((total_ > 0 || fraction >= 0) && n > 0 && static_cast<std::size_t>(n) < sizeof text) {
        double part = fraction;
        if (total_ > 0) part = read >= total_ ? 1.0 : static_cast<double>(read) / static_cast<double>(total_);
        // 30 s for a quarter of the input leaves 30 * 0.75 / 0.25 = 90 s, shown as 1:30.
        const std::string eta = part > 0 ? clock_text(elapsed * (1.0 - part) / part) : "?";
        std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), " %3d%% eta=%s",
                      static_cast<int>(part * 100.0), eta.c_str());
    }
    draw(text);
}

void progress::status(const std::string &what) {
    if (!on_) return;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    draw("frame=" + std::to_string(frames_) + " elapsed=" + clock_text(elapsed) + "  " + what);
    // Holds the next update() off for a full interval, so the status stays readable.
    last_ = std::chrono::steady_clock::now();
}

void progress::draw(const std::string &text) {
    std::fputc('\r', stderr);
    std::fwrite(text.data(), 1, std::min(text.size(), terminal_width()), stderr);
    // Erases what a longer previous line left to the right.
    std::fputs("\033[K", stderr);
    std::fflush(stderr);
    drawn_ = true;
}

void progress::clear() {
    if (!on_ || !drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

void progress::done() { clear(); }

} // namespace sorvel::tool
