/* Splits an Annex B file into its main and embedded streams.
 *
 *     sorvel-host-c h264|h265 IN MAIN_OUT EMBEDDED_OUT
 *
 * Prints one line per access unit. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sorvel.h>

#include "access_units.h"

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s h264|h265 IN MAIN_OUT EMBEDDED_OUT\n", argv[0]);
        return 2;
    }
    int codec = strcmp(argv[1], "h265") == 0 ? SORVEL_CODEC_H265 : SORVEL_CODEC_H264;
    FILE *in = fopen(argv[2], "rb");
    FILE *main_out = fopen(argv[3], "wb");
    FILE *emb_out = fopen(argv[4], "wb");
    if (!in || !main_out || !emb_out) {
        perror("sorvel-host-c");
        return 1;
    }
    /* The size comes from seeking to the end, so the input must be seekable; a pipe ends up as -1. */
    long size = fseek(in, 0, SEEK_END) == 0 ? ftell(in) : -1;
    if (size < 0) {
        fprintf(stderr, "%s: not a regular file\n", argv[2]);
        return 1;
    }
    rewind(in);
    /* malloc(0) may return NULL, which would look like a failure; with one byte an empty file
       passes and yields zero frames. */
    uint8_t *data = malloc(size > 0 ? (size_t)size : 1);
    if (!data || fread(data, 1, (size_t)size, in) != (size_t)size) return 1;

    /* snippet: c */
    static sorvel_out out; /* about 96 KiB: not on the stack */
    sorvel_parser *parser = sorvel_parse_open();
    if (!parser) return 1;
    int frames = 0;
    for (long pos = 0; pos < size; ++frames) {
        /* A boundary is reported only after a slice has been seen, otherwise the whole rest is
           returned, so len is above 0 and the loop advances. */
        long len = next_access_unit(data + pos, size - pos, codec);
        sorvel_frame frame = {(uint8_t)codec, data + pos, (int32_t)len};
        int32_t rc = sorvel_parse_process(parser, &frame, &out);
        /* Advancing before the check lets a rejected unit be skipped: the loop goes on with the
           next one, and the frame number still counts it. */
        pos += len;
        if (rc != SORVEL_OK) {
            printf("frame %d: error %d\n", frames, (int)rc);
            continue;
        }
        fwrite(out.frame_buf_mix[SORVEL_SLOT_MAIN], 1, (size_t)out.frame_len[SORVEL_SLOT_MAIN], main_out);
        fwrite(out.frame_buf_mix[SORVEL_SLOT_EMBEDDED], 1, (size_t)out.frame_len[SORVEL_SLOT_EMBEDDED], emb_out);
        printf("frame %d: main %d, embedded %d, description rows %d\n", frames, (int)out.frame_len[SORVEL_SLOT_MAIN],
               (int)out.frame_len[SORVEL_SLOT_EMBEDDED], (int)out.desc_count[SORVEL_SLOT_EMBEDDED]);
    }
    sorvel_parse_close(parser);
    /* end snippet */
    free(data);
    fclose(in);
    /* Closing writes out what stdio still buffers, so a full disk may show only here. Rejected
       access units do not change the exit status. */
    return fclose(main_out) != 0 || fclose(emb_out) != 0;
}
