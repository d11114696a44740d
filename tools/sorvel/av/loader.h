// The tool's side of the libavformat module: loading it, on first use.
// Only this file's source knows where the module lives (module_path.h).
#ifndef SORVEL_TOOL_AV_LOADER_H
#define SORVEL_TOOL_AV_LOADER_H

#include <string>
#include <vector>

#include "av/module.h"

namespace sorvel::tool {

// The module, loaded on the first call; nullptr, and why in `error`, when it
// cannot be loaded.
const av_module *load_av_module(std::string &error);

// Where another module of the tool's, file name `name`, is looked for: the
// libavformat module's places, in order.
std::vector<std::string> tool_module_files(const std::string &name);

// "WHAT needs sorvel's libavformat module, which did not load: WHY".
std::string module_missing(const std::string &what, const std::string &why);

// The module, or that message as a tool_error: for what cannot go on
// without it (`what`: "preview", "--plot", "a.mp4: containers", ...).
const av_module &require_module(const std::string &what);

} // namespace sorvel::tool

#endif
