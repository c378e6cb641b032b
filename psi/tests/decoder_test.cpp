// Sub-table assembly of the table decoders, the demultiplexer, and malformed sections.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/xmalloc.h"
#include "psi/psi.h"
#include "psi/tests/psi_test_support.h"

using namespace psitest;

namespace {

bytes sec(uint8_t tid, uint16_t ext, uint8_t version, uint8_t number, uint8_t last, const bytes &payload,
          uint8_t cni = 1)
{
    psi_section *s = psi_section_new(static_cast<int>(payload.size()) + 12);
    s->table_id = tid;
    s->section_syntax_indicator = 1;
    s->private_indicator = tid >= 0x40;
    s->table_id_extension = ext;
    s->version_number = version;
    s->current_next_indicator = cni;
    s->section_number = number;
    s->last_section_number = last;
    s->payload_end = s->data + 8;
    memcpy(s->payload_end, payload.data(), payload.size());
    s->payload_end += payload.size();
    s->section_length = static_cast<uint16_t>(payload.size() + 9);
    psi_section_build(s);
    bytes b = section_bytes(s);
    psi_sections_delete(s);
    return b;
}

// Feeds sections, each in its own packets, to a handle on one PID.
struct feeder {
    psi_decoder *h;
    uint8_t cc = 0;
    void operator()(const std::vector<bytes> &secs, bool pack = false)
    {
        push_stream(h, packetize(0x100, secs, &cc, pack));
    }
};

std::vector<std::string> g_got;

void pat_cb(void *, pat_table *t)
{
    g_got.push_back(dump(t));
    pat_empty(t);
    checking_free(t);
}

bytes programs(std::initializer_list<int> numbers)
{
    bytes b;
    for (int n : numbers) {
        b.push_back(0);
        b.push_back(static_cast<uint8_t>(n));
        b.push_back(0xE1);
        b.push_back(static_cast<uint8_t>(n));
    }
    return b;
}

struct eit_log {
    std::vector<int> indices;
    std::vector<std::string> dumps;
};

void eit_cb(void *u, eit_table *t, int index)
{
    auto *log = static_cast<eit_log *>(u);
    log->indices.push_back(index);
    log->dumps.push_back(dump(std::vector<const eit_table *>{t}));
    eit_empty(t);
    checking_free(t);
}

bytes eit_payload(uint8_t seg_last, const bytes &events = {})
{
    bytes b = {0x00, 0x01, 0x00, 0x02, seg_last, 0x50};
    b.insert(b.end(), events.begin(), events.end());
    return b;
}

// An EIT sub-table decoder for (0x50, 1) on its own demultiplexer.
struct eit_rig {
    eit_log log;
    psi_decoder *dm = psi_demux_attach(nullptr, nullptr);
    feeder feed{dm};
    eit_rig() { eit_decoder_attach(dm, 0x50, 1, eit_cb, &log); }
    ~eit_rig() { psi_demux_detach(dm); }
    // Sections by number with their segment_last_section_number.
    void send(std::initializer_list<std::pair<int, int>> numbers, int last, uint8_t version = 0)
    {
        std::vector<bytes> secs;
        for (auto [n, seg] : numbers)
            secs.push_back(sec(0x50, 1, version, static_cast<uint8_t>(n), static_cast<uint8_t>(last),
                               eit_payload(static_cast<uint8_t>(seg))));
        feed(secs);
    }
};

}  // namespace

TEST(Assembly, PatOrderVersionsAndRejections)
{
    g_got.clear();
    psi_decoder *h = pat_decoder_attach(pat_cb, nullptr);
    feeder feed{h};
    feed({sec(0, 7, 1, 1, 1, programs({3, 4})), sec(0, 7, 1, 0, 1, programs({1, 2}))});
    ASSERT_EQ(g_got.size(), 1u);
    EXPECT_EQ(g_got[0], "table tid=0x00 ext=0x0007 v=1 cni=1\nprogram 1 pid=0x0101\nprogram 2 pid=0x0102\n"
                        "program 3 pid=0x0103\nprogram 4 pid=0x0104\n");
    // The same version again: nothing; current_next_indicator changed: delivered again.
    feed({sec(0, 7, 1, 0, 1, programs({1})), sec(0, 7, 1, 1, 1, programs({3}))});
    EXPECT_EQ(g_got.size(), 1u);
    feed({sec(0, 7, 1, 0, 0, programs({1}), 0)});
    feed({sec(0, 7, 1, 0, 0, programs({1}), 1)});
    EXPECT_EQ(g_got.size(), 3u);
    {
        stderr_capture err;
        feed({sec(2, 7, 2, 0, 0, programs({1}))});
        EXPECT_EQ(err.text(), "psi error (PAT decoder): invalid section (table_id == 0x02)\n");
    }
    // A trailing partial entry is not a program (it would be read from the CRC_32).
    g_got.clear();
    bytes partial = programs({9});
    partial.push_back(0x00);
    partial.push_back(0x0A);
    feed({sec(0, 7, 3, 0, 0, partial)});
    ASSERT_EQ(g_got.size(), 1u);
    EXPECT_EQ(g_got[0], "table tid=0x00 ext=0x0007 v=3 cni=1\nprogram 9 pid=0x0109\n");
    pat_decoder_detach(h);
}

