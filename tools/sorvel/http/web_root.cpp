/*
 * Builds a list of candidate folders in order of preference and returns the first whose index.html
 * is a regular file. Folders that fail are gathered for the error text.
 */
#include "http/web_root.h"

#include <sys/stat.h>
#include <vector>

#include "av/module_path.h"
#include "tool_error.h"

namespace sorvel::tool {

std::string web_root() {
    const std::string exe = tool_file();
    std::vector<std::string> dirs;
    const std::size_t slash = exe.find_last_of('/');
    if (!exe.empty() && slash != std::string::npos) {
        // A tool at /opt/b/sorvel gives /opt/b, so /opt/b/web is tried first.
        const std::string base = exe.substr(0, slash);
        dirs.push_back(base + "/web");
        dirs.push_back(base + "/" + SORVEL_WEB_DIR_FROM_TOOL);
    }
    dirs.push_back(SORVEL_WEB_INSTALLED_DIR);
    std::string looked;
    for (const std::string &d : dirs) {
        struct stat st {};
        if (::stat((d + "/index.html").c_str(), &st) == 0 && S_ISREG(st.st_mode)) return d;
        looked += (looked.empty() ? "" : ", ") + d;
    }
    throw tool_error("the page of `view` is not installed (looked in " + looked + ")");
}

} // namespace sorvel::tool
