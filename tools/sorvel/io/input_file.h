// An input of the tool: a file or standard input, read in chunks, its
// first bytes peeked at; a pipe is never waited on past a stop.
#ifndef SORVEL_TOOL_IO_INPUT_FILE_H
#define SORVEL_TOOL_IO_INPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tool_error.h"

namespace sorvel::tool {

// scheme://...: read by libavformat alone.
inline bool is_url(const std::string &path) {
    const std::size_t sep = path.find("://");
    if (sep == std::string::npos || sep == 0) return false;
    for (std::size_t i = 0; i < sep; ++i) {
        const char c = path[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && (i == 0 || !other)) return false;
    }
    return true;
}

class input_stream {
public:
    explicit input_stream(const std::string &path); // "-": standard input
    ~input_stream();
    input_stream(const input_stream &) = delete;
    input_stream &operator=(const input_stream &) = delete;

    // Up to `size` bytes; 0 at the end, or when the run is to stop while a
    // pipe or a device has nothing (stopped() then says so). Read errors throw.
    std::size_t read(std::uint8_t *data, std::size_t size) {
        if (ahead_pos_ < ahead_.size()) return read_ahead(data, size);
        return read_fd(data, size);
    }
    // The first `size` bytes (fewer at the end, or at a stop), read ahead and
    // handed out again by read(): what tells the input's format, from a pipe
    // too. A pipe is not waited on once `enough` says what came is enough.
    // Only before the first read().
    const std::vector<std::uint8_t> &peek(std::size_t size,
                                          const std::function<bool(const std::vector<std::uint8_t> &)> &enough = {});
    // After ready(): what is there, without asking whether the run is to stop.
    std::size_t read_at_hand(std::uint8_t *data, std::size_t size);
    // The last read returned 0 for a stop, not at the end of the input.
    bool stopped() const { return stopped_; }
    // A read would not wait: data is there, or the end (a regular file always).
    bool ready() const;
    // Bytes peeked at that read() has not handed out yet.
    bool peeked() const { return ahead_pos_ < ahead_.size(); }
    // A regular file: a read never waits, and a stop does not cut it short.
    bool regular() const { return regular_; }
    // Size of a regular file, 0 when unknown.
    std::uint64_t size() const { return size_; }
    const std::string &name() const { return name_; }
    // "-" for standard input, else the path.
    const std::string &path() const { return path_; }

private:
    std::size_t read_fd(std::uint8_t *data, std::size_t size);
    std::size_t read_ahead(std::uint8_t *data, std::size_t size);

    int fd_ = -1;
    bool own_ = false;
    bool regular_ = false;
    bool stopped_ = false;
    std::uint64_t size_ = 0;
    std::string name_;
    std::string path_;
    std::vector<std::uint8_t> ahead_;
    std::size_t ahead_pos_ = 0;
};

} // namespace sorvel::tool

#endif
