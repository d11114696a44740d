/*
 * Checks the library against the reference model and cuts test streams into units.
 * process_matches_reference runs one frame through both, compares return code and printed text,
 * and passes a successful record on to matches_reference, which compares the streams by content
 * and the remaining record byte by byte. The cutting is left to the tool's Annex B reader, whose
 * offsets are turned into copies here.
 */
#include "test_support.h"

#include <cstddef>
#include <fstream>
#include <iterator>

#include "annexb_reader.h"
#include "reference_model.h"

namespace sorvel::test {

::testing::AssertionResult matches_reference(const sorvel_out &out, const sorvel::reference::result &ref) {
    if (slot_bytes(out, SORVEL_SLOT_MAIN) != ref.main_stream)
        return ::testing::AssertionFailure() << "main stream differs";
    if (slot_bytes(out, SORVEL_SLOT_EMBEDDED) != ref.embedded_stream) {
        return ::testing::AssertionFailure() << "embedded stream differs";
    }
    // The pointers in front of frame_len cannot match between two records, so the byte comparison
    // starts behind them.
    const std::size_t from = offsetof(sorvel_out, frame_len);
    const auto *mine = reinterpret_cast<const std::uint8_t *>(&out);
    const auto *theirs = reinterpret_cast<const std::uint8_t *>(&ref.record);
    for (std::size_t i = from; i < sizeof(sorvel_out); ++i) {
        // i counts from the start of sorvel_out, so the reported number can be looked up against
        // the fields' offsets.
        if (mine[i] != theirs[i]) return ::testing::AssertionFailure() << "record differs at byte " << i;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult process_matches_reference(sorvel_parser *parser, sorvel_out &out,
                                                     sorvel::tool::codec_id codec, const std::uint8_t *data,
                                                     std::size_t size) {
    const sorvel_frame f{sorvel::tool::codec_value(codec), data, static_cast<std::int32_t>(size)};
    std::int32_t rc = 0;
    const std::string printed = stdout_of([&] { rc = sorvel_parse_process(parser, &f, &out); });
    const auto ref = sorvel::reference::process(f.codec, data, f.frame_size);
    if (rc != ref.code) return ::testing::AssertionFailure() << "returned " << rc << ", the reference " << ref.code;
    if (printed != ref.messages) {
        return ::testing::AssertionFailure() << "printed " << ::testing::PrintToString(printed) << ", the reference "
                                             << ::testing::PrintToString(ref.messages);
    }
    // After a matching failure there is no record to compare, so equal code and text are enough.
    return rc == 0 ? matches_reference(out, ref) : ::testing::AssertionSuccess();
}

std::string data_path(const std::string &relative) { return std::string(SORVEL_TEST_DATA_DIR) + "/" + relative; }

bytes read_file(const std::string &path) {
    // A file that cannot be opened gives an empty vector and no error, so a wrong path shows up
    // later, in the test that uses the bytes.
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<bytes> split_access_units(const bytes &stream, sorvel::tool::codec_id codec) {
    return sorvel::tool::split_access_units(stream.data(), stream.size(), codec);
}

std::vector<bytes> nal_units(const bytes &au) {
    std::vector<bytes> out;
    for (const sorvel::tool::nal_unit &u : sorvel::tool::find_nal_units(au.data(), au.size())) {
        // header and end are offsets into au; the bytes are copied, so the units stay valid after
        // au is gone.
        if (u.size() > 0)
            out.emplace_back(au.begin() + static_cast<long>(u.header), au.begin() + static_cast<long>(u.end));
    }
    return out;
}

} // namespace sorvel::test
