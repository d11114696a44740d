// A command of the tool as main() sees it: each command's file registers
// its options and its help beside its run_*, and main() parses, settles the
// chosen one and runs it.
#ifndef SORVEL_TOOL_CLI_COMMAND_H
#define SORVEL_TOOL_CLI_COMMAND_H

#include <memory>

#include <CLI/CLI.hpp>

#include "cli/options.h"

namespace sorvel::tool {

class command {
public:
    virtual ~command() = default;
    // After parsing: what the options come to together. A combination the
    // parser cannot refuse by itself throws CLI::ParseError.
    virtual void settle() {}
    virtual int run() = 0;
    // -q and -v: the library's messages (cli/library.h); --no-fsync.
    virtual bool quiet() const { return false; }
    virtual bool verbose() const { return false; }
    virtual bool no_fsync() const { return false; }
    // --max-stall, which every command takes.
    double max_stall = 30;

    CLI::App *app = nullptr;
};

// In the order --help lists them.
std::unique_ptr<command> add_split(CLI::App &app, const shared_checks &checks);
std::unique_ptr<command> add_mux(CLI::App &app, const shared_checks &checks);
std::unique_ptr<command> add_info(CLI::App &app, const shared_checks &checks);
std::unique_ptr<command> add_preview(CLI::App &app, const shared_checks &checks);
std::unique_ptr<command> add_serve(CLI::App &app, const shared_checks &checks);
std::unique_ptr<command> add_view(CLI::App &app, const shared_checks &checks);

} // namespace sorvel::tool

#endif
