// The FPGA table file loader and the periodic job on the device-state block.
// Runs in the sandbox (fixed paths under /home/httpd, SysV IPC) with the FPGA
// model in this process.
#include "vekta/prt_operation.h"
#include "vekta/vekta.h"

#include "common/common.h"
#include "common/xmalloc.h"
#include "device/shm_state.h"
#include "emu/emu_inproc.h"
#include "emu/emu_model.h"
#include "engine/map_table.h"
#include "tests/support/hx_test.h"
#include "tests/support/ts_build.h"
#include "tests/support/vekta_conf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Port 0's PID map file; the other three tables are read from their fixed paths.
const char *k_prt0 = "/home/httpd/run/prt0";

std::vector<uint8_t> filled(int size, uint8_t v) { return std::vector<uint8_t>(static_cast<size_t>(size), v); }

void write_bytes(const char *path, const std::vector<uint8_t> &b)
{
    // A failed ASSERT only returns from this helper, so the calling test goes on.
    ASSERT_EQ(write_map_table_file(path, b.data(), static_cast<int>(b.size())), 0) << path;
}

// A PID map whose items all have byte 6 = 0x03 (scr and pass).
std::vector<uint8_t> pid_map_image()
{
    // Item i gets byte 0 = i, so items can be told apart after the write, and byte 7 = 0x40; 256
    // items of 8 bytes fill the 2048-byte table, and clearing the scramble bit turns byte 6 from
    // 0x03 into 0x02.
    std::vector<uint8_t> img(TS_PID_MAP_TB_SIZE, 0);
    for (int i = 0; i < MAP_TB_ITEMS; i++) {
        img[static_cast<size_t>(i * 8)] = static_cast<uint8_t>(i);
        img[static_cast<size_t>(i * 8 + 6)] = 0x03;
        img[static_cast<size_t>(i * 8 + 7)] = 0x40;
    }
    return img;
}

// Writes every file that prt_load reads, each with its own fill byte, so each FPGA table can be
// traced back to its file.
void write_all_table_files()
{
    write_bytes(k_prt0, pid_map_image());
    write_bytes(PCR_INSERT_PID_TB_PATH, filled(PCR_INSERT_PID_TB_SIZE, 0x16));
    write_bytes(PCR_INSERT_INTERNAL_TB_PATH, filled(PCR_INSERT_INTERNAL_TB_SIZE, 0x17));
    write_bytes(TS_PROG_INDEX_TB_PATH, filled(TS_PROG_INDEX_TB_SIZE, 0x11));
}

class FpgaTables : public ::testing::Test {
protected:
    emu_model *m = nullptr;
    void SetUp() override
    {
        // The fixed /home/httpd paths and SysV IPC may only be touched inside tools/sandbox, which
        // sets HX_SANDBOX.
        ASSERT_TRUE(getenv("HX_SANDBOX")) << "runs inside tools/sandbox";
        m = emu_model_new();
        ASSERT_EQ(emu_inproc_open(m), 0);
    }
    void TearDown() override
    {
        // The FPGA device is closed before the model it runs on is freed.
        close_fpga_dev();
        emu_model_free(m);
    }
    std::vector<uint8_t> table(int tb, int port, int items, int bytes)
    {
        std::vector<uint8_t> b(static_cast<size_t>(items * bytes), 0);
        EXPECT_EQ(fpga_read_table(port, 0, items, tb, b.data(), bytes), 0);
        return b;
    }
    // Counts the lines the model logs for 0x300a; the tests take each line as one table write,
    // four per prt_operation.
    int writes()
    {
        std::string out;
        emu_model_ctl(m, {"log", "0x300a"}, &out);
        return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
    }
};

