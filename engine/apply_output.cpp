/*
 * Applies the global controls, the output-ASI copy mode and the ASI outputs' port assignment from
 * their XML files, and sets up the interface that carries multicast. Each apply reads the saved or
 * temp file, falls back to fixed defaults when that file is missing, and sends its values through
 * the FPGA device layer; the IGMP version goes to the kernel's proc file instead. Three
 * module-level values are shared: the multicast interface name, decided once and cached until
 * reset, and the copy flag and source port that apply_out_ASI_global_ctrl records for
 * get_out_ASI_global_ctrl_port.
 */
#include "engine/apply_output.h"

#include "common/common.h"
#include "config/conf_read.h"
#include "config/parse_equip_config.h"
#include "config/parse_global_ctrl_config.h"
#include "config/parse_out_ASI_global_ctrl_config.h"
#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "engine/engine_counts.h"
#include "xml/xml_api.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Cached interface name; null until the first get_multicast_eth_dev call and again after
// reset_multicast_eth_dev.
const char *g_mcast_dev = nullptr;
// Copy flag and source port as last accepted by apply_out_ASI_global_ctrl; both 0 at start-up and
// after reset.
int g_copy_image_enable = 0;
int g_copy_image_port = 0;

bool parse_addr(const char *text, uint32_t *addr)
{
    struct in_addr a;
    if (!text || inet_pton(AF_INET, text, &a) != 1)
        return false;
    *addr = ntohl(a.s_addr);
    return true;
}

