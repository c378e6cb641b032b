// Runs inside the sandbox: private SysV IPC and /home/httpd.
#include "device/shm_state.h"
#include "tests/support/hx_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using hx_test::in_child;

// The ASSERT inside this void helper only leaves the helper when the write fails.
void write_id_file(const std::string &text) { ASSERT_TRUE(hx_test::write_file(SHM_ID_FILE, text)); }

// A mapping of the block that does not go through the accessors.
unsigned char *raw_block()
{
    // When the file does not parse, the id stays -1, shmat fails and the result is null. Callers
    // release the mapping with shmdt.
    int id = -1;
    if (sscanf(hx_test::read_file(SHM_ID_FILE).c_str(), "%d", &id) != 1)
        id = -1;
    void *p = shmat(id, nullptr, 0);
    return p == reinterpret_cast<void *>(-1) ? nullptr : static_cast<unsigned char *>(p);
}

int32_t raw_word(const unsigned char *b, size_t off)
{
    // memcpy reads the word at any offset without an aligned int32_t pointer, in the same native
    // byte order the accessors write.
    int32_t v;
    memcpy(&v, b + off, 4);
    return v;
}

class ShmState : public ::testing::Test {
protected:
    // Each test gets a new segment recorded in the identifier file and attached in this process.
    // Detaching and unlinking first drops whatever an earlier test left.
    void SetUp() override
    {
        detach_shm();
        unlink(SHM_ID_FILE);
        int id = create_shm();
        ASSERT_GE(id, 0);
        ASSERT_EQ(attach_shm(), 0);
    }
    void TearDown() override
    {
        // Deleting the segment and the file keeps the next test from attaching this one.
        detach_shm();
        delete_shm();
        unlink(SHM_ID_FILE);
    }
};

TEST(ShmStateDetached, DefaultsAndRefusedWrites)
{
    detach_shm();
    EXPECT_FALSE(shm_is_attached());
    EXPECT_EQ(get_mux_port_num(), 2);
    EXPECT_EQ(get_asi_in_num(), 8);
    EXPECT_EQ(get_asi_out_num(), 2);
    EXPECT_EQ(get_ip_in_num(), 1);
    EXPECT_EQ(get_asi_out_mux_index(0), -1);
    EXPECT_EQ(get_feature_flags(), 0);
    EXPECT_STREQ(get_psi_ts_path(0), "");
    EXPECT_STREQ(get_vekta_conf_path(0), "");
    EXPECT_EQ(get_reserved_port_block(0), nullptr);
    EXPECT_STREQ(get_and_clear_scan_ip_addr(), "255.255.255.255");
    const unsigned char *id = get_device_id();
    ASSERT_NE(id, nullptr);
    for (int i = 0; i < SHM_DEVICE_ID; i++)
        EXPECT_EQ(id[i], 0);
    unsigned char block[SHM_RESERVED_BLOCK] = {};
    std::vector<int> results = {set_mux_port_num(4),        set_psi_ts_flag(0, 1),   set_psi_ts_path(0, "/x"),
                                set_ECMG_state(0, 0, 1),    set_crc_error_chk(),     set_scan_ip_addr("1.2.3.4"),
                                set_reserved_port_block(0, block), set_device_id(block), set_asi_out_mux_index(0, 1)};
    for (size_t i = 0; i < results.size(); i++)
        EXPECT_EQ(results[i], -1) << "setter " << i;
    EXPECT_EQ(attach_shm(), -1); // no identifier file
}

