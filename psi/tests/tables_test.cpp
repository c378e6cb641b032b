// Table decoders and generators against tshark's decoding of the same streams.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <tuple>

#include "common/xmalloc.h"
#include "psi/psi.h"
#include "psi/tests/psi_test_support.h"

using namespace psitest;

namespace {

// Decodes every table of a stream with the codec's decoders and keeps the dumps.
struct collector {
    std::vector<std::string> blocks;
    std::map<std::tuple<int, int, int, int>, std::vector<eit_table *>> eit;
    std::vector<std::pair<uint16_t, uint16_t>> programs;   // from the PAT: number, PID
    int eit_calls = 0;
    struct sub {
        collector *c;
        uint8_t table_id;
    };
    std::vector<std::unique_ptr<sub>> subs;

    ~collector()
    {
        for (auto &[k, v] : eit)
            for (eit_table *t : v) {
                eit_empty(t);
                checking_free(t);
            }
    }

    static void on_pat(void *u, pat_table *t)
    {
        auto *c = static_cast<collector *>(u);
        c->blocks.push_back(dump(t));
        for (pat_program *p = t->programs; p; p = p->next)
            if (p->program_number)
                c->programs.emplace_back(p->program_number, p->PID);
        pat_empty(t);
        checking_free(t);
    }
    static void on_cat(void *u, cat_table *t)
    {
        static_cast<collector *>(u)->blocks.push_back(dump(t));
        cat_empty(t);
        checking_free(t);
    }
    static void on_pmt(void *u, pmt_table *t)
    {
        static_cast<collector *>(u)->blocks.push_back(dump(t));
        pmt_empty(t);
        checking_free(t);
    }
    static void on_new(void *u, psi_decoder *h, uint8_t tid, uint16_t ext)
    {
        auto *c = static_cast<collector *>(u);
        c->subs.push_back(std::make_unique<sub>(sub{c, tid}));
        sub *s = c->subs.back().get();
        if (tid == 0x42 || tid == 0x46)
            sdt_decoder_attach(h, tid, ext, on_sdt, s);
        else if (tid == 0x4A)
            bat_decoder_attach(h, tid, ext, on_bat, c);
        else if (tid == 0x40 || tid == 0x41)
            nit_decoder_attach(h, tid, ext, on_nit, s);
        else if (tid >= 0x4E && tid <= 0x6F)
            eit_decoder_attach(h, tid, ext, on_eit, c);
    }
    static void on_sdt(void *u, sdt_table *t)
    {
        auto *s = static_cast<sub *>(u);
        s->c->blocks.push_back(dump(t, s->table_id));
        sdt_empty(t);
        checking_free(t);
    }
    static void on_bat(void *u, bat_table *t)
    {
        static_cast<collector *>(u)->blocks.push_back(dump(t));
        bat_empty(t);
        checking_free(t);
    }
    static void on_nit(void *u, nit_table *t)
    {
        auto *s = static_cast<sub *>(u);
        s->c->blocks.push_back(dump(t, s->table_id));
        nit_empty(t);
        checking_free(t);
    }
    static void on_eit(void *u, eit_table *t, int)
    {
        auto *c = static_cast<collector *>(u);
        ++c->eit_calls;
        c->eit[{t->table_id, t->service_id, t->version_number, t->current_next_indicator}].push_back(t);
    }

    // Every PSI/SI PID of the stream; PMT PIDs come from the PAT.
    void decode(const bytes &ts)
    {
        psi_decoder *pat = pat_decoder_attach(on_pat, this);
        push_stream(pat, ts, 0);
        pat_decoder_detach(pat);
        psi_decoder *cat = cat_decoder_attach(on_cat, this);
        push_stream(cat, ts, 1);
        cat_decoder_detach(cat);
        for (auto [number, pid] : programs) {
            psi_decoder *pmt = pmt_decoder_attach(number, on_pmt, this);
            push_stream(pmt, ts, pid);
            pmt_decoder_detach(pmt);
        }
        for (int pid : {0x10, 0x11, 0x12}) {
            psi_decoder *dm = psi_demux_attach(on_new, this);
            push_stream(dm, ts, pid);
            psi_demux_detach(dm);
        }
    }

