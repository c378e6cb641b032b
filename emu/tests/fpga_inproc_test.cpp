// The request wrappers and the FPGA model, joined by the in-process transport.
#include "device/fpga_dev.h"
#include "device/fpga_transport.h"
#include "emu/emu_inproc.h"
#include "emu/emu_model.h"
#include "emu/tests/scan_fixture.h"
#include "emu/tests/wrapper_cases.h"

#include <gtest/gtest.h>

#include "tests/support/hx_test.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Sends one control command straight to the model, with no socket between, and returns its text;
// the status is stored only when a pointer is given.
std::string ctl(emu_model *m, std::vector<std::string> argv, int *status = nullptr)
{
    std::string out;
    int st = emu_model_ctl(m, argv, &out);
    if (status)
        *status = st;
    return out;
}

// Reads a table back through the `table ID PORT` command: whitespace is dropped from its hex text
// and each pair of digits becomes a byte, so "01 0a\n" gives {0x01, 0x0a}; a lone trailing digit
// is left out.
std::vector<uint8_t> table_bytes(emu_model *m, int id, int port = 0)
{
    std::string hex = ctl(m, {"table", std::to_string(id), std::to_string(port)});
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex)
        if (!isspace(static_cast<unsigned char>(c)))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

using hx_test::read_file;


// Each test gets a fresh model joined to the wrappers by the in-process transport, so the fpga_*
// calls below reach this model and its state is read back with ctl.
class Fpga : public ::testing::Test {
protected:
    emu_model *m = emu_model_new();
    void SetUp() override
    {
        // A device left open by an earlier test is closed first, since a second open keeps the
        // device it already has, as OpenTwiceKeepsTheDevice shows.
        close_fpga_dev();
        ASSERT_EQ(emu_inproc_open(m), 0);
    }
    void TearDown() override
    {
        // The device is closed before the model it was opened on is freed.
        close_fpga_dev();
        emu_model_free(m);
    }
    // The log's last line without its newline: end is the final newline and start the one before
    // it, so "a\nb\n" gives end 3, start 1 and returns "b"; with a single line start is npos and
    // the text from 0 is taken.
    std::string last_log()
    {
        std::string log = ctl(m, {"log"});
        size_t end = log.rfind('\n');
        size_t start = log.rfind('\n', end - 1);
        return log.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
    }
};

// Runs in a forked child so standard output can be pointed at a temporary file without touching
// the test process; the flush before the fork keeps buffered output from being written twice.
TEST(FpgaClosed, TenMessagesThenSilence)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        char path[] = "/tmp/hx-notopen-XXXXXX";
        int fd = mkstemp(path);
        dup2(fd, 1);
        close_fpga_dev();
        int bad = 0;
        // Fourteen calls on a closed device, each of which must fail with -1, while the not-opened
        // message is expected exactly ten times, so the calls after the tenth stay silent.
        for (int i = 0; i < 12; i++)
            bad += fpga_set_out_rate(0, 1) != -1;
        uint32_t info;
        bad += fpga_get_hw_info(&info) != -1;
        bad += fpga_set_phy_cpu_enable(1) != -1;
        fflush(stdout);
        std::string out = read_file(path);
        unlink(path);
        size_t n = 0;
        // Counts the occurrences by resuming one byte past each match.
        for (size_t p = 0; (p = out.find("###Error,DVB device is not opened yet!#####\n", p)) != std::string::npos; p++)
            n++;
        // Exit 2 means a call did not fail and 3 that the message count was not ten; the parent
        // sees only this status.
        _exit(bad ? 2 : n == 10 ? 0 : 3);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(FpgaHwInfo, DecodesAndClampsTheCapabilityWord)
{
    fpga_hw_caps c;
    fpga_hw_info_decode(0x13009005u, &c);
    EXPECT_EQ(c.id_major, 0);
    EXPECT_EQ(c.id_minor, 5);
    EXPECT_EQ(c.ts_in, 1);
    EXPECT_EQ(c.ts_ip_out, 1);
    EXPECT_EQ(c.ts_out + c.ts_ip_in + c.scr_single + c.scr_multi + c.fec, 0);
    EXPECT_EQ(c.out_ports, 0);
    EXPECT_EQ(c.in_ports, 8);
    EXPECT_EQ(c.mux_ports, 2);

    // A word asking for more ports than the limits is clamped to FPGA_MAX_ASI_IN and
    // FPGA_MAX_PORTS, and the decoder says so on standard output, captured here to check the
    // notice.
    testing::internal::CaptureStdout();
    fpga_hw_info_decode(0xfff00000u, &c);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.in_ports, FPGA_MAX_ASI_IN);
    EXPECT_EQ(c.mux_ports, FPGA_MAX_PORTS);
    EXPECT_EQ(c.out_ports, FPGA_MAX_PORTS);
    EXPECT_NE(out.find("32768 input ports, only 16"), std::string::npos) << out;
}

TEST(FpgaRoute, RoutingWordBytes)
{
    uint32_t r = hw_pkg_route(0x100, 1);
    // The word is compared byte by byte as it lies in memory, so the check fixes its in-memory
    // layout, not only its value.
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&r);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x00, 0x21, 0x40, 0x00}));
    r = hw_pkg_route(5, HW_PKG_ROUTE_IP_PORT);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x05, 0xe0, 0x5f, 0x00}));
}

