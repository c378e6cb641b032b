// The periodic job on a test clock: its ARP announcements seen on the veth
// peers, the hardware report's delay, the signals, the connection report
// and the EIT-file callback. Runs inside tools/sandbox --net.
#include "halyx/halyx_private.h"

#include "common/arpping.h"
#include "common/common.h"
#include "device/shm_state.h"
#include "emu/emu_inproc.h"
#include "emu/emu_model.h"
#include "device/fpga_dev.h"
#include "snmp/SNMP_util.h"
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

#include <cstring>
#include <string>
#include <vector>

namespace {

const bool inside_sandbox =
    hx_test::require_sandbox("these tests use network interfaces: run them through tools/sandbox --net");

// The job reads time through test_clock once it is installed, so setting g_now drives it; the test
// names treat the values as seconds.
int64_t g_now = 0;
int64_t test_clock() { return g_now; }

std::vector<std::string> g_events;
// Each notification is stored as "event text code" so that a test can compare the whole sequence
// at once.
int record_event(int event, const char *text, int code)
{
    g_events.push_back(std::to_string(event) + " " + (text ? text : "") + " " + std::to_string(code));
    return 0;
}

// Gratuitous requests (sender address = target address) seen on a device
// up to the first ms without a frame, as "sender" texts.
std::vector<std::string> announced(hx_test::ArpPeer &peer, int ms)
{
    std::vector<std::string> out;
    for (const std::string &f : peer.frames_until_quiet(ms)) {
        const unsigned char *b = reinterpret_cast<const unsigned char *>(f.data());
        // A frame is a 14-byte Ethernet header plus a 28-byte ARP body, 42 bytes in all. Byte 21
        // is the low byte of the ARP opcode. The sender's IPv4 address starts at byte 28 and the
        // target's at byte 38, and equal addresses mark a gratuitous request.
        if (f.size() < 42 || b[21] != ARP_OP_REQUEST || memcmp(b + 28, b + 38, 4) != 0)
            continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, b + 28, text, sizeof text);
        out.push_back(text);
    }
    return out;
}

class Private : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(inside_sandbox);
        hx_test::run_stdout({"ip", "addr", "flush", "dev", "eth0"});
        hx_test::run_stdout({"ip", "addr", "flush", "dev", "vnet0"});
        hx_test::run_stdout({"ip", "link", "set", "eth0", "up"});
        hx_test::run_stdout({"ip", "link", "set", "vnet0", "up"});
        hx_test::run_stdout({"ip", "addr", "add", "10.2.0.2/24", "dev", "eth0"});
        hx_test::run_stdout({"ip", "addr", "add", "10.3.0.2/24", "dev", "vnet0"});
        halyx_private_set_clock(test_clock);
        // Resetting the job's state makes each test's first pass count as the first one.
        halyx_private_reset();
        g_now = 1000;
        ctx_ = halyx_handler_new();
        g_events.clear();
        SNMP_set_event_notifier(record_event);
    }
    // TearDown removes the notifier and restores the real clock by passing nullptr. It also clears
    // both signal flags, so a raised signal cannot end a later test's pass.
    void TearDown() override
    {
        SNMP_clear_event_notifier();
        halyx_private_set_clock(nullptr);
        free_halyx_handler(ctx_);
        sigterm_caught = 0;
        sigint_caught = 0;
    }
    int pass(int64_t t)
    {
        g_now = t;
        // Sets the clock to t, then runs one pass of the periodic job.
        return halyx_private_work(ctx_, nullptr);
    }
    halyx_handler *ctx_ = nullptr;
};

