// Section packer and the prepared-TS-file writers.
#include "psigen/section_packer.h"

#include <cstring>
#include <memory>

#include "common/xmalloc.h"
#include "psi/psi_section.h"

namespace {

// Every call of write_sections_ts draws from this one counter, whatever its PID, so tables written
// on different PIDs continue a single sequence. Only its low four bits reach a packet.
unsigned g_shared_cc;   // all PIDs of write_sections_ts
unsigned g_nit_cc;      // write_nit_sections_ts

// Hands the packing buffer back through checking_free, which matches the checking_malloc0 that
// allocated it.
struct buf_free {
    void operator()(uint8_t *p) const { checking_free(p); }
};

// Packs and writes each section of the chain; *cc advances by the packets written.
int write_chain(int pid, psi_section *first, FILE *out, unsigned *cc, bool nit)
{
    std::unique_ptr<uint8_t, buf_free> buf(static_cast<uint8_t *>(checking_malloc0(TS_PACK_BUF_SIZE)));
    int rc = 0;
    for (psi_section *s = first; s; s = s->next) {
        if (nit)
            printf("nit conti:%u\n", *cc & 0x0F);
        // The length is section_length plus the 3 header bytes before it, so table_id through
        // CRC_32 is packed. A section needing more than TS_PACK_BUF_SIZE makes the packer return
        // -1; the section is skipped and the counter does not move.
        int n = pack_section_to_ts(s->data, buf.get(), s->section_length + 3, TS_PACK_BUF_SIZE,
                                   TS_PACKET_SIZE, pid, static_cast<int>(*cc & 0x0F), 0);
        if (n < 0) {
            debug_print("Gen ts from section error,pid %d\n", pid);
            continue;
        }
        // A short write sets the result to -1, but the loop goes on and the counter still advances
        // by the packets packed.
        if (fwrite(buf.get(), 1, n, out) != static_cast<size_t>(n))
            rc = -1;
        *cc += static_cast<unsigned>(n / TS_PACKET_SIZE);
    }
    return rc;
}

}  // namespace

int pack_section_to_ts(const uint8_t *section, uint8_t *buf, int len, int buf_size, int pkt_size,
                       int pid, int cc, int trailer)
{
    if (!section || !buf || len <= 0 || pkt_size < TS_PACKET_SIZE)
        return -1;
    // Adds one byte for the pointer_field, then rounds up to 184-byte payloads: len 183 gives 1
    // packet, 184 gives 2, 4231 gives 23 and 4232 gives 24.
    int packets = (len + 1 + 183) / 184;
    long needed = static_cast<long>(packets) * pkt_size;
    if (buf_size < needed) {
        debug_print("Error ,Pack buf size %d is less than %ld \n", buf_size, needed);
        return -1;
    }
    // The 0xFF fill is the stuffing after the section's end, and also every byte past 188 except
    // the trailer.
    memset(buf, 0xFF, needed);
    int done = 0;
    for (int k = 0; k < packets; ++k) {
        uint8_t *p = buf + static_cast<long>(k) * pkt_size;
        p[0] = 0x47;
        p[1] = static_cast<uint8_t>((k == 0 ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
        p[2] = static_cast<uint8_t>(pid & 0xFF);
        // 0x10 is adaptation_field_control "payload only". The counter wraps mod 16, so cc 15 over
        // three packets gives 15, 0, 1.
        p[3] = static_cast<uint8_t>(0x10 | ((cc + k) & 0x0F));
        int room = 184;
        uint8_t *dst = p + 4;
        if (k == 0) {
            *dst++ = 0;   // pointer_field
            room = 183;
        }
        int take = len - done < room ? len - done : room;
        memcpy(dst, section + done, take);
        done += take;
        if (pkt_size > TS_PACKET_SIZE)
            p[TS_PACKET_SIZE] = static_cast<uint8_t>(trailer);
    }
    return static_cast<int>(needed);
}

int write_sections_ts(int pid, psi_section *first, FILE *out)
{
    return write_chain(pid, first, out, &g_shared_cc, false);
}

int write_nit_sections_ts(int pid, psi_section *first, FILE *out)
{
    return write_chain(pid, first, out, &g_nit_cc, true);
}

void section_packer_set_counters(unsigned shared_cc, unsigned nit_cc)
{
    g_shared_cc = shared_cc;
    g_nit_cc = nit_cc;
}
