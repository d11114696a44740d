// sorvel: split, mux and inspect main streams that carry an embedded stream
// and per-frame descriptions in their leading SEI units. Each command
// registers its own options (cli/command.h); this parses, and runs the one
// chosen.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/library.h"
#include "io/descriptors.h"
#include "io/output_file.h"
#include "run/progress.h"
#include "run/run_control.h"

namespace {

constexpr int EXIT_USAGE = 2;

// Every line of a parser error begins with "sorvel: ", as the tool's own do,
// and names the help of the command it is about.
std::string parse_failure(const CLI::App *app, const CLI::Error &e) {
    std::string help = "sorvel --help";
    for (const CLI::App *sub : app->get_subcommands()) help = "sorvel " + sub->get_name() + " --help";
    std::string text = e.what(), out;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        if (end > from) out += "sorvel: " + text.substr(from, end - from) + "\n";
        from = end + 1;
    }
    if (out.empty()) out = "sorvel: " + std::string(e.get_name()) + "\n";
    out.insert(out.size() - 1, " (see " + help + ")");
    return out;
}

int run_tool(int argc, char **argv) {
    using namespace sorvel::tool;
    // Past a file-size limit a write then fails, and the temporary files go,
    // instead of the process being killed with them left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    CLI::App app{"sorvel: main streams with an embedded stream and descriptions in their SEI units"};
    app.name("sorvel");
    app.require_subcommand(1);
    app.set_version_flag("--version", "sorvel " SORVEL_TOOL_VERSION);
    app.failure_message(parse_failure); // before the subcommands, which copy it
    const shared_checks checks = make_checks();
    std::vector<std::unique_ptr<command>> commands;
    commands.push_back(add_split(app, checks));
    commands.push_back(add_mux(app, checks));
    commands.push_back(add_info(app, checks));
    commands.push_back(add_preview(app, checks));
    commands.push_back(add_serve(app, checks));
    commands.push_back(add_view(app, checks));

    command *chosen = nullptr;
    try {
        app.parse(argc, argv);
        for (const auto &c : commands) {
            if (*c->app) chosen = c.get();
        }
        chosen->settle();
    } catch (const CLI::ParseError &e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : EXIT_USAGE;
    }
    set_sync_outputs(!chosen->no_fsync());
    const message_level level = chosen->quiet()     ? message_level::quiet
                                : chosen->verbose() ? message_level::verbose
                                                    : message_level::report;

    install_stop_handlers();
    limit_stalls(chosen->max_stall);
    try {
        // Reports the library's messages as it goes, ahead of an error.
        const library_messages caught(level);
        return chosen->run();
    } catch (const usage_error &e) {
        message("sorvel: %s", e.what());
        return EXIT_USAGE;
    } catch (const std::bad_alloc &) {
        message("sorvel: %sout of memory", failure_prefix().c_str());
        return failed_run_code();
    } catch (const std::exception &e) { // tool_error and the rest alike
        message("sorvel: %s%s", failure_prefix().c_str(), e.what());
        return failed_run_code();
    }
}

} // namespace

namespace {

// Out of memory where no handler of the tool's can catch it: in static
// initialisers (CLI11's validators) before main, on a thread of the run's,
// in a destructor while unwinding. No destructor runs after this, so the
// outputs' temporary files go here.
[[noreturn]] void on_terminate() {
    sorvel::tool::remove_held_temporaries();
    if (const std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc &) {
            std::fputs("sorvel: out of memory\n", stderr);
            std::_Exit(1);
        } catch (...) {
        }
    }
    std::abort();
}

// Ahead of every static initialiser of the default priority.
__attribute__((constructor(101))) void catch_early_failures() { std::set_terminate(on_terminate); }

} // namespace

int main(int argc, char **argv) {
    // Before anything opens a file: a closed 0, 1 or 2 would be taken by it.
    sorvel::tool::guard_standard_descriptors();
    // Setting up the command line allocates too.
    try {
        return run_tool(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fputs("sorvel: out of memory\n", stderr);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "sorvel: %s\n", e.what());
    }
    return 1;
}
