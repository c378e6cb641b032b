#include "psigen/tests/psigen_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

temp_tree::temp_tree()
{
    char tmpl[] = "/tmp/psigen_test.XXXXXX";
    dir = mkdtemp(tmpl);
    mkdir(path("run").c_str(), 0755);
    mkdir(path("temp_conf").c_str(), 0755);
}

temp_tree::~temp_tree() { run_command("rm -rf '" + dir + "'"); }

std::string source_dir()
{
    const char *s = getenv("HX_SOURCE_DIR");
    return s ? s : ".";
}

std::string fixture(const std::string &name) { return source_dir() + "/psigen/tests/fixtures/" + name; }

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

int run_command(const std::string &cmd, std::string *out)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int st = pclose(p);
    if (out)
        *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void write_vekta_conf(const std::string &path, bool eit_add_pass)
{
    write_text(path, std::string("<VEKTA_CONF>\n") + "\t<PAT_PASS_ENABLE>NO</PAT_PASS_ENABLE>\n" +
                         "\t<PMT_PASS_ENABLE>NO</PMT_PASS_ENABLE>\n\t<SDT_PASS_ENABLE>NO</SDT_PASS_ENABLE>\n" +
                         "\t<CAT_PASS_ENABLE>NO</CAT_PASS_ENABLE>\n\t<NIT_PASS_ENABLE>NO</NIT_PASS_ENABLE>\n" +
                         "\t<EIT_PASS_ENABLE>NO</EIT_PASS_ENABLE>\n\t<EIT_ADD_PASS_ENABLE>" +
                         (eit_add_pass ? "YES" : "NO") + "</EIT_ADD_PASS_ENABLE>\n" +
                         "\t<BAT_PASS_ENABLE>NO</BAT_PASS_ENABLE>\n\t<PAT_PERIOD>100</PAT_PERIOD>\n" +
                         "\t<PMT_PERIOD>100</PMT_PERIOD>\n\t<SDT_PERIOD>1000</SDT_PERIOD>\n" +
                         "\t<CAT_PERIOD>1000</CAT_PERIOD>\n\t<NIT_PERIOD>1000</NIT_PERIOD>\n" +
                         "\t<EIT_PERIOD>1000</EIT_PERIOD>\n\t<BAT_PERIOD>1000</BAT_PERIOD>\n</VEKTA_CONF>\n");
}

namespace {

int field_int(const std::string &f, int none)
{
    if (f.empty())
        return none;
    return static_cast<int>(strtol(f.c_str(), nullptr, 0));
}

}  // namespace

std::vector<eit_row> decode_eit(const std::string &path, bool *cc_ok)
{
    std::string out;
    run_command("tshark -r '" + path +
                    "' -o mpeg_sect.verify_crc:TRUE -T fields -E separator=/t -E occurrence=f"
                    " -e mpeg_sect.tid -e dvb_eit.sid -e dvb_eit.sect_num -e dvb_eit.last_sect_num"
                    " -e dvb_eit.version -e dvb_eit.evt.id -e dvb_eit.evt.running_status -e dvb_eit.tsid"
                    " -e mpeg_sect.crc.status -e mp2t.cc.drop 2>/dev/null",
                &out);
    std::vector<eit_row> rows;
    bool cc = true;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream cols(line);
        std::string c;
        while (std::getline(cols, c, '\t'))
            f.push_back(c);
        f.resize(10);
        if (!f[9].empty())
            cc = false;
        if (f[0].empty())
            continue;
        rows.push_back({field_int(f[0], -1), field_int(f[1], -1), field_int(f[2], -1), field_int(f[3], -1),
                        field_int(f[4], -1), field_int(f[5], -1), field_int(f[6], -1), field_int(f[7], -1),
                        f[8] == "1"});
    }
    if (cc_ok)
        *cc_ok = cc;
    return rows;
}
