/*
 * Checks the entry points' handling of buffers and arguments: when the work buffers grow, stay or
 * shrink, what is printed, and which calls are refused. Most tests send plain frames without SEI,
 * so that the frame length alone decides what happens to the buffers. They then look inside the
 * parser, reading the capacity of its blocks and comparing their addresses across calls. Capacity
 * depends on the calls made before, so the order of the frames within a test matters.
 */
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include <gtest/gtest.h>

#include "common/parser.h"
#include "test_support.h"

namespace {

using sorvel::test::bytes;
using sorvel::test::hex;

// Compared with the whole captured output, so the spelling and the space before the newline are
// part of what is expected.
constexpr char GROWING[] = "WARNNING:MAXMIXSIZE is not enough, realloc buffers!!! \n";

// A valid frame of `size` bytes: one slice padded with 0xAA.
bytes plain_frame(std::size_t size) {
    // The size must be at least 5, the length of the head copied over the padding. Bytes of 0xAA
    // can form neither a start code nor an escape, so the frame is one unit and should come back
    // unchanged in slot 0.
    bytes f(size, 0xAA);
    const bytes head = hex("00 00 00 01 65");
    std::copy(head.begin(), head.end(), f.begin());
    return f;
}

// Reads the size that the allocator keeps two size_t in front of a block, 16 bytes where size_t
// has 8. It holds only for a pointer to the start of such a block, not for one into its middle.
std::size_t requested_size(const void *block) { return reinterpret_cast<const std::size_t *>(block)[-2]; }

// Opens a fresh parser for each test, so each starts from the default capacity, and expects the
// close to succeed whatever the test did to the buffers.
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

