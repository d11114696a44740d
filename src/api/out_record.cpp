/*
 * Clears and copies sorvel_out records as raw byte ranges split at frame_len and desc_table,
 * leaving the buffer pointers to be handled separately. A record needs one full reset first; after
 * that, the per-frame reset and the export touch only the description rows counted as written,
 * which keeps the work small but makes a correct row count essential.
 */
#include "api/out_record.h"

#include <cstddef>
#include <cstring>

#include "common/copy.h"

namespace sorvel {

namespace {

// frame_len up to the start of desc_table: the fields a frame sets besides
// its description rows.
constexpr std::size_t SCALARS_BEGIN = offsetof(sorvel_out, frame_len);
// These ranges depend on member order. A field declared after desc_table would be missed by
// sorvel_out_reset_written and zeroed instead of copied by sorvel_out_export.
constexpr std::size_t SCALARS_END = offsetof(sorvel_out, desc_table);
constexpr std::size_t ROW_BYTES = sizeof(sorvel_out::desc_table[0][0]);

std::uint8_t *bytes(sorvel_out *out) { return reinterpret_cast<std::uint8_t *>(out); }
const std::uint8_t *bytes(const sorvel_out *out) { return reinterpret_cast<const std::uint8_t *>(out); }

} // namespace

void sorvel_out_reset(sorvel_out *out) {
    std::memset(bytes(out) + SCALARS_BEGIN, 0, sizeof(sorvel_out) - SCALARS_BEGIN);
}

void sorvel_out_reset_written(sorvel_out *out, std::int32_t rows_used) {
    std::memset(bytes(out) + SCALARS_BEGIN, 0, SCALARS_END - SCALARS_BEGIN);
    // The count must not be negative, as the cast would turn it into a huge size; zero clears
    // nothing.
    std::memset(out->desc_table[SORVEL_SLOT_EMBEDDED], 0, static_cast<std::size_t>(rows_used) * ROW_BYTES);
}

void sorvel_out_export(const sorvel_out *from, sorvel_out *to, std::int32_t rows_used) {
    to->frame_buf_mix[SORVEL_SLOT_MAIN] = from->frame_buf_mix[SORVEL_SLOT_MAIN];
    to->frame_buf_mix[SORVEL_SLOT_EMBEDDED] = from->frame_buf_mix[SORVEL_SLOT_EMBEDDED];
    std::memcpy(bytes(to) + SCALARS_BEGIN, bytes(from) + SCALARS_BEGIN, SCALARS_END - SCALARS_BEGIN);

    // One clear of the table around the rows the frame wrote.
    const std::size_t used = static_cast<std::size_t>(rows_used) * ROW_BYTES;
    std::memset(to->desc_table[SORVEL_SLOT_MAIN], 0, sizeof(to->desc_table[0]));
    copy_bytes(reinterpret_cast<std::uint8_t *>(to->desc_table[SORVEL_SLOT_EMBEDDED]),
               reinterpret_cast<const std::uint8_t *>(from->desc_table[SORVEL_SLOT_EMBEDDED]), used);
    std::uint8_t *rest = reinterpret_cast<std::uint8_t *>(to->desc_table[SORVEL_SLOT_EMBEDDED]) + used;
    // Runs from the first unused row through all later slots to the end of the record. With
    // rows_used 3, rows 0 to 2 are copied and clearing starts at row 3.
    std::memset(rest, 0, static_cast<std::size_t>(bytes(to) + sizeof(sorvel_out) - rest));
}

} // namespace sorvel
