#include "sei/sei_parse.h"

#include <cassert>
#include <cstring>

#include "common/codec.h"
#include "common/copy.h"
#include "common/log.h"
#include "sei/emulation.h"

namespace sorvel {

namespace {

constexpr std::int32_t DESCRIPTION_TYPE = 250;
constexpr std::int32_t START_CODE_BY_BIT_TYPE = 255;
constexpr std::uint8_t FF_RUN_BYTE = 0xFF;
constexpr std::uint8_t FIRST_SLICE_BIT = 0x80;

constexpr std::int32_t DESCRIPTION_FIXED_BYTES = 4;
constexpr std::int32_t SHORT_ROW_BYTES = 8;
constexpr std::int32_t LONG_ROW_BYTES = 10;

// Both start codes are stored as four bytes; the short one's fourth is
// overwritten by the unit or lies past the stream's end, in the buffer's
// slack.
constexpr std::uint8_t LONG_START_CODE[4] = {0x00, 0x00, 0x00, 0x01};
constexpr std::uint8_t SHORT_START_CODE[4] = {0x00, 0x00, 0x01, 0x00};
constexpr std::int32_t LONG_CODE_LEN = 4;
constexpr std::int32_t SHORT_CODE_LEN = 3;

// Reads an FF-run coded value at *pos. False when the data ends inside it or
// the value exceeds `max_valid`; either way the unit is done.
bool read_ff_coded(const std::uint8_t *unit, std::int32_t *pos, std::int32_t end, std::int64_t max_valid,
                   std::int64_t *value) {
    std::int64_t sum = 0;
    std::int32_t p = *pos;
    while (p < end) {
        const std::uint8_t b = unit[p++];
        sum += b;
        if (sum > max_valid) return false;
        if (b != FF_RUN_BYTE) {
            *pos = p;
            *value = sum;
            return true;
        }
    }
    return false;
}

std::int32_t be16(const std::uint8_t *p) { return (p[0] << 8) | p[1]; }

// Reads the description at `payload`; its own row count, not the declared
// payload size, gives its length. Returns the bytes read, or -1 when it
// would run past `avail` (then nothing is stored).
std::int32_t read_description(sorvel_parser *parser, const std::uint8_t *payload, std::int32_t avail, sorvel_out *out) {
    if (avail < DESCRIPTION_FIXED_BYTES) return -1;
    const std::uint8_t channels = payload[0];
    const std::uint8_t ext = payload[1];
    const std::uint8_t rows = payload[3];
    const std::int32_t row_bytes = ext != 0 ? LONG_ROW_BYTES : SHORT_ROW_BYTES;
    const std::int32_t total = DESCRIPTION_FIXED_BYTES + rows * row_bytes;
    if (total > avail) return -1;

    out->channel_num = channels;
    if (channels > 1) say(msg::CHANNEL_NUM_ABOVE_ONE);
    out->desc_ext[SORVEL_SLOT_EMBEDDED] = ext;
    out->desc_param[SORVEL_SLOT_EMBEDDED] = payload[2];
    out->desc_count[SORVEL_SLOT_EMBEDDED] = rows;

    const std::uint8_t *row = payload + DESCRIPTION_FIXED_BYTES;
    for (std::int32_t i = 0; i < rows; ++i, row += row_bytes) {
        std::int32_t *dst = out->desc_table[SORVEL_SLOT_EMBEDDED][i];
        dst[0] = be16(row);
        dst[1] = be16(row + 2);
        dst[2] = be16(row + 4);
        dst[3] = be16(row + 6);
        if (ext != 0) {
            dst[4] = row[8];
            dst[5] = row[9];
        }
    }
    if (rows > parser->desc_rows_used) parser->desc_rows_used = rows;
    return total;
}

// Writes one embedded unit behind its start code at dst; returns the bytes
// written.
std::int32_t append_embedded(std::int32_t type, std::int32_t hdr_len, const std::uint8_t *unit, std::int32_t at,
                             std::int32_t size, std::int32_t data_end, std::uint8_t *dst, const zero_runs &runs) {
    const std::uint8_t *payload = unit + at;
    // Type 255 says the start code in the first bit after the NAL header
    // (first_mb_in_slice == 0, first_slice_segment_in_pic_flag); a payload
    // too short to have that bit gets the long one.
    const bool short_code =
        type == START_CODE_BY_BIT_TYPE && size > hdr_len && (payload[hdr_len] & FIRST_SLICE_BIT) == 0;
    const std::int32_t code_len = short_code ? SHORT_CODE_LEN : LONG_CODE_LEN;
    std::memcpy(dst, short_code ? SHORT_START_CODE : LONG_START_CODE, sizeof LONG_START_CODE);
    // One pass from the unescaped SEI unit straight into its place; tiny
    // payloads without a call. The unit's bytes up to data_end are readable;
    // past the result the buffer has room, since the bytes of the unit after
    // the payload (SMALL_READ_ROOM - size or more) could each have made two.
    const std::int32_t escaped = size - hdr_len <= SMALL_PAYLOAD
                                     ? rbsp_to_ebsp_small(dst + code_len, payload, size, hdr_len, data_end - at)
                                     : rbsp_to_ebsp(dst + code_len, payload, size, hdr_len, runs, at);
    return code_len + escaped;
}

// The messages of one unit; `written` counts the embedded bytes appended at
// `dst`.
bool read_messages(sorvel_parser *parser, std::int32_t hdr_len, const std::uint8_t *unit, std::int32_t data_end,
                   sorvel_out *out_rec, std::uint8_t *dst, std::size_t bound, std::int32_t *written,
                   const zero_runs &runs) {
    std::int32_t pos = hdr_len;
    std::int32_t len = *written;
    bool carriage = false;
    while (pos < data_end) {
        std::int64_t type = 0;
        if (!read_ff_coded(unit, &pos, data_end, START_CODE_BY_BIT_TYPE, &type) || type < DESCRIPTION_TYPE) break;
        carriage = true;

        std::int64_t size = 0;
        if (type == DESCRIPTION_TYPE) {
            // The declared size does not count, so any value is acceptable.
            if (!read_ff_coded(unit, &pos, data_end, INT64_MAX, &size)) break;
            const std::int32_t used = read_description(parser, unit + pos, data_end - pos, out_rec);
            if (used < 0) break;
            pos += used;
        } else {
            if (!read_ff_coded(unit, &pos, data_end, data_end - pos, &size) || size > data_end - pos) break;
            const auto n = static_cast<std::int32_t>(size);
            assert(static_cast<std::size_t>(len) + LONG_CODE_LEN + n + n / 2 <= bound);
            (void)bound;
            len += append_embedded(static_cast<std::int32_t>(type), hdr_len, unit, pos, n, data_end, dst + len, runs);
            pos += n;
        }
    }
    *written = len;
    return carriage;
}

// Bytes 0xFF from p on, at most n.
std::int32_t ff_run_length(const std::uint8_t *p, std::int32_t n) {
    std::int32_t k = 0;
#if defined(__SSE2__)
    const __m128i ff = _mm_set1_epi8(static_cast<char>(FF_RUN_BYTE));
    for (; n - k >= 16; k += 16) {
        const auto other = static_cast<unsigned>(
            ~_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k)), ff)) & 0xFFFF);
        if (other != 0) return k + __builtin_ctz(other);
    }