TEST_F(Fpga, OpenTwiceKeepsTheDevice)
{
    EXPECT_TRUE(fpga_dev_is_open());
    // A second open with a path that does not exist still returns 0 and leaves the in-process
    // device in place, as the next request shows by reaching the model.
    EXPECT_EQ(open_fpga_dev("/nonexistent/fpga"), 0);
    EXPECT_EQ(fpga_set_ip_out_ttl(3), 0);
}

// Each wrapper puts its arguments in block order and reaches the model.
TEST_F(Fpga, EveryWrapperCarriesItsArguments)
{
    wrapper_bufs wb;
    // Each case calls one wrapper and gives the log text it must leave; the last log line is
    // searched for the program's short name followed by that text.
    const std::vector<wrapper_case> cases = wrapper_cases(wb);
    uint32_t &info = wb.info;
    for (const wrapper_case &c : cases) {
        EXPECT_GE(c.call(), 0) << c.log;
        std::string line = last_log();
        EXPECT_NE(line.find(std::string(program_invocation_short_name) + " " + c.log), std::string::npos)
            << "want '" << c.log << "' got '" << line << "'";
    }
    testing::internal::CaptureStdout();
    // The output is matched exactly, eight hex digits and a carriage return before the newline.
    EXPECT_EQ(fpga_set_cc_channel(0x80), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "set cc channel :00000080 \r\n");
    // wb.info was filled by one of the cases; a model given no capability word answers
    // EMU_DEFAULT_HW_INFO.
    EXPECT_EQ(info, EMU_DEFAULT_HW_INFO);
    // This wrapper hands back its argument block rather than a status; the block holds its one
    // argument, and the last log line does not name phy.
    fpga_ioctl_arg *blk = reinterpret_cast<fpga_ioctl_arg *>(fpga_set_phy_cpu_enable(1));
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk->arg_num, 1);
    EXPECT_EQ(blk->arg[0], 1);
    EXPECT_EQ(last_log().find("phy"), std::string::npos);

    // The register dump after all the cases holds the values the wrappers set, each as
    // `name[index] = value`.
    std::string regs = ctl(m, {"regs"});
    for (const char *want : {"out_rate[1] = 38000", "reg[4][1] = 255", "ioctl_3023 = 3,200,1,1,250,100,1",
                             "cc_channel = 128", "asi_out_mux_index[1] = 0", "ip_out_ttl = 16"})
        EXPECT_NE(regs.find(want), std::string::npos) << want << "\n" << regs;
}

TEST_F(Fpga, SettingsKeepTheirHistoryAndRefuseBadIndexes)
{
    EXPECT_EQ(fpga_set_reg(7, 0, 1), 0);
    EXPECT_EQ(fpga_set_reg(7, 0, 3), 0);
    // Index 64 and index -1 are out of range; both requests return -1, and the last one is logged
    // with that result.
    EXPECT_EQ(fpga_set_out_rate(64, 1), -1);
    EXPECT_EQ(fpga_set_asi_out_dir(-1, 1), -1);
    // Both writes of reg[7][0] are kept: the current value first, then the history in the order
    // written.
    EXPECT_NE(ctl(m, {"regs"}).find("reg[7][0] = 3 [history: 1 3]"), std::string::npos);
    EXPECT_NE(last_log().find("-> -1"), std::string::npos);
}