    // Three buffers share the capacity of the frame. The one for the embedded stream is sized by
    // embedded_capacity, as that stream can come out longer than the frame that carried it.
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

// The limit itself still counts as fitting: no warning, the same block and the same capacity.
TEST_F(Process, FrameOfExactlyMaxMixSizeDoesNotGrow) {
    const std::uint8_t *before = parser->nal_buf;
    std::string printed;
    ASSERT_EQ(process(plain_frame(MAXMIXSIZE), &printed), 0);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(parser->nal_buf, before);
    expect_buffer_capacity(MAXMIXSIZE);
    EXPECT_EQ(out->frame_len[0], MAXMIXSIZE);
}

// What a growth obtains for a frame: its size and an eighth.
std::size_t grown(std::size_t frame_size) { return frame_size + sorvel::growth_spare(frame_size); }

// Every longer frame warns; the buffers are replaced only when they do not
// hold it, and kept (the same blocks) when they do.
TEST_F(Process, LongerFrameReplacesTheBuffersOnlyWhenTheyDoNotHoldIt) {
    struct step {
        std::size_t frame_size;
        // The warning and the replacement are separate outcomes. A frame over MAXMIXSIZE warns
        // even when the buffers, grown earlier, already hold it.
        bool warns;
        bool kept;
        std::size_t capacity_after;
    };
    // A is the shortest frame that grows the buffers. Its spare of an eighth gives about 1.125
    // times MAXMIXSIZE, still less than B, so the second step has to grow them again.
    const std::size_t A = MAXMIXSIZE + 1, B = 2 * MAXMIXSIZE;
    // The steps build on each other. After B, frames of 1000 and of MAXMIXSIZE + 10 bytes keep the
    // larger buffers. A frame of grown(B) bytes fills them exactly and is kept as well, and one
    // byte more forces the next growth.
    for (const step &s : {step{A, true, false, grown(A)}, step{B, true, false, grown(B)}, step{B, true, true, grown(B)},
                          step{1000, false, true, grown(B)}, step{MAXMIXSIZE + 10, true, true, grown(B)},
                          step{MAXMIXSIZE, false, true, grown(B)}, step{grown(B), true, true, grown(B)},
                          step{grown(B) + 1, true, false, grown(grown(B) + 1)}}) {
        const bytes frame = plain_frame(s.frame_size);
        // Taken before the call, to be compared with the pointers after it.
        const std::uint8_t *const held[4] = {parser->ebsp_tmp_buf, parser->nal_buf, parser->main_buf, parser->emb_buf};
        std::string printed;
        ASSERT_EQ(process(frame, &printed), 0) << s.frame_size;
        EXPECT_EQ(printed, s.warns ? GROWING : "") << s.frame_size;
        expect_buffer_capacity(s.capacity_after);
        // Addresses are compared only for kept buffers. A new block may happen to land where an
        // old one was, so for replaced ones the capacity is the evidence.
        if (s.kept) {
            const std::uint8_t *const now[4] = {parser->ebsp_tmp_buf, parser->nal_buf, parser->main_buf,
                                                parser->emb_buf};
            EXPECT_TRUE(std::equal(std::begin(held), std::end(held), std::begin(now))) << s.frame_size;
        }
        // The caller gets the buffers this call worked in.
        EXPECT_EQ(out->frame_buf_mix[0], parser->out_rec->frame_buf_mix[0]);
        EXPECT_EQ(out->frame_buf_mix[1], parser->out_rec->frame_buf_mix[1]);
        EXPECT_EQ(out->frame_buf_mix[0], parser->main_buf);
        EXPECT_EQ(sorvel::test::slot_bytes(*out, 0), frame);
    }
}

// One huge frame, then many of another size: the buffers shrink to the
// longest frame of a window of calls (MAXMIXSIZE at least) at the window's
// last call, once they hold more than twice that; not before. The window
// that saw the huge frame keeps it.
struct shrink_case {
    const char *name;
    std::size_t follow_size;
    int follow_calls;
    // Capacity after the second window (the first one holds the huge frame).
    std::size_t after_second_window;
};
SORVEL_TEST_NAMED_CASE(shrink_case)

class Shrink : public Process, public ::testing::WithParamInterface<shrink_case> {};

// Far above twice any follow-up frame but the one in the "half" case, so the others must shrink.
constexpr std::size_t HUGE_FRAME = 16 * MAXMIXSIZE;

TEST_P(Shrink, AfterAWindowOfShorterFrames) {
    const shrink_case &c = GetParam();
    ASSERT_EQ(process(plain_frame(HUGE_FRAME)), 0);
    const bytes follow = plain_frame(c.follow_size);
    // The huge frame was call 1, so the count starts at 2 and call equals the number of frames the
    // parser has seen. The loop runs one call past the second window, which shows that the parser
    // still works after shrinking.
    for (int call = 2; call <= 1 + c.follow_calls; ++call) {
        ASSERT_EQ(process(follow), 0) << call;
        // Checked on the shrinking call too: its output must still be readable when the buffers
        // have just been replaced.
        ASSERT_EQ(sorvel::test::slot_bytes(*out, 0), follow) << call;
        // The first window ends with the huge frame still in it, and one call before the end of
        // the second is too early. Both must leave the capacity alone.
        if (call == sorvel::SHRINK_WINDOW || call == 2 * sorvel::SHRINK_WINDOW - 1)
            expect_buffer_capacity(grown(HUGE_FRAME));
        if (call == 2 * sorvel::SHRINK_WINDOW) expect_buffer_capacity(c.after_second_window);
    }
}

// Frames up to MAXMIXSIZE lead back to exactly MAXMIXSIZE, without spare. Longer ones shrink to
// their size plus an eighth, as in a growth: with 3 * MAXMIXSIZE the old capacity is about 18
// times MAXMIXSIZE, well over twice the frame.
INSTANTIATE_TEST_SUITE_P(
    Cases, Shrink,
    ::testing::Values(shrink_case{"short_frames", 700, 2 * sorvel::SHRINK_WINDOW, MAXMIXSIZE},
                      shrink_case{"exactly_maxmixsize", MAXMIXSIZE, 2 * sorvel::SHRINK_WINDOW, MAXMIXSIZE},
                      shrink_case{"long_frames", 3 * MAXMIXSIZE, 2 * sorvel::SHRINK_WINDOW, grown(3 * MAXMIXSIZE)},
                      // Half of the capacity or more: kept.
                      shrink_case{"half", grown(HUGE_FRAME) / 2, 2 * sorvel::SHRINK_WINDOW, grown(HUGE_FRAME)}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(Process, EmptyOrNegativeSizeFailsWithoutGrowth) {
    sorvel::test::fill_pattern(*out, 0x42);
    const sorvel_out before = *out;
    // The data does begin with a start code, so the size alone causes the failure. Taken as
    // unsigned, -300000 would look like an enormous frame and make the buffers grow, which the
    // capacity check at the end rules out.
    for (std::int32_t size : {0, -1, -300000}) {
        const bytes data = hex("00 00 01 65");
        const sorvel_frame f{0, data.data(), size};
        std::int32_t rc = 0;
        // Two messages printed one after the other, with no newline between them.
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
    // A pattern rather than zeros, so that a stray reset of the record would show as well as a
    // stray write.
    sorvel::test::fill_pattern(*out, 0x42);
    const sorvel_out before = *out;
    struct call {
        sorvel_parser *p;
        const sorvel_frame *f;
        sorvel_out *o;
    };
    // Each row spoils one argument and leaves the other two valid, so no refusal can hide behind
    // another.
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

// Unlike the other refusals here, this one prints nothing.
TEST(Close, NullHandleReturnsMinusTwoSilently) {
    std::int32_t rc = 0;
    EXPECT_EQ(sorvel::test::stdout_of([&] { rc = sorvel_parse_close(nullptr); }), "");
    EXPECT_EQ(rc, SORVEL_ERR_NULL_HANDLE);
}

} // namespace
