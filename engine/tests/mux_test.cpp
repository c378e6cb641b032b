// The multiplexer and scrambler applies against files and FPGA model images
// written out by hand from the item formats (little-endian, one 64-bit word
// an item):
//   pid | id << 13 | ch_type << 22 | index << 25 | map_pid << 34 | map << 47 |
//   scr << 48 | pass << 49 | conti_handler_flag << 50 | pcr_disable << 51 |
//   drop_later << 53 | pcr_flag << 54 | val << 62 | def << 63
//   PCR insertion word: pid | index << 13 | 2 << 22 | port << 25
#include "engine_fixture.h"
#include "mux_conf_build.h"

#include "config/parse_vekta_config.h"
#include "engine/apply_mux.h"
#include "engine/apply_scr.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace {

using engine_test::EngineTest;
using engine_test::write_text;
using namespace mux_conf_build;

// Field values for one expected item. The defaults (map, pass, val) describe a valid routed item,
// so cases only name what differs.
struct it {
    uint64_t pid = 0, id = 0, ch = 0, index = 0, map_pid = 0, map = 1, scr = 0, pass = 1, conti = 0, pcr_disable = 0,
             drop_later = 0, pcr_flag = 0, val = 1, def = 0;
};

// Places each field at the bit position given in the file header, without masking, so every value
// must already fit its field.
uint64_t pack(const it &i)
{
    return i.pid | i.id << 13 | i.ch << 22 | i.index << 25 | i.map_pid << 34 | i.map << 47 | i.scr << 48 |
           i.pass << 49 | i.conti << 50 | i.pcr_disable << 51 | i.drop_later << 53 | i.pcr_flag << 54 | i.val << 62 |
           i.def << 63;
}

// A table image: the items in order, zero items, the default item last.
std::vector<uint8_t> image(const std::vector<it> &items, size_t slots)
{
    // Unused slots stay zero. The last byte gets 0xc0 (val and def), which makes the final slot
    // the default item.
    std::vector<uint8_t> b(slots * 8, 0);
    for (size_t i = 0; i < items.size(); i++)
        engine_test::put_le64(b, 8 * i, pack(items[i]));
    b[slots * 8 - 1] = 0xc0;
    return b;
}

// Packs 32-bit words little-endian into n four-byte slots and zero-fills the rest.
std::vector<uint8_t> words(const std::vector<uint32_t> &w, size_t n)
{
    std::vector<uint8_t> b(n * 4, 0);
    for (size_t i = 0; i < w.size(); i++)
        for (int k = 0; k < 4; k++)
            b[4 * i + k] = static_cast<uint8_t>(w[i] >> (8 * k));
    return b;
}

std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::string s = hx_test::read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Same layout as make_pcr_insert_pid_word, with ch_type fixed at 2. The port goes in from bit 25.
uint32_t pcr_word(uint32_t pid, uint32_t index, uint32_t port) { return pid | index << 13 | 2u << 22 | port << 25; }

// Port p uses the configuration file numbered p + 1.
const char *conf_path(int n)
{
    static const std::string p[4] = {
        "/home/httpd/temp_conf/out_MUX_SCR_prog_config_1.xml", "/home/httpd/temp_conf/out_MUX_SCR_prog_config_2.xml",
        "/home/httpd/temp_conf/out_MUX_SCR_prog_config_3.xml", "/home/httpd/temp_conf/out_MUX_SCR_prog_config_4.xml"};
    return p[n].c_str();
}

std::string prt(int port) { return "/home/httpd/run/prt" + std::to_string(port); }

// Every test starts from reset multiplexer tables, SCR enabled, cleared per-port commands and
// paths, and empty run and temp_conf directories. This way no file or index left by an earlier
// test leaks into an expected image.
class Mux : public EngineTest {
  protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        reset_mux_tables();
        // The random source returns 5 + 373, and the cases expect an interval offset of 5 (40 ×
        // 27000 + 5), so only its remainder by 373 reaches the interval.
        set_mux_pcr_random([] { return 5 + 373; });
        set_feature_flags(FEATURE_SCR);
        for (int p = 0; p < 4; p++) {
            set_halyx2vekta_cmd(p, 0);
            set_prt_path(p, "");
            set_mux_conf_path(p, "");
        }
        // The error code swallows a missing directory, so the first test also starts cleanly.
        std::error_code ec;
        for (const char *d : {"/home/httpd/run", "/home/httpd/temp_conf"})
            for (const auto &e : std::filesystem::directory_iterator(d, ec))
                std::filesystem::remove_all(e.path(), ec);
    }
    void TearDown() override
    {
        // Removes the fixed random source so later tests do not inherit it.
        set_mux_pcr_random(nullptr);
        EngineTest::TearDown();
    }

    // Writes the generated text to the port's configuration path, then applies that file to the
    // port.
    int apply(const mux_setup &s, int port = 0)
    {
        write_text(conf_path(port), text(s));
        return apply_mux(conf_path(port), port);
    }
    // The scrambler apply runs only after the multiplexer apply succeeds; otherwise the
    // multiplexer's code is returned.
    int apply_both(const mux_setup &s, int port = 0)
    {
        int rc = apply(s, port);
        return rc == 0 ? apply_scr(conf_path(port), port) : rc;
    }
};

// Expected images per case. pcr pairs the PID word with the interval of the same entry.
// bypass_word is the last value logged for reg[4][0].
struct mix_case {
    const char *name;
    mux_setup setup;
    std::vector<it> pid_map;
    std::vector<it> prog_index;
    std::vector<std::pair<uint32_t, uint32_t>> pcr; // entries 0.. (word, interval)
    std::string bypass_word;
};

