// The EIT store and the output ports' EIT files.
#include "pelvo/store_eit_ts.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <string>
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

// One record per ASI input, indexed by the input number; fixed_input decides which inputs may use
// it, so an input at or past get_asi_in_num() never does, even below STORE_FIXED_INPUTS.
input_port_tbs g_fixed[STORE_FIXED_INPUTS];
std::vector<input_port_tbs *> g_ip;   // SUB/IP sources; null slots are free
// Index of the last IP record that find_ip_port_tbs found; it is only a first guess, checked
// against null, port and ip before it is returned.
int g_ip_hit;
// Index of the last service that get_service_tbs_index found, shared by all records; a hit taken
// from one record is re-checked by service_id in another.
int g_service_hit;
unsigned g_store_cc;    // counters of the stored files' packets
unsigned g_merge_cc;    // counters of the merged packets

// Both bounds matter: an input number past either limit is looked up as an IP source instead.
bool fixed_input(int input) { return input >= 0 && input < STORE_FIXED_INPUTS && input < get_asi_in_num(); }

// Maps the EIT table_ids 0x4E..0x6F onto the stored/version slots 0..33, for example 0x50 to 2;
// only valid after tb_valid.
int tb_index(int table_id) { return table_id - 0x4E; }
bool tb_valid(int table_id) { return table_id >= 0x4E && table_id <= 0x6F; }

void copy_ip(char *dst, const char *ip)
{
    // Truncates to 19 characters plus the terminator, so ip[20] always ends in a NUL; a null ip
    // becomes the empty text that marks an ASI record.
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
        // Reading up to four digits makes a fifth-place overflow fail: "1234.0.0.0" reads 4 digits
        // and is rejected below, while "010" passes as 10.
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
    // A null ip matches records whose ip is empty.
    const char *text = ip ? ip : "";
    int n = static_cast<int>(g_ip.size());
    if (g_ip_hit < n && g_ip[g_ip_hit] && g_ip[g_ip_hit]->port == port && strcmp(g_ip[g_ip_hit]->ip, text) == 0)
        return g_ip[g_ip_hit];
    for (int i = 0; i < n; ++i)
        if (g_ip[i] && g_ip[i]->port == port && strcmp(g_ip[i]->ip, text) == 0) {
            // Remember the slot so the next lookup of the same source skips the scan.
            g_ip_hit = i;
            return g_ip[i];
        }
    return nullptr;
}

input_port_tbs *get_input_port_tbs(int input, const char *ip, int port)
{
    // ASI inputs never allocate: the input field is set on each call because g_fixed starts zeroed
    // and store_eit_reset zeroes it again.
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
    // Only non-fixed inputs reach here, since get_input_port_tbs never returns null for a fixed
    // one.
    rec = checking_new<input_port_tbs>();
    copy_ip(rec->ip, ip);
    rec->port = port;
    rec->input = input;
    // A slot freed by prune_ip_port_tbs is reused first, so g_ip only grows when no hole is left;
    // records are held by pointer, so growth never moves a record.
    for (auto &slot : g_ip)
        if (!slot) {
            slot = rec;
            return rec;
        }
    // Capacity grows in steps of 64 slots.
    if (g_ip.size() == g_ip.capacity())
        g_ip.reserve(g_ip.size() + 64);
    g_ip.push_back(rec);
    return rec;
}

int store_eit_file_name(char *buf, size_t room, const input_port_tbs *rec, int table_id, int service_id)
{
    int n;
    // A non-empty ip selects the IP name form; the address is checked again because the name ends
    // up as a path.
    if (rec->ip[0]) {
        if (!is_dotted_quad(rec->ip))
            return -1;
        n = snprintf(buf, room, STORE_EIT_DIR "/eit_ts_ip_%s_port_%d_tb_id_0x%x_ser_id_0x%x.ts", rec->ip, rec->port,
                     table_id, service_id);
    } else {
        n = snprintf(buf, room, STORE_EIT_DIR "/eit_ts_inport_%d_tb_id_0x%x_ser_id_0x%x.ts", rec->input, table_id,
                     service_id);
    }
    // Fails on a snprintf error or on truncation: n equal to room or more means the name did not
    // fit, and a cut name must never be unlinked or opened.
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
    // Counts the stored slots met so the scan stops once all stored_count of them are handled,
    // without reading the rest of the 34 slots.
    uint32_t seen = 0;
    for (int k = 0; k < EIT_TB_COUNT && seen < s.stored_count; ++k) {
        if (!s.stored[k])
            continue;
        ++seen;
        char name[200];
        int r = other ? store_eit_other_file_name(name, sizeof name, rec, other, 0x4E + k)
                      : store_eit_file_name(name, sizeof name, rec, 0x4E + k, s.service_id);
        // A slot whose name cannot be built is skipped rather than unlinking a wrong path.
        if (r != 0)
            continue;
        fprintf_flush(stdout, "--Store_EIT_TS,Init_input_port_tbs(), unlink %s\n", name);
        unlink(name);
    }
}

}  // namespace

