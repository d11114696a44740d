/*
 * libSorvelMux: the write side of libSorvel. Puts an embedded H.264/H.265
 * access unit, and a per-frame description table, into one SEI unit of an
 * access unit of a main stream of the same codec, laid out where
 * sorvel_parse_process (sorvel.h) reads it back.
 *
 *     sorvel_mux_options o = { SORVEL_MUX_CODEC_H264, SORVEL_MUX_AUD_AUTO, 4, 0, 0 };
 *     sorvel_muxer *m = NULL;
 *     if (sorvel_mux_open(&o, &m) != SORVEL_MUX_OK) return;
 *     sorvel_mux_au main = { main_bytes, main_size };
 *     sorvel_mux_au emb = { emb_bytes, emb_size };
 *     sorvel_mux_result r;
 *     if (sorvel_mux_process(m, &main, &emb, NULL, &r) == SORVEL_MUX_OK)
 *         fwrite(r.data, 1, r.size, out);
 *     sorvel_mux_close(m);
 *
 * Layout of one access unit out. With neither embedded units nor a
 * description, the main access unit goes out as it is (but for a delimiter
 * SORVEL_MUX_AUD_ALWAYS inserts). Otherwise one SEI unit carries, in this
 * order, the description (payload type 250) and every NAL unit of the
 * embedded access unit (type 255 where its start code follows from the unit's
 * first bit after the NAL header, else 251, which means 00 00 00 01). It goes:
 *   - when the access unit begins with a delimiter (its own, or one
 *     inserted), behind the leading run of delimiters, parameter sets and SEI
 *     units, right ahead of the first unit of another type;
 *   - otherwise first of all, the main access unit following unchanged.
 * Zero bytes ending an embedded unit are trailing zeros, not carried.
 *
 * Memory: the instance owns one output buffer, grown when an access unit
 * needs more and then kept, so a warm instance allocates nothing per call.
 * Threads: an instance is not locked; separate instances share nothing.
 * Nothing is printed, ever.
 */
#ifndef SORVEL_MUX_H
#define SORVEL_MUX_H

#include <stddef.h>
#include <stdint.h>

/* clang-format off */
#if defined(_WIN32)
#  if defined(SORVEL_MUX_BUILDING)
#    define SORVEL_MUX_API __declspec(dllexport)
#  else
#    define SORVEL_MUX_API
#  endif
#elif defined(__GNUC__)
#  define SORVEL_MUX_API __attribute__((visibility("default")))
#else
#  define SORVEL_MUX_API
#endif
/* clang-format on */