// Returns an empty string when the register was never written.
std::string last_of(const std::vector<std::string> &v) { return v.empty() ? "" : v.back(); }

TEST_F(Mux, GoldenTablesOfElementaryPcrEcmAndBypassMixes)
{
    // Program from ASI input 2: PCR 0x100 on its own PID, two elementary
    // PIDs, an ECM; a pid_bypass entry scrambled.
    mux_setup plain;
    // ASI input 2 becomes id 1 in the items.
    prog_spec p1;
    p1.from_port = 2;
    p1.ori_pcr = 0x100;
    p1.map_pcr = 0x200;
    p1.pcr_pass = true;
    // The third PID has pass NO, so it gets no item in the expected map.
    p1.es = {{0x102, 0x202}, {0x101, 0x201}, {0x103, 0x203, false}};
    p1.ecm = {{0x300, 0x400}};
    plain.progs = {p1};
    // The pid_bypass entry comes from input 1 with scrambling, so its item has id 0 and scr set.
    // That makes it sort first by key.
    plain.pids = {{0x20, 0x21, true, 1}};

    // The same with PCR insertion: the PCR-only item gets drop_later.
    mux_setup pcr_only = plain;
    // With insertion on, the PCR PID gets a program index entry (index 0, no map, no pass) and a
    // PCR word for output PID 0x200 on port 0.
    pcr_only.progs[0].insert_pcr = true;
    pcr_only.pids.clear();

    // PCR carried in an elementary PID (kept and renumbered), insertion on;
    // an elementary PID of a second program lands on the first's mapped PCR PID.
    mux_setup pcr_in_es;
    prog_spec p2;
    p2.from_port = 1;
    p2.insert_pcr = true;
    p2.ori_pcr = 0x101;
    // p2's PCR PID is also an elementary PID with the same output PID. Its item therefore gets
    // pcr_flag (input is the PCR PID), conti (output is the mapped PCR PID) and pcr_disable.
    p2.map_pcr = 0x101;
    p2.pcr_pass = true;
    p2.es = {{0x101, 0x101}, {0x102, 0x202}};
    prog_spec p3;
    p3.from_port = 3;
    p3.insert_pcr = true;
    p3.ori_pcr = 0x110;
    p3.map_pcr = 0x210;
    p3.pcr_pass = true;
    // Here the flags split. 0x110, the PCR input, gets pcr_flag; 0x111, which outputs on the
    // mapped PCR PID 0x210, gets conti. Both carry index 1 and pcr_disable.
    p3.es = {{0x110, 0x211}, {0x111, 0x210}};
    p3.ecm = {{0x301, 0x202}}; // output PID taken: skipped
    prog_spec skipped;
    skipped.from_port = 0;
    skipped.insert_pcr = true;
    skipped.ori_pcr = 0x500;
    skipped.map_pcr = 0x500;
    skipped.es = {{0x500, 0x500}};
    prog_spec skipped_min = skipped;
    skipped_min.from_port = INT32_MIN; // no input either, and no overflow finding that out
    // Neither skipped program produces an item, an index or a PCR word.
    pcr_in_es.progs = {p2, p3, skipped, skipped_min};

    // Two programs share an ECM output PID: the second is skipped; two
    // elementary PIDs with one output PID are both routed.
    mux_setup shared;
    prog_spec a, b;
    a.es = {{0x40, 0x60}};
    a.ecm = {{0x41, 0x70}};
    // Input 4 gives id 3. b's elementary item is kept even though it shares output 0x60; its ECM
    // to 0x70 is dropped.
    b.from_port = 4;
    b.es = {{0x50, 0x60}};
    b.ecm = {{0x51, 0x70}};
    shared.progs = {a, b};

    mux_setup asi;
    asi.bypass = "ASI";
    asi.bypass_port = 3;
    asi.progs = {p1};
    mux_setup sub;
    sub.bypass = "SUB";
    // SUB bypass from an input that was never entered logs 0x1000 | 3 << 9 | 511. ASI bypass from
    // input 3 logs 0x1000 | 2 and adds one pass-through item with id 2.
    sub.bypass_port = 5;

    // 40 ms × 27000 + 5 = 1080005.
    const uint32_t interval = 40 * 27000 + 5;
    mix_case cases[] = {
        {"elementary, PCR, ECM, pid_bypass",
         plain,
         {{.pid = 0x20, .map_pid = 0x21, .scr = 1},
          {.pid = 0x100, .id = 1, .map_pid = 0x200, .pcr_flag = 1},
          {.pid = 0x101, .id = 1, .map_pid = 0x201},
          {.pid = 0x102, .id = 1, .map_pid = 0x202},
          {.pid = 0x300, .id = 1, .map_pid = 0x400}},
         {},
         {},
         "0"},
        {"PCR-only item with insertion",
         pcr_only,
         {{.pid = 0x100, .id = 1, .map_pid = 0x200, .drop_later = 1, .pcr_flag = 1},
          {.pid = 0x101, .id = 1, .map_pid = 0x201},
          {.pid = 0x102, .id = 1, .map_pid = 0x202},
          {.pid = 0x300, .id = 1, .map_pid = 0x400}},
         {{.pid = 0x100, .id = 1, .index = 0, .map = 0, .pass = 0}},
         {{pcr_word(0x200, 0, 0), interval}},
         "0"},
        {"PCR in an elementary PID, PCR PID shared",
         pcr_in_es,
         {{.pid = 0x101, .index = 0, .map_pid = 0x101, .conti = 1, .pcr_disable = 1, .pcr_flag = 1},
          {.pid = 0x102, .map_pid = 0x202},
          {.pid = 0x110, .id = 2, .index = 1, .map_pid = 0x211, .pcr_disable = 1, .pcr_flag = 1},
          {.pid = 0x111, .id = 2, .index = 1, .map_pid = 0x210, .conti = 1, .pcr_disable = 1}},
         {{.pid = 0x101, .index = 0, .map = 0, .pass = 0}, {.pid = 0x110, .id = 2, .index = 1, .map = 0, .pass = 0}},
         {{pcr_word(0x101, 0, 0), interval}, {pcr_word(0x210, 1, 0), interval}},
         "0"},
        {"shared output PIDs",
         shared,
         {{.pid = 0x40, .map_pid = 0x60}, {.pid = 0x41, .map_pid = 0x70}, {.pid = 0x50, .id = 3, .map_pid = 0x60}},
         {},
         {},
         "0"},
        {"bypass-all from an unknown SUB input", sub, {}, {}, {}, std::to_string(0x1000 | 3 << 9 | 511)},
        {"bypass-all from ASI", asi, {{.pid = 0, .id = 2, .map_pid = 0, .map = 0}}, {}, {}, std::to_string(0x1000 | 2)},
    };
    for (const mix_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The program index table and PCR tables are shared across ports, so each case starts from
        // reset tables.
        reset_mux_tables();
        ASSERT_EQ(apply(c.setup), 0);
        EXPECT_EQ(file_bytes(prt(0)), image(c.pid_map, 256));
        EXPECT_EQ(file_bytes(TS_PROG_INDEX_TB_PATH), image(c.prog_index, 512));
        std::vector<uint32_t> pid_words, intervals;
        for (const auto &[w, iv] : c.pcr) {
            pid_words.push_back(w);
            intervals.push_back(iv);
        }
        EXPECT_EQ(file_bytes(PCR_INSERT_PID_TB_PATH), words(pid_words, 512));
        EXPECT_EQ(file_bytes(PCR_INSERT_INTERNAL_TB_PATH), words(intervals, 512));
        EXPECT_EQ(last_of(history("reg[4][0]")), c.bypass_word);
        EXPECT_STREQ(get_prt_path(0), "/home/httpd/run/prt0");
    }
    // The ASI bypass item as bytes: id 2 in word 0, pass in byte 6, val in byte 7.
    std::vector<uint8_t> first = file_bytes(prt(0));
    // Only the first slot is compared: the ASI bypass item with id 2 at bit 13 (byte 1 = 0x40),
    // pass at bit 49 (byte 6 = 0x02) and val at bit 62 (byte 7 = 0x40).
    first.resize(8);
    EXPECT_EQ(first, engine_test::from_hex("0040000000000240"));
}

