// Checked allocation and the verbose-gated diagnostics shared by every program.
#pragma once

#include <cstdio>
#include <sys/time.h>

extern int verbose_flag;

int fprintf_flush(FILE *stream, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int debug_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void verbose_on();
void verbose_off();

void print_alarm_at(int line, const char *fun, const char *file);
void print_error_at(int line, const char *fun, const char *file);
void print_run_at(int line, const char *fun, const char *file);

// Expanded at the call site so the line and function are the caller's.
#define print_alarm() print_alarm_at(__LINE__, __func__, __FILE__)
#define print_error() print_error_at(__LINE__, __func__, __FILE__)
#define print_run() print_run_at(__LINE__, __func__, __FILE__)

void show_mem(const void *addr, int len);
void show_timeval_ms(const struct timeval *tv);
void show_time_ms();

// Each allocator returns usable memory or ends the program with status 1.
// Blocks from checking_malloc, checking_malloc0 and checking_realloc are one
// byte larger than asked. Negative sizes and sizes whose +1 or count x size
// leave the signed 32-bit range are reported as exhausted memory.
[[noreturn]] void xmalloc_failed(const char *name, long size);
void *checking_malloc(int size);
void *checking_calloc(int count, int size);
void *checking_malloc0(int size);
void *checking_realloc(void *ptr, int size);
char *checking_strdup(const char *text);
void checking_free(void *ptr);

// Typed forms for call sites: a zeroed array of count records.
template <class T>
inline T *checking_new(int count = 1)
{
    return static_cast<T *>(checking_calloc(count, static_cast<int>(sizeof(T))));
}
