/*
 * Splits a frame into a main stream and an embedded stream carried in SEI messages, working byte
 * by byte and collecting the log text as it goes. process() scans unit by unit with a cursor and
 * hands SEI units to parse_sei_unit(), which removes the escaping, fills the record and appends
 * each carried payload, escaped again, to the embedded stream. A frame led by a delimiter or
 * parameter set goes through walk_led_run() instead, which cuts only the carriage units out. The
 * lengths are set last, from the finished streams.
 */
#include "reference_model.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "codec.h"

namespace sorvel::reference {

namespace {

using tool::codec_id;

// This text has no newline, so when the first scan fails, WALK_FAILED follows it on the same line
// of the log.
const char NO_START_CODE[] = "do not find any start prefix with 0x000001, check the stream file";
const char EBSP_RANGE[] = "the input parameter of EBSP to RBSP is ERROR!";
const char CHANNELS[] = "Warning channel_num more than 1 !!! \n";
const char GROWING[] = "WARNNING:MAXMIXSIZE is not enough, realloc buffers!!! \n";
const char WALK_FAILED[] = "SEI parse failed!!!!\n";
const char INVALID[] = "Invalid argument to sorvel_parse_process !!!\n";

struct cursor {
    std::int32_t unit_len = 0;
    std::int32_t prefix_len = 0;
    std::int32_t next_pos = 0;
};

// The scanner, one byte at a time. Copies the unit from the byte after its
// start code.
bool find_next_nal(cursor &c, const std::uint8_t *data, std::int32_t len, bytes &dest, std::string &log) {
    const std::int32_t a = c.next_pos;
    std::int32_t zeros = 0;
    std::int32_t unit_begin = -1;
    std::int32_t end = len;
    for (std::int32_t i = a; i < len; ++i) {
        const std::uint8_t b = data[i];
        if (b == 0) {
            ++zeros;
            continue;
        }
        if (b == 1 && zeros >= 2) {
            if (unit_begin < 0) {
                unit_begin = i + 1;
            } else {
                // All zeros ahead of the next 01 belong to that start code. In 00 00 01 65 88 00
                // 00 00 01 41 the second 01 is at 8 with three zeros before it, so the unit ends
                // at 5 and the next scan starts there, on the zeros.
                end = i - zeros;
                break;
            }
        }
        zeros = 0;
    }
    if (unit_begin < 0) {
        log += NO_START_CODE;
        return false;
    }
    // Both lengths count from where the scan began, so unit_len includes the start code and
    // anything ahead of it, while dest gets only the bytes after it.
    c.prefix_len = unit_begin - a;
    c.unit_len = end - a;
    c.next_pos = end;
    dest.assign(data + unit_begin, data + end);
    return true;
}

// Reads an FF-run value; false when the data ends inside it.
bool read_coded(const bytes &u, std::int32_t &p, std::int32_t d, std::int64_t &value) {
    // Bytes add up until one that is not FF: FF 05 gives 260. The sum is 64 bits wide because a
    // long run of FF would overflow 32.
    value = 0;
    while (p < d) {
        const std::uint8_t b = u[static_cast<std::size_t>(p++)];
        value += b;
        if (b != 0xFF) return true;
    }
    return false;
}

// True when the unit's first message has a payload type of 250 to 255.
bool parse_sei_unit(codec_id codec, bytes &unit, sorvel_out &rec, bytes &emb, std::string &log) {
    const std::int32_t h = tool::nal_header_len(codec);
    const std::int32_t size = static_cast<std::int32_t>(unit.size());
    unit.resize(unit.size() + 1); // ebsp_to_rbsp may read none of it; keeps data() valid
    const std::int32_t d = ebsp_to_rbsp(h, size, unit.data(), log);
    std::int32_t p = h;
    bool carriage = false;
    while (p < d) {
        std::int64_t type = 0;
        if (!read_coded(unit, p, d, type)) return carriage;
        // A foreign message type ends the walk. If it comes first, the unit is no carriage unit;
        // if it comes later, what was already taken out stays taken.
        if (type < 250 || type > 255) return carriage;
        carriage = true;
        std::int64_t psize = 0;
        if (!read_coded(unit, p, d, psize)) return true;
        const std::uint8_t *u = unit.data() + p;
        if (type == 250) {
            if (d - p < 4) return true;
            const std::int32_t n = u[3];
            // The length of a type 250 message comes from its row count, not from psize: two rows
            // with a nonzero u[1] take 4 + 2 * 10 = 24 bytes. A table that runs past the data is
            // dropped whole, before the record is touched.
            const std::int32_t row = u[1] != 0 ? 10 : 8;
            if (4 + n * row > d - p) return true;
            rec.channel_num = u[0];
            if (u[0] > 1) log += CHANNELS;
            rec.desc_ext[1] = u[1];
            rec.desc_param[1] = u[2];
            rec.desc_count[1] = u[3];
            for (std::int32_t i = 0; i < n; ++i) {
                const std::uint8_t *e = u + 4 + i * row;
                for (int c = 0; c < 4; ++c) rec.desc_table[1][i][c] = e[2 * c] * 256 + e[2 * c + 1];
                if (u[1] != 0) {
                    rec.desc_table[1][i][4] = e[8];
                    rec.desc_table[1][i][5] = e[9];
                }
            }
            p += 4 + n * row;
            continue;
        }
        if (psize > d - p) return true;
        const auto s = static_cast<std::int32_t>(psize);
        bool long_code = true;
        // Only type 255 can get the short start code, when the top bit of the byte after the
        // payload's header is clear. With a one-byte header, 41 24 becomes 00 00 01 41 24, but 41
        // 9A becomes 00 00 00 01 41 9A.
        if (type == 255 && s > h) long_code = (u[h] & 0x80) != 0;
        if (long_code) emb.push_back(0);
        emb.insert(emb.end(), {0, 0, 1});
        const std::size_t at = emb.size();
        emb.insert(emb.end(), u, u + s);
        // Escaping happens in place and adds at most one byte for every two, so doubling the room
        // is enough; the resize below trims it to the real length.
        emb.resize(at + static_cast<std::size_t>(s) * 2 + 4);
        bytes scratch(static_cast<std::size_t>(s) + 1);
        const std::int32_t g = rbsp_to_ebsp(emb.data() + at, s, scratch.data(), h);
        emb.resize(at + static_cast<std::size_t>(g));
        rec.frame_valid[1] = 1;
        p += s;
    }
    return carriage;
}

// In the run of delimiters, parameter sets and SEI units that a frame led by
// a delimiter or a parameter set begins with, only carriage units leave the
// main stream; the others stay where they are, and say nothing.
void walk_led_run(codec_id codec, const std::uint8_t *data, std::int32_t size, cursor &c, result &res) {
    // The cursor is already past the first unit, so starting at 0 keeps that unit and any bytes
    // before it in the main stream.
    std::int32_t kept_from = 0;
    bytes nal;
    while (c.next_pos < size) {
        const std::int32_t at = c.next_pos;
        std::string unit_log;
        find_next_nal(c, data, size, nal, unit_log); // starts on a start code
        if (!nal.empty() && (tool::is_parameter_set(codec, tool::nal_type(codec, nal[0])) ||
                             tool::is_delimiter(codec, tool::nal_type(codec, nal[0]))))
            continue;
        if (nal.empty() || !tool::is_sei(codec, tool::nal_type(codec, nal[0]))) break;
        if (parse_sei_unit(codec, nal, res.record, res.embedded_stream, unit_log)) {
            res.main_stream.insert(res.main_stream.end(), data + kept_from, data + at);
            kept_from = c.next_pos;
            res.messages += unit_log;
        }
    }
    res.main_stream.insert(res.main_stream.end(), data + kept_from, data + size);
}

} // namespace

void copy_bytes(std::uint8_t *dst, const std::uint8_t *src, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
}

// Start past the unit's own start code; a scan that begins on one returns its own starting point.
std::int32_t unit_end(const std::uint8_t *data, std::int32_t from, std::int32_t len) {
    std::int32_t zeros = 0;
    for (std::int32_t i = from; i < len; ++i) {
        if (data[i] == 0) {
            ++zeros;
            continue;
        }
        if (data[i] == 1 && zeros >= 2) return i - zeros;
        zeros = 0;
    }
    return len;
}

std::int32_t ebsp_to_rbsp(std::int32_t hdr_len, std::int32_t limit, std::uint8_t *unit, std::string &log) {
    if (limit < hdr_len) {
        log += EBSP_RANGE;
        return limit;
    }
    // With no payload, the trailing-bit step below would alter the last header byte.
    if (limit == hdr_len) return hdr_len;
    std::int32_t w = hdr_len;
    std::int32_t zeros = 0;
    for (std::int32_t r = hdr_len; r < limit; ++r) {
        const std::uint8_t b = unit[r];
        // Exactly two zeros are needed: in 00 00 00 03 the count is 3 and the 03 stays.
        if (zeros == 2 && b == 0x03) {
            zeros = 0;
            continue;
        }
        unit[w++] = b;
        zeros = b == 0 ? zeros + 1 : 0;
    }
    const std::uint8_t last = unit[w - 1];
    // The stop bit goes: a final 80 is dropped with its byte, otherwise the lowest set bit is
    // cleared, so 94 becomes 90 and the length stays. A final zero is left alone.
    if (last == 0x80) return w - 1;
    if (last != 0) {
        std::uint8_t bit = 1;
        while ((last & bit) == 0) bit = static_cast<std::uint8_t>(bit << 1);
        unit[w - 1] = static_cast<std::uint8_t>(last & ~bit);
    }
    return w;
}

std::int32_t rbsp_to_ebsp(std::uint8_t *unit, std::int32_t unit_size, std::uint8_t *scratch, std::int32_t hdr_len) {
    if (unit_size <= hdr_len) return unit_size;
    // Read from a copy, since after the first inserted 03 the writes run ahead of the reads. The
    // caller must leave room in unit for the growth.
    std::memcpy(scratch + hdr_len, unit + hdr_len, static_cast<std::size_t>(unit_size - hdr_len));
    std::int32_t w = hdr_len;
    std::int32_t zeros = 0;
    for (std::int32_t r = hdr_len; r < unit_size; ++r) {
        const std::uint8_t b = scratch[r];
        if (zeros == 2 && b <= 0x03) {
            unit[w++] = 0x03;
            zeros = 0;
        }
        unit[w++] = b;
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return w;
}

std::optional<escape_positions> standard_escaping(std::int32_t hdr_len, const std::uint8_t *data, std::int32_t avail) {
    escape_positions found;
    found.unit_size = unit_end(data, 0, avail);
    const std::int32_t end = found.unit_size;
    // The length test comes first, so an empty unit never reads data[-1] and the header loop stays
    // inside the unit.
    if (end <= hdr_len || data[end - 1] != 0x80) return std::nullopt;
    for (std::int32_t i = 0; i < hdr_len; ++i)
        if (data[i] == 0) return std::nullopt;
    bytes raw;
    std::int32_t zeros = 0;
    for (std::int32_t i = hdr_len; i < end; ++i) {
        if (zeros == 2 && data[i] == 0x03) {
            found.at.push_back(i);
            zeros = 0;
            continue;
        }
        raw.push_back(data[i]);
        zeros = data[i] == 0 ? zeros + 1 : 0;
    }
    // Escape the raw bytes again and demand the same result. After the header, 00 00 03 01 80
    // passes, but 00 00 03 41 80 comes back as 00 00 41 80 and is rejected, as its 03 was not
    // needed.
    bytes again;
    zeros = 0;
    for (const std::uint8_t b : raw) {
        if (zeros == 2 && b <= 0x03) {
            again.push_back(0x03);
            zeros = 0;
        }
        again.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    if (!std::equal(again.begin(), again.end(), data + hdr_len, data + end) ||
        again.size() != static_cast<std::size_t>(end - hdr_len))
        return std::nullopt;
    return found;
}

result process(std::uint8_t codec_byte, const std::uint8_t *data, std::int32_t size) {
    result res;
    const std::optional<codec_id> known = tool::codec_from_value(codec_byte);
    // A null pointer with size 0 gets past this check and ends as SORVEL_ERR_NO_START_CODE.
    if ((data == nullptr && size > 0) || !known) {
        res.messages += INVALID;
        res.code = SORVEL_ERR_INVALID_ARG;
        return res;
    }
    if (size > MAXMIXSIZE) res.messages += GROWING;

    sorvel_out &rec = res.record;
    std::memset(&rec, 0, sizeof rec);
    const codec_id codec = *known;
    cursor c;
    bytes nal;
    std::int32_t main_start = 0;
    for (;;) {
        main_start = c.next_pos;
        if (!find_next_nal(c, data, size, nal, res.messages)) {
            // Only the first scan can fail.
            res.messages += WALK_FAILED;
            res.code = SORVEL_ERR_NO_START_CODE;
            return res;
        }
        if (main_start == 0 && !nal.empty() &&
            (tool::is_delimiter(codec, tool::nal_type(codec, nal[0])) ||
             tool::is_parameter_set(codec, tool::nal_type(codec, nal[0])))) {
            walk_led_run(codec, data, size, c, res);
            main_start = -1;
            break;
        }
        // Leading SEI units are left out of the main stream here even when they carry nothing,
        // unlike in walk_led_run().
        if (nal.empty() || !tool::is_sei(codec, tool::nal_type(codec, nal[0]))) break;
        (void)parse_sei_unit(codec, nal, rec, res.embedded_stream, res.messages);
        // A frame of SEI units alone ends with an empty main stream; another scan from here would
        // find no start code and fail the call.
        if (c.next_pos == size) {
            main_start = size;
            break;
        }
    }
    // -1 means walk_led_run() has already filled the main stream.
    if (main_start >= 0) res.main_stream.assign(data + main_start, data + size);
    rec.frame_len[0] = static_cast<std::int32_t>(res.main_stream.size());
    rec.frame_len[1] = static_cast<std::int32_t>(res.embedded_stream.size());
    rec.frame_valid[0] = 1;
    return res;
}

} // namespace sorvel::reference