// The 256-slot map keeps its last slot for the default item, so 255 routed items fit while 256 or
// 257 are refused.
TEST_F(Mux, PidMapHoldsAtMost255Items)
{
    for (int n : {255, 256, 257}) {
        SCOPED_TRACE(n);
        reset_mux_tables();
        // The file is removed first so a failing apply can be shown to write no map at all.
        std::filesystem::remove(prt(0));
        get_error_msg();
        int rc = apply(many_items(n));
        if (n == 255) {
            ASSERT_EQ(rc, 0);
            std::vector<it> items;
            for (int i = 0; i < n; i++)
                items.push_back({.pid = static_cast<uint64_t>(0x100 + i),
                                 .id = static_cast<uint64_t>(i % 4),
                                 .map_pid = static_cast<uint64_t>(0x400 + i)});
            // Items are expected in key order: the low 24 bits of the packed word.
            std::sort(items.begin(), items.end(),
                      [](const it &a, const it &b) { return (pack(a) & 0xffffff) < (pack(b) & 0xffffff); });
            EXPECT_EQ(file_bytes(prt(0)), image(items, 256));
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_FALSE(std::filesystem::exists(prt(0))) << "no PID map file without its default item";
            EXPECT_NE(error_msg().find("PID table is full(max is 256)"), std::string::npos) << error_msg();
        }
    }
}

