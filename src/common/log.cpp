/*
 * Writes a text to standard output unchanged, adding no line end.
 */
#include "common/log.h"

#include <cstdio>

namespace sorvel {

void say(const char *text) { std::fputs(text, stdout); }

} // namespace sorvel
