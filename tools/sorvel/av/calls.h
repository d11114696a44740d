// What the tool hands the libavformat module and gets back from it, timed
// for --max-stall (run/run_control.h): each call into a source or a sink the
// module made, less the tool's own I/O the module calls back into.
#ifndef SORVEL_TOOL_MODULE_CALLS_H
#define SORVEL_TOOL_MODULE_CALLS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "endpoints.h"
#include "io/output_file.h"

namespace sorvel::tool {

// Opens a source through the module; `live`: a URL or a pipe.
std::unique_ptr<au_source> open_module_source(const std::function<std::unique_ptr<au_source>()> &open,
                                              const std::string &name, bool live);
// A pipe read for the module: the tool's own I/O.
std::function<std::size_t(std::uint8_t *, std::size_t)>
tool_read(std::function<std::size_t(std::uint8_t *, std::size_t)> read);
// The module's sink, and the file it writes into.
std::unique_ptr<au_sink> guard_sink(std::unique_ptr<au_sink> sink, bool live);
std::unique_ptr<file_output> tool_output(std::unique_ptr<file_output> out);

} // namespace sorvel::tool

#endif
