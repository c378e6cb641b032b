/*
 * Checks and applies the equipment configuration to the network interfaces, and edits single
 * elements of an equipment XML file. Every address, mask and gateway text passes ipv4_ok before it
 * reaches an interface, and each MAC change is made with its interface brought down and up again.
 * apply_equip_conf runs the steps in a fixed order: eth0's MAC, the vnet0 device, the static
 * addresses, then the default route, which is added by a SIOCADDRT request. The two editors load
 * the file, change one node, print the document into memory and write it back with
 * write_file_atomic.
 */
#include "halyx/equip_util.h"

#include "common/common.h"
#include "device/status_msg_shm.h"
#include "engine/apply_output.h"
#include "xml/xml_api.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool ipv4_ok(const char *text)
{
    struct in_addr a;
    return text && inet_pton(AF_INET, text, &a) == 1;
}

// Address then, when that was taken, the mask.
void set_address(const char *ifname, const char *ip, const char *mask)
{
    if (!ipv4_ok(ip)) {
        debug_print("--equip_util: %s: '%s' is not an IPv4 address\n", ifname, ip);
        return;
    }
    if (set_ip_addr(ifname, ip) != 0)
        return;
    // A bad mask is reported only after the address is already set, so the interface keeps the new
    // address and no mask is set.
    if (!ipv4_ok(mask)) {
        debug_print("--equip_util: %s: '%s' is not an IPv4 mask\n", ifname, mask);
        return;
    }
    set_netmask(ifname, mask);
}

// The interface is brought up again whatever set_mac_addr returned; only set_mac_addr's result is
// returned, and the results of the two set_if_up calls are ignored.
int set_mac_cycled(const char *ifname, const unsigned char mac[6])
{
    set_if_up(ifname, 0);
    int r = set_mac_addr(ifname, mac);
    set_if_up(ifname, 1);
    return r;
}

// The document written to its file by atomic replacement; 0 or -1.
int write_doc_atomic(const xml_doc_t *doc, const char *path)
{
    // open_memstream grows buf while the document is written; buf and len are only final after
    // fclose, so a failing close counts as a failed write.
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    if (!mem)
        return -1;
    int w = xml_write_doc(doc, mem);
    if (fclose(mem) != 0)
        w = -1;
    // buf may still be null if nothing was written, in which case an empty text of length 0 is
    // written.
    int r = w == 0 ? write_file_atomic(path, buf ? buf : "", len) : -1;
    free(buf);
    return r;
}

} // namespace

// Returns 1 or 0. Unlike equip_conf_ports_collide, port 0 is accepted here, so cmd_port 70000
// gives 0 while cmd_port 0 passes.
int equip_conf_valid(const equip_conf_t *conf)
{
    if (!conf)
        return 0;
    for (int port : {conf->cmd_port, conf->status_port, conf->disp_port, conf->web_server_port})
        if (port < 0 || port > 65535)
            return 0;
    if (conf->second_dev_enable && (!ipv4_ok(conf->second_dev_ip) || !ipv4_ok(conf->second_dev_net_mask)))
        return 0;
    // ip_num is bounded before the loop so that i stays inside ip_list; addresses are checked only
    // when static_ip is set.
    if (conf->static_ip) {
        if (conf->ip_num < 0 || conf->ip_num > EQUIP_MAX_IP)
            return 0;
        for (int i = 0; i < conf->ip_num; i++)
            if (!ipv4_ok(conf->ip_list[i].ip_addr) || !ipv4_ok(conf->ip_list[i].net_mask))
                return 0;
    }
    return conf->gate_way[0] == 0 || ipv4_ok(conf->gate_way);
}

// Only the three server ports take a fallback; web_server_port is compared as it stands. For
// example, ports {0, 5000, 5000}: 0 takes fallback[0], and at i = 2 the value 5000 equals
// ports[1], so the result is 1. The j < i loop compares each pair once.
int equip_conf_ports_collide(const equip_conf_t *conf, const int fallback[3], int debug_mode)
{
    int ports[3] = {conf->cmd_port, conf->status_port, conf->disp_port};
    for (int i = 0; i < 3; i++) {
        if (ports[i] <= 0 || ports[i] > 65535)
            ports[i] = fallback[i];
        if (ports[i] == conf->web_server_port || (debug_mode && ports[i] == HALYX_DBG_PORT))
            return 1;
        for (int j = 0; j < i; j++)
            if (ports[i] == ports[j])
                return 1;
    }
    return 0;
}

