// TCP and UDP sockets with the system's fixed options, multicast joins for
// the FPGA's IP inputs, and the IPv4 interface requests.
#include "common/common.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Owns a socket until released to the caller.
struct sock_owner {
    // -1 once released; the destructor closes only a descriptor of 0 or above.
    int fd;
    explicit sock_owner(int f) : fd(f) {}
    sock_owner(const sock_owner &) = delete;
    sock_owner &operator=(const sock_owner &) = delete;
    // Every early error return below closes its socket through this destructor.
    ~sock_owner()
    {
        if (fd >= 0)
            close(fd);
    }
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Messages that reach the operator whatever the verbose flag.
void say(const char *fmt, const char *arg = nullptr)
{
    // stdout is flushed at once so the message appears even when output is buffered.
    fprintf(stdout, fmt, arg);
    fflush(stdout);
}

// inet_pton with AF_INET accepts only the full dotted form, so "10.1.0" or a host name fails, as
// does a null text.
bool parse_ipv4(const char *text, struct in_addr *addr) { return text && inet_pton(AF_INET, text, addr) == 1; }

// Fills the request's name; false for a null name or one that does not fit.
bool set_ifr_name(struct ifreq *ifr, const char *ifname)
{
    // Zeroing first leaves the name terminated and the rest of the request clear.
    memset(ifr, 0, sizeof *ifr);
    if (!ifname)
        return false;
    // strnlen stops at IFNAMSIZ: a 16-character name gives n == 16 and is refused, leaving room
    // for the terminator.
    size_t n = strnlen(ifname, IFNAMSIZ);
    if (n == 0 || n >= IFNAMSIZ)
        return false;
    memcpy(ifr->ifr_name, ifname, n);
    return true;
}

int set_reuseaddr(int fd)
{
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

struct sockaddr_in any_addr(uint16_t port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    return a;
}

} // namespace

// Listening TCP socket on every local address: 2 s send and receive time-outs (their results
// unchecked), SO_REUSEADDR so a restart can bind the port again at once, and a backlog of 100.
int tcp_server_socket(uint16_t port)
{
    sock_owner s(socket(AF_INET, SOCK_STREAM, 0));
    if (s.fd < 0) {
        debug_print("Socket error\n");
        return -1;
    }
    struct timeval tv = {2, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (set_reuseaddr(s.fd) < 0) {
        debug_print("setsockopt failed\n");
        return -1;
    }
    struct sockaddr_in a = any_addr(port);
    if (bind(s.fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0) {
        debug_print("Bind port :%d error!\n", port);
        return -1;
    }
    if (listen(s.fd, 100) < 0) {
        debug_print("Listen error!\n");
        return -1;
    }
    return s.release();
}

// Blocking connect to a dotted IPv4 server; any_addr fills family and port, and the server address
// then replaces INADDR_ANY.
int tcp_client_socket(uint16_t port, const char *server)
{
    sock_owner s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (s.fd < 0) {
        debug_print("Unable to create the socket!\n");
        return -1;
    }
    if (set_reuseaddr(s.fd) < 0) {
        debug_print("Setsockopt failed\n");
        return -1;
    }
    struct sockaddr_in a = any_addr(port);
    if (!parse_ipv4(server, &a.sin_addr) ||
        connect(s.fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0) {
        debug_print("Unable to connect the server :%s at port:%d!\n", server ? server : "(null)", port);
        return -1;
    }
    return s.release();
}

// Bound without SO_REUSEADDR, so a second bind to a port in use fails.
int udp_server_socket(uint16_t port)
{
    sock_owner s(socket(AF_INET, SOCK_DGRAM, 0));
    if (s.fd < 0) {
        debug_print("Socket error\n");
        return -1;
    }
    struct sockaddr_in a = any_addr(port);
    if (bind(s.fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0) {
        debug_print("##################Bind port :%d error!\n", port);
        return -1;
    }
    return s.release();
}

// Unbound UDP socket, or -1 from socket().
int udp_socket() { return socket(AF_INET, SOCK_DGRAM, 0); }

int set_so_broadcast(int sock)
{
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
        perror("SO_BROADCAST");
        return -1;
    }
    return 0;
}

// The source count is checked before any socket exists, so a bad list creates nothing.
int multicast_rcv_socket(const char *group, const char *local, const mcast_src_list *sources)
{
    if (!group || !local)
        return -1;
    if (sources && (sources->source_num < 0 || sources->source_num > MCAST_SRC_MAX)) {
        print_alarm();
        return -1;
    }
    struct in_addr group_addr;
    if (!parse_ipv4(group, &group_addr)) {
        say("Error,Invalid multicast_ip:%s \n", group);
        return -1;
    }
    sock_owner s(socket(AF_INET, SOCK_DGRAM, 0));
    if (s.fd < 0) {
        say("Error,Cann't create socket");
        return -1;
    }
    // The TTL of 8 bears only on datagrams sent from this socket.
    unsigned char ttl = 8;
    if (setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0) {
        debug_print("Error!setsockopt ttl error\n");
        return -1;
    }
    struct ip_mreq mreq;
    memset(&mreq, 0, sizeof mreq);
    mreq.imr_multiaddr = group_addr;
    // local picks the interface by its address; both the group and the interface must parse before
    // the join.
    if (!parse_ipv4(local, &mreq.imr_interface) ||
        setsockopt(s.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0) {
        say("Error!setsockopt IP_ADD_MEMBERSHIP");
        return -1;
    }
    for (int i = 0; sources && i < sources->source_num; i++) {
        // The field need not hold a terminator.
        char text[MCAST_ADDR_LEN + 1] = {};
        // Exactly 20 bytes go into the zeroed 21-byte buffer, so the text always ends with a
        // terminator.
        memcpy(text, sources->source_addr[i], MCAST_ADDR_LEN);
        struct ip_mreq_source ms;
        memset(&ms, 0, sizeof ms);
        ms.imr_multiaddr = group_addr;
        // Each source join uses the interface of the group join above.
        ms.imr_interface = mreq.imr_interface;
        if (!parse_ipv4(text, &ms.imr_sourceaddr)) {
            say("Error,Invalid multicast_ip:%s \n", text);
            return -1;
        }
        if (setsockopt(s.fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &ms, sizeof ms) < 0) {
            say("Error!setsockopt IP_ADD_SOURCE_MEMBERSHIP");
            return -1;
        }
    }
    return s.release();
}

// ----------------------------------------------------- network interfaces

int get_mac_addr(const char *ifname, unsigned char mac[6])
{
    struct ifreq ifr;
    if (!mac || !set_ifr_name(&ifr, ifname))
        return -1;
    sock_owner s(socket(AF_INET, SOCK_DGRAM, 0));
    if (s.fd < 0) {
        perror("socket");
        return -1;
    }
    // Returns the ioctl's 0 or -1; on failure mac keeps whatever it held.
    int r = ioctl(s.fd, SIOCGIFHWADDR, &ifr);
    if (r == 0)
        memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return r;
}

int set_mac_addr(const char *ifname, const unsigned char mac[6])
{
    struct ifreq ifr;
    if (!mac || !set_ifr_name(&ifr, ifname))
        return -1;
    sock_owner s(socket(AF_INET, SOCK_DGRAM, 0));
    if (s.fd < 0) {
        perror("socket");
        return -1;
    }
    // The new address is given as an Ethernet hardware address.
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
    int r = ioctl(s.fd, SIOCSIFHWADDR, &ifr);
    if (r < 0)
        perror("SIOCSIFHWADDR");
    return r;
}

int set_if_up(const char *ifname, int flag)
{
    struct ifreq ifr;
    if (!set_ifr_name(&ifr, ifname))
        return -1;
    sock_owner s(socket(AF_INET, SOCK_DGRAM, 0));
    if (s.fd < 0) {
        perror("socket");
        return -1;
    }
    // The current flags are read first so that only IFF_UP changes and every other flag is written
    // back as read.
    if (ioctl(s.fd, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    if (flag == 0)
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
    else if (flag == 1)
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    int r = ioctl(s.fd, SIOCSIFFLAGS, &ifr);
    if (r < 0)
        perror("SIOCSIFFLAGS");
    return r;
}

char *get_ip_addr(const char *ifname)
{
    // Shared by every call, so a second call overwrites the text the first returned.
    static char text[INET_ADDRSTRLEN];
    struct ifreq ifr;
    if (!set_ifr_name(&ifr, ifname))
        return nullptr;
    sock_owner s(socket(AF_INET, SOCK_DGRAM, 0));
    if (s.fd < 0)
        return nullptr;
    ifr.ifr_addr.sa_family = AF_INET;
    if (ioctl(s.fd, SIOCGIFADDR, &ifr) < 0)
        return nullptr;
    const struct sockaddr_in *a = reinterpret_cast<const struct sockaddr_in *>(&ifr.ifr_addr);
    if (!inet_ntop(AF_INET, &a->sin_addr, text, sizeof text))
        return nullptr;
    return text;
}

namespace {

// One address request (SIOCSIFADDR, SIOCSIFNETMASK, SIOCSIFBRDADDR); the
// text is parsed first so that a bad one leaves the interface as it was.
int set_if_address(const char *ifname, const char *text, unsigned long request, const char *socket_msg,
                   const char *ioctl_msg)
{
    // Both the name and the text are checked before a socket is opened, so bad input makes no
    // request.
    struct ifreq ifr;
    struct in_addr addr;
    if (!parse_ipv4(text, &addr) || !set_ifr_name(&ifr, ifname))
        return -1;
    sock_owner s(socket(AF_INET, SOCK_DGRAM, 0));
    if (s.fd < 0) {
        perror(socket_msg);
        return -1;
    }
    struct sockaddr_in *a = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr);
    a->sin_family = AF_INET;
    a->sin_addr = addr;
    if (ioctl(s.fd, request, &ifr) < 0) {
        perror(ioctl_msg);
        return -1;
    }
    return 0;
}

} // namespace

int set_ip_addr(const char *ifname, const char *addr)
{
    return set_if_address(ifname, addr, SIOCSIFADDR, "set ip failed:socket\n", "set ip failed:SIOCSIFADDR\n");
}

int set_netmask(const char *ifname, const char *mask)
{
    return set_if_address(ifname, mask, SIOCSIFNETMASK, "Socket", "ioctl");
}

int set_broadcast_addr(const char *ifname, const char *addr)
{
    return set_if_address(ifname, addr, SIOCSIFBRDADDR, "Socket", "ioctl");
}

// mac is zeroed first; a failure after some groups have been read leaves those groups filled and
// the rest zero.
int mac_str_to_bytes(const char *text, unsigned char mac[6])
{
    if (!mac)
        return 0;
    memset(mac, 0, 6);
    if (!text)
        return 0;
    const char *cur = text;
    for (int i = 0; i < 6; i++) {
        // One group: hex digits only, worth at most 0xFF.
        unsigned value = 0;
        int digits = 0;
        // Digits are read while the value stays at most 0xFF, so "0011" still gives 0x11, but
        // "123" stops at the third digit.
        while (isxdigit(static_cast<unsigned char>(*cur))) {
            value = value * 16 + static_cast<unsigned>(hex_char_to_int(*cur));
            if (value > 0xFF)
                return 0;
            digits++;
            cur++;
        }
        if (digits == 0)
            return 0;
        mac[i] = static_cast<unsigned char>(value);
        // Anything after the sixth group is ignored.
        if (i == 5)
            return 1;
        if (*cur == '\0')
            return 0;
        // "00-1b-2c-3d-4e-5f" parses as well as the colon form, but a string that ends after a
        // group, before the sixth, gives 0.
        cur++; // any one character separates
    }
    return 0;
}

char *mac_bytes_to_str(const unsigned char mac[6], char *buf)
{
    // 17 characters and the terminator fill the 18 bytes.
    snprintf(buf, 18, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return buf;
}
