/* Where the result record's fields lie in the WebAssembly build, so that
 * sorvel.js reads them without copying the header's arithmetic. */
#include <cstddef>
#include <cstdint>

#include "sorvel.h"

// C linkage keeps the exported name unmangled for script callers, and "used" makes the compiler
// emit the function even if no C++ code calls it.
#define SORVEL_WEB_API extern "C" __attribute__((visibility("default"), used))

// The case numbers are a contract with the caller: renumbering one still compiles but hands back
// another field's offset.
SORVEL_WEB_API int32_t sorvel_web_layout(int32_t field) {
    switch (field) {
    case 0: return (int32_t)sizeof(sorvel_out);
    case 1: return (int32_t)offsetof(sorvel_out, frame_buf_mix);
    case 2: return (int32_t)offsetof(sorvel_out, frame_len);
    case 3: return (int32_t)offsetof(sorvel_out, channel_num);
    case 4: return (int32_t)offsetof(sorvel_out, frame_valid);
    case 5: return (int32_t)offsetof(sorvel_out, desc_ext);
    case 6: return (int32_t)offsetof(sorvel_out, desc_param);
    case 7: return (int32_t)offsetof(sorvel_out, desc_count);
    case 8: return (int32_t)offsetof(sorvel_out, desc_table);
    // From here on offsets count from the start of a sorvel_frame, not of sorvel_out.
    case 9: return (int32_t)sizeof(sorvel_frame);
    case 10: return (int32_t)offsetof(sorvel_frame, codec);
    case 11: return (int32_t)offsetof(sorvel_frame, frame_data);
    case 12: return (int32_t)offsetof(sorvel_frame, frame_size);
    // Negative, since 0 is a valid offset.
    default: return -1;
    }
}