// A section numbered above its last_section_number is dropped, so it cannot complete
// a later version with stale contents.
TEST(Assembly, SectionAboveLastIsNotKept)
{
    g_got.clear();
    psi_decoder *h = pat_decoder_attach(pat_cb, nullptr);
    feeder feed{h};
    {
        stderr_capture err;
        feed({sec(0, 7, 0, 0, 1, programs({1})), sec(0, 7, 0, 2, 1, programs({99})),
              sec(0, 7, 0, 1, 1, programs({2}))});
        EXPECT_NE(err.text().find("psi error (PAT decoder): invalid section (section_number > last_section_number)"),
                  std::string::npos);
    }
    ASSERT_EQ(g_got.size(), 1u);
    feed({sec(0, 7, 1, 0, 2, programs({5})), sec(0, 7, 1, 1, 2, programs({6}))});
    EXPECT_EQ(g_got.size(), 1u);   // section 2 of version 1 is still missing
    feed({sec(0, 7, 1, 2, 2, programs({7}))});
    ASSERT_EQ(g_got.size(), 2u);
    EXPECT_EQ(g_got[1].find("program 99"), std::string::npos);
    pat_decoder_detach(h);
}

TEST(Assembly, PmtOfOneProgramOnASharedPid)
{
    static std::vector<std::string> got;
    got.clear();
    psi_decoder *h = pmt_decoder_attach(2, [](void *, pmt_table *t) {
        got.push_back(dump(t));
        pmt_empty(t);
        checking_free(t);
    }, nullptr);
    feeder feed{h};
    bytes p1 = {0xE1, 0x01, 0xF0, 0x00, 0x02, 0xE1, 0x01, 0xF0, 0x00};
    // The ES loop of program 2 claims more descriptor bytes than the section holds.
    bytes p2 = {0xE2, 0x01, 0xF0, 0x00, 0x1B, 0xE2, 0x01, 0xF0, 0x30, 0x52, 0x01, 0x07, 0x0A, 0x09, 0x65};
    stderr_capture err;
    feed({sec(2, 1, 0, 0, 0, p1), sec(2, 2, 0, 0, 0, p2)});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "table tid=0x02 ext=0x0002 v=0 cni=1\npcr=0x0201\nes type=0x1b pid=0x0201\n  desc 520107\n");
    EXPECT_NE(err.text().find("runs past its loop"), std::string::npos);
    pmt_decoder_detach(h);
}

TEST(Assembly, EitCompletesPerSegmentAndDeliversEverySection)
{
    {   // Out of order: complete at section 1 (first received 2, minus one).
        eit_rig r;
        r.send({{2, 3}, {3, 3}, {0, 3}}, 3);
        EXPECT_TRUE(r.log.indices.empty());
        r.send({{1, 3}}, 3);
        EXPECT_EQ(r.log.indices, (std::vector<int>{0, 1, 2, 3}));
        r.send({{0, 3}, {1, 3}, {2, 3}, {3, 3}}, 3);   // same version: not again
        EXPECT_EQ(r.log.indices.size(), 4u);
    }
    {   // Segments 0 and 1 partly filled.
        eit_rig r;
        r.send({{0, 1}, {1, 1}, {8, 9}, {9, 9}}, 9);
        EXPECT_EQ(r.log.indices, (std::vector<int>{0, 1, 8, 9}));
        eit_rig never;
        never.send({{0, 1}, {1, 1}, {8, 9}, {9, 9}}, 15);
        EXPECT_TRUE(never.log.indices.empty());
    }
    {   // Skipping after a segment's last section stops at the next segment: section 8
        // missing keeps the sub-table incomplete although 9 is there.
        eit_rig r;
        r.send({{9, 9}, {0, 1}, {1, 1}}, 9);
        r.send({{9, 9}, {0, 1}, {1, 1}}, 9);
        EXPECT_TRUE(r.log.indices.empty());
        r.send({{8, 9}, {9, 9}}, 9);
        EXPECT_EQ(r.log.indices, (std::vector<int>{0, 1, 8, 9}));
    }
    {   // One section; and a 12-byte event with an empty loop at the section end.
        eit_rig r;
        bytes ev = {0x00, 0x05, 0xE4, 0xF3, 0x12, 0x30, 0x00, 0x01, 0x30, 0x00, 0x80, 0x00};
        r.feed({sec(0x50, 1, 0, 0, 0, eit_payload(0, ev))});
        ASSERT_EQ(r.log.indices, std::vector<int>{0});
        EXPECT_NE(r.log.dumps[0].find("event 0x0005 start=e4f3123000 dur=013000 run=4 ca=0"), std::string::npos);
    }
}

