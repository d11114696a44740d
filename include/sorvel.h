/*
 * libSorvel: separates an embedded H.264/H.265 elementary stream, and a small
 * per-frame description table, from the leading SEI units of a main stream of
 * the same codec.
 *
 * The host opens an instance, hands it one access unit (Annex B, beginning
 * with a start code) per call and closes it:
 *
 *     sorvel_parser *p = sorvel_parse_open();
 *     sorvel_frame f = { SORVEL_CODEC_H264, data, size };
 *     sorvel_out out;
 *     if (sorvel_parse_process(p, &f, &out) == SORVEL_OK) { ... }
 *     sorvel_parse_close(p);
 *
 * Per frame the result record receives:
 *   - slot 0: the main stream, the frame from the start code of its first NAL
 *     unit that is not an SEI unit to its end, byte for byte. A frame whose
 *     first unit is an access unit delimiter (H.264 type 9, H.265 type 35),
 *     as MPEG-TS and parsers that align access units write them, or a
 *     parameter set (H.264 SPS, PPS, SPS extension, subset SPS; H.265 VPS,
 *     SPS, PPS), as RTP depayloaders write them, keeps every unit that is
 *     not carriage: of the run of delimiters, parameter sets and SEI units
 *     the frame begins with, only the SEI units whose first message has a
 *     payload type of 250 to 255 are read and left out; the others stay in
 *     their place, so the main stream is the frame less the carriage;
 *   - slot 1: the embedded stream, the NAL units carried by SEI payload types
 *     251 to 255 in message order, each behind a start code, emulation
 *     prevention restored; and the description of payload type 250.
 *
 * Threads: an instance is not locked, so calls on one instance must not
 * overlap. Separate instances share nothing and may run on separate threads.
 *
 * Messages: failures and warnings print one fixed line (or line fragment) to
 * standard output, listed with each function below.
 */
#ifndef SORVEL_H
#define SORVEL_H

#include <stdint.h>

/* clang-format off */
#if defined(_WIN32)
#  if defined(SORVEL_BUILDING)
#    define SORVEL_API __declspec(dllexport)
#  else
#    define SORVEL_API
#  endif
#elif defined(__GNUC__)
#  define SORVEL_API __attribute__((visibility("default")))
#else
#  define SORVEL_API
#endif
/* clang-format on */

