#include "io/input_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/descriptors.h"
#include "run/run_control.h"

namespace sorvel::tool {

namespace {
// How long a read of a pipe or a device waits before it asks again whether
// the run is to stop: a signal may come just before the read begins, and the
// clock of --duration sends none.
constexpr int POLL_MS = 100;
} // namespace

input_stream::input_stream(const std::string &path) : name_(path), path_(path) {
    struct stat st {};
    if (path == "-") {
        refuse_closed(path, false);
        // A stream typed on a terminal is never what was meant.
        if (::isatty(STDIN_FILENO) != 0)
            throw usage_error("standard input is a terminal: pipe a stream in or give a file");
        fd_ = STDIN_FILENO;
        name_ = "standard input";
        regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
        return;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail_errno("cannot open", path);
    own_ = true;
    if (::fstat(fd_, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            ::close(fd_);
            fd_ = -1;
            throw tool_error("cannot read '" + path + "': it is a directory");
        }
        if (S_ISREG(st.st_mode)) {
            regular_ = true;
            size_ = static_cast<std::uint64_t>(st.st_size);
        }
    }
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

input_stream::~input_stream() {
    if (own_ && fd_ >= 0) ::close(fd_);
}

const std::vector<std::uint8_t> &
input_stream::peek(std::size_t size, const std::function<bool(const std::vector<std::uint8_t> &)> &enough) {
    // Pipes hand out little at a time: gather what was asked for, or what
    // the caller finds enough.
    std::size_t got = ahead_.size();
    ahead_.resize(size);
    while (got < size) {
        const std::size_t n = read_fd(ahead_.data() + got, size - got);
        if (n == 0) break;
        got += n;
        if (!regular_ && enough) {
            ahead_.resize(got);
            if (enough(ahead_)) break;
            ahead_.resize(size);
        }
    }
    ahead_.resize(got);
    return ahead_;
}

std::size_t input_stream::read_ahead(std::uint8_t *data, std::size_t size) {
    const std::size_t n = std::min(size, ahead_.size() - ahead_pos_);
    std::memcpy(data, ahead_.data() + ahead_pos_, n);
    ahead_pos_ += n;
    if (ahead_pos_ == ahead_.size()) {
        ahead_.clear();
        ahead_.shrink_to_fit();
        ahead_pos_ = 0;
    }
    return n;
}

std::size_t input_stream::read_fd(std::uint8_t *data, std::size_t size) {
    stopped_ = false;
    for (;;) {
        if (!regular_) {
            // A pipe, a terminal, a device: it may have nothing for ever.
            if (stop_requested()) {
                stopped_ = true;
                return 0;
            }
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, POLL_MS);
            if (r == 0 || (r < 0 && errno == EINTR)) continue;
        }
        const ssize_t n = ::read(fd_, data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR && errno != EAGAIN) fail_errno("cannot read", name_);
    }
}

std::size_t input_stream::read_at_hand(std::uint8_t *data, std::size_t size) {
    stopped_ = false;
    if (ahead_pos_ < ahead_.size()) return read_ahead(data, size);
    for (;;) {
        const ssize_t n = ::read(fd_, data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EAGAIN) return 0; // taken by another reader of the same pipe
        if (errno != EINTR) fail_errno("cannot read", name_);
    }
}

bool input_stream::ready() const {
    if (regular_ || ahead_pos_ < ahead_.size()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

} // namespace sorvel::tool
