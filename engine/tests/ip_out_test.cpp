// IP outputs against the FPGA model's images of tables 13 (PID items of 12
// bytes), 14 (mask slots of two words) and 15 (address items of 16 bytes),
// written out by hand from the item formats:
//   PID item: word 0 = pid | id << 13 | type << 22; byte 4 mask slot;
//             byte 5 output; byte 6 = pcr_flag | to_ip_valid << 1; byte 10 = val << 1
//   default item (slot 1023): byte 10 = 0x06
#include "engine_fixture.h"

#include "engine/apply_ip_out_addr_conf.h"

#include <filesystem>
#include <functional>
#include <map>

namespace {

using engine_test::EngineTest;
using engine_test::write_text;

struct out_spec {
    std::string ip = "239.0.0.1";
    int port = 5000;
    std::string mode = "MUX"; // MUX, ASI, IP, ASI+IP, ASI_demux, IP_demux
    int form_port = 1;
    std::string form_ip = "0.0.0.0";
    int form_ip_port = 0;
    bool drop_empty = true;
    std::vector<std::pair<int, std::vector<int>>> programs{}; // PCR PID, elementary PIDs
    int fec_row = 10, fec_col = 5;
};

std::string yn(bool b) { return b ? "YES" : "NO"; }
// Wraps a value in one element, with no escaping.
std::string el(const std::string &n, const std::string &v) { return "<" + n + ">" + v + "</" + n + ">"; }

// Every address element gets every field. FEC is off, but the row and column numbers are still
// written, so their range checks apply. "ASI+IP" sets both form_ASI and form_IP, and each other
// mode sets one flag.
std::string ip_out_file(const std::vector<out_spec> &outs)
{
    std::string s = "<IP_config>";
    for (const out_spec &o : outs) {
        s += "<address>" + el("UDP_mode", "YES") + el("fec_enable", "NO") + el("fec_row_enable", "NO") +
             el("fec_col_enable", "NO") + el("ip", o.ip) + el("port", std::to_string(o.port)) +
             el("drop_empty_pack", yn(o.drop_empty)) + el("form_port", std::to_string(o.form_port)) +
             el("fec_row_number", std::to_string(o.fec_row)) + el("fec_col_number", std::to_string(o.fec_col)) + el("MAC", "01:00:5e:00:00:01") +
             el("form_ASI", yn(o.mode == "ASI" || o.mode == "ASI+IP")) +
             el("form_IP", yn(o.mode == "IP" || o.mode == "ASI+IP")) + el("ASI_demux", yn(o.mode == "ASI_demux")) +
             el("IP_demux", yn(o.mode == "IP_demux")) + el("form_MUX", yn(o.mode == "MUX")) + el("net_port", "1") +
             el("form_ip_addr", o.form_ip) + el("form_ip_port", std::to_string(o.form_ip_port));
        for (const auto &[pcr, es] : o.programs) {
            // The PCR and elementary PIDs are written in decimal, while service_id and pmt_pid are
            // fixed.
            s += "<program>" + el("service_id", "1") + el("pmt_pid", "0x100") + el("pcr_pid", std::to_string(pcr)) +
                 el("name", "P") + "<elementary_pid>";
            for (int pid : es)
                s += el("pid", std::to_string(pid));
            s += "</elementary_pid><ECM_pid></ECM_pid></program>";
        }
        s += "</address>";
    }
    return s + "</IP_config>";
}

// Returns the engine's result. The tests expect 1 for an apply that is carried out, and 0 when the
// file is refused or missing.
int apply(const std::vector<out_spec> &outs)
{
    write_text(OUT_IP_ADDR_CONFIG_TEMP, ip_out_file(outs));
    return apply_ip_out_addr_conf(0);
}

struct pid_item {
    uint32_t pid, id, type;
    // output is byte 5 of the item as given, and slot goes to byte 4.
    int slot; // -1: no mask slot
    int output;
};

// Builds the expected 1024 items of 12 bytes. Word 0 is written low byte first. A slot of -1
// leaves byte 4 at 0 and bit 0 of byte 6 clear, while to_ip_valid (bit 1) is always set. Worked
// example: {0x101, 0, 0, 0, 0} gives bytes 01 01 00 00, then 00, 00, 03, and byte 10 = 02.
std::vector<uint8_t> pid_image(const std::vector<pid_item> &items)
{
    std::vector<uint8_t> b(1024 * 12, 0);
    for (size_t i = 0; i < items.size(); i++) {
        uint8_t *p = &b[12 * i];
        uint32_t w = items[i].pid | items[i].id << 13 | items[i].type << 22;
        for (int k = 0; k < 4; k++)
            p[k] = static_cast<uint8_t>(w >> (8 * k));
        p[4] = static_cast<uint8_t>(items[i].slot < 0 ? 0 : items[i].slot);
        p[5] = static_cast<uint8_t>(items[i].output);
        p[6] = static_cast<uint8_t>((items[i].slot >= 0 ? 1 : 0) | 2);
        p[10] = 2;
    }
    // The default item is present even when the list is empty.
    b[1023 * 12 + 10] = 6;
    return b;
}

// Each of the 64 slots holds a 64-bit output mask, stored low word then high word. For example 0x3
// gives words 3 and 0, meaning outputs 0 and 1.
std::vector<uint32_t> mask_words(const std::vector<uint64_t> &slots)
{
    std::vector<uint32_t> w(128, 0);
    for (size_t s = 0; s < slots.size(); s++) {
        w[2 * s] = static_cast<uint32_t>(slots[s]);
        w[2 * s + 1] = static_cast<uint32_t>(slots[s] >> 32);
    }
    return w;
}

// Returns "" for an empty history. Calling back() on an empty vector would be undefined.
std::string last_of(const std::vector<std::string> &v) { return v.empty() ? "" : v.back(); }

class IpOut : public EngineTest {
  protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // Clears the tables and drains all 64 command queues, so no command from an earlier test
        // is seen. Removing the file keeps an old configuration from being applied.
        reset_ip_out_tables();
        for (int q = 0; q < 64; q++)
            get_and_clear_ip_out_ts_cmd(q);
        std::filesystem::remove(OUT_IP_ADDR_CONFIG_TEMP);
    }
    // The IP input's bypass bit in the table-12 image (byte 7 bit 1).
    bool ip_in_marked(int index)
    {
        ip_in_addr_item image[IP_IN_ADDR_SLOTS];
        build_ip_in_addr_hw_table(image);
        for (const ip_in_addr_item &it : image)
            if ((it.b[7] & 0x40) && !(it.b[7] & 0x80) && (it.b[6] | (it.b[7] & 1) << 8) == index)
                return it.b[7] & 0x02;
        return false;
    }

