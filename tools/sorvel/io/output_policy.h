// Which outputs a run may write, asked before any is opened: not over an
// input, not twice the same file, an existing file only as -y, -n or the
// user's answer says.
#ifndef SORVEL_TOOL_IO_OUTPUT_POLICY_H
#define SORVEL_TOOL_IO_OUTPUT_POLICY_H

#include <string>
#include <vector>

namespace sorvel::tool {

// What becomes of an output file that exists already: -y, -n, or ask.
enum class overwrite_rule { ask, always, never };

// The outputs of a run ("-": standard output) against its inputs ("-":
// standard input; a file: URL is the file libavformat opens for it, other
// URLs are no files), before any output is opened. Refused, whatever the
// rule: an output that is the same file as an input, or as another output
// (links followed; devices and pipes are not files to lose), and "-" for a
// standard descriptor that was closed.
// An existing regular file is replaced only as `rule` says; ask asks on a
// terminal (standard input and standard error are one, and standard input
// is no input) and refuses elsewhere. Throws when refused.
void check_outputs(const std::vector<std::string> &inputs, const std::vector<std::string> &outputs,
                   overwrite_rule rule);

} // namespace sorvel::tool

#endif
