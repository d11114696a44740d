#include "library_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace sorvel::tool {

namespace {

int temporary_file() {
    const char *dir = std::getenv("TMPDIR");
    std::string templ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/sorvel-messages.XXXXXX";
    const int fd = ::mkstemp(templ.data());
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
}

library_output::~library_output() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(sink_);
}

std::string library_output::take() {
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

} // namespace sorvel::tool
