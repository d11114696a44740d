// Progress line on standard error, only when that is a terminal.
#ifndef SORVEL_TOOL_PROGRESS_H
#define SORVEL_TOOL_PROGRESS_H

#include <chrono>
#include <cstdint>

namespace sorvel::tool {

class progress {
public:
    // total: input size in bytes, 0 when unknown (a pipe).
    progress(bool quiet, std::uint64_t total);
    ~progress();
    void update(std::uint64_t bytes, std::uint64_t frames);
    void done();

private:
    bool on_;
    bool drawn_ = false;
    std::uint64_t total_;
    std::chrono::steady_clock::time_point last_{};
};

} // namespace sorvel::tool

#endif
