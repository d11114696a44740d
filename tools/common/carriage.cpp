#include "carriage.h"

#include <vector>

#include "annexb_reader.h"
#include "main_stream.h"

namespace sorvel::tool {

namespace {

// Payload type 255 keeps the unit's start code when the one it implies is the
// one the unit had; otherwise 251, which always means 00 00 00 01.
int payload_type_for(const builder::bytes &unit, std::size_t start_code_len, codec_id codec) {
    if (unit.size() <= static_cast<std::size_t>(nal_header_len(codec))) return builder::LONG_START_CODE_TYPE;
    const auto implied = static_cast<std::size_t>(builder::start_code_implied_by_255(unit, codec));
    return implied == start_code_len ? builder::START_CODE_BY_BIT_TYPE : builder::LONG_START_CODE_TYPE;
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

} // namespace

carriage_note write_carriage(codec_id codec, aud_mode mode, const std::uint8_t *main, std::size_t main_size,
                             const std::uint8_t *embedded, std::size_t embedded_size, const builder::description *desc,
                             builder::bytes &out) {
    carriage_note note;
    std::vector<builder::bytes> messages;
    if (desc != nullptr) {
        messages.push_back(builder::description_message(*desc));
        note.description = true;
    }
    const int h = nal_header_len(codec);
    for (const auto &u : find_nal_units(embedded, embedded_size)) {
        const builder::bytes unit(embedded + u.header, embedded + without_trailing_zeros(embedded, u, codec));
        // The unit travels unescaped and gets standard emulation prevention
        // back; one escaped otherwise would come back changed.
        const builder::bytes raw = builder::unescape(unit.data(), unit.size(), h);
        if (builder::escape(raw.data(), raw.size(), h) != unit) ++note.odd_escapes;
        messages.push_back(builder::embedded_message(payload_type_for(unit, u.start_code_len(), codec), unit, codec));
        ++note.units;
    }

    const auto units = find_nal_units(main, main_size);
    const int first_type = unit_type_at(main, units, 0, codec);
    const std::uint8_t temporal_id = picture_temporal_id(main, units, codec);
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
    const std::size_t ahead = k == 0 ? 0 : units[k - 1].end;
    // The frame split reads begins with a delimiter, the carriage, or (none
    // to write) the main access unit's own first unit.
    const walk w = behind_delimiter ? walk::header_run : !messages.empty() ? walk::sei_run : walk_of(codec, first_type);
    note.carried_before = carries_already(main, units, w, codec);

    if (note.delimiter_inserted) builder::append_unit(out, delimiter(codec, temporal_id), 4);
    out.insert(out.end(), main, main + ahead);
    if (!messages.empty()) builder::append_unit(out, builder::sei_unit(codec, messages, temporal_id), 4);
    out.insert(out.end(), main + ahead, main + main_size);
    return note;
}

} // namespace sorvel::tool
