// The EIT store and the output ports' EIT files.
#include "pelvo/store_eit_ts.h"

#include <cstring>
#include <unistd.h>
#include <vector>

#include "common/common.h"
#include "config/conf_read.h"
#include "config/parse_mux_config.h"
#include "config/parse_sub_addr_config.h"
#include "device/shm_state.h"
#include "psi/psi.h"
#include "psigen/section_packer.h"
#include "psigen/ts_memfile.h"

namespace {

input_port_tbs g_fixed[STORE_FIXED_INPUTS];
std::vector<input_port_tbs *> g_ip;   // SUB/IP sources; null slots are free
int g_ip_hit;
int g_service_hit;
unsigned g_store_cc;    // counters of the stored files' packets
unsigned g_merge_cc;    // counters of the merged packets

bool fixed_input(int input) { return input >= 0 && input < STORE_FIXED_INPUTS && input < get_asi_in_num(); }

int tb_index(int table_id) { return table_id - 0x4E; }
bool tb_valid(int table_id) { return table_id >= 0x4E && table_id <= 0x6F; }

void copy_ip(char *dst, const char *ip)
{
    snprintf(dst, 20, "%s", ip ? ip : "");
}

}  // namespace

int is_dotted_quad(const char *text)
{
    if (!text)
        return 0;
    const char *p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.')
                return 0;
            ++p;
        }
        int digits = 0, value = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + (*p - '0');
            ++p;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return 0;
    }
    return *p == 0;
}

input_port_tbs *find_ip_port_tbs(const char *ip, int port)
{
    const char *text = ip ? ip : "";
    int n = static_cast<int>(g_ip.size());
    if (g_ip_hit < n && g_ip[g_ip_hit] && g_ip[g_ip_hit]->port == port && strcmp(g_ip[g_ip_hit]->ip, text) == 0)
        return g_ip[g_ip_hit];
    for (int i = 0; i < n; ++i)
        if (g_ip[i] && g_ip[i]->port == port && strcmp(g_ip[i]->ip, text) == 0) {
            g_ip_hit = i;
            return g_ip[i];
        }
    return nullptr;
}

input_port_tbs *get_input_port_tbs(int input, const char *ip, int port)
{
    if (fixed_input(input)) {
        g_fixed[input].input = input;
        return &g_fixed[input];
    }
    return find_ip_port_tbs(ip, port);
}

input_port_tbs *get_or_new_input_port_tbs(int input, const char *ip, int port)
{
    input_port_tbs *rec = get_input_port_tbs(input, ip, port);
    if (rec)
        return rec;
    // Source addresses go into file names: dotted-quad IPv4 only.
    if (ip && *ip && !is_dotted_quad(ip)) {
        fprintf_flush(stdout, "--Store_EIT_TS:Error,source address %s is not an IPv4 address.\n", ip);
        return nullptr;
    }
    rec = checking_new<input_port_tbs>();
    copy_ip(rec->ip, ip);
    rec->port = port;
    rec->input = input;
    for (auto &slot : g_ip)
        if (!slot) {
            slot = rec;
            return rec;
        }
    if (g_ip.size() == g_ip.capacity())
        g_ip.reserve(g_ip.size() + 64);
    g_ip.push_back(rec);
    return rec;
}

int store_eit_file_name(char *buf, size_t room, const input_port_tbs *rec, int table_id, int service_id)
{
    int n;
    if (rec->ip[0]) {
        if (!is_dotted_quad(rec->ip))
            return -1;
        n = snprintf(buf, room, STORE_EIT_DIR "/eit_ts_ip_%s_port_%d_tb_id_0x%x_ser_id_0x%x.ts", rec->ip, rec->port,
                     table_id, service_id);
    } else {
        n = snprintf(buf, room, STORE_EIT_DIR "/eit_ts_inport_%d_tb_id_0x%x_ser_id_0x%x.ts", rec->input, table_id,
                     service_id);
    }
    return n > 0 && static_cast<size_t>(n) < room ? 0 : -1;
}