int add_default_route(const char *gateway)
{
    struct in_addr gw;
    if (!gateway || inet_pton(AF_INET, gateway, &gw) != 1)
        return -1;
    struct rtentry rt;
    memset(&rt, 0, sizeof rt);
    auto *dst = reinterpret_cast<struct sockaddr_in *>(&rt.rt_dst);
    auto *mask = reinterpret_cast<struct sockaddr_in *>(&rt.rt_genmask);
    auto *via = reinterpret_cast<struct sockaddr_in *>(&rt.rt_gateway);
    dst->sin_family = mask->sin_family = via->sin_family = AF_INET;
    via->sin_addr = gw;
    rt.rt_flags = RTF_UP | RTF_GATEWAY;
    // The socket only serves as a handle for the ioctl and is closed again whatever the outcome.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    int r = ioctl(s, SIOCADDRT, &rt);
    if (r < 0)
        perror("SIOCADDRT");
    close(s);
    return r < 0 ? -1 : 0;
}

int apply_equip_conf(const equip_conf_t *conf, const char *)
{
    if (!conf) {
        print_error();
        return -1;
    }
    int result = 0;
    unsigned char mac[6];
    if (!mac_str_to_bytes(conf->mac_addr, mac)) {
        print_error();
        put_error_msg("Error!!!MAC address is invalid,please check your format!\n");
        result = -1;
    } else if (mac[0] & 1) {
        print_error();
        put_error_msg("Error!!!MAC address is invalid,it is a multicast MAC!\n");
        result = -1;
    } else {
        result = set_mac_cycled("eth0", mac);
        if (result != 0) {
            put_error_msg("Error!!!MAC address is invalid,cann't set MAC address!\n");
            print_error();
        }
    }

    // An unparsable second MAC is skipped without a message. When a second MAC is set, result
    // becomes its outcome, which replaces eth0's.
    if (conf->second_dev_enable) {
        set_address("vnet0", conf->second_dev_ip, conf->second_dev_net_mask);
        unsigned char mac2[6];
        if (mac_str_to_bytes(conf->second_dev_mac, mac2))
            result = set_mac_cycled("vnet0", mac2);
    } else {
        set_if_up("vnet0", 0);
    }

    if (conf->static_ip) {
        // n is clamped into 0..EQUIP_MAX_IP. Entry 0 goes to eth0 and entry i to the alias
        // eth0:(i-1), so the third entry lands on eth0:1.
        int n = conf->ip_num < 0 ? 0 : conf->ip_num > EQUIP_MAX_IP ? EQUIP_MAX_IP : conf->ip_num;
        for (int i = 0; i < n; i++) {
            char ifname[16];
            if (i == 0)
                snprintf(ifname, sizeof ifname, "eth0");
            else
                snprintf(ifname, sizeof ifname, "eth0:%d", i - 1);
            set_address(ifname, conf->ip_list[i].ip_addr, conf->ip_list[i].net_mask);
        }
    }

    debug_print("--equip_util:Ready to  add default gw %s\n", conf->gate_way);
    // An empty or non-IPv4 gateway only produces the message below; the route's own result does
    // not enter result.
    if (ipv4_ok(conf->gate_way))
        add_default_route(conf->gate_way);
    else
        debug_print("--equip_util: gateway '%s' is not an IPv4 address, no route added\n", conf->gate_way);
    return result;
}

// Returns 0 when there is no handler or no -c path, and -1 when the file cannot be parsed;
// conf_multicast_eth_dev's outcome is not checked.
int check_and_conf_multicast_eth_dev(halyx_handler *ctx)
{
    if (!ctx || !ctx->equip_conf_path[0])
        return 0;
    equip_conf_t *conf = analyze_equip_config(ctx->equip_conf_path);
    if (!conf) {
        print_alarm();
        return -1;
    }
    conf_multicast_eth_dev(conf, ctx->equip_conf_path);
    free_equip_config(conf);
    return 0;
}

void modify_mac_in_equipment_config(const char *path, const char *mac)
{
    if (!path || !mac) {
        print_alarm();
        return;
    }
    xml_doc_t *doc = xml_load_parse_file(path);
    if (!doc) {
        print_alarm();
        return;
    }
    xml_modify_node_content("EQUIPMENT.MAC_ADDRESS", mac, doc);
    if (write_doc_atomic(doc, path) != 0)
        print_alarm();
    xml_free_doc(doc);
}

int modify_ip_conf(const char *path, const char *ip)
{
    if (!path || !ip)
        return -1;
    xml_doc_t *doc = xml_load_parse_file(path);
    if (!doc)
        return -1;
    const char *node = "EQUIPMENT.IP_LIST[0].IP_ADDRESS";
    int r;
    // A node that cannot be changed gives -1 before any write, so the file stays as it was.
    if (xml_modify_node_content("%s", ip, doc, node) != 0) {
        debug_print("--modify_ip_conf: Error!Cann't modify xml node %s with %s\n", node, ip);
        r = -1;
    } else {
        r = write_doc_atomic(doc, path);
    }
    xml_free_doc(doc);
    return r;
}
