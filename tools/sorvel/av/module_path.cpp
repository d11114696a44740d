#include "av/module_path.h"

#include <climits>
#include <cstdlib>
#include <sys/auxv.h>
#include <unistd.h>

namespace sorvel::tool {

namespace {
bool absolute(const std::string &path) { return !path.empty() && path[0] == '/'; }
} // namespace

std::vector<std::string> av_module_files(const std::string &exe, const std::string &module_dir,
                                         const std::string &installed_dir, const std::string &name) {
    std::vector<std::string> files;
    const std::size_t slash = exe.find_last_of('/');
    if (absolute(exe) && slash != std::string::npos) {
        const std::string base = exe.substr(0, slash); // "" for a tool in /
        files.push_back(base + "/" + name);
        if (!module_dir.empty())
            files.push_back((absolute(module_dir) ? module_dir : base + "/" + module_dir) + "/" + name);
    } else if (absolute(installed_dir)) {
        files.push_back(installed_dir + "/" + name);
    }
    return files;
}

std::string tool_file() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0 && buf[0] == '/') return std::string(buf, static_cast<std::size_t>(n));
    // Without /proc (a sandbox, a chroot): the name given to execve. A
    // relative one is refused: it was relative to a directory that may not
    // be the current one now, and the current one is anyone's.
    const auto *execfn = reinterpret_cast<const char *>(::getauxval(AT_EXECFN));
    if (execfn == nullptr || execfn[0] != '/') return "";
    char real[PATH_MAX];
    return ::realpath(execfn, real) != nullptr ? std::string(real) : std::string(execfn);
}

} // namespace sorvel::tool