int store_eit_other_file_name(char *buf, size_t room, const input_port_tbs *rec, const other_service_tbs *o,
                              int table_id)
{
    int n;
    if (rec->ip[0]) {
        if (!is_dotted_quad(rec->ip))
            return -1;
        n = snprintf(buf, room, STORE_EIT_DIR "/eit_ts_ip_%s_port_%d_onid_0x%x_tsid_0x%x_tb_id_0x%x_ser_id_0x%x.ts",
                     rec->ip, rec->port, o->original_network_id, o->transport_stream_id, table_id, o->s.service_id);
    } else {
        n = snprintf(buf, room, STORE_EIT_DIR "/eit_ts_inport_%d_onid_0x%x_tsid_0x%x_tb_id_0x%x_ser_id_0x%x.ts",
                     rec->input, o->original_network_id, o->transport_stream_id, table_id, o->s.service_id);
    }
    return n > 0 && static_cast<size_t>(n) < room ? 0 : -1;
}

namespace {

// Removes the stored files of one service (other: of another transport stream).
void unlink_stored(const input_port_tbs *rec, const service_tbs &s, const other_service_tbs *other)
{
    uint32_t seen = 0;
    for (int k = 0; k < EIT_TB_COUNT && seen < s.stored_count; ++k) {
        if (!s.stored[k])
            continue;
        ++seen;
        char name[200];
        int r = other ? store_eit_other_file_name(name, sizeof name, rec, other, 0x4E + k)
                      : store_eit_file_name(name, sizeof name, rec, 0x4E + k, s.service_id);
        if (r != 0)
            continue;
        fprintf_flush(stdout, "--Store_EIT_TS,Init_input_port_tbs(), unlink %s\n", name);
        unlink(name);
    }
}

}  // namespace

void Init_input_port_tbs(const sdt_table *sdt, input_port_tbs *rec)
{
    for (int i = 0; i < rec->service_count; ++i)
        unlink_stored(rec, rec->services[i], nullptr);
    if (!sdt) {
        // The source is gone: the other transport streams' EIT goes with it.
        for (int i = 0; i < rec->other_count; ++i)
            unlink_stored(rec, rec->others[i].s, &rec->others[i]);
        if (rec->others)
            checking_free(rec->others);
        rec->others = nullptr;
        rec->other_count = 0;
    }
    if (rec->services)
        checking_free(rec->services);
    rec->services = nullptr;
    rec->service_count = 0;
    rec->transport_stream_id = rec->original_network_id = rec->version = 0;
    if (!sdt)
        return;
    int n = 0;
    for (const sdt_service *s = sdt->services; s; s = s->next)
        ++n;
    rec->service_count = n;
    if (n == 0)
        return;
    rec->services = static_cast<service_tbs *>(checking_malloc0(n * static_cast<int>(sizeof(service_tbs))));
    rec->transport_stream_id = sdt->transport_stream_id;
    rec->original_network_id = sdt->original_network_id;
    rec->version = sdt->version_number;
    int i = 0;
    for (const sdt_service *s = sdt->services; s; s = s->next)
        rec->services[i++].service_id = s->service_id;
}

void prune_ip_port_tbs(const sub_addr_conf_t *conf)
{
    int codes = conf ? conf->sub_num : 0;
    if (codes > SUB_MAX_CODES)
        codes = SUB_MAX_CODES;
    for (auto &slot : g_ip) {
        if (!slot)
            continue;
        bool listed = false;
        for (int i = 0; i < codes && !listed; ++i)
            listed = conf->code[i] == slot->port;
        if (listed)
            continue;
        Init_input_port_tbs(nullptr, slot);
        checking_free(slot);
        slot = nullptr;
    }
}

int check_input_port_tbs(int input, const sdt_table *sdt, const char *ip, int port)
{
    input_port_tbs *rec = get_or_new_input_port_tbs(input, ip, port);
    if (!rec || !sdt)
        return 0;
    bool match = rec->transport_stream_id == sdt->transport_stream_id &&
                 rec->original_network_id == sdt->original_network_id && rec->version == sdt->version_number;
    int i = 0;
    for (const sdt_service *s = sdt->services; match && s; s = s->next, ++i)
        match = i < rec->service_count && rec->services[i].service_id == s->service_id;
    if (match && i == rec->service_count)
        return 1;
    Init_input_port_tbs(sdt, rec);
    return 0;
}