#endif
    while (k < n && p[k] == FF_RUN_BYTE) ++k;
    return k;
}

// A cursor on an escaped unit: q the byte in hand (possibly an emulation
// prevention byte), r the number of unescaped bytes before it.
struct escaped_cursor {
    const std::uint8_t *src;
    const escape_map &map;
    std::int32_t q, r;

    // The unescaped byte at r; the caller knows one is left.
    std::uint8_t take() {
        if (map.at(q)) ++q;
        ++r;
        return src[q++];
    }
    // Steps over n unescaped bytes (n > 0) and returns where they begin.
    std::int32_t advance(std::int32_t n) {
        if (map.at(q)) ++q;
        const std::int32_t s = q;
        q = map.skip(s, n);
        r += n;
        return s;
    }
};

bool read_ff_coded(escaped_cursor &c, std::int32_t end, std::int64_t max_valid, std::int64_t *value) {
    if (c.r >= end) return false;
    const std::uint8_t b = c.take();
    if (b != FF_RUN_BYTE) {
        if (b > max_valid) return false;
        *value = b;
        return true;
    }
    // Only the first byte can have an emulation prevention byte ahead of
    // it: the others follow a byte 0xFF, so the rest of the run lies as it
    // is, and its length gives the value (the size of a large payload is a
    // run of a hundred bytes and more).
    const std::int32_t left = end - c.r;
    const std::int32_t run = ff_run_length(c.src + c.q, left);
    if (run >= left) return false; // the data ends inside the value
    const std::int64_t sum = std::int64_t{FF_RUN_BYTE} * (run + 1) + c.src[c.q + run];
    if (sum > max_valid) return false;
    c.q += run + 1;
    c.r += run + 1;
    *value = sum;
    return true;
}