    // What an apply may change: tables, register values, files, the packet
    // file commands and the IP inputs with their memberships.
    struct device_state {
        std::map<std::string, std::string> tables, regs, files;
        std::vector<int> ts_cmd;
        std::vector<std::string> inputs;
        bool operator==(const device_state &) const = default;
    };
    // Snapshots everything an apply may change. Reading the commands clears them, so each call
    // also takes the commands still pending.
    device_state state()
    {
        device_state d;
        for (int id : {12, 13, 14, 15})
            d.tables[std::to_string(id)] = ctl({"table", std::to_string(id)});
        for (int port = 0; port < 4; port++)
            d.tables["19/" + std::to_string(port)] = ctl({"table", "19", std::to_string(port)});
        std::istringstream regs(ctl({"regs"}));
        for (std::string line; std::getline(regs, line);)
            if (size_t eq = line.find(" = "); eq != std::string::npos)
                d.regs[line.substr(0, eq)] = line.substr(eq + 3, line.find(" [history:") - eq - 3);
        for (const char *dir : {"/home/httpd/run", "/home/httpd/temp_conf"})
            for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
                if (e.path().filename() != "out_IP_addr_config.xml")
                    d.files[e.path().string()] = e.is_directory() ? "<dir>" : hx_test::read_file(e.path().string());
        for (int q = 0; q < 64; q++)
            d.ts_cmd.push_back(get_and_clear_ip_out_ts_cmd(q));
        // Each input is recorded with its socket and mark, so a rebind or a mark change makes two
        // states differ.
        for (int i = 0; i < IP_IN_ADDR_MAX; i++) {
            int port = 0;
            if (const char *a = get_ip_in_addr_by_index(i, &port))
                d.inputs.push_back(std::to_string(i) + " " + a + ":" + std::to_string(port) + " socket " +
                                   std::to_string(get_ip_in_socket(i)) + (ip_in_marked(i) ? " marked" : ""));
        }
        return d;
    }
};