int check_input_port_other_tbs(int input, const sdt_table *sdt, const char *ip, int port)
{
    input_port_tbs *rec = get_or_new_input_port_tbs(input, ip, port);
    if (!rec || !sdt)
        return 0;
    int onid = sdt->original_network_id, tsid = sdt->transport_stream_id;
    auto same_ts = [&](const other_service_tbs &o) {
        return o.original_network_id == onid && o.transport_stream_id == tsid;
    };
    // The transport stream's services, in order and from this SDT version?
    bool match = true;
    int i = 0, kept = 0;
    const sdt_service *sv = sdt->services;
    for (; i < rec->other_count; ++i) {
        const other_service_tbs &o = rec->others[i];
        if (!same_ts(o))
            continue;
        match = match && sv && o.s.service_id == sv->service_id && o.sdt_version == sdt->version_number;
        if (sv)
            sv = sv->next;
        ++kept;
    }
    if (match && !sv && kept > 0)
        return 1;
    int n = 0;
    for (const sdt_service *s = sdt->services; s; s = s->next)
        ++n;
    int total = rec->other_count + n;
    auto *others = total ? static_cast<other_service_tbs *>(
                               checking_malloc0(total * static_cast<int>(sizeof(other_service_tbs))))
                         : nullptr;
    int used = 0;
    for (i = 0; i < rec->other_count; ++i) {
        if (same_ts(rec->others[i]))
            unlink_stored(rec, rec->others[i].s, &rec->others[i]);
        else
            others[used++] = rec->others[i];
    }
    for (const sdt_service *s = sdt->services; s; s = s->next) {
        other_service_tbs &o = others[used++];
        o.original_network_id = onid;
        o.transport_stream_id = tsid;
        o.sdt_version = sdt->version_number;
        o.s.service_id = s->service_id;
    }
    if (rec->others)
        checking_free(rec->others);
    rec->others = others;
    rec->other_count = used;
    return 0;
}

int get_other_service_tbs_index(const input_port_tbs *rec, int original_network_id, int transport_stream_id,
                                int service_id)
{
    if (!rec)
        return -1;
    for (int i = 0; i < rec->other_count; ++i) {
        const other_service_tbs &o = rec->others[i];
        if (o.s.service_id == service_id && o.transport_stream_id == transport_stream_id &&
            o.original_network_id == original_network_id)
            return i;
    }
    return -1;
}

int get_service_tbs_index(input_port_tbs *rec, int service_id)
{
    if (!rec)
        return -1;
    if (g_service_hit < rec->service_count && rec->services[g_service_hit].service_id == service_id)
        return g_service_hit;
    for (int i = 0; i < rec->service_count; ++i)
        if (rec->services[i].service_id == service_id) {
            g_service_hit = i;
            return i;
        }
    return -1;
}

int check_eit_section_stored(const uint8_t *section, int input, const char *ip, int port)
{
    int table_id = section[0];
    if (!tb_valid(table_id))
        return 0;
    input_port_tbs *rec = get_input_port_tbs(input, ip, port);
    int service_id = section[3] << 8 | section[4];
    const service_tbs *found = nullptr;
    if (eit_of_other_ts(table_id)) {
        // Keyed on the SDT other: original_network_id, transport_stream_id, service_id.
        int i = get_other_service_tbs_index(rec, section[10] << 8 | section[11], section[8] << 8 | section[9],
                                            service_id);
        if (i >= 0)
            found = &rec->others[i].s;
    } else {
        int i = get_service_tbs_index(rec, service_id);
        if (i >= 0)
            found = &rec->services[i];
    }
    if (!found)
        return 0;
    const service_tbs &s = *found;
    int k = tb_index(table_id);
    if (!s.stored[k])
        return -1;
    return s.version[k] != ((section[5] >> 1) & 0x1F) ? 1 : 0;
}

