// The transport-stream reader against files and against the FPGA model in process: PID
// and section filters, the callback protocol, time-outs, FIFO drops and bad sync bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "emu/emu_inproc.h"
#include "emu/emu_model.h"
#include "emu/tests/scan_fixture.h"
#include "pelvo/tsio.h"
#include "pelvo/tests/pelvo_test_util.h"

using namespace pelvo_test;

namespace {

// What the packet callback saw, and what it answers.
struct collector {
    std::vector<ts_packet> packets;
    size_t done_after = 0;   // answer 2 after this many packets (0: never)
    int answer = 0;          // otherwise
};

// The packet callback given to every reader: it copies the 188 bytes at tsio_packet(h) before
// returning, because the handle's unit is overwritten by the next read. It returns 2 (read done)
// once the count reaches done_after, so done_after 1 ends the read at the first delivered packet;
// otherwise it returns answer.
int collect(tsio_handle *h, void *data)
{
    auto *c = static_cast<collector *>(data);
    c->packets.emplace_back(tsio_packet(h), tsio_packet(h) + 188);
    if (c->done_after && c->packets.size() >= c->done_after)
        return 2;
    return c->answer;
}

// Owns one handle with collect already registered on its own collector, so a second
// tsio_register_callback on it fails until tsio_unregister_callback.
struct reader {
    tsio_handle *h;
    collector c;
    explicit reader(const char *name = "tsio_test_handler") : h(tsio_new(name))
    {
        tsio_register_callback(h, collect, &c);
    }
    ~reader() { tsio_delete(h); }
    // tsio_read takes the file path when a file is bound and the FPGA path otherwise.
    int read(int channel, int pid, int timeout_ms) { return tsio_read(h, channel, pid, timeout_ms); }
};

// Whole milliseconds since t0 on the steady clock, truncated, which is why the time-out checks
// below allow 5 ms under the limit.
int64_t ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Builds a 188-byte packet: sync 0x47, PUSI as 0x40 of byte 1, the PID in the low 13 bits of bytes
// 1-2, adaptation_field_control in bits 4-5 of byte 3, continuity counter 0. The payload (at most
// 184 bytes) is copied from byte 4 and the rest stays 0xFF. For example, packet(0x12, true, 1,
// ...) starts 47 40 12 10.
ts_packet packet(int pid, bool pusi, int afc, const bytes &payload)
{
    ts_packet p(188, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((pusi ? 0x40 : 0) | pid >> 8);
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>(afc << 4);
    std::copy(payload.begin(), payload.end(), p.begin() + 4);
    return p;
}

}  // namespace

TEST(TsioHandle, RegistrationAndBinding)
{
    reader r("tsio_pat_handler");
    testing::internal::CaptureStdout();
    // Fails because the reader's constructor has registered collect already.
    EXPECT_EQ(tsio_register_callback(r.h, collect, &r.c), -1);
    EXPECT_EQ(tsio_bind_file(r.h, nullptr), -1);
    EXPECT_EQ(tsio_bind_file(r.h, "/a"), 0);
    // A second bind replaces the first with a message but still returns 0.
    EXPECT_EQ(tsio_bind_file(r.h, "/b"), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("tsio_pat_handler:callback function has exited,please unregister first.\n"), std::string::npos);
    EXPECT_NE(out.find("tsio_pat_handler Error:bind file should not be NULL.\n"), std::string::npos);
    EXPECT_NE(out.find("tsio_pat_handler Error:bind already,please unbind first.\n"), std::string::npos);
    EXPECT_STREQ(r.h->bound_file, "/b");
    tsio_unbind_file(r.h);
    EXPECT_EQ(r.h->bound_file, nullptr);
    tsio_unregister_callback(r.h);
    EXPECT_EQ(tsio_register_callback(r.h, collect, &r.c), 0);
    // The default poll sleep set by tsio_new.
    EXPECT_EQ(r.h->sleep_ms, 10);

    // Both enables set bits 24 and 25, hence 3u << 24.
    tsio_set_section_filter(r.h, 0x4A, 0x1234, 1, 1);
    EXPECT_EQ(tsio_section_filter_word(r.h), 0x4Au | 0x1234u << 8 | 3u << 24);
    // With the extension disabled only bit 24 is set, and the extension field is 0 as given.
    tsio_set_section_filter(r.h, 0x42, 0, 1, 0);
    EXPECT_EQ(tsio_section_filter_word(r.h), 0x42u | 1u << 24);
    tsio_handle *unnamed = tsio_new(nullptr);
    EXPECT_EQ(unnamed->name, nullptr);
    tsio_delete(unnamed);
}

class TsioFile : public ::testing::Test {
protected:
    hx_test::TempDir dir{"pelvo-tsio"};
    scan_fixture fx;
    // Writes the packets as one stream in the temporary directory and returns the path even when
    // the write failed, so the failed EXPECT is the report.
    std::string file(const std::vector<ts_packet> &packets, const std::string &name = "in.ts")
    {
        std::string path = dir.file(name);
        EXPECT_TRUE(ts_write(path, packets));
        return path;
    }
};

TEST_F(TsioFile, PidAndSectionFilters)
{
    std::string path = file(fx.all);
    struct {
        const char *name;
        int pid, tid, ext, tid_on, ext_on;
        std::vector<ts_packet> want;
    } cases[] = {
        {"PAT, no filter", 0, 0, 0, 0, 0, fx.pat},
        {"SDT actual", 0x11, 0x42, 0, 1, 0, fx.sdt},
        {"BAT of bouquet 5", 0x11, 0x4A, 5, 1, 1, fx.bat},
        {"BAT of bouquet 6", 0x11, 0x4A, 6, 1, 1, {}},
        {"SDT other", 0x11, 0x46, 0, 1, 0, fx.sdt_other},
        {"every section of PID 0x11", 0x11, 0, 0, 0, 0,
         [&] {
             std::vector<ts_packet> v = fx.sdt;
             ts_append(v, fx.bat);
             ts_append(v, fx.sdt_other);
             return v;
         }()},
    };
    // A fresh reader per case gives an empty collector and a handle with nothing bound.
    for (const auto &c : cases) {
        reader r;
        tsio_set_section_filter(r.h, static_cast<uint8_t>(c.tid), static_cast<uint16_t>(c.ext), c.tid_on, c.ext_on);
        tsio_bind_file(r.h, path.c_str());
        // With time-out 0 the whole file is read, and running out of packets ends the read with
        // TSIO_ABORT rather than TSIO_DONE.
        EXPECT_EQ(r.read(3, c.pid, 0), TSIO_ABORT) << c.name;   // the end of the file
        EXPECT_EQ(r.c.packets, c.want) << c.name;
        // A file read still records the channel and PID in the handle.
        EXPECT_EQ(r.h->channel, 3);
        EXPECT_EQ(r.h->pid, c.pid);
    }
}

TEST_F(TsioFile, CallbackEndsTheRead)
{
    std::string path = file(fx.all);
    reader r;
    r.c.done_after = 1;
    tsio_bind_file(r.h, path.c_str());
    // The first SDT, BAT or SDT-other packet on PID 0x11 ends the read with answer 2.
    EXPECT_EQ(r.read(0, 0x11, 0), TSIO_DONE);
    EXPECT_EQ(r.c.packets.size(), 1u);
    r.c.done_after = 0;
    r.c.answer = 1;
    // Each read reopens the file from its start, so the packet that answers 1 is again the first
    // one of PID 0x11, making two in all.
    EXPECT_EQ(r.read(0, 0x11, 0), TSIO_ABORT);
    EXPECT_EQ(r.c.packets.size(), 2u);
}

TEST_F(TsioFile, ShortAndMissingFiles)
{
    reader r;
    // One byte short of a packet: no three-packet sync is found, the file is rewound, and the
    // 188-byte read comes up short.
    std::string path = dir.write("short.ts", std::string(187, '\x47'));
    tsio_bind_file(r.h, path.c_str());
    EXPECT_EQ(r.read(0, 0, 1000), TSIO_ABORT);
    tsio_unbind_file(r.h);
    tsio_bind_file(r.h, dir.file("missing.ts").c_str());
    // An unopened file also gives TSIO_ABORT, and neither read delivers anything.
    EXPECT_EQ(r.read(0, 0, 1000), TSIO_ABORT);
    EXPECT_TRUE(r.c.packets.empty());
}

// The filter reads only bytes inside the packet, after any adaptation field; packets
// without the sync byte or without payload are not delivered.
TEST_F(TsioFile, FilterStaysInsideThePacket)
{
    const int pid = 0x12;
    bytes at182(183, 0xFF), at181(183, 0xFF);
    at182[0] = 182;
    at181[0] = 181;
    at181[182] = 0x4E;
    // Pointer 182 puts table_id at byte 187, past the last start the filter accepts (186), so this
    // packet is not delivered.
    ts_packet p182 = packet(pid, true, 1, at182);
    p182[187] = 0x4E;   // the table_id byte would be the last of the packet
    // Pointer 181 puts 0x4E at byte 186, the last accepted position: delivered with table_id only,
    // rejected when the extension is tested because bytes 189-190 lie outside.
    ts_packet p181 = packet(pid, true, 1, at181);
    // An adaptation field of 10 bytes, then pointer_field 0 and the section.
    bytes with_af = {10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x4E, 0xF0, 0x20, 0x12, 0x34};
    // adaptation_field_control 3: payload starts at 4 + 1 + 10 = 15, table_id 0x4E at 16 and
    // extension 0x1234 at 19-20, so it passes both filters.
    ts_packet af = packet(pid, true, 3, with_af);
    // No payload: never delivered, and the running section stays wanted, so tail still follows.
    ts_packet no_payload = packet(pid, false, 2, {183, 0});
    ts_packet tail = packet(pid, false, 1, {0x01});
    // After this packet the reader searches from one byte past tail's start and resumes at
    // other_tid, the first 0x47 repeated 188 and 376 bytes on.
    ts_packet bad_sync = tail;
    bad_sync[0] = 0x00;
    // A new section (pointer 0) with table_id 0x50 ends the wanted section, so other_tail is
    // dropped too.
    ts_packet other_tid = packet(pid, true, 1, {0, 0x50, 0xF0, 0x20});
    ts_packet other_tail = packet(pid, false, 1, {0x02});
    // The extension test needs bytes 3 and 4 of the section inside the packet.
    bytes ext_out(184, 0xFF);
    ext_out[0] = 179;
    ext_out[180] = 0x4E;
    // Pointer 179 puts table_id at byte 184; the extension bytes would be 187-188, and 188 is
    // outside.
    ts_packet ext_cut = packet(pid, true, 1, ext_out);

    std::string path = file({p182, p181, af, no_payload, tail, bad_sync, other_tid, other_tail, ext_cut});
    reader r;
    tsio_set_section_filter(r.h, 0x4E, 0, 1, 0);
    tsio_bind_file(r.h, path.c_str());
    EXPECT_EQ(r.read(0, pid, 0), TSIO_ABORT);
    EXPECT_EQ(r.c.packets, (std::vector<ts_packet>{p181, af, tail, ext_cut}));

    reader e;
    tsio_set_section_filter(e.h, 0x4E, 0x1234, 1, 1);
    tsio_bind_file(e.h, path.c_str());
    EXPECT_EQ(e.read(0, pid, 0), TSIO_ABORT);
    EXPECT_EQ(e.c.packets, (std::vector<ts_packet>{af, tail}));   // ext_cut: bytes 3-4 lie outside
}

// Each test runs against a fresh in-process FPGA model. TearDown unregisters the loop callback
// because it is process-wide and would otherwise reach the next test.
class TsioFpga : public ::testing::Test {
protected:
    emu_model *m = emu_model_new();
    hx_test::TempDir dir{"pelvo-tsio"};
    scan_fixture fx;
    void SetUp() override
    {
        close_fpga_dev();
        ASSERT_EQ(emu_inproc_open(m), 0);
    }
    void TearDown() override
    {
        tsio_unregister_loop_callback();
        close_fpga_dev();
        emu_model_free(m);
    }
    // Writes the fixture stream to a file named per input and adds it to the model as input n (IP
    // or not), with the options appended to the path.
    void feed(bool ip, int n, const std::string &opts = ":loop:rate=0")
    {
        std::string path = dir.file("in" + std::to_string(ip) + std::to_string(n) + ".ts");
        ASSERT_TRUE(ts_write(path, fx.all));
        std::string err;
        ASSERT_EQ(emu_model_add_input(m, ip, n, (path + opts).c_str(), &err), 0) << err;
    }
    // Runs a model control command and returns its text output.
    std::string ctl(const std::vector<std::string> &argv)
    {
        std::string out;
        emu_model_ctl(m, argv, &out);
        return out;
    }
};

TEST_F(TsioFpga, FiltersAreSetForTheReadAndClosedAfterIt)
{
    feed(false, 0);
    ASSERT_EQ(fpga_set_scan_source(0, 0, 0), 0);
    reader r;
    r.c.done_after = 4;
    tsio_set_section_filter(r.h, 0x42, 0, 1, 0);
    EXPECT_EQ(r.read(0, 0x11, 2000), TSIO_DONE);
    // Only the two SDT packets pass the 0x42 section filter, and the looping input repeats them.
    EXPECT_EQ(r.c.packets, (std::vector<ts_packet>{fx.sdt[0], fx.sdt[1], fx.sdt[0], fx.sdt[1]}));
    EXPECT_EQ(r.h->read_channel, 0);
    std::string regs = ctl({"regs"});
    // 16777282 is 0x42 | 1 << 24, the filter word written for the read, followed by the 0 written
    // when it ends.
    EXPECT_NE(regs.find("section_filter[0] = 0 [history: 16777282 0]"), std::string::npos) << regs;
    // PID 17 (0x11) opened, then 0x1FFF with enable 0 written when the read ends.
    EXPECT_NE(regs.find("pid_filter[0] = 8191,0 [history: 17,1 8191,0]"), std::string::npos) << regs;
    hw_pkg u;
    // Nothing passes once the read is over.
    EXPECT_EQ(fpga_read_pkg(0, &u, 204), 0);   // nothing passes once the read is over

    reader b;
    b.c.done_after = 1;
    tsio_set_section_filter(b.h, 0x4A, 5, 1, 1);
    EXPECT_EQ(b.read(0, 0x11, 2000), TSIO_DONE);
    EXPECT_EQ(b.c.packets, fx.bat);
}

TEST_F(TsioFpga, IpInputOnItsChannel)
{
    feed(true, 0);
    ASSERT_EQ(fpga_set_scan_source(0, 0, 8), 0);   // input asi_in_num: the IP input
    reader r;
    r.c.done_after = 1;
    // The read uses channel 8, the same value given to fpga_set_scan_source.
    EXPECT_EQ(r.read(8, 0, 2000), TSIO_DONE);
    EXPECT_EQ(r.c.packets, fx.pat);
}

TEST_F(TsioFpga, TimeOuts)
{
    feed(false, 0);
    ASSERT_EQ(fpga_set_scan_source(0, 0, 0), 0);
    {
        reader r;   // a PID the input does not carry
        auto t0 = std::chrono::steady_clock::now();
        // No unit arrives, so each poll sleeps 10 ms until the 300 ms limit.
        EXPECT_EQ(r.read(0, 0x20, 300), TSIO_TIMEOUT);
        EXPECT_GE(ms_since(t0), 295);
        EXPECT_LT(ms_since(t0), 2000);
    }
    {
        reader r;   // units keep coming and the callback never finishes
        auto t0 = std::chrono::steady_clock::now();
        // The callback always answers 0, so only the time-out ends the read.
        EXPECT_EQ(r.read(0, 0x11, 300), TSIO_TIMEOUT);
        EXPECT_GE(ms_since(t0), 295);
        EXPECT_LT(ms_since(t0), 2000);
        EXPECT_GT(r.c.packets.size(), 10u);
    }
    {
        reader r;   // a silent EIT PID too waits for its time-out
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(r.read(0, 0x12, 3300), TSIO_TIMEOUT);
        EXPECT_GE(ms_since(t0), 3295);
        EXPECT_LT(ms_since(t0), 5000);
    }
}

// A NIT repeated every 5 s (ten packets at 3008 bit/s, the NIT 3.5 s into each loop):
// the read that starts with the input waits for it within its own time-out.
TEST_F(TsioFpga, SlowNitIsWaitedFor)
{
    std::vector<ts_packet> loop(10, packet(0x1FFF, false, 1, {}));
    // Only the first packet of the packetized NIT is placed at index 7, and it is also the one
    // packet the read must deliver.
    loop[7] = ts_packets(0x10, nit_with({0x40, 0x03, 'N', 'e', 't'}), nullptr)[0];
    std::string path = dir.file("slow_nit.ts");
    ASSERT_TRUE(ts_write(path, loop));
    std::string err;
    ASSERT_EQ(emu_model_add_input(m, false, 0, (path + ":loop:rate=3008").c_str(), &err), 0) << err;
    ASSERT_EQ(fpga_set_scan_source(0, 0, 0), 0);
    reader r;
    r.c.done_after = 1;
    tsio_set_section_filter(r.h, 0x40, 0, 1, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(r.read(0, 0x10, 10000), TSIO_DONE);
    // The NIT arrives about 3.5 s after the input starts, well inside the 10 s limit.
    EXPECT_GE(ms_since(t0), 3000);
    EXPECT_LT(ms_since(t0), 5000);
    EXPECT_EQ(r.c.packets, std::vector<ts_packet>{loop[7]});
}

TEST_F(TsioFpga, LoopCallbackAborts)
{
    feed(false, 0);
    ASSERT_EQ(fpga_set_scan_source(0, 0, 0), 0);
    // Static so the captureless lambda, which must convert to a function pointer, can count its
    // calls.
    static int calls, limit = 5;
    calls = 0;
    tsio_register_loop_callback([](tsio_handle *, void *arg) { return ++calls >= *static_cast<int *>(arg) ? 1 : 0; },
                                &limit);
    reader r;   // no time limit, nothing arrives: only the loop callback ends it
    // Each empty poll calls the loop callback once; its fifth call returns 1.
    EXPECT_EQ(r.read(0, 0x20, 0), TSIO_ABORT);
    EXPECT_EQ(calls, 5);
    // While units come and the callback answers 0, the loop callback is not called.
    calls = 0;
    reader busy;
    busy.c.done_after = 20;
    // Answers of 0 for the first 19 units skip the loop callback; the 20th answers 2.
    EXPECT_EQ(busy.read(0, 0x11, 0), TSIO_DONE);
    EXPECT_EQ(calls, 0);
    // Any other answer runs the rest of the pass.
    reader other;
    other.c.answer = 3;
    // Answer 3 falls through to the loop callback on every unit; calls restarts from 0, so its
    // fifth call aborts after five packets.
    EXPECT_EQ(other.read(0, 0x11, 0), TSIO_ABORT);
    EXPECT_EQ(other.c.packets.size(), 5u);
}

TEST_F(TsioFpga, DropsAndBadSyncAreReported)
{
    feed(false, 0);
    ASSERT_EQ(fpga_set_scan_source(0, 0, 0), 0);
    // Makes the model report three dropped units; the unit read next carries the count 3 in its
    // trailer.
    ctl({"inject", "drop", "3"});
    testing::internal::CaptureStdout();
    reader r;
    r.c.done_after = 1;
    EXPECT_EQ(r.read(0, 0x11, 2000), TSIO_DONE);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "--tsio TS-FIFO drop 3 package for PID:17(0x11)\n");
    EXPECT_EQ(r.c.packets.size(), 1u);   // the unit after the gap is still used

    ctl({"inject", "bad-sync", "120"});
    testing::internal::CaptureStdout();
    reader b;
    b.c.done_after = 3;
    EXPECT_EQ(b.read(0, 0x11, 5000), TSIO_DONE);
    out = testing::internal::GetCapturedStdout();
    size_t n = 0;
    for (size_t at = 0; (at = out.find("tsio read bad sync ", at)) != std::string::npos; ++at)
        ++n;
    // 120 bad units print at the 50th and the 100th; the last 20 never reach another report.
    EXPECT_EQ(n, 2u) << out;   // one line per 50 bad units
    EXPECT_NE(out.find(" channel:0\r\n"), std::string::npos);
    // Units without the sync byte are skipped, never delivered.
    for (const ts_packet &p : b.c.packets)
        EXPECT_EQ(p[0], 0x47);
}