TEST_F(Fpga, TablesHaveTheirSizesAndOffsetsCount32Bytes)
{
    // Byte i holds i * 7 cut to 8 bits, so byte 1 of the second write lands at table byte 8193 as
    // 7.
    std::vector<uint8_t> half(8192);
    for (size_t i = 0; i < half.size(); i++)
        half[i] = static_cast<uint8_t>(i * 7);
    // Table 18: items 0-1023 at offset 0, items 1024-2047 at offset 256.
    EXPECT_EQ(fpga_write_table(0, 0, 1024, FPGA_TB_IN_PID, half.data(), 8), 0);
    // Offsets count 32-byte units: the first write fills 1024 × 8 = 8192 bytes and offset 256 is
    // 256 × 32 = 8192, so the second write starts right after it and its first byte, 0xab, is
    // table byte 8192.
    half[0] = 0xab;
    EXPECT_EQ(fpga_write_table(0, 256, 1024, FPGA_TB_IN_PID, half.data(), 8), 0);
    std::vector<uint8_t> t18 = table_bytes(m, 18);
    ASSERT_EQ(t18.size(), 16384u);
    EXPECT_EQ(t18[0], 0);
    EXPECT_EQ(t18[8192], 0xab);
    EXPECT_EQ(t18[8193], 7);
    // Table 13: two halves of 512 items of 12 bytes, the second at offset 192.
    std::vector<uint8_t> ip(6144, 0x5c);
    EXPECT_EQ(fpga_write_table(0, 0, 512, FPGA_TB_IP_OUT_PID, ip.data(), 12), 0);
    // Here 512 × 12 = 6144 bytes and offset 192 × 32 = 6144 again, so byte 6143 is the first
    // half's last 0x5c and byte 6144 the second half's first byte.
    ip[0] = 0x01;
    EXPECT_EQ(fpga_write_table(0, 192, 512, FPGA_TB_IP_OUT_PID, ip.data(), 12), 0);
    std::vector<uint8_t> t13 = table_bytes(m, 13);
    ASSERT_EQ(t13.size(), 12288u);
    EXPECT_EQ(t13[6143], 0x5c);
    EXPECT_EQ(t13[6144], 0x01);

    struct rw_case {
        int port, offset, items, id, bytes, result;
    } cases[] = {
        {0, 0, 256, FPGA_TB_ASI_RCV_FILTER, 4, 0},    // whole table of input 0
        {15, 0, 256, FPGA_TB_ASI_RCV_FILTER, 4, 0},   // input 15
        {16, 0, 256, FPGA_TB_ASI_RCV_FILTER, 4, -1},  // no input 16
        {0, 1, 256, FPGA_TB_ASI_RCV_FILTER, 4, -1},   // 32 bytes past the end
        {0, 0, 257, FPGA_TB_ASI_RCV_FILTER, 4, -1},   // one item too many
        {63, 0, 256, FPGA_TB_PID_MAP, 8, 0},          // port 63
        {64, 0, 256, FPGA_TB_PID_MAP, 8, -1},         // no port 64
        {1, 0, 1, FPGA_TB_PROG_INDEX, 8, -1},         // a shared table takes port 0 only
        {0, 0, 512, FPGA_TB_IN_ADDR_INDEX, 4, 0},     // SUB layout
        {0, 0, 256, FPGA_TB_IN_ADDR_INDEX, 8, 0},     // IP layout, same bytes
        {0, 0, 1, 22, 4, -1},                         // no table 22
        {0, -1, 1, FPGA_TB_PROG_INDEX, 8, -1},
    };
    std::vector<uint8_t> buf(8192);
    // Each case is tried as a write and then as a read with the same arguments, and both must give
    // the same result; the largest cases, 512 × 4 and 256 × 8, take 2048 bytes of the buffer.
    for (const rw_case &c : cases) {
        EXPECT_EQ(fpga_write_table(c.port, c.offset, c.items, c.id, buf.data(), c.bytes), c.result)
            << "write table " << c.id << " port " << c.port << " offset " << c.offset << " items " << c.items;
        EXPECT_EQ(fpga_read_table(c.port, c.offset, c.items, c.id, buf.data(), c.bytes), c.result)
            << "read table " << c.id;
    }
}

TEST_F(Fpga, TableRequestOverTheLimitEndsTheProgram)
{
    std::vector<uint8_t> buf(12288);
    // A request of 8192 bytes is served, while 1024 × 12 = 12288 bytes and 8193 × 1 bytes each end
    // the process with status 1; EXPECT_EXIT runs them in a child so the test goes on.
    EXPECT_EQ(fpga_write_table(0, 0, 1024, FPGA_TB_IN_PID, buf.data(), 8), 0);
    EXPECT_EXIT(fpga_write_table(0, 0, 1024, FPGA_TB_IP_OUT_PID, buf.data(), 12), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(fpga_read_table(0, 0, 8193, FPGA_TB_IN_PID, buf.data(), 1), ::testing::ExitedWithCode(1), "");
}

TEST_F(Fpga, DeviceWrittenTablesAndWordsAreSetByControl)
{
    std::string hex = "0102030405060708";
    int st;
    // set-table takes the table's bytes as hex text; table 20 read back through the wrapper holds
    // them in order, byte 0 = 1 through byte 7 = 8.
    ctl(m, {"set-table", "20", "0", hex}, &st);
    EXPECT_EQ(st, 0);
    uint8_t buf[2048] = {};
    EXPECT_EQ(fpga_read_table(0, 0, 512, FPGA_TB_PID_MONITOR, buf, 4), 0);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[7], 8);
    ctl(m, {"set-table", "23", "0", std::string(4097 * 2, '0')}, &st);
    EXPECT_EQ(st, 1); // longer than the PCR ring
    // "0g" is not hex, so the command fails with status 1.
    ctl(m, {"set-table", "21", "0", "0g"}, &st);
    EXPECT_EQ(st, 1);

    // set-word sets words the wrappers read back; a bare name such as bitrate sets the whole
    // block, so bitrate[0] and bitrate[127] both read 7.
    ctl(m, {"set-word", "lock[2]", "1"});
    ctl(m, {"set-word", "status[15]", "0x55"});
    ctl(m, {"set-word", "bitrate", "7"});
    ctl(m, {"set-word", "out_bitrate[1]", "38000"});
    ctl(m, {"set-word", "capability", "0x20000000"});
    int lock = -1, rate = -1;
    EXPECT_EQ(fpga_get_asi_in_lock(2, &lock), 0);
    EXPECT_EQ(lock, 1);
    EXPECT_EQ(fpga_get_lock_state(3, &lock), 0);
    EXPECT_EQ(lock, 0); // no input fed, not set
    EXPECT_EQ(fpga_get_asi_out_bitrate(1, &rate), 0);
    EXPECT_EQ(rate, 38000);
    uint32_t status[16], bitrate[128], info;
    // Lengths are in bytes: 64 bytes are the sixteen status words and 512 bytes the 128 bitrate
    // words.
    EXPECT_EQ(fpga_read_status(status, 64), 0);
    EXPECT_EQ(status[15], 0x55u);
    EXPECT_EQ(fpga_read_bitrate(bitrate, 512), 0);
    EXPECT_EQ(bitrate[0], 7u);
    EXPECT_EQ(bitrate[127], 7u);
    EXPECT_EQ(fpga_get_hw_info(&info), 0);
    EXPECT_EQ(info, 0x20000000u);
    EXPECT_EQ(fpga_read_status(status, 65), -1); // longer than the block
    // lock has no index 17, so set-word fails with status 1.
    ctl(m, {"set-word", "lock[17]", "1"}, &st);
    EXPECT_EQ(st, 1);

    // reset brings back the default capability word and zeroes the tables, and the dump then holds
    // no indexed register, since it contains no '['.
    ctl(m, {"reset"});
    EXPECT_EQ(fpga_get_hw_info(&info), 0);
    EXPECT_EQ(info, EMU_DEFAULT_HW_INFO);
    EXPECT_EQ(table_bytes(m, 20)[0], 0);
    EXPECT_EQ(ctl(m, {"regs"}).find("["), std::string::npos);
}