    std::string text()
    {
        std::vector<std::string> all = blocks;
        for (auto &[k, v] : eit)
            all.push_back(dump(std::vector<const eit_table *>(v.begin(), v.end())));
        return join_sorted(all);
    }
};

std::string decode_with_codec(const bytes &ts)
{
    collector c;
    c.decode(ts);
    return c.text();
}

}  // namespace

TEST(Oracle, DecodersAgreeWithTsharkOnGeneratedStream)
{
    temp_dir dir;
    std::string path = dir.file("sample.ts");
    ASSERT_EQ(run({"/usr/bin/python3", tests_dir() + "/tsgen.py", "sample", path}), 0);
    std::string expected = tshark_tables(path);
    ASSERT_NE(expected.find("table tid=0x50"), std::string::npos) << expected;
    EXPECT_EQ(decode_with_codec(read_file(path)), expected);
}

TEST(Oracle, DecodersAgreeWithTsharkOnFfmpegStream)
{
    temp_dir dir;
    std::string path = dir.file("ff.ts");
    std::string log;
    ASSERT_EQ(run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=5",
                   "-f", "lavfi", "-i", "sine=duration=1", "-map", "0", "-map", "1", "-c:v", "mpeg2video", "-c:a",
                   "mp2", "-metadata", "service_name=Alpha", "-metadata", "service_provider=Prov",
                   "-mpegts_service_id", "0x77", "-mpegts_transport_stream_id", "0x0203",
                   "-mpegts_original_network_id", "0x0304", "-f", "mpegts", path},
                  &log),
              0)
        << log;
    std::string expected = tshark_tables(path);
    ASSERT_NE(expected.find("table tid=0x42 ext=0x0203"), std::string::npos) << expected;
    ASSERT_NE(expected.find("table tid=0x02 ext=0x0077"), std::string::npos) << expected;
    EXPECT_EQ(decode_with_codec(read_file(path)), expected);
}

namespace {

// Writes the generated chains as a TS file (each on its PID), checks every section
// against its buffer, and returns tshark's tables.
std::string tshark_of(const temp_dir &dir, const std::vector<std::pair<int, psi_section *>> &chains)
{
    bytes ts;
    uint8_t cc[0x2000] = {};
    for (auto [pid, first] : chains) {
        for (psi_section *s = first; s; s = s->next) {
            EXPECT_LE(s->section_length + 3, s->capacity);
            EXPECT_EQ(psi_crc32(s->data, s->section_length + 3), 0u);
        }
        bytes p = packetize(pid, chain_bytes(first), &cc[pid]);
        ts.insert(ts.end(), p.begin(), p.end());
    }
    std::string path = dir.file("gen.ts");
    write_file(path, ts);
    return tshark_tables(path);
}

bytes body(int n, uint8_t seed)
{
    bytes b(n);
    for (int i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i);
    return b;
}

}  // namespace

