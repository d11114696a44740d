// The library against the byte-by-byte model, field for field.
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "reference_model.h"
#include "sei_builder.h"
#include "test_support.h"

namespace {

namespace build = sorvel::builder;
using sorvel::test::bytes;
using sorvel::tool::codec_id;
using sorvel::tool::codec_value;

// Runs the same frame through the library and the model and demands equal results. One parser and
// one record serve all frames of a test, so state that leaks from one frame into the next shows up
// as a difference.
class AgainstReference : public ::testing::Test {
protected:
    void SetUp() override { parser = sorvel_parse_open(); }
    void TearDown() override { sorvel_parse_close(parser); }

    void check(const bytes &frame, codec_id codec, const std::string &what) {
        check(frame.data(), frame.size(), codec, what);
    }
    // Works on the bytes where they lie, which the placement test depends on. A failed ASSERT
    // leaves only this function, so callers look at HasFatalFailure and return themselves; without
    // that, a long loop would go on after the first mismatch.
    void check(const std::uint8_t *data, std::size_t size, codec_id codec, const std::string &what) {
        ASSERT_TRUE(sorvel::test::process_matches_reference(parser, *out, codec, data, size)) << what;
    }

    sorvel_parser *parser = nullptr;
    std::unique_ptr<sorvel_out> out = std::make_unique<sorvel_out>();
};

// An access unit delimiter, NAL type 9 in H.264 and 35 in H.265.
bytes delimiter(codec_id codec) { return codec == codec_id::h264 ? bytes{0x09, 0xF0} : bytes{0x46, 0x01, 0x50}; }

// A user data message (type 5) or a recovery point (type 6).
bytes foreign_message(std::mt19937 &rng) {
    // Type, payload size 3, then the three payload bytes.
    bytes m{static_cast<std::uint8_t>(rng() % 2 ? 5 : 6), 3, 0x11, 0x22, 0x33};
    return m;
}

bytes random_sei_frame(std::mt19937 &rng, codec_id codec) {
    std::vector<bytes> messages;
    const int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
        if (rng() % 4 == 0) {
            build::description d;
            // Channel numbers from 0 to 2, so descriptions arrive for more than the one channel
            // the other tests use. Nothing here needs to be valid: the library merely has to agree
            // with the model.
            d.channel_num = static_cast<std::uint8_t>(rng() % 3);
            d.desc_ext = static_cast<std::uint8_t>(rng() % 2);
            d.rows.resize(rng() % 8);
            for (auto &r : d.rows)
                for (auto &v : r) v = static_cast<std::uint16_t>(rng() % 300);
            messages.push_back(build::description_message(d));
        } else {
            // From 1 to 40 bytes, more than half of them zero on average. A unit of one byte is
            // shorter than an H.265 NAL header.
            bytes unit(1 + rng() % 40);
            for (auto &b : unit) b = static_cast<std::uint8_t>(rng() % 2 ? 0 : rng());
            // Types 250 to 256 reach past both ends of the embedded range. 250 is the description
            // type, here with arbitrary bytes as its payload, and 256 does not fit the single type
            // byte and takes an FF byte before the rest.
            messages.push_back(build::embedded_message(250 + static_cast<int>(rng() % 7), unit, codec));
        }
    }
    bytes frame;
    // Half the frames begin with a delimiter, as carriers write them; some
    // SEI units lead with a message of another type, so they are not carriage.
    // Parameter sets may stand among those SEI units.
    if (rng() % 2 == 0) build::append_unit(frame, delimiter(codec), 3 + static_cast<int>(rng() % 2));
    const bytes parameter_set = codec == codec_id::h264 ? bytes{0x67, 0x42, 0xC0} : bytes{0x42, 0x01, 0x01};
    const int units = 1 + static_cast<int>(rng() % 3);
    // The one to three SEI units repeat the same messages, some with a foreign message in front,
    // so carriage may be spread over several units or broken off between them.
    for (int u = 0; u < units; ++u) {
        if (rng() % 3 == 0) build::append_unit(frame, parameter_set, 3 + static_cast<int>(rng() % 2));
        std::vector<bytes> unit_messages = messages;
        if (rng() % 3 == 0) unit_messages.insert(unit_messages.begin(), foreign_message(rng));
        build::append_unit(frame, build::sei_unit(codec, unit_messages), 3 + static_cast<int>(rng() % 2));
    }
    build::append_unit(frame, codec == codec_id::h264 ? bytes{0x65, 0x88} : bytes{0x26, 0x01, 0xAF});
    return frame;
}

// Built frames, then mutated byte by byte: malformed input of every kind.
TEST_F(AgainstReference, RandomAndMutatedFrames) {
    // A fixed seed, so the iteration number in a failure message identifies the frame.
    std::mt19937 rng(4242);
    for (int iter = 0; iter < 4000; ++iter) {
        const codec_id codec = sorvel::tool::CODECS[rng() % 2];
        bytes frame = random_sei_frame(rng, codec);
        const int mutations = static_cast<int>(rng() % 6);
        // Up to five changes, each applied to the result of the one before. The loop stops on an
        // empty frame, since a cut at position 0 leaves nothing and rng() % frame.size() would
        // then divide by zero.
        for (int m = 0; m < mutations && !frame.empty(); ++m) {
            const std::size_t at = rng() % frame.size();
            switch (rng() % 4) {
            case 0:
                frame[at] = static_cast<std::uint8_t>(rng());
                break;
            case 1:
                // Values 0 to 3 are the bytes that start codes and escapes are made of. Drawing
                // them on purpose creates false start codes and broken escapes far more often than
                // a random byte would.
                frame[at] = static_cast<std::uint8_t>(rng() % 4);
                break;
            case 2:
                frame.erase(frame.begin() + static_cast<long>(at));
                break;
            default:
                // Cuts the frame off at a random place, possibly in the middle of a message or a
                // start code.
                frame.resize(at);
                break;
            }
        }
        check(frame, codec, "iteration " + std::to_string(iter));
        if (HasFatalFailure()) return;
    }
}

