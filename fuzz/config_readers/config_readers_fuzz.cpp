// Arbitrary bytes as a configuration file, read by every configuration reader; each
// record that results is shown and freed.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/common.h"
#include "config/parse_IP_addr_config.h"
#include "config/parse_equip_config.h"
#include "config/parse_global_ctrl_config.h"
#include "config/parse_mux_config.h"
#include "config/parse_out_ASI_global_ctrl_config.h"
#include "config/parse_scr_config.h"
#include "config/parse_snmp_config.h"
#include "config/parse_sub_addr_config.h"
#include "config/parse_vekta_config.h"

namespace {

// Holds the temporary directory, the path of the file every reader opens and a /dev/null stream
// for the show output.
std::string g_dir;
std::string g_path;
FILE *g_null;

// A null result from analyze means the file was refused and there is nothing to free; otherwise
// the record is shown, when a show function exists, and then released.
template <class R>
void read_with(R *(*analyze)(const char *), void (*release)(R *), void (*show)(const R *, FILE *))
{
    R *r = analyze(g_path.c_str());
    if (!r)
        return;
    if (show)
        show(r, g_null);
    release(r);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Alarm lines and show_sub_addr_conf go to standard output.
    freopen("/dev/null", "w", stdout);
    g_null = fopen("/dev/null", "w");
    // The /dev/shm directory is tried first, then /tmp; with neither, or without /dev/null, the
    // fuzzer aborts, and the directory is removed at exit.
    char tmpl[] = "/dev/shm/config_fuzz.XXXXXX";
    char tmpl2[] = "/tmp/config_fuzz.XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir)
        dir = mkdtemp(tmpl2);
    if (!dir || !g_null)
        abort();
    g_dir = dir;
    g_path = g_dir + "/conf.xml";
    atexit([] { std::filesystem::remove_all(g_dir); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An input that cannot be written is skipped.
    if (write_file_atomic(g_path.c_str(), data, size) != 0)
        return 0;
    read_with(analyze_equip_config, free_equip_config, show_equip_config);
    read_with(analyze_global_ctrl_conf, free_global_ctrl_conf, show_global_ctrl_conf);
    // R is given explicitly because a null pointer argument cannot deduce R from the show
    // parameter.
    read_with<fpga_net_conf_t>(analyze_fpga_mac_conf, free_fpga_mac_conf, nullptr);
    read_with(analyze_out_ASI_global_ctrl_conf, free_out_ASI_global_ctrl_conf, show_out_ASI_global_ctrl_conf);
    read_with(analyze_IP_addr_conf, free_IP_addr_conf, show_IP_addr_conf);
    read_with(analyze_mux_config, free_mux_config, show_mux_config);
    read_with(analyze_scramble_config, free_scramble_config, show_scramble_config);
    read_with(analyze_snmp_config, free_snmp_config, show_snmp_config);
    read_with(analyze_vekta_config, free_vekta_config, show_vekta_config);
    // This reader's show takes no stream and prints on standard output, which is sent to
    // /dev/null, so it is called outside read_with.
    if (sub_addr_conf_t *c = analyze_sub_addr_conf(g_path.c_str())) {
        show_sub_addr_conf(c);
        free_sub_addr_conf(c);
    }
    return 0;
}
