// The process's standard descriptors as the tool keeps them: closed ones
// guarded, data for standard output on the descriptor the library's catcher
// left it, binary data kept off a terminal; and a system call's failure as
// the tool reports it.
#ifndef SORVEL_TOOL_IO_DESCRIPTORS_H
#define SORVEL_TOOL_IO_DESCRIPTORS_H

#include <string>

#include "tool_error.h"

namespace sorvel::tool {

// First thing at start-up: a standard descriptor (0, 1, 2) found closed is
// opened on /dev/null, so that no file the tool opens takes its number, and
// remembered, so that "-" on it is refused.
void guard_standard_descriptors();

// "-" for standard input (output: standard output) when that descriptor
// was closed at start-up: refused, as /dev/null stands in for it.
void refuse_closed(const std::string &path, bool output);

// Standard output for data. Descriptor 1 is where the library prints, and
// the tool catches that (cli/library.h): data goes to the descriptor it kept of
// the real standard output, set here (-1: descriptor 1 again).
int data_stdout();
void set_data_stdout(int fd);

// Refuses "-" for binary data (video, pictures) when standard output is a
// terminal: noise there, and it can leave the terminal in any state.
void refuse_terminal_output(const std::string &path);

// Throws tool_error "WHAT 'PATH': strerror(errno)".
[[noreturn]] void fail_errno(const std::string &what, const std::string &path);

} // namespace sorvel::tool

#endif