// Tables that need several sections, with entries with and without descriptors: the
// generators' sections decode in tshark to the tables they were made from.
TEST(Oracle, GeneratedTablesDecodeInTshark)
{
    temp_dir dir;
    pat_table pat;
    pat_init(&pat, 0x0101, 4, 1);
    for (int i = 0; i < 300; ++i)
        pat_add_program(&pat, static_cast<uint16_t>(i), static_cast<uint16_t>(0x100 + i));
    cat_table cat;
    cat_init(&cat, 2, 1);
    for (int i = 0; i < 4; ++i)
        cat_add_descriptor(&cat, 0x09, 255, body(255, static_cast<uint8_t>(i)).data());
    pmt_table pmt;
    pmt_init(&pmt, 0x0077, 9, 1, 0x1FFF);
    for (int i = 0; i < 5; ++i)
        pmt_add_descriptor(&pmt, 0x05, 200, body(200, static_cast<uint8_t>(i)).data());
    for (int i = 0; i < 250; ++i) {   // descriptor-less streams fill sections to the last byte
        pmt_es *e = pmt_add_es(&pmt, 0x1B, static_cast<uint16_t>(0x200 + i));
        if (i % 50 == 0)
            pmt_es_add_descriptor(e, 0x52, 1, body(1, static_cast<uint8_t>(i)).data());
    }
    sdt_table sdt;
    sdt_init(&sdt, 0x0203, 1, 1, 0x0304);
    for (int i = 0; i < 150; ++i) {
        sdt_service *v = sdt_add_service(&sdt, static_cast<uint16_t>(i + 1), i & 1, 1, 4, 0);
        if (i % 3)
            sdt_service_add_descriptor(v, 0x88, 12, body(12, static_cast<uint8_t>(i)).data());
    }
    bat_table bat;
    bat_init(&bat, 0x1234, 3, 1);
    for (int i = 0; i < 6; ++i)
        bat_add_descriptor(&bat, 0x47, 200, body(200, static_cast<uint8_t>(i)).data());
    for (int i = 0; i < 200; ++i) {
        bat_ts *e = bat_add_ts(&bat, static_cast<uint16_t>(i), 0x0304);
        if (i % 4 == 0)
            bat_ts_add_descriptor(e, 0x41, 9, body(9, static_cast<uint8_t>(i)).data());
    }
    nit_table nit;
    nit_init(&nit, 0x0001, 6, 1);
    for (int i = 0; i < 6; ++i)
        nit_add_descriptor(&nit, 0x40, 200, body(200, static_cast<uint8_t>(i)).data(), 0);
    for (int i = 0; i < 200; ++i) {
        nit_ts *e = nit_add_ts(&nit, static_cast<uint16_t>(i), 0x0304, 0);
        if (i % 5 == 0)
            nit_ts_add_descriptor(e, 0x5A, 11, body(11, static_cast<uint8_t>(i)).data());
    }
    eit_table eit;
    eit_init(&eit, 0x0077, 2, 1, 0x0203, 0x0304, 15, 0x51, 0x50, 8, 15);
    for (int i = 0; i < 120; ++i) {
        eit_event *e = eit_add_event(&eit, static_cast<uint16_t>(i), 0xE4F3000000ull + i, 0x003000, 1, i & 1);
        if (i % 2)
            eit_event_add_descriptor(e, 0x89, 60, body(60, static_cast<uint8_t>(i)).data());
    }

    std::vector<std::pair<int, psi_section *>> chains = {
        {0x00, pat_sections_generate(&pat, 253)},  {0x01, cat_sections_generate(&cat)},
        {0x100, pmt_sections_generate(&pmt)},      {0x11, sdt_sections_generate(&sdt, 0x46)},
        {0x11, bat_sections_generate(&bat)},       {0x10, nit_sections_generate(&nit, 0x40, 0)},
        {0x12, eit_sections_generate(&eit, 0x50)},
    };
    EXPECT_EQ(chain_length(chains[0].second), 2);   // 253 + 47 programs
    EXPECT_EQ(chain_length(chains[1].second), 2);   // the fourth descriptor alone
    for (auto &[pid, c] : chains) {
        if (pid != 0x12) {
            EXPECT_GE(chain_length(c), 2) << pid;
        }
    }

    // The NIT's entries carry the index of the section they went into.
    psi_section *nit_chain = chains[5].second;
    nit_table placed;
    nit_init(&placed, 0x0001, 6, 1);
    nit_sections_decode(&placed, nit_chain);

    // The EIT is one section numbered with its section_number, last_section_number kept:
    // the numbers after it are other tables' (events that do not fit are left out).
    std::vector<int> numbers;
    for (psi_section *s = chains[6].second; s; s = s->next) {
        numbers.push_back(s->section_number);
        EXPECT_EQ(s->last_section_number, 15);
    }
    EXPECT_EQ(numbers, (std::vector<int>{8}));

    std::string got = tshark_of(dir, chains);
    std::vector<std::string> expected = {dump(&pat), dump(&cat), dump(&pmt), dump(&sdt, 0x46), dump(&bat),
                                         dump(&placed, 0x40)};
    // The EIT sections as tshark lists them: decoded one by one by the codec.
    std::vector<eit_table *> parts;
    for (psi_section *s = chains[6].second; s; s = s->next) {
        eit_table *t = checking_new<eit_table>();
        eit_init(t, eit.service_id, eit.version_number, 1, eit.transport_stream_id, eit.original_network_id,
                 eit.segment_last_section_number, eit.last_table_id, 0x50, s->section_number, 15);
        psi_section one = *s;
        one.next = nullptr;
        one.payload_start = s->data + 8;
        one.payload_end = s->data + s->section_length + 3 - 4;
        eit_sections_decode(t, &one);
        parts.push_back(t);
    }
    expected.push_back(dump(std::vector<const eit_table *>(parts.begin(), parts.end())));
    EXPECT_EQ(got, join_sorted(expected));

    // The EIT section carries the table's first events, in order: 47 pairs of a 12-byte
    // and a 74-byte event and one more 12-byte event fill the 4078 bytes after the header.
    const eit_event *want = eit.events;
    int n = 0;
    for (eit_table *t : parts) {
        for (const eit_event *e = t->events; e; e = e->next, ++n) {
            ASSERT_TRUE(want);
            EXPECT_EQ(e->event_id, want->event_id);
            want = want->next;
        }
        eit_empty(t);
        checking_free(t);
    }
    EXPECT_EQ(n, 95);

    for (auto &[pid, c] : chains)
        psi_sections_delete(c);
    pat_empty(&pat);
    cat_empty(&cat);
    pmt_empty(&pmt);
    sdt_empty(&sdt);
    bat_empty(&bat);
    nit_empty(&nit);
    nit_empty(&placed);
    eit_empty(&eit);
}

