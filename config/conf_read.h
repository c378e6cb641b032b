// What every configuration reader shares: number conversion, heap texts, the key
// readers (element texts or attributes, with an Alarm line when missing unless the
// key is silent), sub-tree entry, and the document of one analyze call.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "xml/xml_api.h"

// Automatic base (0x hexadecimal, leading 0 octal, else decimal), stops at the first
// character that does not fit, saturates at the int32 limits; 0 for null or no digits.
int32_t conf_str2int(const char *text);

// a + b saturated at the int32 limits (codes derived from numbers the file may hold at
// those limits).
int32_t conf_sat_add(int64_t a, int64_t b);

// The 0-based index of a number counted from 1 (an input or port of a file); -1 for
// anything below 1, also INT32_MIN, whose n - 1 would overflow.
constexpr int conf_index(int32_t counted_from_1) { return counted_from_1 >= 1 ? counted_from_1 - 1 : -1; }

// Frees old (when not null) and returns a new zeroed block of len + 1 bytes holding the
// first len bytes of text.
char *conf_set_str(char *old, const char *text, int len);
// checking_free for fields that may be null.
void conf_free(void *ptr);
// Wipes a heap text before freeing it (secrets); nothing for null.
void conf_wipe_free(char *text);

// Where a key is read: the reader function and its module, for the Alarm line.
struct conf_site {
    int line;
    const char *fun;
    const char *file;
};
#define CONF_HERE (conf_site{__LINE__, __func__, __FILE__})

void conf_alarm(conf_site site);
void conf_error(conf_site site);

// Key flags: a missing silent key prints nothing; an attribute key names the attribute in
// its last path part (scramble_mode.sw).
enum : unsigned {
    CONF_ALARM = 0,
    CONF_SILENT = 1u,
    CONF_ATTR = 2u,
};

// The key's text, or null when the element (or attribute) is missing; the text lives only
// until the next call into the XML library.
const char *conf_vtext(xml_doc_t *doc, conf_site site, unsigned flags, const char *fmt, va_list ap);
const char *conf_text(xml_doc_t *doc, conf_site site, unsigned flags, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Number key: the converted text stored into *field (its low bits for narrow fields).
// 1 when the key exists, 0 when it is missing (field unchanged).
template <class T>
int conf_num(xml_doc_t *doc, conf_site site, unsigned flags, T *field, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// YES/NO key: exactly "YES" stores 1, "NO" 0; any other text prints an Alarm line (silent
// or not) and leaves the field. 1 when the field was set, else 0.
template <class T>
int conf_yesno(xml_doc_t *doc, conf_site site, unsigned flags, T *field, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Fixed text: a text of at most width - 1 characters is stored terminated; a longer one
// prints an Alarm line (silent key or not) and leaves the field. 1 when the key exists.
int conf_fixed(xml_doc_t *doc, conf_site site, unsigned flags, char *field, size_t width, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));

// Heap text over *field with conf_set_str; its full length is returned (-1 when missing).
int conf_heap(xml_doc_t *doc, conf_site site, unsigned flags, char **field, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Count of the path's elements (xml_get_node_num).
int conf_count(xml_doc_t *doc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Sub-tree entry: saves the search root and moves it to the element; restores on leave.
struct conf_subtree {
    xml_doc_t *doc;
    xml_node_t *saved;
    int entered;
    conf_subtree(xml_doc_t *d, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    ~conf_subtree();
    conf_subtree(const conf_subtree &) = delete;
    conf_subtree &operator=(const conf_subtree &) = delete;
};

// The document of one analyze call, freed with it: loaded, with the search root set to the
// file's root element. On failure doc is null after "Cann't parse file %s\n" or the
// reader's root message.
struct conf_doc {
    xml_doc_t *doc;
    conf_doc(const char *path, const char *root, const char *root_msg);
    ~conf_doc();
    conf_doc(const conf_doc &) = delete;
    conf_doc &operator=(const conf_doc &) = delete;
};

// Implementation of the templates.

template <class T>
int conf_num(xml_doc_t *doc, conf_site site, unsigned flags, T *field, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const char *text = conf_vtext(doc, site, flags, fmt, ap);
    va_end(ap);
    if (!text)
        return 0;
    *field = static_cast<T>(conf_str2int(text));
    return 1;
}

int conf_yesno_text(const char *text, conf_site site);   // 1, 0, or -1 after an Alarm line

template <class T>
int conf_yesno(xml_doc_t *doc, conf_site site, unsigned flags, T *field, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const char *text = conf_vtext(doc, site, flags, fmt, ap);
    va_end(ap);
    if (!text)
        return 0;
    int v = conf_yesno_text(text, site);
    if (v < 0)
        return 0;
    *field = static_cast<T>(v);
    return 1;
}
