// Runs a fuzz target over files and directories of inputs, without libFuzzer,
// so the corpus doubles as a regression suite in every build.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Each argument becomes one run_file call, or one per regular file when it is a directory, and the
// counts main gathers decide the exit status; the target's return value is ignored, so only
// unreadable files count as failures.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

int run_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", p.c_str());
        return 1;
    }
    const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    int failures = 0;
    int inputs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            // Not recursive: files in subdirectories are skipped.
            for (const auto &e : std::filesystem::directory_iterator(arg)) {
                if (!e.is_regular_file()) continue;
                failures += run_file(e.path());
                ++inputs;
            }
        } else {
            failures += run_file(arg);
            ++inputs;
        }
    }
    std::fprintf(stderr, "replayed %d inputs\n", inputs);
    // Zero inputs also gives 1, so an empty corpus directory or a missing argument does not pass
    // as success.
    return failures == 0 && inputs > 0 ? 0 : 1;
}