TEST_F(IpOut, SharedPidsWholeInputsAndTheirMasks)
{
    // a and b both demux from ASI input 1. c takes ASI input 2 whole as output 2.
    out_spec a{.ip = "239.1.1.1", .mode = "ASI_demux", .form_port = 1, .programs = {{0x100, {0x100, 0x101}}}};
    out_spec b{.ip = "239.1.1.2", .mode = "ASI_demux", .form_port = 1, .programs = {{0x101, {0x101}}}};
    out_spec c{.ip = "239.3.3.3", .port = 7000, .mode = "ASI", .form_port = 2, .drop_empty = false};
    ASSERT_EQ(apply({a, b, c}), 1);
    // PID 0x101 is wanted by outputs 0 and 1, so it gets mask slot 0 = 0x3. 0x100 goes to output 0
    // alone and needs no slot. c's whole-input items for PIDs 0 and 0x1fff take slots 1 and 2,
    // each with mask 0x4.
    EXPECT_EQ(table(13), pid_image({{0x100, 0, 0, -1, 0},
                                    {0x101, 0, 0, 0, 0}, // taken by outputs 0 and 1: mask slot 0
                                    {0x0000, 1, 0, 1, 2},
                                    {0x1fff, 1, 0, 2, 2},
                                    {0, 255, 1, -1, 0}, // the outputs' own PSI/SI
                                    {1, 255, 1, -1, 1}}));
    EXPECT_EQ(table_words(14), mask_words({0x3, 0x4, 0x4}));
    // 1024 × 12 = 12288 bytes, which the writer sends as two requests.
    EXPECT_EQ(writes(13), 2) << "12288 bytes go in two requests";
    std::vector<uint8_t> addr = table(15);
    // Bytes 32 to 47 are the third address item, the one for output c.
    std::vector<uint8_t> item2(addr.begin() + 32, addr.begin() + 48);
    EXPECT_EQ(item2, engine_test::from_hex("030303ef 581b 05 00 01005e000001 5a 07"));
    // Input n sets bit n-1, so input 2 gives 2.
    EXPECT_EQ(last_of(history("reg[7][0]")), "2") << "ASI input 2 taken whole";
    EXPECT_EQ(last_of(history("reg[7][1]")), "0");
    // ASI input 1 passes the two demux PIDs; input 2 everything (PID 0 asked for).
    std::vector<uint32_t> f0 = table_words(19, 0), f1 = table_words(19, 1);
    // Input 1's filter holds one word for each of the two demux PIDs, followed by zeros.
    EXPECT_EQ(f0[0], 0x40002100u);
    EXPECT_EQ(f0[1], 0x40002101u);
    EXPECT_EQ(f0[2], 0u);
    EXPECT_EQ(f0[255], 0xC0000000u);
    EXPECT_EQ(f1[255], 0xC0002000u);
    EXPECT_EQ(get_ip_out_index("239.3.3.3", 7000), 2);
    EXPECT_EQ(get_ip_out_index("255.255.255.255", 7000), -1);

    // An empty list still writes all three tables.
    ASSERT_EQ(apply({}), 1);
    EXPECT_EQ(table(13), pid_image({}));
    EXPECT_EQ(table_words(14), mask_words({}));
    EXPECT_EQ(table(15), std::vector<uint8_t>(64 * 16, 0));
}

