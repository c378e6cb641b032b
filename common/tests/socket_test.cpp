// TCP and UDP sockets on loopback and ephemeral ports, and the MAC texts.
#include "common/common.h"
#include "tests/support/hx_test.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using hx_test::open_fd_count;

// Asks getsockname for the port the kernel gave a bound socket; the call's result is not checked,
// so if it fails the zeroed address gives port 0.
uint16_t local_port(int fd)
{
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// A plain socket on an ephemeral loopback port, without SO_REUSEADDR.
int plain_bound(int type, uint16_t *port)
{
    // Port 0 in the zeroed address lets the kernel pick a free port, and no SO_REUSEADDR is set,
    // so later binds to the same port fail while this socket stays open.
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    // Only stream sockets listen; a UDP socket holds its port just by being bound.
    if (type == SOCK_STREAM)
        listen(fd, 1);
    *port = local_port(fd);
    return fd;
}

// The library's diagnostics print only while verbose_flag is set, so verbose is on for the call to
// f and off again afterwards, which keeps later tests quiet.
std::string verbose_stdout(const std::function<void()> &f)
{
    verbose_on();
    testing::internal::CaptureStdout();
    f();
    std::string out = testing::internal::GetCapturedStdout();
    verbose_off();
    return out;
}

// Checks that tcp_server_socket sets SO_REUSEADDR and 2-second receive and send timeouts, then
// accepts one client started through nc and one made by tcp_client_socket.
TEST(TcpSockets, ServerAcceptsARealClient)
{
    int srv = tcp_server_socket(0);
    ASSERT_GE(srv, 0);
    uint16_t port = local_port(srv);
    ASSERT_NE(port, 0);

    int on = 0;
    socklen_t len = sizeof on;
    getsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &on, &len);
    EXPECT_NE(on, 0);
    timeval tv = {};
    len = sizeof tv;
    getsockopt(srv, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 2);
    len = sizeof tv;
    getsockopt(srv, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 2);

    // The client side through the system's nc, talking to our server.
    std::string cmd = "printf 'ping' | nc -q 1 127.0.0.1 " + std::to_string(port) + " >/dev/null 2>&1 &";
    // The trailing & makes system return once the shell has put nc in the background, so status 0
    // only says the shell ran; sel_ms_readable then waits up to 5000 ms for the connection.
    ASSERT_EQ(system(cmd.c_str()), 0);
    ASSERT_EQ(sel_ms_readable(5000, srv), 1);
    int conn = accept(srv, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    char buf[8] = {};
    // MSG_WAITALL asks for 8 bytes, but nc -q 1 closes the connection one second after its input
    // ends, so recv returns the 4 bytes sent; the zeroed 8-byte buffer keeps them NUL-terminated
    // for EXPECT_STREQ.
    ASSERT_EQ(recv(conn, buf, sizeof buf, MSG_WAITALL), 4);
    EXPECT_STREQ(buf, "ping");
    close(conn);

    // The connect has finished when tcp_client_socket returns, so the connection is already queued
    // when accept runs.
    int cli = tcp_client_socket(port, "127.0.0.1");
    ASSERT_GE(cli, 0);
    conn = accept(srv, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(send(cli, "pong", 4, 0), 4);
    EXPECT_EQ(recv(conn, buf, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    close(conn);
    close(cli);
    close(srv);
}

TEST(TcpSockets, FailuresCloseTheirSocket)
{
    uint16_t port = 0;
    // holder keeps the port bound, so tcp_server_socket on that port must fail at bind, and the
    // count of open descriptors before and after shows the failed call closed its own socket.
    int holder = plain_bound(SOCK_STREAM, &port);
    ASSERT_GE(holder, 0);
    int before = open_fd_count();
    std::string out = verbose_stdout([&] { EXPECT_EQ(tcp_server_socket(port), -1); });
    EXPECT_EQ(out, "Bind port :" + std::to_string(port) + " error!\n");
    EXPECT_EQ(open_fd_count(), before);

    // Nothing listens on a port that was just released.
    int gone = tcp_server_socket(0);
    uint16_t free_port = local_port(gone);
    close(gone);
    out = verbose_stdout([&] { EXPECT_EQ(tcp_client_socket(free_port, "127.0.0.1"), -1); });
    EXPECT_EQ(out, "Unable to connect the server :127.0.0.1 at port:" + std::to_string(free_port) + "!\n");
    // Bad address text and a null address must also give -1 without leaving a descriptor open; the
    // count check below covers them too.
    EXPECT_EQ(tcp_client_socket(free_port, "not an address"), -1);
    EXPECT_EQ(tcp_client_socket(free_port, nullptr), -1);
    EXPECT_EQ(open_fd_count(), before);
    close(holder);
}

// Sends a datagram from udp_socket to udp_server_socket over loopback, then binds the same port
// again while srv still holds it and expects a failure message whose prefix differs from the TCP
// one.
TEST(UdpSockets, ServerReceivesAndConflictsFail)
{
    int srv = udp_server_socket(0);
    ASSERT_GE(srv, 0);
    uint16_t port = local_port(srv);
    int tx = udp_socket();
    ASSERT_GE(tx, 0);
    EXPECT_EQ(set_so_broadcast(tx), 0);
    int on = 0;
    socklen_t len = sizeof on;
    getsockopt(tx, SOL_SOCKET, SO_BROADCAST, &on, &len);
    EXPECT_NE(on, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(tx, "trap", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 4);
    ASSERT_EQ(sel_ms_readable(5000, srv), 1);
    char buf[8] = {};
    EXPECT_EQ(recv(srv, buf, sizeof buf, 0), 4);
    EXPECT_STREQ(buf, "trap");

    int before = open_fd_count();
    std::string out = verbose_stdout([&] { EXPECT_EQ(udp_server_socket(port), -1); });
    EXPECT_EQ(out, "##################Bind port :" + std::to_string(port) + " error!\n");
    EXPECT_EQ(open_fd_count(), before);
    // On an invalid descriptor set_so_broadcast reports failure as -1.
    EXPECT_EQ(set_so_broadcast(-1), -1);
    close(tx);
    close(srv);
}

TEST(MacText, ParseAndFormat)
{
    struct Case {
        const char *text;
        int want;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"00:1A:2b:3C:4d:5E", 1, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"00-1a-2b-3c-4d-5e", 1, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"0:1:2:3:4:5", 1, {0, 1, 2, 3, 4, 5}},
        {"11:22:33:44:55:66:77", 1, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
        {"11:22:33:44:55", 0, {0x11, 0x22, 0x33, 0x44, 0x55, 0}},
        {"11:22:33:44:55:", 0, {0x11, 0x22, 0x33, 0x44, 0x55, 0}},
        {"112233445566", 0, {0, 0, 0, 0, 0, 0}},
        {"11:100:33:44:55:66", 0, {0x11, 0, 0, 0, 0, 0}},
        {"11::33:44:55:66", 0, {0x11, 0, 0, 0, 0, 0}},
        {"", 0, {0, 0, 0, 0, 0, 0}},
    };
    // mac is filled with 0xEE first, so any byte the parser did not set would show; the table
    // expects all six bytes zeroed, fields written in order up to the first bad one, and 1 only
    // when six fields parse, e.g. "11:100:33:44:55:66" keeps 0x11 and returns 0, and a seventh
    // field is ignored.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char mac[6];
        memset(mac, 0xEE, sizeof mac);
        EXPECT_EQ(mac_str_to_bytes(c.text, mac), c.want);
        EXPECT_EQ(std::vector<unsigned char>(mac, mac + 6), c.bytes);
    }
    const unsigned char mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    char buf[18];
    // Filling buf with 'x' makes EXPECT_STREQ prove the terminating NUL was written: 17 characters
    // plus NUL need all 18 bytes.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(mac_bytes_to_str(mac, buf), buf);
    EXPECT_STREQ(buf, "00:1A:2B:3C:4D:5E");
}

} // namespace
