// libSorvelMux's interface: every return code, the options, the limits,
// allocation (none once warm; a refused heap leaves the instance usable).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/alloc_testing.h"
#include "sorvel.h"
#include "sorvel_mux.h"
#include "test_support.h"

namespace {

namespace fault = sorvel::testing;
using sorvel::test::bytes;
using sorvel::test::hex;

const bytes H264_SLICE = hex("00 00 00 01 65 88 84 21 A0");
const bytes H264_EMB = hex("00 00 00 01 41 9A 21 6C 40");

// Holds an open muxer for one scope. The constructor can't return an error, so a failed open is
// recorded by EXPECT, and the destructor closes only a handle that was really obtained.
struct muxer_ptr {
    sorvel_muxer *m = nullptr;
    explicit muxer_ptr(sorvel_mux_options o = {}) { EXPECT_EQ(sorvel_mux_open(&o, &m), SORVEL_MUX_OK); }
    ~muxer_ptr() {
        if (m != nullptr) {
            EXPECT_EQ(sorvel_mux_close(m), SORVEL_MUX_OK);
        }
    }
};

TEST(MuxOpen, RefusesWhatItCannotDo) {
    struct open_case {
        const char *name;
        sorvel_mux_options o;
        std::int32_t want;
    };
    // Fields run codec, delimiter mode, start code length, flags, max_au_size. A start code length
    // of 0, 3 or 4 is accepted, and 2 and 5 probe both sides of that range; the flag value 4 lies
    // outside the two known flags.
    const open_case cases[] = {
        {"zeroed", {}, SORVEL_MUX_OK},
        {"h265_always_three", {SORVEL_MUX_CODEC_H265, SORVEL_MUX_AUD_ALWAYS, 3, 0, 0}, SORVEL_MUX_OK},
        {"both_flags", {0, SORVEL_MUX_AUD_NEVER, 4, SORVEL_MUX_FLAG_PARTS_ONLY | SORVEL_MUX_FLAG_NO_SLICE_OK, 99},
         SORVEL_MUX_OK},
        {"codec_2", {2, 0, 0, 0, 0}, SORVEL_MUX_ERR_INVALID_ARG},
        {"aud_3", {0, 3, 0, 0, 0}, SORVEL_MUX_ERR_INVALID_ARG},
        {"start_code_2", {0, 0, 2, 0, 0}, SORVEL_MUX_ERR_INVALID_ARG},
        {"start_code_5", {0, 0, 5, 0, 0}, SORVEL_MUX_ERR_INVALID_ARG},
        {"unknown_flag", {0, 0, 0, 4, 0}, SORVEL_MUX_ERR_INVALID_ARG},
    };
    for (const auto &c : cases) {
        // Starts non-null, so a null after a refusal proves that sorvel_mux_open wrote it.
        sorvel_muxer *m = reinterpret_cast<sorvel_muxer *>(&m); // overwritten either way
        EXPECT_EQ(sorvel_mux_open(&c.o, &m), c.want) << c.name;
        EXPECT_EQ(m == nullptr, c.want != SORVEL_MUX_OK) << c.name;
        if (m != nullptr) {
            EXPECT_EQ(sorvel_mux_close(m), SORVEL_MUX_OK);
        }
    }
    sorvel_muxer *m = nullptr;
    EXPECT_EQ(sorvel_mux_open(nullptr, &m), SORVEL_MUX_ERR_INVALID_ARG);
    const sorvel_mux_options o{};
    EXPECT_EQ(sorvel_mux_open(&o, nullptr), SORVEL_MUX_ERR_INVALID_ARG);
    EXPECT_EQ(sorvel_mux_close(nullptr), SORVEL_MUX_ERR_NULL_HANDLE);
}

// Each failure leaves the result as it was, and the next call works.
TEST(MuxProcess, ReturnCodes) {
    // One row more than the 255 a description may have, so rows_256 is refused for its count while
    // the memory behind it is real.
    std::vector<std::array<std::int32_t, 6>> rows(256, {1, 2, 3, 4, 5, 6});
    const auto *table = reinterpret_cast<const std::int32_t(*)[6]>(rows.data());
    const bytes big_unit = [] {
        bytes u = hex("00 00 00 01 41");
        u.resize(u.size() + 200, 0x5A);
        return u;
    }();
    const bytes no_slice = hex("00 00 00 01 67 42 00 1E 00 00 01 68 CE");
    const bytes no_start = hex("65 88 84");
    const bytes bytes_ahead = hex("FB 05 00 00 00 01 65 88 84");
    const bytes lone_zero = hex("00 01 65 88 84");
    struct process_case {
        const char *name;
        std::uint32_t max_au_size;
        const bytes *main, *emb;
        sorvel_mux_desc desc;
        bool with_desc;
        std::int32_t want;
    };
    // The size cases turn on big_unit, 205 bytes with its start code, and the nine-byte slice. At
    // 100 the unit alone is over the limit; at 215 its carriage fits, but not together with the
    // slice; at 225 both fit. A limit of 8 is already below the slice. A null row pointer is
    // refused with a count of 1 but accepted with 0, as there is nothing to read.
    const process_case cases[] = {
        {"plain", 0, &H264_SLICE, &H264_EMB, {1, 0, 0, 255, table}, true, SORVEL_MUX_OK},
        {"rows_256", 0, &H264_SLICE, nullptr, {1, 0, 0, 256, table}, true, SORVEL_MUX_ERR_DESC_ROWS},
        {"rows_negative", 0, &H264_SLICE, nullptr, {1, 0, 0, -1, table}, true, SORVEL_MUX_ERR_DESC_ROWS},
        {"rows_null", 0, &H264_SLICE, nullptr, {1, 0, 0, 1, nullptr}, true, SORVEL_MUX_ERR_DESC_ROWS},
        {"no_rows_null", 0, &H264_SLICE, nullptr, {1, 0, 0, 0, nullptr}, true, SORVEL_MUX_OK},
        {"no_slice", 0, &no_slice, &H264_EMB, {}, false, SORVEL_MUX_ERR_NO_SLICE},
        {"no_start_code", 0, &no_start, &H264_EMB, {}, false, SORVEL_MUX_ERR_NO_START_CODE},
        {"bytes_ahead", 0, &bytes_ahead, &H264_EMB, {}, false, SORVEL_MUX_ERR_NO_START_CODE},
        {"lone_zero_ahead", 0, &lone_zero, nullptr, {}, false, SORVEL_MUX_ERR_NO_START_CODE},
        {"unit_too_large", 100, &H264_SLICE, &big_unit, {}, false, SORVEL_MUX_ERR_UNIT_TOO_LARGE},
        {"unit_fits_au_not", 215, &H264_SLICE, &big_unit, {}, false, SORVEL_MUX_ERR_AU_TOO_LARGE},
        {"unit_and_au_fit", 225, &H264_SLICE, &big_unit, {}, false, SORVEL_MUX_OK},
        {"main_too_large", 8, &H264_SLICE, nullptr, {}, false, SORVEL_MUX_ERR_AU_TOO_LARGE},
    };
    for (const auto &c : cases) {
        sorvel_mux_options o{};
        o.max_au_size = c.max_au_size;
        muxer_ptr m(o);
        const sorvel_mux_au main{c.main->data(), c.main->size()};
        // No embedded unit is passed as a null pointer with size 0, which is accepted; a null
        // pointer with a size of 4 is refused further down.
        const sorvel_mux_au emb{c.emb ? c.emb->data() : nullptr, c.emb ? c.emb->size() : 0};
        sorvel_mux_result r;
        // A known pattern in every byte, so the memcmp below catches a write to any part of the
        // result after a failure.
        std::memset(&r, 0xA5, sizeof r);
        const std::int32_t got = sorvel_mux_process(m.m, &main, &emb, c.with_desc ? &c.desc : nullptr, &r);
        EXPECT_EQ(got, c.want) << c.name;
        if (got != SORVEL_MUX_OK) {
            sorvel_mux_result untouched;
            std::memset(&untouched, 0xA5, sizeof untouched);
            EXPECT_EQ(std::memcmp(&r, &untouched, sizeof r), 0) << c.name;
        }
        // The recovery call sends the nine-byte slice, which a limit of 8 would refuse again. A
        // max_au_size of 0 does not count as such a limit.
        if (c.max_au_size != 0 && c.max_au_size < H264_SLICE.size()) continue;
        const sorvel_mux_au plain{H264_SLICE.data(), H264_SLICE.size()};
        ASSERT_EQ(sorvel_mux_process(m.m, &plain, nullptr, nullptr, &r), SORVEL_MUX_OK) << c.name;
        EXPECT_EQ(bytes(r.data, r.data + r.size), H264_SLICE) << c.name;
    }
    // Values out of range, by column and form.
    struct value_case {
        std::uint8_t ext;
        int col;
        std::int32_t value;
        std::int32_t want;
    };
    // With ext 0 the first four columns are 16-bit, so 65535 passes and 65536 and -1 are refused,
    // not wrapped; column 4 isn't written, so 999 there does no harm. With ext 1 columns 4 and 5
    // are single bytes and stop at 255.
    const value_case values[] = {
        {0, 0, 65535, SORVEL_MUX_OK},        {0, 0, 65536, SORVEL_MUX_ERR_DESC_VALUE},
        {0, 3, -1, SORVEL_MUX_ERR_DESC_VALUE}, {0, 4, 999, SORVEL_MUX_OK}, // not coded in this form
        {1, 4, 255, SORVEL_MUX_OK},          {1, 5, 256, SORVEL_MUX_ERR_DESC_VALUE},
    };
    // Shared by all rows of the table, so a refused value must not disturb the accepted one after
    // it.
    muxer_ptr m;
    for (const auto &v : values) {
        std::int32_t row[1][6] = {{0, 0, 0, 0, 0, 0}};
        row[0][v.col] = v.value;
        const sorvel_mux_desc d{1, v.ext, 0, 1, row};
        const sorvel_mux_au main{H264_SLICE.data(), H264_SLICE.size()};
        sorvel_mux_result r{};
        EXPECT_EQ(sorvel_mux_process(m.m, &main, nullptr, &d, &r), v.want) << int(v.ext) << " " << v.col;
    }
    // Null arguments.
    sorvel_mux_result r{};
    const sorvel_mux_au main{H264_SLICE.data(), H264_SLICE.size()};
    const sorvel_mux_au null_data{nullptr, 4};
    EXPECT_EQ(sorvel_mux_process(nullptr, &main, nullptr, nullptr, &r), SORVEL_MUX_ERR_INVALID_ARG);
    EXPECT_EQ(sorvel_mux_process(m.m, nullptr, nullptr, nullptr, &r), SORVEL_MUX_ERR_INVALID_ARG);
    EXPECT_EQ(sorvel_mux_process(m.m, &main, nullptr, nullptr, nullptr), SORVEL_MUX_ERR_INVALID_ARG);
    EXPECT_EQ(sorvel_mux_process(m.m, &null_data, nullptr, nullptr, &r), SORVEL_MUX_ERR_INVALID_ARG);
    EXPECT_EQ(sorvel_mux_process(m.m, &main, &null_data, nullptr, &r), SORVEL_MUX_ERR_INVALID_ARG);
}

// A frame of nothing but carriage where the caller allows it; the start
// code option on the units the muxer writes; the parser reads both back.
TEST(MuxProcess, OptionsShapeTheUnitsWritten) {
    const bytes empty;
    struct option_case {
        const char *name;
        sorvel_mux_options o;
        const bytes *main;
        const char *want;
    };
    // The option sets the start code of the delimiter and the SEI unit; the slice keeps its own
    // four bytes even when the option is 3, and 0 gives four. The SEI unit reads 06, type FF 00
    // (255), size 05, the five bytes of the embedded unit, then 80. Its second byte, 0x9A, has the
    // top bit set, which tells the parser to restore the four-byte start code that H264_EMB had.
    const option_case cases[] = {
        {"three_byte_start_codes", {0, SORVEL_MUX_AUD_ALWAYS, 3, 0, 0}, &H264_SLICE,
         "00 00 01 09 F0 00 00 01 06 FF 00 05 41 9A 21 6C 40 80 00 00 00 01 65 88 84 21 A0"},
        {"four_byte_start_codes", {0, SORVEL_MUX_AUD_ALWAYS, 0, 0, 0}, &H264_SLICE,
         "00 00 00 01 09 F0 00 00 00 01 06 FF 00 05 41 9A 21 6C 40 80 00 00 00 01 65 88 84 21 A0"},
        {"carriage_alone", {0, SORVEL_MUX_AUD_AUTO, 0, SORVEL_MUX_FLAG_NO_SLICE_OK, 0}, &empty,
         "00 00 00 01 06 FF 00 05 41 9A 21 6C 40 80"},
    };
    static sorvel_out out;
    for (const auto &c : cases) {
        muxer_ptr m(c.o);
        const sorvel_mux_au main{c.main->data(), c.main->size()};
        const sorvel_mux_au emb{H264_EMB.data(), H264_EMB.size()};
        sorvel_mux_result r{};
        ASSERT_EQ(sorvel_mux_process(m.m, &main, &emb, nullptr, &r), SORVEL_MUX_OK) << c.name;
        EXPECT_EQ(bytes(r.data, r.data + r.size), hex(c.want)) << c.name;
        sorvel_parser *p = sorvel_parse_open();
        // The parser reads straight from the muxer's result, so the muxer has to stay open until
        // the parse is done; m closes at the end of the loop body.
        const sorvel_frame f{SORVEL_CODEC_H264, r.data, static_cast<std::int32_t>(r.size)};
        ASSERT_EQ(sorvel_parse_process(p, &f, &out), SORVEL_OK) << c.name;
        EXPECT_EQ(sorvel::test::slot_bytes(out, SORVEL_SLOT_EMBEDDED), H264_EMB) << c.name;
        sorvel_parse_close(p);
    }
}

// Once the buffer holds the largest access unit, calls obtain nothing; a
// refused heap is SORVEL_MUX_ERR_ALLOC and the instance goes on.
TEST(MuxProcess, AllocatesNothingOnceWarm) {
    // A long unit, and one whose escapes come back changed (the scratch).
    bytes emb = hex("00 00 00 01 41 9A");
    // Brings the first unit to 4096 bytes in all, start code included. The 8 bytes added next are
    // a second unit ending in 00 00 03, an escape with nothing behind it, which is the one counted
    // in odd_escapes.
    emb.resize(4096, 0x77);
    const bytes odd = hex("00 00 01 41 11 00 00 03");
    emb.insert(emb.end(), odd.begin(), odd.end());
    std::int32_t rows[255][6] = {};
    const sorvel_mux_desc d{1, 1, 0, 255, rows};
    const sorvel_mux_au main{H264_SLICE.data(), H264_SLICE.size()};
    const sorvel_mux_au e{emb.data(), emb.size()};
    const sorvel_mux_options always{0, SORVEL_MUX_AUD_ALWAYS, 0, 0, 0};
    muxer_ptr m(always);
    sorvel_mux_result r{};
    // The warming call carries the most: both units and 255 rows in the longer form. The count is
    // taken after it, and the loop repeats the same input with and without the description, so
    // nothing larger follows.
    ASSERT_EQ(sorvel_mux_process(m.m, &main, &e, &d, &r), SORVEL_MUX_OK);
    EXPECT_EQ(r.odd_escapes, 1U);
    const std::int64_t before = fault::allocations_made();
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(sorvel_mux_process(m.m, &main, &e, i % 2 == 0 ? &d : nullptr, &r), SORVEL_MUX_OK);
    }
    EXPECT_EQ(fault::allocations_made(), before);

