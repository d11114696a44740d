#include "library_output.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace sorvel::tool {

namespace {

int temporary_file() {
#ifdef MFD_CLOEXEC
    // In memory: nothing to write back, and no writable TMPDIR needed.
    const int mem = ::memfd_create("sorvel-messages", MFD_CLOEXEC);
    if (mem >= 0) return mem;
#endif
    const char *dir = std::getenv("TMPDIR");
    std::string templ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/sorvel-messages.XXXXXX";
    const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(templ.c_str()); // unnamed: gone with the process
    return fd;
}

} // namespace

library_output::library_output(mode m) : keep_(m == mode::keep) {
    std::fflush(stdout);
    sink_ = keep_ ? temporary_file() : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink_ < 0) return;
    const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0 || ::dup2(sink_, STDOUT_FILENO) < 0) {
        if (saved >= 0) ::close(saved);
        ::close(sink_);
        sink_ = -1;
        return;
    }
    saved_ = saved;
    if (!keep_) return;
    // Asking the file after every call whether it grew would cost a system
    // call a frame (some 30 % of a split of small frames); stdio's stdout
    // turned to a stream of our own keeps the text in memory instead. Only
    // writes straight to descriptor 1, which the library never makes, land
    // in the file.
    cookie_io_functions_t io{};
    io.write = catch_write;
    catching_ = ::fopencookie(this, "w", io);
    if (catching_ == nullptr) return; // then take() asks the file each time
    std::setvbuf(catching_, nullptr, _IOFBF, BUFSIZ);
    saved_stdout_ = stdout;
    stdout = catching_; // glibc's stdout is a variable callers may set
}

library_output::~library_output() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    if (catching_ != nullptr) {
        stdout = saved_stdout_;
        std::fclose(catching_);
    }
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(sink_);
}

ssize_t library_output::catch_write(void *self, const char *data, std::size_t size) {
    auto *me = static_cast<library_output *>(self);
    const std::lock_guard<std::mutex> hold(me->lock_);
    me->caught_.append(data, size);
    me->printed_.store(true, std::memory_order_release);
    return static_cast<ssize_t>(size);
}

std::string library_output::take() {
    if (catching_ != nullptr) {
        // What was printed is in the stream's buffer or went to catch_write:
        // when neither, not even fflush's lock is taken.
        if (__fpending(stdout) > 0) std::fflush(stdout);
        if (!printed_.load(std::memory_order_acquire)) return {};
        const std::lock_guard<std::mutex> hold(lock_);
        printed_.store(false, std::memory_order_relaxed);
        return std::exchange(caught_, std::string());
    }
    std::fflush(stdout);
    if (!keep_ || saved_ < 0) return {};
    // Descriptor 1 shares the file's offset: it says how much was written.
    const off_t end = ::lseek(sink_, 0, SEEK_CUR);
    if (end <= 0) return {};
    std::string text(static_cast<std::size_t>(end), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::pread(sink_, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (::ftruncate(sink_, 0) == 0) ::lseek(sink_, 0, SEEK_SET);
    return text;
}

namespace {

// catch_library_output's state.

std::mutex call_lock;
// stdout as it was when the last call began; read by other threads.
std::atomic<FILE *> real_stdout{nullptr};
std::string *caught = nullptr;
thread_local bool in_call = false;

ssize_t catch_call_write(void *, const char *data, size_t size) {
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
        io.write = catch_call_write;
        FILE *f = fopencookie(nullptr, "w", io);
        // Unbuffered: each fputs reaches catch_call_write inside the call.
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

std::vector<std::string> split_messages(const std::string &printed) {
    std::vector<std::string> out;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    std::size_t pos = 0;
    while (pos < printed.size()) {
        std::size_t end = printed.find('\n', pos);
        if (end == std::string::npos) end = printed.size();
        std::size_t b = pos, e = end;
        while (b < e && blank(printed[b])) ++b;
        while (e > b && blank(printed[e - 1])) --e;
        if (e > b) out.push_back(printed.substr(b, e - b));
        pos = end + 1;
    }
    return out;
}

} // namespace sorvel::tool
