// Arbitrary sections through every section writer into PSI/SI XML documents, which must
// stay well-formed: printable ASCII, parsed by libxml2, and (without the AIT writer,
// whose descriptor data mixes text and elements) by our own XML parser.
//
// Input: sections one after another, each as a 2-byte big-endian length and that many
// bytes (cut at the end of the input).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libxml/parser.h>

#include "pelvo/dump_section.h"
#include "xml/xml_api.h"

namespace {

const uint8_t k_kinds[] = {0x00, 0x01, 0x02, 0x40, 0x41, 0x42, 0x46, 0x4A, 0x4E, 0x5F, 0x6F, 0x70, 0x71, 0x72, 0x73};

void silent(void *, const char *, ...) {}

// The document of every section written with every kind (or with the AIT writer).
char *document(const uint8_t *data, size_t size, bool ait, size_t *len)
{
    char *buf = nullptr;
    FILE *out = open_memstream(&buf, len);
    psi_xml_begin(out);
    int index = 1;
    for (size_t pos = 0; pos + 2 <= size;) {
        size_t n = static_cast<size_t>(data[pos] << 8 | data[pos + 1]) % 4097;
        pos += 2;
        if (n > size - pos)
            n = size - pos;
        const uint8_t *s = data + pos;
        pos += n;
        fputs("\t\t<TABLE>\n", out);
        if (ait) {
            fprintf(out, "\t\t\t<SECTION index='%d'>\r\n", index++);
            dump_ait_section(s, static_cast<int>(n), out);
            fputs("\t\t\t</SECTION>\r\n", out);
        } else {
            for (uint8_t kind : k_kinds)
                dump_section(s, static_cast<int>(n), kind, index++, out);
        }
        fputs("\t\t</TABLE>\n", out);
    }
    psi_xml_end(out);
    fclose(out);
    return buf;
}

void check(const char *doc, size_t len, bool own_parser)
{
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(doc[i]);
        if (!(c == '\t' || c == '\r' || c == '\n' || (c >= 32 && c <= 126)))
            __builtin_trap();
    }
    // Well-formedness only: the declared encoding is the one the text
    // selectors name, which libxml2 need not know (ISO-KSX1001), and the
    // bytes are plain ASCII whatever it says.
    xmlDocPtr x = xmlReadMemory(doc, static_cast<int>(len), "psi.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE |
                                    XML_PARSE_IGNORE_ENC);
    if (!x)
        __builtin_trap();
    xmlFreeDoc(x);
    if (own_parser) {
        xml_doc_t *d = xml_load_parse_buf(doc, len);
        if (!d || xml_set_static_root("TS_INFO.PSI_SI", d) != 0)
            __builtin_trap();
        xml_free_doc(d);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    xmlSetGenericErrorFunc(nullptr, silent);
    freopen("/dev/null", "w", stdout);   // the XML parser reports there
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (bool ait : {false, true}) {
        size_t len = 0;
        char *doc = document(data, size, ait, &len);
        check(doc, len, !ait);
        free(doc);
    }
    return 0;
}
