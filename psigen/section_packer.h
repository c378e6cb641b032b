// Packing of complete PSI/SI sections into 188-byte transport-stream packets, and the
// writers that append a chain of sections on one PID to a prepared TS file.
#pragma once

#include <cstdint>
#include <cstdio>

struct psi_section;

constexpr int TS_PACKET_SIZE = 188;
constexpr int TS_PACK_BUF_SIZE = 4373;   // 23 packets: a section of up to 4231 bytes

// Packets for one section of len bytes (table_id through CRC_32): the first carries the
// pointer_field 0 and 183 section bytes, every further one 184; the rest of the last
// packet is 0xFF. Counters start at cc (mod 16) and count up per packet. With pkt_size
// above 188, byte 188 of every packet holds the trailer value.
// Result: bytes written into buf (packets x pkt_size), or -1 when buf_size is too small.
int pack_section_to_ts(const uint8_t *section, uint8_t *buf, int len, int buf_size, int pkt_size,
                       int pid, int cc, int trailer);

// Packs every section of the chain in order and appends the packets to out. Sections
// that do not fit the packing buffer are skipped with a message. The first form takes
// its counters from the process-wide shared counter, the NIT form from the NIT counter;
// both advance by one per packet. Result 0, or -1 when a write to out failed.
int write_sections_ts(int pid, psi_section *first, FILE *out);
int write_nit_sections_ts(int pid, psi_section *first, FILE *out);

// The two process-wide counters (both 0 at start); for tests.
void section_packer_set_counters(unsigned shared_cc, unsigned nit_cc);
