// In-memory stream for files that are replaced whole.
#include "psigen/ts_memfile.h"

#include <climits>
#include <cstring>

#include "common/common.h"
#include "common/xmalloc.h"

namespace {

// Refuses growth past INT_MAX/2 bytes, so the int cast given to checking_realloc cannot overflow;
// the -1 puts the stream in error, which commit() reports.
ssize_t mem_write(void *cookie, const char *buf, size_t len)
{
    ts_memfile *m = static_cast<ts_memfile *>(cookie);
    if (len > static_cast<size_t>(INT_MAX / 2) - m->size)
        return -1;
    if (m->size + len > m->cap) {
        // The first growth is 65536 bytes, then it doubles: size 60000 plus len 10000 needs 70000,
        // so cap becomes 131072.
        size_t cap = m->cap ? m->cap : 65536;
        while (cap < m->size + len)
            cap *= 2;
        if (cap > static_cast<size_t>(INT_MAX / 2))
            cap = static_cast<size_t>(INT_MAX / 2);
        m->data = static_cast<char *>(checking_realloc(m->data, static_cast<int>(cap)));
        m->cap = cap;
    }
    memcpy(m->data + m->size, buf, len);
    m->size += len;
    return static_cast<ssize_t>(len);
}

}  // namespace

ts_memfile::ts_memfile()
{
    cookie_io_functions_t io{};
    io.write = mem_write;
    // A write-only stream whose flushes all land in mem_write; with no read handler, reads fail.
    fp = fopencookie(this, "w", io);
    if (fp)
        setvbuf(fp, nullptr, _IOFBF, 65536);
}

ts_memfile::~ts_memfile()
{
    // fclose flushes buffered bytes through mem_write into data, so it must come before data is
    // freed.
    if (fp)
        fclose(fp);
    if (data)
        checking_free(data);
}

int ts_memfile::commit(const char *path)
{
    // The flush moves the last buffered bytes into data; any earlier write error leaves the file
    // on disk untouched.
    if (!fp || fflush(fp) != 0 || ferror(fp))
        return -1;
    return write_file_atomic(path, data ? data : "", size) == 0 ? 0 : -1;
}
