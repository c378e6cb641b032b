// The ARP probe on the sandbox's veth pairs: what leaves eth0 is captured on
// eth0-peer, written as a pcap file and decoded by tshark; replies are
// injected from the peer. Runs only inside tools/sandbox --net.
#include "common/arpping.h"
#include "common/common.h"
#include "tests/support/hx_net.h"
#include "tests/support/hx_test.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Computed once at start-up; SetUp asserts it, so every test fails outside the sandbox.
const bool inside_sandbox =
    hx_test::require_sandbox("ARP tests use network interfaces: run them through tools/sandbox --net");

using hx_test::link_mac;
using hx_test::stdout_of;
using Peer = hx_test::ArpPeer;

// Frames as a pcap file (Ethernet link type).
std::string write_pcap(const std::string &path, const std::vector<std::string> &frames)
{
    std::string d;
    auto put32 = [&d](uint32_t v) { d.append(reinterpret_cast<const char *>(&v), 4); };
    auto put16 = [&d](uint16_t v) { d.append(reinterpret_cast<const char *>(&v), 2); };
    // The pcap global header: magic, version 2.4, zone and accuracy zero, snapshot length 65535,
    // link type 1.
    put32(0xa1b2c3d4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(1);
    for (const std::string &f : frames) {
        // Each record has zero timestamps, and its captured and original lengths are both the
        // frame size.
        put32(0);
        put32(0);
        put32(static_cast<uint32_t>(f.size()));
        put32(static_cast<uint32_t>(f.size()));
        d += f;
    }
    hx_test::write_file(path, d);
    return path;
}

uint32_t ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

class Arp : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(inside_sandbox);
        for (const char *dev : {"eth0", "vnet0"}) {
            stdout_of({"ip", "addr", "flush", "dev", dev});
            stdout_of({"ip", "link", "set", dev, "up"});
        }
        stdout_of({"ip", "addr", "add", "10.1.0.2/24", "dev", "eth0"});
        own_mac_ = link_mac("eth0");
        // 17 characters is the "xx:xx:xx:xx:xx:xx" form that tshark prints.
        ASSERT_EQ(own_mac_.size(), 17u);
        unsigned char m[6];
        ASSERT_EQ(get_mac_addr("eth0", m), 0);
        memcpy(mac_, m, 6);
    }

    std::string own_mac_;
    unsigned char mac_[6];
    hx_test::TempDir tmp_{"hx-arp-test"};
};

TEST_F(Arp, AnnouncementDecodedByTshark)
{
    Peer peer("eth0-peer");
    // With a time-out of 0 and nobody answering, the probe returns -1 but still sends its one
    // request, caught within 300 ms.
    EXPECT_EQ(arpping("eth0", "10.1.0.2", 0), -1);
    std::vector<std::string> frames = peer.frames(300);
    ASSERT_EQ(frames.size(), 1u) << "exactly one request leaves the interface";
    EXPECT_EQ(frames[0].size(), static_cast<size_t>(ARP_FRAME_LEN));
    std::string pcap = write_pcap(tmp_.file("arp.pcap"), frames);
    auto rows = hx_test::tshark_fields(pcap, {"eth.dst", "eth.src", "arp.hw.type", "arp.proto.type", "arp.hw.size",
                                              "arp.proto.size", "arp.opcode", "arp.src.hw_mac", "arp.src.proto_ipv4",
                                              "arp.dst.hw_mac", "arp.dst.proto_ipv4", "arp.isgratuitous"});
    ASSERT_EQ(rows.size(), 1u);
    std::vector<std::string> want = {"ff:ff:ff:ff:ff:ff", own_mac_, "1", "0x0800", "6", "4", "1", own_mac_,
                                     "10.1.0.2", "00:00:00:00:00:00", "10.1.0.2", "1"};
    EXPECT_EQ(rows[0], want);
    // The 42 bytes of Ethernet header and ARP body are followed by 18 bytes of zero padding.
    EXPECT_EQ(std::string(frames[0].data() + 42, 18), std::string(18, '\0')) << "zero padding";
}

TEST_F(Arp, NothingSentWithoutAddressOrForBadTarget)
{
    Peer eth0("eth0-peer"), vnet0("vnet0-peer");
    EXPECT_EQ(arpping("vnet0", "10.1.0.9", 0), -1) << "vnet0 has no IPv4 address";
    EXPECT_EQ(arpping("eth0", "255.255.255.255", 0), -1);
    EXPECT_EQ(arpping("eth0", "10.1.0", 0), -1);
    EXPECT_EQ(arpping("eth0", nullptr, 0), -1);
    EXPECT_EQ(arpping("eth9", "10.1.0.2", 0), -1) << "no such interface";
    // vnet0 gets a 200 ms window; eth0 needs only 50 ms more because the earlier calls have
    // already taken time.
    EXPECT_TRUE(vnet0.frames(200).empty());
    EXPECT_TRUE(eth0.frames(50).empty());
}

// A responder on the peer answers the first request with the given replies.
struct Reply {
    const char *sender_ip;
    bool to_own_mac;
    int op;
};

int probe_with_replies(const unsigned char own_mac[6], const std::vector<Reply> &replies, int timeout_ms)
{
    Peer peer("eth0-peer");
    std::atomic<bool> done{false};
    // The responder polls in 50 ms windows until it sees the request, answers once and returns;
    // done stops it when no request ever comes.
    std::thread responder([&] {
        while (!done) {
            std::vector<std::string> f = peer.frames(50);
            if (f.empty())
                continue;
            const unsigned char other[6] = {0x02, 0, 0, 0, 0, 0x99};
            for (const Reply &r : replies) {
                unsigned char frame[ARP_FRAME_LEN];
                make_arp_frame(r.op, ip("10.1.0.2"), r.to_own_mac ? own_mac : other, ip(r.sender_ip), other, frame);
                // The first six bytes (the Ethernet destination) are set as well, so a reply can
                // be sent to a MAC other than eth0's.
                memcpy(frame, r.to_own_mac ? own_mac : other, 6);
                peer.send(frame, sizeof frame);
            }
            return;
        }
    });
    int result = arpping("eth0", "10.1.0.7", timeout_ms);
    // done is set only after arpping returns, so a responder still waiting for a frame exits on
    // its next poll.
    done = true;
    responder.join();
    return result;
}

TEST_F(Arp, MatchingReplyEndsTheWait)
{
    struct Case {
        const char *name;
        std::vector<Reply> replies;
        int expected;
    } cases[] = {
        {"reply from the probed address to our MAC", {{"10.1.0.7", true, ARP_OP_REPLY}}, 0},
        {"other sender, other MAC, a request, then the match",
         {{"10.1.0.8", true, ARP_OP_REPLY}, {"10.1.0.7", false, ARP_OP_REPLY}, {"10.1.0.7", true, ARP_OP_REQUEST},
          {"10.1.0.7", true, ARP_OP_REPLY}},
         0},
        {"only replies that do not match", {{"10.1.0.8", true, ARP_OP_REPLY}, {"10.1.0.7", false, ARP_OP_REPLY}}, -1},
    };
    for (const Case &c : cases) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(probe_with_replies(mac_, c.replies, 1000), c.expected) << c.name;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // A failing case must wait out most of the 1000 ms time-out: at least 900 ms.
        if (c.expected < 0) {
            EXPECT_GE(ms.count(), 900) << c.name << ": the wait goes on to the timeout";
        }
    }
}

} // namespace
