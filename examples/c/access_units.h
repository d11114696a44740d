/* Access units of an Annex B buffer, for the example hosts: the length of
 * the one at the buffer's start. */
#ifndef SORVEL_EXAMPLE_ACCESS_UNITS_H
#define SORVEL_EXAMPLE_ACCESS_UNITS_H

#include <stdint.h>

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

#endif
