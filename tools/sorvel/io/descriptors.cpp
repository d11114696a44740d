#include "io/descriptors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace sorvel::tool {

namespace {
bool closed_at_start[3] = {false, false, false};
int data_fd = -1;
} // namespace

void fail_errno(const std::string &what, const std::string &path) {
    throw tool_error(what + " '" + path + "': " + std::strerror(errno));
}

// "-" on a standard descriptor that was closed: /dev/null stands in for it,
// and reading or writing that would look like a run that went well.
void refuse_closed(const std::string &path, bool output) {
    if (path != "-") return;
    if (output && closed_at_start[STDOUT_FILENO])
        throw tool_error("standard output is closed: redirect it (> FILE) or give a file");
    if (!output && closed_at_start[STDIN_FILENO])
        throw tool_error("standard input is closed: pipe a stream in or give a file");
}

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

int data_stdout() { return data_fd >= 0 ? data_fd : STDOUT_FILENO; }

void set_data_stdout(int fd) { data_fd = fd; }

void refuse_terminal_output(const std::string &path) {
    if (path == "-" && ::isatty(data_stdout()) != 0) {
        throw usage_error("standard output is a terminal: redirect it (> FILE) or pipe it on");
    }
}

} // namespace sorvel::tool
