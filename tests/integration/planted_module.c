/* Stands in for a module planted in the current directory: loading it is
   the fault, so it says so on standard error as it loads, and offers no
   entries. */
#include <stdio.h>

__attribute__((constructor)) static void planted(void) { fputs("PLANTED MODULE LOADED\n", stderr); }

__attribute__((visibility("default"))) const void *sorvel_av_module(void) { return NULL; }
