/*
 * Sends one ARP request for an IPv4 address out of a named interface and waits, up to a deadline,
 * for the matching reply. arpping parses the address and stores the interface name in the module
 * state, get_if_ip_mac adds that interface's IPv4 and MAC addresses, and arpCheck builds the frame
 * with make_arp_frame, sends it over a packet socket from open_raw_socket and reads frames until a
 * reply matches or time runs out. A single module-wide state holds the name, addresses and frame
 * buffer, so probes must not overlap.
 */
#include "common/arpping.h"

#include "common/common.h"
#include "common/fd_owner.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Used both as the frame's ethertype field and as the protocol the packet socket listens for, so
// the socket only receives ARP frames.
constexpr uint16_t ETHERTYPE_ARP_ = 0x0806;

// State of the current probe: its interface, that interface's addresses,
// and the one frame buffer for sending and receiving.
struct arp_state {
    char ifname[IFNAMSIZ];
    uint32_t ip;
    unsigned char mac[6];
    unsigned char frame[ARP_FRAME_LEN];
};
// The one instance behind every probe: arpping writes the name, get_if_ip_mac the addresses, and
// arpCheck sends from and receives into its frame.
arp_state s_arp;

// Stores v big-endian, as network fields need: 0x0806 becomes the bytes 08 06.
void put16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

uint16_t get16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Monotonic milliseconds, so a change of the wall clock neither shortens nor stretches the wait
// for a reply.
int64_t mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

unsigned char *arp_frame_buffer() { return s_arp.frame; }

// Layout: destination MAC 0-5, source MAC 6-11, ethertype 12, then the ARP body at 14 (hardware
// and protocol type, their lengths 6 and 4, op at 20, sender MAC 22, sender IP 28, target MAC 32,
// target IP 38), 42 bytes in all with zero padding up to ARP_FRAME_LEN.
void make_arp_frame(int op, uint32_t target_ip, const unsigned char *target_mac, uint32_t sender_ip,
                    const unsigned char *sender_mac, unsigned char *frame)
{
    memset(frame, 0, ARP_FRAME_LEN);
    // Destination is the broadcast MAC, so every host on the link sees the request.
    memset(frame, 0xff, 6);
    memcpy(frame + 6, sender_mac, 6);
    put16(frame + 12, ETHERTYPE_ARP_);
    put16(frame + 14, 1);      // Ethernet
    put16(frame + 16, 0x0800); // IPv4
    frame[18] = 6;
    frame[19] = 4;
    put16(frame + 20, static_cast<uint16_t>(op));
    memcpy(frame + 22, sender_mac, 6);
    // IPs are copied byte for byte, so callers pass them in network byte order, as inet_pton
    // produces.
    memcpy(frame + 28, &sender_ip, 4);
    // A request leaves the target MAC zero, as the frame was cleared first.
    if (op == ARP_OP_REPLY && target_mac)
        memcpy(frame + 32, target_mac, 6);
    memcpy(frame + 38, &target_ip, 4);
}

int open_raw_socket(int *fd, int protocol)
{
    // Protocol goes to the kernel in network byte order, hence htons.
    int s = socket(PF_PACKET, SOCK_PACKET, htons(static_cast<uint16_t>(protocol)));
    if (s < 0) {
        debug_print("--arpping Error Open Raw Socket \n");
        return -1;
    }
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
        debug_print("--arpping Error:setsockopt \n");
        close(s);
        return -1;
    }
    // Keeps the socket out of child processes.
    set_fd_cloexec(s);
    *fd = s;
    return 0;
}

int get_if_ip_mac()
{
    const char *text = get_ip_addr(s_arp.ifname);
    struct in_addr a;
    unsigned char mac[6];
    if (!text || inet_pton(AF_INET, text, &a) != 1 || get_mac_addr(s_arp.ifname, mac) != 0)
        return -1;
    s_arp.ip = a.s_addr;
    memcpy(s_arp.mac, mac, 6);
    return 0;
}

int arpCheck(uint32_t target, const arp_if_info *info, int timeout_ms)
{
    // A SOCK_PACKET address holds at most 13 characters of the name.
    struct sockaddr to;
    memset(&to, 0, sizeof to);
    // strnlen is bounded by the name field, so a name without a terminator is rejected instead of
    // read past its end; the memset leaves the terminator after the copy.
    if (!info || strnlen(info->name, sizeof info->name) >= sizeof to.sa_data)
        return -1;
    memcpy(to.sa_data, info->name, strlen(info->name));
    fd_owner sock;
    if (open_raw_socket(&sock.fd, ETHERTYPE_ARP_) < 0) {
        debug_print("--arpping Error:OpenRaw\n");
        return -1;
    }
    // Replies are received into the same buffer the request was built in, overwriting it.
    unsigned char *frame = s_arp.frame;
    make_arp_frame(ARP_OP_REQUEST, target, nullptr, info->ip, info->mac, frame);
    if (sendto(sock.fd, frame, ARP_FRAME_LEN, 0, &to, sizeof to) != ARP_FRAME_LEN) {
        debug_print("--arpping Error sendto (arpCheck)");
        return -1;
    }
    int result = -1;
    int64_t start = mono_ms();
    for (;;) {
        // Time left is recomputed each pass, so ignored frames do not extend the total wait; with
        // a timeout of 0 this breaks at once and the result is -1.
        int64_t left = timeout_ms - (mono_ms() - start);
        if (left <= 0)
            break;
        struct pollfd p = {sock.fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            perror("--arpping select (arpCheck)");
            return -1;
        }
        if (r == 0)
            break;
        ssize_t n = recv(sock.fd, frame, ARP_FRAME_LEN, 0);
        if (n < 0) {
            debug_print("--arpping No reply:recv (arpCheck)");
            return -1;
        }
        // 42 bytes is the full ARP frame without padding; a match needs op reply, our MAC as
        // target MAC and the probed address as sender IP, so other ARP traffic is skipped.
        if (n >= 42 && get16(frame + 20) == ARP_OP_REPLY && memcmp(frame + 32, info->mac, 6) == 0 &&
            memcmp(frame + 28, &target, 4) == 0) {
            result = 0;
            break;
        }
    }
    return result;
}

int arpping(const char *ifname, const char *addr, int timeout_ms)
{
    struct in_addr target;
    // The broadcast address cannot belong to one host, so it is refused.
    if (!addr || inet_pton(AF_INET, addr, &target) != 1 || target.s_addr == INADDR_BROADCAST) {
        debug_print("--arpping Error inet_addr\n");
        return -1;
    }
    if (!ifname || strnlen(ifname, IFNAMSIZ) >= IFNAMSIZ)
        return -1;
    memset(s_arp.ifname, 0, sizeof s_arp.ifname);
    strcpy(s_arp.ifname, ifname);
    if (get_if_ip_mac() != 0) {
        debug_print("--arpping Error: no address on %s\n", ifname);
        return -1;
    }
    arp_if_info info;
    memset(&info, 0, sizeof info);
    strcpy(info.name, s_arp.ifname);
    info.ip = s_arp.ip;
    memcpy(info.mac, s_arp.mac, 6);
    return arpCheck(target.s_addr, &info, timeout_ms);
}

int arpping_sec(const char *ifname, const char *addr, int timeout_s)
{
    // The cap keeps the multiplication within int: 2000000 s times 1000 is 2e9, below INT_MAX of
    // 2147483647.
    if (timeout_s < 0 || timeout_s > 2000000)
        return -1;
    return arpping(ifname, addr, timeout_s * 1000);
}
