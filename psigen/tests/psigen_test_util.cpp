/*
 * Gives the psigen tests shared support. It builds a scratch tree with the run and temp_conf
 * directories the converter writes into and resolves fixture paths under the source tree. It
 * writes a table-server configuration with a chosen EIT addition setting. It also decodes an EIT
 * transport stream file through tshark into one row per section, together with a continuity
 * verdict over every packet.
 */
#include "psigen/tests/psigen_test_util.h"

#include <cstdlib>
#include <sys/stat.h>

#include "tests/support/vekta_conf.h"

temp_tree::temp_tree()
{
    mkdir(path("run").c_str(), 0755);
    mkdir(path("temp_conf").c_str(), 0755);
}

std::string fixture(const std::string &name) { return source_dir() + "/psigen/tests/fixtures/" + name; }

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void write_vekta_conf(const std::string &path, bool eit_add_pass)
{
    vekta_conf_text conf;
    conf.eit_add_pass = eit_add_pass;
    conf.pat = conf.pmt = 100;
    conf.sdt = conf.cat = conf.nit = conf.eit = conf.bat = 1000;
    hx_test::write_file(path, conf.text());
}

namespace {

int field_int(const std::string &f, int none)
{
    if (f.empty())
        return none;
    // Base 0 accepts decimal, 0x-prefixed hex or leading-zero octal, as tshark prints them. An
    // empty field, one absent from that packet, yields the given default.
    return static_cast<int>(strtol(f.c_str(), nullptr, 0));
}

}  // namespace

std::vector<eit_row> decode_eit(const std::string &path, bool *cc_ok)
{
    auto decoded = hx_test::tshark_fields(path,
                                          {"mpeg_sect.tid", "dvb_eit.sid", "dvb_eit.sect_num", "dvb_eit.last_sect_num",
                                           "dvb_eit.version", "dvb_eit.evt.id", "dvb_eit.evt.running_status",
                                           "dvb_eit.tsid", "mpeg_sect.crc.status", "mp2t.cc.drop"},
                                          "", {"-E", "occurrence=f"});
    std::vector<eit_row> rows;
    bool cc = true;
    for (const auto &f : decoded) {
        // Column 9 is mp2t.cc.drop. Any packet that has it set clears the verdict, including
        // packets that start no section.
        if (!f[9].empty())
            cc = false;
        // A packet without a table_id starts no section and gives no row.
        if (f[0].empty())
            continue;
        rows.push_back({field_int(f[0], -1), field_int(f[1], -1), field_int(f[2], -1), field_int(f[3], -1),
                        field_int(f[4], -1), field_int(f[5], -1), field_int(f[6], -1), field_int(f[7], -1),
                        f[8] == "1"});
    }
    // The verdict is optional; callers passing null get only the rows.
    if (cc_ok)
        *cc_ok = cc;
    return rows;
}
