// Decoding throughput of an EIT-heavy PSI/SI stream (multi-packet sections, a new
// version every round so every sub-table is decoded and delivered) against the floor,
// a bare CRC_32 pass over the same sections, and per packet against tshark reading two
// slices of the same stream (the difference of the two runs, so that tshark's start-up
// cancels out), all measured in the same run. The decode and the CRC_32 pass are timed
// on this thread's CPU clock (best of several passes), so that time the machine gives
// to other work does not count.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/xmalloc.h"
#include "psi/psi.h"

// Passed to posix_spawnp so tshark inherits this process's environment.
extern char **environ;

namespace {


constexpr int kPasses = 9;

// Seconds of CPU time this thread has used.
double thread_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
using bytes = std::vector<uint8_t>;

// Whole rounds are generated until the stream reaches at least this size, so it can overshoot by
// up to one round. The reserve adds 1 MB for that.
constexpr double kStreamBytes = 100e6;
// Per round, this gives 32 PAT programs, 32 SDT services and 32 × 2 = 64 EIT tables of 40 events
// each.
constexpr int kServices = 32;
constexpr size_t kTsharkSmallBytes = 2000000;
constexpr size_t kTsharkLargeBytes = 20000000;

// cc holds one continuity counter for each of the 0x2000 possible 13-bit PIDs. sections keeps a
// copy of every section for the CRC floor.
struct stream {
    bytes ts;
    std::vector<bytes> sections;   // every section, in stream order
    uint8_t cc[0x2000] = {};
};

// Takes ownership of the chain and deletes it. Each section starts a new packet, so sections never
// share a packet. The first packet carries payload_unit_start and a zero pointer field, and each
// packet's unused tail stays 0xFF stuffing.
void pack(stream *st, int pid, psi_section *chain)
{
    for (psi_section *s = chain; s; s = s->next) {
        // The three header bytes (table_id and the two length bytes) are not counted in
        // section_length.
        int len = s->section_length + 3;
        st->sections.emplace_back(s->data, s->data + len);
        int pos = 0;
        bool first = true;
        while (pos < len) {
            uint8_t p[188];
            memset(p, 0xFF, sizeof p);
            p[0] = 0x47;
            p[1] = static_cast<uint8_t>((first ? 0x40 : 0) | pid >> 8);
            p[2] = static_cast<uint8_t>(pid);
            // 0x10 marks a payload-only packet. The counter advances once per packet on each PID,
            // and & 0x0F wraps it at 16.
            p[3] = static_cast<uint8_t>(0x10 | (st->cc[pid]++ & 0x0F));
            int at = 4;
            if (first)
                p[at++] = 0;
            // The first packet holds 183 bytes after the pointer field and later ones hold 184. A
            // 1000-byte section therefore takes 183 + 4 × 184 = 919 bytes in five packets, plus a
            // sixth packet with the remaining 81.
            int take = std::min(188 - at, len - pos);
            memcpy(p + at, s->data + pos, take);
            pos += take;
            first = false;
            st->ts.insert(st->ts.end(), p, p + 188);
        }
    }
    psi_sections_delete(chain);
}

stream make_stream()
{
    stream st;
    st.ts.reserve(static_cast<size_t>(kStreamBytes) + 1000000);
    uint8_t text[200];
    // 200 letters cycling A to Z; the descriptors copy their first 20, 60 or 2 bytes.
    for (int i = 0; i < 200; ++i)
        text[i] = static_cast<uint8_t>('A' + i % 26);
    for (int round = 0; st.ts.size() < kStreamBytes; ++round) {
        // The version field has 5 bits, so consecutive rounds always differ, and a version repeats
        // only every 32 rounds.
        uint8_t version = static_cast<uint8_t>(round & 0x1F);
        pat_table pat;
        pat_init(&pat, 1, version, 1);
        for (int i = 1; i <= kServices; ++i)
            pat_add_program(&pat, static_cast<uint16_t>(i), static_cast<uint16_t>(0x100 + i));
        // PAT goes on PID 0, SDT on 0x11 and EIT on 0x12. decode_seconds routes packets by these
        // same PIDs.
        pack(&st, 0, pat_sections_generate(&pat, 253));
        pat_empty(&pat);
        sdt_table sdt;
        sdt_init(&sdt, 1, version, 1, 2);
        for (int i = 1; i <= kServices; ++i)
            sdt_service_add_descriptor(sdt_add_service(&sdt, static_cast<uint16_t>(i), 1, 1, 4, 0), 0x48, 20, text);
        pack(&st, 0x11, sdt_sections_generate(&sdt, 0x42));
        sdt_empty(&sdt);
        for (int sid = 1; sid <= kServices; ++sid) {
            for (int seg = 0; seg < 2; ++seg) {
                eit_table eit;
                eit_init(&eit, static_cast<uint16_t>(sid), version, 1, 1, 2, static_cast<uint8_t>(seg * 8), 0x50,
                         0x50, static_cast<uint8_t>(seg * 8), 8);
                for (int k = 0; k < 40; ++k) {
                    eit_event *e = eit_add_event(&eit, static_cast<uint16_t>(seg * 100 + k),
                                                 0xE4F4000000ull + k * 0x100, 0x003000, 1, 0);
                    eit_event_add_descriptor(e, 0x4D, 60, text);
                    eit_event_add_descriptor(e, 0x54, 2, text);
                }
                pack(&st, 0x12, eit_sections_generate(&eit, 0x50));
                eit_empty(&eit);
            }
        }
    }
    return st;
}

// Counts the tables delivered in one pass. main resets it before each decode and the CRC pass
// leaves it alone, so the printed figure is from the last pass.
long g_tables;

// Each callback owns the delivered table: it empties it, then frees it.
void on_pat(void *, pat_table *t)
{
    ++g_tables;
    pat_empty(t);
    checking_free(t);
}
void on_sdt(void *, sdt_table *t)
{
    ++g_tables;
    sdt_empty(t);
    checking_free(t);
}
void on_eit(void *, eit_table *t, int)
{
    ++g_tables;
    eit_empty(t);
    checking_free(t);
}
// Called for each new table_id and extension seen by a demux. 0x42 gets an SDT decoder and 0x4E to
// 0x6F an EIT decoder; any other table_id gets no decoder.
void on_new(void *, psi_decoder *h, uint8_t tid, uint16_t ext)
{
    if (tid == 0x42)
        sdt_decoder_attach(h, tid, ext, on_sdt, nullptr);
    else if (tid >= 0x4E && tid <= 0x6F)
        eit_decoder_attach(h, tid, ext, on_eit, nullptr);
}

// Attaching and detaching happen outside the timed span; only the packet loop is timed. Every PID
// other than 0 and 0x11 goes to the EIT demux.
double decode_seconds(const bytes &ts)
{
    psi_decoder *pat = pat_decoder_attach(on_pat, nullptr);
    psi_decoder *sdt = psi_demux_attach(on_new, nullptr);
    psi_decoder *eit = psi_demux_attach(on_new, nullptr);
    double t0 = thread_seconds();
    // A trailing partial packet, if there is one, is skipped.
    for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
        const uint8_t *p = ts.data() + i;
        int pid = (p[1] & 0x1F) << 8 | p[2];
        psi_push_packet(pid == 0 ? pat : pid == 0x11 ? sdt : eit, p);
    }
    double s = thread_seconds() - t0;
    pat_decoder_detach(pat);
    psi_demux_detach(sdt);
    psi_demux_detach(eit);
    return s;
}

