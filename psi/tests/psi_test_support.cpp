/*
 * Helpers shared by the PSI tests: they locate the source tree, read and write files, cut section
 * bytes into 188-byte transport packets and feed them to a decoder, print decoded tables as text
 * for comparison, and capture a file descriptor's output. section_bytes and chain_bytes produce
 * the input for packetize, whose output push_stream passes packet by packet to psi_push_packet.
 * The dump overloads give every table kind one line-based form, and join_sorted orders such blocks
 * so that comparisons ignore delivery order. stderr_capture redirects a descriptor into a
 * temporary file from its construction until text() or destruction.
 */
#include "psi/tests/psi_test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace psitest {

std::string source_dir()
{
    // The HX_SOURCE_DIR environment variable, when set, takes precedence over the compile-time
    // HX_TEST_SOURCE_DIR.
    const char *s = getenv("HX_SOURCE_DIR");
    return s ? s : HX_TEST_SOURCE_DIR;
}

std::string tests_dir() { return source_dir() + "/psi/tests"; }

bytes read_file(const std::string &path)
{
    // A file that cannot be opened yields an empty byte vector.
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const bytes &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!f)
        throw std::runtime_error("write failed: " + path);
}

// Every packet carries sync byte 0x47, the PID split over bytes 1 and 2, and payload-only control
// 0x10 with the continuity counter from *cc. The counter advances modulo 16 and is written back,
// so consecutive calls sharing one counter keep continuity. Without pack, each section is its own
// unit and begins a fresh packet.
bytes packetize(int pid, const std::vector<bytes> &sections, uint8_t *cc, bool pack)
{
    // Packed: sections follow each other; a packet in which a section starts has the
    // payload_unit_start_indicator and a pointer_field to it.
    std::vector<bytes> units;
    std::vector<std::vector<size_t>> starts;
    // Packed mode uses a single unit of all sections back to back and records each section's start
    // offset within it.
    if (pack) {
        bytes all;
        std::vector<size_t> st;
        for (auto &s : sections) {
            st.push_back(all.size());
            all.insert(all.end(), s.begin(), s.end());
        }
        units.push_back(all);
        starts.push_back(st);
    } else {
        for (auto &s : sections) {
            units.push_back(s);
            starts.push_back({0});
        }
    }
    bytes out;
    for (size_t u = 0; u < units.size(); ++u) {
        const bytes &data = units[u];
        const auto &st = starts[u];
        size_t pos = 0;
        while (pos < data.size()) {
            uint8_t p[188];
            // Bytes left over after the last piece of a unit remain 0xFF, the MPEG-2 stuffing
            // value.
            memset(p, 0xFF, sizeof p);
            p[0] = 0x47;
            p[2] = static_cast<uint8_t>(pid);
            p[3] = static_cast<uint8_t>(0x10 | (*cc & 0x0F));
            *cc = (*cc + 1) & 0x0F;
            // lower_bound finds the first section start at or after pos. If it falls within the
            // 183 payload bytes that follow a pointer_field, the packet sets
            // payload_unit_start_indicator (0x40) and points at it. Example: starts {0, 200} and
            // pos 184 give a pointer of 16, and the packet carries bytes 184 to 366.
            auto it = std::lower_bound(st.begin(), st.end(), pos);
            bool start = it != st.end() && *it < pos + 183;
            size_t room = 184;
            int at = 4;
            if (start) {
                p[at++] = static_cast<uint8_t>(*it - pos);
                room = 183;
            } else if (it != st.end() && *it == pos + 183) {
                room = 183;   // the next section starts the next packet
            }
            p[1] = static_cast<uint8_t>((start ? 0x40 : 0) | ((pid >> 8) & 0x1F));
            size_t take = std::min(room, data.size() - pos);
            memcpy(p + at, data.data() + pos, take);
            pos += take;
            out.insert(out.end(), p, p + 188);
        }
    }
    return out;
}

