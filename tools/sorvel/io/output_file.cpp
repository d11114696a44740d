#include "io/output_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/descriptors.h"
#include "run/run_control.h"

namespace sorvel::tool {

namespace {
constexpr std::size_t OUT_BUFFER = std::size_t{1} << 20;
bool sync_outputs = true;
} // namespace

void set_sync_outputs(bool on) { sync_outputs = on; }

// The file a chain of symbolic links ends at (which need not exist); the
// path itself when it is no link.
std::string through_links(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) return path;
        link.resize(static_cast<std::size_t>(n));
        const auto slash = path.find_last_of('/');
        path = link[0] == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
    }
    errno = ELOOP;
    fail_errno("cannot write", path);
}

output_stream::output_stream(const std::string &path, placement where)
    : path_(path), in_place_(where == placement::in_place) {
    buf_.reserve(OUT_BUFFER);
    if (path == "-") {
        refuse_closed(path, true);
        is_stdout_ = true;
        fd_ = data_stdout();
        path_ = "standard output";
        return;
    }
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe (/dev/null, a fifo) cannot be replaced by a
        // rename: write to it directly.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) fail_errno("cannot open", path);
        return;
    }
    // Through a link, as cp and FFmpeg write: the link stays, its target is
    // what is replaced (in the target's directory, for the rename).
    target_ = through_links(path);
    const auto slash = target_.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    if (base.empty()) throw tool_error("cannot write '" + path + "': not a file name");
    std::string templ = dir + "." + base + ".XXXXXX";
    fd_ = ::mkstemp(templ.data());
    if (fd_ < 0) fail_errno("cannot create a file next to", path);
    // In place too the file starts under a temporary name: a run that fails
    // before its first bytes leaves the old file. Nothing from here on may
    // throw (no destructor would remove the file): a move, not a copy.
    temp_ = std::move(templ);
    held_ = hold_temporary(temp_.c_str());
    seekable_ = true;
    if (exists) {
        // What the user had keeps its permissions, and its owner and group
        // where allowed; no set-id bit for an owner or a group not kept.
        mode_t mode = st.st_mode & 07777;
        if (::fchown(fd_, st.st_uid, st.st_gid) != 0) {
            mode &= ~static_cast<mode_t>(S_ISUID);
            if (::fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0) mode &= ~static_cast<mode_t>(S_ISGID);
        }
        ::fchmod(fd_, mode);
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd_, 0666 & ~mask);
    }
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
    if (!committed_ && in_place_ && fd_ >= 0) {
        try {
            flush(); // what a follower has not seen yet
        } catch (const tool_error &) {
        }
    }
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
    release_temporary(held_);
}

void output_stream::place() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) fail_errno("cannot rename the output to", path_);
    temp_.clear();
    release_temporary(held_);
    held_ = -1;
}

void output_stream::sync() {
    // Data on disk before the name: a crash after "outputs complete" must
    // not find an empty file under the final name.
    if (!sync_outputs || !seekable_) return;
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) fail_errno("cannot write", path_);
}

void output_stream::flush() {
    if (buf_.empty()) return;
    if (in_place_ && !temp_.empty()) place();
    std::size_t done = 0;
    while (done < buf_.size() && !closed_) {
        const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE || errno == ECONNRESET) {
                // The reader went away (`| head`): what it took is all it
                // gets; the run stops and finishes the other outputs.
                closed_ = true;
                pos_ -= buf_.size() - done; // a pipe: position and size alike
                end_ = pos_;
                output_closed(path_);
                break;
            }
            fail_errno("cannot write", path_);
        }
        done += static_cast<std::size_t>(n);
    }
    buf_.clear();
}

void output_stream::write(const std::uint8_t *data, std::size_t size) {
    if (buf_.size() + size > OUT_BUFFER) flush();
    if (closed_) return;
    pos_ += size;
    if (pos_ > end_) end_ = pos_;
    if (size >= OUT_BUFFER) {
        buf_.assign(data, data + size);
        flush();
        return;
    }
    buf_.insert(buf_.end(), data, data + size);
}

void output_stream::seek(std::uint64_t pos) {
    if (!seekable_) throw tool_error("cannot seek in '" + path_ + "'");
    flush();
    if (::lseek(fd_, static_cast<off_t>(pos), SEEK_SET) < 0) fail_errno("cannot seek in", path_);
    pos_ = pos;
}

void output_stream::commit() {
    if (committed_) return;
    flush();
    committed_ = true;
    if (is_stdout_) return;
    if (seekable_) {
        try {
            sync();
        } catch (const tool_error &) {
            committed_ = false; // the destructor takes the temporary away
            throw;
        }
    }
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
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp_.c_str());
        errno = e;
        fail_errno("cannot rename the finished output to", path_);
    }
    release_temporary(held_);
    held_ = -1;
    if (sync_outputs) {
        // The rename itself, on disk too.
        const auto slash = target_.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
        const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d >= 0) {
            ::fsync(d);
            ::close(d);
        }
    }
}

} // namespace sorvel::tool