TEST_F(IpOut, SourcesAndTheirRegisterBits)
{
    ASSERT_EQ(insert_ip_in_addr_index(0xef090909, 1234, 0, nullptr), 0); // 239.9.9.9:1234 is input 0
    std::vector<out_spec> outs;
    // Outputs 0 to 39 take MUX ports 1, 2, 3, 4 in turn.
    for (int q = 0; q < 40; q++)
        outs.push_back({.ip = "239.5.0." + std::to_string(q + 1), .mode = "MUX", .form_port = 1 + q % 4});
    // Output 40 takes the IP input whole; ASI and IP both set: the IP input.
    outs.push_back({.ip = "239.6.0.1", .mode = "ASI+IP", .form_port = 3, .form_ip = "239.9.9.9", .form_ip_port = 1234});
    // Inputs outside 1..4 give no bit and no items.
    for (int fp : {0, 5, 33})
        outs.push_back({.ip = "239.7.0." + std::to_string(fp + 1), .mode = "ASI", .form_port = fp});
    outs.push_back({.ip = "239.8.0.1", .mode = "ASI", .form_port = 4});
    outs.push_back({.ip = "239.8.0.2", .mode = "IP_demux", .form_ip = "239.9.9.10", .form_ip_port = 1});
    outs.push_back({.ip = "239.8.0.3", .mode = "ASI", .form_port = INT32_MIN});
    ASSERT_EQ(apply(outs), 1);
    EXPECT_TRUE(ip_in_marked(0)) << "outputs above 31 mark their IP input too";
    // form_ASI adds its input's bit even when form_IP then takes the IP input.
    EXPECT_EQ(last_of(history("reg[7][0]")), std::to_string(1 << 2 | 1 << 3));
    EXPECT_EQ(last_of(history("reg[7][1]")), "1");
    std::vector<uint8_t> t = table(13);
    int ip_items = 0;
    // Scans the 1023 regular slots for valid items of type 3. Only output 40's whole IP input
    // should give one.
    for (int i = 0; i < 1023; i++) {
        const uint8_t *p = &t[12 * i];
        uint32_t w = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
        ip_items += (p[10] & 2) && (w >> 22) == 3;
    }
    EXPECT_EQ(ip_items, 1);
    // Whole-input items reach their outputs through mask bits: none for 41-43.
    std::vector<uint32_t> masks = table_words(14);
    uint32_t high = 0;
    // ORing the high words collects the outputs from 32 to 63 that appear in any mask.
    for (int s = 0; s < 64; s++)
        high |= masks[2 * s + 1];
    EXPECT_EQ(high, 0xffu | 1u << (40 - 32) | 1u << (44 - 32)) << "outputs 32-39, 40 and 44";

    // A file that cannot be read changes nothing, not even the marks.
    std::filesystem::remove(OUT_IP_ADDR_CONFIG_TEMP);
    std::vector<uint8_t> before = table(13);
    // With no file, the apply returns 0 and keeps everything, including the IP input's mark.
    EXPECT_EQ(apply_ip_out_addr_conf(0), 0);
    EXPECT_TRUE(ip_in_marked(0));
    EXPECT_EQ(table(13), before);
    // A file without the IP input clears the mark.
    ASSERT_EQ(apply({outs[0]}), 1);
    EXPECT_FALSE(ip_in_marked(0));
}

TEST_F(IpOut, SixtyFiveEntriesUseTheFirstSixtyFour)
{
    std::vector<out_spec> outs;
    for (int q = 0; q < 65; q++)
        outs.push_back({.ip = "239.5." + std::to_string(q / 200) + "." + std::to_string(q % 200 + 1), .mode = "MUX"});
    std::string out = hx_test::capture_stdout([&] { ASSERT_EQ(apply(outs), 1); });
    EXPECT_NE(out.find("ip out addr if overfull"), std::string::npos);
    EXPECT_EQ(get_ip_out_index("239.5.0.64", 5000), 63);
    EXPECT_EQ(get_ip_out_index("239.5.0.65", 5000), -1);
    // All take multiplexer port 1: one item, one slot with 64 output bits.
    std::vector<uint32_t> masks = table_words(14);
    // All 64 outputs share MUX port 1, so one slot has all 64 bits set in both words and slot 1
    // stays empty.
    EXPECT_EQ(masks[0], 0xffffffffu);
    EXPECT_EQ(masks[1], 0xffffffffu);
    EXPECT_EQ(masks[2], 0u);
}