bytes section_bytes(const psi_section *s)
{
    // section_length counts the bytes after the 3-byte header, so the whole section is
    // section_length + 3 bytes.
    return bytes(s->data, s->data + s->section_length + 3);
}

std::vector<bytes> chain_bytes(const psi_section *first)
{
    std::vector<bytes> out;
    for (const psi_section *s = first; s; s = s->next)
        out.push_back(section_bytes(s));
    return out;
}

int chain_length(const psi_section *first)
{
    int n = 0;
    for (; first; first = first->next)
        ++n;
    return n;
}

void push_stream(psi_decoder *h, const bytes &ts, int pid)
{
    // Only whole 188-byte packets are pushed, and a trailing fragment is ignored. A negative pid
    // passes every packet; any other value is compared with the 13-bit PID.
    for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
        const uint8_t *p = ts.data() + i;
        if (pid < 0 || ((p[1] & 0x1F) << 8 | p[2]) == pid)
            psi_push_packet(h, p);
    }
}

namespace {

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, f);
    // Output longer than 511 characters is truncated by vsnprintf.
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

std::string head(uint8_t tid, uint16_t ext, int v, int cni)
{
    return fmt("table tid=0x%02x ext=0x%04x v=%d cni=%d\n", tid, ext, v, cni);
}

// Each descriptor becomes one line: the tag, the length, then the data in hex. with_index adds "@"
// and the section_index.
std::string descs(const descriptor *d, const char *indent, bool with_index = false)
{
    std::string out;
    for (; d; d = d->next) {
        out += indent;
        out += fmt("desc %02x%02x", d->tag, d->length);
        for (int i = 0; i < d->length; ++i)
            out += fmt("%02x", d->data[i]);
        if (with_index)
            out += fmt("@%u", d->section_index);
        out += "\n";
    }
    return out;
}

}  // namespace

std::string dump(const pat_table *t)
{
    std::string out = head(0x00, t->transport_stream_id, t->version_number, t->current_next_indicator);
    for (const pat_program *p = t->programs; p; p = p->next)
        out += fmt("program %d pid=0x%04x\n", p->program_number, p->PID);
    return out;
}

std::string dump(const cat_table *t)
{
    return head(0x01, 0, t->version_number, t->current_next_indicator) + descs(t->descriptors, "");
}

std::string dump(const pmt_table *t)
{
    std::string out = head(0x02, t->program_number, t->version_number, t->current_next_indicator);
    out += fmt("pcr=0x%04x\n", t->PCR_PID);
    out += descs(t->descriptors, "");
    for (const pmt_es *e = t->es; e; e = e->next) {
        out += fmt("es type=0x%02x pid=0x%04x\n", e->stream_type, e->elementary_PID);
        out += descs(e->descriptors, "  ");
    }
    return out;
}

std::string dump(const sdt_table *t, uint8_t table_id)
{
    std::string out = head(table_id, t->transport_stream_id, t->version_number, t->current_next_indicator);
    out += fmt("onid=0x%04x\n", t->original_network_id);
    for (const sdt_service *s = t->services; s; s = s->next) {
        out += fmt("service 0x%04x sched=%d pf=%d run=%d ca=%d\n", s->service_id, s->EIT_schedule_flag,
                   s->EIT_present_following_flag, s->running_status, s->free_CA_mode);
        out += descs(s->descriptors, "  ");
    }
    return out;
}

std::string dump(const bat_table *t)
{
    std::string out = head(0x4A, t->bouquet_id, t->version_number, t->current_next_indicator);
    out += descs(t->descriptors, "");
    for (const bat_ts *e = t->ts; e; e = e->next) {
        out += fmt("ts 0x%04x onid=0x%04x\n", e->transport_stream_id, e->original_network_id);
        out += descs(e->descriptors, "  ");
    }
    return out;
}

