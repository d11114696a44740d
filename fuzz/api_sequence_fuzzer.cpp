// The public entry points on a run of arbitrary frames on one instance, with
// allocation failures injected between them.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "buffer_model.h"
#include "check.h"
#include "codec.h"
#include "common/alloc.h"
#include "common/alloc_testing.h"
#include "common/parser.h"
#include "frame_script.h"
#include "sorvel.h"

namespace {

namespace fault = sorvel::testing;
using sorvel::tool::codec_id;

std::size_t capacity_of(const std::uint8_t *block) {
    return reinterpret_cast<const sorvel::block_header *>(block - sizeof(sorvel::block_header))->requested_size;
}

std::uint8_t *sentinel(int slot) {
    return reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(0x5100 + slot));
}

// Reads every byte behind a pointer the caller was given.
FUZZ_UNTRACED std::uint32_t touch(const std::uint8_t *p, std::int32_t n) {
    std::uint32_t sum = 0;
    for (std::int32_t i = 0; i < n; ++i) sum = sum * 31 + p[i];
    return sum;
}

FUZZ_UNTRACED bool all_zero(const void *p, std::size_t n) {
    const auto *b = static_cast<const std::uint8_t *>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

// Led by a delimiter or a parameter set: only carriage leaves such a frame.
FUZZ_UNTRACED bool leader_first(codec_id codec, const sorvel::fuzz::frame_step &f) {
    std::int32_t zeros = 0;
    for (std::int32_t i = 0; i + 1 < f.size; ++i) {
        const std::uint8_t b = f.data[static_cast<std::size_t>(i)];
        if (b == 1 && zeros >= 2) {
            const std::uint8_t h = f.data[static_cast<std::size_t>(i) + 1];
            const int type = sorvel::tool::nal_type(codec, h);
            return sorvel::tool::is_delimiter(codec, type) || sorvel::tool::is_parameter_set(codec, type);
        }
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return false;
}

// Whether `part` is `whole` with some stretches left out.
FUZZ_UNTRACED bool is_subsequence(const std::uint8_t *part, std::int32_t n, const std::uint8_t *whole, std::int32_t m) {
    std::int32_t j = 0;
    for (std::int32_t i = 0; i < m && j < n; ++i)
        if (whole[i] == part[j]) ++j;
    return j == n;
}

FUZZ_UNTRACED void check_success(const sorvel_parser *parser, codec_id codec, const sorvel::fuzz::frame_step &f,
                                 const sorvel_out &out) {
    const sorvel_out &own = *parser->out_rec;
    for (int k = 0; k < 2; ++k) {
        FUZZ_CHECK(out.frame_buf_mix[k] == own.frame_buf_mix[k]);
        FUZZ_CHECK(out.frame_buf_mix[k] != nullptr);
        FUZZ_CHECK(out.frame_len[k] >= 0);
        FUZZ_CHECK(static_cast<std::size_t>(out.frame_len[k]) <= capacity_of(out.frame_buf_mix[k]));
        volatile std::uint32_t sink = touch(out.frame_buf_mix[k], out.frame_len[k]);
        (void)sink;
    }
    FUZZ_CHECK(out.frame_valid[0] == 1);
    FUZZ_CHECK(out.frame_len[0] <= f.size);
    if (leader_first(codec, f)) {
        // The frame less the carriage: the leading unit and its start code (and
        // any bytes ahead of them) first, the rest in the frame's order.
        FUZZ_CHECK(out.frame_len[0] >= 4);
        FUZZ_CHECK(std::memcmp(out.frame_buf_mix[0], f.data.data(), 4) == 0);
        FUZZ_CHECK(is_subsequence(out.frame_buf_mix[0], out.frame_len[0], f.data.data(), f.size));
    } else if (out.frame_len[0] > 0) {
        // The main stream is the frame's tail.
        FUZZ_CHECK(out.frame_len[0] >= 3);
        FUZZ_CHECK(std::memcmp(out.frame_buf_mix[0], f.data.data() + (f.size - out.frame_len[0]),
                               static_cast<std::size_t>(out.frame_len[0])) == 0);
        // Bytes ahead of the first start code stay with a frame that has no
        // leading SEI unit.
        FUZZ_CHECK(out.frame_len[0] == f.size || (out.frame_buf_mix[0][0] == 0 && out.frame_buf_mix[0][1] == 0));
    }
    // Each embedded unit stands behind a start code.
    FUZZ_CHECK(out.frame_valid[1] == (out.frame_len[1] > 0 ? 1 : 0));
    if (out.frame_len[1] > 0) {
        FUZZ_CHECK(out.frame_len[1] >= 3);
        FUZZ_CHECK(sorvel::fuzz::has_start_code(out.frame_buf_mix[1], out.frame_len[1] < 4 ? out.frame_len[1] : 4));
    }
    for (int k = 2; k < SORVEL_CHANNEL_SLOTS; ++k) {
        FUZZ_CHECK(out.frame_buf_mix[k] == sentinel(k));
        FUZZ_CHECK(out.frame_len[k] == 0 && out.frame_valid[k] == 0);
    }
    for (int k = 0; k < SORVEL_CHANNEL_SLOTS; ++k) {
        if (k == 1) continue;
        FUZZ_CHECK(out.desc_ext[k] == 0 && out.desc_param[k] == 0 && out.desc_count[k] == 0);
        FUZZ_CHECK(all_zero(out.desc_table[k], sizeof out.desc_table[k]));
    }
    for (const auto &row : out.desc_table[1]) {
        for (int c = 0; c < 4; ++c) FUZZ_CHECK(row[c] >= 0 && row[c] <= 0xFFFF);
        for (int c = 4; c < 6; ++c) FUZZ_CHECK(row[c] >= 0 && row[c] <= 0xFF);
    }
}

// Each buffer the model says is present is, with the size it says.
FUZZ_UNTRACED void check_buffers(const sorvel_parser *parser, const sorvel::reference::buffer_model &model) {
    const std::uint8_t *at[sorvel::reference::buffer_model::BUFFERS] = {parser->ebsp_tmp_buf, parser->nal_buf,
                                                                        parser->main_buf, parser->emb_buf};
    for (int b = 0; b < sorvel::reference::buffer_model::BUFFERS; ++b) {
        FUZZ_CHECK((at[b] != nullptr) == model.present(b));
        if (at[b] != nullptr) FUZZ_CHECK(capacity_of(at[b]) == model.block_bytes(b));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const sorvel::fuzz::frame_script script = sorvel::fuzz::read_script(data, size);

    // Open may fail too; then nothing may stay behind.
    const std::int64_t live = fault::blocks_live();
    if (size > 0 && (data[0] & 0x0E) == 0x0E) {
        fault::fail_nth_allocation(1 + (data[0] >> 4) % 6);
        sorvel_parser *refused = sorvel_parse_open();
        fault::fail_nth_allocation(0);
        FUZZ_CHECK(refused == nullptr);
        FUZZ_CHECK(fault::blocks_live() == live);
    }

    sorvel_parser *parser = sorvel_parse_open();
    FUZZ_CHECK(parser != nullptr);
    FUZZ_CHECK(fault::blocks_live() == live + 6);
    auto out = std::make_unique<sorvel_out>();
    std::memset(out.get(), 0x6B, sizeof *out);
    for (int k = 0; k < SORVEL_CHANNEL_SLOTS; ++k) out->frame_buf_mix[k] = sentinel(k);
    auto before = std::make_unique<sorvel_out>();
    sorvel::reference::buffer_model model;

    for (const auto &f : script.frames) {
        const std::optional<codec_id> codec = sorvel::tool::codec_from_value(script.codec);
        const bool valid_codec = codec.has_value();
        const sorvel_frame frame{script.codec, f.data.empty() ? nullptr : f.data.data(), f.size};
        *before = *out;
        // Which blocks the call asks for, and whether the armed failure
        // fails it: only calls with valid arguments get that far.
        sorvel::reference::buffer_model::plan plan;
        bool fails = false;
        if (valid_codec) {
            plan = model.next_call(f.size);
            fails = model.settle(plan, f.fail_allocation);
        }
        const bool grows = plan.what == sorvel::reference::buffer_model::kind::growth;

        fault::fail_nth_allocation(f.fail_allocation);
        const std::int32_t rc = sorvel_parse_process(parser, &frame, out.get());
        fault::fail_nth_allocation(0);

        if (!valid_codec) FUZZ_CHECK(rc == SORVEL_ERR_INVALID_ARG);
        if (rc == SORVEL_ERR_ALLOC) FUZZ_CHECK(f.fail_allocation != 0);
        if (grows && f.fail_allocation != 0) FUZZ_CHECK(rc == SORVEL_ERR_ALLOC);
        // A call that obtains nothing, or only a shrink, cannot fail.
        FUZZ_CHECK((rc == SORVEL_ERR_ALLOC) == fails);
        FUZZ_CHECK(fault::blocks_live() == live + 2 + model.held());
        check_buffers(parser, model);
        if (rc == SORVEL_ERR_NO_START_CODE) FUZZ_CHECK(!sorvel::fuzz::has_start_code(f.data.data(), f.size));
        if (rc == SORVEL_OK) {
            FUZZ_CHECK(sorvel::fuzz::has_start_code(f.data.data(), f.size));
            check_success(parser, *codec, f, *out);
        } else {
            FUZZ_CHECK(rc == SORVEL_ERR_NO_START_CODE || rc == SORVEL_ERR_ALLOC || rc == SORVEL_ERR_INVALID_ARG);
            FUZZ_CHECK(std::memcmp(before.get(), out.get(), sizeof *out) == 0);
        }
    }

    FUZZ_CHECK(sorvel_parse_close(parser) == SORVEL_OK);
    FUZZ_CHECK(fault::blocks_live() == live);
    return 0;
}
