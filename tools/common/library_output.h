// The library prints its fixed messages through stdio's stdout (say() in
// src/common/log.cpp). This is the one catcher of them in C++, in two forms
// over the same trick (glibc's stdout is a variable: it is pointed at a
// stream of our own while the library may print):
//
// - library_output, for a process whose standard output is its own (the
//   tool, the tests, the fuzzers, the benchmark): while an instance lives,
//   stdio's stdout is a stream whose text stays in memory, and descriptor 1
//   is an unnamed file (in memory where the system allows, else in TMPDIR;
//   or /dev/null) for anything written to it directly; data goes to
//   data_fd(). Memory, unlike a pipe, can never fill up and block the
//   library in the middle of a frame, and nothing printed is lost or
//   reordered.
// - catch_library_output, for a host's process (the GStreamer plugin), whose
//   descriptor 1 belongs to the application and may be the pipeline's own
//   output: it is never redirected, and stdout is turned for one call only.
//
// The Python package has its own (python/sorvel/_messages.py): it runs in an
// interpreter that loads the library alone, without this code.
#ifndef SORVEL_TOOLS_LIBRARY_OUTPUT_H
#define SORVEL_TOOLS_LIBRARY_OUTPUT_H

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace sorvel::tool {

class library_output {
public:
    enum class mode { keep, discard };
    // False from ok() when the descriptors could not be set up; then nothing
    // was changed.
    explicit library_output(mode m = mode::keep);
    ~library_output(); // gives descriptor 1 back
    library_output(const library_output &) = delete;
    library_output &operator=(const library_output &) = delete;

    bool ok() const { return saved_ >= 0; }
    // The real standard output, for data.
    int data_fd() const { return saved_; }
    // Everything printed on standard output since the last call; always
    // empty in discard mode. Asked after every library call, so a call that
    // printed nothing costs no system call.
    std::string take();

private:
    static ssize_t catch_write(void *self, const char *data, std::size_t size);

    int saved_ = -1;
    int sink_ = -1;
    bool keep_ = true;
    // keep: stdout turned to a stream of our own, whose text stays here.
    FILE *catching_ = nullptr;
    FILE *saved_stdout_ = nullptr;
    std::mutex lock_;
    std::string caught_;
    std::atomic<bool> printed_{false};
};

// Runs `call` and returns what it printed on stdout. Calls from all threads
// and instances take turns under one process-wide lock; what another thread
// prints through stdout meanwhile is passed on to the real stdout, so only
// the calling thread's text is caught.
std::string catch_library_output(const std::function<void()> &call);

// The messages in printed text: cut at line ends, blanks and tabs trimmed,
// empty pieces left out. Text caught from one library call is cut there too,
// so a message without a line end stands alone.
std::vector<std::string> split_messages(const std::string &printed);

} // namespace sorvel::tool

#endif