std::string dump(const nit_table *t, uint8_t table_id)
{
    // tshark lists each section's network descriptors before its transport streams.
    std::string out = head(table_id, t->network_id, t->version_number, t->current_next_indicator);
    // The two lists are merged by section_index. Each round takes the smallest index at either
    // head and prints the consecutive entries that carry it. Example: descriptor indices {0,1} and
    // transport-stream indices {0,2} print desc@0, ts@0, desc@1, ts@2. Every round consumes at
    // least one entry, so the loop ends even when the lists are unordered.
    const descriptor *d = t->descriptors;
    const nit_ts *e = t->ts;
    while (d || e) {
        uint32_t index = UINT32_MAX;
        if (d)
            index = d->section_index;
        if (e && e->section_index < index)
            index = e->section_index;
        for (; d && d->section_index == index; d = d->next) {
            // A copy with next cleared makes descs print only this descriptor, with its index.
            descriptor one = *d;
            one.next = nullptr;
            out += descs(&one, "", true);
        }
        for (; e && e->section_index == index; e = e->next) {
            out += fmt("ts 0x%04x onid=0x%04x@%u\n", e->transport_stream_id, e->original_network_id, index);
            out += descs(e->descriptors, "  ");
        }
    }
    return out;
}

std::string dump(const std::vector<const eit_table *> &sections)
{
    if (sections.empty())
        return "";
    const eit_table *f = sections.front();
    // The header comes from the first section; every section then adds its own line and its
    // events.
    std::string out = head(f->table_id, f->service_id, f->version_number, f->current_next_indicator);
    for (const eit_table *t : sections) {
        out += fmt("eit num=%d tsid=0x%04x onid=0x%04x seglast=%d lasttid=0x%02x\n", t->section_number,
                   t->transport_stream_id, t->original_network_id, t->segment_last_section_number, t->last_table_id);
        for (const eit_event *e = t->events; e; e = e->next) {
            out += fmt("event 0x%04x start=%010llx dur=%06x run=%d ca=%d\n", e->event_id,
                       static_cast<unsigned long long>(e->start_time), e->duration, e->running_status,
                       e->free_CA_mode);
            out += descs(e->descriptors, "  ");
        }
    }
    return out;
}

std::string tshark_tables(const std::string &ts_path)
{
    std::string out;
    // The helper script is run through python3, and its output is collected in out.
    run({"/usr/bin/python3", tests_dir() + "/tshark_dump.py", ts_path}, &out);
    return out;
}

std::string tshark_sections(const std::string &ts_path)
{
    std::string out;
    run({"/usr/bin/python3", tests_dir() + "/tshark_dump.py", "--sections", ts_path}, &out);
    return out;
}

std::string join_sorted(std::vector<std::string> blocks)
{
    // The trailing newline is stripped before sorting so blocks compare the same with or without
    // one. After sorting, each block is emitted with exactly one newline.
    for (auto &b : blocks)
        if (!b.empty() && b.back() == '\n')
            b.pop_back();
    std::sort(blocks.begin(), blocks.end());
    std::string out;
    for (auto &b : blocks)
        out += b + "\n";
    return out;
}

stderr_capture::stderr_capture(int w) : which(w)
{
    char tmpl[] = "/tmp/psi-stderr-XXXXXX";
    fd = mkstemp(tmpl);
    path = tmpl;
    // Flushing both streams first keeps output buffered earlier from landing in the capture file.
    // saved keeps the original descriptor for restoring.
    fflush(stdout);
    fflush(stderr);
    saved = dup(which);
    dup2(fd, which);
}

std::string stderr_capture::text()
{
    // The descriptor is restored only once, with a flush so buffered text reaches the file first.
    // Later calls just read the file again.
    if (!done) {
        fflush(stdout);
        fflush(stderr);
        dup2(saved, which);
        close(saved);
        done = true;
    }
    bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

stderr_capture::~stderr_capture()
{
    // Runs text() so the original descriptor is restored before the temporary file is closed and
    // removed.
    text();
    close(fd);
    unlink(path.c_str());
}

}  // namespace psitest