void eit_gen_input_sub_ts(const eit_table *record, const uint8_t *section, int size, int table_id, int input,
                          const char *ip, int port)
{
    input_port_tbs *rec = get_input_port_tbs(input, ip, port);
    if (!rec || !record) {
        print_error();
        return;
    }
    if (!tb_valid(table_id)) {
        fprintf_flush(stdout, "Invalid table_id:%d(0x%x)\n", table_id, table_id);
        print_error();
        return;
    }
    bool other = eit_of_other_ts(table_id);
    int i = other ? get_other_service_tbs_index(rec, record->original_network_id, record->transport_stream_id,
                                                record->service_id)
                  : get_service_tbs_index(rec, record->service_id);
    if (i < 0) {
        print_error();
        return;
    }
    if (!section || size < 3 || size < ((section[1] & 0x0F) << 8 | section[2]) + 3) {
        print_error();
        return;
    }
    size = ((section[1] & 0x0F) << 8 | section[2]) + 3;
    char name[200];
    int named = other ? store_eit_other_file_name(name, sizeof name, rec, &rec->others[i], table_id)
                      : store_eit_file_name(name, sizeof name, rec, table_id, record->service_id);
    if (named != 0) {
        print_error();
        return;
    }
    service_tbs &s = other ? rec->others[i].s : rec->services[i];
    int k = tb_index(table_id);
    if (s.stored[k] && record->section_number == 0) {
        // A sub-table starts anew.
        fprintf_flush(stdout, "--Store_EIT_TS: Unlink file:%s,orig_version:%d,new_version:%d\n", name, s.version[k],
                      record->version_number);
        unlink(name);
        s.stored[k] = 0;
        s.stored_count--;
    }
    if (record->section_number == 0)
        fprintf_flush(stdout, "--Store_EIT_TS: Create file:%s\n", name);
    FILE *f = fopen(name, "a+");
    if (!f) {
        print_error();
        return;
    }
    uint8_t buf[TS_PACK_BUF_SIZE];
    int n = pack_section_to_ts(section, buf, size, sizeof buf, TS_PACKET_SIZE, 0x12, static_cast<int>(g_store_cc), 0);
    bool ok = n > 0 && fwrite(buf, 1, static_cast<size_t>(n), f) == static_cast<size_t>(n);
    if (fclose(f) != 0)
        ok = false;
    if (!ok) {
        print_error();
        return;
    }
    g_store_cc += static_cast<unsigned>(n / TS_PACKET_SIZE);
    // Marked only once the section is in the file.
    if (!s.stored[k]) {
        s.stored[k] = 1;
        s.stored_count++;
    }
    s.version[k] = record->version_number;
}

