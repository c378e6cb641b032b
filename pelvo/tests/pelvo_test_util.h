// Helpers of the scanner library's tests: text written to a stream, sections, and the
// XML checks (xmllint and Python's xml.etree).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/hx_test.h"
#include "tests/support/ts_build.h"

namespace pelvo_test {

using bytes = std::vector<uint8_t>;

// What fn writes into a memory stream.
inline std::string written(const std::function<void(FILE *)> &fn)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    fn(f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// A long-form section: header, body, CRC_32.
inline bytes long_section(uint8_t table_id, uint16_t ext, const bytes &body, uint8_t version = 0,
                          uint8_t number = 0, uint8_t last = 0)
{
    size_t len = 5 + body.size() + 4;
    bytes s = {table_id, static_cast<uint8_t>(0xB0 | (len >> 8)), static_cast<uint8_t>(len & 0xFF),
               static_cast<uint8_t>(ext >> 8), static_cast<uint8_t>(ext),
               static_cast<uint8_t>(0xC1 | (version & 0x1F) << 1), number, last};
    s.insert(s.end(), body.begin(), body.end());
    uint32_t crc = ts_crc32(s.data(), s.size());
    for (int i = 3; i >= 0; --i)
        s.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return s;
}

// A NIT actual section whose network loop holds these descriptor bytes.
inline bytes nit_with(const bytes &descriptors, uint16_t network_id = 1)
{
    bytes body = {static_cast<uint8_t>(0xF0 | (descriptors.size() >> 8)), static_cast<uint8_t>(descriptors.size())};
    body.insert(body.end(), descriptors.begin(), descriptors.end());
    body.insert(body.end(), {0xF0, 0x00});
    return long_section(0x40, network_id, body);
}

// The document (or fragment) is well-formed for xmllint and for xml.etree; the complaint
// otherwise. A fragment is wrapped in one root element first.
inline std::string xml_errors(const std::string &text, bool fragment)
{
    hx_test::TempDir dir("pelvo-xml");
    std::string doc = fragment ? "<root>" + text + "</root>" : text;
    std::string path = dir.write("doc.xml", doc);
    std::string err = hx_test::xmllint_errors(path);
    if (!err.empty())
        return "xmllint: " + err;
    std::string out;
    int rc = hx_test::run({"python3", "-c", "import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])", path},
                          &out);
    return rc == 0 ? std::string() : "xml.etree: " + out;
}

// Every byte is printable ASCII, tab, CR or LF.
inline bool plain_ascii(const std::string &text)
{
    for (unsigned char c : text)
        if (!(c == '\t' || c == '\r' || c == '\n' || (c >= 32 && c <= 126)))
            return false;
    return true;
}

}  // namespace pelvo_test