// Every field written through its accessor in one process lands at its
// fixed offset as another process sees the segment.
TEST_F(ShmState, FieldsSitAtTheirOffsetsForAnotherProcess)
{
    // Holds the byte offset in the segment, the value expected there, and the setter that should
    // put it there.
    struct field_case {
        size_t off;
        int32_t value;
        std::function<int()> set;
    };
    // Each offset is the field's base plus 4 × index, with two-dimensional fields in row-major
    // order: ECMG_state[2][3] is 31056 + 4 × (4 × 2 + 3) = 31100. Many cases use the last valid
    // index, such as 63, 16, 511 or 64. The CRC setters take no value and store 1.
    const std::vector<field_case> cases = {
        {0 + 4 * 3, 11, [] { return set_mux_apply_flag(3, 11); }},
        {256 + 4 * 63, 12, [] { return set_mux_prog_conf_flag(63, 12); }},
        {512, 13, [] { return set_global_ctrl_flag(13); }},
        {516 + 4 * 16, 14, [] { return set_halyx2scan_cmd(16, 14); }},
        {584 + 4 * 1, 15, [] { return set_sdt_eit_scan_flag(1, 15); }},
        {652 + 4 * 2, 16, [] { return set_psi_ts_flag(2, 16); }},
        {908 + 4 * 5, 17, [] { return set_eit_ts_flag(5, 17); }},
        {7564 + 4 * 511, 18, [] { return set_ip_out_ts_cmd(511, 18); }},
        {9612, 19, [] { return set_init_done_flag(19); }},
        {31056 + 4 * (4 * 2 + 3), 20, [] { return set_ECMG_state(2, 3, 20); }},
        {32080 + 4 * 7, 21, [] { return set_scr_active(7, 21); }},
        {32336 + 4 * 1, 22, [] { return set_reserved_port_word(1, 22); }},
        {32592 + 4 * 1, 23, [] { return set_reserved_port_flag(1, 23); }},
        {53328 + 4 * (4 * 1 + 1), 24, [] { return set_EMMG_state(1, 1, 24); }},
        {54352 + 4 * 9, 25, [] { return set_EMMG_connected(9, 25); }},
        {54608 + 4 * (4 * 63 + 3), 26, [] { return set_EMM_bitrate(63, 3, 26); }},
        {55632 + 4 * 8, 27, [] { return set_scan_result(8, 27); }},
        {55700 + 4 * 8, 28, [] { return set_sdt_eit_scan_result(8, 28); }},
        {55768 + 4 * 64, 29, [] { return set_mux_changed_flag(64, 29); }},
        {62528 + 4 * 1, 30, [] { return set_scr_apply_flag(1, 30); }},
        {62784 + 4 * 1, 31, [] { return set_halyx2vekta_cmd(1, 31); }},
        {69440 + 4 * 1, 32, [] { return set_vekta_apply_ack(1, 32); }},
        {69696 + 4 * 1, 33, [] { return set_scr_prog_num(1, 33); }},
        {69952 + 4 * 1, 34, [] { return set_scr_conf_prog_num(1, 34); }},
        {70208 + 4 * (4 * 1 + 2), 35, [] { return set_scr_channel_open(1, 2, 35); }},
        {71232 + 4 * 1, 36, [] { return set_scramble_mode(1, 36); }},
        {71488, 37, [] { return set_feature_flags(37); }},
        {71492, 38, [] { return set_asi_in_num(38); }},
        {71496, 39, [] { return set_asi_out_num(39); }},
        {71500, 40, [] { return set_mux_port_num(40); }},
        {71504 + 4 * 63, 41, [] { return set_asi_out_mux_index(63, 41); }},
        {71760, 42, [] { return set_ip_in_num(42); }},
        {71764, 43, [] { return set_ui_connected(43); }},
        {71788, 44, [] { return set_scan_net_port(44); }},
        {71792, 1, [] { return set_crc_error_chk(); }},
        {71796, 1, [] { return set_crc_error_found(); }},
        {71800 + 4 * 3, 45, [] { return set_reserved_flag(3, 45); }},
    };
    // The child drops the inherited mapping and attaches through the identifier file. Code 2 means
    // the attach failed and 3 means a setter refused.
    int rc = in_child([&] {
        detach_shm();
        if (attach_shm() != 0)
            return 2;
        for (const field_case &c : cases)
            if (c.set() != 0)
                return 3;
        return 0;
    });
    ASSERT_EQ(rc, 0);
    // A mapping made by the test process itself, so the check does not depend on the accessors'
    // own attachment.
    unsigned char *raw = raw_block();
    ASSERT_NE(raw, nullptr);
    for (const field_case &c : cases)
        EXPECT_EQ(raw_word(raw, c.off), c.value) << "offset " << c.off;

    struct text_case {
        size_t off;
        const char *text;
        std::function<int()> set;
    };
    // Path rows are 100 bytes apart and scan_xml_path rows 120. The psi, eit and mux_conf paths
    // have 65 rows, so row 64 is valid.
    const std::vector<text_case> texts = {
        {1164 + 100 * 63, "/v63", [] { return set_vekta_conf_path(63, "/v63"); }},
        {9616 + 100 * 1, "/mp1", [] { return set_mux_prog_conf_path(1, "/mp1"); }},
        {16016 + 100 * 64, "/ps64", [] { return set_psi_ts_path(64, "/ps64"); }},
        {22516 + 100 * 64, "/eit64", [] { return set_eit_ts_path(64, "/eit64"); }},
        {29016 + 120 * 16, "/scan16", [] { return set_scan_xml_path(16, "/scan16"); }},
        {56028 + 100 * 64, "/mc64", [] { return set_mux_conf_path(64, "/mc64"); }},
        {63040 + 100 * 63, "/prt63", [] { return set_prt_path(63, "/prt63"); }},
        {71768, "10.0.0.1", [] { return set_scan_ip_addr("10.0.0.1"); }},
    };
    rc = in_child([&] {
        detach_shm();
        if (attach_shm() != 0)
            return 2;
        for (const text_case &c : texts)
            if (c.set() != 0)
                return 3;
        unsigned char block[SHM_RESERVED_BLOCK];
        memset(block, 0x5a, sizeof block);
        // The device id is written only if the block write returned 0; any nonzero result gives 4.
        return set_reserved_port_block(63, block) || set_device_id(block) ? 4 : 0;
    });
    ASSERT_EQ(rc, 0);
    for (const text_case &c : texts)
        EXPECT_STREQ(reinterpret_cast<const char *>(raw + c.off), c.text) << "offset " << c.off;
    // The first and last bytes of row 63 carry the fill, and the next byte, the start of
    // EMMG_state, is still zero, so the copy stayed within its 320 bytes.
    EXPECT_EQ(raw[32848 + 320 * 63], 0x5a);
    EXPECT_EQ(raw[32848 + 320 * 63 + 319], 0x5a);
    EXPECT_EQ(raw[53328], 0); // EMMG_state right after the block
    // 71816 and 71843 are the first and last bytes of the 28-byte device id, which ends at the
    // segment's size of 71844.
    EXPECT_EQ(raw[71816], 0x5a);
    EXPECT_EQ(raw[71843], 0x5a);
    shmdt(raw);
}

