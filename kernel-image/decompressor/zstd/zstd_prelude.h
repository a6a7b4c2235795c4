/* Forced first include of every zstd decoder file: the memory routines the
 * library calls by name are the kernel image's own, and its compile-time
 * checks use the compiler's keyword instead of the C library's header. */
#ifndef KORVANE_ZSTD_PRELUDE_H
#define KORVANE_ZSTD_PRELUDE_H
#include <stddef.h>
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
#define XXH_STATIC_ASSERT(c) _Static_assert((c), #c)
#endif