// The unescaped bytes of src[s .. e) into dst.
void unescape_range(const std::uint8_t *src, const escape_map &map, std::int32_t s, std::int32_t e, std::uint8_t *dst) {
    // Chunks between the emulation prevention bytes, found word by word.
    std::int32_t from = s;
    std::int32_t w = s >> 6;
    std::uint64_t x = map.bits[w] & (~std::uint64_t{0} << (s & 63));
    for (;;) {
        while (x != 0) {
            const std::int32_t at = (w << 6) + __builtin_ctzll(x);
            if (at >= e) break;
            copy_bytes(dst, src + from, static_cast<std::size_t>(at - from));
            dst += at - from;
            from = at + 1;
            x &= x - 1;
        }
        if (x != 0 || (++w << 6) >= e) break;
        x = map.bits[w];
    }
    copy_bytes(dst, src + from, static_cast<std::size_t>(e - from));
}

} // namespace

namespace {

// Appends the payloads of one escaped unit to the embedded stream. Its
// fields do not change while the unit is read, so the loop's own state (the
// cursor, the length written) stays in registers.
struct escaped_appender {
    const std::uint8_t *src;
    const escape_map &map;
    std::int32_t hdr_len;
    std::int32_t avail;
    std::uint8_t *dst;
    std::uint8_t *scratch;
    std::size_t bound;

    // With header bytes that are not zero, the unit's escaping of the
    // payload is the payload's own.
    bool as_it_lies(std::int32_t s, std::int32_t n) const {
        return src[s] != 0 && (hdr_len == 1 || n < 2 || src[s + 1] != 0);
    }

    // The start code of a payload whose first bytes are at `payload`, stored
    // as four bytes at out; returns its length.
    std::int32_t start_code(std::int32_t type, const std::uint8_t *payload, std::int32_t n, std::uint8_t *out) const {
        const bool short_code =
            type == START_CODE_BY_BIT_TYPE && n > hdr_len && (payload[hdr_len] & FIRST_SLICE_BIT) == 0;
        std::memcpy(out, short_code ? SHORT_START_CODE : LONG_START_CODE, sizeof LONG_START_CODE);
        return short_code ? SHORT_CODE_LEN : LONG_CODE_LEN;
    }

    // Copies the n-byte payload lying escaped at src[s .. e) as it lies to
    // dst + len; returns the new length.
    std::int32_t copy_as_it_lies(std::int32_t type, std::int32_t s, std::int32_t e, std::int32_t n,
                                 std::int32_t len) const {
        std::uint8_t *out = dst + len;
        const std::int32_t code_len = start_code(type, src + s, n, out);
        out += code_len;
        // Every message makes at most twice its frame bytes, so 8 bytes left
        // in the frame leave the 32-byte store room.
        const std::int32_t escaped = e - s;
        if (escaped <= 32 && avail - s >= 32 && avail - e >= 8) {
            copy_32_overrun(out, src + s);
        } else {
            copy_bytes(out, src + s, static_cast<std::size_t>(escaped));
        }
        return len + code_len + escaped;
    }

