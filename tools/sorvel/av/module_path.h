// Where the tool looks for its libavformat module. A module runs inside the
// tool once loaded, so it is looked for only where the tool's own file
// says (beside it in the build tree, its library directory once
// installed) or in the library directory compiled in; never by a relative
// name, which the current directory would decide.
#ifndef SORVEL_TOOL_MODULE_PATH_H
#define SORVEL_TOOL_MODULE_PATH_H

#include <string>
#include <vector>

namespace sorvel::tool {

// The files to try, in order. `exe`: the tool's own file, used only when it
// is an absolute name; `module_dir`: the module's directory, relative to the
// tool's or absolute; `installed_dir`: the absolute one compiled in, the
// one place left when the tool's file is unknown.
std::vector<std::string> av_module_files(const std::string &exe, const std::string &module_dir,
                                         const std::string &installed_dir, const std::string &name);

// The running tool's file as an absolute name: /proc/self/exe, else the
// name the kernel executed (AT_EXECFN) when that is absolute; "" when
// neither tells.
std::string tool_file();

} // namespace sorvel::tool

#endif