// The program index table is shared by all ports. A PCR source used by several ports keeps one
// index, and a per-index port mask records which ports use it.
TEST_F(Mux, PortsShareProgramIndexesOfOnePcrSource)
{
    // Ports 0 and 1 insert PCR for the same PCR PID of ASI input 1; port 1 also
    // for a second source.
    prog_spec shared;
    shared.insert_pcr = true;
    shared.ori_pcr = shared.map_pcr = 0x101;
    shared.es = {{0x101, 0x101}};
    prog_spec other = shared;
    other.from_port = 2;
    other.ori_pcr = other.map_pcr = 0x121;
    other.es = {{0x121, 0x121}};
    mux_setup s0, s1, s1_without;
    s0.progs = {shared};
    s1.progs = {other, shared};
    s1_without.progs = {};
    const uint32_t iv = 40 * 27000 + 5;
    ASSERT_EQ(apply(s0, 0), 0);
    ASSERT_EQ(apply(s1, 1), 0);
    it idx0 = {.pid = 0x101, .index = 0, .map = 0, .pass = 0},
       idx1 = {.pid = 0x121, .id = 1, .index = 1, .map = 0, .pass = 0};
    // Index 0 belongs to 0x101 from input 1, and index 1 to 0x121 from input 2 (id 1).
    EXPECT_EQ(file_bytes(TS_PROG_INDEX_TB_PATH), image({idx0, idx1}, 512));
    EXPECT_EQ(file_bytes(PCR_INSERT_PID_TB_PATH),
              words({pcr_word(0x101, 0, 0), pcr_word(0x121, 1, 1), pcr_word(0x101, 0, 1)}, 512));
    EXPECT_EQ(file_bytes(PCR_INSERT_INTERNAL_TB_PATH), words({iv, iv, iv}, 512));
    // Index 0 is used by ports 0 and 1 (bits 0 and 1, value 3); index 1 only by port 1 (value 2).
    EXPECT_EQ(mux_prog_index_port_mask()[0], 3u);
    EXPECT_EQ(mux_prog_index_port_mask()[1], 2u);
    // Port 1's elementary item carries the index it shares with port 0.
    EXPECT_EQ(
        file_bytes(prt(1)),
        image({{.pid = 0x101, .index = 0, .map_pid = 0x101, .conti = 1, .pcr_disable = 1, .pcr_flag = 1},
               {.pid = 0x121, .id = 1, .index = 1, .map_pid = 0x121, .conti = 1, .pcr_disable = 1, .pcr_flag = 1}},
              256));

    // Port 1 without them: index 0 stays for port 0, index 1 and port 1's entries go.
    ASSERT_EQ(apply(s1_without, 1), 0);
    // Emptying port 1 clears bit 1 from index 0's mask, frees index 1 and removes port 1's PCR
    // entries; port 0's entry stays at slot 0.
    EXPECT_EQ(file_bytes(TS_PROG_INDEX_TB_PATH), image({idx0}, 512));
    EXPECT_EQ(file_bytes(PCR_INSERT_PID_TB_PATH), words({pcr_word(0x101, 0, 0)}, 512));
    EXPECT_EQ(file_bytes(PCR_INSERT_INTERNAL_TB_PATH), words({iv}, 512));
    EXPECT_EQ(mux_prog_index_port_mask()[0], 1u);
    EXPECT_EQ(mux_prog_index_port_mask()[1], 0u);
}

TEST_F(Mux, ProgramIndexTableHoldsAtMost511Sources)
{
    // Builds n programs from input 1, each inserting PCR for its own PID from base upward, so
    // every program is a new source.
    auto pcr_programs = [](int n, int base) {
        mux_setup s;
        for (int i = 0; i < n; i++) {
            prog_spec p;
            p.insert_pcr = true;
            p.ori_pcr = p.map_pcr = base + i;
            p.es = {{base + i, base + i}};
            s.progs.push_back(p);
        }
        return s;
    };
    ASSERT_EQ(apply(pcr_programs(200, 0x100), 0), 0);
    ASSERT_EQ(apply(pcr_programs(200, 0x400), 1), 0);
    std::string before = hx_test::read_file(TS_PROG_INDEX_TB_PATH);
    get_error_msg();
    // 200 + 200 + 112 = 512 sources exceed the 511 available, and the apply must leave the index
    // file unchanged.
    EXPECT_EQ(apply(pcr_programs(112, 0x800), 2), -1) << "512 sources";
    EXPECT_NE(error_msg().find("The PID totel number must less then 256"), std::string::npos);
    EXPECT_EQ(hx_test::read_file(TS_PROG_INDEX_TB_PATH), before);
    // 200 + 200 + 111 = 511 sources fill slots 0..510.
    ASSERT_EQ(apply(pcr_programs(111, 0x800), 2), 0) << "511 sources";
    std::vector<uint8_t> t = file_bytes(TS_PROG_INDEX_TB_PATH);
    // Slot 510's last byte has val only (0x40); slot 511 is the default item (0xc0).
    EXPECT_EQ(t[510 * 8 + 7], 0x40) << "slot 510 holds the last source";
    EXPECT_EQ(t[511 * 8 + 7], 0xc0);
}