TEST_F(Fpga, InjectedTableWriteFaultsRefuseWritesAndLeaveTheTable)
{
    std::vector<uint8_t> a(2048, 0xaa), b(2048, 0xbb);
    ASSERT_EQ(fpga_write_table(0, 0, 512, FPGA_TB_PID_MONITOR, a.data(), 4), 0);
    int st;
    // One write of table 20 passes, then two are refused; other tables and
    // reads are served throughout.
    ctl(m, {"inject", "table-write", "20", "2", "1"}, &st);
    ASSERT_EQ(st, 0);
    // A write of another table is not counted and does not use up the after value.
    EXPECT_EQ(fpga_write_table(0, 0, 256, FPGA_TB_PID_MAP, b.data(), 8), 0);
    // The arguments are table, count and after: this first write of table 20 uses up after 1, and
    // the next two are refused; the listing then shows count 1 after 0.
    EXPECT_EQ(fpga_write_table(0, 0, 512, FPGA_TB_PID_MONITOR, a.data(), 4), 0);
    EXPECT_EQ(fpga_write_table(0, 0, 512, FPGA_TB_PID_MONITOR, b.data(), 4), -1);
    EXPECT_NE(last_log().find("WRITE_TABLE 0x300a 0,0,512,20,buf,4 -> -1 injected"), std::string::npos) << last_log();
    EXPECT_NE(ctl(m, {"inject"}).find("table-write 20 count 1 after 0\n"), std::string::npos) << ctl(m, {"inject"});
    // The second refusal, even for one item at offset 1; neither refused write reached the table,
    // which still holds a, and reads return it.
    EXPECT_EQ(fpga_write_table(0, 1, 1, FPGA_TB_PID_MONITOR, b.data(), 4), -1);
    EXPECT_EQ(table_bytes(m, 20), a);
    std::vector<uint8_t> back(2048);
    EXPECT_EQ(fpga_read_table(0, 0, 512, FPGA_TB_PID_MONITOR, back.data(), 4), 0);
    EXPECT_EQ(back, a);
    // Spent: the next write goes through.
    EXPECT_EQ(fpga_write_table(0, 0, 512, FPGA_TB_PID_MONITOR, b.data(), 4), 0);
    EXPECT_EQ(table_bytes(m, 20), b);
    std::string faults = ctl(m, {"inject"});
    EXPECT_NE(faults.find("table-write off\nrefused-table-writes 2\n"), std::string::npos) << faults;

    // Cleared before it is spent, by off, by clear and by reset.
    for (std::vector<std::string> clear :
         {std::vector<std::string>{"inject", "table-write", "off"}, {"inject", "clear"}, {"reset"}}) {
        ctl(m, {"inject", "table-write", "20", "5"});
        ctl(m, clear, &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(fpga_write_table(0, 0, 512, FPGA_TB_PID_MONITOR, b.data(), 4), 0) << clear.back();
    }
    EXPECT_NE(ctl(m, {"inject"}).find("refused-table-writes 0\n"), std::string::npos);
    ctl(m, {"inject", "table-write", "20", "0"});
    EXPECT_EQ(fpga_write_table(0, 0, 512, FPGA_TB_PID_MONITOR, b.data(), 4), 0) << "a count of 0 refuses nothing";

    // Each malformed command fails with status 1 and text starting with "error: " (rfind at 0 is a
    // prefix test) and leaves no fault armed, as the write after the loop shows.
    for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
             {"inject", "table-write"},
             {"inject", "table-write", "22"},  // no table 22
             {"inject", "table-write", "x"},
             {"inject", "table-write", "20", "-1"},
             {"inject", "table-write", "20", "1", "-1"},
             {"inject", "table-write", "20", "1", "0", "7"},
             {"inject", "table-write", "20", "off"},
         }) {
        std::string out = ctl(m, bad, &st);
        EXPECT_EQ(st, 1) << bad.back();
        EXPECT_EQ(out.rfind("error: ", 0), 0u) << out;
    }
    EXPECT_EQ(fpga_write_table(0, 0, 512, FPGA_TB_PID_MONITOR, a.data(), 4), 0) << "a refused command sets no fault";
}

