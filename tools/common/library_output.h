// The library prints its fixed messages on standard output, file descriptor
// 1. This is the one way the tool, the tests, the fuzzers and the benchmark
// keep them apart from data: while an instance lives, descriptor 1 is an
// unnamed temporary file (or /dev/null), and what the library printed is
// taken from there. A file, unlike a pipe, can never fill up and block the
// library in the middle of a frame, and nothing printed is lost or reordered.
#ifndef SORVEL_TOOLS_LIBRARY_OUTPUT_H
#define SORVEL_TOOLS_LIBRARY_OUTPUT_H

#include <string>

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
    // empty in discard mode.
    std::string take();

private:
    int saved_ = -1;
    int sink_ = -1;
    bool keep_ = true;
};

} // namespace sorvel::tool

#endif
