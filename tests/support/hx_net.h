// Network helpers of the tests that run inside the sandbox: the wait for a
// daemon's port, an interface's MAC address as ip(8) shows it, and a packet
// socket on one interface that sees and sends its ARP frames.
#pragma once

#include "tests/support/hx_test.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace hx_test {

// True once 127.0.0.1:port accepts a TCP connection (closed at once),
// trying up to `tries` times every step_us.
inline bool wait_for_port(int port, int tries, int step_us)
{
    for (int i = 0; i < tries; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int r = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::close(s);
        if (r == 0)
            return true;
        usleep(static_cast<useconds_t>(step_us));
    }
    return false;
}

// "xx:xx:xx:xx:xx:xx" of a device, "" when it has none.
inline std::string link_mac(const char *dev)
{
    std::string s = stdout_of({"ip", "link", "show", dev});
    size_t a = s.find("link/ether ");
    return a == std::string::npos ? "" : s.substr(a + 11, 17);
}

class ArpPeer {
public:
    explicit ArpPeer(const char *dev)
    {
        fd_ = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP));
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(ETH_P_ARP);
        a.sll_ifindex = static_cast<int>(if_nametoindex(dev));
        ifindex_ = a.sll_ifindex;
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    ~ArpPeer() { ::close(fd_); }
    ArpPeer(const ArpPeer &) = delete;
    ArpPeer &operator=(const ArpPeer &) = delete;

    // Frames that arrive within ms.
    std::vector<std::string> frames(int ms)
    {
        std::vector<std::string> out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0 || !receive(left, &out))
                break;
        }
        return out;
    }

    // Frames up to the first ms without one.
    std::vector<std::string> frames_until_quiet(int ms)
    {
        std::vector<std::string> out;
        while (receive(ms, &out)) {
        }
        return out;
    }

    // Sends a frame to the broadcast address.
    void send(const unsigned char *frame, size_t len)
    {
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_ifindex = ifindex_;
        a.sll_halen = 6;
        memset(a.sll_addr, 0xff, 6);
        sendto(fd_, frame, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }

private:
    // Waits up to ms for one frame; false when none came.
    bool receive(int ms, std::vector<std::string> *out)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return false;
        char buf[2048];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0)
            out->emplace_back(buf, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    int ifindex_ = 0;
};

} // namespace hx_test
