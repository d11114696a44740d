// Where the tool looks for its libavformat module: only where its own file
// says, or the library directory compiled in; never a name the current
// directory resolves.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "av/module_path.h"

namespace sorvel::tool {
namespace {

constexpr const char *NAME = "sorvel-av.so";
constexpr const char *INSTALLED = "/usr/local/lib/sorvel";

struct place_case {
    const char *what;
    std::string exe, module_dir, installed;
    std::vector<std::string> want;
};

TEST(ModulePath, OnlyAbsoluteNamesFromTheToolsFileOrTheInstall) {
    const std::vector<place_case> cases{
        {"build tree and installed tree", "/src/build/tools/sorvel/sorvel", "../lib/sorvel", INSTALLED,
         {"/src/build/tools/sorvel/sorvel-av.so", "/src/build/tools/sorvel/../lib/sorvel/sorvel-av.so"}},
        {"absolute module directory", "/opt/s/bin/sorvel", "/opt/s/lib/sorvel", INSTALLED,
         {"/opt/s/bin/sorvel-av.so", "/opt/s/lib/sorvel/sorvel-av.so"}},
        {"a tool in /", "/sorvel", "../lib/sorvel", INSTALLED, {"/sorvel-av.so", "/../lib/sorvel/sorvel-av.so"}},
        // The tool's file unknown (/proc unreadable, run by a relative name):
        // the compiled-in directory alone, never the current one.
        {"unknown", "", "../lib/sorvel", INSTALLED, {"/usr/local/lib/sorvel/sorvel-av.so"}},
        {"relative ./", "./sorvel", "../lib/sorvel", INSTALLED, {"/usr/local/lib/sorvel/sorvel-av.so"}},
        {"bare name", "sorvel", "../lib/sorvel", INSTALLED, {"/usr/local/lib/sorvel/sorvel-av.so"}},
        {"relative dir", "bin/sorvel", "../lib/sorvel", INSTALLED, {"/usr/local/lib/sorvel/sorvel-av.so"}},
        // Nothing absolute to go by: nothing is tried.
        {"nothing known", "", "../lib/sorvel", "lib/sorvel", {}},
    };
    for (const place_case &c : cases) {
        const std::vector<std::string> got = av_module_files(c.exe, c.module_dir, c.installed, NAME);
        EXPECT_EQ(got, c.want) << c.what;
        for (const std::string &file : got) EXPECT_EQ(file[0], '/') << c.what << ": " << file;
    }
}

TEST(ModulePath, ToolFileIsTheRunningProgramsAbsoluteName) {
    char buf[PATH_MAX];
    ASSERT_NE(::realpath("/proc/self/exe", buf), nullptr) << "no /proc here";
    const std::string file = tool_file();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file[0], '/');
    char real[PATH_MAX];
    ASSERT_NE(::realpath(file.c_str(), real), nullptr);
    EXPECT_EQ(std::string(real), std::string(buf));
}

} // namespace
} // namespace sorvel::tool