TEST_F(Mux, RateModeAndBypassWordInTheRegisterLog)
{
    // Each case lists the logged rate word and output mode. Without 204-byte packing the rate
    // equals the bitrate and the mode is 0; packing gives mode 1, and packing with burst gives
    // mode 3.
    struct {
        int bitrate;
        bool pack204, burst;
        int port;
        std::string rate, mode;
    } cases[] = {
        {1880, true, false, 2, "2042", "1"},
        {1880, true, true, 2, "12", "3"},
        {38000, false, false, 0, "38000", "0"},
        // 204 x 12000000 does not fit 32 bits.
        {12000000, true, false, 1, std::to_string(204LL * 12000000 / 188 + 1), "1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bitrate);
        mux_setup s = many_items(3);
        s.bitrate = c.bitrate;
        s.pack204 = c.pack204;
        s.burst = c.burst;
        ASSERT_EQ(apply(s, c.port), 0);
        std::string n = "[" + std::to_string(c.port) + "]";
        EXPECT_EQ(last_of(history("out_rate" + n)), c.rate);
        EXPECT_EQ(last_of(history("out_mode" + n)), c.mode);
        // With no bypass, the bypass register is written as 0.
        EXPECT_EQ(last_of(history("reg[4]" + n)), "0");
    }
    mux_setup too_fast = many_items(3);
    too_fast.bitrate = 2000000000;
    too_fast.pack204 = true;
    // The refused apply must add nothing to the out_rate log.
    size_t sent = history("out_rate[0]").size();
    EXPECT_EQ(apply(too_fast, 0), -1) << "a rate word that does not fit is refused";
    EXPECT_EQ(history("out_rate[0]").size(), sent);
}

// Port 1 writes its table-server file as vekta_2.xml and records that path in the state block.
TEST_F(Mux, TableServerFileReadsBack)
{
    mux_setup s = many_items(2);
    ASSERT_EQ(apply(s, 1), 0);
    const char *path = "/home/httpd/temp_conf/vekta_2.xml";
    EXPECT_STREQ(get_vekta_conf_path(1), path);
    EXPECT_EQ(hx_test::xmllint_errors(path), "");
    vekta_conf_t *v = analyze_vekta_config(path);
    ASSERT_NE(v, nullptr);
    // enable YES means the table server sends the table: pass NO.
    EXPECT_EQ(v->pat_pass, 0);
    EXPECT_EQ(v->cat_pass, 1);
    EXPECT_EQ(v->pmt_pass, 0);
    EXPECT_EQ(v->nit_pass, 1);
    EXPECT_EQ(v->eit_add_pass, 0);
    EXPECT_EQ(v->bat_pass, 1);
    EXPECT_EQ(v->pat_period, 100);
    // Periods come from mux_setup's defaults: SDT 2000 and BAT 4000.
    EXPECT_EQ(v->sdt_period, 2000);
    EXPECT_EQ(v->bat_period, 4000);
    free_vekta_config(v);

    s.bypass = "ASI";
    ASSERT_EQ(apply(s, 1), 0);
    v = analyze_vekta_config(path);
    ASSERT_NE(v, nullptr);
    // Eight pass fields are summed, so 8 means every one is set.
    EXPECT_EQ(v->pat_pass + v->cat_pass + v->pmt_pass + v->sdt_pass + v->nit_pass + v->eit_pass + v->eit_add_pass +
                  v->bat_pass,
              8)
        << "a port that takes an input whole passes every table";
    free_vekta_config(v);
    EXPECT_STREQ(get_mux_conf_path(1), conf_path(1));
    // Both flags are one-shot, so reading them clears them for later callers.
    EXPECT_EQ(get_and_clear_mux_changed_flag(1), 1);
    EXPECT_EQ(get_and_clear_eit_ts_flag(1), 1);
}

// A SUB input's index is given out when a port first uses its code and is then shared by other
// ports.
TEST_F(Mux, SubAndIpSourcesTakeTheIndexTheyGetInTheSameApply)
{
    // Port 1 enters SUB code 4 (index 0); port 0's first use of code 2 gives index 1.
    mux_setup s1;
    prog_spec a;
    a.sub = true;
    a.sub_channel = 5;
    a.es = {{0x30, 0x31}};
    s1.progs = {a};
    ASSERT_EQ(apply(s1, 1), 0);
    mux_setup s0;
    prog_spec b = a;
    b.sub_channel = 3;
    b.es = {{0x40, 0x41}};
    s0.progs = {b};
    ASSERT_EQ(apply(s0, 0), 0);
    // sub_channel 3 stands for SUB code 2, which got index 1 because code 4 already holds index 0.
    // SUB items use ch_type 3 and the index as id.
    EXPECT_EQ(file_bytes(prt(0)), image({{.pid = 0x40, .id = 1, .ch = 3, .map_pid = 0x41}}, 256));
    EXPECT_EQ(get_sub_addr_index(2), 1);

    // A port taking a new IP input whole names the index the input got.
    mux_setup ip;
    ip.bypass = "239.1.2.3";
    ip.bypass_port = 1234;
    ASSERT_EQ(apply(ip, 0), 0);
    int index = get_ip_in_addr_index("239.1.2.3", 1234);
    ASSERT_GE(index, 0);
    // An IP input taken whole logs 0x1000 | 3 << 9 | its index, the same form as the unknown SUB
    // case but with a real index.
    EXPECT_EQ(last_of(history("reg[4][0]")), std::to_string(0x1000 | 3 << 9 | index));
}

// --- Failures change nothing ----------------------------------------------

std::map<std::string, std::string> tree(const std::vector<std::string> &dirs)
{
    // Maps every path under dirs to the file's contents, or to "<dir>" for a directory, so two
    // snapshots compare with ==.
    std::map<std::string, std::string> out;
    for (const std::string &d : dirs)
        for (const auto &e : std::filesystem::recursive_directory_iterator(d)) {
            // The configuration files the cases write are not the apply's.
            if (e.path().filename().string().rfind("out_MUX_SCR", 0) == 0 ||
                e.path().string().find("xxxx") != std::string::npos)
                continue;
            out[e.path().string()] = e.is_directory() ? "<dir>" : hx_test::read_file(e.path().string());
        }
    return out;
}

// Failure tests compare complete snapshots of device tables, registers, files and state-block
// words taken before and after a refused apply.
class MuxFailure : public Mux {
  protected:
    struct device_state {
        std::map<std::string, std::string> tables, files;
        std::string regs;
        std::vector<std::string> words;
        bool operator==(const device_state &) const = default;
    };

    // Tables 11 to 18 are read once; tables 10 and 19 are read per port for ports 0..3. Words
    // cover ports 0 and 1, and the flag reads clear the flags, so each snapshot consumes them.
    device_state state()
    {
        device_state d;
        for (int id : {11, 12, 13, 14, 15, 16, 17, 18})
            d.tables[std::to_string(id)] = ctl({"table", std::to_string(id)});
        for (int port = 0; port < 4; port++)
            for (int id : {10, 19})
                d.tables[std::to_string(id) + "/" + std::to_string(port)] =
                    ctl({"table", std::to_string(id), std::to_string(port)});
        d.regs = ctl({"regs"});
        d.files = tree({"/home/httpd/run", "/home/httpd/temp_conf"});
        for (int p = 0; p < 2; p++)
            d.words.insert(d.words.end(), {get_prt_path(p), get_vekta_conf_path(p), get_mux_conf_path(p),
                                           std::to_string(get_and_clear_mux_changed_flag(p)),
                                           std::to_string(get_and_clear_eit_ts_flag(p))});
        return d;
    }
};

// A SUB program of that channel passing one elementary PID.
prog_spec sub_program(int channel)
{
    prog_spec sp;
    sp.sub = true;
    sp.sub_channel = channel;
    sp.es = {{0x44, 0x45}};
    return sp;
}

// Each case arms its fault, snapshots, runs an apply that must return -1, then compares.
// Afterwards it removes the fault and applies good again to show the port was not left broken.
TEST_F(MuxFailure, AFailedApplyLeavesTablesRegistersFilesAndWordsAsTheyWere)
{
    // Port 0: ASI programs with PCR insertion and a pid_bypass entry; port 1:
    // a SUB program (SUB tables 12 and 18 in use).
    mux_setup good = many_items(6);
    good.progs[0].insert_pcr = true;
    good.progs[0].ori_pcr = good.progs[0].map_pcr = 0x100;
    good.pids = {{0x30, 0x31, true, 2}};
    mux_setup sub_port;
    sub_port.progs = {sub_program(2)};
    ASSERT_EQ(apply(good, 0), 0);
    ASSERT_EQ(apply(sub_port, 1), 0);
    // What the failing applies would have changed: other PIDs, a new SUB code,
    // other registers.
    mux_setup changed = many_items(9, 3);
    changed.progs[1].insert_pcr = true;
    changed.progs[1].ori_pcr = changed.progs[1].map_pcr = 0x101;
    changed.progs.push_back(sub_program(7));
    changed.bitrate = 20000;
    changed.burst = true;

    struct failure {
        const char *name;
        std::function<int()> run;
        std::function<void()> before = [] {};
    };
    // Returns an apply of a copy of changed with one edit. edit is captured by value because the
    // lambda outlives each call to with.
    auto with = [&](std::function<void(mux_setup &)> edit) {
        return [&, edit] {
            mux_setup s = changed;
            edit(s);
            return apply(s, 0);
        };
    };
    // A path longer than the state block holds: 22 + 77 + 4 = 103 characters.
    std::string long_path = "/home/httpd/temp_conf/" + std::string(77, 'x') + ".xml";
    // Period 159073 overflows because 159073 × 27000 = 4294971000 exceeds 4294967295, the largest
    // 32-bit value.
    failure cases[] = {
        {"PID above 0x1fff", with([](mux_setup &s) { s.progs[2].es[0].map = 0x2000; })},
        {"ECM PID above 0x1fff", with([](mux_setup &s) {
             s.progs[2].ecm = {{0x2001, 0x55}};
         })},
        {"ASI input beyond the count", with([](mux_setup &s) { s.progs[2].from_port = 5; })},
        {"bypass from an ASI input beyond the count", with([](mux_setup &s) {
             s.bypass = "ASI";
             s.bypass_port = 9;
         })},
        {"PCR period 0", with([](mux_setup &s) { s.period = 0; })},
        {"PCR period whose interval overflows", with([](mux_setup &s) { s.period = 159073; })},
        {"256 PID items", [&] { return apply(many_items(256), 0); }},
        {"missing file", [] { return apply_mux("/home/httpd/temp_conf/none.xml", 0); }},
        {"path too long for the state block",
         [&] {
             write_text(long_path, text(changed));
             return apply_mux(long_path.c_str(), 0);
         }},
        {"port beyond the ports", [] { return apply_mux(conf_path(0), 4); }},
        {"negative port", [] { return apply_mux(conf_path(0), -1); }},
        {"receive filter write refused", with([](mux_setup &) {}),
         [&] {
             ctl({"inject", "table-write", "19", "1", "1"}); // the second write
         }},
        {"SUB PID table write refused", with([](mux_setup &) {}),
         [&] {
             ctl({"inject", "table-write", "18"});
         }},
        {"SUB index write refused", with([](mux_setup &) {}),
         [&] {
             ctl({"inject", "table-write", "12"});
         }},
        {"unwritable vekta_1.xml", with([](mux_setup &) {}),
         [] {
             // Replacing the file with a directory makes writing vekta_1.xml fail, while the other
             // steps still run.
             std::filesystem::remove("/home/httpd/temp_conf/vekta_1.xml");
             std::filesystem::create_directories("/home/httpd/temp_conf/vekta_1.xml/x");
         }},
    };
    for (const failure &c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        state(); // takes the one-shot flags
        device_state before = state();
        EXPECT_EQ(c.run(), -1);
        // A fault that never fired is disarmed so it cannot hit the next snapshot or apply.
        ctl({"inject", "table-write", "off"});
        device_state after = state();
        EXPECT_TRUE(before.tables == after.tables);
        EXPECT_EQ(before.regs, after.regs);
        EXPECT_TRUE(before.files == after.files);
        EXPECT_EQ(before.words, after.words);
        // Removes the directory left by the last case so the recovery apply can write the file.
        std::filesystem::remove_all("/home/httpd/temp_conf/vekta_1.xml");
        ASSERT_EQ(apply(good, 0), 0) << "the port still applies";
    }
    // And the faults were real: without them the same apply goes through.
    ASSERT_EQ(apply(changed, 0), 0);
}

// The last value of every setting word ("regs" without the history).
std::map<std::string, std::string> reg_values(const std::string &regs)
{
    std::map<std::string, std::string> out;
    std::istringstream in(regs);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find(" = ");
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 3, line.find(" [history:") - eq - 3);
    }
    return out;
}