TEST_F(Private, AnnouncesOwnAddressesFirstPassThenEvery15To19Seconds)
{
    hx_test::ArpPeer eth0("eth0-peer"), vnet0("vnet0-peer");
    EXPECT_EQ(pass(1000), 0);
    // The first device gets 200 ms to go quiet. By then the second device's frames are already
    // queued, so 50 ms is enough for it.
    EXPECT_EQ(announced(eth0, 200), std::vector<std::string>{"10.2.0.2"}) << "first pass";
    EXPECT_EQ(announced(vnet0, 50), std::vector<std::string>{"10.3.0.2"});
    for (int64_t t : {1001, 1010, 1015})
        pass(t);
    EXPECT_TRUE(announced(eth0, 100).empty()) << "not within 15 seconds";
    pass(1020);
    EXPECT_EQ(announced(eth0, 200), std::vector<std::string>{"10.2.0.2"}) << "after more than 19 seconds";
    EXPECT_EQ(announced(vnet0, 50), std::vector<std::string>{"10.3.0.2"});

    // An interface without an IPv4 address is skipped; the other goes on.
    hx_test::run_stdout({"ip", "addr", "flush", "dev", "vnet0"});
    // With vnet0's address flushed, eth0 is still announced.
    pass(1040);
    EXPECT_EQ(announced(eth0, 200), std::vector<std::string>{"10.2.0.2"});
    EXPECT_TRUE(announced(vnet0, 50).empty());
}

TEST_F(Private, SignalsEndTheLoopThroughTheJob)
{
    ASSERT_EQ(install_signal_handlers(), 0);
    struct Case {
        int sig;
        const char *line;
    } cases[] = {{SIGINT, "catch signal Ctrl + C\n"}, {SIGTERM, "catch signal termination!\n"}};
    // Each case clears the flags and exit_flag and checks that a pass returns 0. It then raises
    // the signal and captures the handler's line. The handler leaves exit_flag alone, and only the
    // next pass returns -1 and sets exit_flag to -1.
    for (const Case &c : cases) {
        sigterm_caught = 0;
        sigint_caught = 0;
        ctx_->exit_flag = 0;
        EXPECT_EQ(pass(g_now + 1), 0);
        std::string out = hx_test::capture_stdout([&] { raise(c.sig); }, false);
        EXPECT_EQ(out, c.line) << "written whatever the verbose flag";
        EXPECT_EQ(ctx_->exit_flag, 0) << "the handler only sets its flag";
        EXPECT_EQ(pass(g_now + 1), -1);
        EXPECT_EQ(ctx_->exit_flag, -1);
    }
    // Default handling is restored so later tests are not stopped by leftover handlers.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
}

TEST_F(Private, HardwareReportAboutThreeSecondsAfterConnect)
{
    emu_model *m = emu_model_new();
    // Internal id 0.5, TS over IP output and TS input, 0 output, 8 input and
    // 2 multiplexer ports.
    emu_model_set_hw_info(m, 0x13009005);
    ASSERT_EQ(emu_inproc_open(m), 0);
    const std::string report = "----HARDWARE INFOMATION:------\n--Internal ID:0.5\n--TS/IP output:YES\n"
                               "--TS/IP input:NO\n--TS output:NO\n--TS input:YES\n--DVB Scrambler singal:NO\n"
                               "--DVB Scrambler mulit:NO\n--FEC Support:NO\n--Output_port_Number:0\n"
                               "--Input_port_Number:8\n--Mux_port_Number:2\n---------------------------------\n";
    // Runs one pass at time t and returns what that pass printed.
    auto at = [&](int64_t t) { return hx_test::capture_stdout([&] { pass(t); }); };
    pass(1000);
    g_now = 2000;
    report_ui_connection("192.168.1.5", 0);
    // Connect and disconnect at 2000 both arm the report. A pass at 2003 stays silent, 2004 prints
    // it, and 2010 prints nothing more.
    report_ui_connection("192.168.1.5", 1);
    EXPECT_EQ(at(2003), "") << "not within 3 seconds";
    EXPECT_EQ(at(2004), report) << "printed even though the client left";
    EXPECT_EQ(at(2010), "") << "once";
    g_now = 3000;
    // Arming again at 3002 moves the deadline to 3005, so the pass at 3004 is silent and the pass
    // at 3006 prints.
    show_hardware_info(1);
    g_now = 3002;
    show_hardware_info(1);
    EXPECT_EQ(at(3004), "") << "re-arming restarts the 3 seconds";
    EXPECT_EQ(at(3006), report);
    EXPECT_EQ(hx_test::capture_stdout([&] { show_hardware_info(1); pass(3010); }, false), "") << "only when verbose";
    // One event per connection report: event 0 for connect and 1 for disconnect, both with code
    // -1.
    EXPECT_EQ(g_events, (std::vector<std::string>{"0 IP 192.168.1.5 connect management UI -1",
                                                  "1 IP 192.168.1.5 disconnect management UI -1"}));
    // The device is closed before the model it was opened on is freed.
    close_fpga_dev();
    emu_model_free(m);
}