    // Appends the payload of n unescaped bytes at src[s .. e); returns the
    // new length.
    std::int32_t append(std::int32_t type, std::int32_t s, std::int32_t e, std::int32_t n, std::int32_t len) const {
        assert(static_cast<std::size_t>(len) + LONG_CODE_LEN + n + n / 2 <= bound);
        if (n == 0) {
            std::memcpy(dst + len, LONG_START_CODE, sizeof LONG_START_CODE);
            return len + LONG_CODE_LEN;
        }
        if (as_it_lies(s, n)) return copy_as_it_lies(type, s, e, n, len);
        unescape_range(src, map, s, e, scratch);
        std::uint8_t *out = dst + len;
        const std::int32_t code_len = start_code(type, scratch, n, out);
        return len + code_len + rbsp_to_ebsp(out + code_len, scratch, n, hdr_len, zero_runs{}, 0);
    }
};

} // namespace

bool parse_escaped_sei_unit(sorvel_parser *parser, std::uint8_t codec, const std::uint8_t *src, std::int32_t avail,
                            const escape_map &map, std::uint8_t *scratch, sorvel_out *out_rec, emb_writer *writer) {
    const std::int32_t hdr_len = nal_header_len(codec);
    // The stop byte ends the data, and every emulation prevention byte lies
    // before it.
    const std::int32_t data_end = map.unit_size - 1 - map.count;
    const escaped_appender out{
        src, map, hdr_len, avail, writer->wr_ptr, scratch, writer->bound - static_cast<std::size_t>(writer->wr_len)};
    std::int32_t len = 0;
    bool carriage = false;

    // The map's bits from q on, `valid` of them; a message of the quick
    // form below takes at most QUICK_SPAN.
    constexpr std::int32_t QUICK_PAYLOAD = 24;
    constexpr std::int32_t QUICK_SPAN = 3 + QUICK_PAYLOAD + QUICK_PAYLOAD / 2;
    std::uint64_t window = 0;
    std::int32_t valid = 0;
    // The cursor (see escaped_cursor), as plain locals while the quick form
    // lasts.
    std::int32_t q = hdr_len, r = hdr_len;
    std::uint8_t *const dst = writer->wr_ptr;
    while (r < data_end) {
        // Runs of the quick form that the payload's header bytes let be
        // copied as they lie, 32 bytes at once: no call, so that the cursor,
        // the window and the length stay in registers. Whatever else comes
        // (an emulation prevention byte ahead of the type among them: the
        // type then reads as 3) is left to the steps below.
        while (r < data_end) {
            if (valid < QUICK_SPAN) {
                window = map.window(q);
                valid = 64;
            }
            const std::int32_t first = src[q];
            const std::int32_t type_bytes = first == FF_RUN_BYTE ? 2 : 1;
            const std::int32_t after_size = r + type_bytes + 1;
            if (after_size > data_end) break;
            const std::int32_t type = type_bytes == 1 ? first : FF_RUN_BYTE + src[q + 1];
            const std::int32_t n = src[q + type_bytes];
            const std::int32_t s = q + type_bytes + 1;
            if (type <= DESCRIPTION_TYPE || type > START_CODE_BY_BIT_TYPE || n == 0 || n > QUICK_PAYLOAD ||
                n > data_end - after_size || !out.as_it_lies(s, n))
                break;
            const std::int32_t head = type_bytes + 1;
            std::uint64_t x = window >> head;
            std::int32_t span = n;
            while (x != 0 && static_cast<std::int32_t>(__builtin_ctzll(x)) < span) {
                ++span;
                x &= x - 1;
            }
            if (span > 32 || avail - s < 32 || avail - (s + span) < 8) break;
            const bool short_code =
                type == START_CODE_BY_BIT_TYPE && n > hdr_len && (src[s + hdr_len] & FIRST_SLICE_BIT) == 0;
            std::uint8_t *o = dst + len;
            std::memcpy(o, short_code ? SHORT_START_CODE : LONG_START_CODE, sizeof LONG_START_CODE);
            const std::int32_t code_len = short_code ? SHORT_CODE_LEN : LONG_CODE_LEN;
            copy_32_overrun(o + code_len, src + s);
            len += code_len + span;
            carriage = true;
            window >>= head + span;
            valid -= head + span;
            q = s + span;
            r = after_size + n;
        }
        if (r >= data_end) break;
        // The quick form: a type of 251 to 254 in one byte or 255 as FF 00,
        // a size byte of up to QUICK_PAYLOAD, a payload of that many bytes.
        // No emulation prevention byte can lie inside the type and size
        // bytes nor ahead of a payload's first byte (two zeros come before
        // each), only ahead of the type.
        if (valid < QUICK_SPAN) {
            window = map.window(q);
            valid = 64;
        }
        const auto lead = static_cast<std::int32_t>(window & 1);
        const std::int32_t at = q + lead;
        const std::int32_t first = src[at];
        const std::int32_t type_bytes = first == FF_RUN_BYTE ? 2 : 1;
        const std::int32_t after_size = r + type_bytes + 1;
        if (after_size <= data_end) {
            const std::int32_t type = type_bytes == 1 ? first : FF_RUN_BYTE + src[at + 1];
            const std::int32_t n = src[at + type_bytes];
            if (type > DESCRIPTION_TYPE && type <= START_CODE_BY_BIT_TYPE && n <= QUICK_PAYLOAD &&
                n <= data_end - after_size) {
                const std::int32_t s = at + type_bytes + 1;
                const std::int32_t head = lead + type_bytes + 1;
                // The payload's emulation prevention bytes, one by one: each
                // lengthens the span it lies in.
                std::uint64_t x = window >> head;
                std::int32_t span = n;
                while (x != 0 && static_cast<std::int32_t>(__builtin_ctzll(x)) < span) {
                    ++span;
                    x &= x - 1;
                }
                len = n != 0 && out.as_it_lies(s, n) ? out.copy_as_it_lies(type, s, s + span, n, len)
                                                     : out.append(type, s, s + span, n, len);
                carriage = true;
                window >>= head + span;
                valid -= head + span;
                q = s + span;
                r = after_size + n;
                continue;
            }
        }
        valid = 0; // the cursor moves on its own below
        escaped_cursor c{src, map, q, r};

        std::int64_t type = 0;
        if (!read_ff_coded(c, data_end, START_CODE_BY_BIT_TYPE, &type) || type < DESCRIPTION_TYPE) break;
        carriage = true;

        std::int64_t size = 0;
        if (type == DESCRIPTION_TYPE) {
            if (!read_ff_coded(c, data_end, INT64_MAX, &size)) break;
            const std::int32_t left = data_end - c.r;
            if (left < DESCRIPTION_FIXED_BYTES) break;
            escaped_cursor fixed = c;
            const std::int32_t s = fixed.advance(DESCRIPTION_FIXED_BYTES);
            unescape_range(src, map, s, fixed.q, scratch);
            const std::int32_t total =
                DESCRIPTION_FIXED_BYTES + scratch[3] * (scratch[1] != 0 ? LONG_ROW_BYTES : SHORT_ROW_BYTES);
            if (total > left) break;
            const std::int32_t from = c.advance(total);
            unescape_range(src, map, from, c.q, scratch);
            (void)read_description(parser, scratch, total, out_rec);
        } else {
            if (!read_ff_coded(c, data_end, data_end - c.r, &size) || size > data_end - c.r) break;
            const auto n = static_cast<std::int32_t>(size);
            if (n == 0) {
                len = out.append(static_cast<std::int32_t>(type), c.q, c.q, 0, len);
            } else {
                const std::int32_t s = c.advance(n);
                len = out.append(static_cast<std::int32_t>(type), s, c.q, n, len);
            }
        }
        q = c.q;
        r = c.r;
    }
    if (len > 0) {
        writer->wr_ptr += len;
        writer->wr_len += len;
        out_rec->frame_valid[SORVEL_SLOT_EMBEDDED] = 1;
    }
    return carriage;
}

bool parse_sei_unit(sorvel_parser *parser, std::uint8_t codec, const std::uint8_t *unit, std::int32_t data_end,
                    sorvel_out *out_rec, emb_writer *writer, const zero_runs &runs) {
    std::int32_t written = 0;
    const bool carriage = read_messages(parser, nal_header_len(codec), unit, data_end, out_rec, writer->wr_ptr,
                                        writer->bound - static_cast<std::size_t>(writer->wr_len), &written, runs);
    if (written > 0) {
        writer->wr_ptr += written;
        writer->wr_len += written;
        out_rec->frame_valid[SORVEL_SLOT_EMBEDDED] = 1;
    }
    return carriage;
}

} // namespace sorvel
