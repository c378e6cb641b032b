// APPLY -t MUX and -t PSI of port 1 with vekta sending on the FPGA
// emulator: what goes on air is read from the emulator's capture of the
// port and decoded by tshark.
#include "halyx/tests/cmd_fixture.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

using namespace cmd_test;

namespace {

const std::string CAP = "/tmp/cmd_cap";

std::string fixture(const std::string &name)
{
    return hx_test::read_file(hx_test::source_dir() + "/config/tests/fixtures/" + name);
}

// The demonstration document with its transport_stream_id replaced.
std::string psi_doc(const std::string &tsid)
{
    std::string doc = hx_test::read_file(hx_test::source_dir() + "/demo/psi_si_port0.xml");
    const std::string from = "<transport_stream_id>0x0001</transport_stream_id>";
    const std::string to = "<transport_stream_id>" + tsid + "</transport_stream_id>";
    for (size_t at = doc.find(from); at != std::string::npos; at = doc.find(from, at + to.size()))
        doc.replace(at, from.size(), to);
    return doc;
}

int64_t now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The transport_stream_ids of the PATs and SDTs that port 0 sent after t_us
// (from the capture's units, sliced out of the port's file).
struct on_air {
    std::set<std::string> pat, sdt;
    size_t packets = 0;
};

on_air sent_since(int64_t t_us, const std::string &slice)
{
    on_air r;
    FILE *u = fopen((CAP + "/units.csv").c_str(), "r");
    if (!u)
        return r;
    long long t;
    int key, port, pid, cc;
    size_t index = 0, first = SIZE_MAX;
    while (fscanf(u, "%lld,%d,%d,%d,%d", &t, &key, &port, &pid, &cc) == 5) {
        if (port != 0)
            continue;
        if (t >= t_us && first == SIZE_MAX)
            first = index;
        index++;
    }
    fclose(u);
    if (first == SIZE_MAX)
        return r;
    std::string all = hx_test::read_file(CAP + "/port_0.ts");
    if (all.size() < index * 188)
        return r;
    hx_test::write_file(slice, all.substr(first * 188, (index - first) * 188));
    r.packets = index - first;
    for (const auto &row : hx_test::tshark_fields(slice, {"mpeg_pat.tsid", "dvb_sdt.tsid"})) {
        if (!row[0].empty())
            r.pat.insert(row[0]);
        if (!row[1].empty())
            r.sdt.insert(row[1]);
    }
    return r;
}

class ApplyOnAir : public Daemon {
protected:
    void prepare() override
    {
        put(H + "/saved_conf/out_MUX_SCR_prog_config_1.xml", fixture("out_MUX_SCR_prog_config_1.xml"));
        put(H + "/saved_conf/out_MUX_SCR_PSI_1.xml", psi_doc("0x0001"));
        put(H + "/temp_conf/out_MUX_SCR_prog_config_1.xml", fixture("out_MUX_SCR_prog_config_1.xml"));
        put(H + "/temp_conf/out_MUX_SCR_PSI_1.xml", psi_doc("0x0b0b"));
        put(H + "/temp_conf/later_PSI_1.xml", psi_doc("0x0c0c"));
        put(H + "/temp_conf/broken.xml", "<output_config><outport>1");
        std::string no_channel = fixture("out_MUX_SCR_prog_config_1.xml");
        size_t a = no_channel.find("<Channel>"), b = no_channel.rfind("</Channel>");
        no_channel.erase(a, b + strlen("</Channel>") - a);
        put(H + "/temp_conf/no_channel.xml", no_channel);
    }
    std::vector<std::string> children() override { return {hx_test::build_dir() + "/bin/vekta"}; }

    std::string slice() { return tmp_.file("slice.ts"); }
    std::string pid_map() { return emu({"table", "10", "0"}); }
};

TEST_F(ApplyOnAir, NewTablesGoOnAirAndAFailedMuxLeavesThem)
{
    // Start-up: the saved tables of port 1 on air.
    int64_t t0 = now_us();
    on_air start;
    for (int i = 0; i < 50 && start.pat.empty(); i++) {
        usleep(100000);
        start = sent_since(t0, slice());
    }
    ASSERT_EQ(start.pat, std::set<std::string>{"0x0001"}) << daemon_output();

    const std::string T = H + "/temp_conf/";
    Conn c;
    EXPECT_EQ(c.ask(req("APPLY -t MUX " + T + "out_MUX_SCR_prog_config_1.xml", {"PORT:1"})),
              reply(501, "Apply MUX SCR port 1 OK!"));
    EXPECT_EQ(c.ask(req("APPLY -t PSI " + T + "out_MUX_SCR_PSI_1.xml", {"PORT:1"})), reply(501, "Apply SCR_PSI OK!"));
    // The reload takes its time: once the new tables show, nothing else does.
    int64_t t1 = now_us();
    for (int i = 0; i < 60 && !sent_since(t1, slice()).pat.count("0x0b0b"); i++)
        usleep(100000);
    int64_t t_new = now_us();
    usleep(2500000); // longer than the longest period (SDT, 2 s)
    on_air applied = sent_since(t_new, slice());
    EXPECT_GT(applied.packets, 5u);
    EXPECT_EQ(applied.pat, std::set<std::string>{"0x0b0b"});
    EXPECT_EQ(applied.sdt, std::set<std::string>{"0x0b0b"});
    EXPECT_EQ(hx_test::tshark_count(slice(), "mpeg_sect.crc.status != 1"), 0);

    // Failed multiplexer applies, then a new document: what is on air, and
    // the port's PID map in the FPGA, stay as they were.
    const std::string map_before = pid_map();
    ASSERT_FALSE(map_before.empty());
    EXPECT_EQ(c.ask(req("APPLY -t MUX " + T + "broken.xml", {"PORT:1"})), reply(606, "Cann't apply port 1 fail!"));
    EXPECT_EQ(c.ask(req("APPLY -t MUX " + T + "no_channel.xml", {"PORT:1"})), reply(601, "Apply MUX SCR port 1 Fail!"));
    EXPECT_EQ(c.ask(req("APPLY -t PSI " + T + "later_PSI_1.xml", {"PORT:1"})), reply(501, "Apply SCR_PSI OK!"));
    int64_t t2 = now_us();
    usleep(2500000);
    on_air after = sent_since(t2, slice());
    EXPECT_GT(after.packets, 5u);
    EXPECT_EQ(after.pat, std::set<std::string>{"0x0b0b"}) << [&] {
        std::string pids;
        for (const auto &row : hx_test::tshark_fields(slice(), {"mp2t.pid"}))
            pids += row[0] + " ";
        return pids + "\n" + daemon_output().substr(daemon_output().size() > 3000 ? daemon_output().size() - 3000 : 0);
    }();
    EXPECT_EQ(after.sdt, std::set<std::string>{"0x0b0b"});
    EXPECT_EQ(pid_map(), map_before);
    EXPECT_STREQ(get_mux_prog_conf_path(0), (T + "out_MUX_SCR_prog_config_1.xml").c_str());
}

} // namespace