TEST_F(Private, DdrOutputBitrateWithItsRunningMean)
{
    emu_model *m = emu_model_new();
    ASSERT_EQ(emu_inproc_open(m), 0);
    auto set = [&](int word, int v) {
        std::string out;
        ASSERT_EQ(emu_model_ctl(m, {"set-word", "bitrate[" + std::to_string(word) + "]", std::to_string(v)}, &out), 0)
            << out;
    };
    // DDR output 2 is entry 7: words 14 (real) and 15 (valid), in units of 7/4.
    set(14, 4000);
    set(15, 4400);
    // With units of 7/4, word 14 = 4000 gives real 7000 and word 15 = 4400 gives valid 7700.
    // Output index 1 is printed as port 2.
    EXPECT_EQ(hx_test::capture_stdout([] { EXPECT_EQ(show_ddr_out_bitrate(1), 0); }),
              "<bitrate port=\"2\" valid=\"7700\" real=\"7000\"/>\n"
              "average valid=7700 real=7000 over 1 samples\n");
    set(14, 0);
    set(15, 1000);
    // 0 and 1000 give real 0 and valid 1750. The running means become (7000+0)/2 = 3500 and
    // (7700+1750)/2 = 4725 over 2 samples.
    EXPECT_EQ(hx_test::capture_stdout([] { EXPECT_EQ(show_ddr_out_bitrate(1), 0); }),
              "<bitrate port=\"2\" valid=\"1750\" real=\"0\"/>\n"
              "average valid=4725 real=3500 over 2 samples\n");
    EXPECT_EQ(hx_test::capture_stdout([] { EXPECT_EQ(show_ddr_out_bitrate(0), 0); }),
              "<bitrate port=\"1\" valid=\"0\" real=\"0\"/>\n"
              "average valid=0 real=0 over 1 samples\n")
        << "each output has its own mean";
    EXPECT_EQ(hx_test::capture_stdout([] { show_ddr_out_bitrate(2); }, false), "") << "only when verbose";
    // Only indices 0 to 2 are accepted; 3 and -1 give -1.
    EXPECT_EQ(show_ddr_out_bitrate(3), -1);
    EXPECT_EQ(show_ddr_out_bitrate(-1), -1);
    close_fpga_dev();
    emu_model_free(m);
}

TEST_F(Private, EitFileCallbackRaisesThePortsFlag)
{
    // Shared memory is created and attached before the callback runs, and is detached before it is
    // deleted.
    ASSERT_EQ(create_shm(), 0);
    ASSERT_EQ(attach_shm(), 0);
    EXPECT_EQ(ctreate_eit_ts_file("/home/httpd/run/eit_ts_outport_1.ts", 1), 0);
    EXPECT_STREQ(get_eit_ts_path(1), "/home/httpd/run/eit_ts_outport_1.ts");
    // Port 1's flag reads 1 once and is cleared by the read. Port 0's flag was never raised.
    EXPECT_EQ(get_and_clear_eit_ts_flag(1), 1);
    EXPECT_EQ(get_and_clear_eit_ts_flag(0), 0);
    report_ui_connection("10.0.0.1", 0);
    // A report with second argument 0 sets the connected state, and one with 1 clears it.
    EXPECT_EQ(get_ui_connected(), 1);
    report_ui_connection("10.0.0.1", 1);
    EXPECT_EQ(get_ui_connected(), 0);
    detach_shm();
    delete_shm();
}

} // namespace