void dotted(uint32_t a, char buf[16])
{
    snprintf(buf, 16, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

// Octets 0, 127 (loopback) and 224 or more fail.
bool unicast_first_octet(uint32_t o) { return o >= 1 && o <= 223 && o != 127; }

// Writes the version into the proc file itself; 0 or -1.
int write_igmp_version(int version)
{
    int fd = open(FORCE_IGMP_VERSION_PATH, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        print_alarm();
        debug_print("--apply_global_ctrl:Cann't open %s:%s\n", FORCE_IGMP_VERSION_PATH, strerror(errno));
        return -1;
    }
    char text[8];
    int n = snprintf(text, sizeof text, "%d\n", version);
    // A short write counts as a failure, and so does an error reported by close.
    bool ok = write(fd, text, static_cast<size_t>(n)) == n;
    if (close(fd) != 0)
        ok = false;
    if (!ok) {
        print_alarm();
        debug_print("--apply_global_ctrl:Cann't write %s\n", FORCE_IGMP_VERSION_PATH);
    }
    return ok ? 0 : -1;
}

bool file_missing(const char *path) { return !file_exist(path); }

} // namespace

const char *get_multicast_eth_dev()
{
    // Decided once: eth1 when get_mac_addr succeeds for it, otherwise eth0.
    if (!g_mcast_dev) {
        unsigned char mac[6];
        g_mcast_dev = get_mac_addr("eth1", mac) == 0 ? "eth1" : "eth0";
    }
    return g_mcast_dev;
}

void reset_multicast_eth_dev() { g_mcast_dev = nullptr; }

void conf_multicast_eth_dev(const equip_conf_t *conf, const char *)
{
    const char *dev = get_multicast_eth_dev();
    // On eth0 the chosen address is used unchanged and no interface is reconfigured.
    bool on_eth0 = strcmp(dev, "eth0") == 0;
    if (!conf) {
        print_error();
        return;
    }
    // Nothing is done without static addressing or without at least one address.
    if (!conf->static_ip || conf->ip_num < 1)
        return;
    const char *text = conf->second_dev_enable ? conf->second_dev_ip : conf->ip_list[0].ip_addr;
    uint32_t src;
    if (!parse_addr(text, &src)) {
        print_alarm();
        debug_print("--conf_multicast_eth_dev: %s is not an IPv4 address\n", text);
        return;
    }
    char src_text[16];
    dotted(src, src_text);
    if (!on_eth0 && !conf->second_dev_enable) {
        uint32_t octet = ((src >> 24) + 1) % 255;
        if (!unicast_first_octet(octet)) {
            print_alarm();
            debug_print("--conf_multicast_eth_dev: %u.x.x.x is no unicast address, %s gets none\n", octet, dev);
            return;
        }
        // The lower three octets are kept and only the first is replaced.
        src = octet << 24 | (src & 0xffffff);
        dotted(src, src_text);
        if (set_ip_addr(dev, src_text) != 0) {
            print_alarm();
            return;
        }
        // A failed netmask only raises an Alarm; the address stays and the source still goes to
        // the FPGA.
        if (set_netmask(dev, conf->ip_list[0].net_mask) != 0)
            print_alarm();
    }
    // multi_dev_ip is written only once the FPGA has accepted the source.
    if (fpga_set_multicast_src_ip(src) < 0) {
        print_alarm();
        return;
    }
    debug_print("--conf_multicast_eth_dev: Set multicast IP source address to %s", src_text);
    file_put_first_line(src_text, MULTI_DEV_IP_PATH);
}

int apply_global_ctrl(int saved)
{
    const char *path = saved ? GLOBAL_CTRL_CONFIG_SAVED : GLOBAL_CTRL_CONFIG_TEMP;
    if (file_missing(path)) {
        // Both defaults are always attempted; the result is -1 when either fails.
        int rc = fpga_set_ip_out_ttl(1) == 0 ? 0 : -1;
        return write_igmp_version(2) == 0 ? rc : -1;
    }
    global_ctrl_conf_t *conf = analyze_global_ctrl_conf(path);
    if (!conf)
        return -1;
    debug_print("igmp version :%d ttl %d \r\n", conf->IGMP_version, conf->IP_out_TTL);
    // Both ranges are checked before any write, so a bad value leaves the TTL, the CPU-port switch
    // and the IGMP version as they were.
    bool igmp_ok = conf->IGMP_version >= 0 && conf->IGMP_version <= 3;
    bool ttl_ok = conf->IP_out_TTL == -1 || (conf->IP_out_TTL >= 0 && conf->IP_out_TTL <= 255);
    if (!igmp_ok || !ttl_ok) {
        print_alarm();
        debug_print("--apply_global_ctrl:IGMP version %d (0-3) or TTL %d (0-255) out of range\n", conf->IGMP_version,
                    conf->IP_out_TTL);
        free_global_ctrl_conf(conf);
        return -1;
    }
    int rc = 0;
    // A failed TTL write does not stop the later writes; the CPU-port switch's result is not
    // checked.
    if (conf->IP_out_TTL != -1 && fpga_set_ip_out_ttl(conf->IP_out_TTL) != 0)
        rc = -1;
    fpga_set_phy_cpu_enable(conf->phy_cpu_enable);
    if (write_igmp_version(conf->IGMP_version) != 0)
        rc = -1;
    free_global_ctrl_conf(conf);
    return rc;
}

int apply_out_ASI_global_ctrl(int saved)
{
    const char *path = saved ? OUT_ASI_GLOBAL_CTRL_CONFIG_SAVED : OUT_ASI_GLOBAL_CTRL_CONFIG_TEMP;
    if (file_missing(path))
        return 0;
    out_ASI_global_ctrl_conf_t *conf = analyze_out_ASI_global_ctrl_conf(path);
    if (!conf)
        return -1;
    // Only a multiplexer port is accepted; the remembered flag and port are updated even when the
    // FPGA write itself fails.
    int source = conf_index(conf->copy_image_from);
    int rc = -1;
    if (engine_port_valid(source)) {
        rc = fpga_set_out_asi_global_ctrl(conf->copy_image_enable, source) == 0 ? 0 : -1;
        g_copy_image_enable = conf->copy_image_enable;
        g_copy_image_port = source;
    } else {
        print_error();
        debug_print("--apply_out_ASI_global_ctrl:port %d is not a multiplexer port\n", conf->copy_image_from);
    }
    free_out_ASI_global_ctrl_conf(conf);
    return rc;
}

int get_out_ASI_global_ctrl_port(int port) { return g_copy_image_enable ? g_copy_image_port : port; }

void reset_out_ASI_global_ctrl() { g_copy_image_enable = g_copy_image_port = 0; }

int apply_output(int saved)
{
    const char *path = saved ? GLOBAL_ASI_OUTPUT_CONFIG_SAVED : GLOBAL_ASI_OUTPUT_CONFIG_TEMP;
    int n = engine_asi_out_count();
    // Missing file: each output i is set to port i and not direct, both in the FPGA and in
    // set_asi_out_mux_index.
    if (file_missing(path)) {
        for (int i = 0; i < n; i++) {
            fpga_set_asi_out_mux_index(i, i);
            fpga_set_asi_out_dir(i, 0);
            set_asi_out_mux_index(i, i);
        }
        return 0;
    }
    xml_doc_t *doc = xml_load_parse_file(path);
    if (!doc)
        return -1;
    int ports = engine_mux_port_count();
    for (int i = 0; i < n; i++) {
        const char *dir = xml_get_node_content("data.asi[%d].asi_dir_output", doc, i);
        int direct = 0;
        // Only exact "YES" makes the output direct; "NO" is silent, while a missing or other value
        // also raises an Alarm.
        if (dir && strcmp(dir, "YES") == 0) {
            direct = 1;
        } else if (!dir || strcmp(dir, "NO") != 0) {
            print_alarm();
            debug_print("--apply_output:ASI output %d: asi_dir_output is neither YES nor NO\n", i + 1);
        }
        if (!direct) {
            // A non-direct output is recorded as 255, and only its direction is cleared in the
            // FPGA; its FPGA port index is left as it was.
            set_asi_out_mux_index(i, 255);
            fpga_set_asi_out_dir(i, 0);
            continue;
        }
        int index = i;
        const char *text = xml_get_node_content("data.asi[%d].mux_index", doc, i);
        // Example with 4 ports: "3" gives index 2; "0", "5" or a missing node fall back to index
        // i.
        int value = text ? conf_str2int(text) : 0;
        if (text && value >= 1 && value <= ports) {
            index = value - 1;
        } else {
            print_alarm();
            debug_print("--apply_output:ASI output %d: mux_index %s is not a port 1-%d, port %d used\n", i + 1,
                        text ? text : "(missing)", ports, i + 1);
        }
        // Port index is set in the FPGA and the record before the direction is switched on.
        fpga_set_asi_out_mux_index(i, index);
        set_asi_out_mux_index(i, index);
        fpga_set_asi_out_dir(i, 1);
    }
    xml_free_doc(doc);
    return 0;
}