// The callback may detach its own decoder while the sub-table is being delivered.
TEST(Assembly, DetachInsideCallbacks)
{
    static psi_decoder *dm;
    static int calls;
    calls = 0;
    dm = psi_demux_attach(nullptr, nullptr);
    eit_decoder_attach(dm, 0x50, 1, [](void *, eit_table *t, int) {
        ++calls;
        eit_empty(t);
        checking_free(t);
        eit_decoder_detach(static_cast<psi_demux *>(dm->private_decoder), 0x50, 1);
    }, nullptr);
    feeder feed{dm};
    feed({sec(0x50, 1, 0, 0, 1, eit_payload(1)), sec(0x50, 1, 0, 1, 1, eit_payload(1))}, true);
    EXPECT_EQ(calls, 1);
    psi_demux_detach(dm);

    static psi_decoder *pat;
    pat = pat_decoder_attach([](void *, pat_table *t) {
        pat_empty(t);
        checking_free(t);
        pat_decoder_detach(pat);   // freed once the packet is done
    }, nullptr);
    feeder f2{pat};
    f2({sec(0, 1, 0, 0, 0, programs({1})), sec(0, 1, 1, 0, 0, programs({1}))}, true);
}

TEST(Assembly, BatAndNitRules)
{
    static int bats, nits;
    bats = nits = 0;
    psi_decoder *dm = psi_demux_attach(
        [](void *, psi_decoder *h, uint8_t tid, uint16_t ext) {
            if (tid == 0x4A)
                bat_decoder_attach(h, tid, ext, [](void *, bat_table *t) {
                    ++bats;
                    bat_empty(t);
                    checking_free(t);
                }, nullptr);
        },
        nullptr);
    feeder feed{dm};
    bytes empty_bat = {0xF0, 0x00, 0xF0, 0x00};
    feed({sec(0x4A, 5, 0, 0, 0, empty_bat, 0)});   // version 0 is delivered
    EXPECT_EQ(bats, 1);
    feed({sec(0x4A, 5, 0, 0, 0, empty_bat, 1)});   // same version, now current: kept, not again
    EXPECT_EQ(bats, 1);
    feed({sec(0x4A, 5, 1, 0, 0, empty_bat, 1)});
    EXPECT_EQ(bats, 2);
    psi_demux_detach(dm);

    dm = psi_demux_attach(nullptr, nullptr);
    nit_decoder_attach(dm, 0x40, 2, [](void *, nit_table *t) {
        ++nits;
        nit_empty(t);
        checking_free(t);
    }, nullptr);
    feeder f2{dm};
    stderr_capture err;
    f2({sec(0x40, 1, 0, 0, 0, empty_bat)});
    EXPECT_EQ(nits, 0);
    f2({sec(0x40, 2, 0, 0, 0, empty_bat)});
    EXPECT_EQ(nits, 1);
    EXPECT_EQ(err.text(), "");
    psi_demux_detach(dm);
}

