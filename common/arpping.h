// ARP probe: one ARP request for an IPv4 address out of a named interface,
// with the interface's own addresses as sender, optionally waiting for the
// matching reply. With a wait of 0 and the interface's own address as the
// target it is a gratuitous announcement.
#pragma once

#include <cstdint>

enum { ARP_FRAME_LEN = 60, ARP_OP_REQUEST = 1, ARP_OP_REPLY = 2 };

// The interface a probe goes out of: its name and own addresses.
struct arp_if_info {
    char name[16];
    uint32_t ip;        // network byte order
    unsigned char mac[6];
};

// 0 when the matching reply arrived within timeout_ms, -1 otherwise (always
// -1 for a timeout of 0). Nothing is sent when the address text does not
// parse or the interface's IPv4 or MAC address cannot be read.
int arpping(const char *ifname, const char *addr, int timeout_ms);
int arpping_sec(const char *ifname, const char *addr, int timeout_s);

// Reads the IPv4 and MAC address of the interface of the current probe
// (the last name given to arpping) into the module state; 0, or -1 when
// either cannot be read.
int get_if_ip_mac();

// Sends the request for target (network order) and waits up to timeout_ms
// for a reply from target addressed to the interface's MAC.
int arpCheck(uint32_t target, const arp_if_info *info, int timeout_ms);

// Fills the 60-byte frame; the target MAC is written only for a reply.
void make_arp_frame(int op, uint32_t target_ip, const unsigned char *target_mac, uint32_t sender_ip,
                    const unsigned char *sender_mac, unsigned char *frame);

// Packet socket for the ARP ethertype with SO_BROADCAST; 0 with *fd set, or -1.
int open_raw_socket(int *fd, int protocol);

unsigned char *arp_frame_buffer();
