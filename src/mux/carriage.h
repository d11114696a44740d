// One access unit out: where the carriage goes in the main access unit,
// and the writing of it.
#ifndef SORVEL_MUX_CARRIAGE_H
#define SORVEL_MUX_CARRIAGE_H

#include <cstddef>
#include <cstdint>

#include "mux/out_buffer.h"
#include "sorvel_mux.h"

struct sorvel_muxer {
    sorvel_mux_options options;
    sorvel::mux::out_buffer out;
    sorvel::mux::out_buffer scratch; // an oddly escaped embedded unit, unescaped
};

namespace sorvel::mux {

std::int32_t write_access_unit(sorvel_muxer &m, const sorvel_mux_au &main, const sorvel_mux_au *embedded,
                               const sorvel_mux_desc *desc, sorvel_mux_result &result);

} // namespace sorvel::mux

#endif