// Indexes arrive from the network: one past the end, or negative, is refused
// and nothing in the segment changes.
TEST_F(ShmState, IndexesOutsideTheFieldAreRefused)
{
    // Filling every byte with 0x11 makes any write by a refused call visible in the byte-for-byte
    // comparison below.
    unsigned char *raw = raw_block();
    ASSERT_NE(raw, nullptr);
    memset(raw, 0x11, SHM_STATE_SIZE);
    std::vector<unsigned char> before(raw, raw + SHM_STATE_SIZE);
    unsigned char block[SHM_RESERVED_BLOCK] = {};
    const std::vector<std::pair<const char *, std::function<int()>>> setters = {
        {"mux_apply_flag[64]", [] { return set_mux_apply_flag(64, 1); }},
        {"mux_apply_flag[-1]", [] { return set_mux_apply_flag(-1, 1); }},
        {"halyx2scan_cmd[17]", [] { return set_halyx2scan_cmd(17, 1); }},
        {"mux_changed_flag[65]", [] { return set_mux_changed_flag(65, 1); }},
        {"ip_out_ts_cmd[512]", [] { return set_ip_out_ts_cmd(512, 1); }},
        {"reserved_flag[4]", [] { return set_reserved_flag(4, 1); }},
        {"ECMG_state[0][4]", [] { return set_ECMG_state(0, 4, 1); }},
        {"EMM_bitrate[64][0]", [] { return set_EMM_bitrate(64, 0, 1); }},
        {"scr_channel_open[-1][0]", [] { return set_scr_channel_open(-1, 0, 1); }},
        {"asi_out_mux_index[64]", [] { return set_asi_out_mux_index(64, 1); }},
        {"psi_ts_path[65]", [] { return set_psi_ts_path(65, "/x"); }},
        {"vekta_conf_path[64]", [] { return set_vekta_conf_path(64, "/x"); }},
        {"scan_xml_path[17]", [] { return set_scan_xml_path(17, "/x"); }},
        {"prt_path[64]", [] { return set_prt_path(64, "/x"); }},
        {"reserved_port_block[64]", [&] { return set_reserved_port_block(64, block); }},
    };
    // Cases include one past the end, -1, and a bad second index in two-dimensional fields.
    for (const auto &[name, set] : setters)
        EXPECT_EQ(set(), -1) << name;
    // Taking getters give 0, the mux index gives -1, paths give an empty text and the block getter
    // gives null.
    EXPECT_EQ(get_and_clear_psi_ts_flag(64), 0);
    EXPECT_EQ(get_and_clear_halyx2scan_cmd(-1), 0);
    EXPECT_EQ(get_ECMG_state(0, 4), 0);
    EXPECT_EQ(get_asi_out_mux_index(64), -1);
    EXPECT_STREQ(get_psi_ts_path(65), "");
    EXPECT_STREQ(get_vekta_conf_path(-1), "");
    EXPECT_EQ(get_reserved_port_block(64), nullptr);
    // Equality also shows that the refused taking getters cleared nothing.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), raw));
    // The last valid entries are still reachable.
    EXPECT_EQ(get_and_clear_mux_changed_flag(64), 0x11111111);
    EXPECT_EQ(get_scr_channel_open(63, 3), 0x11111111);
    shmdt(raw);
}