TEST_F(Fpga, InjectedRegisterWriteFaultsRefuseWritesAndLeaveTheRegister)
{
    int st;
    ASSERT_EQ(fpga_set_reg(7, 0, 5), 0);
    // One write of group 7 passes, then two are refused; other groups, other
    // register requests and tables are served throughout.
    ctl(m, {"inject", "reg-write", "7", "2", "1"}, &st);
    ASSERT_EQ(st, 0);
    // Other groups and other register requests are not counted; the one write of group 7 let
    // through is set_reg(7, 1, 6).
    EXPECT_EQ(fpga_set_reg(4, 0, 9), 0);
    EXPECT_EQ(fpga_set_out_rate(0, 100), 0);
    EXPECT_EQ(fpga_set_reg(7, 1, 6), 0);
    EXPECT_EQ(fpga_set_reg(7, 0, 7), -1);
    EXPECT_NE(last_log().find("-> -1 injected"), std::string::npos) << last_log();
    EXPECT_NE(ctl(m, {"inject"}).find("reg-write 7 count 1 after 0\n"), std::string::npos) << ctl(m, {"inject"});
    std::vector<uint8_t> t(2048, 0xcc);
    EXPECT_EQ(fpga_write_table(0, 0, 512, FPGA_TB_PID_MONITOR, t.data(), 4), 0);
    EXPECT_EQ(fpga_set_reg(7, 1, 8), -1);
    // The refused writes 7 and 8 are not kept: both registers show only their accepted values, in
    // value and in history.
    std::string regs = ctl(m, {"regs"});
    EXPECT_NE(regs.find("reg[7][0] = 5 [history: 5]\n"), std::string::npos) << regs;
    EXPECT_NE(regs.find("reg[7][1] = 6 [history: 6]\n"), std::string::npos) << regs;
    EXPECT_EQ(fpga_set_reg(7, 0, 7), 0) << "spent";
    EXPECT_NE(ctl(m, {"inject"}).find("reg-write off\nrefused-reg-writes 2\n"), std::string::npos);

    // any: every register setting request counts, in order.
    ctl(m, {"inject", "reg-write", "any", "1", "2"});
    // With any, count 1 after 2: set_reg and set_out_mode use up the two passes, the table write
    // is not counted, the first set_out_rate is refused and the second passes.
    EXPECT_EQ(fpga_set_reg(4, 1, 1), 0);
    EXPECT_EQ(fpga_set_out_mode(1, 3), 0);
    EXPECT_EQ(fpga_write_table(0, 0, 512, FPGA_TB_PID_MONITOR, t.data(), 4), 0) << "a table write is not counted";
    EXPECT_EQ(fpga_set_out_rate(1, 200), -1);
    EXPECT_EQ(fpga_set_out_rate(1, 200), 0);

    // The same three ways of clearing as for table faults; reset comes last, so the refused count
    // reads 0 afterwards.
    for (std::vector<std::string> clear :
         {std::vector<std::string>{"inject", "reg-write", "off"}, {"inject", "clear"}, {"reset"}}) {
        ctl(m, {"inject", "reg-write", "any", "5"});
        ctl(m, clear, &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(fpga_set_reg(7, 0, 1), 0) << clear.back();
    }
    EXPECT_NE(ctl(m, {"inject"}).find("refused-reg-writes 0\n"), std::string::npos);
    // Group 256 is out of range, x is no group, a negative count or after is refused, and so is a
    // sixth word.
    for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
             {"inject", "reg-write"},
             {"inject", "reg-write", "256"},
             {"inject", "reg-write", "x"},
             {"inject", "reg-write", "7", "-1"},
             {"inject", "reg-write", "7", "1", "-1"},
             {"inject", "reg-write", "7", "1", "0", "7"},
         }) {
        std::string out = ctl(m, bad, &st);
        EXPECT_EQ(st, 1) << bad.back();
        EXPECT_EQ(out.rfind("error: ", 0), 0u) << out;
    }
    EXPECT_EQ(fpga_set_reg(7, 0, 2), 0) << "a refused command sets no fault";
}

