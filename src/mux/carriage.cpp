#include "mux/carriage.h"

#include "common/codec.h"
#include "common/zero_pair.h"
#include "frame/nal_scan.h"
#include "mux/sei_writer.h"

namespace sorvel::mux {

namespace {

constexpr std::uint8_t FF_RUN_BYTE = 0xFF;
constexpr std::uint8_t STOP_BYTE = 0x80;
constexpr std::uint8_t FIRST_SLICE_BIT = 0x80;
constexpr std::int32_t UNIT_ROW_MAX = 0xFFFF;
constexpr std::int32_t BYTE_MAX = 0xFF;
// Start code, header and trailing byte of an SEI unit, and a message's
// type and size bytes: what one unit alone needs besides its own bytes.
constexpr std::size_t SEI_OVERHEAD = 4 + 2 + 1 + 2 + 1;

int type_of(std::uint8_t codec, std::uint8_t first_byte) {
    return codec == SORVEL_CODEC_H265 ? (first_byte >> 1) & 0x3F : first_byte & 0x1F;
}

// Slices, H.264 coded slice extensions (20, 21) included.
bool is_vcl(std::uint8_t codec, int type) {
    return codec == SORVEL_CODEC_H265 ? type >= 0 && type <= 31 : (type >= 1 && type <= 5) || type == 20 || type == 21;
}

// The run of units the parser walks for carriage, by the frame's first unit:
// a frame led by SEI units through them; one led by a delimiter or a
// parameter set through its delimiters, parameter sets and SEI units; any
// other not at all.
enum class walk { sei_run, header_run, none };

bool walked(std::uint8_t codec, walk w, const std::uint8_t *unit, std::size_t size) {
    if (size == 0 || w == walk::none) return false;
    const std::uint8_t b = unit[0];
    if (is_sei_unit(codec, b)) return true;
    return w == walk::header_run && (is_delimiter_unit(codec, b) || is_parameter_set(codec, b));
}

walk walk_of(std::uint8_t codec, const std::uint8_t *unit, std::size_t size) {
    if (size == 0) return walk::none;
    if (is_sei_unit(codec, unit[0])) return walk::sei_run;
    if (is_delimiter_unit(codec, unit[0]) || is_parameter_set(codec, unit[0])) return walk::header_run;
    return walk::none;
}

// An SEI unit whose first message has payload type 250 to 255, read as the
// parser reads it: stop byte trimmed (a last 0x80 goes, another last byte
// loses its lowest set bit). No emulation prevention byte can stand among
// the type's bytes: the header ahead of them is never zero.
bool reads_as_carriage(std::uint8_t codec, const std::uint8_t *unit, std::size_t size) {
    if (size == 0 || !is_sei_unit(codec, unit[0])) return false;
    const auto h = static_cast<std::size_t>(nal_header_len(codec));
    if (size < h) return false;
    const std::uint8_t last = unit[size - 1];
    const std::size_t data_end = last == STOP_BYTE ? size - 1 : size;
    const auto at = [&](std::size_t i) {
        return i == size - 1 ? static_cast<std::uint8_t>(last & (last - 1)) : unit[i];
    };
    if (h >= data_end) return false;
    const std::uint8_t first = at(h);
    if (first != FF_RUN_BYTE) return first >= DESCRIPTION_TYPE;
    return h + 1 < data_end && at(h + 1) == 0; // FF 00: 255
}

// nuh_temporal_id_plus1 less one; 0 for the forbidden 0.
std::uint8_t temporal_id_of(std::uint8_t second_byte) {
    const int plus1 = second_byte & 0x07;
    return static_cast<std::uint8_t>(plus1 > 0 ? plus1 - 1 : 0);
}

// What the main access unit's units up to its first picture say.
struct main_layout {
    bool slice = false;
    bool delimiter_kept = false;
    bool carried_before = false;
    std::uint8_t temporal_id = 0; // H.265: the first picture's, which a delimiter and a prefix SEI unit take
    std::size_t ahead = 0;        // main bytes ahead of the carriage
};

// Behind a delimiter the carriage goes behind the access unit's own SEI
// units and parameter sets: they keep their place (buffering period and
// picture timing first), and what parsers drop ahead of a stream's first
// SPS is then only the delimiter and those SEI units. Without one it goes
// first, where every reader of the original layout looks. Up to the next
// unit's start code, whose zeros stay with it.
main_layout lay_out(std::uint8_t codec, std::uint8_t aud, const std::uint8_t *au, std::int32_t n, bool carriage) {
    main_layout l;
    std::int32_t h = find_next_nal(au, 0, n);
    if (h < 0) return l;
    // Empty only when a start code follows right away; a slice ahead is not
    // read to its end.
    const std::size_t first_size = h < n && (au[h] != 0 || find_unit_end(au, h, n) > h) ? 1 : 0;
    l.delimiter_kept = first_size > 0 && is_delimiter_unit(codec, au[h]);
    const bool behind_delimiter = l.delimiter_kept || aud == SORVEL_MUX_AUD_ALWAYS;
    // The frame the parser reads begins with a delimiter, the carriage, or
    // (none to write) the main access unit's own first unit.
    const walk w = behind_delimiter ? walk::header_run
                   : carriage       ? walk::sei_run
                                    : walk_of(codec, au + h, first_size);
    bool in_walk = true, in_header_run = behind_delimiter;
    while (h >= 0) {
        // A VCL unit with a nonzero second byte: no start code's zeros begin
        // before it, and it need not be read on.
        if (h + 1 < n && au[h + 1] != 0 && is_vcl(codec, type_of(codec, au[h]))) {
            l.slice = true;
            if (codec == SORVEL_CODEC_H265) l.temporal_id = temporal_id_of(au[h + 1]);
            break;
        }
        const std::int32_t end = find_unit_end(au, h, n);
        const auto size = static_cast<std::size_t>(end - h);
        const bool vcl = size > 0 && is_vcl(codec, type_of(codec, au[h]));
        in_walk = in_walk && walked(codec, w, au + h, size);
        if (in_walk && !l.carried_before) l.carried_before = reads_as_carriage(codec, au + h, size);
        in_header_run = in_header_run && walked(codec, walk::header_run, au + h, size);
        if (in_header_run) l.ahead = static_cast<std::size_t>(end);
        l.slice = l.slice || vcl;
        if (vcl && size >= 2) {
            if (codec == SORVEL_CODEC_H265) l.temporal_id = temporal_id_of(au[h + 1]);
            break;
        }
        h = find_next_nal(au, end, n);
    }
    return l;
}

// Payload type 255 keeps the unit's start code when the one it implies is
// the one the unit had; otherwise 251, which always means 00 00 00 01.
int payload_type_for(std::uint8_t codec, const std::uint8_t *unit, std::size_t size, std::size_t start_code_len) {
    const auto h = static_cast<std::size_t>(nal_header_len(codec));
    if (size <= h) return LONG_START_CODE_TYPE;
    const std::size_t implied = (unit[h] & FIRST_SLICE_BIT) != 0 ? 4 : 3;
    return implied == start_code_len ? START_CODE_BY_BIT_TYPE : LONG_START_CODE_TYPE;
}

std::int32_t check_desc(const sorvel_mux_desc &d) {
    if (d.row_count < 0 || d.row_count > SORVEL_MUX_DESC_MAX_ROWS) return SORVEL_MUX_ERR_DESC_ROWS;
    if (d.row_count > 0 && d.rows == nullptr) return SORVEL_MUX_ERR_DESC_ROWS;
    const int cols = d.desc_ext != 0 ? SORVEL_MUX_DESC_COLS : 4;
    for (std::int32_t r = 0; r < d.row_count; ++r) {
        for (int c = 0; c < cols; ++c) {
            const std::int32_t v = d.rows[r][c];
            if (v < 0 || v > (c < 4 ? UNIT_ROW_MAX : BYTE_MAX)) return SORVEL_MUX_ERR_DESC_VALUE;
        }
    }
    return SORVEL_MUX_OK;
}

// The embedded access unit's NAL units, one at a time: where each begins
// (its start code's first zero), its header and its end less trailing zeros.
// One pair scanner for the whole access unit: it keeps the pairs of the
// block last looked at, which units of a few bytes share.
class unit_walk {
public:
    unit_walk(const std::uint8_t *data, std::int32_t n) : data_(data), n_(n), pairs_(data, n) {
        next_ = start_code_from(0);
    }
    bool next(std::size_t &start_code_len, std::size_t &header, std::size_t &size, std::uint8_t codec) {
        if (next_ < 0) return false;
        const std::int32_t h = next_;
        const std::int32_t s = run_begin_;
        std::int32_t end = n_;
        next_ = start_code_from(h);
        if (next_ >= 0) end = run_begin_;
        // A NAL unit never ends in a zero byte: zeros there are
        // trailing_zero_8bits, which a reader leaves with a stream's last unit.
        std::int32_t e = end;
        while (e > h + nal_header_len(codec) && data_[e - 1] == 0) --e;
        start_code_len = static_cast<std::size_t>(h - s);
        header = static_cast<std::size_t>(h);
        size = static_cast<std::size_t>(e - h);
        return true;
    }

private:
    // The header after the first start code whose zeros lie at or after
    // `floor`, or -1; run_begin_ gets its first zero.
    std::int32_t start_code_from(std::int32_t floor) {
        for (std::int32_t pos = floor;;) {
            const std::int32_t pair = pairs_.next(pos);
            if (pair >= n_) return -1;
            const std::int32_t after = skip_zeros(data_, pair + 2, n_);
            if (after >= n_) return -1;
            if (data_[after] == 0x01) {
                run_begin_ = pair;
                return after + 1;
            }
            pos = after + 1; // a nonzero byte starts no pair
        }
    }
    const std::uint8_t *data_;
    std::int32_t n_;
    zero_pair_scanner pairs_;
    std::int32_t next_ = -1;
    std::int32_t run_begin_ = 0;
};

// Zero bytes (two or more), then 01.
bool begins_with_start_code(const std::uint8_t *au, std::size_t size) {
    std::size_t z = 0;
    while (z < size && au[z] == 0) ++z;
    return z >= 2 && z < size && au[z] == 0x01;
}

// primary_pic_type 7 and pic_type 2: any slice type.
bool write_delimiter(out_buffer &out, std::uint8_t codec, std::uint8_t temporal_id, int start_code_len) {
    if (!out.reserve(8)) return false;
    for (int i = 1; i < start_code_len; ++i) out.put(0x00);
    out.put(0x01);
    if (codec == SORVEL_CODEC_H264) {
        out.put(0x09);
        out.put(0xF0);
    } else {
        out.put(0x46);
        out.put(static_cast<std::uint8_t>(temporal_id + 1));
        out.put(0x50);
    }
    return true;
}

} // namespace

std::int32_t write_access_unit(sorvel_muxer &m, const sorvel_mux_au &main, const sorvel_mux_au *embedded,
                               const sorvel_mux_desc *desc, sorvel_mux_result &result) {
    const sorvel_mux_options &o = m.options;
    const std::size_t limit = o.max_au_size;
    const std::uint8_t codec = o.codec;
    const int sc = o.start_code_len;
    if (desc != nullptr) {
        const std::int32_t st = check_desc(*desc);
        if (st != SORVEL_MUX_OK) return st;
    }
    if (main.size > limit) return SORVEL_MUX_ERR_AU_TOO_LARGE;
    if (main.size > 0 && !begins_with_start_code(main.data, main.size)) return SORVEL_MUX_ERR_NO_START_CODE;
    const std::size_t emb_size = embedded != nullptr ? embedded->size : 0;
    if (emb_size > SORVEL_MUX_MAX_AU_SIZE) return SORVEL_MUX_ERR_AU_TOO_LARGE;
    const auto emb_n = static_cast<std::int32_t>(emb_size);
    const std::uint8_t *emb = emb_size > 0 ? embedded->data : nullptr;
    const bool has_units = emb_size > 0 && find_next_nal(emb, 0, emb_n) >= 0;
    const bool carriage = desc != nullptr || has_units;

    const main_layout l = lay_out(codec, o.aud, main.data, static_cast<std::int32_t>(main.size), carriage);
    if (!l.slice && (o.flags & SORVEL_MUX_FLAG_NO_SLICE_OK) == 0) return SORVEL_MUX_ERR_NO_SLICE;
    const bool parts_only = (o.flags & SORVEL_MUX_FLAG_PARTS_ONLY) != 0;
    const bool inserted = !l.delimiter_kept && o.aud == SORVEL_MUX_AUD_ALWAYS;

    out_buffer &out = m.out;
    out.clear();
    if (inserted && !write_delimiter(out, codec, l.temporal_id, sc)) return SORVEL_MUX_ERR_ALLOC;
    const std::size_t delimiter_size = out.size();
    if (!parts_only) {
        if (!out.reserve(l.ahead)) return SORVEL_MUX_ERR_ALLOC;
        out.append(main.data, l.ahead);
    }
    const std::size_t sei_at = out.size();
    std::uint32_t units = 0, odd_escapes = 0;
    if (carriage) {
        sei_writer sei(out, codec, l.temporal_id, sc);
        if (!sei.start()) return SORVEL_MUX_ERR_ALLOC;
        if (desc != nullptr &&
            !sei.description(desc->channel_num, desc->desc_ext, desc->desc_param, desc->row_count, desc->rows)) {
            return SORVEL_MUX_ERR_ALLOC;
        }
        unit_walk walk(emb, has_units ? emb_n : 0);
        for (std::size_t start_code = 0, header = 0, size = 0; has_units && walk.next(start_code, header, size, codec);) {
            // The unit travels unescaped and gets standard emulation
            // prevention back; one escaped otherwise would come back changed.
            if (size + SEI_OVERHEAD > limit) return SORVEL_MUX_ERR_UNIT_TOO_LARGE;
            const std::uint8_t *unit = emb + header;
            bool odd = false;
            if (!sei.embedded(payload_type_for(codec, unit, size, start_code), unit, size, m.scratch, odd)) {
                return SORVEL_MUX_ERR_ALLOC;
            }
            odd_escapes += odd ? 1 : 0;
            ++units;
            if (out.size() - sei_at + delimiter_size + main.size > limit) return SORVEL_MUX_ERR_AU_TOO_LARGE;
        }
        if (!sei.finish()) return SORVEL_MUX_ERR_ALLOC;
    }
    const std::size_t carriage_size = out.size() - sei_at;
    if (delimiter_size + carriage_size + main.size > limit) return SORVEL_MUX_ERR_AU_TOO_LARGE;
    if (!parts_only) {
        if (!out.reserve(main.size - l.ahead)) return SORVEL_MUX_ERR_ALLOC;
        out.append(main.data + l.ahead, main.size - l.ahead);
    }
    result.data = out.data();
    result.size = out.size();
    result.delimiter_size = delimiter_size;
    result.main_ahead = l.ahead;
    result.carriage_size = carriage_size;
    result.units = units;
    result.odd_escapes = odd_escapes;
    result.description = desc != nullptr ? 1 : 0;
    result.delimiter_kept = l.delimiter_kept ? 1 : 0;
    result.delimiter_inserted = inserted ? 1 : 0;
    result.carried_before = l.carried_before ? 1 : 0;
    return SORVEL_MUX_OK;
}

} // namespace sorvel::mux