namespace {

// Appends one whole section to out as packets on PID 0x12 with the merge counters.
int put_section(FILE *out, const uint8_t *section, int len)
{
    uint8_t buf[TS_PACK_BUF_SIZE];
    int n = pack_section_to_ts(section, buf, len, sizeof buf, TS_PACKET_SIZE, 0x12, static_cast<int>(g_merge_cc), 0);
    if (n <= 0)
        return 0;
    g_merge_cc += static_cast<unsigned>(n / TS_PACKET_SIZE);
    return fwrite(buf, 1, static_cast<size_t>(n), out) == static_cast<size_t>(n) ? n : 0;
}

void rewrite_section(std::vector<uint8_t> &s, int service_id, int transport_stream_id, int original_network_id)
{
    if (s.size() < 16)
        return;
    s[3] = static_cast<uint8_t>(service_id >> 8);
    s[4] = static_cast<uint8_t>(service_id);
    s[8] = static_cast<uint8_t>(transport_stream_id >> 8);
    s[9] = static_cast<uint8_t>(transport_stream_id);
    s[10] = static_cast<uint8_t>(original_network_id >> 8);
    s[11] = static_cast<uint8_t>(original_network_id);
    uint32_t crc = psi_crc32(s.data(), s.size() - 4);
    for (int i = 0; i < 4; ++i)
        s[s.size() - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

}  // namespace

int map_eit_section_to_file(FILE *out, const char *path, int service_id, int transport_stream_id,
                            int original_network_id)
{
    if (!out) {
        print_error();
        return -1;
    }
    FILE *in = fopen(path, "rb");
    if (!in) {
        print_error();
        fprintf_flush(stdout, "--map_eit_section_to_file:Cann't open ts file:%s\n", path);
        return -1;
    }
    int copied = 0;
    uint8_t p[TS_PACKET_SIZE];
    std::vector<uint8_t> section;
    int need = 0;   // bytes still missing of the section in assembly
    while (fread(p, 1, TS_PACKET_SIZE, in) == TS_PACKET_SIZE) {
        if (p[0] != 0x47) {
            fprintf_flush(stdout,
                          "--Map_eit_section_to_file(),##########################Error,syn_byte should be 0x47.\n");
            continue;
        }
        if (service_id == 0) {
            if (fwrite(p, 1, TS_PACKET_SIZE, out) == TS_PACKET_SIZE)
                copied += TS_PACKET_SIZE;
            continue;
        }
        // Reassemble the sections and write them rewritten, with a new CRC_32.
        int afc = (p[3] >> 4) & 3;
        if (afc == 0 || afc == 2)
            continue;
        int pos = afc == 3 ? 5 + p[4] : 4;
        if (pos >= TS_PACKET_SIZE)
            continue;
        bool pusi = p[1] & 0x40;
        int start = -1;
        if (pusi) {
            start = pos + 1 + p[pos];
            pos += 1;
        }
        while (pos < TS_PACKET_SIZE) {
            if (need > 0 && (start < 0 || pos < start)) {
                int take = TS_PACKET_SIZE - pos;
                if (start >= 0 && start - pos < take)
                    take = start - pos;
                if (take > need)
                    take = need;
                section.insert(section.end(), p + pos, p + pos + take);
                pos += take;
                need -= take;
                if (need == 0) {
                    rewrite_section(section, service_id, transport_stream_id, original_network_id);
                    copied += put_section(out, section.data(), static_cast<int>(section.size()));
                    section.clear();
                }
                continue;
            }
            if (start < 0 || pos > start)
                break;
            // A section starts here.
            if (need > 0)
                print_error();   // the previous one was cut short
            section.clear();
            need = 0;
            if (p[start] == 0xFF || start + 3 > TS_PACKET_SIZE)
                break;
            int len = ((p[start + 1] & 0x0F) << 8 | p[start + 2]) + 3;
            need = len;
            pos = start;
            start = -1;
            // Later sections of this packet start right after this one.
            int next = pos + len;
            if (next < TS_PACKET_SIZE)
                start = next;
        }
    }
    fclose(in);
    return copied;
}

int gen_eit_output_ts(int port, const mux_conf_t *conf, int low, int high, const char *base, const char *pf_base)
{
    if (!conf || conf->bypass_all_enable)
        return -1;
    if (!tb_valid(low) || !tb_valid(high)) {
        print_error();
        return -1;
    }
    char out_path[160];
    snprintf(out_path, sizeof out_path, "%s_%d.ts", base, port);
    ts_memfile mem;
    if (!mem.fp) {
        print_error();
        return -1;
    }
    int asi_in = get_asi_in_num();
    for (int n = 0; n < conf->i_programs_out_num && conf->programs; ++n) {
        const mux_prog_info_t &g = conf->programs[n];
        int input = conf_index(g.i_in_port);
        if (input < 0)
            continue;
        input_port_tbs *rec = nullptr;
        if (input < asi_in) {
            rec = fixed_input(input) ? &g_fixed[input] : nullptr;
        } else if (g.b_multicast) {
            rec = find_ip_port_tbs(g.Multicast_ip, g.ip_port);
        } else if (g.sub_sfp) {
            rec = find_ip_port_tbs(g.Multicast_ip, g.sub_channel);
            if (!rec)
                rec = find_ip_port_tbs("255.255.255.255", g.sub_channel);
        }
        int i = get_service_tbs_index(rec, g.ori_service_id);
        if (i < 0)
            continue;
        const service_tbs &s = rec->services[i];
        for (int t = low; t <= high; ++t) {
            if (!s.stored[tb_index(t)])
                break;
            char name[200];
            if (store_eit_file_name(name, sizeof name, rec, t, s.service_id) != 0)
                break;
            map_eit_section_to_file(mem.fp, name, g.map_service_id, conf->ts_id, conf->Original_Network_ID);
        }
    }
    // The port's present/following sections once per file.
    if (pf_base) {
        char pf[160];
        snprintf(pf, sizeof pf, "%s_%d.ts", pf_base, port);
        if (file_exist(pf))
            map_eit_section_to_file(mem.fp, pf, 0, 0, 0);
    }
    if (mem.commit(out_path) != 0) {
        print_error();
        return -1;
    }
    return 0;
}

void store_eit_reset()
{
    for (auto &r : g_fixed)
        Init_input_port_tbs(nullptr, &r);
    memset(static_cast<void *>(g_fixed), 0, sizeof g_fixed);
    for (auto &slot : g_ip)
        if (slot) {
            Init_input_port_tbs(nullptr, slot);
            checking_free(slot);
        }
    g_ip.clear();
    g_ip_hit = g_service_hit = 0;
}