TEST(Demux, NewSubtableAttachAndDetach)
{
    static int asked;
    static std::vector<std::string> sdts;
    asked = 0;
    sdts.clear();
    psi_decoder *dm = psi_demux_attach(
        [](void *, psi_decoder *h, uint8_t tid, uint16_t ext) {
            ++asked;
            if (tid == 0x42)
                sdt_decoder_attach(h, tid, ext, [](void *, sdt_table *t) {
                    sdts.push_back(dump(t, 0x42));
                    sdt_empty(t);
                    checking_free(t);
                }, nullptr);
        },
        nullptr);
    feeder feed{dm};
    bytes sdt = {0x00, 0x09, 0xFF, 0x00, 0x01, 0xFD, 0x80, 0x00};
    feed({sec(0x46, 3, 0, 0, 0, sdt), sec(0x46, 3, 1, 0, 0, sdt), sec(0x42, 3, 0, 0, 0, sdt)});
    EXPECT_EQ(asked, 3);   // once per section nobody decodes, the triggering one decoded
    ASSERT_EQ(sdts.size(), 1u);
    EXPECT_EQ(sdts[0], "table tid=0x42 ext=0x0003 v=0 cni=1\nonid=0x0009\nservice 0x0001 sched=0 pf=1 run=4 ca=0\n");

    auto *demux = static_cast<psi_demux *>(dm->private_decoder);
    EXPECT_EQ(eit_decoder_attach(dm, 0x4E, 1, eit_cb, nullptr), 0);
    EXPECT_EQ(nit_decoder_attach(dm, 0x40, 1, nullptr, nullptr), 0);
    {
        stderr_capture err;
        EXPECT_EQ(eit_decoder_attach(dm, 0x4E, 1, eit_cb, nullptr), 1);
        sdt_decoder_detach(demux, 0x46, 3);
        EXPECT_EQ(err.text(),
                  "psi error (EIT decoder): Already a decoder for (table_id == 0x4e,extension == 0x01)\n"
                  "psi error (SDT Decoder): No such SDT decoder (table_id == 0x46,extension == 0x03)\n");
    }
    EXPECT_NE(psi_demux_get_subdecoder(demux, 0x42, 3), nullptr);
    psi_demux_detach(dm);   // frees the three sub-decoders (leak check)
}

// Sections whose lengths point past their payload: decoded up to the payload end.
TEST(Assembly, MalformedSectionsStayInside)
{
    static std::vector<std::string> got;
    got.clear();
    psi_decoder *dm = psi_demux_attach(
        [](void *, psi_decoder *h, uint8_t tid, uint16_t ext) {
            if (tid == 0x42)
                sdt_decoder_attach(h, tid, ext, [](void *, sdt_table *t) {
                    got.push_back(dump(t, 0x42));
                    sdt_empty(t);
                    checking_free(t);
                }, nullptr);
            if (tid == 0x4A)
                bat_decoder_attach(h, tid, ext, [](void *, bat_table *t) {
                    got.push_back(dump(t));
                    bat_empty(t);
                    checking_free(t);
                }, nullptr);
            if (tid == 0x40)
                nit_decoder_attach(h, tid, ext, [](void *, nit_table *t) {
                    got.push_back(dump(t, 0x40));
                    nit_empty(t);
                    checking_free(t);
                }, nullptr);
        },
        nullptr);
    feeder feed{dm};
    struct row {
        bytes section;
        std::string expected;   // "" when dropped
    } rows[] = {
        // SDT: the last service's loop runs past the section: kept without descriptors.
        {sec(0x42, 1, 0, 0, 0, {0x00, 0x09, 0xFF, 0x00, 0x01, 0xFD, 0x80, 0x03, 0x48, 0x01, 0x41,
                                0x00, 0x02, 0xFD, 0x80, 0x40, 0x48, 0x01}),
         "table tid=0x42 ext=0x0001 v=0 cni=1\nonid=0x0009\nservice 0x0001 sched=0 pf=1 run=4 ca=0\n"
         "  desc 480141\nservice 0x0002 sched=0 pf=1 run=4 ca=0\n"},
        // SDT shorter than original_network_id and its reserved byte.
        {sec(0x42, 2, 0, 0, 0, {0x00, 0x09}), ""},
        // BAT: the bouquet loop claims more than the section; no room is left for the
        // transport_stream_loop_length, which is not read from past the payload.
        {sec(0x4A, 1, 0, 0, 0, {0xF0, 0x40, 0x47, 0x01, 0x42, 0xF0}),
         "table tid=0x4a ext=0x0001 v=0 cni=1\ndesc 470142\n"},
        {sec(0x4A, 2, 0, 0, 0, {0xF0, 0x03, 0x47, 0x01, 0x42, 0xF0, 0x06, 0x00, 0x01, 0x00, 0x02, 0xF0, 0x00}),
         "table tid=0x4a ext=0x0002 v=0 cni=1\ndesc 470142\nts 0x0001 onid=0x0002\n"},
        // NIT: a descriptor that overruns the network loop ends it at the loop end; the
        // transport-stream loop starts where the loop ends.
        {sec(0x40, 1, 0, 0, 0, {0xF0, 0x03, 0x40, 0x05, 0x41, 0xF0, 0x0A, 0x00, 0x07, 0x00, 0x08, 0xF0, 0x04,
                                0x41, 0x02, 0x00, 0x07}),
         "table tid=0x40 ext=0x0001 v=0 cni=1\nts 0x0007 onid=0x0008@0\n  desc 41020007\n"},
    };
    for (const auto &r : rows) {
        got.clear();
        stderr_capture err;
        feed({r.section});
        EXPECT_EQ(got.empty() ? "" : got[0], r.expected) << r.expected;
    }
    psi_demux_detach(dm);
}
