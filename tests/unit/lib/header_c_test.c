/* The public header compiles as C and gives C the same layout as C++. */
#include <stddef.h>

#include "sorvel.h"

size_t sorvel_c_sizeof_out(void) { return sizeof(sorvel_out); }
size_t sorvel_c_offsetof_desc_table(void) { return offsetof(sorvel_out, desc_table); }
size_t sorvel_c_offsetof_frame_size(void) { return offsetof(sorvel_frame, frame_size); }
