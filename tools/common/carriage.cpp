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

// Does split find carriage of its own among the units it walks from `k` on?
// Behind a delimiter it walks SEI units and parameter sets, else SEI units.
bool carries_already(const std::uint8_t *au, const std::vector<nal_unit> &units, std::size_t k, bool behind_delimiter,
                     codec_id codec) {
    for (; k < units.size(); ++k) {
        const int type = unit_type_at(au, units, k, codec);
        if (behind_delimiter && is_parameter_set(codec, type)) continue;
        if (!is_sei(codec, type)) break;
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
    const bool insert = !note.delimiter_kept &&
                        (mode == aud_mode::always || (mode == aud_mode::automatic && is_sei(codec, first_type)));
    const bool behind_delimiter = note.delimiter_kept || insert;
    // The main access unit's units that stay ahead of the carriage: its own
    // delimiter, then (behind a delimiter) its parameter sets, since some
    // parsers drop an SEI unit ahead of a stream's first SPS. Up to the next
    // unit's start code, whose zeros stay with it.
    std::size_t k = note.delimiter_kept ? 1 : 0;
    if (behind_delimiter) {
        while (is_parameter_set(codec, unit_type_at(main, units, k, codec))) ++k;
    }
    const std::size_t ahead = k == 0 ? 0 : units[k - 1].end;
    if (!behind_delimiter && is_sei(codec, first_type)) note.sei_led = true;
    note.carried_before = !note.sei_led && carries_already(main, units, k, behind_delimiter, codec);
    note.delimiter_inserted = insert;

    if (insert) builder::append_unit(out, delimiter(codec, temporal_id), 4);
    out.insert(out.end(), main, main + ahead);
    if (!messages.empty()) builder::append_unit(out, builder::sei_unit(codec, messages, temporal_id), 4);
    out.insert(out.end(), main + ahead, main + main_size);
    return note;
}

} // namespace sorvel::tool
