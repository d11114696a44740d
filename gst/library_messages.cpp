#include "library_messages.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace sorvel::gst {

namespace {

std::mutex call_lock;
// stdout as it was when the last call began; read by other threads.
std::atomic<FILE *> real_stdout{nullptr};
std::string *caught = nullptr;
thread_local bool in_call = false;

ssize_t catch_write(void *, const char *data, size_t size) {
    if (in_call) {
        caught->append(data, size);
    } else if (FILE *out = real_stdout.load()) {
        // Another thread's text, printed while a call runs: it goes out.
        std::fwrite(data, 1, size, out);
        std::fflush(out);
    }
    return static_cast<ssize_t>(size);
}

FILE *catching_stream() {
    static FILE *stream = [] {
        cookie_io_functions_t io{};
        io.write = catch_write;
        FILE *f = fopencookie(nullptr, "w", io);
        // Unbuffered: each fputs reaches catch_write inside the call.
        if (f != nullptr) std::setvbuf(f, nullptr, _IONBF, 0);
        return f;
    }();
    return stream;
}

} // namespace

std::string catch_library_output(const std::function<void()> &call) {
    std::string text;
    std::lock_guard<std::mutex> lock(call_lock);
    FILE *stream = catching_stream();
    if (stream == nullptr) {
        call(); // no stream could be made: the messages go where stdout goes
        return text;
    }
    FILE *saved = stdout;
    real_stdout.store(saved);
    caught = &text;
    in_call = true;
    stdout = stream; // glibc's stdout is a variable callers may set
    call();
    stdout = saved;
    in_call = false;
    caught = nullptr;
    return text;
}

} // namespace sorvel::gst
