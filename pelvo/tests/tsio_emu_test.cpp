// The transport-stream reader against the FPGA emulator's socket (in the sandbox), with
// an ASI and an IP input fed from files: filters, time-out, FIFO drops.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "emu/tests/scan_fixture.h"
#include "pelvo/tsio.h"
#include "pelvo/tests/pelvo_test_util.h"

namespace {

std::string bin(const char *name) { return hx_test::build_dir() + "/bin/" + name; }

// Holds copies of the packets the callback receives; the read stops once `want` copies are held.
struct seen {
    std::vector<ts_packet> packets;
    size_t want = 1;
    int stall_ms = 0;   // the first call waits this long, as a slow consumer
};

// Runs once per delivered packet: copies its 188 bytes and returns 2 once `want` packets are held
// (the read then gives TSIO_DONE), else 0 to go on. With want 4 it returns 0, 0, 0, 2.
int collect(tsio_handle *h, void *data)
{
    auto *s = static_cast<seen *>(data);
    if (s->packets.empty() && s->stall_ms)
        usleep(static_cast<useconds_t>(s->stall_ms) * 1000);
    s->packets.emplace_back(tsio_packet(h), tsio_packet(h) + 188);
    return s->packets.size() >= s->want ? 2 : 0;
}

class TsioEmu : public ::testing::Test {
protected:
    // Suite-wide statics: one emulator process and one open device serve every test, so the tests
    // share its looping inputs.
    static inline pid_t emu = -1;
    static inline std::string sock = "/home/httpd/run/pelvo-emu.sock";
    static inline scan_fixture fx;

    static void SetUpTestSuite()
    {
        ASSERT_NE(getenv("HX_SANDBOX"), nullptr) << "runs in tools/sandbox";
        std::string ts = "/home/httpd/run/scan_in.ts";
        ASSERT_TRUE(ts_write(ts, fx.all));
        fflush(nullptr);
        // Flushing before fork keeps buffered output from being written twice, once by each
        // process.
        emu = fork();
        if (emu == 0) {
            // ASI input 1 and IP input 0 both loop the same fixture file.
            execl(bin("fpga_emu").c_str(), "fpga_emu", "--socket", sock.c_str(), "--asi-in",
                  ("1=" + ts + ":loop:rate=1000000000").c_str(), "--ip-in", ("0=" + ts + ":loop:rate=0").c_str(),
                  nullptr);
            // Reached only if exec fails; _exit skips the parent's exit handlers inside the child.
            _exit(127);
        }
        struct stat st;
        // Waits up to 1000 × 5 ms = 5 s for the emulator to create its socket; if it never does,
        // the open below fails the suite.
        for (int i = 0; i < 1000 && stat(sock.c_str(), &st) != 0; i++)
            usleep(5000);
        // Closing first drops any device left open, so the open targets this emulator's socket.
        close_fpga_dev();
        ASSERT_EQ(open_fpga_dev(sock.c_str()), 0);
    }
    static void TearDownTestSuite()
    {
        close_fpga_dev();
        if (emu > 0) {
            kill(emu, SIGTERM);
            waitpid(emu, nullptr, 0);
        }
    }
    // The callback is registered for this read alone and removed after, so no later read on the
    // handle calls into a stale `seen`.
    int read(tsio_handle *h, seen *s, int channel, int pid, int timeout_ms)
    {
        tsio_register_callback(h, collect, s);
        int r = tsio_read(h, channel, pid, timeout_ms);
        tsio_unregister_callback(h);
        return r;
    }
};

TEST_F(TsioEmu, AsiInputThroughTheSectionFilter)
{
    ASSERT_EQ(fpga_set_scan_source(0, 0, 1), 0);
    tsio_handle *h = tsio_new("tsio_sdt_handler");
    seen s;
    s.want = 4;
    tsio_set_section_filter(h, 0x46, 0, 1, 0);
    EXPECT_EQ(read(h, &s, 1, 0x11, 3000), TSIO_DONE);
    EXPECT_EQ(s.packets, (std::vector<ts_packet>(4, fx.sdt_other[0])));
    seen b;
    tsio_set_section_filter(h, 0x4A, 5, 1, 1);
    EXPECT_EQ(read(h, &b, 1, 0x11, 3000), TSIO_DONE);
    EXPECT_EQ(b.packets, fx.bat);
    tsio_delete(h);
}

TEST_F(TsioEmu, IpInputAndTimeOut)
{
    ASSERT_EQ(fpga_set_scan_source(0, 0, 8), 0);
    tsio_handle *h = tsio_new("tsio_pat_handler");
    seen s;
    EXPECT_EQ(read(h, &s, 8, 0, 3000), TSIO_DONE);
    EXPECT_EQ(s.packets, fx.pat);
    seen none;
    auto t0 = std::chrono::steady_clock::now();
    // The read must give up only after its time-out: at least 295 ms (5 ms slack on 300) and well
    // below 3000 ms.
    EXPECT_EQ(read(h, &none, 8, 0x20, 300), TSIO_TIMEOUT);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 295);
    EXPECT_LT(ms, 3000);
    EXPECT_TRUE(none.packets.empty());
    tsio_delete(h);
}

// A consumer that stalls lets the channel's FIFO overflow: the next unit carries the
// count, the reader reports it and still uses the unit.
TEST_F(TsioEmu, FifoDropsAreReported)
{
    ASSERT_EQ(fpga_set_scan_source(0, 0, 1), 0);
    tsio_handle *h = tsio_new("tsio_sdt_handler");
    seen s;
    s.want = 1100;
    // A 50 ms pause before the first copy lets the input outrun the reader, yet all 1100 packets
    // must still arrive.
    s.stall_ms = 50;
    testing::internal::CaptureStdout();
    EXPECT_EQ(read(h, &s, 1, 0x11, 5000), TSIO_DONE);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("--tsio TS-FIFO drop "), std::string::npos) << out;
    EXPECT_NE(out.find(" package for PID:17(0x11)\n"), std::string::npos) << out;
    EXPECT_EQ(s.packets.size(), 1100u);
    tsio_delete(h);
}

}  // namespace
