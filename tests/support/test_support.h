// Helpers shared by the tests.
#ifndef SORVEL_TESTS_SUPPORT_H
#define SORVEL_TESTS_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec.h"
#include "library_output.h"
#include "sorvel.h"

// Lets a table's case type show its name, not its bytes, where GoogleTest
// prints a parameter. Use it at namespace scope after the case type.
#define SORVEL_TEST_NAMED_CASE(type)                                                                                   \
    [[maybe_unused]] void PrintTo(const type &c, std::ostream *os) { *os << c.name; }

namespace sorvel::reference {
struct result;
}

namespace sorvel::test {

using bytes = std::vector<std::uint8_t>;

// "00 00 01 65" -> {0x00, 0x00, 0x01, 0x65}
inline bytes hex(const std::string &text) {
    bytes out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

inline bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Runs `fn` and returns what it printed on standard output, caught the way
// the tool catches the library's messages.
template <typename Fn> std::string stdout_of(Fn &&fn) {
    sorvel::tool::library_output printed;
    EXPECT_TRUE(printed.ok());
    fn();
    return printed.take();
}

inline bytes slot_bytes(const sorvel_out &out, int slot) {
    if (out.frame_len[slot] <= 0) return {};
    return bytes(out.frame_buf_mix[slot], out.frame_buf_mix[slot] + out.frame_len[slot]);
}

// A record filled with a pattern, to see which bytes a call writes.
inline void fill_pattern(sorvel_out &out, std::uint8_t pattern) { std::memset(&out, pattern, sizeof out); }

// Both streams, and every field of the record from frame_len on, equal the
// reference model's.
::testing::AssertionResult matches_reference(const sorvel_out &out, const sorvel::reference::result &ref);

// One frame through the library and through the reference model: the same
// return code, the same printed text and, for a call that succeeds, the
// same record.
::testing::AssertionResult process_matches_reference(sorvel_parser *parser, sorvel_out &out,
                                                     sorvel::tool::codec_id codec, const std::uint8_t *data,
                                                     std::size_t size);

std::string data_path(const std::string &relative);
bytes read_file(const std::string &path);
// Access units of an Annex B stream, as the command-line tool cuts them.
std::vector<bytes> split_access_units(const bytes &stream, sorvel::tool::codec_id codec);
// The non-empty NAL units of an access unit, without their start codes.
std::vector<bytes> nal_units(const bytes &au);

} // namespace sorvel::test

#endif