// Every IP input: address, port and whether it holds a membership socket.
std::vector<std::string> ip_inputs()
{
    std::vector<std::string> out;
    for (int i = 0; i < IP_IN_ADDR_MAX; i++) {
        int port = 0;
        if (const char *a = get_ip_in_addr_by_index(i, &port))
            out.push_back(std::to_string(i) + " " + a + ":" + std::to_string(port) + " socket " +
                          std::to_string(get_ip_in_socket(i)));
    }
    return out;
}

// A register write is refused at every position in turn until the apply no longer reaches the
// armed write. Each refusal must also undo the IP input the apply entered before it wrote
// registers.
TEST_F(MuxFailure, ARefusedRegisterWriteAtAnyPointLeavesEverythingAsItWas)
{
    // Port 0 applied once (its registers are known), port 1 with a SUB
    // program, and one IP input configured.
    write_text(IN_IP_ADDR_CONFIG_TEMP, "<IP_config><address><ip>239.9.9.9</ip><port>5000</port></address></IP_config>");
    ASSERT_EQ(apply_ip_in_addr_conf(0), 0);
    mux_setup good = many_items(6);
    good.pids = {{0x30, 0x31, true, 2}};
    mux_setup sub_port;
    sub_port.progs = {sub_program(2)};
    ASSERT_EQ(apply(good, 0), 0);
    ASSERT_EQ(apply(sub_port, 1), 0);

    // Changes every step: PIDs, a new SUB code, a new IP input taken whole
    // (marked and joined before the registers are written), the registers.
    mux_setup changed = many_items(9, 3);
    changed.progs.push_back(sub_program(7));
    changed.bypass = "239.1.2.3";
    changed.bypass_port = 1234;
    changed.bitrate = 20000;
    changed.burst = true;

    int refused = 0;
    for (int after = 0; after < 16; after++) {
        SCOPED_TRACE("register write " + std::to_string(after + 1) + " refused");
        state(); // takes the one-shot flags
        device_state before = state();
        std::map<std::string, std::string> regs_before = reg_values(before.regs);
        std::vector<std::string> inputs_before = ip_inputs();
        // Arms a single refusal of any register write, skipping the first `after` writes.
        ctl({"inject", "reg-write", "any", "1", std::to_string(after)});
        int rc = apply(changed, 0);
        // The injection turns itself off once it fires, so "reg-write off" means the apply reached
        // the refused write.
        bool spent = ctl({"inject"}).find("reg-write off") != std::string::npos;
        ctl({"inject", "reg-write", "off"});
        if (!spent) {
            // Past the last register write: the apply goes through.
            EXPECT_EQ(rc, 0);
            break;
        }
        refused++;
        EXPECT_EQ(rc, -1);
        device_state after_state = state();
        EXPECT_TRUE(before.tables == after_state.tables);
        EXPECT_EQ(regs_before, reg_values(after_state.regs));
        EXPECT_TRUE(before.files == after_state.files);
        EXPECT_EQ(before.words, after_state.words);
        EXPECT_EQ(inputs_before, ip_inputs()) << "the mark and the input it entered are undone";
        // The new IP input must be gone again after each refusal.
        EXPECT_EQ(get_ip_in_addr_index("239.1.2.3", 1234), -1);
    }
    EXPECT_EQ(refused, 3) << "bypass register, output rate and mode";
    // The final apply went through, so the input it entered now has an index.
    EXPECT_GE(get_ip_in_addr_index("239.1.2.3", 1234), 0);
}