TEST_F(FpgaTables, UnscrambledPortClearsTheScrambleBit)
{
    write_all_table_files();
    ASSERT_EQ(prt_operation(k_prt0, 1, 0), 0);
    std::vector<uint8_t> map = table(FPGA_TB_PID_MAP, 1, 256, 8);
    for (int i = 0; i < MAP_TB_ITEMS; i++) {
        ASSERT_EQ(map[static_cast<size_t>(i * 8 + 6)], 0x02) << "item " << i;
        ASSERT_EQ(map[static_cast<size_t>(i * 8)], static_cast<uint8_t>(i));
    }
    EXPECT_EQ(table(FPGA_TB_PCR_INSERT_PID, 0, 512, 4), filled(2048, 0x16));
    EXPECT_EQ(table(FPGA_TB_PCR_INSERT_INTERNAL, 0, 512, 4), filled(2048, 0x17));
    EXPECT_EQ(table(FPGA_TB_PROG_INDEX, 0, 512, 8), filled(4096, 0x11));
    // One write per table.
    EXPECT_EQ(writes(), 4);
    // The file itself keeps the bit.
    uint8_t *file = read_map_table_file(k_prt0, TS_PID_MAP_TB_SIZE);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file[6], 0x03);
    checking_free(file);
}

TEST_F(FpgaTables, ScrambledPortKeepsTheScrambleBit)
{
    write_all_table_files();
    ASSERT_EQ(prt_operation(k_prt0, 0, 1), 0);
    EXPECT_EQ(table(FPGA_TB_PID_MAP, 0, 256, 8), pid_map_image());
}

TEST_F(FpgaTables, ABadFileWritesNoTable)
{
    struct {
        const char *name;
        const char *path;
        int size; // -1: removed
    } cases[] = {
        {"PID map of 2047 bytes", k_prt0, 2047},
        {"PID map of 2049 bytes", k_prt0, 2049},
        {"missing pcr_insert_internal_tb", PCR_INSERT_INTERNAL_TB_PATH, -1},
        {"short program index", TS_PROG_INDEX_TB_PATH, 4095},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_all_table_files();
        // Each case starts from a complete, valid set and spoils one file; the write count must
        // not move, because prt_load rejects the set before any write.
        if (c.size < 0)
            unlink(c.path);
        else
            write_bytes(c.path, filled(c.size, 0x33));
        int before = writes();
        EXPECT_EQ(prt_operation(k_prt0, 0, 0), -1);
        EXPECT_EQ(writes(), before);
    }
    // A null PID map path fails the same way as a missing file.
    EXPECT_EQ(prt_operation(nullptr, 0, 0), -1);
}

// --- The periodic job --------------------------------------------------------

struct recorded {
    // The handler key a unit was sent under, its PID, and section bytes 3-4 when the packet starts
    // a section, or -1 when it does not.
    int key, pid, tsid;
};
std::vector<recorded> g_units;

// Installed as the server's sender, so units are recorded instead of sent. With a 4-byte header
// and a pointer_field, packet bytes 8-9 are section bytes 3-4, the PAT's transport_stream_id.
int record(hw_pkg *unit, int, int key)
{
    const uint8_t *p = unit->ts;
    int pid = ((p[1] & 0x1f) << 8) | p[2];
    g_units.push_back({key, pid, (p[1] & 0x40) ? (p[8] << 8 | p[9]) : -1});
    return 0;
}

// A prepared TS file whose PAT carries `tsid` (section bytes 3-4).
std::vector<ts_packet> pat_file(int tsid)
{
    // A 16-byte PAT section on PID 0 fits in one packet, and its tsid is set directly in packet
    // bytes 8-9.
    auto pkts = section_packets(0, 0x00, 16);
    pkts[0][8] = static_cast<uint8_t>(tsid >> 8);
    pkts[0][9] = static_cast<uint8_t>(tsid);
    return pkts;
}

