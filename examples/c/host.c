/* Splits an Annex B file into its main and embedded streams.
 *
 *     sorvel-host-c h264|h265 IN MAIN_OUT EMBEDDED_OUT
 *
 * Prints one line per access unit. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sorvel.h>

/* What the unit whose header is at p (n bytes left) tells of access units:
 * whether it is a slice, a first slice of a picture, or a unit that may open
 * an access unit. H.264 slice extensions (20, 21) and H.265 units above layer
 * 0 belong to the picture they follow. */
static void classify(const uint8_t *p, long n, int codec, int *slice, int *first, int *opens) {
    if (codec == SORVEL_CODEC_H264) {
        int t = p[0] & 0x1F;
        *slice = (t >= 1 && t <= 5) || t == 20 || t == 21;
        *first = t >= 1 && t <= 5 && n > 1 && (p[1] & 0x80);
        *opens = (t >= 6 && t <= 9) || (t >= 14 && t <= 18);
    } else {
        int t = (p[0] >> 1) & 0x3F;
        int base = (p[0] & 1) == 0 && (n < 2 || (p[1] >> 3) == 0);
        *slice = t <= 31;
        *first = *slice && base && n > 2 && (p[2] & 0x80);
        *opens = !*slice && base && ((t >= 32 && t <= 35) || t == 39 || (t >= 41 && t <= 44) || (t >= 48 && t <= 55));
    }
}

/* Length of the access unit at data[0]. Once it holds a slice, the next one
 * begins at the first opening unit after its last slice (in H.264 only if a
 * first slice follows: such units may also sit between the slices of one
 * picture), else at a first slice. Zeros before a start code belong to it. */
static long next_access_unit(const uint8_t *data, long size, int codec) {
    int seen_slice = 0;
    long opener = -1;
    for (long i = 2; i + 1 < size; ++i) {
        if (data[i] != 1 || data[i - 1] != 0 || data[i - 2] != 0) continue;
        long start = i - 2;
        int slice, first, opens;
        while (start > 0 && data[start - 1] == 0) --start;
        classify(data + i + 1, size - i - 1, codec, &slice, &first, &opens);
        if (slice) {
            if (seen_slice && first) return opener >= 0 ? opener : start;
            seen_slice = 1;
            opener = -1;
        } else if (opens && seen_slice && opener < 0) {
            if (codec == SORVEL_CODEC_H265) return start;
            opener = start;
        }
    }
    return opener >= 0 ? opener : size;
}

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
    long size = fseek(in, 0, SEEK_END) == 0 ? ftell(in) : -1;
    if (size < 0) {
        fprintf(stderr, "%s: not a regular file\n", argv[2]);
        return 1;
    }
    rewind(in);
    uint8_t *data = malloc(size > 0 ? (size_t)size : 1);
    if (!data || fread(data, 1, (size_t)size, in) != (size_t)size) return 1;

    /* snippet: c */
    static sorvel_out out; /* about 96 KiB: not on the stack */
    sorvel_parser *parser = sorvel_parse_open();
    if (!parser) return 1;
    int frames = 0;
    for (long pos = 0; pos < size; ++frames) {
        long len = next_access_unit(data + pos, size - pos, codec);
        sorvel_frame frame = {(uint8_t)codec, data + pos, (int32_t)len};
        int32_t rc = sorvel_parse_process(parser, &frame, &out);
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
    return fclose(main_out) != 0 || fclose(emb_out) != 0;
}
