/*
 * Provides diagnostics gated by the global verbose_flag and allocation wrappers that never return
 * null. debug_print is the common sink: the print_*_at functions, show_mem and show_timeval_ms all
 * go through it, so they print only after verbose_on. The allocators check sizes either through
 * plus_one, which also adds the spare byte, or through a 64-bit product check, and every failure
 * ends in xmalloc_failed, which writes to stderr and exits with status 1. checking_free aborts on
 * a null pointer.
 */
#include "common/xmalloc.h"

#include <cassert>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

int verbose_flag = 0;

// Not gated by verbose_flag; the flush makes the text appear at once even when the stream is
// buffered.
int fprintf_flush(FILE *stream, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(stream, fmt, ap);
    va_end(ap);
    fflush(stream);
    return n;
}

// Returns 0 while verbose is off, else the count vfprintf reports; flushing on every call keeps
// the output in order with other streams.
int debug_print(const char *fmt, ...)
{
    if (!verbose_flag)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(stdout, fmt, ap);
    va_end(ap);
    fflush(stdout);
    return n;
}

void verbose_on() { verbose_flag = 1; }
void verbose_off() { verbose_flag = 0; }

void print_alarm_at(int line, const char *fun, const char *file)
{
    debug_print("!!!!!!! Alarm in Line: %d, Fun: %s, File: %s.\n", line, fun, file);
}

void print_error_at(int line, const char *fun, const char *file)
{
    debug_print("!!!!!!!!!!!!!! Error in Line: %d, Fun: %s,File: %s.\n", line, fun, file);
}

void print_run_at(int line, const char *fun, const char *file)
{
    debug_print("^^^^^^^^^ Run in Line: %d, Fun: %s, File: %s.\n", line, fun, file);
}

void show_mem(const void *addr, int len)
{
    if (!verbose_flag)
        return;
    const unsigned char *p = static_cast<const unsigned char *>(addr);
    debug_print("show mem,addr:0x%p,len:%d", addr, len);
    // Each row of 16 bytes starts on a new line with its offset, and every byte is followed by a
    // space.
    for (int i = 0; i < len; i++) {
        if (i % 16 == 0)
            debug_print("\n%04X:%02X ", i, p[i]);
        else
            debug_print("%02X ", p[i]);
    }
    debug_print("\n");
}

void show_timeval_ms(const struct timeval *tv)
{
    // 64-bit product, then the low 19 bits.
    int64_t ms = static_cast<int64_t>(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
    // The mask keeps the value below 524288, so it always fits the int passed to %d.
    debug_print("***time:%d ms\n", static_cast<int>(ms & 0x7ffff));
}

void show_time_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    show_timeval_ms(&tv);
}

void xmalloc_failed(const char *name, long size)
{
    // Reports the size as the caller passed it, so a negative request prints as e.g. -2.
    fprintf(stderr, "%s: Failed to allocate %ld bytes; memory exhausted.\n", name, size);
    fflush(stderr);
    exit(1);
}

// size + 1 in 64 bits; anything outside the int32 contract fails.
static size_t plus_one(const char *name, int size)
{
    // INT32_MAX is refused because its +1 would leave the signed 32-bit range; negatives are
    // refused before the cast to size_t.
    if (size < 0 || size == INT32_MAX)
        xmalloc_failed(name, size);
    return static_cast<size_t>(size) + 1;
}

void *checking_malloc(int size)
{
    void *p = malloc(plus_one("checking_malloc", size));
    if (!p)
        xmalloc_failed("checking_malloc", size);
    return p;
}

void *checking_calloc(int count, int size)
{
    // Zero count or size becomes 1, so calloc is never asked for 0 bytes; this allocator adds no
    // spare byte.
    if (count == 0)
        count = 1;
    if (size == 0)
        size = 1;
    // The product is taken in 64 bits, so 65536 * 65536 = 4294967296 is caught instead of
    // wrapping.
    int64_t total = static_cast<int64_t>(count) * size;
    if (count < 0 || size < 0 || total > INT32_MAX)
        xmalloc_failed("checking_calloc", static_cast<long>(total));
    void *p = calloc(static_cast<size_t>(count), static_cast<size_t>(size));
    if (!p)
        xmalloc_failed("checking_calloc", static_cast<long>(total));
    return p;
}

void *checking_malloc0(int size)
{
    void *p = calloc(1, plus_one("checking_malloc0", size));
    if (!p)
        xmalloc_failed("checking_malloc0", size);
    return p;
}

void *checking_realloc(void *ptr, int size)
{
    void *p = realloc(ptr, plus_one("checking_realloc", size));
    if (!p)
        xmalloc_failed("checking_realloc", size);
    return p;
}

char *checking_strdup(const char *text)
{
    // Exact size including the terminator, with no spare byte.
    size_t n = strlen(text) + 1;
    if (n > INT32_MAX)
        xmalloc_failed("checking_strdup", static_cast<long>(n));
    char *p = static_cast<char *>(malloc(n));
    if (!p)
        xmalloc_failed("checking_strdup", static_cast<long>(n));
    memcpy(p, text, n);
    return p;
}

void checking_free(void *ptr)
{
    // The assert stops debug builds; the abort stops release builds, where assert is compiled out.
    assert(ptr != nullptr);
    if (!ptr)
        abort(); // the contract holds in release builds too
    free(ptr);
}
