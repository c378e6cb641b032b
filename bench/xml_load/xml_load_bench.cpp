// Load+parse time of a large PSI/SI-style document (plain and compressed) against
// `xmllint --noout` on the same file, measured in the same run.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "tests/support/hx_test.h"
#include "xml/xml_api.h"

namespace {

constexpr int kServices = 200;
constexpr int kEvents = 10000;
constexpr int kRuns = 7;

uint32_t g_rng = 0x2545F491u;
uint32_t rnd()
{
    g_rng ^= g_rng << 13;
    g_rng ^= g_rng >> 17;
    g_rng ^= g_rng << 5;
    return g_rng;
}

void hex_bytes(std::string *s, int n)
{
    char b[4];
    for (int i = 0; i < n; ++i) {
        snprintf(b, sizeof b, i ? " %02x" : "%02x", rnd() & 0xff);
        *s += b;
    }
}

void descriptor(std::string *s, const char *indent, int tag, const char *name, int len)
{
    char head[160];
    snprintf(head, sizeof head, "%s<Descriptor>\n%s\t<tag>0x%02x</tag>\n%s\t<name>%s</name>\n%s\t<length>%d</length>\n",
             indent, indent, tag, indent, name, indent, len);
    *s += head;
    *s += indent;
    *s += "\t<data>";
    hex_bytes(s, len);
    *s += "</data>\n";
    *s += indent;
    *s += "</Descriptor>\n";
}

std::string make_document()
{
    std::string s = "<?xml version=\"1.0\" encoding=\"ASCII\"?>\n<TS_INFO>\n<PSI_SI>\n<PAT>\n\t<SECTION>\n"
                    "\t\t<table_id>0x00</table_id>\n\t\t<transport_stream_id>0x0001 (1)</transport_stream_id>\n";
    char line[256];
    for (int i = 0; i < kServices; ++i) {
        snprintf(line, sizeof line, "\t\t<program number=\"0x%04x\" pmt_pid=\"0x%04x\"/>\n", i + 1, 0x100 + i);
        s += line;
    }
    s += "\t</SECTION>\n</PAT>\n<PMTs>\n";
    for (int i = 0; i < kServices; ++i) {
        snprintf(line, sizeof line, "\t<program>\n\t\t<SECTION>\n\t\t\t<program_number>0x%04x (%d)</program_number>\n"
                                    "\t\t\t<PCR_PID>0x%04x</PCR_PID>\n", i + 1, i + 1, 0x200 + i);
        s += line;
        for (int e = 0; e < 3; ++e) {
            snprintf(line, sizeof line, "\t\t\t<ES>\n\t\t\t\t<stream_type>0x%02x (%s)</stream_type>\n"
                                        "\t\t\t\t<elementary_PID>0x%04x</elementary_PID>\n",
                     e ? 0x04 : 0x02, e ? "ISO/IEC 13818-3 Audio" : "ISO/IEC 13818-2 Video", 0x200 + i * 4 + e);
            s += line;
            descriptor(&s, "\t\t\t\t", 0x0a, "ISO_639_language_descriptor", 4);
            s += "\t\t\t</ES>\n";
        }
        s += "\t\t</SECTION>\n\t</program>\n";
    }
    s += "</PMTs>\n<SDT_ACTUAL>\n\t<SECTION>\n";
    for (int i = 0; i < kServices; ++i) {
        snprintf(line, sizeof line, "\t\t<service>\n\t\t\t<service_id>0x%04x (%d)</service_id>\n"
                                    "\t\t\t<running_status>0x04 (running)</running_status>\n", i + 1, i + 1);
        s += line;
        descriptor(&s, "\t\t\t", 0x48, "service_descriptor", 20 + i % 17);
        s += "\t\t</service>\n";
    }
    s += "\t</SECTION>\n</SDT_ACTUAL>\n<EIT>\n";
    for (int ev = 0; ev < kEvents; ++ev) {
        if (ev % 50 == 0) {
            snprintf(line, sizeof line, "%s\t<SECTION>\n\t\t<table_id>0x%02x</table_id>\n\t\t<service_id>0x%04x</service_id>\n",
                     ev ? "\t</SECTION>\n" : "", 0x50 + (ev / 50) % 8, ev / 50 + 1);
            s += line;
        }
        snprintf(line, sizeof line, "\t\t<event>\n\t\t\t<event_id>0x%04x (%d)</event_id>\n"
                                    "\t\t\t<start_time>0x%04x %06x</start_time>\n\t\t\t<duration>0x%06x</duration>\n",
                 ev, ev, 0xE000 + ev / 100, rnd() & 0xffffff, 0x3000 + ev % 7);
        s += line;
        descriptor(&s, "\t\t\t", 0x4d, "short_event_descriptor", 60 + static_cast<int>(rnd() % 60));
        s += "\t\t</event>\n";
    }
    s += "\t</SECTION>\n</EIT>\n</PSI_SI>\n</TS_INFO>\n";
    return s;
}

std::string be32(uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

}  // namespace

int main()
{
    hx_test::TempDir dir("xml_load_bench");
    if (dir.path().empty()) {
        perror("mkdtemp");
        return 1;
    }
    std::string plain = dir.file("psi_si.xml");
    std::string packed = dir.file("psi_si_compressed.xml");

    std::string doc = make_document();
    uLongf zlen = compressBound(doc.size());
    std::string z(zlen, '\0');
    if (compress(reinterpret_cast<Bytef *>(z.data()), &zlen, reinterpret_cast<const Bytef *>(doc.data()), doc.size()) !=
        Z_OK)
        return 1;
    z.resize(zlen);
    if (!hx_test::write_file(plain, doc) ||
        !hx_test::write_file(packed, be32(XML_COMPRESS_MAGIC) + be32(static_cast<uint32_t>(doc.size())) + be32(0) + z))
        return 1;

    int elements = 0;
    auto load = [&](const std::string &path) {
        xml_doc_t *d = xml_load_parse_file(path.c_str());
        if (!d)
            return false;
        elements = xml_get_node_num("TS_INFO.PSI_SI.EIT.SECTION", d);
        xml_free_doc(d);
        return true;
    };
    double ours = bench::best_of(kRuns, [&] { return load(plain); });
    double ours_z = bench::best_of(kRuns, [&] { return load(packed); });
    double lint = bench::best_of(kRuns, [&] { return hx_test::run_stdout({"/usr/bin/xmllint", "--noout", plain}) == 0; });
    if (ours < 0 || ours_z < 0 || lint < 0) {
        fprintf(stderr, "xml_load: a load failed\n");
        return 1;
    }
    printf("document: %.2f MB (%d services, %d events, %d EIT sections), compressed %.2f MB\n",
           doc.size() / 1e6, kServices, kEvents, elements, z.size() / 1e6);
    printf("xml_load_parse_file plain:      %8.2f ms (best of %d)\n", ours, kRuns);
    printf("xml_load_parse_file compressed: %8.2f ms (best of %d)\n", ours_z, kRuns);
    printf("xmllint --noout plain:          %8.2f ms (best of %d)\n", lint, kRuns);
    printf("ratio ours/xmllint: plain %.2f, compressed %.2f (target <= 1)\n", ours / lint, ours_z / lint);
    return 0;
}