void Init_input_port_tbs(const sdt_table *sdt, input_port_tbs *rec)
{
    // Every service's files are removed, so a re-initialised record never keeps stored EIT.
    for (int i = 0; i < rec->service_count; ++i)
        unlink_stored(rec, rec->services[i], nullptr);
    // With an SDT, the others list is left as it is, because it follows the SDT other and is
    // replaced only by check_input_port_other_tbs.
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
    // The SDT services form a linked list, so they are counted before the array is allocated.
    int n = 0;
    for (const sdt_service *s = sdt->services; s; s = s->next)
        ++n;
    rec->service_count = n;
    // An SDT with no services leaves all ids and the version at 0, so the next check with the same
    // SDT fails to match when its ids are not 0.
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
    // A null conf counts as zero codes, so every IP record is pruned; the count is clamped to the
    // code array's size.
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
        // Removes the record's stored files, service and other lists before the record itself is
        // freed; the null slot is then reused by get_or_new_input_port_tbs.
        Init_input_port_tbs(nullptr, slot);
        checking_free(slot);
        slot = nullptr;
    }
}

namespace {

// A recovered record takes up an SDT of its ids: the SDT's services in order, each with
// what is stored for it; the files of services the SDT does not list are removed.
bool adopt_sdt(input_port_tbs *rec, const sdt_table *sdt)
{
    if (rec->transport_stream_id != sdt->transport_stream_id || rec->original_network_id != sdt->original_network_id)
        return false;
    int n = 0;
    for (const sdt_service *s = sdt->services; s; s = s->next)
        ++n;
    auto *services =
        n ? static_cast<service_tbs *>(checking_malloc0(n * static_cast<int>(sizeof(service_tbs)))) : nullptr;
    // One flag per old service, set when the SDT still lists it; unflagged services have their
    // files removed below.
    std::vector<bool> kept(static_cast<size_t>(rec->service_count));
    int i = 0;
    for (const sdt_service *s = sdt->services; s; s = s->next, ++i) {
        services[i].service_id = s->service_id;
        for (int k = 0; k < rec->service_count; ++k)
            if (rec->services[k].service_id == s->service_id) {
                // The whole entry is copied, stored flags and versions included, so a recovered
                // sub-table stays usable under the SDT's order; for example, a record with
                // services 5,2 and an SDT listing 2,7 keeps 2's files, gives 7 a new empty entry
                // and unlinks 5's files.
                services[i] = rec->services[k];
                kept[static_cast<size_t>(k)] = true;
                break;
            }
    }
    for (int k = 0; k < rec->service_count; ++k)
        if (!kept[static_cast<size_t>(k)])
            unlink_stored(rec, rec->services[k], nullptr);
    if (rec->services)
        checking_free(rec->services);
    rec->services = services;
    rec->service_count = n;
    // Taking the SDT's version lets the next check_input_port_tbs with the same SDT match without
    // re-initialising.
    rec->version = sdt->version_number;
    return true;
}

}  // namespace