// A one-shot word is delivered once; the second take reads the 0 that the first one left.
TEST_F(ShmState, TakingGettersReturnACommandOnce)
{
    ASSERT_EQ(set_halyx2vekta_cmd(1, HALYX2VEKTA_CMD_APPLY), 0);
    EXPECT_EQ(get_and_clear_halyx2vekta_cmd(1), 1);
    EXPECT_EQ(get_and_clear_halyx2vekta_cmd(1), 0);
    ASSERT_EQ(set_crc_error_chk(), 0);
    EXPECT_EQ(get_and_clear_crc_error_chk(), 1);
    EXPECT_EQ(get_and_clear_crc_error_chk(), 0);

    ASSERT_EQ(set_scan_ip_addr("192.168.100.200"), 0);
    EXPECT_STREQ(get_and_clear_scan_ip_addr(), "192.168.100.200");
    // Attached, a taken empty field reads as an empty text, not the detached default.
    EXPECT_STREQ(get_and_clear_scan_ip_addr(), "");
    // 19 characters fit the field; the taking copy keeps 18.
    ASSERT_EQ(set_scan_ip_addr("1234567890123456789xyz"), 0);
    EXPECT_STREQ(get_and_clear_scan_ip_addr(), "123456789012345678");
}

TEST_F(ShmState, PathSettersKeepTheirLimits)
{
    // A 150-character path keeps 98 characters in an ordinary path field and 118 in scan_xml_path;
    // a null path is refused.
    std::string long_path(150, 'a');
    ASSERT_EQ(set_psi_ts_path(0, long_path.c_str()), 0);
    EXPECT_EQ(std::string(get_psi_ts_path(0)), long_path.substr(0, 98));
    ASSERT_EQ(set_scan_xml_path(0, long_path.c_str()), 0);
    EXPECT_EQ(std::string(get_scan_xml_path(0)), long_path.substr(0, 118));
    ASSERT_EQ(set_vekta_conf_path(2, "/home/httpd/temp_conf/vekta_2.xml"), 0);
    EXPECT_STREQ(get_vekta_conf_path(2), "/home/httpd/temp_conf/vekta_2.xml");
    EXPECT_EQ(set_psi_ts_path(0, nullptr), -1);
}

// Calling create while attached returns 0 and zeroes the live segment: the port count set before
// reads back 0, and the path reads back empty.
TEST_F(ShmState, CreateReusesAndZeroesALiveSegment)
{
    ASSERT_EQ(set_mux_port_num(4), 0);
    ASSERT_EQ(set_psi_ts_path(3, "/home/httpd/run/new_ts3.ts"), 0);
    EXPECT_EQ(create_shm(), 0);
    EXPECT_EQ(get_mux_port_num(), 0);
    EXPECT_STREQ(get_psi_ts_path(3), "");
}