// Malformed input made by the independent generator (bad CRC_32, a section shorter than
// its header packed in front of good ones, a section longer than the stream): the codec
// drops exactly the bad sections and decodes the rest as tshark does. tshark gives up
// the packet after the short section, where the codec goes on with the BAT and SDT.
TEST(Oracle, MalformedInputFromTheGenerator)
{
    temp_dir dir;
    std::string path = dir.file("bad.ts");
    ASSERT_EQ(run({"/usr/bin/python3", tests_dir() + "/tsgen.py", "json", tests_dir() + "/malformed_streams.json", path}),
              0);
    std::string oracle = tshark_tables(path);
    EXPECT_NE(oracle.find("! crc bad tid=0x40"), std::string::npos) << oracle;
    std::vector<std::string> blocks;
    for (size_t pos = 0; pos < oracle.size();) {
        size_t nl = oracle.find('\n', pos);
        std::string line = oracle.substr(pos, nl - pos + 1);
        if (line.rfind("table ", 0) == 0)
            blocks.emplace_back();
        if (line[0] != '!')
            blocks.back() += line;
        pos = nl + 1;
    }
    blocks.insert(blocks.end(), {"table tid=0x4a ext=0x0009 v=0 cni=1\ndesc 47024271\nts 0x0001 onid=0x0002\n",
                                       "table tid=0x42 ext=0x0001 v=0 cni=1\nonid=0x0002\n"
                                       "service 0x0005 sched=1 pf=0 run=4 ca=0\n  desc 88020102\n"});
    collector c;
    stderr_capture err;
    c.decode(read_file(path));
    std::string messages = err.text();
    EXPECT_EQ(c.text(), join_sorted(blocks));
    EXPECT_NE(messages.find("psi error (misc PSI): table_id:0x40(64) bad CRC_32"), std::string::npos);
    EXPECT_NE(messages.find("psi error (PSI decoder): PSI section too short"), std::string::npos);
}