int check_input_port_tbs(int input, const sdt_table *sdt, const char *ip, int port)
{
    input_port_tbs *rec = get_or_new_input_port_tbs(input, ip, port);
    if (!rec || !sdt)
        return 0;
    if (rec->recovered) {
        // Cleared first so adoption is tried only once: when the ids differ, the ordinary match
        // below fails on them and Init_input_port_tbs removes every recovered file.
        rec->recovered = 0;
        if (adopt_sdt(rec, sdt))
            return 1;
    }
    // A match needs the same ids, version and service_ids in the same order and count: for
    // example, services 1,2 against an SDT listing 1,2,3 fail at i == 2, since i < service_count
    // no longer holds.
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
    // The SDT other's transport stream is keyed on its two ids; entries of other transport streams
    // are left untouched.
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
        // The record's entries of this transport stream are walked in step with the SDT's list, so
        // order, count and sdt_version must all agree.
        match = match && sv && o.s.service_id == sv->service_id && o.sdt_version == sdt->version_number;
        if (sv)
            sv = sv->next;
        ++kept;
    }
    // An SDT with no services never matches (kept stays 0), so its transport stream's entries are
    // removed and none are added.
    if (match && !sv && kept > 0)
        return 1;
    int n = 0;
    for (const sdt_service *s = sdt->services; s; s = s->next)
        ++n;
    // An upper bound: the entries of this transport stream are dropped again, so used can end
    // below total.
    int total = rec->other_count + n;
    auto *others = total ? static_cast<other_service_tbs *>(
                               checking_malloc0(total * static_cast<int>(sizeof(other_service_tbs))))
                         : nullptr;
    int used = 0;
    for (i = 0; i < rec->other_count; ++i) {
        // The replaced entries' files are unlinked; those of other transport streams keep their
        // place, and the new entries are added after them.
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
    // The cached index is tried first; the bounds check keeps a hit from a longer record from
    // indexing past this one.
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
    // The caller must supply at least 12 bytes of section: service_id is read from bytes 3-4 and,
    // for other transport streams, transport_stream_id from 8-9 and original_network_id from
    // 10-11.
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
    // 0 when the table_id is outside 0x4E..0x6F or the service is unknown (also for a null
    // record), -1 when nothing is stored for this table_id, 1 when the stored version differs,
    // else 0.
    if (!found)
        return 0;
    const service_tbs &s = *found;
    int k = tb_index(table_id);
    if (!s.stored[k])
        return -1;
    // The version is bits 1-5 of byte 5: 0xC3 gives (0xC3 >> 1) & 0x1F = 1.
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
    // The buffer must hold the whole section: section_length is the low 12 bits of bytes 1-2, and
    // 3 header bytes come before it.
    if (!section || size < 3 || size < ((section[1] & 0x0F) << 8 | section[2]) + 3) {
        print_error();
        return;
    }
    // Bytes past the section are cut off, for example a section_length of 0x0F2 gives 245 bytes.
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
    // A section 0 over a stored sub-table drops it first, so stored_count keeps counting only
    // files that hold a started sub-table.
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
    // Section 0 starts the file anew, also over a file this store did not know of (one
    // that a previous scanner left and was not taken up).
    FILE *f = fopen(name, record->section_number == 0 ? "w" : "a");
    if (!f) {
        print_error();
        return;
    }
    uint8_t buf[TS_PACK_BUF_SIZE];
    // The packets go on PID 0x12, with g_store_cc shared by every stored file, so the counter runs
    // on across files.
    int n = pack_section_to_ts(section, buf, size, sizeof buf, TS_PACKET_SIZE, 0x12, static_cast<int>(g_store_cc), 0);
    bool ok = n > 0 && fwrite(buf, 1, static_cast<size_t>(n), f) == static_cast<size_t>(n);
    if (fclose(f) != 0)
        ok = false;
    if (!ok) {
        print_error();
        return;
    }
    // The counter advances by the number of whole packets written.
    g_store_cc += static_cast<unsigned>(n / TS_PACKET_SIZE);
    // Marked only once the section is in the file.
    if (!s.stored[k]) {
        s.stored[k] = 1;
        s.stored_count++;
    }
    // Updated on each section, so the version follows the last section stored.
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
    // Returns the bytes written, or 0 when packing or writing fails; the counter has already
    // advanced even when the write fails.
    return fwrite(buf, 1, static_cast<size_t>(n), out) == static_cast<size_t>(n) ? n : 0;
}

