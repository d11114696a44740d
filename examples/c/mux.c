/* Puts access unit i of EMBEDDED into access unit i of MAIN with
 * libSorvelMux; main access units past the embedded stream's end go out as
 * they are.
 *
 *     sorvel-mux-c h264|h265 MAIN EMBEDDED OUT
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sorvel_mux.h>

#include "access_units.h"

/* Reads a whole file into a malloc'd buffer that the caller frees, storing its length in *size.
   Returns NULL if opening, sizing, allocating or reading fails; an empty file still gives a
   non-NULL buffer, with size 0. */
static uint8_t *read_file(const char *path, long *size) {
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    *size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
    rewind(f);
    uint8_t *data = *size >= 0 ? malloc(*size > 0 ? (size_t)*size : 1) : NULL;
    if (data && fread(data, 1, (size_t)*size, f) != (size_t)*size) {
        free(data);
        data = NULL;
    }
    fclose(f);
    return data;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s h264|h265 MAIN EMBEDDED OUT\n", argv[0]);
        return 2;
    }
    /* next_access_unit compares this value with the SORVEL_CODEC_ constants, so the muxer's codec
       constants must have the same values. */
    int codec = strcmp(argv[1], "h265") == 0 ? SORVEL_MUX_CODEC_H265 : SORVEL_MUX_CODEC_H264;
    long main_size = 0, emb_size = 0;
    uint8_t *main_data = read_file(argv[2], &main_size);
    uint8_t *emb_data = read_file(argv[3], &emb_size);
    FILE *out = fopen(argv[4], "wb");
    if (!main_data || !emb_data || !out) {
        perror("sorvel-mux-c");
        return 1;
    }

    /* snippet: c-mux */
    sorvel_mux_options options = {0};
    options.codec = (uint8_t)codec;
    options.aud = SORVEL_MUX_AUD_AUTO;
    sorvel_muxer *muxer = NULL;
    if (sorvel_mux_open(&options, &muxer) != SORVEL_MUX_OK) return 1;
    int frames = 0, units = 0;
    /* The main stream drives the loop: embedded access units left when it ends are not written. */
    for (long m = 0, e = 0; m < main_size; ++frames) {
        long m_len = next_access_unit(main_data + m, main_size - m, codec);
        /* A length of 0 marks the embedded stream as used up; the splitter is not called on an
           empty rest. */
        long e_len = e < emb_size ? next_access_unit(emb_data + e, emb_size - e, codec) : 0;
        sorvel_mux_au main_au = {main_data + m, (size_t)m_len};
        sorvel_mux_au emb_au = {emb_data + e, (size_t)e_len};
        sorvel_mux_result r;
        /* Past the embedded stream's end NULL is passed, so emb_au, which then points at the end
           of the buffer, is not used. */
        int32_t rc = sorvel_mux_process(muxer, &main_au, e_len > 0 ? &emb_au : NULL, NULL, &r);
        if (rc != SORVEL_MUX_OK) {
            fprintf(stderr, "access unit %d: error %d\n", frames, (int)rc);
            /* Unlike a short embedded stream, a muxer error ends the run, leaving OUT with the
               units written so far. */
            return 1;
        }
        fwrite(r.data, 1, r.size, out); /* r.data is the muxer's until the next call */
        units += (int)r.units;
        m += m_len;
        e += e_len;
    }
    sorvel_mux_close(muxer);
    /* end snippet */
    printf("%d access units, %d embedded units\n", frames, units);
    free(main_data);
    free(emb_data);
    /* Buffered output is flushed here, so a late write error becomes exit status 1. */
    return fclose(out) != 0;
}
