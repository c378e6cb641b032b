/*
 * Reads and writes the small files through which processes find a shared segment's identifier.
 * Before anyone attaches a segment, it checks the segment's size with IPC_STAT, so a segment of
 * the wrong size is refused.
 */
#include "device/shm_id_file.h"

#include "common/common.h"
#include "common/xmalloc.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

int shm_id_file_read(const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        debug_print("Alarm :file %s is not existed!\n", path);
        return -1;
    }
    char line[100];
    // Only the first line counts, up to 99 characters.
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!got)
        return -1;
    // Digits, then nothing but white space: anything else names no segment.
    char *end = nullptr;
    errno = 0;
    long v = strtol(line, &end, 10);
    // The first character must be a digit, so a sign or a leading space fails: "42\n" gives 42,
    // while " 42", "-1" and values past INT_MAX give -1.
    if (end == line || !isdigit(static_cast<unsigned char>(line[0])) || errno || v > INT_MAX) {
        debug_print("Alarm :file %s holds no segment identifier!\n", path);
        return -1;
    }
    while (*end && isspace(static_cast<unsigned char>(*end)))
        end++;
    // Text after the digits, as in "42x", fails; a trailing newline or trailing spaces pass.
    if (*end) {
        debug_print("Alarm :file %s holds no segment identifier!\n", path);
        return -1;
    }
    return static_cast<int>(v);
}

int shm_id_file_write(const char *path, int id)
{
    // Readers poll this file: replace it whole.
    return file_put_int(id, path) == 0 ? 0 : -1;
}

int shm_id_check_size(int id, size_t size, bool exact)
{
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        perror("shmctl:\n");
        return -1;
    }
    // Example: a 4096-byte segment passes a 4000-byte check when exact is false and fails it when
    // exact is true.
    if (exact ? ds.shm_segsz != size : ds.shm_segsz < size) {
        fprintf_flush(stderr, "shared memory segment %d has %zu bytes, expected %zu\n", id,
                      static_cast<size_t>(ds.shm_segsz), size);
        return -1;
    }
    return 0;
}