// Every access unit of the third-party streams, bare and with an embedded
// stream made of another stream's units.
TEST_F(AgainstReference, RealStreams) {
    struct stream {
        const char *path;
        codec_id codec;
    };
    const stream streams[] = {{"thirdparty/h264/test-25fps.h264", codec_id::h264},
                              {"thirdparty/h264/test_cif_P_CABAC_slice.264", codec_id::h264},
                              {"thirdparty/h264/cars_320x240.h264", codec_id::h264},
                              {"thirdparty/h264/jm_1080p_allslice.264", codec_id::h264},
                              {"thirdparty/h265/bear.h265", codec_id::h265},
                              {"thirdparty/h265/h265-dsc-signed.h265", codec_id::h265},
                              {"thirdparty/h265/counter.hvc", codec_id::h265}};
    for (const stream &s : streams) {
        const auto aus =
            sorvel::test::split_access_units(sorvel::test::read_file(sorvel::test::data_path(s.path)), s.codec);
        // Stops on a stream that yields no access units, which would otherwise pass without a
        // single check.
        ASSERT_FALSE(aus.empty()) << s.path;
        for (std::size_t i = 0; i < aus.size(); ++i) {
            check(aus[i], s.codec, std::string(s.path) + " AU " + std::to_string(i));
            if (HasFatalFailure()) return;
            // The next access unit's bytes, unit by unit, as the embedded stream.
            const bytes &carried = aus[(i + 1) % aus.size()];
            std::vector<bytes> messages;
            for (const bytes &unit : sorvel::test::nal_units(carried)) {
                messages.push_back(build::embedded_message(255, unit, s.codec));
            }
            bytes frame;
            build::append_unit(frame, build::sei_unit(s.codec, messages));
            frame.insert(frame.end(), aus[i].begin(), aus[i].end());
            check(frame, s.codec, std::string(s.path) + " muxed AU " + std::to_string(i));
            if (HasFatalFailure()) return;
            // The same behind a delimiter, ahead of the access unit's own SEI.
            bytes led;
            // A delimiter now comes before the added SEI, and the access unit may bring one of its
            // own behind it.
            build::append_unit(led, delimiter(s.codec));
            led.insert(led.end(), frame.begin(), frame.end());
            check(led, s.codec, std::string(s.path) + " delimited AU " + std::to_string(i));
            if (HasFatalFailure()) return;
        }
    }
}

// Real frames, muxed, wherever they lie in their page: the block copies of
// the main stream and of the SEI side take every placement. Each stream's
// longest access unit carries another stream's longest.
TEST_F(AgainstReference, RealFramesAtManyPlacements) {
    constexpr std::size_t PAGE = 4096;
    // Both streams of a pairing share one codec, as the carried units are embedded in SEI of the
    // main stream's codec.
    struct pairing {
        codec_id codec;
        const char *main, *carried;
    };
    const pairing pairings[] = {
        {codec_id::h264, "thirdparty/h264/jm_1080p_allslice.264", "thirdparty/h264/CVFC1_Sony_C.jsv"},
        {codec_id::h264, "thirdparty/h264/CVFC1_Sony_C.jsv", "thirdparty/h264/BA1_FT_C.264"},
        {codec_id::h265, "thirdparty/h265/counter.hvc", "thirdparty/h265/test-25fps.h265"}};
    const auto longest = [](const char *path, codec_id codec) {
        const auto aus =
            sorvel::test::split_access_units(sorvel::test::read_file(sorvel::test::data_path(path)), codec);
        return *std::max_element(aus.begin(), aus.end(),
                                 [](const bytes &a, const bytes &b) { return a.size() < b.size(); });
    };
    for (const pairing &p : pairings) {
        const bytes main = longest(p.main, p.codec), carried = longest(p.carried, p.codec);
        std::vector<bytes> messages;
        for (const bytes &unit : sorvel::test::nal_units(carried))
            messages.push_back(build::embedded_message(255, unit, p.codec));
        bytes frame;
        build::append_unit(frame, build::sei_unit(p.codec, messages));
        frame.insert(frame.end(), main.begin(), main.end());
        // Two spare pages are enough: reaching the page boundary takes at most 4095 bytes, and the
        // largest offset is 4087.
        bytes space(frame.size() + 2 * PAGE);
        // Distance to the next page boundary. If the block starts 16 bytes into a page, this is
        // 4080. The outer remainder turns a full 4096 into 0 when the block is already aligned.
        const std::size_t page = (PAGE - reinterpret_cast<std::uintptr_t>(space.data()) % PAGE) % PAGE;
        // Steps of 61 give 68 placements. As 61 shares no factor with 64, the first 64 of them hit
        // every alignment within 64 bytes once, while the offsets also spread over the whole page.
        for (std::size_t offset = 0; offset < PAGE; offset += 61) {
            std::uint8_t *at = space.data() + page + offset;
            std::copy(frame.begin(), frame.end(), at);
            // Passes the pointer rather than a vector, which would bring its own address and undo
            // the placement.
            check(at, frame.size(), p.codec, std::string(p.main) + " at page offset " + std::to_string(offset));
            if (HasFatalFailure()) return;
        }
    }
}

} // namespace