TEST_F(Fpga, LogicFileGoesInChunks)
{
    hx_test::TempDir dir("hx-emu");
    std::string path = dir.path() + "/logic.bin";
    // 65537 bytes are one more than a 65536-byte chunk, so the load takes two chunks, offset 0
    // length 65536 and offset 65536 length 1, each logged with the total 65537, and the logic
    // history records the loaded total after each.
    std::ofstream(path, std::ios::binary) << std::string(65537, 'L');
    testing::internal::CaptureStdout();
    EXPECT_EQ(config_fpga_logic(path.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "config fpga OK!\n");
    EXPECT_EQ(get_fpga_configured(), 1);
    std::string regs = ctl(m, {"regs"});
    EXPECT_NE(regs.find("logic = 65537/65537 [history: 65536/65537 65537/65537]"), std::string::npos) << regs;
    EXPECT_NE(regs.find("logic_loaded = 1"), std::string::npos);
    std::string log = ctl(m, {"log", "CONFIG_LOGIC"});
    EXPECT_NE(log.find("buf,0,65536,65537 -> 0"), std::string::npos) << log;
    EXPECT_NE(log.find("buf,65536,1,65537 -> 0"), std::string::npos) << log;

    std::string empty = dir.path() + "/empty.bin";
    std::ofstream(empty).close();
    testing::internal::CaptureStdout();
    // An empty file and a missing one both fail with -1; the message for the empty file names its
    // path.
    EXPECT_EQ(config_fpga_logic(empty.c_str()), -1);
    EXPECT_EQ(config_fpga_logic((dir.path() + "/missing").c_str()), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Cann't load file " + empty), std::string::npos);
    // A chunk out of order is refused by the device, and the load fails.
    uint8_t b[4] = {};
    // The arguments follow the logged order, buffer, offset, length and total, so this chunk
    // starts at byte 8 of 16 with nothing before it loaded.
    EXPECT_EQ(fpga_config_logic_chunk(b, 8, 4, 16), -1);
}

// Builds a valid 204-byte unit: a 188-byte packet of 0xff with the sync byte 0x47, the PID in
// bytes 1 and 2, the payload-only flag 0x10 with the continuity counter in byte 3, and the route
// in trailer word 1; an IP-port route is built with 0 and the caller sets the output index.
hw_pkg unit_for(uint16_t pid, uint32_t port, uint8_t cc = 0)
{
    hw_pkg u = {};
    memset(u.ts, 0xff, sizeof u.ts);
    u.ts[0] = 0x47;
    u.ts[1] = static_cast<uint8_t>(pid >> 8);
    u.ts[2] = static_cast<uint8_t>(pid);
    u.ts[3] = static_cast<uint8_t>(0x10 | cc);
    u.trailer[1] = hw_pkg_route(port == HW_PKG_ROUTE_IP_PORT ? 0 : pid, port);
    return u;
}

TEST_F(Fpga, SentUnitsAreCheckedAndCaptured)
{
    hx_test::TempDir dir("hx-emu");
    std::string err;
    ASSERT_EQ(emu_model_set_capture(m, dir.path().c_str(), &err), 0) << err;
    // Each case spoils one part of a valid unit, or passes 188 instead of 204 as the length; every
    // one must be refused, and the eight refusals appear as rejected 8 below.
    struct bad_case {
        const char *name;
        std::function<void(hw_pkg &)> spoil;
        int len;
    } bad[] = {
        {"sync", [](hw_pkg &u) { u.ts[0] = 0x46; }, 204},
        {"length", [](hw_pkg &) {}, 188},
        {"trailer word 0", [](hw_pkg &u) { u.trailer[0] = 1; }, 204},
        {"trailer word 3", [](hw_pkg &u) { u.trailer[3] = 1; }, 204},
        {"unit type", [](hw_pkg &u) { u.trailer[1] &= ~(7u << 22); }, 204},
        {"port beyond the device's", [](hw_pkg &u) { u.trailer[1] = hw_pkg_route(0x100, 2); }, 204},
        {"PID not the packet's", [](hw_pkg &u) { u.trailer[1] = hw_pkg_route(0x101, 1); }, 204},
        {"IP output index", [](hw_pkg &u) { u.trailer[1] = hw_pkg_route(600, 255); }, 204},
    };
    for (const bad_case &c : bad) {
        hw_pkg u = unit_for(0x100, 1);
        c.spoil(u);
        EXPECT_EQ(fpga_send_pkg(1, &u, c.len), -1) << c.name;
    }
    // Capture files are named by the route's port, so both sends of a land in port_1.ts, while
    // units.csv records the first argument of fpga_send_pkg as given, 4101 and 257 included.
    hw_pkg a = unit_for(0x100, 1, 5), b = unit_for(0x200, 0, 6), c = unit_for(0x300, HW_PKG_ROUTE_IP_PORT, 7);
    c.trailer[1] = hw_pkg_route(5, HW_PKG_ROUTE_IP_PORT);
    EXPECT_EQ(fpga_send_pkg(1, &a, 204), 0);
    EXPECT_EQ(fpga_send_pkg(0, &b, 204), 0);
    EXPECT_EQ(fpga_send_pkg(4096 + 5, &c, 204), 0);
    EXPECT_EQ(fpga_send_pkg(257, &a, 204), 0);

    EXPECT_EQ(read_file(dir.path() + "/port_1.ts"), std::string(reinterpret_cast<char *>(a.ts), 188) +
                                                      std::string(reinterpret_cast<char *>(a.ts), 188));
    EXPECT_EQ(read_file(dir.path() + "/port_0.ts"), std::string(reinterpret_cast<char *>(b.ts), 188));
    EXPECT_EQ(read_file(dir.path() + "/ip_out_5.ts"), std::string(reinterpret_cast<char *>(c.ts), 188));
    std::istringstream csv(read_file(dir.path() + "/units.csv"));
    std::vector<std::string> rows;
    long long last_t = 0;
    // Each row starts with a time that must not go backwards, then the send's first argument, the
    // port, the PID and the continuity counter; the time is cut off before comparing.
    for (std::string line; std::getline(csv, line);) {
        size_t comma = line.find(',');
        long long t = std::stoll(line.substr(0, comma));
        EXPECT_GE(t, last_t);
        last_t = t;
        rows.push_back(line.substr(comma + 1));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"1,1,256,5", "0,0,512,6", "4101,255,768,7", "257,1,256,5"}));
    EXPECT_EQ(ctl(m, {"units"}), "port 0 1\nport 1 2\nip_out 5 1\nrejected 8\n");
    EXPECT_NE(ctl(m, {"log", "SEND_PKG"}).find("-> -1 bad sync"), std::string::npos);
}

