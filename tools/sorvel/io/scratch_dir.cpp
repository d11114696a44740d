/*
 * Lets mkdtemp fill in the pattern's last six characters in place and keeps the result; errors
 * while removing the directory are ignored, since a destructor must not throw.
 */
#include "io/scratch_dir.h"

#include <cstdlib>
#include <filesystem>

#include "tool_error.h"

namespace sorvel::tool {

scratch_dir::scratch_dir(const std::string &prefix) {
    std::string pattern = prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw tool_error("cannot make the directory " + pattern);
    path_ = pattern;
}

scratch_dir::~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace sorvel::tool
