/*
 * Helpers that read settings from a parsed XML document through the xml_* accessors. Each lookup
 * path is built with printf formatting into a 512-byte buffer and read as node content, or as an
 * attribute when CONF_ATTR is set; a missing value raises an alarm at the caller's conf_site
 * unless CONF_SILENT is set. Values go either into fixed buffers through conf_fixed or onto the
 * heap through conf_set_str, and heap strings are released with conf_free or conf_wipe_free.
 * conf_subtree enters a subtree when constructed and restores the previous relative root when
 * destroyed, and conf_doc owns the loaded document.
 */
#include "config/conf_read.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/xmalloc.h"

int32_t conf_str2int(const char *text)
{
    if (!text)
        return 0;
    // Base 0 accepts decimal, 0x hex and leading-0 octal, and ignores trailing text, so "0x10"
    // gives 16; unparsable text gives 0, and out-of-range values clamp, so "99999999999" gives
    // INT32_MAX.
    long long v = strtoll(text, nullptr, 0);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

int32_t conf_sat_add(int64_t a, int64_t b)
{
    int64_t v = a + b;
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Frees old and returns a new zeroed block of len + 1 bytes, so the result is always
// NUL-terminated; a negative len or null text gives an empty string, and the caller must keep the
// returned pointer in place of old.
char *conf_set_str(char *old, const char *text, int len)
{
    if (old)
        checking_free(old);
    if (len < 0)
        len = 0;
    char *s = static_cast<char *>(checking_calloc(1, len + 1));
    if (text && len)
        memcpy(s, text, static_cast<size_t>(len));
    return s;
}

void conf_free(void *ptr)
{
    if (ptr)
        checking_free(ptr);
}

void conf_wipe_free(char *text)
{
    if (!text)
        return;
    // Clears the text before freeing so its contents do not linger in freed memory; the terminator
    // is not counted by strlen.
    explicit_bzero(text, strlen(text));
    checking_free(text);
}

void conf_alarm(conf_site site) { print_alarm_at(site.line, site.fun, site.file); }
void conf_error(conf_site site) { print_error_at(site.line, site.fun, site.file); }

const char *conf_vtext(xml_doc_t *doc, conf_site site, unsigned flags, const char *fmt, va_list ap)
{
    char path[512];
    // A path longer than 511 characters is cut by vsnprintf, and the shortened path is what gets
    // looked up.
    vsnprintf(path, sizeof path, fmt, ap);
    // Passing the built path through "%s" keeps any % signs in it from being read as format
    // directives.
    const char *text = (flags & CONF_ATTR) ? xml_get_node_attri("%s", doc, path)
                                           : xml_get_node_content("%s", doc, path);
    if (!text && !(flags & CONF_SILENT))
        conf_alarm(site);
    return text;
}

const char *conf_text(xml_doc_t *doc, conf_site site, unsigned flags, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const char *text = conf_vtext(doc, site, flags, fmt, ap);
    va_end(ap);
    return text;
}

// Matching is exact and case-sensitive; any other text raises an alarm and gives -1; text must not
// be null.
int conf_yesno_text(const char *text, conf_site site)
{
    if (strcmp(text, "YES") == 0)
        return 1;
    if (strcmp(text, "NO") == 0)
        return 0;
    conf_alarm(site);
    return -1;
}

// Returns 0 when the value is missing and 1 otherwise, even when it was too long; width counts the
// terminator, so with width 4 "abc" is copied but "abcd" leaves the field unchanged.
int conf_fixed(xml_doc_t *doc, conf_site site, unsigned flags, char *field, size_t width, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const char *text = conf_vtext(doc, site, flags, fmt, ap);
    va_end(ap);
    if (!text)
        return 0;
    // A shortened text would be another value (an address cut by a digit is another
    // address): one that does not fit leaves the field as it was.
    size_t n = strnlen(text, width);
    if (n >= width) {
        conf_alarm(site);
        return 1;
    }
    memcpy(field, text, n);
    field[n] = '\0';
    return 1;
}

// Returns the length of the value, or -1 when missing, in which case *field is left untouched.
int conf_heap(xml_doc_t *doc, conf_site site, unsigned flags, char **field, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const char *text = conf_vtext(doc, site, flags, fmt, ap);
    va_end(ap);
    if (!text)
        return -1;
    size_t len = strlen(text);
    // conf_set_str allocates len + 1, which must stay inside int.
    if (len > INT32_MAX - 1)
        xmalloc_failed("conf_heap", static_cast<long>(len));
    *field = conf_set_str(*field, text, static_cast<int>(len));
    return static_cast<int>(len);
}

int conf_count(xml_doc_t *doc, const char *fmt, ...)
{
    char path[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(path, sizeof path, fmt, ap);
    va_end(ap);
    return xml_get_node_num("%s", doc, path);
}

// saved is read in the initializer list before the new root is entered, so the destructor restores
// it whether or not entering succeeded, which entered records.
conf_subtree::conf_subtree(xml_doc_t *d, const char *fmt, ...) : doc(d), saved(xml_get_relative_root(d))
{
    char path[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(path, sizeof path, fmt, ap);
    va_end(ap);
    entered = xml_set_relative_root("%s", doc, path) == 0;
}

conf_subtree::~conf_subtree() { xml_put_relative_root(doc, saved); }

// doc stays null when the file cannot be parsed or the root is missing, so callers must test it;
// root_msg is printed as data through "%s".
conf_doc::conf_doc(const char *path, const char *root, const char *root_msg) : doc(xml_load_parse_file(path))
{
    if (!doc) {
        debug_print("Cann't parse file %s\n", path ? path : "(null)");
        return;
    }
    if (xml_set_static_root("%s", doc, root) != 0) {
        debug_print("%s", root_msg);
        xml_free_doc(doc);
        doc = nullptr;
    }
}

conf_doc::~conf_doc()
{
    if (doc)
        xml_free_doc(doc);
}
