// Arbitrary packets into every decoder: PAT, CAT, PMT and a demultiplexer with every
// sub-decoder attached, sections with a bad CRC_32 accepted unless the mode byte says
// otherwise. Each decoded table is regenerated and its sections decoded again.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/xmalloc.h"
#include "psi/psi.h"

namespace {

void pat_cb(void *, pat_table *t)
{
    psi_sections_delete(pat_sections_generate(t, t->transport_stream_id % 300));
    pat_empty(t);
    checking_free(t);
}

void cat_cb(void *, cat_table *t)
{
    psi_sections_delete(cat_sections_generate(t));
    cat_empty(t);
    checking_free(t);
}

void pmt_cb(void *, pmt_table *t)
{
    psi_section *s = pmt_sections_generate(t);
    pmt_table again;
    pmt_init(&again, 0, 0, 0, 0);
    pmt_sections_decode(&again, s);
    pmt_empty(&again);
    psi_sections_delete(s);
    pmt_empty(t);
    checking_free(t);
}

void sdt_cb(void *, sdt_table *t)
{
    psi_sections_delete(sdt_sections_generate(t, 0x42));
    sdt_empty(t);
    checking_free(t);
}

void bat_cb(void *, bat_table *t)
{
    psi_sections_delete(bat_sections_generate(t));
    bat_empty(t);
    checking_free(t);
}

void nit_cb(void *, nit_table *t)
{
    psi_sections_delete(nit_sections_generate_by_index(t, 0x40, 0));
    t->section_number = 1;
    t->last_section_number = 3;
    psi_sections_delete(nit_sections_generate_by_index(t, 0x41, 1));
    nit_empty(t);
    checking_free(t);
}

psi_decoder *g_demux;
bool g_accept_bad_crc;

void eit_cb(void *, eit_table *t, int index)
{
    psi_sections_delete(eit_sections_generate(t, t->table_id));
    eit_empty(t);
    checking_free(t);
    // Detaching from inside the delivery must be safe.
    if (index == 7)
        eit_decoder_detach(static_cast<psi_demux *>(g_demux->private_decoder), t->table_id, t->service_id);
}

void on_new(void *, psi_decoder *h, uint8_t tid, uint16_t ext)
{
    if (tid == 0x42 || tid == 0x46)
        sdt_decoder_attach(h, tid, ext, sdt_cb, nullptr);
    else if (tid == 0x4A)
        bat_decoder_attach(h, tid, ext, bat_cb, nullptr);
    else if (tid == 0x40 || tid == 0x41)
        nit_decoder_attach(h, tid, ext, nit_cb, nullptr);
    else if (tid >= 0x4E && tid <= 0x6F)
        eit_decoder_attach(h, tid, ext, eit_cb, nullptr);
    else if (tid & 1)
        sdt_decoder_attach(h, tid, ext, sdt_cb, nullptr);
    else
        nit_decoder_attach(h, tid, ext, nit_cb, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The codec reports on standard error (kept: libFuzzer writes there too) and the
    // generators print on standard output.
    freopen("/dev/null", "w", stdout);
    // Fuzzed bytes almost never carry a good CRC_32: accept every section (so that every
    // decoder sees fuzzed bodies) unless the input asks for the CRC_32 to be checked.
    psi_set_crc_error_hook([](psi_section *) { return g_accept_bad_crc ? 1 : 0; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t mode = data[0];
    ++data;
    --size;
    g_accept_bad_crc = !(mode & 0x20);
    psi_decoder *pat = pat_decoder_attach(pat_cb, nullptr);
    psi_decoder *cat = cat_decoder_attach(cat_cb, nullptr);
    psi_decoder *pmt = pmt_decoder_attach(mode, pmt_cb, nullptr);
    g_demux = psi_demux_attach(on_new, nullptr);
    if (mode & 0x80)
        g_demux->table_id_filter = 0x40 + (mode & 0x3F);
    uint8_t packet[188];
    for (size_t off = 0; off < size; off += 188) {
        size_t n = size - off < 188 ? size - off : 188;
        memset(packet, 0xFF, sizeof packet);
        memcpy(packet, data + off, n);
        if (!(mode & 0x40))
            packet[0] = 0x47;
        psi_push_packet(pat, packet);
        psi_push_packet(cat, packet);
        psi_push_packet(pmt, packet);
        psi_push_packet(g_demux, packet);
    }
    pat_decoder_detach(pat);
    cat_decoder_detach(cat);
    pmt_decoder_detach(pmt);
    psi_demux_detach(g_demux);
    return 0;
}
