#include "io/output_policy.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "io/descriptors.h"
#include "io/input_file.h"
#include "io/output_file.h"
#include "run/run_control.h"

namespace sorvel::tool {

namespace {

std::string percent_decoded(const std::string &s) {
    const auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The local files an input name may open. A URL is read by libavformat,
// whose file protocol takes what follows "file:" as it stands (file:///a
// and file://a alike are /a); a later FFmpeg may decode %XX there, so that
// reading counts too. Other URLs are no local files.
std::vector<std::string> local_names(const std::string &input) {
    std::vector<std::string> names;
    const bool url = is_url(input);
    if (!url) names.push_back(input);
    // file:NAME without "//" is a file of that name to the tool; should it
    // not exist, libavformat would find NAME.
    if (input.rfind("file:", 0) == 0 && (url || ::access(input.c_str(), F_OK) != 0)) {
        const std::string rest = input.substr(5);
        names.push_back(rest);
        const std::string decoded = percent_decoded(rest);
        if (decoded != rest) names.push_back(decoded);
    }
    return names;
}

// A path as a file: device and inode when it exists, else where it would be.
struct file_place {
    std::string name;
    bool standard = false; // "-"
    bool exists = false, regular = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path; // when it does not exist: absolute, links of its directories resolved
};

file_place place_of(const std::string &path, bool output) {
    file_place p;
    struct stat st {};
    p.standard = path == "-";
    p.name = p.standard ? (output ? "standard output" : "standard input") : path;
    refuse_closed(path, output);
    const int rc = path == "-" ? ::fstat(output ? data_stdout() : STDIN_FILENO, &st) : ::stat(path.c_str(), &st);
    if (rc == 0) {
        p.exists = true;
        p.regular = S_ISREG(st.st_mode);
        p.dev = st.st_dev;
        p.ino = st.st_ino;
        return p;
    }
    // A dangling link is written through, so it stands for its target.
    const std::string target = output ? through_links(path) : path;
    std::error_code ec;
    const auto abs = std::filesystem::absolute(target, ec);
    p.path = ec ? target : std::filesystem::weakly_canonical(abs, ec).string();
    if (ec) p.path = abs.lexically_normal().string();
    return p;
}

std::string quoted(const file_place &p) { return p.standard ? p.name : "'" + p.name + "'"; }

bool same_file(const file_place &a, const file_place &b) {
    if (a.exists != b.exists) return false;
    if (!a.exists) return a.path == b.path;
    return a.regular && b.regular && a.dev == b.dev && a.ino == b.ino;
}

bool ask_overwrite(const std::string &path) {
    std::fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", path.c_str());
    std::fflush(stderr);
    std::string answer;
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR && !stop_requested()) continue;
        if (n <= 0) {
            std::fputc('\n', stderr); // end of input or Ctrl-C: no
            return false;
        }
        if (c == '\n') break;
        answer += c;
    }
    const auto first = answer.find_first_not_of(" \t");
    return first != std::string::npos && (answer[first] == 'y' || answer[first] == 'Y');
}

} // namespace

void check_outputs(const std::vector<std::string> &inputs, const std::vector<std::string> &outputs,
                   overwrite_rule rule) {
    std::vector<file_place> ins, outs;
    bool stdin_read = false;
    for (const auto &path : inputs) {
        if (path.empty()) continue;
        stdin_read = stdin_read || path == "-";
        for (const auto &name : local_names(path)) {
            ins.push_back(place_of(name, false));
            if (name != path) ins.back().name = path; // the URL, as given
        }
    }
    for (const auto &path : outputs) {
        if (!path.empty()) outs.push_back(place_of(path, true));
    }
    for (std::size_t i = 0; i < outs.size(); ++i) {
        for (const auto &in : ins) {
            if (in.exists && same_file(outs[i], in)) {
                throw tool_error(quoted(outs[i]) + " is the input " + quoted(in) + ": an output cannot replace it");
            }
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (same_file(outs[i], outs[j])) {
                throw tool_error(quoted(outs[j]) + " and " + quoted(outs[i]) +
                                 " are one file: give each output its own");
            }
        }
    }
    const bool can_ask = !stdin_read && ::isatty(STDIN_FILENO) != 0 && ::isatty(STDERR_FILENO) != 0;
    for (const auto &out : outs) {
        if (!out.regular || out.standard || rule == overwrite_rule::always) continue;
        if (rule == overwrite_rule::never) throw tool_error("'" + out.name + "' already exists (-n)");
        if (!can_ask) throw tool_error("'" + out.name + "' already exists; -y overwrites it");
        if (!ask_overwrite(out.name)) throw tool_error("'" + out.name + "' already exists; not overwritten");
    }
}

} // namespace sorvel::tool