class Scan : public Fpga {
protected:
    hx_test::TempDir dir{"hx-emu"};
    scan_fixture fx;
    // Writes all the fixture's packets to a file named by input kind and number and adds it as
    // that input; opts is appended to the path as the model's :loop and :rate= options.
    std::string feed(bool ip, int n, const std::string &opts)
    {
        std::string path = dir.path() + "/in" + std::to_string(ip) + std::to_string(n) + ".ts";
        EXPECT_TRUE(ts_write(path, fx.all));
        std::string err;
        EXPECT_EQ(emu_model_add_input(m, ip, n, (path + opts).c_str(), &err), 0) << err;
        return path;
    }
    // The packets read on the channel until none comes or `max` were read.
    std::vector<ts_packet> read_units(int ch, size_t max, std::vector<uint32_t> *drops = nullptr)
    {
        std::vector<ts_packet> out;
        hw_pkg u;
        while (out.size() < max && fpga_read_pkg(ch, &u, 204) > 0) {
            out.emplace_back(u.ts, u.ts + 188);
            if (drops)
                drops->push_back(u.trailer[0]);
        }
        return out;
    }
};

TEST_F(Scan, FiltersPassTheWantedSections)
{
    // Looped, so the input never runs out and the same packets come round again.
    feed(false, 0, ":loop:rate=0");
    ASSERT_EQ(fpga_set_scan_source(0, 0, 0), 0);
    EXPECT_TRUE(read_units(3, 4).empty()); // no PID open

    // With the section filter set for table 0x42 and PID 0x11 opened on channel 3, only the two
    // SDT packets pass, repeating as the input loops.
    ASSERT_EQ(fpga_set_section_filter(3, 0x42 | 1u << 24), 0);
    ASSERT_EQ(fpga_set_pid_filter(3, 0x11, 1), 0);
    std::vector<ts_packet> sdt = {fx.sdt[0], fx.sdt[1], fx.sdt[0], fx.sdt[1]};
    EXPECT_EQ(read_units(3, 4), sdt);

    // The byte above the table id selects the extension: 5 passes the first BAT packet on each
    // loop, 6 passes nothing.
    ASSERT_EQ(fpga_set_section_filter(3, 0x4a | 5u << 8 | 3u << 24), 0);
    EXPECT_EQ(read_units(3, 2), (std::vector<ts_packet>{fx.bat[0], fx.bat[0]}));
    ASSERT_EQ(fpga_set_section_filter(3, 0x4a | 6u << 8 | 3u << 24), 0);
    EXPECT_TRUE(read_units(3, 1).empty()); // extension differs

    // A filter word of 0 passes every section on the PID; the PID is rebuilt from bytes 1 and 2 as
    // in the transport-stream header.
    ASSERT_EQ(fpga_set_section_filter(3, 0), 0);
    std::vector<ts_packet> got = read_units(3, 5);
    ASSERT_EQ(got.size(), 5u);
    for (const ts_packet &p : got)
        EXPECT_EQ(((p[1] & 0x1f) << 8) | p[2], 0x11);

    // The scanner's close names channel 0 and the null PID: every channel closes.
    ASSERT_EQ(fpga_set_pid_filter(0, 0x1fff, 0), 0);
    EXPECT_TRUE(read_units(3, 1).empty());
    // Reopening PID 0 on channel 3 alone gives the PAT packet.
    ASSERT_EQ(fpga_set_pid_filter(3, 0, 1), 0);
    EXPECT_EQ(read_units(3, 1), (std::vector<ts_packet>{fx.pat[0]}));
}

TEST_F(Scan, InputReadOnceEnds)
{
    // Not looped, so the input ends after one pass; every fixture packet but one is on PID 0x11,
    // so fx.all.size() - 1 units arrive and then none.
    feed(false, 1, ":rate=0");
    ASSERT_EQ(fpga_set_scan_source(0, 0, 1), 0);
    ASSERT_EQ(fpga_set_pid_filter(1, 0x11, 1), 0);
    EXPECT_EQ(read_units(1, 100).size(), fx.all.size() - 1);
    EXPECT_TRUE(read_units(1, 1).empty());
}

TEST_F(Scan, IpInputsAreSelectedByIndexOrAddress)
{
    feed(true, 0, ":loop:rate=0");
    ASSERT_EQ(fpga_set_scan_source(0, 0xffffffffu, 8), 0); // the IP input's index
    ASSERT_EQ(fpga_set_pid_filter(8, 0, 1), 0);
    EXPECT_EQ(read_units(8, 1).size(), 1u);
    ASSERT_EQ(fpga_set_scan_source(0, 0xe0000001u, 1234), 0); // a SUB source not mapped
    EXPECT_TRUE(read_units(8, 1).empty());
    ctl(m, {"map-ip", "224.0.0.1", "1234", "0"});
    ASSERT_EQ(fpga_set_scan_source(0, 0xe0000001u, 1234), 0);
    EXPECT_EQ(read_units(8, 1).size(), 1u);
    ASSERT_EQ(fpga_set_scan_source(0, 0, 0), 0); // ASI input 0 is not fed
    EXPECT_TRUE(read_units(8, 1).empty());
}