void rewrite_section(std::vector<uint8_t> &s, int service_id, int transport_stream_id, int original_network_id)
{
    // 16 bytes cover the rewritten id bytes and the CRC_32; a shorter section is passed on
    // unchanged.
    if (s.size() < 16)
        return;
    s[3] = static_cast<uint8_t>(service_id >> 8);
    s[4] = static_cast<uint8_t>(service_id);
    s[8] = static_cast<uint8_t>(transport_stream_id >> 8);
    s[9] = static_cast<uint8_t>(transport_stream_id);
    s[10] = static_cast<uint8_t>(original_network_id >> 8);
    s[11] = static_cast<uint8_t>(original_network_id);
    // The CRC is taken over everything but its own four bytes and stored big-endian: 0x12345678
    // becomes 12 34 56 78.
    uint32_t crc = psi_crc32(s.data(), s.size() - 4);
    for (int i = 0; i < 4; ++i)
        s[s.size() - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

}  // namespace

namespace {

// Joins the sections that one PID's packets carry, fed in order.
struct section_joiner {
    std::vector<uint8_t> section;
    // Counts the whole section, header included; 0 means no section is in assembly.
    int need = 0;   // bytes still missing of the section in assembly

    // Calls done (section bytes) for every section the packet completes.
    template <class F>
    void push(const uint8_t *p, F &&done)
    {
        // adaptation_field_control 0 and 2 carry no payload, so such a packet adds nothing.
        int afc = (p[3] >> 4) & 3;
        if (afc == 0 || afc == 2)
            return;
        // With an adaptation field the payload starts after its length byte and the field itself:
        // 4 + 1 + p[4].
        int pos = afc == 3 ? 5 + p[4] : 4;
        if (pos >= TS_PACKET_SIZE)
            return;
        // With payload_unit_start_indicator set, the pointer field gives where the first new
        // section starts; the bytes before it still belong to the previous section.
        bool pusi = p[1] & 0x40;
        int start = -1;
        if (pusi) {
            start = pos + 1 + p[pos];
            pos += 1;
        }
        while (pos < TS_PACKET_SIZE) {
            // Continuation bytes are taken up to the packet end, the next section start or the
            // bytes still needed, whichever comes first: a 245-byte section starting at payload 5
            // takes 183 bytes here and needs 62 from the next packet.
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
                    done(section);
                    section.clear();
                }
                continue;
            }
            // Without a new section start, or past it, the rest of the packet is stuffing or
            // unused.
            if (start < 0 || pos > start)
                break;
            // A section starts here.
            if (need > 0)
                print_error();   // the previous one was cut short
            section.clear();
            need = 0;
            // 0xFF marks stuffing after the last section; the three header bytes must lie in this
            // packet to read the length, so a section starting later is not assembled.
            if (p[start] == 0xFF || start + 3 > TS_PACKET_SIZE)
                break;
            int len = ((p[start + 1] & 0x0F) << 8 | p[start + 2]) + 3;
            need = len;
            // The continuation branch copies from the start, header bytes included, since need
            // holds the full length.
            pos = start;
            start = -1;
            // Later sections of this packet start right after this one.
            int next = pos + len;
            // A section ending inside this packet may be followed by another; one ending at or
            // past the packet end leaves start at -1.
            if (next < TS_PACKET_SIZE)
                start = next;
        }
    }
};

// Calls fn for every 188-byte packet of the file that begins with the sync byte; the
// others are dropped with their message.
template <class F>
void read_packets(FILE *in, F &&fn)
{
    uint8_t p[TS_PACKET_SIZE];
    // Reads whole packets only, so a trailing partial packet is dropped; a packet without the sync
    // byte is skipped and the reads stay on 188-byte steps without resyncing.
    while (fread(p, 1, TS_PACKET_SIZE, in) == TS_PACKET_SIZE) {
        if (p[0] != 0x47) {
            fprintf_flush(stdout,
                          "--Map_eit_section_to_file(),##########################Error,syn_byte should be 0x47.\n");
            continue;
        }
        fn(p);
    }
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
    section_joiner joiner;
    read_packets(in, [&](const uint8_t *p) {
        // A service_id of 0 copies every packet unchanged, as used for the present/following file.
        if (service_id == 0) {
            if (fwrite(p, 1, TS_PACKET_SIZE, out) == TS_PACKET_SIZE)
                copied += TS_PACKET_SIZE;
            return;
        }
        // The sections written rewritten, with a new CRC_32.
        joiner.push(p, [&](std::vector<uint8_t> &section) {
            rewrite_section(section, service_id, transport_stream_id, original_network_id);
            copied += put_section(out, section.data(), static_cast<int>(section.size()));
        });
    });
    fclose(in);
    // The bytes written to out, or -1 when out is null or the file cannot be opened.
    return copied;
}

