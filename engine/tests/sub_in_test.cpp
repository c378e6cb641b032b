// SUB inputs against the FPGA model's images of table 12 (512 index words)
// and table 18 (2048 PID items, in_pid_build.h), written out by hand from
// the item formats:
//   index word: code | index << 16 | bypass << 25 | 1 << 29 | val << 30
#include "engine_fixture.h"
#include "in_pid_build.h"

namespace {

using engine_test::EngineTest;
using engine_test::write_text;
using in_pid_build::mux_record;
using in_pid_build::pid_pair;

// Each inner vector becomes one address element and each int one channel element; the tests imply
// code = address << 8 | (channel - 1), so {{1, 2}, {1}} yields codes 0, 1 and 256, and address 3
// with channel 19 yields 0x312.
std::string sub_file(const std::vector<std::vector<int>> &addresses)
{
    std::string s = "<sub_config>";
    for (const auto &a : addresses) {
        s += "<address>";
        for (int ch : a)
            s += "<channel>" + std::to_string(ch) + "</channel>";
        s += "</address>";
    }
    return s + "</sub_config>";
}

// Returns what apply_sub_addr_conf(0) returns: 0 when the file was taken, -1 when it was refused.
int apply_sub(const std::vector<std::vector<int>> &addresses)
{
    write_text(IN_SUB_CONFIG_TEMP, sub_file(addresses));
    return apply_sub_addr_conf(0);
}

// One expected index entry: the SUB code, the slot it holds and its bypass bit.
struct ix {
    uint32_t code, index, bypass;
};

// Entries fill words from 0 in list order, while their slot travels in bits 16 and up; for example
// {1, 1, 0} gives 1 | 1 << 16 | 1 << 29 | 1 << 30 = 0x60010001. Unused words stay zero, and word
// 511 always holds 0xC0000000, so at most 511 codes fit.
std::vector<uint32_t> index_image(const std::vector<ix> &entries)
{
    std::vector<uint32_t> w(512, 0);
    for (size_t i = 0; i < entries.size(); i++)
        w[i] = entries[i].code | entries[i].index << 16 | entries[i].bypass << 25 | 1u << 29 | 1u << 30;
    w[511] = 0xC0000000u;
    return w;
}

// Table 18 holds 2048 PID items.
std::vector<uint8_t> pid_image(const std::vector<in_pid_build::pid_item> &items)
{
    return in_pid_build::pid_image(items, 2048);
}

// A program on a SUB input (sub_sfp = 1) whose sub_channel is the SUB code; the PCR, elementary
// and ECM PIDs go through set_prog_pids.
mux_prog_info_t sub_prog(int code, int pcr, int map_pcr, int pcr_pass, const std::vector<pid_pair> &es,
                         const std::vector<pid_pair> &ecm = {}, int ip_in_bypass = 0)
{
    mux_prog_info_t p{};
    p.sub_sfp = 1;
    p.sub_channel = code;
    p.pcr_pass = pcr_pass;
    p.ip_in_bypass = ip_in_bypass;
    in_pid_build::set_prog_pids(p, pcr, map_pcr, es, ecm);
    return p;
}

class SubIn : public EngineTest {};

TEST_F(SubIn, IndexFollowsTheFile)
{
    ASSERT_EQ(apply_sub({{1, 2}, {1}}), 0);
    EXPECT_EQ(table_words(12), index_image({{0, 0, 0}, {1, 1, 0}, {256, 2, 0}}));

    // Codes 0 and 1 leave; 256 keeps its slot and 255 takes the first free
    // one, yet the image lists 255 first.
    ASSERT_EQ(apply_sub({{256}, {1}}), 0);
    // get_sub_addr_index gives a code's slot or -1, and get_sub_addr_by_index gives a slot's code
    // or -1 when the slot is empty.
    EXPECT_EQ(table_words(12), index_image({{255, 0, 0}, {256, 2, 0}}));
    EXPECT_EQ(get_sub_addr_index(256), 2);
    EXPECT_EQ(get_sub_addr_by_index(0), 255);
    EXPECT_EQ(get_sub_addr_index(0), -1);
    EXPECT_EQ(get_sub_addr_by_index(1), -1);

    // Applying an unchanged file still writes table 12 once, with the same image.
    int before = writes(12);
    ASSERT_EQ(apply_sub({{256}, {1}}), 0);
    EXPECT_EQ(writes(12), before + 1);
    EXPECT_EQ(table_words(12), index_image({{255, 0, 0}, {256, 2, 0}}));

    // A channel 0 gives no SUB code of its address and is skipped.
    ASSERT_EQ(apply_sub({{0, 3}}), 0);
    // Channel 3 of address 0 gives code 2, which takes slot 0; every code from the previous file
    // is gone.
    EXPECT_EQ(table_words(12), index_image({{2, 0, 0}}));
}

TEST_F(SubIn, DroppedCodeLosesItsScannedFiles)
{
    // Code 0x312: address 3, channel 19.
    ASSERT_EQ(apply_sub({{}, {}, {}, {19, 20}}), 0);
    // Scanned files are named by address and the low byte of the code, so code 0x312 owns
    // in_psi_sub_3_18.xml in both directories.
    for (const char *dir : {"/home/httpd/saved_conf", "/home/httpd/temp_conf"})
        for (const char *name : {"in_psi_sub_3_18.xml", "in_psi_sub_3_19.xml"})
            write_text(std::string(dir) + "/" + name, "<TS_INFO/>");
    ASSERT_EQ(apply_sub({{}, {}, {}, {20}}), 0);
    for (const char *dir : {"/home/httpd/saved_conf", "/home/httpd/temp_conf"}) {
        EXPECT_FALSE(file_exist((std::string(dir) + "/in_psi_sub_3_18.xml").c_str())) << dir;
        EXPECT_TRUE(file_exist((std::string(dir) + "/in_psi_sub_3_19.xml").c_str())) << dir;
    }
}

TEST_F(SubIn, FailedApplyChangesNothing)
{
    ASSERT_EQ(apply_sub({{1, 2}}), 0);
    std::vector<uint32_t> image = table_words(12);
    int before = writes(12);

    // Channels 1 to 256 give 256 codes per address, so two such addresses ask for 512 codes.
    std::vector<int> all(256);
    for (int i = 0; i < 256; i++)
        all[i] = i + 1;
    struct Case {
        const char *name;
        std::string text; // "" removes the file
    } cases[] = {
        {"missing file", ""},
        {"not XML", "<sub_config><address>"},
        {"other root", "<IP_config/>"},
        {"512 codes for 511 slots", sub_file({all, all})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text.empty())
            unlink(IN_SUB_CONFIG_TEMP);
        else
            write_text(IN_SUB_CONFIG_TEMP, c.text);
        // Each refusal returns -1, and table 12 keeps its writes, its image and slot 1 for code 1.
        EXPECT_EQ(apply_sub_addr_conf(0), -1);
        EXPECT_EQ(writes(12), before);
        EXPECT_EQ(table_words(12), image);
        EXPECT_EQ(get_sub_addr_index(1), 1);
    }
    EXPECT_NE(error_msg().find("SUB addr index table is full"), std::string::npos);
}

TEST_F(SubIn, PidTableOfPorts)
{
    ASSERT_EQ(apply_sub({{1, 6}}), 0); // codes 0 (slot 0) and 5 (slot 1)
    mux_record p0;
    p0.progs = {
        sub_prog(0, 0x100, 0x1100, 1, {{0x100, 0x1100, 1}, {0x101, 0x1101, 1}, {0x102, 0x1102, 0}},
                 {{0x150, 0x1150, 1}}),
        sub_prog(5, 0x200, 0x1200, 1, {{0x201, 0x1201, 1}}, {}, 1), // taken with its own PCR
        sub_prog(5, 0x300, 0x1300, 1, {}),                          // no elementary PID
        sub_prog(300, 0, 0, 1, {{0x400, 0x1400, 1}}),               // code not configured, no PCR
    };
    // The program with sub_sfp 0 is not a SUB program, and PID 0x600 is absent from the expected
    // image.
    p0.progs.push_back(sub_prog(0, 0x600, 0x1600, 1, {{0x601, 0x1601, 1}}));
    p0.progs.back().sub_sfp = 0; // an ASI program
    // A bypass PID on SUB code 0 gets an item of its own; asi_by has no sub_sfp and stays out of
    // table 18.
    pid_bypass_item_t by{};
    by.sub_sfp = 1;
    by.sub_channel = 0;
    by.ori_pid = 0x50;
    by.map_pid = 0x1050;
    pid_bypass_item_t asi_by{};
    asi_by.ori_pid = 0x51;
    asi_by.from_port = 1;
    p0.bypass = {by, asi_by};

    // The expected image omits PID 0x102 (flag 0) and anything from the program without elementary
    // PIDs.
    ASSERT_EQ(set_sub_in_pid_table(p0.get(), 0), 0);
    std::vector<uint8_t> expected = pid_image({
        {0x50, 0, 511, 0x1050, 0},
        {0x100, 0, 0, 0x1100, 1},
        {0x101, 0, 0, 0x1101, 0},
        {0x150, 0, 0, 0x1150, 0},
        {0x200, 1, 511, 0x1200, 0},
        {0x201, 1, 511, 0x1201, 0},
        {0x400, 2, 511, 0x1400, 0},
    });
    EXPECT_EQ(table(18), expected);
    EXPECT_EQ(writes(18), 2);
    EXPECT_EQ(table_words(12), index_image({{0, 0, 0}, {5, 1, 0}, {300, 2, 0}}))
        << "a code the port adds reaches table 12";

    // Port 1 shares the PCR and one elementary PID of code 0.
    mux_record p1;
    p1.progs = {sub_prog(0, 0x100, 0x1100, 1, {{0x101, 0x1101, 1}})};
    // Port 1's items are already present from port 0, so table 18 is unchanged.
    ASSERT_EQ(set_sub_in_pid_table(p1.get(), 1), 0);
    EXPECT_EQ(table(18), expected);

    mux_record none;
    // Emptying port 0 keeps only the items port 1 still uses: 0x100 and 0x101.
    ASSERT_EQ(set_sub_in_pid_table(none.get(), 0), 0);
    EXPECT_EQ(table(18), pid_image({{0x100, 0, 0, 0x1100, 1}, {0x101, 0, 0, 0x1101, 0}}));
    EXPECT_EQ(get_sub_addr_index(300), 2) << "the code stays until the SUB inputs are applied again";
}

TEST_F(SubIn, FullPidListChangesNothing)
{
    ASSERT_EQ(apply_sub({{1}}), 0);
    mux_record small;
    small.progs = {sub_prog(0, 0x100, 0x100, 1, {{0x101, 0x101, 1}})};
    ASSERT_EQ(set_sub_in_pid_table(small.get(), 0), 0);
    std::vector<uint8_t> t18 = table(18);
    std::vector<uint8_t> t12 = table(12);
    int w18 = writes(18), w12 = writes(12);

    // 80 programs of 26 PIDs each on a new code: 2080 items for 2046 free slots.
    mux_record big;
    // 80 × 26 = 2080 items, while the small program already holds 2 of the 2048 slots, leaving
    // 2046.
    for (int p = 0; p < 80; p++) {
        std::vector<pid_pair> es;
        for (int k = 0; k < 26; k++)
            es.emplace_back(p * 26 + k + 0x10, p * 26 + k + 0x10, 1);
        big.progs.push_back(sub_prog(7, 0x1fff, 0, 0, es));
    }
    // The check and the set both refuse; neither table is written, and code 7 never gets a slot.
    EXPECT_EQ(check_sub_in_pid_table(big.get(), 1), -1);
    EXPECT_EQ(set_sub_in_pid_table(big.get(), 1), -1);
    EXPECT_NE(error_msg().find("full"), std::string::npos);
    EXPECT_EQ(writes(18), w18);
    EXPECT_EQ(writes(12), w12);
    EXPECT_EQ(table(18), t18);
    EXPECT_EQ(table(12), t12);
    EXPECT_EQ(get_sub_addr_index(7), -1);

    EXPECT_EQ(check_sub_in_pid_table(small.get(), 1), 0);
    EXPECT_EQ(writes(18), w18) << "the check writes nothing";
    EXPECT_EQ(set_sub_in_pid_table(small.get(), 4), -1) << "port beyond the port count";
    EXPECT_EQ(set_sub_in_pid_table(nullptr, 1), -1);
}

TEST_F(SubIn, BypassMarks)
{
    ASSERT_EQ(apply_sub({{1, 6}}), 0);
    int before = writes(12);
    // An unconfigured code returns 0 without writing, while port 4 is refused with -1.
    EXPECT_EQ(set_sub_bypass_mask(99, 1), 0);
    EXPECT_EQ(writes(12), before) << "a code not configured marks nothing";
    EXPECT_EQ(set_sub_bypass_mask(5, 4), -1);

    ASSERT_EQ(set_sub_bypass_mask(5, 1), 0);
    ASSERT_EQ(set_sub_bypass_mask(5, 3), 0);
    // The bypass bit stays set while any port still marks the code; clearing port 1 keeps it
    // because of port 3.
    EXPECT_EQ(table_words(12), index_image({{0, 0, 0}, {5, 1, 1}}));
    ASSERT_EQ(clear_sub_bypass_mask(1), 0);
    EXPECT_EQ(table_words(12), index_image({{0, 0, 0}, {5, 1, 1}})) << "port 3 still takes it whole";
    ASSERT_EQ(clear_sub_bypass_mask(3), 0);
    EXPECT_EQ(table_words(12), index_image({{0, 0, 0}, {5, 1, 0}}));

    ASSERT_EQ(set_sub_bypass_mask(5, 2), 0);
    // Dropping code 5 and configuring it again leaves its bypass bit clear even though port 2 had
    // marked it.
    ASSERT_EQ(apply_sub({{1}}), 0);
    ASSERT_EQ(apply_sub({{1, 6}}), 0);
    EXPECT_EQ(table_words(12), index_image({{0, 0, 0}, {5, 1, 0}})) << "a dropped code loses its marks";
}

} // namespace
