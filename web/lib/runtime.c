/* The few C library functions the library calls, for its WebAssembly build:
 * with them the module links without Emscripten's C library, which would be
 * built into Emscripten's cache first (minutes on a fresh machine), and it
 * imports one function alone, the one that prints the library's messages.
 *
 * The heap: blocks of power-of-two sizes from 64 bytes on, each size with
 * its own free list, memory grown as needed. The library holds a few
 * frame-sized buffers and replaces them rarely, so a block is reused at its
 * size class and waste stays under half. */
#include <stddef.h>
#include <stdint.h>

#define WASM_PAGE 65536u
#define MIN_CLASS 6 /* 64 bytes */
#define CLASSES 32
#define HEADER 16u /* keeps blocks 16-byte aligned */

extern unsigned char __heap_base;

__attribute__((import_module("env"), import_name("sorvel_print"))) void sorvel_print(const char *text, size_t size);

static uintptr_t heap_top;
static void *free_lists[CLASSES];

static int class_of(size_t size) {
    int c = MIN_CLASS;
    while (c < CLASSES && ((size_t)1 << c) < size + HEADER) ++c;
    return c;
}

void *malloc(size_t size) {
    const int c = class_of(size);
    if (c >= CLASSES) return NULL;
    if (free_lists[c] != NULL) {
        void **block = (void **)free_lists[c];
        free_lists[c] = *block;
        return block;
    }
    if (heap_top == 0) heap_top = ((uintptr_t)&__heap_base + HEADER - 1) & ~(uintptr_t)(HEADER - 1);
    const uintptr_t start = heap_top, end = start + ((size_t)1 << c);
    if (end < start) return NULL;
    const uintptr_t have = __builtin_wasm_memory_size(0) * (uintptr_t)WASM_PAGE;
    if (end > have && __builtin_wasm_memory_grow(0, (end - have + WASM_PAGE - 1) / WASM_PAGE) == (size_t)-1) {
        return NULL;
    }
    heap_top = end;
    *(uint32_t *)start = (uint32_t)c;
    return (void *)(start + HEADER);
}

void free(void *p) {
    if (p == NULL) return;
    const int c = (int)*(uint32_t *)((uintptr_t)p - HEADER);
    *(void **)p = free_lists[c];
    free_lists[c] = p;
}

/* Built with bulk memory: these are the memory.copy and memory.fill
 * instructions. */
void *memcpy(void *dst, const void *src, size_t n) {
    __builtin_memcpy(dst, src, n);
    return dst;
}

void *memset(void *dst, int value, size_t n) {
    __builtin_memset(dst, value, n);
    return dst;
}

/* Messages go to the page or to Node; the stream argument is ignored. */
typedef struct sorvel_stream { int unused; } FILE;
static FILE out_stream;
FILE *const stdout = &out_stream;

int fputs(const char *text, FILE *stream) {
    (void)stream;
    size_t n = 0;
    while (text[n] != '\0') ++n;
    sorvel_print(text, n);
    return 0;
}

void __assert_fail(const char *expr, const char *file, int line, const char *func) {
    (void)expr; (void)file; (void)line; (void)func;
    __builtin_trap();
}
