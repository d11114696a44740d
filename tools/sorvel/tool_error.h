// The tool's errors: tool_error, and usage_error for arguments that cannot
// make a run (exit code 2).
#ifndef SORVEL_TOOL_TOOL_ERROR_H
#define SORVEL_TOOL_TOOL_ERROR_H

#include <stdexcept>

namespace sorvel::tool {

// A failure the user has to hear about; main() prints it and exits with 1.
struct tool_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Arguments that cannot make a run, whatever the input holds (or, like a
// codec nothing tells, that only arguments can mend): exit code 2, as for
// the parser's own errors.
struct usage_error : tool_error {
    using tool_error::tool_error;
};

} // namespace sorvel::tool

#endif