TEST_F(Scan, InjectedFaultsReachTheReader)
{
    feed(false, 0, ":loop:rate=0");
    ASSERT_EQ(fpga_set_scan_source(0, 0, 0), 0);
    ASSERT_EQ(fpga_set_pid_filter(0, 0x11, 1), 0);
    // drop 3 puts 3 in the first unit's drop word only; the next unit reads 0.
    ctl(m, {"inject", "drop", "3"});
    std::vector<uint32_t> drops;
    read_units(0, 2, &drops);
    EXPECT_EQ(drops, (std::vector<uint32_t>{3, 0}));

    // bad-sync 1 spoils the sync byte of one unit; the next is whole again.
    ctl(m, {"inject", "bad-sync", "1"});
    std::vector<ts_packet> got = read_units(0, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0][0], 0x47);
    EXPECT_EQ(got[1][0], 0x47);

    // silent keeps the reader empty until inject clear.
    ctl(m, {"inject", "silent", "17"});
    EXPECT_TRUE(read_units(0, 1).empty());
    ctl(m, {"inject", "clear"});
    EXPECT_EQ(read_units(0, 1).size(), 1u);
}

// A paced source fills the channel's FIFO; what does not fit is counted in
// the first unit after the gap.
TEST_F(Scan, FullFifoCountsItsDrops)
{
    // Paced at 10^9 bits/s, the 20 ms sleep fills the FIFO, so reading EMU_FIFO_UNITS + 2 units
    // drains it and reaches units past the gap; the first unit was queued before any loss and
    // reads 0.
    feed(false, 0, ":loop:rate=1000000000");
    ASSERT_EQ(fpga_set_scan_source(0, 0, 0), 0);
    ASSERT_EQ(fpga_set_pid_filter(0, 0x11, 1), 0);
    usleep(20000);
    std::vector<uint32_t> drops;
    read_units(0, EMU_FIFO_UNITS + 2, &drops);
    ASSERT_EQ(drops.size(), static_cast<size_t>(EMU_FIFO_UNITS + 2));
    EXPECT_EQ(drops[0], 0u);
    uint64_t total = 0;
    for (uint32_t d : drops)
        total += d;
    EXPECT_GT(total, 0u);
}

TEST(EmuInput, BadInputArgumentsAreRefused)
{
    emu_model *m = emu_model_new();
    std::string err;
    // Input 16 is refused, a missing file is named in the error, and a negative rate and an empty
    // file are refused too.
    EXPECT_EQ(emu_model_add_input(m, false, 16, "/dev/null", &err), -1);
    EXPECT_EQ(emu_model_add_input(m, false, 0, "/nonexistent.ts:loop", &err), -1);
    EXPECT_NE(err.find("/nonexistent.ts"), std::string::npos);
    EXPECT_EQ(emu_model_add_input(m, true, 0, "/dev/null:rate=-5", &err), -1);
    EXPECT_EQ(emu_model_add_input(m, true, 0, "/dev/null", &err), -1); // no packet
    emu_model_free(m);
}

// An input is whole 188-byte packets, each with its sync byte; anything else
// is refused with a message that says what is wrong.
TEST(EmuInput, InputsThatAreNotWholePacketsAreRefused)
{
    hx_test::TempDir dir("hx-emu");
    scan_fixture fx;
    std::string whole;
    for (const ts_packet &p : fx.all)
        whole.append(p.begin(), p.end());
    std::string no_sync = whole;
    no_sync[2 * 188] = 0x00;
    // The fixture's packets make 1128 bytes, so with 100 more the message gives 1228; every error
    // must start with the path.
    const struct {
        const char *name;
        std::string bytes;
        const char *message; // null: accepted
    } cases[] = {
        {"whole packets", whole, nullptr},
        {"a partial packet at the end", whole + whole.substr(0, 100), "is not whole 188-byte packets (1228 bytes)"},
        {"one byte short", whole.substr(0, whole.size() - 1), "is not whole 188-byte packets"},
        {"a packet without its sync byte", no_sync, "packet 2 does not start with the sync byte 0x47"},
        {"empty", "", "holds no transport-stream packet"},
    };
    emu_model *m = emu_model_new();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rewrites the same file and adds it as input 0 of one model.
        std::string path = dir.write("in.ts", c.bytes);
        std::string err;
        int r = emu_model_add_input(m, false, 0, (path + ":loop").c_str(), &err);
        if (!c.message) {
            EXPECT_EQ(r, 0) << err;
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(err.rfind(path, 0), 0u) << err;
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
    }
    emu_model_free(m);
}

// Inputs are read into memory: a file cut short after it was loaded is
// still served whole (a mapping of it would fault on the missing pages).
TEST_F(Scan, InputCutShortAfterLoadingIsServedWhole)
{
    std::vector<ts_packet> many;
    for (int i = 0; i < 100; i++)
        ts_append(many, fx.all);
    // 100 copies of the fixture; after loading, the file is cut to one packet, yet all 100 ×
    // (fx.all.size() - 1) units on PID 0x11 must still be read.
    std::string path = dir.path() + "/cut.ts";
    ASSERT_TRUE(ts_write(path, many));
    std::string err;
    ASSERT_EQ(emu_model_add_input(m, false, 0, (path + ":rate=0").c_str(), &err), 0) << err;
    ASSERT_EQ(truncate(path.c_str(), 188), 0);
    ASSERT_EQ(fpga_set_scan_source(0, 0, 0), 0);
    ASSERT_EQ(fpga_set_pid_filter(0, 0x11, 1), 0);
    // The reading runs in a child process so that a fault while reading shows as a nonzero status
    // instead of ending the test run.
    int status = hx_test::in_child([&] {
        std::vector<ts_packet> got = read_units(0, many.size());
        return got.size() == 100 * (fx.all.size() - 1) ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "128: the reader was killed";
}

} // namespace
