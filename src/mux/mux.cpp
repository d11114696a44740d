// The exported functions of libSorvelMux.
#include <new>

#include "common/alloc.h"
#include "mux/carriage.h"
#include "sorvel_mux.h"

extern "C" {

// Checks a C caller's arguments and manages the handle's life around write_access_unit, which does
// the writing. Open validates a copy of the options and builds the muxer in a raw block. Process
// hands that muxer, with its options and two buffers, to the writer, and close destroys it, after
// which the handle is dead.
SORVEL_MUX_API int32_t sorvel_mux_open(const sorvel_mux_options *options, sorvel_muxer **muxer) {
    if (muxer == nullptr) return SORVEL_MUX_ERR_INVALID_ARG;
    *muxer = nullptr;
    if (options == nullptr) return SORVEL_MUX_ERR_INVALID_ARG;
    sorvel_mux_options o = *options;
    if (o.codec != SORVEL_MUX_CODEC_H264 && o.codec != SORVEL_MUX_CODEC_H265) return SORVEL_MUX_ERR_INVALID_ARG;
    if (o.aud > SORVEL_MUX_AUD_NEVER) return SORVEL_MUX_ERR_INVALID_ARG;
    // Must come before the length check, which would refuse 0.
    if (o.start_code_len == 0) o.start_code_len = 4;
    if (o.start_code_len != 3 && o.start_code_len != 4) return SORVEL_MUX_ERR_INVALID_ARG;
    if ((o.flags & ~(SORVEL_MUX_FLAG_PARTS_ONLY | SORVEL_MUX_FLAG_NO_SLICE_OK)) != 0) return SORVEL_MUX_ERR_INVALID_ARG;
    // Zero or an excessive limit becomes the maximum, not an error.
    if (o.max_au_size == 0 || o.max_au_size > SORVEL_MUX_MAX_AU_SIZE) o.max_au_size = SORVEL_MUX_MAX_AU_SIZE;
    // The library's own blocks, not operator new: a C host links the
    // archive without the C++ runtime.
    void *block = sorvel::buf_alloc_aligned(sizeof(sorvel_muxer));
    if (block == nullptr) return SORVEL_MUX_ERR_ALLOC;
    auto *m = new (block) sorvel_muxer;
    m->options = o;
    *muxer = m;
    return SORVEL_MUX_OK;
}

SORVEL_MUX_API int32_t sorvel_mux_process(sorvel_muxer *muxer, const sorvel_mux_au *main, const sorvel_mux_au *embedded,
                                          const sorvel_mux_desc *desc, sorvel_mux_result *result) {
    if (muxer == nullptr || main == nullptr || result == nullptr) return SORVEL_MUX_ERR_INVALID_ARG;
    // Null data with size 0 passes as an empty unit.
    if (main->data == nullptr && main->size > 0) return SORVEL_MUX_ERR_INVALID_ARG;
    if (embedded != nullptr && embedded->data == nullptr && embedded->size > 0) return SORVEL_MUX_ERR_INVALID_ARG;
    return sorvel::mux::write_access_unit(*muxer, *main, embedded, desc, *result);
}

SORVEL_MUX_API int32_t sorvel_mux_close(sorvel_muxer *muxer) {
    if (muxer == nullptr) return SORVEL_MUX_ERR_NULL_HANDLE;
    // Frees the blocks held by out and scratch, so it must run before the muxer's own block goes.
    muxer->~sorvel_muxer();
    sorvel::buf_free_aligned(muxer);
    return SORVEL_MUX_OK;
}

} // extern "C"
