// The one description-file reader of mux and sorvelmux, on small files
// that each show one rule; read in chunks of every size, so that a line cut
// between two reads is read the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "desc_file.h"

namespace {

using sorvel::tool::desc_file;
using sorvel::tool::desc_record;

struct outcome {
    std::vector<std::uint64_t> frames; // the descriptions read, in order
    std::string error;                 // "" at a clean end
};

// Feeds text to a desc_file through a reader function and collects records until next returns
// false. Frames read before an error stay in the outcome, so a case can expect both.
outcome read_all(const std::string &text, std::size_t chunk) {
    std::size_t pos = 0;
    desc_file file("d.jsonl", [&](std::uint8_t *data, std::size_t size) {
        // Hands out no more than was asked for, than one chunk, or than is left. At the end of the
        // text this is 0, which tells the reader that the file is over.
        const std::size_t n = std::min({size, chunk, text.size() - pos});
        std::memcpy(data, text.data() + pos, n);
        pos += n;
        return n;
    });
    outcome out;
    desc_record rec;
    while (file.next(rec, out.error)) out.frames.push_back(rec.frame);
    return out;
}

const std::string D0 = R"({"frame":0,"channel_num":1,"desc_ext":0,"desc_param":0,"rows":[[1,2,3,4]]})";
// Has no rows, but channel_num 1 keeps it a valid description; with channel_num 0 as well it would
// be refused, as a case below shows.
const std::string D3 = R"({"frame":3,"channel_num":1,"desc_ext":0,"desc_param":0,"rows":[]})";

struct file_case {
    const char *name;
    std::string text;
    std::vector<std::uint64_t> frames;
    std::string error;
};

TEST(DescFile, ReadsByItsRules) {
    // The last text is 1048577 spaces: a blank line is normally skipped, but one beyond the length
    // limit is an error all the same.
    const file_case cases[] = {
        {"two lines", D0 + "\n" + D3 + "\n", {0, 3}, ""},
        {"no line end at the end", D0 + "\n" + D3, {0, 3}, ""},
        {"blank and CRLF lines", "\n  \t\r\n" + D0 + "\r\n\n" + D3 + "\r\n", {0, 3}, ""},
        {"empty file", "", {}, ""},
        {"frames must rise", D3 + "\n" + D0 + "\n", {3}, "d.jsonl:2: frame 0 after frame 3: frames must increase"},
        {"a frame twice", D0 + "\n" + D0 + "\n", {0}, "d.jsonl:2: frame 0 after frame 0: frames must increase"},
        {"none that reads back",
         R"({"frame":1,"channel_num":0,"desc_ext":0,"desc_param":0,"rows":[]})"
         "\n",
         {},
         "d.jsonl:1: channel_num, desc_ext and desc_param 0 and no rows: it would read back as no description"},
        {"a line past any description", std::string((std::size_t{1} << 20) + 1, ' '), {},
         "d.jsonl:1: line longer than any description"},
    };
    for (const file_case &c : cases) {
        // A chunk of 1 splits lines at each possible place, 7 cuts them at shifting places, and
        // 65536 delivers the short texts in one read.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 16}) {
            const outcome got = read_all(c.text, chunk);
            EXPECT_EQ(got.frames, c.frames) << c.name << ", chunks of " << chunk;
            EXPECT_EQ(got.error, c.error) << c.name << ", chunks of " << chunk;
        }
    }
}

TEST(DescFile, NamesTheLineOfABadRecord) {
    const outcome got = read_all(D0 + "\n\n{\"frame\":2}\n", 64);
    EXPECT_EQ(got.frames, std::vector<std::uint64_t>{0});
    // rfind with position 0 tests for a prefix, which leaves the wording after the line number
    // open.
    EXPECT_EQ(got.error.rfind("d.jsonl:3: ", 0), 0u) << got.error;
}

} // namespace