    // Opened before the live blocks are counted and the fault is set, so the refusal hits the
    // process call, not the open.
    muxer_ptr cold;
    const std::int64_t live = fault::blocks_live();
    // An argument of 1 refuses the next allocation, and 0 turns the fault off again. Equal live
    // counts show that the failed call left no block behind, and the same call then has to succeed
    // on the same instance.
    fault::fail_nth_allocation(1);
    EXPECT_EQ(sorvel_mux_process(cold.m, &main, &e, &d, &r), SORVEL_MUX_ERR_ALLOC);
    fault::fail_nth_allocation(0);
    EXPECT_EQ(fault::blocks_live(), live);
    ASSERT_EQ(sorvel_mux_process(cold.m, &main, &e, &d, &r), SORVEL_MUX_OK);
    EXPECT_GT(r.size, emb.size());
}

} // namespace

extern "C" {
// Defined in C, so they report the layout a C compiler gives the header's structs; C linkage lets
// the names match.
std::size_t sorvel_mux_c_sizeof_result(void);
std::size_t sorvel_mux_c_offsetof_rows(void);
std::size_t sorvel_mux_c_offsetof_max_au_size(void);
}

TEST(MuxHeader, CAndCppAgreeOnTheLayout) {
    // A size or offset that differed would make C callers and the library read different bytes for
    // the same field.
    EXPECT_EQ(sorvel_mux_c_sizeof_result(), sizeof(sorvel_mux_result));
    EXPECT_EQ(sorvel_mux_c_offsetof_rows(), offsetof(sorvel_mux_desc, rows));
    EXPECT_EQ(sorvel_mux_c_offsetof_max_au_size(), offsetof(sorvel_mux_options, max_au_size));
}