// --- Scrambler --------------------------------------------------------------

TEST_F(Mux, ScramblerMarksTheScrambledElementaryPids)
{
    // Only 0x101 is flagged for scrambling, so only its item gets scr. Program q has no scrambled
    // PID.
    mux_setup s;
    prog_spec p;
    p.es = {{0x101, 0x201, true, true}, {0x102, 0x202, true, false}};
    prog_spec q;
    q.from_port = 2;
    q.es = {{0x111, 0x211, true, false}};
    s.progs = {p, q};
    s.channels = {true, false};
    // Every channel word starts at 9, so the check shows the apply writes all four.
    for (int c = 0; c < 4; c++)
        set_scr_channel_open(0, c, 9);
    ASSERT_EQ(apply_both(s), 0);
    EXPECT_EQ(file_bytes(prt(0)), image({{.pid = 0x101, .map_pid = 0x201, .scr = 1},
                                         {.pid = 0x102, .map_pid = 0x202},
                                         {.pid = 0x111, .id = 1, .map_pid = 0x211}},
                                        256));
    std::vector<int> open;
    for (int c = 0; c < 4; c++)
        open.push_back(get_scr_channel_open(0, c));
    // Channels listed in the file take their open value; the unlisted channels 2 and 3 become 0.
    EXPECT_EQ(open, (std::vector<int>{1, 0, 0, 0}));
    EXPECT_EQ(get_scramble_mode(0), 0);
    EXPECT_EQ(get_scr_prog_num(0), 1);
    // scr_prog_num counts programs with a scrambled PID (1); scr_conf_prog_num counts all programs
    // (2).
    EXPECT_EQ(get_scr_conf_prog_num(0), 2);
    EXPECT_EQ(get_and_clear_scr_apply_flag(0), 1);
    EXPECT_EQ(get_and_clear_halyx2vekta_cmd(0), 1);

    // A multiplexer apply starts the file afresh; without FEATURE_SCR the
    // match is made (no Alarm) but no bit set.
    set_feature_flags(0);
    std::string out = hx_test::capture_stdout([&] { ASSERT_EQ(apply_both(s), 0); });
    EXPECT_EQ(file_bytes(prt(0)), image({{.pid = 0x101, .map_pid = 0x201},
                                         {.pid = 0x102, .map_pid = 0x202},
                                         {.pid = 0x111, .id = 1, .map_pid = 0x211}},
                                        256));
    EXPECT_EQ(out.find("should appear in the pid_map tb"), std::string::npos) << out;
}

