// Arbitrary bytes as a PSI/SI XML document into the prepared TS file of port 0, with the
// EIT present/following list on so that the schedule file and the port's EIT file are
// written too. Every file written is read back: whole packets, and every section that a
// decoder reassembles from them carries a good CRC_32.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "common/common.h"
#include "common/xmalloc.h"
#include "psi/psi.h"
#include "psigen/xml2ts_eit_list.h"
#include "psigen/xml2ts_parse.h"

namespace {

std::string g_dir;

void drop_section(psi_decoder *, psi_section *s) { psi_sections_delete(s); }

// A file of the generators: 188-byte packets whose sections all check.
void check_ts_file(const std::string &path)
{
    int size = 0;
    char *data = file_get_content(path.c_str(), &size);
    if (!data)
        return;
    if (size % 188 != 0)
        __builtin_trap();
    std::map<int, psi_decoder *> decoders;
    for (int off = 0; off < size; off += 188) {
        const auto *p = reinterpret_cast<const uint8_t *>(data + off);
        if (p[0] != 0x47)
            __builtin_trap();
        int pid = (p[1] & 0x1F) << 8 | p[2];
        psi_decoder *&h = decoders[pid];
        if (!h)
            h = psi_decoder_new(drop_section, nullptr, 4096, nullptr);
        psi_push_packet(h, p);
    }
    for (auto &[pid, h] : decoders)
        psi_decoder_release(h);
    checking_free(data);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The conversion prints its progress on standard output.
    freopen("/dev/null", "w", stdout);
    // A generated section with a bad CRC_32 is a fault.
    psi_set_crc_error_hook([](psi_section *) -> int { __builtin_trap(); });
    // Memory-backed when there is one: the files are replaced (and synced) every run.
    char tmpl[] = "/dev/shm/psigen_fuzz.XXXXXX";
    char tmpl2[] = "/tmp/psigen_fuzz.XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir)
        dir = mkdtemp(tmpl2);
    if (!dir)
        abort();
    g_dir = dir;
    atexit([] { std::filesystem::remove_all(g_dir); });
    mkdir((g_dir + "/run").c_str(), 0755);
    mkdir((g_dir + "/temp_conf").c_str(), 0755);
    xml2ts_set_base_dir(g_dir.c_str());
    xml2ts_eit_list_init(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string xml = g_dir + "/psi.xml";
    std::string ts = g_dir + "/run/new_ts0.ts";
    if (write_file_atomic(xml.c_str(), data, size) != 0)
        return 0;
    unlink(ts.c_str());
    unlink((ts + ".eit").c_str());
    if (xml2ts_parse(xml.c_str(), ts.c_str()) == 0) {
        check_ts_file(ts);
        check_ts_file(ts + ".eit");
        check_ts_file(g_dir + "/run/eit_ts_outport_0.ts");
    }
    return 0;
}