TEST_F(ShmState, AttachRefusesWhatIsNotTheBlock)
{
    detach_shm();
    // 1280 bytes is not the state block's size, so a segment of that size in the identifier file
    // is refused.
    int small = shmget(IPC_PRIVATE, 1280, 0600);
    ASSERT_GE(small, 0);
    write_id_file(std::to_string(small));
    EXPECT_EQ(attach_shm(), -1);
    EXPECT_FALSE(shm_is_attached());
    shmctl(small, IPC_RMID, nullptr);
    // Empty, non-numeric, trailing-junk, negative and out-of-range identifier texts are all
    // refused.
    for (const char *bad : {"", "abc", "12abc", "-3", "99999999999"}) {
        write_id_file(bad);
        EXPECT_EQ(attach_shm(), -1) << "'" << bad << "'";
    }
}

TEST(ShmStateLifecycle, DeleteRemovesTheSegment)
{
    detach_shm();
    unlink(SHM_ID_FILE);
    int id = create_shm();
    ASSERT_GE(id, 0);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    // The segment has exactly the block's size and owner-only read and write permissions.
    EXPECT_EQ(ds.shm_segsz, static_cast<size_t>(SHM_STATE_SIZE));
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(delete_shm(), 0);
    // IPC_STAT fails once the segment has been removed.
    EXPECT_NE(shmctl(id, IPC_STAT, &ds), 0);
    unlink(SHM_ID_FILE);
    // With the identifier file gone, delete has nothing to find and returns -1.
    EXPECT_EQ(delete_shm(), -1);
}

// The table reload exchange between a daemon-like writer and a server-like
// reader, each a process of its own that attaches through the identifier file.
TEST_F(ShmState, WriterAndReaderProcessesExchangeCommands)
{
    // The writer sets up two ports, each with its path and PSI flag, before the reader process
    // exists.
    ASSERT_EQ(set_mux_port_num(2), 0);
    for (int p = 0; p < 2; p++) {
        ASSERT_EQ(set_psi_ts_path(p, ("/home/httpd/run/new_ts" + std::to_string(p) + ".ts").c_str()), 0);
        ASSERT_EQ(set_psi_ts_flag(p, 1), 0);
    }
    int reader_in[2];
    ASSERT_EQ(pipe(reader_in), 0);
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    fflush(nullptr);
    pid_t reader = fork();
    if (reader == 0) {
        detach_shm();
        if (attach_shm() != 0)
            _exit(2);
        // Polls like the table server: flag, then command, then the ack.
        int done = 0;
        char go;
        // The reader blocks on the pipe until both commands are set, so polling starts only once
        // they are in the segment.
        if (read(reader_in[0], &go, 1) != 1)
            _exit(3);
        // The loop is bounded, so a lost command ends the reader with code 5 instead of hanging
        // the test. Codes 2, 3 and 4 mean attach, pipe and path failures.
        for (int spins = 0; spins < 2000000 && done < 2; spins++) {
            for (int p = 0; p < get_mux_port_num(); p++) {
                if (get_and_clear_halyx2vekta_cmd(p) == HALYX2VEKTA_CMD_APPLY) {
                    std::string path = get_psi_ts_path(p);
                    if (path != "/home/httpd/run/new_ts" + std::to_string(p) + ".ts")
                        _exit(4);
                    set_vekta_apply_ack(p, 1);
                    done++;
                }
            }
        }
        // The reader takes the writer's two PSI flags, which it never touched, so both must still
        // be 1.
        int flags = get_and_clear_psi_ts_flag(0) + get_and_clear_psi_ts_flag(1);
        _exit(done == 2 && flags == 2 ? 0 : 5);
    }
    ASSERT_EQ(set_halyx2vekta_cmd(0, HALYX2VEKTA_CMD_APPLY), 0);
    ASSERT_EQ(set_halyx2vekta_cmd(1, HALYX2VEKTA_CMD_APPLY), 0);
    ASSERT_EQ(write(reader_in[1], "g", 1), 1);
    int st = 0;
    waitpid(reader, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(get_and_clear_vekta_apply_ack(0), 1);
    EXPECT_EQ(get_and_clear_vekta_apply_ack(1), 1);
    // The reader has taken the command, so the writer finds it cleared.
    EXPECT_EQ(get_and_clear_halyx2vekta_cmd(0), 0);
    for (int fd : {reader_in[0], reader_in[1]})
        close(fd);
}

} // namespace
