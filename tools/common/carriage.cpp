#include "carriage.h"

#include <vector>

#include "annexb_reader.h"
#include "main_stream.h"

namespace sorvel::tool {

namespace {

// Payload type 255 keeps the unit's start code when the one it implies is the
// one the unit had; otherwise 251, which always means 00 00 00 01.
int payload_type_for(const std::uint8_t *unit, std::size_t size, std::size_t start_code_len, codec_id codec) {
    const auto h = static_cast<std::size_t>(nal_header_len(codec));
    if (size <= h) return builder::LONG_START_CODE_TYPE;
    const builder::bytes first(unit, unit + h + 1); // all start_code_implied_by_255 reads
    const auto implied = static_cast<std::size_t>(builder::start_code_implied_by_255(first, codec));
    return implied == start_code_len ? builder::START_CODE_BY_BIT_TYPE : builder::LONG_START_CODE_TYPE;
}

// The main access unit's units up to its first VCL unit of two bytes or
// more, that one last: what the carriage's place and the temporal id
// depend on. The first VCL unit is known by its header, and not read on:
// its `end` is unread.
std::vector<nal_unit> units_to_first_picture(const std::uint8_t *au, std::size_t size, codec_id codec) {
    std::vector<nal_unit> units;
    nal_unit_walk walk(au, size);
    for (std::size_t h = 0; walk.peek(h);) {
        // A nonzero second byte: no start code's zeros begin before it.
        if (h + 1 < size && au[h + 1] != 0 && is_vcl(codec, nal_type(codec, au[h]))) {
            nal_unit first;
            first.header = h;
            first.end = h + 2;
            units.push_back(first);
            break;
        }
        nal_unit u;
        walk.next(u);
        units.push_back(u);
        if (u.size() >= 2 && is_vcl(codec, nal_type(codec, au[u.header]))) break;
    }
    return units;
}

// H.265: the temporal id of the access unit's first VCL unit. The delimiter
// must have it, and a prefix SEI unit may not have a lower one.
std::uint8_t picture_temporal_id(const std::uint8_t *au, const std::vector<nal_unit> &units, codec_id codec) {
    if (codec != codec_id::h265) return 0;
    for (const auto &u : units) {
        if (u.size() >= 2 && is_vcl(codec, nal_type(codec, au[u.header]))) {
            const int plus1 = au[u.header + 1] & 0x07;
            return static_cast<std::uint8_t>(plus1 > 0 ? plus1 - 1 : 0);
        }
    }
    return 0;
}

// primary_pic_type 7 and pic_type 2: any slice type.
builder::bytes delimiter(codec_id codec, std::uint8_t temporal_id) {
    if (codec == codec_id::h264) return {0x09, 0xF0};
    return {0x46, static_cast<std::uint8_t>(temporal_id + 1), 0x50};
}

int unit_type_at(const std::uint8_t *au, const std::vector<nal_unit> &units, std::size_t k, codec_id codec) {
    return k < units.size() && units[k].size() > 0 ? nal_type(codec, au[units[k].header]) : -1;
}

// How the library walks a frame for carriage, by its first unit: an SEI-led
// frame through its leading SEI units; a frame led by a delimiter or a
// parameter set through its leading delimiters, parameter sets and SEI units;
// any other frame not at all.
enum class walk { sei_run, header_run, none };

walk walk_of(codec_id codec, int first_type) {
    if (is_sei(codec, first_type)) return walk::sei_run;
    if (is_delimiter(codec, first_type) || is_parameter_set(codec, first_type)) return walk::header_run;
    return walk::none;
}

bool walked(codec_id codec, walk w, int type) {
    switch (w) {
    case walk::sei_run: return is_sei(codec, type);
    case walk::header_run: return is_sei(codec, type) || is_delimiter(codec, type) || is_parameter_set(codec, type);
    case walk::none: break;
    }
    return false;
}

// Does split find carriage of the main access unit's own in a frame that
// is walked as `w` says?
bool carries_already(const std::uint8_t *au, const std::vector<nal_unit> &units, walk w, codec_id codec) {
    for (std::size_t k = 0; k < units.size() && walked(codec, w, unit_type_at(au, units, k, codec)); ++k) {
        if (reads_as_carriage(codec, au + units[k].header, units[k].size())) return true;
    }
    return false;
}

// A NAL unit never ends in a zero byte: zeros there are trailing_zero_8bits,
// which the reader leaves with the last unit of a stream.
std::size_t without_trailing_zeros(const std::uint8_t *data, const nal_unit &u, codec_id codec) {
    std::size_t end = u.end;
    while (end > u.header + static_cast<std::size_t>(nal_header_len(codec)) && data[end - 1] == 0) --end;
    return end;
}

// Where the carriage goes in the main access unit, and whether a delimiter
// goes ahead of it all.
struct layout {
    carriage_note note;
    std::uint8_t temporal_id = 0;
    std::size_t ahead = 0; // main bytes ahead of the carriage
};

layout lay_out(codec_id codec, aud_mode mode, const std::uint8_t *main, std::size_t main_size, bool carriage) {
    layout l;
    carriage_note &note = l.note;
    const auto units = units_to_first_picture(main, main_size, codec);
    const int first_type = unit_type_at(main, units, 0, codec);
    l.temporal_id = picture_temporal_id(main, units, codec);
    note.delimiter_kept = is_delimiter(codec, first_type);
    note.delimiter_inserted = !note.delimiter_kept && mode == aud_mode::always;
    const bool behind_delimiter = note.delimiter_kept || note.delimiter_inserted;
    // Behind a delimiter the carriage goes behind the access unit's own SEI
    // units and parameter sets: they keep their place (buffering period and
    // picture timing first), and what parsers drop ahead of a stream's first
    // SPS is then only the delimiter and those SEI units. Without one it goes
    // first, where every reader of the original layout looks. Up to the next
    // unit's start code, whose zeros stay with it.
    std::size_t k = 0;
    if (behind_delimiter) {
        while (walked(codec, walk::header_run, unit_type_at(main, units, k, codec))) ++k;
    }
    l.ahead = k == 0 ? 0 : units[k - 1].end;
    // The frame split reads begins with a delimiter, the carriage, or (none
    // to write) the main access unit's own first unit.
    const walk w = behind_delimiter ? walk::header_run : carriage ? walk::sei_run : walk_of(codec, first_type);
    note.carried_before = carries_already(main, units, w, codec);
    return l;
}

// The carriage SEI unit, with its start code, appended to `out`.
void write_sei(codec_id codec, std::uint8_t temporal_id, const std::uint8_t *embedded,
               const std::vector<nal_unit> &units, const builder::description *desc, carriage_note &note,
               builder::bytes &out) {
    builder::sei_writer sei(out, codec, temporal_id, 4);
    if (desc != nullptr) {
        sei.message(builder::description_message(*desc));
        note.description = true;
    }
    for (const auto &u : units) {
        // The unit travels unescaped and gets standard emulation prevention
        // back; one escaped otherwise would come back changed.
        const std::size_t size = without_trailing_zeros(embedded, u, codec) - u.header;
        const std::uint8_t *unit = embedded + u.header;
        if (!sei.embedded(payload_type_for(unit, size, u.start_code_len(), codec), unit, size)) ++note.odd_escapes;
        ++note.units;
    }
    sei.finish();
}

} // namespace

carriage_note write_carriage(codec_id codec, aud_mode mode, const std::uint8_t *main, std::size_t main_size,
                             const std::uint8_t *embedded, std::size_t embedded_size, const builder::description *desc,
                             builder::bytes &out) {
    const auto emb_units = find_nal_units(embedded, embedded_size);
    const bool carriage = desc != nullptr || !emb_units.empty();
    layout l = lay_out(codec, mode, main, main_size, carriage);
    if (l.note.delimiter_inserted) builder::append_unit(out, delimiter(codec, l.temporal_id), 4);
    out.insert(out.end(), main, main + l.ahead);
    if (carriage) write_sei(codec, l.temporal_id, embedded, emb_units, desc, l.note, out);
    out.insert(out.end(), main + l.ahead, main + main_size);
    return l.note;
}

carriage_note lay_out_carriage(codec_id codec, aud_mode mode, const std::uint8_t *main, std::size_t main_size,
                               const std::uint8_t *embedded, std::size_t embedded_size,
                               const builder::description *desc, builder::bytes &inserted, std::size_t &ahead,
                               builder::bytes &sei) {
    const auto emb_units = find_nal_units(embedded, embedded_size);
    const bool carriage = desc != nullptr || !emb_units.empty();
    layout l = lay_out(codec, mode, main, main_size, carriage);
    if (l.note.delimiter_inserted) builder::append_unit(inserted, delimiter(codec, l.temporal_id), 4);
    ahead = l.ahead;
    if (carriage) write_sei(codec, l.temporal_id, embedded, emb_units, desc, l.note, sei);
    return l.note;
}

} // namespace sorvel::tool
