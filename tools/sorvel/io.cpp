#include "io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run_control.h"

namespace sorvel::tool {

namespace {

constexpr std::size_t OUT_BUFFER = std::size_t{1} << 20;
constexpr std::size_t DIRECT_WRITE = std::size_t{1} << 18;
// How long a read of a pipe or a device waits before it asks again whether
// the run is to stop: a signal may come just before the read begins, and the
// clock of --duration sends none.
constexpr int POLL_MS = 100;

[[noreturn]] void fail_errno(const std::string &what, const std::string &path) {
    throw tool_error(what + " '" + path + "': " + std::strerror(errno));
}

} // namespace

input_stream::input_stream(const std::string &path) : name_(path), path_(path) {
    struct stat st {};
    if (path == "-") {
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

int data_stdout() {
    static int fd = -1; // the tool's one process-wide redirection
    if (fd >= 0) return fd;
    std::fflush(stdout);
    fd = ::dup(STDOUT_FILENO);
    if (fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) throw tool_error("cannot set up standard output");
    return fd;
}

output_stream::output_stream(const std::string &path) : path_(path) {
    buf_.reserve(OUT_BUFFER);
    if (path == "-") {
        is_stdout_ = true;
        fd_ = data_stdout();
        path_ = "standard output";
        return;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A device or a pipe (/dev/null, a fifo) cannot be replaced by a
        // rename: write to it directly.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) fail_errno("cannot open", path);
        return;
    }
    const auto slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) throw tool_error("cannot write '" + path + "': not a file name");
    std::string templ = dir + "." + base + ".XXXXXX";
    fd_ = ::mkstemp(templ.data());
    if (fd_ < 0) fail_errno("cannot create a file next to", path);
    temp_ = templ;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
}

output_stream::~output_stream() {
    if (is_stdout_) {
        if (!committed_) {
            try {
                flush();
            } catch (const tool_error &) {
            }
        }
        return;
    }
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void output_stream::write_all(const std::uint8_t *data, std::size_t size) {
    std::size_t done = 0;
    while (done < size && !closed_) {
        const ssize_t n = ::write(fd_, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE || errno == ECONNRESET) {
                // The reader went away (`| head`): what it took is all it
                // gets; the run stops and finishes the other outputs.
                closed_ = true;
                written_ -= size - done;
                output_closed(path_);
                break;
            }
            fail_errno("cannot write", path_);
        }
        done += static_cast<std::size_t>(n);
    }
}

void output_stream::flush() {
    write_all(buf_.data(), buf_.size());
    buf_.clear();
}

void output_stream::write(const std::uint8_t *data, std::size_t size) {
    if (buf_.size() + size > OUT_BUFFER || size >= DIRECT_WRITE) flush();
    if (closed_) return;
    written_ += size;
    // Blocks this large go out as they are: copying them into the buffer
    // first would cost about as much as the write.
    if (size >= DIRECT_WRITE) {
        write_all(data, size);
        return;
    }
    buf_.insert(buf_.end(), data, data + size);
}

void output_stream::commit() {
    if (committed_) return;
    flush();
    committed_ = true;
    if (is_stdout_) return;
    const int fd = fd_;
    fd_ = -1;
    if (temp_.empty()) {
        if (::close(fd) != 0) fail_errno("cannot write", path_);
        return;
    }
    if (::close(fd) != 0) {
        ::unlink(temp_.c_str());
        fail_errno("cannot write", path_);
    }
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp_.c_str());
        errno = e;
        fail_errno("cannot rename the finished output to", path_);
    }
}

} // namespace sorvel::tool
