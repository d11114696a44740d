/*
 * Refuses one chosen heap allocation at a time and checks that the parser reports it, leaks
 * nothing and stays usable. Open, growth for long frames and shrinking after short ones have their
 * own tests; the session part plays a fixed list of calls with failures armed on some of them.
 * There a buffer model predicts what each call obtains, and a reference implementation checks the
 * successes. The armed failure is state outside the tests, so one that has not fired must be
 * disarmed before anything else allocates.
 */
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "buffer_model.h"
#include "common/alloc.h"
#include "common/alloc_testing.h"
#include "common/parser.h"
#include "reference_model.h"
#include "sei_builder.h"
#include "test_support.h"

namespace {

namespace fault = sorvel::testing;
using sorvel::test::bytes;
using sorvel::test::hex;

// The 0xAA filler holds no zeros, so no second start code can appear at any length. The size must
// be at least the 5 head bytes, since the copy does not check it.
bytes plain_frame(std::size_t size) {
    bytes f(size, 0xAA);
    const bytes head = hex("00 00 00 01 65");
    std::copy(head.begin(), head.end(), f.begin());
    return f;
}

TEST(OpenFailure, EachBlockReleasesTheOthersAndNamesItself) {
    // Entry n - 1 is what open prints when its n-th allocation fails. The last two are equal
    // because blocks five and six are the two mix buffers.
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
    fault::fail_nth_allocation(0);
}

TEST(OpenFailure, OpenAndCloseHoldSixBlocks) {
    const std::int64_t live = fault::blocks_live();
    const std::int64_t made = fault::allocations_made();
    sorvel_parser *p = sorvel_parse_open();
    ASSERT_NE(p, nullptr);
    // The six are the parser, its output record and the four work buffers. Counting allocations as
    // well as live blocks also catches a temporary one.
    EXPECT_EQ(fault::allocations_made() - made, 6);
    EXPECT_EQ(fault::blocks_live() - live, 6);
    EXPECT_EQ(sorvel_parse_close(p), 0);
    EXPECT_EQ(fault::blocks_live(), live);
}

// The parameter picks the allocation to refuse. A test must end with a successful call, because
// TearDown expects all six blocks at the close: with one buffer still missing, the count would
// fall by only five.
class GrowthFailure : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { parser = sorvel_parse_open(); }
    void TearDown() override {
        fault::fail_nth_allocation(0);
        const std::int64_t live = fault::blocks_live();
        EXPECT_EQ(sorvel_parse_close(parser), 0);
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
    const sorvel_out before = *out;

    // The failure is spent once it fires, which is why the later calls in this test need no
    // disarming.
    fault::fail_nth_allocation(GetParam());
    std::string printed;
    EXPECT_EQ(process(big, &printed), SORVEL_ERR_ALLOC);
    EXPECT_EQ(printed, "WARNNING:MAXMIXSIZE is not enough, realloc buffers!!! \nFaile to realloc buffer !!!\t\n");
    // The pattern filled in beforehand shows that a failed call writes nothing into the caller's
    // record, not even a reset.
    EXPECT_EQ(std::memcmp(&before, out.get(), sizeof before), 0);

    // A short frame whose missing buffer cannot be obtained either.
    fault::fail_nth_allocation(1);
    // Whichever of the four was refused, a buffer is still missing, so even this frame has to
    // allocate. It is too short for the size warning.
    EXPECT_EQ(process(small, &printed), SORVEL_ERR_ALLOC);
    EXPECT_EQ(printed, "Faile to realloc buffer !!!\t\n");
    EXPECT_EQ(std::memcmp(&before, out.get(), sizeof before), 0);

    // Then one that can: the instance goes on.
    EXPECT_EQ(process(small, &printed), 0);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(sorvel::test::slot_bytes(*out, 0), small);

    // And grows again for a long frame.
    EXPECT_EQ(process(big), 0);
    EXPECT_EQ(sorvel::test::slot_bytes(*out, 0), big);
}

TEST_P(GrowthFailure, LongFrameAfterFailureGrowsAgain) {
    const bytes big = plain_frame(MAXMIXSIZE + 100);
    fault::fail_nth_allocation(GetParam());
    EXPECT_EQ(process(big), SORVEL_ERR_ALLOC);
    EXPECT_EQ(process(big), 0);
    EXPECT_EQ(sorvel::test::slot_bytes(*out, 0), big);
}

// Buffers that hold the frame are kept: with any allocation refused, the
// call goes on, says only the warning and delivers the frame.
TEST_P(GrowthFailure, LongFrameTheBuffersHoldCannotFail) {
    const bytes big = plain_frame(MAXMIXSIZE + 5000);
    const bytes less = plain_frame(MAXMIXSIZE + 10);
    ASSERT_EQ(process(big), 0);
    const std::uint8_t *main_before = parser->main_buf;
    const std::int64_t live = fault::blocks_live();
    for (const bytes *frame : {&big, &less}) {
        fault::fail_nth_allocation(GetParam());
        std::string printed;
        EXPECT_EQ(process(*frame, &printed), 0);
        // No buffer is obtained here, so the armed failure is still waiting and would hit a later
        // allocation. The warning depends on the frame's length alone.
        fault::fail_nth_allocation(0);
        EXPECT_EQ(printed, "WARNNING:MAXMIXSIZE is not enough, realloc buffers!!! \n");
        EXPECT_EQ(sorvel::test::slot_bytes(*out, 0), *frame);
        EXPECT_EQ(parser->main_buf, main_before);
        EXPECT_EQ(fault::blocks_live(), live);
    }
}

INSTANTIATE_TEST_SUITE_P(EachBuffer, GrowthFailure, ::testing::Range(1, 5));

// Windows of short frames after a huge one: at the last call the buffers
// shrink, or, with one of the four smaller blocks refused (parameter 1 to
// 4), the old ones stay and the call goes on. 0: nothing refused.
class ShrinkFailure : public ::testing::TestWithParam<int> {};

// Counts calls to reach the end of the second window. With a window of 8, say, call 1 is the huge
// frame, calls 2 to 15 must change nothing and call 16 shrinks.
TEST_P(ShrinkFailure, RefusedBlockKeepsTheOldBuffers) {
    const std::int64_t live = fault::blocks_live();
    sorvel_parser *parser = sorvel_parse_open();
    ASSERT_NE(parser, nullptr);
    auto out = std::make_unique<sorvel_out>();
    sorvel::reference::buffer_model model;
    const bytes huge = plain_frame(4 * MAXMIXSIZE);
    const bytes small = plain_frame(700);
    auto call = [&](const bytes &frame, int refuse) {
        // The model plans the call, then learns which allocation is refused. Settle must answer
        // false even for a refused shrink, which is no error to the caller.
        const auto plan = model.next_call(static_cast<std::int32_t>(frame.size()));
        EXPECT_FALSE(model.settle(plan, refuse));
        const sorvel_frame f{0, frame.data(), static_cast<std::int32_t>(frame.size())};
        std::int32_t rc = -9;
        fault::fail_nth_allocation(refuse);
        const std::string printed = sorvel::test::stdout_of([&] { rc = sorvel_parse_process(parser, &f, out.get()); });
        fault::fail_nth_allocation(0);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(printed, frame.size() > MAXMIXSIZE ? "WARNNING:MAXMIXSIZE is not enough, realloc buffers!!! \n" : "");
        EXPECT_EQ(sorvel::test::slot_bytes(*out, 0), frame);
        return plan.what;
    };
    using kind = sorvel::reference::buffer_model::kind;
    EXPECT_EQ(call(huge, 0), kind::growth);
    const std::uint8_t *grown = parser->main_buf;
    // The first window holds the huge frame: only the second one shrinks.
    for (int c = 2; c < 2 * sorvel::SHRINK_WINDOW; ++c) EXPECT_EQ(call(small, GetParam()), kind::none) << c;
    EXPECT_EQ(parser->main_buf, grown);

    // The plan names what the call attempts, so it is a shrink even when a block is refused.
    EXPECT_EQ(call(small, GetParam()), kind::shrink);
    const bool refused = GetParam() != 0;
    if (refused) {
        EXPECT_EQ(parser->main_buf, grown);
    }
    // Either the old four buffers or the new four remain, beside the parser and its record, so
    // both outcomes give six.
    EXPECT_EQ(fault::blocks_live() - live, 6) << "the refused shrink releases what it obtained";
    EXPECT_EQ(sorvel::buf_size(parser->main_buf), refused ? model.block_bytes(2) : std::size_t{MAXMIXSIZE});
    for (int b = 0; b < 4; ++b) {
        const std::uint8_t *at[4] = {parser->ebsp_tmp_buf, parser->nal_buf, parser->main_buf, parser->emb_buf};
        EXPECT_EQ(sorvel::buf_size(at[b]), model.block_bytes(b)) << b;
    }
    // The next window shrinks a refused one after all.
    for (int c = 0; c < sorvel::SHRINK_WINDOW; ++c) call(small, 0);
    EXPECT_EQ(sorvel::buf_size(parser->main_buf), std::size_t{MAXMIXSIZE});
    EXPECT_EQ(sorvel_parse_close(parser), 0);
    EXPECT_EQ(fault::blocks_live(), live);
}

INSTANTIATE_TEST_SUITE_P(EachBuffer, ShrinkFailure, ::testing::Range(0, 5));

// Failures at any allocation of a session, alone and in pairs on different
// calls, with the instance then carried through the rest of the session:
// each call is checked against a model of which buffers are present, the
// results of every success against the reference model, and the blocks the
// instance holds against that count.
namespace session {

namespace build = sorvel::builder;
using sorvel::test::fill_pattern;
using sorvel::test::stdout_of;

// Reads the size from the header directly in front of the block, so the pointer must come from the
// library's allocator and not be null.
std::size_t block_size(const std::uint8_t *block) {
    return reinterpret_cast<const sorvel::block_header *>(block - sizeof(sorvel::block_header))->requested_size;
}

// The four buffers in the order they are obtained.
struct buffers {
    const std::uint8_t *at[4];
    bool operator==(const buffers &o) const { return std::equal(std::begin(at), std::end(at), std::begin(o.at)); }
};

buffers buffers_of(const sorvel_parser *p) { return {{p->ebsp_tmp_buf, p->nal_buf, p->main_buf, p->emb_buf}}; }

struct call {
    const char *name;
    bytes frame; // empty: sorvel_parse_open
};

// The SEI unit carries a description and an embedded unit, so a success has parsed results to
// compare. The padding lengthens the last unit; a size below the built length has no effect.
bytes sei_frame(std::size_t size) {
    build::description d;
    d.channel_num = 1;
    d.desc_ext = 1;
    d.rows = {{1, 2, 3, 4, 5, 6}, {0xFFFF, 0, 0x100, 7, 255, 0}};
    const bytes emb = hex("67 42 00 1E 00 00 03 01");
    bytes f;
    const auto h264 = sorvel::tool::codec_id::h264;
    build::append_unit(f,
                       build::sei_unit(h264, {build::description_message(d), build::embedded_message(251, emb, h264)}));
    build::append_unit(f, hex("65 88 84"));
    if (f.size() < size) f.resize(size, 0xAA);
    return f;
}

// Order matters: sizes are set against what earlier calls left behind, and faults name calls by
// their index here. Open must stay first, as the other steps need its parser. A frame of exactly
// MAXMIXSIZE is the longest that gives no warning.
const std::vector<call> &script() {
    static const std::vector<call> calls = {
        {"open", {}},
        {"short", sei_frame(300)},
        {"long", sei_frame(MAXMIXSIZE + 700)},
        {"short again", sei_frame(500)},
        {"shorter long", sei_frame(MAXMIXSIZE + 40)},
        {"same long", sei_frame(MAXMIXSIZE + 40)},
        {"exactly MAXMIXSIZE", sei_frame(MAXMIXSIZE)},
        {"longest", sei_frame(MAXMIXSIZE + 900)},
        {"past the spare", sei_frame(MAXMIXSIZE * 3 / 2)},
        {"long within it", sei_frame(MAXMIXSIZE + 300)},
    };
    return calls;
}

// A failure armed on one call: the n-th allocation of that call fails.
struct injected {
    std::size_t at_call;
    // Counts from 1. A number beyond what the call allocates never fires, and the call must then
    // succeed.
    int nth;
};

const char *OPEN_MESSAGES[] = {
    "Faile to Create the sorvel_parser !\t", "Faile to Create the ebsp_tmp_buf !\t",
    "Faile to Create the nal_buf !\t",       "Faile to Create the sorvel_out !\t",
    "Faile to Create the frame_buf_mix !\t", "Faile to Create the frame_buf_mix !\t",
};
const std::string GROW = "WARNNING:MAXMIXSIZE is not enough, realloc buffers!!! \n";
const std::string REALLOC_FAILED = "Faile to realloc buffer !!!\t\n";

// Plays the whole script on one instance. Expectations come from the model before each call, and
// after a failure the next step goes on with whatever buffers are left.
void run(const std::vector<injected> &faults, const std::string &what) {
    const std::int64_t live = fault::blocks_live();
    auto out = std::make_unique<sorvel_out>();
    fill_pattern(*out, 0x3C);
    auto before = std::make_unique<sorvel_out>();
    sorvel_parser *parser = nullptr;
    sorvel::reference::buffer_model model;

    for (std::size_t c = 0; c < script().size(); ++c) {
        const call &step = script()[c];
        int nth = 0;
        for (const auto &f : faults)
            if (f.at_call == c) nth = f.nth;
        const std::string where = what + ", call " + std::to_string(c) + " (" + step.name + ")";

        if (step.frame.empty()) {
            fault::fail_nth_allocation(nth);
            const std::string printed = stdout_of([&] { parser = sorvel_parse_open(); });
            fault::fail_nth_allocation(0);
            if (nth >= 1 && nth <= 6) {
                ASSERT_EQ(parser, nullptr) << where;
                EXPECT_EQ(printed, OPEN_MESSAGES[nth - 1]) << where;
                ASSERT_EQ(fault::blocks_live(), live) << where;
                parser = sorvel_parse_open(); // the next attempt works
            }
            ASSERT_NE(parser, nullptr) << where;
            model = sorvel::reference::buffer_model();
            continue;
        }

        // Which buffers the call obtains, in order, and whether the armed
        // failure hits one of them.
        const bool grows = step.frame.size() > MAXMIXSIZE;
        // The length decides only the expected warning. A long frame that fits the present buffers
        // warns but obtains nothing.
        const sorvel::reference::buffer_model::plan plan =
            model.next_call(static_cast<std::int32_t>(step.frame.size()));
        // True when the refused allocation is one the call cannot do without: if it obtains two
        // missing buffers, nth 2 fails it and nth 3 does not.
        const bool fails = model.settle(plan, nth);
        const buffers held_before = buffers_of(parser);

        *before = *out;
        const sorvel_frame f{0, step.frame.data(), static_cast<std::int32_t>(step.frame.size())};
        std::int32_t rc = 0;
        fault::fail_nth_allocation(nth);
        const std::string printed = stdout_of([&] { rc = sorvel_parse_process(parser, &f, out.get()); });
        fault::fail_nth_allocation(0);

        // The 2 are the parser and its record. Checking ahead of the failure branch covers failed
        // calls too.
        EXPECT_EQ(fault::blocks_live() - live, 2 + model.held()) << where;
        // The reference is given this frame alone, so an earlier failure must leave no trace in a
        // later result.
        const auto ref = sorvel::reference::process(0, step.frame.data(), f.frame_size);
        if (fails) {
            ASSERT_EQ(rc, SORVEL_ERR_ALLOC) << where;
            EXPECT_EQ(printed, (grows ? GROW : "") + REALLOC_FAILED) << where;
            EXPECT_EQ(std::memcmp(before.get(), out.get(), sizeof *out), 0) << where << ": record touched";
            continue;
        }
        ASSERT_EQ(rc, SORVEL_OK) << where;
        // A call that obtains nothing keeps every buffer where it was.
        if (plan.obtains.empty()) {
            EXPECT_TRUE(buffers_of(parser) == held_before) << where << ": buffers moved";
        }
        // Growth sizes all four to the frame (and its spare); a recovery
        // obtains the missing ones at MAXMIXSIZE.
        const buffers now = buffers_of(parser);
        // Sizes can be read here because a success leaves all four buffers present; after a
        // failure one may be null.
        for (int b = 0; b < 4; ++b) EXPECT_EQ(block_size(now.at[b]), model.block_bytes(b)) << where << ", buffer " << b;
        // The record points at the parser's own buffers, so replacing one must update both places.
        EXPECT_EQ(now.at[2], parser->out_rec->frame_buf_mix[0]) << where;
        EXPECT_EQ(now.at[3], parser->out_rec->frame_buf_mix[1]) << where;
        EXPECT_EQ(printed, ref.messages) << where;
        EXPECT_TRUE(sorvel::test::matches_reference(*out, ref)) << where;
    }
    EXPECT_EQ(sorvel_parse_close(parser), 0) << what;
    EXPECT_EQ(fault::blocks_live(), live) << what << ": blocks left after close";
}

// Ten calls times six numbers make 60 sessions. Where a call obtains at most four buffers, 5 and 6
// never fire.
TEST(AllocationFailureInSession, AnyOneAllocation) {
    for (std::size_t c = 0; c < script().size(); ++c) {
        for (int nth = 1; nth <= 6; ++nth) {
            run({{c, nth}}, "allocation " + std::to_string(nth) + " of call " + std::to_string(c));
            // An ASSERT inside run returns only from run, so the loop has to check before it
            // starts another session.
            if (HasFatalFailure()) return;
        }
    }
}

// The second failure hits an instance still missing a buffer from the first.
TEST(AllocationFailureInSession, TwoCallsInARow) {
    // Starts at call 1, since a refused open is retried at once and leaves nothing missing. With
    // ten calls c runs from 1 to 8, which makes 8 * 4 * 4 = 128 sessions.
    for (std::size_t c = 1; c + 1 < script().size(); ++c) {
        for (int first = 1; first <= 4; ++first) {
            for (int second = 1; second <= 4; ++second) {
                run({{c, first}, {c + 1, second}}, "allocations " + std::to_string(first) + " and " +
                                                       std::to_string(second) + " of calls " + std::to_string(c) +
                                                       " and " + std::to_string(c + 1));
                if (HasFatalFailure()) return;
            }
        }
    }
}

} // namespace session

} // namespace