void replace_file(const std::string &path, const std::vector<ts_packet> &pkts)
{
    // The file is written to .new and renamed over the old one, so the job reads either the old
    // file or the new one, never a partial write.
    ASSERT_TRUE(ts_write(path + ".new", pkts));
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

class Job : public FpgaTables {
protected:
    vekta_server *s = nullptr;
    long t_ms = 0;
    struct timeval origin; // the handlers' clock: tables start at their load time
    void SetUp() override
    {
        FpgaTables::SetUp();
        // The old SHM_ID_FILE is removed before create_shm makes a fresh segment.
        unlink(SHM_ID_FILE);
        ASSERT_GE(create_shm(), 0);
        ASSERT_EQ(attach_shm(), 0);
        set_mux_port_num(2);
        // Two output ports, each with a default vekta_N.xml (N counted from 1) and run files
        // indexed from 0.
        for (int p = 0; p < 2; p++) {
            std::string conf = "/home/httpd/temp_conf/vekta_" + std::to_string(p + 1) + ".xml";
            ASSERT_TRUE(hx_test::write_file(conf, vekta_conf_text{}.text()));
            set_vekta_conf_path(p, conf.c_str());
            set_psi_ts_path(p, ("/home/httpd/run/new_ts" + std::to_string(p) + ".ts").c_str());
            set_eit_ts_path(p, ("/home/httpd/run/eit_ts_outport_" + std::to_string(p) + ".ts").c_str());
            set_prt_path(p, ("/home/httpd/run/prt" + std::to_string(p)).c_str());
        }
        s = new_vekta_server();
        vekta_server_register_sender(s, record);
        // origin is taken after the server exists, so job and send times are offsets from it.
        vekta_now(&origin);
    }
    void TearDown() override
    {
        free_vekta_server(s);
        detach_shm();
        delete_shm();
        FpgaTables::TearDown();
    }
    void job_at(long ms)
    {
        // Sets the server's clock to origin plus ms and runs one pass of the job, so the tests
        // drive time themselves.
        s->time = origin;
        timeval_add_ms(&s->time, static_cast<int>(ms));
        check_halyx2vekta_cmd(s, nullptr);
    }
    // One poll of the job 600 ms after the previous one, then passes 1 ms
    // apart until its queued steps are done.
    void poll()
    {
        t_ms += 600;
        job_at(t_ms);
        // At most 10000 extra passes, so a job that never settles fails the check instead of
        // looping forever.
        for (int i = 0; i < 10000 && vekta_job_pending() > 0; i++)
            job_at(++t_ms);
        EXPECT_EQ(vekta_job_pending(), 0);
    }
    // Units of `key` sent over one second of the handlers' time.
    std::vector<recorded> send_second(int key)
    {
        // Starts at the current test time and moves t_ms on by 1000, calling every handler's send
        // 100 times, 10 ms apart; only units of key are returned.
        g_units.clear();
        struct timeval now = origin;
        timeval_add_ms(&now, static_cast<int>(t_ms));
        t_ms += 1000;
        for (int i = 0; i < 100; i++) {
            timeval_add_ms(&now, 10);
            list_for_each(pos, &s->handlers)
                vekta_handler_send_pkgs(s, list_entry(pos, vekta_handler, link), &now);
        }
        std::vector<recorded> out;
        for (const recorded &u : g_units)
            if (u.key == key)
                out.push_back(u);
        return out;
    }
    int tsid_on_air(int key)
    {
        // Reads the tsid from the first packet of the handler's first table; -1 when there is no
        // handler or it has no tables.
        vekta_handler *h = vekta_server_find_handler(s, key);
        if (!h || list_empty(&h->tables))
            return -1;
        vekta_table *tb = list_entry(h->tables.next, vekta_table, link);
        const uint8_t *p = list_entry(tb->pkgs.next, vekta_pkg, link)->unit.ts;
        return p[8] << 8 | p[9];
    }
};

// One sequence, since the job keeps its state for the life of the process.
TEST_F(Job, ReloadsFollowTheDaemonsWords)
{
    // In these checks key 0 is port 0's PSI tables, 1 is port 1's, 256 is port 0's EIT and 4096 +
    // 5 is IP output 5.
    write_all_table_files();
    write_bytes("/home/httpd/run/prt1", pid_map_image());
    replace_file("/home/httpd/run/new_ts0.ts", pat_file(1));
    replace_file("/home/httpd/run/eit_ts_outport_0.ts", section_packets(0x12, 0x4e, 500));
    replace_file("/home/httpd/run/ip_out_5.ts", section_packets(0x11, 0x42, 100));
    set_psi_ts_flag(0, 1);

    {
        SCOPED_TRACE("the first pass of the loop only notes the time");
        // A zero clock on the first pass: the job only notes the time and loads nothing.
        s->time = {0, 0};
        check_halyx2vekta_cmd(s, nullptr);
        EXPECT_EQ(vekta_server_find_handler(s, 0), nullptr);
    }
    {
        SCOPED_TRACE("the first run loads everything whatever the words say");
        poll();
        EXPECT_EQ(tsid_on_air(0), 1);
        EXPECT_NE(vekta_server_find_handler(s, 256), nullptr);
        EXPECT_NE(vekta_server_find_handler(s, 4096 + 5), nullptr);
        // get_and_clear_vekta_apply_ack returns the ack once and resets it to 0.
        EXPECT_EQ(get_and_clear_vekta_apply_ack(0), 1);
        // Port 1 has no prepared TS file: its FPGA tables are written and acknowledged anyway.
        EXPECT_EQ(vekta_server_find_handler(s, 1), nullptr);
        EXPECT_EQ(get_and_clear_vekta_apply_ack(1), 1);
        EXPECT_EQ(table(FPGA_TB_PID_MAP, 1, 256, 8)[6], 0x02);
    }
    {
        SCOPED_TRACE("a new file and its flag alone do not reload");
        replace_file("/home/httpd/run/new_ts0.ts", pat_file(2));
        set_psi_ts_flag(0, 1);
        poll();
        poll();
        EXPECT_EQ(tsid_on_air(0), 1);
        EXPECT_EQ(get_and_clear_vekta_apply_ack(0), 0);
    }
    {
        SCOPED_TRACE("the apply command reloads, the flag seen earlier suffices");
        set_halyx2vekta_cmd(0, HALYX2VEKTA_CMD_APPLY);
        poll();
        EXPECT_EQ(tsid_on_air(0), 2);
        EXPECT_EQ(get_and_clear_vekta_apply_ack(0), 1);
        replace_file("/home/httpd/run/new_ts0.ts", pat_file(3));
        set_halyx2vekta_cmd(0, HALYX2VEKTA_CMD_APPLY);
        poll();
        EXPECT_EQ(tsid_on_air(0), 3);
    }
    {
        SCOPED_TRACE("a reload takes steps: a table write per pass, 5 ms apart, the ack 50 ms after the last");
        replace_file("/home/httpd/run/new_ts0.ts", pat_file(3));
        set_halyx2vekta_cmd(0, HALYX2VEKTA_CMD_APPLY);
        get_and_clear_vekta_apply_ack(0);
        int before = writes();
        t_ms += 600;
        long t0 = t_ms;
        job_at(t0); // the poll, then the load
        EXPECT_EQ(tsid_on_air(0), 3);
        EXPECT_EQ(writes(), before);
        struct {
            long at_ms;
            int writes;
            int ack;
        } steps[] = {{4, 0, 0}, {5, 1, 0}, {5, 1, 0}, {9, 1, 0}, {10, 2, 0}, {15, 3, 0},
                     {30, 4, 0}, {79, 4, 0}, {80, 4, 1}};
        for (const auto &st : steps) {
            SCOPED_TRACE(st.at_ms);
            job_at(t0 + st.at_ms);
            EXPECT_EQ(writes() - before, st.writes);
            EXPECT_EQ(get_and_clear_vekta_apply_ack(0), st.ack);
        }
        EXPECT_EQ(vekta_job_pending(), 0);
        // t_ms moves to the last step, so later polls continue after it.
        t_ms = t0 + 80;
    }
    {
        SCOPED_TRACE("an apply during a reload runs again after it");
        set_halyx2vekta_cmd(0, HALYX2VEKTA_CMD_APPLY);
        t_ms += 600;
        job_at(t_ms);
        replace_file("/home/httpd/run/new_ts0.ts", pat_file(5));
        set_halyx2vekta_cmd(0, HALYX2VEKTA_CMD_APPLY);
        t_ms += 600;
        // With no passes in between, the first reload's steps are still pending at this second
        // apply, so the new file (tsid 5) waits; poll finishes the first reload and then runs the
        // one queued behind it.
        job_at(t_ms);
        EXPECT_EQ(tsid_on_air(0), 3);
        poll();
        EXPECT_EQ(tsid_on_air(0), 5);
        EXPECT_EQ(get_and_clear_vekta_apply_ack(0), 1);
        replace_file("/home/httpd/run/new_ts0.ts", pat_file(3));
        set_halyx2vekta_cmd(0, HALYX2VEKTA_CMD_APPLY);
        poll();
        EXPECT_EQ(tsid_on_air(0), 3);
    }
    {
        SCOPED_TRACE("a prepared file without a whole packet keeps the tables on air");
        // An empty file, 100 bytes (short of one packet) and 188 zero bytes (no 0x47 sync byte);
        // each leaves tsid 3 on air, yet the apply is still acknowledged.
        for (const std::string &bad : {std::string(), std::string(100, '\x47'), std::string(188, '\x00')}) {
            ASSERT_TRUE(hx_test::write_file("/home/httpd/run/new_ts0.ts", bad));
            set_halyx2vekta_cmd(0, HALYX2VEKTA_CMD_APPLY);
            poll();
            EXPECT_EQ(tsid_on_air(0), 3);
            EXPECT_EQ(get_and_clear_vekta_apply_ack(0), 1);
        }
    }
    {
        SCOPED_TRACE("a configuration that does not load keeps the tables on air");
        set_vekta_conf_path(0, "/home/httpd/temp_conf/missing.xml");
        replace_file("/home/httpd/run/new_ts0.ts", pat_file(4));
        set_halyx2vekta_cmd(0, HALYX2VEKTA_CMD_APPLY);
        poll();
        EXPECT_EQ(tsid_on_air(0), 3);
        EXPECT_EQ(get_and_clear_vekta_apply_ack(0), 1);
        set_vekta_conf_path(0, "/home/httpd/temp_conf/vekta_1.xml");
    }
    {
        SCOPED_TRACE("an EIT reload continues the counter of the EIT PID");
        std::vector<recorded> before = send_second(256);
        ASSERT_FALSE(before.empty());
        vekta_handler *old = vekta_server_find_handler(s, 256);
        // The reload replaces the handler, but conti[0] must carry its value over.
        uint8_t cc = old->conti[0];
        set_eit_ts_flag(0, 1);
        poll();
        vekta_handler *now = vekta_server_find_handler(s, 256);
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->conti[0], cc);
    }
    {
        SCOPED_TRACE("an EIT file of size 0 removes the port's EIT tables");
        // An empty packet list gives a file of size 0.
        replace_file("/home/httpd/run/eit_ts_outport_0.ts", {});
        set_eit_ts_flag(0, 1);
        poll();
        EXPECT_EQ(vekta_server_find_handler(s, 256), nullptr);
        EXPECT_TRUE(send_second(256).empty());
    }
    {
        SCOPED_TRACE("an IP output drop removes its tables and loads nothing");
        EXPECT_FALSE(send_second(4096 + 5).empty());
        set_ip_out_ts_cmd(5, IP_OUT_TS_DROP);
        poll();
        EXPECT_EQ(vekta_server_find_handler(s, 4096 + 5), nullptr);
        set_ip_out_ts_cmd(5, IP_OUT_TS_LOAD);
        poll();
        EXPECT_NE(vekta_server_find_handler(s, 4096 + 5), nullptr);
    }
    {
        SCOPED_TRACE("a drop and a load by the next poll: the tables stay on air, their counters carried on");
        EXPECT_FALSE(send_second(4096 + 5).empty());
        vekta_handler *old = vekta_server_find_handler(s, 4096 + 5);
        uint8_t cc = old->conti[0];
        // A non-zero counter shows that the value was carried over rather than restarted at 0.
        EXPECT_NE(cc, 0);
        set_ip_out_ts_cmd(5, IP_OUT_TS_DROP);
        t_ms += 600;
        job_at(t_ms);
        // The drop is only acted on at the next poll, and the load arriving before then keeps the
        // same tables and their counters.
        EXPECT_EQ(vekta_server_find_handler(s, 4096 + 5), old) << "the drop waits for the next poll";
        set_ip_out_ts_cmd(5, IP_OUT_TS_LOAD);
        poll();
        vekta_handler *now = vekta_server_find_handler(s, 4096 + 5);
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->conti[0], cc);
    }
}

} // namespace
