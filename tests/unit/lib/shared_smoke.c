/* Opens, processes one frame and closes through the shared object. */
#include <stdio.h>
#include <string.h>

#include "sorvel.h"

/* Each check returns its own code, 1 to 6, so the exit status tells which step failed. */
int main(void) {
    static const uint8_t frame[] = {0, 0, 0, 1, 0x06, 0xFB, 0x02, 0x41, 0x9A, 0x80, 0, 0, 1, 0x65, 0x88};
    sorvel_parser *p = sorvel_parse_open();
    sorvel_frame f = {SORVEL_CODEC_H264, frame, (int32_t)sizeof frame};
    static sorvel_out out;
    if (p == NULL) return 1;
    if (sorvel_parse_process(p, &f, &out) != SORVEL_OK) return 2;
    /* The SEI unit fills bytes 0 to 9, so the main stream starts at 10. */
    if (out.frame_len[0] != 5 || memcmp(out.frame_buf_mix[0], frame + 10, 5) != 0) return 3;
    /* Four start code bytes plus 41 9A. */
    if (out.frame_len[1] != 6 || out.frame_valid[1] != 1) return 4;
    if (sorvel_parse_close(p) != SORVEL_OK) return 5;
    if (sorvel_parse_close(NULL) != SORVEL_ERR_NULL_HANDLE) return 6;
    puts("ok");
    return 0;
}
