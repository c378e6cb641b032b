// Line writers and the bounded byte view shared by the section and descriptor writers
// (internal to the PSI/SI XML document). Every value text passed to them is made of
// bytes 32..126 only: numbers, constant names, hexadecimal, or characters filtered by
// xml_put_char.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace psi_xml {

constexpr const char *CRLF = "\r\n";
constexpr const char *LF = "\n";

inline void tabs(FILE *out, int n)
{
    for (int i = 0; i < n; ++i)
        fputc('\t', out);
}

// tabs, <name>, the formatted value, </name>, line end.
__attribute__((format(printf, 5, 6))) inline void field_eol(FILE *out, int depth, const char *eol, const char *name,
                                                            const char *fmt, ...)
{
    tabs(out, depth);
    fprintf(out, "<%s>", name);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(out, fmt, ap);
    va_end(ap);
    fprintf(out, "</%s>%s", name, eol);
}
#define PSI_FIELD(out, depth, name, ...) psi_xml::field_eol(out, depth, psi_xml::CRLF, name, __VA_ARGS__)
#define PSI_FIELD_LF(out, depth, name, ...) psi_xml::field_eol(out, depth, psi_xml::LF, name, __VA_ARGS__)

// An opening line with a formatted head: tabs, "<", head, ">", line end.
__attribute__((format(printf, 4, 5))) inline void open_eol(FILE *out, int depth, const char *eol, const char *fmt,
                                                           ...)
{
    tabs(out, depth);
    fputc('<', out);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(out, fmt, ap);
    va_end(ap);
    fprintf(out, ">%s", eol);
}
inline void open(FILE *out, int depth, const char *name, const char *eol = CRLF)
{
    open_eol(out, depth, eol, "%s", name);
}
inline void close(FILE *out, int depth, const char *name, const char *eol = CRLF)
{
    tabs(out, depth);
    fprintf(out, "</%s>%s", name, eol);
}

// Bytes as "%02x" each, no blanks.
inline void put_hex(FILE *out, const uint8_t *p, int n)
{
    for (int i = 0; i < n; ++i)
        fprintf(out, "%02x", p[i]);
}

// A byte range [data, data + size) read with bounds: every writer asks has() before it
// reads a fixed part, and loops take their lengths through clamp().
struct span {
    const uint8_t *data;
    int size;

    bool has(int pos, int n) const { return pos >= 0 && n >= 0 && pos <= size && n <= size - pos; }
    // The end of a part of length n from pos, no further than limit (and the span).
    int clamp(int pos, int n, int limit) const
    {
        if (limit > size)
            limit = size;
        return n < limit - pos ? pos + n : limit;
    }
    uint8_t operator[](int i) const { return data[i]; }
    uint16_t u16(int i) const { return static_cast<uint16_t>(data[i] << 8 | data[i + 1]); }
    uint16_t u12(int i) const { return static_cast<uint16_t>((data[i] & 0x0F) << 8 | data[i + 1]); }
    uint16_t u13(int i) const { return static_cast<uint16_t>((data[i] & 0x1F) << 8 | data[i + 1]); }
};

}  // namespace psi_xml
