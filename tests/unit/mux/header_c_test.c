/* The write side's header compiles as C and gives C the same layout as C++. */
#include <stddef.h>

#include "sorvel_mux.h"

size_t sorvel_mux_c_sizeof_result(void) { return sizeof(sorvel_mux_result); }
size_t sorvel_mux_c_offsetof_rows(void) { return offsetof(sorvel_mux_desc, rows); }
size_t sorvel_mux_c_offsetof_max_au_size(void) { return offsetof(sorvel_mux_options, max_au_size); }
