/*
 * Makes chosen allocations fail and checks that opening gives back what it had obtained, that a
 * failed growth step leaves the caller's record untouched, and that the instance works again
 * afterwards. Block counts are taken before a step and compared after it. fail_nth_allocation
 * counts from the moment it is called, so arming it after open targets the growth step alone.
 */
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "api/alloc_testing.h"
#include "api/parser.h"
#include "test_support.h"

namespace {

namespace fault = sorvel::testing;
using sorvel::test::bytes;
using sorvel::test::hex;

// A start code and a header byte followed by 0xAA. The filler has no zeros, so it forms no second
// start code and needs no escaping, and the tests can expect the whole frame back as main stream.
// size must be at least 5, the length of head.
bytes plain_frame(std::size_t size) {
    bytes f(size, 0xAA);
    const bytes head = hex("00 00 00 01 65");
    std::copy(head.begin(), head.end(), f.begin());
    return f;
}

// The frame_buf_mix message stands twice because the fifth and the sixth allocation are both such
// buffers.
TEST(OpenFailure, EachBlockReleasesTheOthersAndNamesItself) {
    const char *expected[] = {
        "Faile to Create the sorvel_parser !\t", "Faile to Create the ebsp_tmp_buf !\t",
        "Faile to Create the nal_buf !\t",       "Faile to Create the sorvel_out !\t",
        "Faile to Create the frame_buf_mix !\t", "Faile to Create the frame_buf_mix !\t",
    };
    for (int n = 1; n <= 6; ++n) {
        const std::int64_t live = fault::blocks_live();
        fault::fail_nth_allocation(n);
        sorvel_parser *p = nullptr;
        EXPECT_EQ(sorvel::test::stdout_of([&] { p = sorvel_parse_open(); }), expected[n - 1]) << n;
        EXPECT_EQ(p, nullptr) << n;
        EXPECT_EQ(fault::blocks_live(), live) << "leak when allocation " << n << " fails";
    }
    // Counting starts at 1, so 0 leaves no failure pending for later tests.
    fault::fail_nth_allocation(0);
}

TEST(OpenFailure, OpenAndCloseHoldSixBlocks) {
    const std::int64_t live = fault::blocks_live();
    const std::int64_t made = fault::allocations_made();
    sorvel_parser *p = sorvel_parse_open();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fault::allocations_made() - made, 6);
    EXPECT_EQ(fault::blocks_live() - live, 6);
    EXPECT_EQ(sorvel_parse_close(p), 0);
    EXPECT_EQ(fault::blocks_live(), live);
}

class GrowthFailure : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { parser = sorvel_parse_open(); }
    void TearDown() override {
        fault::fail_nth_allocation(0);
        const std::int64_t live = fault::blocks_live();
        EXPECT_EQ(sorvel_parse_close(parser), 0);
        // live was counted before the close, so exactly six blocks must be held by then: each test
        // has to end with the buffers obtained again.
        EXPECT_EQ(fault::blocks_live(), live - 6) << "close releases whatever is present";
    }
    std::int32_t process(const bytes &frame, std::string *printed = nullptr) {
        const sorvel_frame f{0, frame.data(), static_cast<std::int32_t>(frame.size())};
        std::int32_t rc = 0;
        const std::string text = sorvel::test::stdout_of([&] { rc = sorvel_parse_process(parser, &f, out.get()); });
        if (printed) *printed = text;
        return rc;
    }
    sorvel_parser *parser = nullptr;
    std::unique_ptr<sorvel_out> out = std::make_unique<sorvel_out>();
};

// Allocation n of the four in a growth step fails.
TEST_P(GrowthFailure, ReturnsMinusThreeAndRecoversLater) {
    const bytes big = plain_frame(MAXMIXSIZE + 100);
    const bytes small = plain_frame(500);
    sorvel::test::fill_pattern(*out, 0x6B);
    // The copy includes the stream pointers, so the comparisons below show that a failed call
    // wrote no part of the record.
    const sorvel_out before = *out;

    fault::fail_nth_allocation(GetParam());
    std::string printed;
    EXPECT_EQ(process(big, &printed), SORVEL_ERR_ALLOC);
    EXPECT_EQ(printed, "WARNNING:MAXMIXSIZE is not enough, realloc buffers!!! \nFaile to realloc buffer !!!\t\n");
    EXPECT_EQ(std::memcmp(&before, out.get(), sizeof before), 0);

    // A short frame whose missing buffer cannot be obtained either.
    fault::fail_nth_allocation(1);
    EXPECT_EQ(process(small, &printed), SORVEL_ERR_ALLOC);
    // The growth warning is missing here because 500 bytes fit; the call allocates just to replace
    // what the failed growth step left missing.
    EXPECT_EQ(printed, "Faile to realloc buffer !!!\t\n");
    EXPECT_EQ(std::memcmp(&before, out.get(), sizeof before), 0);

    // Then one that can: the instance goes on.
    EXPECT_EQ(process(small, &printed), 0);
    // The armed failure was used up by the call before, so the missing buffer is obtained now,
    // without a message.
    EXPECT_EQ(printed, "");
    EXPECT_EQ(sorvel::test::slot_bytes(*out, 0), small);

    // And grows again for a long frame.
    EXPECT_EQ(process(big), 0);
    EXPECT_EQ(sorvel::test::slot_bytes(*out, 0), big);
}

// Here the long frame follows the failure directly, with no short frame in between to restore the
// missing buffer first.
TEST_P(GrowthFailure, LongFrameAfterFailureGrowsAgain) {
    const bytes big = plain_frame(MAXMIXSIZE + 100);
    fault::fail_nth_allocation(GetParam());
    EXPECT_EQ(process(big), SORVEL_ERR_ALLOC);
    EXPECT_EQ(process(big), 0);
    EXPECT_EQ(sorvel::test::slot_bytes(*out, 0), big);
}

// Range leaves out its end, so the parameter runs from 1 to 4.
INSTANTIATE_TEST_SUITE_P(EachBuffer, GrowthFailure, ::testing::Range(1, 5));

} // namespace
