// Parse time of a large PSI/SI-style document in memory (plain and compressed form)
// against libxml2 parsing the same bytes (xmlReadMemory; for the compressed form after
// zlib's uncompress), both in this process: cold (the first parse in a fresh process,
// forked after set-up) and warm (best of several parses in one process).
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "xml/xml_api.h"

namespace {

constexpr int kServices = 200;
constexpr int kEvents = 10000;
// Each cold figure is the median of this many parses, each in its own forked child. With 5
// children, the median is the third-fastest after sorting.
constexpr int kRuns = 7;        // warm: best of
constexpr int kColdRuns = 5;    // cold: median of, one fresh process each

// xorshift32 state with a fixed nonzero seed: every run builds the same document, and the state
// never becomes zero.
uint32_t g_rng = 0x2545F491u;
uint32_t rnd()
{
    g_rng ^= g_rng << 13;
    g_rng ^= g_rng >> 17;
    g_rng ^= g_rng << 5;
    return g_rng;
}

// Appends n random bytes as lowercase hex separated by single spaces, 3n-1 characters in all. For
// example, n=3 gives "a1 b2 c3". The buffer b holds " xx" plus the terminator.
void hex_bytes(std::string *s, int n)
{
    char b[4];
    for (int i = 0; i < n; ++i) {
        snprintf(b, sizeof b, i ? " %02x" : "%02x", rnd() & 0xff);
        *s += b;
    }
}

// Appends one Descriptor element whose length field matches its data: len random bytes in hex,
// indented one tab deeper than indent.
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

// Builds the document in one string: a PAT and a PMT and an SDT service per service (three ES each
// in the PMTs), then kEvents events with a random start time and a short_event_descriptor of 60 to
// 119 bytes. Every call advances the shared generator.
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
        // A new SECTION opens every 50 events and closes the previous one when there is one, so
        // 10000 events fill 200 sections. Their table_id cycles through 8 values, and their
        // service_id runs from 1 to 200. The last section is closed at the end.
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

// The four bytes of v, most significant first.
std::string be32(uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// One parse (the parsed document freed after the clock stops); false on failure.
using parse_fn = std::function<bool(double *ms)>;

// The first call of f in a fresh child process, timed there; the median of kColdRuns
// children, -1 when one failed.
double cold_ms(const parse_fn &f)
{
    std::vector<double> v;
    for (int i = 0; i < kColdRuns; ++i) {
        int fds[2];
        if (pipe(fds) != 0)
            return -1;
        // Flushes stdio buffers before the fork, so output still buffered in the parent is not
        // written a second time by the child.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            double ms = -1;
            if (!f(&ms))
                ms = -1;
            // The child reports through the pipe and leaves with _exit, so no exit handlers or
            // destructors copied from the parent run. A failed parse is sent as -1.
            ssize_t n = write(fds[1], &ms, sizeof ms);
            _exit(n == sizeof ms ? 0 : 1);
        }
        close(fds[1]);
        double ms = -1;
        // A failed fork or a short read returns -1. The child is reaped before that check, so none
        // is left behind.
        ssize_t n = pid > 0 ? read(fds[0], &ms, sizeof ms) : -1;
        close(fds[0]);
        int status = 0;
        if (pid > 0)
            waitpid(pid, &status, 0);
        if (n != sizeof ms || ms < 0)
            return -1;
        v.push_back(ms);
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Best of kRuns calls after one warm-up call, -1 when one failed.
double warm_ms(const parse_fn &f)
{
    // The first call is a warm-up whose time is dropped. Only the minimum of the next kRuns calls
    // counts, and any failure gives -1.
    double ms;
    if (!f(&ms))
        return -1;
    double best = 1e30;
    for (int i = 0; i < kRuns; ++i) {
        if (!f(&ms))
            return -1;
        best = std::min(best, ms);
    }
    return best;
}

}  // namespace

int main()
{
    std::string doc = make_document();
    // compressBound gives the worst-case output size. compress writes the real length back into
    // zlen, and z is trimmed to it below.
    uLongf zlen = compressBound(doc.size());
    std::string z(zlen, '\0');
    if (compress(reinterpret_cast<Bytef *>(z.data()), &zlen, reinterpret_cast<const Bytef *>(doc.data()), doc.size()) !=
        Z_OK)
        return 1;
    z.resize(zlen);
    // The compressed form is a 12-byte header (XML_COMPRESS_MAGIC, the plain size, and a zero
    // word, each big-endian) followed by the zlib stream. It is handed to the same parse call as
    // the plain text.
    std::string packed = be32(XML_COMPRESS_MAGIC) + be32(static_cast<uint32_t>(doc.size())) + be32(0) + z;

    // Both parsers build a whole tree from the same bytes; libxml2 drops blank text
    // nodes, as ours keeps no whitespace-only text.
    int elements = 0;
    // Makes a timed parse of the given bytes. It keeps only a pointer to them, so they must
    // outlive the returned function, as doc and packed do in main. The clock stops before the
    // element count and the free. In cold runs the count is set only in the child, so the printed
    // number comes from the warm runs in this process.
    auto ours = [&](const std::string &bytes) -> parse_fn {
        return [&, bytes_p = &bytes](double *ms) {
            double t0 = bench::now_ms();
            xml_doc_t *d = xml_load_parse_buf(bytes_p->data(), bytes_p->size());
            *ms = bench::now_ms() - t0;
            if (!d)
                return false;
            elements = xml_get_node_num("TS_INFO.PSI_SI.EIT.SECTION", d);
            xml_free_doc(d);
            return true;
        };
    };
    parse_fn lib_plain = [&](double *ms) {
        double t0 = bench::now_ms();
        xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "psi_si.xml", nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOBLANKS);
        *ms = bench::now_ms() - t0;
        if (!d)
            return false;
        xmlFreeDoc(d);
        return true;
    };
    // The timed span includes the buffer allocation and zlib's uncompress, so both compressed
    // figures cover decompression. The buffer is exactly the plain size, which uncompress needs in
    // order to succeed.
    parse_fn lib_packed = [&](double *ms) {
        double t0 = bench::now_ms();
        std::vector<char> text(doc.size());
        uLongf n = text.size();
        bool ok = uncompress(reinterpret_cast<Bytef *>(text.data()), &n, reinterpret_cast<const Bytef *>(z.data()),
                             z.size()) == Z_OK;
        xmlDocPtr d = ok ? xmlReadMemory(text.data(), static_cast<int>(n), "psi_si.xml", nullptr,
                                         XML_PARSE_NONET | XML_PARSE_NOBLANKS)
                         : nullptr;
        *ms = bench::now_ms() - t0;
        if (!d)
            return false;
        xmlFreeDoc(d);
        return true;
    };
    // Called before any fork, so each cold child inherits the initialised library and the cold
    // libxml2 figures leave this set-up out.
    xmlInitParser();   // library set-up, once per process, outside the figures

    parse_fn ours_plain = ours(doc), ours_packed = ours(packed);
    // The cold runs come first, while the parent has parsed nothing. Each child is therefore the
    // first parse after set-up.
    double cold[4] = {cold_ms(ours_plain), cold_ms(lib_plain), cold_ms(ours_packed), cold_ms(lib_packed)};
    double warm[4] = {warm_ms(ours_plain), warm_ms(lib_plain), warm_ms(ours_packed), warm_ms(lib_packed)};
    for (int i = 0; i < 4; ++i) {
        if (cold[i] < 0 || warm[i] < 0) {
            fprintf(stderr, "xml_load: a parse failed\n");
            return 1;
        }
    }
    printf("document: %.2f MB (%d services, %d events, %d EIT sections), compressed %.2f MB\n", doc.size() / 1e6,
           kServices, kEvents, elements, z.size() / 1e6);
    printf("                          cold (median of %d)   warm (best of %d)\n", kColdRuns, kRuns);
    const char *names[4] = {"ours plain", "libxml2 plain", "ours compressed", "libxml2 compressed"};
    for (int i = 0; i < 4; ++i)
        printf("%-24s %10.2f ms %18.2f ms\n", names[i], cold[i], warm[i]);
    // A ratio below 1 means this parser took less time than libxml2 on the same bytes.
    printf("ratio ours/libxml2: plain cold %.2f warm %.2f, compressed cold %.2f warm %.2f (target <= 1)\n",
           cold[0] / cold[1], warm[0] / warm[1], cold[2] / cold[3], warm[2] / warm[3]);
    xmlCleanupParser();
    return 0;
}
