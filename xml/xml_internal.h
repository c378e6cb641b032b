// Helpers shared by the library's modules; not part of its interface.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/xmalloc.h"
#include "xml/xml_parse.h"

namespace xml_detail {

// A process-wide text buffer that grows as needed (never shrinks).
struct grow_buf {
    char *data = nullptr;
    size_t cap = 0;

    char *reserve(size_t n)
    {
        if (n + 1 > cap) {
            size_t want = cap ? cap : 512;
            while (want < n + 1)
                want *= 2;
            if (want >= INT32_MAX)
                xmalloc_failed("xml buffer", static_cast<long>(want));
            data = static_cast<char *>(checking_realloc(data, static_cast<int>(want)));
            cap = want;
        }
        return data;
    }

    // A NUL-terminated copy of the bytes.
    const char *assign(const char *p, size_t n)
    {
        reserve(n);
        if (n)
            memcpy(data, p, n);
        data[n] = '\0';
        return data;
    }

    // printf into the buffer; the formatted length, or -1 on a format error.
    int vformat(const char *fmt, va_list ap)
    {
        reserve(511);
        va_list ap2;
        va_copy(ap2, ap);
        int n = vsnprintf(data, cap, fmt, ap);
        if (n >= 0 && static_cast<size_t>(n) >= cap) {
            reserve(static_cast<size_t>(n));
            n = vsnprintf(data, cap, fmt, ap2);
        }
        va_end(ap2);
        return n;
    }
};

// The text of a slice as a NUL-terminated string: owned strings directly, views copied.
inline const char *slice_str(const xml_slice_t *s, grow_buf *buf)
{
    if (!s->begin)
        return buf->assign("", 0);
    if (!s->end)
        return s->begin;
    return buf->assign(s->begin, static_cast<size_t>(s->end - s->begin));
}

}  // namespace xml_detail