TEST_F(Mux, ScramblerModesAndOutputPidZero)
{
    // BISS-1 with every channel closed still scrambles; the channel words
    // are left alone.
    mux_setup s;
    prog_spec p;
    p.es = {{0x101, 0x201, true, true}, {0x102, 0, true, true}};
    s.progs = {p};
    s.scr_mode = "BISS-1";
    // With every channel closed, BISS-1 still marks PIDs, and channel words keep their earlier
    // value 9.
    s.channels = {false};
    for (int c = 0; c < 4; c++)
        set_scr_channel_open(0, c, 9);
    ASSERT_EQ(apply_both(s), 0);
    EXPECT_EQ(get_scramble_mode(0), 1);
    EXPECT_EQ(get_scr_prog_num(0), 1);
    EXPECT_EQ(get_scr_channel_open(0, 0), 9);
    // Output PID 0 marks its own item, never the filler or default items.
    EXPECT_EQ(file_bytes(prt(0)),
              image({{.pid = 0x101, .map_pid = 0x201, .scr = 1}, {.pid = 0x102, .map_pid = 0, .scr = 1}}, 256));

    // A fresh multiplexer apply without scrambled PIDs, plus a pid_bypass entry, rebuilds the map
    // with no scr bits.
    s.progs[0].es = {{0x101, 0x201, true, false}, {0x103, 0x203, true, false}};
    s.pids = {{0x300, 0x400}};
    write_text(conf_path(0), text(s));
    ASSERT_EQ(apply_mux(conf_path(0), 0), 0);
    // The scrambler's own file says PID 0 is scrambled, but the map has no such item.
    mux_setup scr_only = s;
    // The scrambler's own file names output PID 0, which no item in the current map carries.
    scr_only.progs[0].es = {{0x101, 0, true, true}};
    write_text("/home/httpd/temp_conf/scr.xml", text(scr_only));
    std::string out = hx_test::capture_stdout([&] { ASSERT_EQ(apply_scr("/home/httpd/temp_conf/scr.xml", 0), 0); });
    EXPECT_NE(out.find("Alarm:Apply scrambler,PID 0(0x0) should appear in the pid_map tb."), std::string::npos) << out;
    // The unmatched PID changes no item; in particular the zero filler slots and the default item
    // stay untouched.
    EXPECT_EQ(
        file_bytes(prt(0)),
        image({{.pid = 0x101, .map_pid = 0x201}, {.pid = 0x103, .map_pid = 0x203}, {.pid = 0x300, .map_pid = 0x400}},
              256));
    EXPECT_EQ(get_scr_prog_num(0), 1) << "BISS-1, one flagged program";
}

// Each case must fail before writing anything. The map file keeps its prepared content, neither
// flag is set, and the mode set to 7 beforehand stays 7.
TEST_F(Mux, ScramblerFailuresWriteNothing)
{
    mux_setup s = many_items(2);
    s.progs[0].es[0].scramble = true;
    ASSERT_EQ(apply(s), 0);
    get_and_clear_halyx2vekta_cmd(0);
    get_and_clear_scr_apply_flag(0);
    std::string good = hx_test::read_file(prt(0));
    set_scramble_mode(0, 7);

    mux_setup no_channel = s;
    // A file with no Channel block is refused.
    no_channel.channels.clear();
    write_text("/home/httpd/temp_conf/none.xml", text(no_channel));
    struct {
        const char *name;
        std::function<void()> prepare;
        const char *path;
        int port;
        std::string file_after;
    } cases[] = {
        {"no channel", [] {}, "/home/httpd/temp_conf/none.xml", 0, good},
        {"PID map of 2047 bytes", [&] { write_text(prt(0), good.substr(0, 2047)); }, conf_path(0), 0,
         good.substr(0, 2047)},
        {"PID map of 2049 bytes", [&] { write_text(prt(0), good + "x"); }, conf_path(0), 0, good + "x"},
        {"no PID map", [&] { std::filesystem::remove(prt(0)); }, conf_path(0), 0, ""},
        {"missing file", [&] { write_text(prt(0), good); }, "/home/httpd/temp_conf/missing.xml", 0, good},
        {"port beyond the ports", [] {}, conf_path(0), 4, good},
    };
    // Expected content is per case: a map of 2047 or 2049 bytes (not the 2048 of 256 slots) is
    // refused and left as it is, and a removed map stays absent.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        EXPECT_EQ(apply_scr(c.path, c.port), -1);
        EXPECT_EQ(hx_test::read_file(prt(0)), c.file_after);
        EXPECT_EQ(get_and_clear_halyx2vekta_cmd(0), 0);
        EXPECT_EQ(get_and_clear_scr_apply_flag(0), 0);
        EXPECT_EQ(get_scramble_mode(0), 7);
    }
}

TEST_F(Mux, BissKeysAreNeverPrinted)
{
    // BISS-E sets mode 2. The key values from the file must never appear in anything printed
    // during the applies.
    mux_setup s = many_items(2);
    s.scr_mode = "BISS-E";
    s.progs[0].es[0].scramble = true;
    std::string out = hx_test::capture_stdout([&] { ASSERT_EQ(apply_both(s), 0); });
    EXPECT_EQ(get_scramble_mode(0), 2);
    for (const char *secret : {"SECRETKEY0123456", "0011223344556677", "8899AABBCCDDEEFF"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
}

} // namespace
