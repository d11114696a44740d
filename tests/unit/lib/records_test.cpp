/*
 * Checks the output record, first through the functions that reset and export it, then through the
 * public calls. The record begins with the frame_buf_mix pointers, and the fields from frame_len
 * to the end are treated as one block that is cleared or copied whole. The tests therefore compare
 * raw memory from that offset, which also covers fields they do not name. Filling a record with a
 * pattern beforehand makes untouched bytes recognisable.
 */
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "api/out_record.h"
#include "test_support.h"

namespace {

using sorvel::test::fill_pattern;
using sorvel::test::hex;

std::unique_ptr<sorvel_out> pattern_record(std::uint8_t value) {
    auto out = std::make_unique<sorvel_out>();
    fill_pattern(*out, value);
    return out;
}

bool all_zero(const void *p, std::size_t n) {
    const auto *b = static_cast<const std::uint8_t *>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

// The pattern is nonzero throughout, so a field the reset forgot would still hold 0x5A. The
// pointers must keep it.
TEST(OutRecord, ResetZeroesAllButPointers) {
    auto out = pattern_record(0x5A);
    sorvel_out before = *out;
    sorvel::sorvel_out_reset(out.get());
    EXPECT_EQ(std::memcmp(out->frame_buf_mix, before.frame_buf_mix, sizeof out->frame_buf_mix), 0);
    const auto begin = offsetof(sorvel_out, frame_len);
    EXPECT_TRUE(all_zero(reinterpret_cast<std::uint8_t *>(out.get()) + begin, sizeof(sorvel_out) - begin));
}

TEST(OutRecord, ExportCopiesEverythingButTheUnusedPointers) {
    auto from = pattern_record(0);
    // Made-up addresses that are only compared, never followed.
    from->frame_buf_mix[0] = reinterpret_cast<std::uint8_t *>(0x1000);
    from->frame_buf_mix[1] = reinterpret_cast<std::uint8_t *>(0x2000);
    // Lies beyond the two slots exported below, so it must not reach the target, which keeps its
    // own 0xA5 pattern there.
    from->frame_buf_mix[5] = reinterpret_cast<std::uint8_t *>(0x3000);
    from->frame_len[0] = 7;
    from->channel_num = 1;
    from->desc_count[1] = 2;
    from->desc_table[1][0][0] = 11;
    from->desc_table[1][1][5] = 22;
    auto to = pattern_record(0xA5);
    const sorvel_out before = *to;

    sorvel::sorvel_out_export(from.get(), to.get(), 2);

    EXPECT_EQ(to->frame_buf_mix[0], from->frame_buf_mix[0]);
    EXPECT_EQ(to->frame_buf_mix[1], from->frame_buf_mix[1]);
    for (int k = 2; k < SORVEL_CHANNEL_SLOTS; ++k) EXPECT_EQ(to->frame_buf_mix[k], before.frame_buf_mix[k]);
    const auto begin = offsetof(sorvel_out, frame_len);
    EXPECT_EQ(std::memcmp(reinterpret_cast<std::uint8_t *>(to.get()) + begin,
                          reinterpret_cast<std::uint8_t *>(from.get()) + begin, sizeof(sorvel_out) - begin),
              0);
}

// Starts from zeros rather than a pattern, because the function clears only as much as it is told
// was used. The 4 is a row count: it covers index 3, the one row written.
TEST(OutRecord, ResetWrittenClearsTheRowsAFrameUsed) {
    auto out = pattern_record(0);
    out->frame_len[1] = 9;
    out->desc_table[1][3][4] = 77;
    sorvel::sorvel_out_reset_written(out.get(), 4);
    const auto begin = offsetof(sorvel_out, frame_len);
    EXPECT_TRUE(all_zero(reinterpret_cast<std::uint8_t *>(out.get()) + begin, sizeof(sorvel_out) - begin));
}

// Through the entry points: what a caller's record holds after each call.
class CallerRecord : public ::testing::Test {
protected:
    void SetUp() override { parser = sorvel_parse_open(); }
    void TearDown() override { sorvel_parse_close(parser); }
    // Swallows whatever the call prints, as these tests care about the record and the result code
    // alone. Unless told otherwise it sends codec 0.
    std::int32_t process(const sorvel::test::bytes &frame, sorvel_out &out, std::uint8_t codec = 0) {
        sorvel_frame f{codec, frame.data(), static_cast<std::int32_t>(frame.size())};
        std::int32_t rc = 0;
        sorvel::test::stdout_of([&] { rc = sorvel_parse_process(parser, &f, &out); });
        return rc;
    }
    sorvel_parser *parser = nullptr;
};

TEST_F(CallerRecord, PlainFrameOverwritesEveryFieldButSpareSlotPointers) {
    auto out = pattern_record(0x77);
    const sorvel_out before = *out;
    ASSERT_EQ(process(hex("00 00 00 01 65 88 84"), *out), 0);
    EXPECT_EQ(out->frame_valid[0], 1);
    // The length includes the start code: 4 bytes of it and 3 of the slice.
    EXPECT_EQ(out->frame_len[0], 7);
    for (int k = 2; k < SORVEL_CHANNEL_SLOTS; ++k) EXPECT_EQ(out->frame_buf_mix[k], before.frame_buf_mix[k]);
    // Starts from the actual record to take over its pointers, which cannot be predicted. All else
    // is zeroed and the two fields a plain frame sets are filled in, so the comparison catches any
    // 0x77 left over and any field set by mistake.
    sorvel_out expected = *out;
    std::memset(reinterpret_cast<std::uint8_t *>(&expected) + offsetof(sorvel_out, frame_len), 0,
                sizeof(sorvel_out) - offsetof(sorvel_out, frame_len));
    expected.frame_len[0] = 7;
    expected.frame_valid[0] = 1;
    EXPECT_EQ(std::memcmp(&expected, out.get(), sizeof expected), 0);
}

TEST_F(CallerRecord, DescriptionAndEmbeddedUnitsDoNotCarryOver) {
    auto out = pattern_record(0);
    // One SEI unit with two messages: type 0xFA, a description with one row ending in 0A 0B, and
    // type 0xFB with the two-byte unit 41 9A. The 80 closes the SEI unit, and a slice follows
    // behind a 3-byte start code.
    const auto with = hex("00 00 00 01 06 FA 0C 01 05 11 01 00 01 00 02 00 03 00 04 0A 0B"
                          " FB 02 41 9A 80 00 00 01 65 88");
    ASSERT_EQ(process(with, *out), 0);
    ASSERT_EQ(out->desc_count[1], 1);
    ASSERT_EQ(out->desc_table[1][0][5], 0x0B);
    ASSERT_EQ(out->frame_valid[1], 1);
    std::uint8_t *const embedded_buffer = out->frame_buf_mix[1];

    ASSERT_EQ(process(hex("00 00 00 01 65 88"), *out), 0);
    EXPECT_EQ(out->channel_num, 0);
    EXPECT_EQ(out->desc_ext[1], 0);
    EXPECT_EQ(out->desc_param[1], 0);
    EXPECT_EQ(out->desc_count[1], 0);
    EXPECT_TRUE(all_zero(out->desc_table[1], sizeof out->desc_table[1]));
    EXPECT_EQ(out->frame_valid[1], 0);
    EXPECT_EQ(out->frame_len[1], 0);
    // The pointer to the embedded buffer stays in the record even without embedded units, so
    // frame_valid and frame_len, not the pointer, tell whether there is anything to read.
    EXPECT_EQ(out->frame_buf_mix[1], embedded_buffer);
}

// Covers bytes without a start code, no bytes at all and an unknown codec. The record is written
// only once a frame has been parsed, so a caller still has its previous contents after a failure.
TEST_F(CallerRecord, UntouchedByFailures) {
    auto out = pattern_record(0x3C);
    const sorvel_out before = *out;
    EXPECT_EQ(process(hex("12 34 56 78 9A"), *out), SORVEL_ERR_NO_START_CODE);
    EXPECT_EQ(process({}, *out), SORVEL_ERR_NO_START_CODE);
    EXPECT_EQ(process(hex("00 00 01 65"), *out, 2), SORVEL_ERR_INVALID_ARG);
    EXPECT_EQ(std::memcmp(&before, out.get(), sizeof before), 0);
}

} // namespace
