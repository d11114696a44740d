// Where the page of `sorvel view` is: beside the tool in the build tree
// (web/), the share folder relative to it once installed, or the installed
// one compiled in when the tool's own file is unknown.
#ifndef SORVEL_TOOL_HTTP_WEB_ROOT_H
#define SORVEL_TOOL_HTTP_WEB_ROOT_H

#include <string>

namespace sorvel::tool {

// The first of those folders that holds index.html; throws tool_error
// naming the places looked at when none does.
std::string web_root();

} // namespace sorvel::tool

#endif