TEST_F(IpOut, DemuxOutputsGetTheirPsiFile)
{
    std::string xml = "/home/httpd/temp_conf/out_IP_PSI_239.1.1.1_5000.xml";
    write_text(xml, hx_test::read_file(hx_test::source_dir() + "/demo/psi_si_port0.xml"));
    out_spec a{.ip = "239.1.1.1", .mode = "ASI_demux", .form_port = 1, .programs = {{0x100, {0x101}}}};
    out_spec b{.ip = "239.1.1.2", .mode = "ASI_demux", .form_port = 2, .programs = {{0x200, {0x201}}}};
    ASSERT_EQ(apply({a, b}), 1);
    EXPECT_EQ(get_and_clear_ip_out_ts_cmd(0), IP_OUT_TS_LOAD);
    EXPECT_EQ(get_and_clear_ip_out_ts_cmd(1), 0) << "no PSI/SI document for output 1";
    std::string ts = "/home/httpd/run/ip_out_0.ts";
    // tshark reads the table id and the CRC status of each section in the packet file.
    auto rows = hx_test::tshark_fields(ts, {"mpeg_sect.tid", "mpeg_sect.crc.status"});
    int pats = 0;
    for (const auto &r : rows) {
        EXPECT_EQ(r[1], "1") << "every section's CRC_32 verifies";
        pats += r[0] == "0x00";
    }
    EXPECT_EQ(pats, 1);

    // Output 0 gone: its drop command, and its documents and packet file removed.
    ASSERT_EQ(apply({b}), 1);
    EXPECT_EQ(get_and_clear_ip_out_ts_cmd(0), IP_OUT_TS_DROP);
    EXPECT_FALSE(std::filesystem::exists(ts));
    EXPECT_FALSE(std::filesystem::exists(xml));
}

