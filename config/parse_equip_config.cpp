/*
 * Reads the equipment configuration from an XML file whose root is EQUIPMENT into one flat
 * equip_conf_t, and prints it. All data sits in fixed arrays inside the block, so freeing takes a
 * single conf_free.
 */
#include "config/parse_equip_config.h"

#include "common/xmalloc.h"
#include "config/conf_read.h"

equip_conf_t *new_equip_config() { return checking_new<equip_conf_t>(); }

void free_equip_config(equip_conf_t *conf) { conf_free(conf); }

equip_conf_t *analyze_equip_config(const char *path)
{
    conf_doc file(path, "EQUIPMENT", "Cann't set EQUIPMENT as xml root!\n");
    if (!file.doc)
        return nullptr;
    xml_doc_t *doc = file.doc;
    equip_conf_t *c = new_equip_config();
    // Optional key. The second device's address fields are read only when it is exactly YES;
    // otherwise they stay as allocated.
    conf_yesno(doc, CONF_HERE, CONF_SILENT, &c->second_dev_enable, "ENABLE_SECOND_DEV");
    if (c->second_dev_enable == 1) {
        conf_fixed(doc, CONF_HERE, CONF_ALARM, c->second_dev_ip, sizeof c->second_dev_ip, "SECOND_DEV.IP");
        conf_fixed(doc, CONF_HERE, CONF_ALARM, c->second_dev_net_mask, sizeof c->second_dev_net_mask,
                   "SECOND_DEV.SUBNET_MASK");
        conf_fixed(doc, CONF_HERE, CONF_ALARM, c->second_dev_mac, sizeof c->second_dev_mac,
                   "SECOND_DEV.MAC_ADDRESS");
    }

    // Preset so that a missing or unrecognised STATIC keeps 1, though a missing one still prints
    // an Alarm line.
    c->static_ip = 1;
    conf_yesno(doc, CONF_HERE, CONF_ALARM, &c->static_ip, "STATIC");

    // Entries past EQUIP_MAX_IP are dropped silently so that they fit the fixed ip_list array.
    c->ip_num = conf_count(doc, "IP_LIST");
    if (c->ip_num > EQUIP_MAX_IP)
        c->ip_num = EQUIP_MAX_IP;
    for (int i = 0; i < c->ip_num; i++) {
        equip_ip_t *e = &c->ip_list[i];
        conf_fixed(doc, CONF_HERE, CONF_ALARM, e->ip_addr, sizeof e->ip_addr, "IP_LIST[%d].IP_ADDRESS", i);
        conf_fixed(doc, CONF_HERE, CONF_ALARM, e->net_mask, sizeof e->net_mask, "IP_LIST[%d].SUBNET_MASK", i);
    }

    // Each fixed text must be shorter than its buffer; a longer one is refused with an Alarm line
    // and leaves the field as allocated.
    conf_fixed(doc, CONF_HERE, CONF_ALARM, c->mac_addr, sizeof c->mac_addr, "MAC_ADDRESS");
    conf_fixed(doc, CONF_HERE, CONF_ALARM, c->gate_way, sizeof c->gate_way, "GATEWAY");
    conf_num(doc, CONF_HERE, CONF_ALARM, &c->cmd_port, "FLASH_REQUEST_PORTS.CMD_PORT");
    conf_num(doc, CONF_HERE, CONF_ALARM, &c->status_port, "FLASH_REQUEST_PORTS.STATUS_PORT");
    conf_num(doc, CONF_HERE, CONF_ALARM, &c->disp_port, "FLASH_REQUEST_PORTS.DISP_PORT");
    conf_num(doc, CONF_HERE, CONF_ALARM, &c->web_server_port, "WEB_SERVER_PORT");
    return c;
}

void show_equip_config(const equip_conf_t *c, FILE *fp)
{
    if (!c || !fp)
        return;
    fprintf(fp, "second_dev_enable:%s\n", c->second_dev_enable ? "YES" : "NO");
    fprintf(fp, "second_dev_ip:%s\n", c->second_dev_ip);
    fprintf(fp, "second_dev_net_mask:%s\n", c->second_dev_net_mask);
    fprintf(fp, "second_dev_mac:%s\n", c->second_dev_mac);
    // The extra bound keeps the loop within ip_list even for a block that analyze_equip_config did
    // not build.
    for (int i = 0; i < c->ip_num && i < EQUIP_MAX_IP; i++)
        fprintf(fp, "ip[%d]:%s mask:%s\n", i, c->ip_list[i].ip_addr, c->ip_list[i].net_mask);
    fprintf(fp, "gate_way:%s\n", c->gate_way);
    fprintf(fp, "mac_addr:%s\n", c->mac_addr);
    fprintf(fp, "cmd_port:%d\n", c->cmd_port);
    fprintf(fp, "status_port:%d\n", c->status_port);
    fprintf(fp, "disp_port:%d\n", c->disp_port);
    fprintf(fp, "web_server_port:%d\n", c->web_server_port);
}
