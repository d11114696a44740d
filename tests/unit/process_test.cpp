/*
 * Takes a parser handle through open, process and close, and pins down when its buffers are
 * reallocated, which codes it returns and what it prints. The fixture opens a new parser for each
 * test and closes it afterwards; its helper wraps bytes in a frame, captures standard output and
 * passes the fixture's output record. Capacities are read from memory just ahead of each block, so
 * the tests depend on how the parser allocates as well as on its results.
 */
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "common/parser.h"
#include "test_support.h"

namespace {

using sorvel::test::bytes;
using sorvel::test::hex;

// Compared byte for byte, so the spelling and the space before the newline must match what the
// parser prints.
constexpr char GROWING[] = "WARNNING:MAXMIXSIZE is not enough, realloc buffers!!! \n";

// A valid frame of `size` bytes: one slice padded with 0xAA.
bytes plain_frame(std::size_t size) {
    // The 0xAA filler has no zero byte, so no second start code can arise. A size below 5 would
    // make the copy of the head run past the end.
    bytes f(size, 0xAA);
    const bytes head = hex("00 00 00 01 65");
    std::copy(head.begin(), head.end(), f.begin());
    return f;
}

// Reads the size_t two places before the block, 16 bytes ahead on a 64-bit target, where the tests
// expect the requested size. Pass only pointers to the start of a block the parser allocated.
std::size_t requested_size(const void *block) { return reinterpret_cast<const std::size_t *>(block)[-2]; }

class Process : public ::testing::Test {
protected:
    void SetUp() override {
        parser = sorvel_parse_open();
        ASSERT_NE(parser, nullptr);
    }
    void TearDown() override { EXPECT_EQ(sorvel_parse_close(parser), 0); }

    std::int32_t process(const bytes &frame, std::string *printed = nullptr) {
        const sorvel_frame f{0, frame.data(), static_cast<std::int32_t>(frame.size())};
        std::int32_t rc = 0;
        const std::string text = sorvel::test::stdout_of([&] { rc = sorvel_parse_process(parser, &f, out.get()); });
        if (printed != nullptr) *printed = text;
        return rc;
    }

    void expect_buffer_capacity(std::size_t capacity) {
        EXPECT_EQ(requested_size(parser->nal_buf), capacity);
        EXPECT_EQ(requested_size(parser->ebsp_tmp_buf), capacity);
        EXPECT_EQ(requested_size(parser->out_rec->frame_buf_mix[0]), capacity);
        EXPECT_EQ(requested_size(parser->out_rec->frame_buf_mix[1]), sorvel::embedded_capacity(capacity));
    }

