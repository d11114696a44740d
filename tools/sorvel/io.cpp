#include "io.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "av_module.h"
#include "run_control.h"

namespace sorvel::tool {

namespace {

constexpr std::size_t OUT_BUFFER = std::size_t{1} << 20;
// How long a read of a pipe or a device waits before it asks again whether
// the run is to stop: a signal may come just before the read begins, and the
// clock of --duration sends none.
constexpr int POLL_MS = 100;

[[noreturn]] void fail_errno(const std::string &what, const std::string &path) {
    throw tool_error(what + " '" + path + "': " + std::strerror(errno));
}

bool closed_at_start[3] = {false, false, false};
bool sync_outputs = true;

// "-" on a standard descriptor that was closed: /dev/null stands in for it,
// and reading or writing that would look like a run that went well.
void refuse_closed(const std::string &path, bool output) {
    if (path != "-") return;
    if (output && closed_at_start[STDOUT_FILENO])
        throw tool_error("standard output is closed: redirect it (> FILE) or give a file");
    if (!output && closed_at_start[STDIN_FILENO])
        throw tool_error("standard input is closed: pipe a stream in or give a file");
}

} // namespace

void guard_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number, so this one: else the first file opened,
        // or the library's message catcher, would take it.
        const int got = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (got >= 0 && got != fd) ::close(got);
        closed_at_start[fd] = true;
    }
}

void set_sync_outputs(bool on) { sync_outputs = on; }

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

namespace {
int data_fd = -1;
} // namespace

int data_stdout() { return data_fd >= 0 ? data_fd : STDOUT_FILENO; }

void set_data_stdout(int fd) { data_fd = fd; }

namespace {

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

std::string percent_decoded(const std::string &s) {
    const auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The local files an input name may open. A URL is read by libavformat,
// whose file protocol takes what follows "file:" as it stands (file:///a
// and file://a alike are /a); a later FFmpeg may decode %XX there, so that
// reading counts too. Other URLs are no local files.
std::vector<std::string> local_names(const std::string &input) {
    std::vector<std::string> names;
    const bool url = is_url(input);
    if (!url) names.push_back(input);
    // file:NAME without "//" is a file of that name to the tool; should it
    // not exist, libavformat would find NAME.
    if (input.rfind("file:", 0) == 0 && (url || ::access(input.c_str(), F_OK) != 0)) {
        const std::string rest = input.substr(5);
        names.push_back(rest);
        const std::string decoded = percent_decoded(rest);
        if (decoded != rest) names.push_back(decoded);
    }
    return names;
}

// A path as a file: device and inode when it exists, else where it would be.
struct file_place {
    std::string name;
    bool standard = false; // "-"
    bool exists = false, regular = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path; // when it does not exist: absolute, links of its directories resolved
};

file_place place_of(const std::string &path, bool output) {
    file_place p;
    struct stat st {};
    p.standard = path == "-";
    p.name = p.standard ? (output ? "standard output" : "standard input") : path;
    refuse_closed(path, output);
    const int rc = path == "-" ? ::fstat(output ? data_stdout() : STDIN_FILENO, &st) : ::stat(path.c_str(), &st);
    if (rc == 0) {
        p.exists = true;
        p.regular = S_ISREG(st.st_mode);
        p.dev = st.st_dev;
        p.ino = st.st_ino;
        return p;
    }
    // A dangling link is written through, so it stands for its target.
    const std::string target = output ? through_links(path) : path;
    std::error_code ec;
    const auto abs = std::filesystem::absolute(target, ec);
    p.path = ec ? target : std::filesystem::weakly_canonical(abs, ec).string();
    if (ec) p.path = abs.lexically_normal().string();
    return p;
}

std::string quoted(const file_place &p) { return p.standard ? p.name : "'" + p.name + "'"; }

bool same_file(const file_place &a, const file_place &b) {
    if (a.exists != b.exists) return false;
    if (!a.exists) return a.path == b.path;
    return a.regular && b.regular && a.dev == b.dev && a.ino == b.ino;
}

bool ask_overwrite(const std::string &path) {
    std::fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", path.c_str());
    std::fflush(stderr);
    std::string answer;
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR && !stop_requested()) continue;
        if (n <= 0) {
            std::fputc('\n', stderr); // end of input or Ctrl-C: no
            return false;
        }
        if (c == '\n') break;
        answer += c;
    }
    const auto first = answer.find_first_not_of(" \t");
    return first != std::string::npos && (answer[first] == 'y' || answer[first] == 'Y');
}

} // namespace

void refuse_terminal_output(const std::string &path) {
    if (path == "-" && ::isatty(data_stdout()) != 0) {
        throw usage_error("standard output is a terminal: redirect it (> FILE) or pipe it on");
    }
}

void check_outputs(const std::vector<std::string> &inputs, const std::vector<std::string> &outputs,
                   overwrite_rule rule) {
    std::vector<file_place> ins, outs;
    bool stdin_read = false;
    for (const auto &path : inputs) {
        if (path.empty()) continue;
        stdin_read = stdin_read || path == "-";
        for (const auto &name : local_names(path)) {
            ins.push_back(place_of(name, false));
            if (name != path) ins.back().name = path; // the URL, as given
        }
    }
    for (const auto &path : outputs) {
        if (!path.empty()) outs.push_back(place_of(path, true));
    }
    for (std::size_t i = 0; i < outs.size(); ++i) {
        for (const auto &in : ins) {
            if (in.exists && same_file(outs[i], in)) {
                throw tool_error(quoted(outs[i]) + " is the input " + quoted(in) + ": an output cannot replace it");
            }
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (same_file(outs[i], outs[j])) {
                throw tool_error(quoted(outs[j]) + " and " + quoted(outs[i]) +
                                 " are one file: give each output its own");
            }
        }
    }
    const bool can_ask = !stdin_read && ::isatty(STDIN_FILENO) != 0 && ::isatty(STDERR_FILENO) != 0;
    for (const auto &out : outs) {
        if (!out.regular || out.standard || rule == overwrite_rule::always) continue;
        if (rule == overwrite_rule::never) throw tool_error("'" + out.name + "' already exists (-n)");
        if (!can_ask) throw tool_error("'" + out.name + "' already exists; -y overwrites it");
        if (!ask_overwrite(out.name)) throw tool_error("'" + out.name + "' already exists; not overwritten");
    }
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
    // before its first bytes leaves the old file.
    temp_ = templ;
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
