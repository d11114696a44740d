#include "test_support.h"

#include <cstddef>
#include <fstream>
#include <iterator>

#include "reference_model.h"

namespace sorvel::test {

::testing::AssertionResult matches_reference(const sorvel_out &out, const sorvel::reference::result &ref) {
    if (slot_bytes(out, SORVEL_SLOT_MAIN) != ref.main_stream) return ::testing::AssertionFailure() << "main stream differs";
    if (slot_bytes(out, SORVEL_SLOT_EMBEDDED) != ref.embedded_stream) {
        return ::testing::AssertionFailure() << "embedded stream differs";
    }
    const std::size_t from = offsetof(sorvel_out, frame_len);
    const auto *mine = reinterpret_cast<const std::uint8_t *>(&out);
    const auto *theirs = reinterpret_cast<const std::uint8_t *>(&ref.record);
    for (std::size_t i = from; i < sizeof(sorvel_out); ++i) {
        if (mine[i] != theirs[i]) return ::testing::AssertionFailure() << "record differs at byte " << i;
    }
    return ::testing::AssertionSuccess();
}

std::string data_path(const std::string &relative) { return std::string(SORVEL_TEST_DATA_DIR) + "/" + relative; }

bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

struct unit_pos {
    std::size_t start; // first zero of the start code
    std::size_t header;
};

std::vector<unit_pos> units_of(const bytes &s) {
    std::vector<unit_pos> units;
    std::size_t zeros = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == 0) {
            ++zeros;
        } else {
            if (s[i] == 1 && zeros >= 2) units.push_back({i - zeros, i + 1});
            zeros = 0;
        }
    }
    return units;
}

// Coarse access-unit boundary rule, enough for the tests' streams.
bool begins_access_unit(const bytes &s, std::size_t h, int codec, bool &seen_vcl) {
    if (h >= s.size()) return false;
    if (codec == 0) {
        const int type = s[h] & 0x1F;
        if (type >= 1 && type <= 5) {
            const bool first_slice = h + 1 < s.size() && (s[h + 1] & 0x80) != 0;
            const bool starts = seen_vcl && first_slice;
            seen_vcl = true;
            return starts;
        }
        if (type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18)) {
            const bool starts = seen_vcl;
            if (starts) seen_vcl = false;
            return starts;
        }
        return false;
    }
    const int type = (s[h] >> 1) & 0x3F;
    if (type <= 31) {
        const bool first_slice = h + 2 < s.size() && (s[h + 2] & 0x80) != 0;
        const bool starts = seen_vcl && first_slice;
        seen_vcl = true;
        return starts;
    }
    if ((type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55)) {
        const bool starts = seen_vcl;
        if (starts) seen_vcl = false;
        return starts;
    }
    return false;
}

} // namespace

std::vector<bytes> split_access_units(const bytes &stream, int codec) {
    std::vector<bytes> aus;
    const auto units = units_of(stream);
    bool seen_vcl = false;
    std::size_t au_start = 0;
    for (const auto &u : units) {
        if (begins_access_unit(stream, u.header, codec, seen_vcl) && u.start > au_start) {
            aus.emplace_back(stream.begin() + static_cast<long>(au_start), stream.begin() + static_cast<long>(u.start));
            au_start = u.start;
        }
    }
    if (au_start < stream.size()) aus.emplace_back(stream.begin() + static_cast<long>(au_start), stream.end());
    return aus;
}

} // namespace sorvel::test