#ifdef __cplusplus
extern "C" {
#endif

/* Version of this header and its library; libraries of the same major
 * version are interchangeable (the SONAME, libSorvelMux.so.MAJOR, carries
 * the major). It moves apart from sorvel.h's. */
#define SORVEL_MUX_VERSION_MAJOR 0
#define SORVEL_MUX_VERSION_MINOR 1
#define SORVEL_MUX_VERSION_PATCH 0

/* Codec values of sorvel_mux_options.codec: those of sorvel.h. */
#define SORVEL_MUX_CODEC_H264 0
#define SORVEL_MUX_CODEC_H265 1

/* sorvel_mux_options.aud: where access unit delimiters are inserted. An
 * access unit's own delimiter stays, first, whatever the mode. */
#define SORVEL_MUX_AUD_AUTO 0   /* none inserted */
#define SORVEL_MUX_AUD_ALWAYS 1 /* every access unit begins with one */
#define SORVEL_MUX_AUD_NEVER 2  /* as AUTO */

/* Columns of a description row, as in sorvel_out.desc_table. */
#define SORVEL_MUX_DESC_COLS 6
/* Most rows of one description. */
#define SORVEL_MUX_DESC_MAX_ROWS 255
/* The longest access unit out: what sorvel_frame.frame_size holds. */
#define SORVEL_MUX_MAX_AU_SIZE 0x7FFFFFFF

/* sorvel_mux_options.flags. PARTS_ONLY: the result's bytes are the
 * delimiter and the SEI unit alone, for a caller that sends the main access
 * unit's own bytes around them without a copy (sorvel_mux_result). */
#define SORVEL_MUX_FLAG_PARTS_ONLY 1
/* NO_SLICE_OK: a main access unit without a slice (empty included) is muxed
 * as any other instead of refused with SORVEL_MUX_ERR_NO_SLICE: with carriage
 * it becomes a frame of carriage alone, whose main stream the parser gives
 * back empty. */
#define SORVEL_MUX_FLAG_NO_SLICE_OK 2

/* Return codes. Stable: each keeps its value and meaning in later versions. */
#define SORVEL_MUX_OK 0
#define SORVEL_MUX_ERR_INVALID_ARG (-1)    /* a null pointer where one is needed, an
                                              unknown codec, aud value or flag, a start
                                              code length other than 3 or 4 */
#define SORVEL_MUX_ERR_ALLOC (-2)          /* the output buffer could not grow */
#define SORVEL_MUX_ERR_NO_SLICE (-3)       /* the main access unit holds no slice
                                              (no start code, or no VCL unit) */
#define SORVEL_MUX_ERR_DESC_ROWS (-4)      /* a description of more than 255 rows, or a
                                              negative count, or rows NULL with rows */
#define SORVEL_MUX_ERR_DESC_VALUE (-5)     /* a row value out of range: columns 0 to 3
                                              take 0 to 65535, columns 4 and 5 (coded
                                              only when desc_ext is not 0) 0 to 255 */
#define SORVEL_MUX_ERR_UNIT_TOO_LARGE (-6) /* one embedded unit, with the 10 bytes an SEI
                                              unit of its own adds to it, is longer
                                              than max_au_size */
#define SORVEL_MUX_ERR_AU_TOO_LARGE (-7)   /* the access unit out would be longer than
                                              max_au_size */
#define SORVEL_MUX_ERR_NULL_HANDLE (-8)    /* sorvel_mux_close got a null handle */
#define SORVEL_MUX_ERR_NO_START_CODE (-9)  /* the main access unit does not begin with a
                                              start code (zero bytes, then 01): bytes
                                              ahead of it would join the SEI unit */

/* Options of an instance, fixed at sorvel_mux_open. Read during the call
 * only. Zero-initialised options are valid: H.264, AUD_AUTO, four-byte start
 * codes, no limit below SORVEL_MUX_MAX_AU_SIZE. */
typedef struct sorvel_mux_options {
    uint8_t codec;          /* SORVEL_MUX_CODEC_H264 or SORVEL_MUX_CODEC_H265 */
    uint8_t aud;            /* SORVEL_MUX_AUD_* */
    uint8_t start_code_len; /* 3 or 4 (0: 4): the start code of the SEI unit
                               and of a delimiter the muxer writes */
    uint8_t flags;          /* SORVEL_MUX_FLAG_* */
    uint32_t max_au_size;   /* longest access unit out; 0 or more than
                               SORVEL_MUX_MAX_AU_SIZE: SORVEL_MUX_MAX_AU_SIZE */
} sorvel_mux_options;

/* An access unit handed in: Annex B bytes, owned by the caller and only read
 * during the call. size 0 (data may then be NULL) is an empty one. */
typedef struct sorvel_mux_au {
    const uint8_t *data;
    size_t size;
} sorvel_mux_au;

/* A description, as sorvel_parse_process gives it back in sorvel_out (slot
 * 1): rows may point at sorvel_out.desc_table[1]. Read during the call only. */
typedef struct sorvel_mux_desc {
    uint8_t channel_num; /* channel count; the parser warns when above 1 */
    uint8_t desc_ext;    /* 0: rows of four 16-bit values; else two bytes more */
    uint8_t desc_param;  /* stored, not interpreted */
    int32_t row_count;   /* 0 to 255 */
    const int32_t (*rows)[SORVEL_MUX_DESC_COLS]; /* row_count rows; columns 4
                                                    and 5 read only when
                                                    desc_ext is not 0 */
} sorvel_mux_desc;

/* What one call wrote. data and the counts are set on SORVEL_MUX_OK only. */
typedef struct sorvel_mux_result {
    /* The access unit out, owned by the instance: valid until the next
     * sorvel_mux_process or sorvel_mux_close on it, whatever that returns. */
    const uint8_t *data;
    size_t size;
    /* Its parts: data[0, delimiter_size) is the inserted delimiter (0: none);
     * then main_ahead bytes of the main access unit; then carriage_size bytes
     * of the SEI unit (0: none); then the rest of the main access unit.
     * With SORVEL_MUX_FLAG_PARTS_ONLY data holds the delimiter and right
     * behind it the SEI unit, nothing of the main access unit. */
    size_t delimiter_size;
    size_t main_ahead;
    size_t carriage_size;
    uint32_t units;            /* embedded units carried */
    uint32_t odd_escapes;      /* of them, units whose emulation prevention
                                  bytes are not the standard ones: the parser
                                  gives them back with standard ones */
    uint8_t description;       /* 1 when a description was carried */
    uint8_t delimiter_kept;    /* 1 when the main access unit begins with one */
    uint8_t delimiter_inserted;/* 1 when one was inserted */
    uint8_t carried_before;    /* 1 when the main access unit has SEI units of
                                  its own where the parser reads carriage: their
                                  payloads 250 to 255 come back too */
} sorvel_mux_result;

/* Opaque instance. */
typedef struct sorvel_muxer sorvel_muxer;

/* Creates an instance into *muxer (NULL on failure).
 * Returns SORVEL_MUX_OK, SORVEL_MUX_ERR_INVALID_ARG (options or muxer NULL,
 * or a value out of range) or SORVEL_MUX_ERR_ALLOC. Release it with
 * sorvel_mux_close. */
SORVEL_MUX_API int32_t sorvel_mux_open(const sorvel_mux_options *options, sorvel_muxer **muxer);

/* Muxes one access unit: main (required, beginning with a start code),
 * embedded (NULL or size 0: none) and desc (NULL: none) into *result.
 * Returns SORVEL_MUX_OK or, writing nothing into *result:
 *   SORVEL_MUX_ERR_INVALID_ARG     muxer, main or result NULL, or data NULL
 *                                  with a size above 0;
 *   SORVEL_MUX_ERR_NO_START_CODE   main is not empty and does not begin
 *                                  with a start code;
 *   SORVEL_MUX_ERR_NO_SLICE        main holds no VCL NAL unit (unless
 *                                  SORVEL_MUX_FLAG_NO_SLICE_OK);
 *   SORVEL_MUX_ERR_DESC_ROWS, SORVEL_MUX_ERR_DESC_VALUE  as listed above;
 *   SORVEL_MUX_ERR_UNIT_TOO_LARGE, SORVEL_MUX_ERR_AU_TOO_LARGE  the limit of
 *                                  sorvel_mux_options.max_au_size;
 *   SORVEL_MUX_ERR_ALLOC           the output buffer could not grow.
 * The instance stays usable after any of them; the previous result's bytes
 * are invalid after every call. */
SORVEL_MUX_API int32_t sorvel_mux_process(sorvel_muxer *muxer, const sorvel_mux_au *main, const sorvel_mux_au *embedded,
                                          const sorvel_mux_desc *desc, sorvel_mux_result *result);

/* Releases the instance and its buffer. Returns SORVEL_MUX_OK, or
 * SORVEL_MUX_ERR_NULL_HANDLE for NULL. */
SORVEL_MUX_API int32_t sorvel_mux_close(sorvel_muxer *muxer);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* clang-format off */
#if defined(__cplusplus) && __cplusplus >= 201103L
#  define SORVEL_MUX_STATIC_ASSERT(c, m) static_assert(c, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define SORVEL_MUX_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#if defined(SORVEL_MUX_STATIC_ASSERT) && UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* The layout is part of the binary interface on 64-bit platforms. */
SORVEL_MUX_STATIC_ASSERT(sizeof(sorvel_mux_options) == 8, "sorvel_mux_options layout");
SORVEL_MUX_STATIC_ASSERT(offsetof(sorvel_mux_options, max_au_size) == 4, "sorvel_mux_options layout");
SORVEL_MUX_STATIC_ASSERT(sizeof(sorvel_mux_au) == 16, "sorvel_mux_au layout");
SORVEL_MUX_STATIC_ASSERT(sizeof(sorvel_mux_desc) == 16, "sorvel_mux_desc layout");
SORVEL_MUX_STATIC_ASSERT(offsetof(sorvel_mux_desc, row_count) == 4, "sorvel_mux_desc layout");
SORVEL_MUX_STATIC_ASSERT(offsetof(sorvel_mux_desc, rows) == 8, "sorvel_mux_desc layout");
SORVEL_MUX_STATIC_ASSERT(offsetof(sorvel_mux_result, units) == 40, "sorvel_mux_result layout");
SORVEL_MUX_STATIC_ASSERT(offsetof(sorvel_mux_result, carried_before) == 51, "sorvel_mux_result layout");
SORVEL_MUX_STATIC_ASSERT(sizeof(sorvel_mux_result) == 56, "sorvel_mux_result layout");
#endif
/* clang-format on */

#endif /* SORVEL_MUX_H */