// Each section's CRC is taken over all its bytes, including its own CRC_32 field. main treats any
// nonzero OR as a section that does not check. Storing acc through sink keeps the result used.
double crc_seconds(const std::vector<bytes> &sections, uint32_t *sink)
{
    double t0 = thread_seconds();
    uint32_t acc = 0;
    for (const bytes &s : sections)
        acc |= psi_crc32(s.data(), s.size());
    *sink = acc;
    return thread_seconds() - t0;
}

// CPU seconds (user and system) that `tshark -r path` takes to dissect and list the
// file (output discarded; the best of two runs), -1 when it cannot run.
double tshark_seconds(const std::string &path)
{
    // Turning on CRC verification gives tshark CRC work comparable to the floor's.
    const char *argv[] = {"tshark", "-r", path.c_str(), "-o", "mpeg_sect.verify_crc:TRUE", nullptr};
    double best = -1;
    for (int run = 0; run < 2; ++run) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        int rc = posix_spawnp(&pid, "tshark", &fa, nullptr, const_cast<char *const *>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        int status = 0;
        rusage ru{};
        // A failure of either run makes the whole result -1, even when the other run succeeded.
        if (rc != 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return -1;
        // User and system time are added. The microsecond sum may exceed 1e6, which the scaling
        // still handles correctly.
        double s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
        if (best < 0 || s < best)
            best = s;
    }
    return best;
}

bool write_slice(const std::string &path, const bytes &ts, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(ts.data(), 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

}  // namespace

int main()
{
    stream st = make_stream();
    double packets = static_cast<double>(st.ts.size() / 188);
    printf("psi_decode: %.0f MB, %.0f packets, %zu sections\n", st.ts.size() / 1e6, packets, st.sections.size());

    // 1e9 is a sentinel larger than any pass, so the first pass always replaces it.
    double best_decode = 1e9, best_crc = 1e9;
    uint32_t crc_or = 0;
    for (int run = 0; run < kPasses; ++run) {
        g_tables = 0;
        best_decode = std::min(best_decode, decode_seconds(st.ts));
        best_crc = std::min(best_crc, crc_seconds(st.sections, &crc_or));
    }
    // crc_or comes from the last pass only; every pass covers the same sections.
    if (crc_or != 0)
        printf("psi_decode: a section's CRC_32 does not check\n");
    printf("decode (CPU): %.3f s, %.0f packets/s, %ld tables delivered per pass\n", best_decode, packets / best_decode,
           g_tables);
    printf("bare CRC_32 pass (CPU): %.3f s, %.0f packets/s\n", best_crc, packets / best_crc);
    printf("ratio decode/CRC floor: %.2f (target at most 2)\n", best_decode / best_crc);

    // tshark per packet: two slices of the same stream, the difference of their times
    // over the difference of their packets.
    char dir[] = "/tmp/psi-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    // Both slices are cut down to whole packets. 2,000,000 bytes gives 10,638 packets (1,999,944
    // bytes), and 20,000,000 gives 106,382 packets (19,999,816 bytes).
    size_t small = std::min(st.ts.size(), kTsharkSmallBytes) / 188 * 188;
    size_t large = std::min(st.ts.size(), kTsharkLargeBytes) / 188 * 188;
    std::string small_path = std::string(dir) + "/small.ts", large_path = std::string(dir) + "/large.ts";
    // The tshark comparison is skipped without a message when the stream is not longer than the
    // small slice, or when a slice cannot be written.
    if (large > small && write_slice(small_path, st.ts, small) && write_slice(large_path, st.ts, large)) {
        double t_small = tshark_seconds(small_path), t_large = tshark_seconds(large_path);
        if (t_small < 0 || t_large < 0) {
            printf("tshark: not run\n");
        } else {
            // With the full 100 MB stream, the difference is 106,382 − 10,638 = 95,744 packets.
            double packets_diff = static_cast<double>(large - small) / 188;
            double per_packet_tshark = (t_large - t_small) / packets_diff;
            double per_packet_ours = best_decode / packets;
            printf("tshark (CPU): %.3f s for %zu packets, %.3f s for %zu packets: %.2f us a packet\n", t_small,
                   small / 188, t_large, large / 188, per_packet_tshark * 1e6);
            printf("decode: %.3f us a packet; ratio tshark/decode per packet: %.1f\n", per_packet_ours * 1e6,
                   per_packet_tshark / per_packet_ours);
        }
    }
    // The slices are removed whether or not tshark ran.
    std::filesystem::remove_all(dir);
    return 0;
}
