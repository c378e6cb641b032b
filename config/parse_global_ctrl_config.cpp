/*
 * Reads two XML files: the global control settings, with root global_ctrl_conf, and the FPGA
 * network table, with root fpga_net_config. For the settings, new_global_ctrl_conf fills in
 * defaults and the reader overwrites only the keys that are present, so the defaults stand for
 * missing or rejected values. The FPGA reader never returns null: it falls back to two built-in
 * entries when nothing is read.
 */
#include "config/parse_global_ctrl_config.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/common.h"
#include "config/conf_read.h"

global_ctrl_conf_t *new_global_ctrl_conf()
{
    // These are the values the reader keeps for missing keys; each text fits its 20-byte buffer.
    global_ctrl_conf_t *c = checking_new<global_ctrl_conf_t>();
    strcpy(c->encode, "gb2312");
    strcpy(c->language, "eng");
    strcpy(c->ui_style, "default");
    c->IGMP_version = 2;
    c->compress_config = 1;
    c->remux_EIT = 1;
    c->scanNIT = 0;
    c->scanCAT = 1;
    // -1 leaves the FPGA's TTL unchanged when IP_out_TTL is absent.
    c->IP_out_TTL = -1;
    return c;
}

void free_global_ctrl_conf(global_ctrl_conf_t *conf) { conf_free(conf); }

global_ctrl_conf_t *analyze_global_ctrl_conf(const char *path)
{
    conf_doc file(path, "global_ctrl_conf", "Cann't set global_ctrl_conf as xml root!\n");
    if (!file.doc)
        return nullptr;
    xml_doc_t *doc = file.doc;
    global_ctrl_conf_t *c = new_global_ctrl_conf();
    // A text of 20 or more characters is refused with an Alarm line, so the default text stays.
    conf_fixed(doc, CONF_HERE, CONF_ALARM, c->encode, sizeof c->encode, "encode");
    conf_fixed(doc, CONF_HERE, CONF_ALARM, c->language, sizeof c->language, "language");
    conf_num(doc, CONF_HERE, CONF_ALARM, &c->IGMP_version, "IGMP_version");
    conf_fixed(doc, CONF_HERE, CONF_ALARM, c->ui_style, sizeof c->ui_style, "ui_style");
    conf_yesno(doc, CONF_HERE, CONF_SILENT, &c->compress_config, "compress_config");
    conf_yesno(doc, CONF_HERE, CONF_SILENT, &c->remux_EIT, "remux_EIT");
    conf_yesno(doc, CONF_HERE, CONF_SILENT, &c->scanNIT, "scanNIT");
    conf_yesno(doc, CONF_HERE, CONF_SILENT, &c->scanCAT, "scanCAT");
    conf_num(doc, CONF_HERE, CONF_ALARM, &c->IP_out_TTL, "IP_out_TTL");
    conf_yesno(doc, CONF_HERE, CONF_SILENT, &c->phy_cpu_enable, "phy_cpu_enable");
    conf_yesno(doc, CONF_HERE, CONF_SILENT, &c->hls_output_enable, "hls_output_enable");
    return c;
}

void show_global_ctrl_conf(const global_ctrl_conf_t *c, FILE *fp)
{
    if (!c || !fp)
        return;
    fprintf(fp, "\t encode:%s  language:%s IGMP_version:%d ui_style:%s compress:%d remux_EIT:%d IP_out_TTL:%d \n",
            c->encode, c->language, c->IGMP_version, c->ui_style, c->compress_config, c->remux_EIT,
            c->IP_out_TTL);
}

fpga_net_conf_t *fpga_mac_conf_init() { return checking_new<fpga_net_conf_t>(); }

void free_fpga_mac_conf(fpga_net_conf_t *conf) { conf_free(conf); }

static void read_fpga_net(xml_doc_t *doc, fpga_net_conf_t *c)
{
    // Entries beyond FPGA_NET_MAX are dropped silently to fit the two-entry arrays.
    c->fpga_net_num = conf_count(doc, "fpga_net");
    if (c->fpga_net_num > FPGA_NET_MAX)
        c->fpga_net_num = FPGA_NET_MAX;
    for (int i = 0; i < c->fpga_net_num; i++) {
        char ip[32] = "";
        conf_fixed(doc, CONF_HERE, CONF_ALARM, ip, sizeof ip, "fpga_net[%d].ip_addr", i);
        struct in_addr a;
        // The IP text goes into a local buffer preset to empty, so a missing key makes inet_pton
        // fail and gives an address of 0. inet_pton yields network byte order, and ntohl turns it
        // into the host order the field keeps.
        c->ip[i] = inet_pton(AF_INET, ip, &a) == 1 ? ntohl(a.s_addr) : 0;
        char mac[32] = "";
        conf_fixed(doc, CONF_HERE, CONF_ALARM, mac, sizeof mac, "fpga_net[%d].mac_addr", i);
        mac_str_to_bytes(mac, c->mac[i]);
    }
}

fpga_net_conf_t *analyze_fpga_mac_conf(const char *path)
{
    fpga_net_conf_t *c = fpga_mac_conf_init();
    // The file is loaded directly rather than through conf_doc, so a failed load or root still
    // reaches the built-in fallback below instead of returning null.
    xml_doc_t *doc = xml_load_parse_file(path);
    if (!doc) {
        fprintf_flush(stdout, "Cann't parse file %s\n", path ? path : "(null)");
    } else {
        if (xml_set_static_root("fpga_net_config", doc) != 0)
            fprintf_flush(stdout, "Cann't set fpga_net_config as xml root!\n");
        else
            read_fpga_net(doc, c);
        // All texts have been copied into c, so the document can be freed here.
        xml_free_doc(doc);
    }
    // Reached when the file, its root or all fpga_net entries are missing. The two entries are
    // built in host byte order, and their addresses differ only in the last byte, 86 and 87.
    if (c->fpga_net_num == 0) {
        static constexpr uint8_t mac0[6] = {0x3A, 0x64, 0xB2, 0x39, 0x68, 0x48};
        static constexpr uint8_t mac1[6] = {0x3B, 0x64, 0xB2, 0x39, 0x68, 0x48};
        c->ip[0] = (193u << 24) | (168u << 16) | (1u << 8) | 86u;
        c->ip[1] = (193u << 24) | (168u << 16) | (1u << 8) | 87u;
        memcpy(c->mac[0], mac0, 6);
        memcpy(c->mac[1], mac1, 6);
        c->fpga_net_num = 2;
    }
    return c;
}
