// A stream that collects a file's bytes in memory; commit() replaces the file on disk
// atomically (temp file and rename), so readers see the old file or the whole new one.
#pragma once

#include <cstddef>
#include <cstdio>

struct ts_memfile {
    char *data = nullptr;    // checking_* heap
    size_t size = 0;
    size_t cap = 0;
    FILE *fp;                // null when the stream could not be made

    ts_memfile();
    ~ts_memfile();
    ts_memfile(const ts_memfile &) = delete;
    ts_memfile &operator=(const ts_memfile &) = delete;

    // 0 when every byte reached the file, else -1 (the old file stays).
    int commit(const char *path);
};