TEST_F(IpOut, AnEntryThatCannotBeCarriedOutChangesNothing)
{
    ASSERT_EQ(insert_ip_in_addr_index(0xef090909, 1234, 0, nullptr), 0); // 239.9.9.9:1234
    std::string xml = "/home/httpd/temp_conf/out_IP_PSI_239.20.1.2_5002.xml";
    write_text(xml, hx_test::read_file(hx_test::source_dir() + "/demo/psi_si_port0.xml"));
    out_spec demux{.ip = "239.20.1.2", .port = 5002, .mode = "ASI_demux", .form_port = 1, .programs = {{0x100, {0x101}}}};
    out_spec whole{.ip = "239.20.1.3", .mode = "IP", .form_ip = "239.9.9.9", .form_ip_port = 1234};
    ASSERT_EQ(apply({demux, whole}), 1);
    // Checks that the marking condition holds before any case runs.
    ASSERT_TRUE(ip_in_marked(0));
    std::string regs = ctl({"regs"});
    // state() takes the pending load command, so the queue is now empty. before.ts_cmd[0] is set
    // to 0 to match what later snapshots will read.
    device_state before = state();
    ASSERT_EQ(before.ts_cmd[0], IP_OUT_TS_LOAD);
    before.ts_cmd[0] = 0;

    struct Case {
        const char *name;
        std::function<void(out_spec &)> edit;
    } cases[] = {
        {"address 239.20.1.256", [](out_spec &o) { o.ip = "239.20.1.256"; }},
        {"three octets", [](out_spec &o) { o.ip = "239.20.1"; }},
        {"no address", [](out_spec &o) { o.ip = ""; }},
        {"port 70000", [](out_spec &o) { o.port = 70000; }},
        {"port -1", [](out_spec &o) { o.port = -1; }},
        {"16 FEC rows", [](out_spec &o) { o.fec_row = 16; }},
        {"negative FEC columns", [](out_spec &o) { o.fec_col = -1; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        out_spec bad = whole;
        c.edit(bad);
        get_error_msg();
        // One bad field in the second entry refuses the whole apply, so the valid demux output is
        // not carried out either.
        EXPECT_EQ(apply({demux, bad}), 0);
        EXPECT_NE(error_msg().find("has no valid"), std::string::npos);
        EXPECT_EQ(ctl({"regs"}), regs) << "no register written";
        EXPECT_TRUE(state() == before) << "tables, files, commands and marks as they were";
        // The demux output's document stays, because nothing was applied.
        EXPECT_TRUE(std::filesystem::exists(xml));
    }
    // The edge values are carried out.
    out_spec edge = whole;
    edge.port = 65535;
    edge.fec_row = edge.fec_col = 15;
    ASSERT_EQ(apply({demux, edge}), 1);
    EXPECT_EQ(get_ip_out_index("239.20.1.3", 65535), 1);
}

TEST_F(IpOut, ARefusedWriteAtAnyPointLeavesEverythingAsItWas)
{
    ASSERT_EQ(insert_ip_in_addr_index(0xef090909, 1234, 0, nullptr), 0); // 239.9.9.9:1234
    // Two IP inputs, so the changed file can move the mark from index 0 to index 1.
    ASSERT_EQ(insert_ip_in_addr_index(0xef09090a, 1234, 0, nullptr), 1); // 239.9.9.10:1234
    std::string xml = "/home/httpd/temp_conf/out_IP_PSI_239.20.1.2_5002.xml";
    std::string psi = hx_test::read_file(hx_test::source_dir() + "/demo/psi_si_port0.xml");
    out_spec demux{.ip = "239.20.1.2", .port = 5002, .mode = "ASI_demux", .form_port = 1, .programs = {{0x100, {0x101}}}};
    std::vector<out_spec> good = {
        demux,
        {.ip = "239.20.1.3", .mode = "IP", .form_ip = "239.9.9.9", .form_ip_port = 1234},
        {.ip = "239.20.1.4", .mode = "ASI", .form_port = 2, .drop_empty = false},
    };
    // Rewrites the PSI document before each apply, because applying the changed file deletes it.
    auto apply_good = [&] {
        write_text(xml, psi);
        return apply(good);
    };
    ASSERT_EQ(apply_good(), 1);
    // Every part changes: the demux output and its PSI/SI go, the other IP
    // input is marked, other registers, PIDs and filters.
    std::vector<out_spec> changed = {
        {.ip = "239.20.1.5", .mode = "IP", .form_ip = "239.9.9.10", .form_ip_port = 1234},
        {.ip = "239.20.1.6", .port = 6000, .mode = "ASI_demux", .form_port = 3, .programs = {{0x200, {0x201}}}},
        {.ip = "239.20.1.7", .mode = "ASI", .form_port = 4},
    };

    struct fault {
        const char *kind, *id;
        int writes;
    } faults[] = {
        {"reg-write", "any", 3}, {"table-write", "12", 2}, {"table-write", "13", 2},
        {"table-write", "14", 1}, {"table-write", "15", 1}, {"table-write", "19", 4},
    };
    for (const fault &f : faults) {
        int refused = 0;
        // Write after+1 is refused. The loop ends once the apply makes fewer writes than that and
        // the injection is never used.
        for (int after = 0; after < 16; after++) {
            SCOPED_TRACE(std::string(f.kind) + " " + f.id + ": write " + std::to_string(after + 1) + " refused");
            // The first call drains the commands of the previous apply, so before sees an empty
            // queue.
            state(); // takes the commands of the last apply
            device_state before = state();
            ctl({"inject", f.kind, f.id, "1", std::to_string(after)});
            int rc = apply(changed);
            // The inject report shows the kind as "off" once its single refusal has been used.
            bool spent = ctl({"inject"}).find(std::string(f.kind) + " off") != std::string::npos;
            ctl({"inject", f.kind, "off"});
            if (!spent)
                break;
            refused++;
            EXPECT_EQ(rc, 0);
            device_state now = state();
            EXPECT_EQ(before.tables, now.tables);
            EXPECT_EQ(before.regs, now.regs);
            EXPECT_TRUE(before.files == now.files);
            EXPECT_EQ(before.ts_cmd, now.ts_cmd);
            EXPECT_EQ(before.inputs, now.inputs);
        }
        EXPECT_EQ(refused, f.writes) << f.kind << " " << f.id;
        // Past the last write the apply goes through; back to the first.
        ASSERT_EQ(apply_good(), 1);
    }
    ASSERT_TRUE(std::filesystem::exists("/home/httpd/run/ip_out_0.ts"));
    // Without faults, the changed apply goes through. The demux output's document and packet file
    // are removed, and the mark moves to input 1.
    ASSERT_EQ(apply(changed), 1);
    EXPECT_FALSE(std::filesystem::exists(xml));
    EXPECT_FALSE(std::filesystem::exists("/home/httpd/run/ip_out_0.ts"));
    EXPECT_TRUE(ip_in_marked(1));
    EXPECT_FALSE(ip_in_marked(0));
}

} // namespace
