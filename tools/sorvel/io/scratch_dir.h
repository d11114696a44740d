#pragma once

#include <string>

namespace sorvel::tool {

// A directory of the run's own, made at once (mkdtemp: PREFIX followed by
// six random characters) and removed with all it holds when it goes.
class scratch_dir {
public:
    explicit scratch_dir(const std::string &prefix);
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

} // namespace sorvel::tool