    sorvel_parser *parser = nullptr;
    std::unique_ptr<sorvel_out> out = std::make_unique<sorvel_out>();
};

TEST_F(Process, OpenObtainsAlignedBuffersOfDefaultCapacity) {
    for (const void *block : {static_cast<const void *>(parser), static_cast<const void *>(parser->out_rec),
                              static_cast<const void *>(parser->nal_buf)})
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    expect_buffer_capacity(MAXMIXSIZE);
}

TEST_F(Process, FrameOfExactlyMaxMixSizeDoesNotGrow) {
    const std::uint8_t *before = parser->nal_buf;
    std::string printed;
    ASSERT_EQ(process(plain_frame(MAXMIXSIZE), &printed), 0);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(parser->nal_buf, before);
    expect_buffer_capacity(MAXMIXSIZE);
    EXPECT_EQ(out->frame_len[0], MAXMIXSIZE);
}

TEST_F(Process, LongerFrameGrowsEveryTimeToItsOwnSize) {
    struct step {
        std::size_t frame_size;
        bool grows;
        std::size_t capacity_after;
    };
    const std::size_t L = MAXMIXSIZE + 5000, M = MAXMIXSIZE + 10;
    // Growth is judged against MAXMIXSIZE, not the present capacity: the second L grows again
    // though the buffers already hold L, and M then takes them from L down to M. Order matters, as
    // each step starts from the buffers the last one left.
    for (const step &s : {step{MAXMIXSIZE + 1, true, MAXMIXSIZE + 1}, step{L, true, L}, step{L, true, L},
                          step{1000, false, L}, step{M, true, M}, step{MAXMIXSIZE, false, M}}) {
        const bytes frame = plain_frame(s.frame_size);
        std::string printed;
        ASSERT_EQ(process(frame, &printed), 0) << s.frame_size;
        EXPECT_EQ(printed, s.grows ? GROWING : "") << s.frame_size;
        expect_buffer_capacity(s.capacity_after);
        // The caller gets the buffers this call worked in.
        EXPECT_EQ(out->frame_buf_mix[0], parser->out_rec->frame_buf_mix[0]);
        EXPECT_EQ(out->frame_buf_mix[1], parser->out_rec->frame_buf_mix[1]);
        EXPECT_EQ(sorvel::test::slot_bytes(*out, 0), frame);
    }
}

TEST_F(Process, EmptyOrNegativeSizeFailsWithoutGrowth) {
    sorvel::test::fill_pattern(*out, 0x42);
    const sorvel_out before = *out;
    // The bytes do hold a start code, so not finding one shows that the size decides what is read.
    // Taken as unsigned, a negative size would pass for a huge frame and grow the buffers, which
    // the capacity check at the end rules out.
    for (std::int32_t size : {0, -1, -300000}) {
        const bytes data = hex("00 00 01 65");
        const sorvel_frame f{0, data.data(), size};
        std::int32_t rc = 0;
        EXPECT_EQ(sorvel::test::stdout_of([&] { rc = sorvel_parse_process(parser, &f, out.get()); }),
                  "do not find any start prefix with 0x000001, check the stream fileSEI parse failed!!!!\n");
        EXPECT_EQ(rc, SORVEL_ERR_NO_START_CODE);
    }
    EXPECT_EQ(std::memcmp(&before, out.get(), sizeof before), 0);
    expect_buffer_capacity(MAXMIXSIZE);
}

TEST_F(Process, InvalidArgumentsAreRefusedWithoutTouchingTheRecord) {
    const bytes data = hex("00 00 01 65");
    const sorvel_frame good{0, data.data(), 4};
    const sorvel_frame null_data{0, nullptr, 4};
    const sorvel_frame bad_codec{2, data.data(), 4};
    const sorvel_frame high_codec{255, data.data(), 4};
    sorvel::test::fill_pattern(*out, 0x42);
    const sorvel_out before = *out;
    struct call {
        sorvel_parser *p;
        const sorvel_frame *f;
        sorvel_out *o;
    };
    // Each call spoils one thing and keeps the rest valid, so a refusal can be traced to a single
    // check.
    for (const call &c : {call{nullptr, &good, out.get()}, call{parser, nullptr, out.get()},
                          call{parser, &good, nullptr}, call{parser, &null_data, out.get()},
                          call{parser, &bad_codec, out.get()}, call{parser, &high_codec, out.get()}}) {
        std::int32_t rc = 0;
        EXPECT_EQ(sorvel::test::stdout_of([&] { rc = sorvel_parse_process(c.p, c.f, c.o); }),
                  "Invalid argument to sorvel_parse_process !!!\n");
        EXPECT_EQ(rc, SORVEL_ERR_INVALID_ARG);
    }
    EXPECT_EQ(std::memcmp(&before, out.get(), sizeof before), 0);

    // A null frame_data with no bytes is merely a frame without a start code.
    const sorvel_frame empty{0, nullptr, 0};
    sorvel::test::stdout_of([&] { EXPECT_EQ(sorvel_parse_process(parser, &empty, out.get()), -1); });
}

TEST(Close, NullHandleReturnsMinusTwoSilently) {
    std::int32_t rc = 0;
    EXPECT_EQ(sorvel::test::stdout_of([&] { rc = sorvel_parse_close(nullptr); }), "");
    EXPECT_EQ(rc, SORVEL_ERR_NULL_HANDLE);
}

} // namespace