#ifdef __cplusplus
extern "C" {
#endif

/* Version of this header and the library it belongs to; libraries of the
 * same major version are interchangeable (the SONAME carries the major). */
#define SORVEL_VERSION_MAJOR 0
#define SORVEL_VERSION_MINOR 1
#define SORVEL_VERSION_PATCH 0

/* Capacity, in bytes, of each frame-sized buffer after sorvel_parse_open.
 * A frame longer than this makes sorvel_parse_process warn, and replace the
 * buffers by larger ones when they do not hold it (see
 * sorvel_parse_process). */
#define MAXMIXSIZE 256800

#define SORVEL_CHANNEL_SLOTS 16 /* length of every per-slot array */
#define SORVEL_DESC_ROWS 256    /* rows of each slot's desc_table */
#define SORVEL_DESC_COLS 6      /* values per desc_table row */

#define SORVEL_SLOT_MAIN 0     /* slot of the main stream */
#define SORVEL_SLOT_EMBEDDED 1 /* slot of the embedded stream and description */

/* Codec values of sorvel_frame.codec. */
#define SORVEL_CODEC_H264 0
#define SORVEL_CODEC_H265 1

/* Return codes. They are stable: each keeps its value and meaning in every
 * later version, and a new failure would get a new value. */
#define SORVEL_OK 0                   /* success */
#define SORVEL_ERR_NO_START_CODE (-1) /* the frame holds no start code */
#define SORVEL_ERR_NULL_HANDLE (-2)   /* sorvel_parse_close got a null handle */
#define SORVEL_ERR_ALLOC (-3)         /* obtaining the frame buffers failed */
#define SORVEL_ERR_INVALID_ARG (-4)   /* a null pointer or an unknown codec */

/* One access unit handed to sorvel_parse_process. Owned by the caller; the
 * library only reads it during the call and keeps no reference afterwards. */
typedef struct sorvel_frame {
    uint8_t codec;             /* SORVEL_CODEC_H264 or SORVEL_CODEC_H265 */
    const uint8_t *frame_data; /* Annex B bytes, beginning with a start code */
    int32_t frame_size;        /* bytes at frame_data; 0 or less is a frame
                                  without a start code */
} sorvel_frame;

/* Results of one frame. Owned by the caller, written only by a successful
 * sorvel_parse_process and never read by the library, so it needs no
 * initialisation. Slots 2 to 15 are never filled: their lengths, flags and
 * description fields are 0 after every successful call, and their
 * frame_buf_mix pointers are left exactly as the caller set them. */
typedef struct sorvel_out {
    /* Slot 0: main stream; slot 1: embedded stream. The bytes belong to the
     * instance and stay valid until the next sorvel_parse_process or
     * sorvel_parse_close on the same instance, whatever that call returns.
     * The caller must not write through or release them. */
    uint8_t *frame_buf_mix[SORVEL_CHANNEL_SLOTS];
    /* Bytes of the current frame's stream at frame_buf_mix[k]. */
    int32_t frame_len[SORVEL_CHANNEL_SLOTS];
    /* Channel count of the frame's description; 0 when it has none. */
    uint8_t channel_num;
    /* 1 when slot k's stream was delivered for this frame. frame_valid[0] is
     * 1 on every success (frame_len[0] may then still be 0, when every unit
     * of the frame is an SEI unit); frame_valid[1] is 1 when at least one
     * embedded unit was found. */
    uint8_t frame_valid[SORVEL_CHANNEL_SLOTS];
    /* Description of slot 1, from payload type 250; 0 elsewhere. */
    uint8_t desc_ext[SORVEL_CHANNEL_SLOTS];   /* 0: rows of 8 bytes, else 10 */
    uint8_t desc_param[SORVEL_CHANNEL_SLOTS]; /* stored, not interpreted */
    uint8_t desc_count[SORVEL_CHANNEL_SLOTS]; /* rows in use, 0 to 255 */
    /* Columns 0 to 3: big-endian 16-bit values; columns 4 and 5: the two
     * extra bytes of a 10-byte row. Rows past desc_count are 0, unless an
     * earlier description of the same frame reached them. */
    int32_t desc_table[SORVEL_CHANNEL_SLOTS][SORVEL_DESC_ROWS][SORVEL_DESC_COLS];
} sorvel_out;

/* Opaque instance. */
typedef struct sorvel_parser sorvel_parser;

/* Creates an instance with its buffers.
 * Returns the handle, or NULL when memory cannot be obtained; then nothing
 * stays allocated, and a message naming the missing block is printed, e.g.
 * "Faile to Create the frame_buf_mix !\t" (no line end).
 * The handle is released with sorvel_parse_close. */
SORVEL_API sorvel_parser *sorvel_parse_open(void);

/* Processes one frame and, on success, fills *caller_out.
 *
 * A frame longer than MAXMIXSIZE prints
 * "WARNNING:MAXMIXSIZE is not enough, realloc buffers!!! \n", on every such
 * call. Buffers that hold the frame are kept; others are first replaced by
 * ones sized to it (an eighth more where the heap has that much).
 * Buffers are also replaced by smaller ones, at every 64th call, when they
 * hold more than twice the longest frame of the last 64 calls (or
 * MAXMIXSIZE, when that is more); if those cannot be obtained the instance
 * keeps what it has and the call goes on. Either way the buffers always hold
 * at least the frame in hand, and the pointers of a previous result are
 * invalid after the call, as they are after every call.
 *
 * Returns:
 *   SORVEL_OK (0)                  *caller_out holds this frame's results.
 *   SORVEL_ERR_NO_START_CODE (-1)  no start code in the frame; prints
 *     "do not find any start prefix with 0x000001, check the stream file"
 *     "SEI parse failed!!!!\n". The instance is ready for the next frame.
 *   SORVEL_ERR_ALLOC (-3)          buffers the frame needs could not be
 *     obtained (only a call that replaces or restores buffers can fail so);
 *     prints "Faile to realloc buffer !!!\t\n". The instance stays usable and
 *     never touches a missing buffer: a later frame longer than MAXMIXSIZE
 *     replaces all four buffers as above; a shorter one obtains just the
 *     missing ones at MAXMIXSIZE. Either goes on, or returns -3 again.
 *   SORVEL_ERR_INVALID_ARG (-4)    parser, frame or caller_out is NULL,
 *     frame_data is NULL with a positive frame_size, or the codec is neither
 *     0 nor 1; prints "Invalid argument to sorvel_parse_process !!!\n".
 * On every failure *caller_out is left untouched; the pointers it holds from
 * an earlier success are nonetheless invalid after this call.
 *
 * Warnings that do not fail the call:
 *   "Warning channel_num more than 1 !!! \n" for a description whose channel
 *   count is above 1;
 *   "the input parameter of EBSP to RBSP is ERROR!" (no line end) for an
 *   H.265 SEI unit shorter than its two-byte NAL header, in a frame led by
 *   SEI units (in a frame led by a delimiter or a parameter set such a unit
 *   is no carriage and stays in the main stream without a word). */
SORVEL_API int32_t sorvel_parse_process(sorvel_parser *parser, const sorvel_frame *frame, sorvel_out *caller_out);

/* Releases the instance and every buffer it owns; the handle and all
 * pointers obtained through it become invalid.
 * Returns SORVEL_OK (0), or SORVEL_ERR_NULL_HANDLE (-2) for a NULL handle,
 * printing nothing. */
SORVEL_API int32_t sorvel_parse_close(sorvel_parser *parser);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* clang-format off */
#if defined(__cplusplus) && __cplusplus >= 201103L
#  define SORVEL_STATIC_ASSERT(c, m) static_assert(c, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define SORVEL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#if defined(SORVEL_STATIC_ASSERT) && UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
#  include <stddef.h>
/* The layout is part of the binary interface on 64-bit platforms. */
SORVEL_STATIC_ASSERT(sizeof(sorvel_frame) == 24, "sorvel_frame layout");
SORVEL_STATIC_ASSERT(offsetof(sorvel_frame, frame_data) == 8, "sorvel_frame layout");
SORVEL_STATIC_ASSERT(offsetof(sorvel_frame, frame_size) == 16, "sorvel_frame layout");
SORVEL_STATIC_ASSERT(offsetof(sorvel_out, frame_len) == 128, "sorvel_out layout");
SORVEL_STATIC_ASSERT(offsetof(sorvel_out, channel_num) == 192, "sorvel_out layout");
SORVEL_STATIC_ASSERT(offsetof(sorvel_out, frame_valid) == 193, "sorvel_out layout");
SORVEL_STATIC_ASSERT(offsetof(sorvel_out, desc_ext) == 209, "sorvel_out layout");
SORVEL_STATIC_ASSERT(offsetof(sorvel_out, desc_param) == 225, "sorvel_out layout");
SORVEL_STATIC_ASSERT(offsetof(sorvel_out, desc_count) == 241, "sorvel_out layout");
SORVEL_STATIC_ASSERT(offsetof(sorvel_out, desc_table) == 260, "sorvel_out layout");
SORVEL_STATIC_ASSERT(sizeof(sorvel_out) == 98568, "sorvel_out layout");
#endif

/* clang-format on */

#endif /* SORVEL_H */