int gen_eit_output_ts(int port, const mux_conf_t *conf, int low, int high, const char *base, const char *pf_base)
{
    if (!conf || conf->bypass_all_enable)
        return -1;
    // Both ends must be EIT table_ids; the range low..high is inclusive.
    if (!tb_valid(low) || !tb_valid(high)) {
        print_error();
        return -1;
    }
    char out_path[160];
    snprintf(out_path, sizeof out_path, "%s_%d.ts", base, port);
    // Output is built in memory and replaces the port's file only on commit, so a failed run
    // leaves the previous file.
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
        // A null record gives -1 here, so programs with no source record are skipped.
        int i = get_service_tbs_index(rec, g.ori_service_id);
        if (i < 0)
            continue;
        const service_tbs &s = rec->services[i];
        for (int t = low; t <= high; ++t) {
            // Tables are merged from low upward and stop at the first one not stored, so a gap
            // ends the program's range.
            if (!s.stored[tb_index(t)])
                break;
            char name[200];
            if (store_eit_file_name(name, sizeof name, rec, t, s.service_id) != 0)
                break;
            // Each stored sub-table is rewritten to the program's output service_id and the
            // configuration's ts_id and Original_Network_ID.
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
    // A configuration with no matching programs still commits an output file, holding only the
    // present/following sections when that file exists.
    if (mem.commit(out_path) != 0) {
        print_error();
        return -1;
    }
    return 0;
}

namespace {

// Frees a record's lists; its files stay.
void forget_record(input_port_tbs *rec)
{
    if (rec->services)
        checking_free(rec->services);
    if (rec->others)
        checking_free(rec->others);
    // Zeroing also clears ip, ids and recovered, leaving the record as a fresh fixed input.
    memset(static_cast<void *>(rec), 0, sizeof *rec);
}

struct stored_name {
    char ip[20];
    int input, port, table_id, service_id;
};

// The source, table_id and service_id of a stored file's name, when it is one that the
// store gives a sub-table of the actual transport stream.
bool parse_stored_name(const char *name, stored_name *out)
{
    stored_name n{};
    unsigned tid = 0, sid = 0;
    int end = 0;
    // %15[0-9.] fits ip[20]; %n with the end check demands that the whole name be consumed, so
    // trailing text fails.
    if (sscanf(name, "eit_ts_ip_%15[0-9.]_port_%d_tb_id_0x%x_ser_id_0x%x.ts%n", n.ip, &n.port, &tid, &sid, &end) ==
            4 &&
        end > 0 && name[end] == 0) {
        // IP names get an input number past the ASI inputs, so fixed_input rejects them and
        // lookups use address and port.
        n.input = get_asi_in_num();
    } else if (end = 0, sscanf(name, "eit_ts_inport_%d_tb_id_0x%x_ser_id_0x%x.ts%n", &n.input, &tid, &sid, &end) ==
                               3 &&
                           end > 0 && name[end] == 0) {
        n.ip[0] = 0;
    } else {
        return false;
    }
    // sid above 0xFFFF would not fit service_tbs's uint16_t service_id.
    if (!tb_valid(static_cast<int>(tid)) || sid > 0xFFFF)
        return false;
    n.table_id = static_cast<int>(tid);
    n.service_id = static_cast<int>(sid);
    // Only the name the store itself writes for these.
    input_port_tbs probe{};
    copy_ip(probe.ip, n.ip);
    probe.port = n.port;
    probe.input = n.input;
    char again[200];
    // Rebuilding the name rejects spellings the store never writes, such as "0x4E" for the "0x4e"
    // that snprintf produces, or an address that is not a dotted quad.
    if (store_eit_file_name(again, sizeof again, &probe, n.table_id, n.service_id) != 0 ||
        strcmp(again + strlen(STORE_EIT_DIR "/"), name) != 0)
        return false;
    *out = n;
    return true;
}

struct stored_sub_table {
    int version, transport_stream_id, original_network_id;
};

// The version and ids of a stored file that holds one whole sub-table of table_id and
// service_id: its sections from 0 to the last in order, each with a good CRC_32. False
// for anything else (a sub-table cut short when the scanner died while storing it).
bool read_stored_sub_table(const char *path, int table_id, int service_id, stored_sub_table *out)
{
    FILE *in = fopen(path, "rb");
    if (!in)
        return false;
    std::vector<std::vector<uint8_t>> sections;
    section_joiner joiner;
    read_packets(in, [&](const uint8_t *p) {
        // Only PID 0x12 packets count; the PID is the low 5 bits of byte 1 with byte 2.
        if (((p[1] & 0x1F) << 8 | p[2]) == 0x12)
            joiner.push(p, [&](std::vector<uint8_t> &sec) { sections.push_back(sec); });
    });
    fclose(in);
    int last = -1;
    for (const std::vector<uint8_t> &sec : sections) {
        const uint8_t *b = sec.data();
        // Each section needs at least 18 bytes, a CRC_32 that runs to 0 over the whole section,
        // and the table_id and service_id of the file's name.
        if (sec.size() < 18 || psi_crc32(b, sec.size()) != 0 || b[0] != table_id || (b[3] << 8 | b[4]) != service_id)
            return false;
        stored_sub_table t{(b[5] >> 1) & 0x1F, b[8] << 8 | b[9], b[10] << 8 | b[11]};
        // The first section must be section_number 0; the later ones must rise strictly, with the
        // same version, ids and last_section_number (byte 7), so numbers may skip.
        if (last < 0 && b[6] != 0)
            return false;
        if (last >= 0 && (t.version != out->version || t.transport_stream_id != out->transport_stream_id ||
                          t.original_network_id != out->original_network_id || b[6] <= last ||
                          b[7] != sections[0][7]))
            return false;
        *out = t;
        last = b[6];
    }
    // The last section must be number last_section_number: sections 0, 1 and 8 with a
    // last_section_number of 8 pass, and an empty file fails.
    return last >= 0 && last == sections[0][7];
}

service_tbs *recovered_service(input_port_tbs *rec, int service_id)
{
    int i = get_service_tbs_index(rec, service_id);
    if (i >= 0)
        return &rec->services[i];
    int n = rec->service_count + 1;
    // The array may move, so a pointer into services from an earlier call is no longer valid after
    // this one.
    rec->services =
        static_cast<service_tbs *>(checking_realloc(rec->services, n * static_cast<int>(sizeof(service_tbs))));
    service_tbs &s = rec->services[n - 1];
    memset(static_cast<void *>(&s), 0, sizeof s);
    s.service_id = static_cast<uint16_t>(service_id);
    rec->service_count = n;
    return &s;
}

}  // namespace

void store_eit_recover()
{
    for (auto &r : g_fixed)
        forget_record(&r);
    for (auto &slot : g_ip)
        if (slot) {
            forget_record(slot);
            checking_free(slot);
        }
    g_ip.clear();
    g_ip_hit = g_service_hit = 0;

    DIR *d = opendir(STORE_EIT_DIR);
    if (!d)
        return;
    std::vector<std::string> names;
    while (const dirent *e = readdir(d))
        names.emplace_back(e->d_name);
    closedir(d);
    // The services of a record in one order, whatever the directory's.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        stored_name n;
        if (!parse_stored_name(name.c_str(), &n))
            continue;
        std::string path = STORE_EIT_DIR "/" + name;
        // IP names create their records; an ASI name past the fixed inputs gets none and its file
        // is removed below.
        input_port_tbs *rec = n.ip[0] ? get_or_new_input_port_tbs(n.input, n.ip, n.port)
                              : fixed_input(n.input) ? get_input_port_tbs(n.input, "", 0)
                                                     : nullptr;
        stored_sub_table t{};
        if (!rec || !read_stored_sub_table(path.c_str(), n.table_id, n.service_id, &t)) {
            fprintf_flush(stdout, "--Store_EIT_TS: Unlink file:%s,not one whole sub-table\n", path.c_str());
            unlink(path.c_str());
            continue;
        }
        // The first file taken up for a record gives its ids; adopt_sdt later checks the SDT
        // against them.
        if (!rec->recovered) {
            rec->recovered = 1;
            rec->transport_stream_id = t.transport_stream_id;
            rec->original_network_id = t.original_network_id;
        }
        service_tbs *s = recovered_service(rec, n.service_id);
        int k = tb_index(n.table_id);
        s->stored[k] = 1;
        // Each name holds one table_id and service_id, so a slot is counted only once.
        s->stored_count++;
        s->version[k] = static_cast<uint8_t>(t.version);
        fprintf_flush(stdout, "--Store_EIT_TS: Take up file:%s,version:%d\n", path.c_str(), t.version);
    }
}

void store_eit_reset()
{
    for (auto &r : g_fixed)
        Init_input_port_tbs(nullptr, &r);
    // Init_input_port_tbs leaves the ip, port, input and recovered fields, so the whole array is
    // zeroed after it.
    memset(static_cast<void *>(g_fixed), 0, sizeof g_fixed);
    for (auto &slot : g_ip)
        if (slot) {
            Init_input_port_tbs(nullptr, slot);
            checking_free(slot);
        }
    g_ip.clear();
    g_ip_hit = g_service_hit = 0;
}
