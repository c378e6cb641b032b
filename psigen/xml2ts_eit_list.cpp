// EIT present/following list and the output ports' EIT files.
#include "psigen/xml2ts_eit_list.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "common/common.h"
#include "common/xmalloc.h"
#include "config/parse_global_ctrl_config.h"
#include "config/parse_vekta_config.h"
#include "psi/psi_section.h"
#include "psigen/section_packer.h"
#include "psigen/ts_memfile.h"

namespace {

// The list behind poll, output and exit; it stays null until xml2ts_eit_list_init runs with a
// nonzero flag.
eit_pf_list *g_list;
// Called with a port's EIT file path and port number after that file is written or unlinked.
eit_ts_callback g_callback;
// When set, it replaces time() for every "now" in this file, including expiry, selection and
// system.time.
eit_clock_fn g_clock;
// The prefix of every path built here; xml2ts_set_base_dir changes it.
std::string g_base = "/home/httpd";

std::string base_path(const char *fmt, int n)
{
    // snprintf cuts a tail longer than 63 characters.
    char tail[64];
    snprintf(tail, sizeof tail, fmt, n);
    return g_base + tail;
}

// With port 2 this gives <base>/run/eit_ts_outport_2.ts.
std::string port_eit_path(int port) { return base_path("/run/eit_ts_outport_%d.ts", port); }

// The ports' EIT files have one writer at a time: the scanner while EIT remultiplexing is
// on (its reading of the global control: an unreadable file means off), else this list.
bool eit_files_owned()
{
    std::string path = g_base + "/saved_conf/global_ctrl_config.xml";
    if (!file_exist(path.c_str()))
        return true;
    global_ctrl_conf_t *conf = analyze_global_ctrl_conf(path.c_str());
    if (!conf)
        return true;
    bool owned = conf->remux_EIT == 0;
    free_global_ctrl_conf(conf);
    return owned;
}

// Two BCD digits, or -1.
int bcd2(unsigned v)
{
    // 0x59 gives 59; 0x5A gives -1, because a nibble above 9 is not a BCD digit.
    unsigned hi = (v >> 4) & 0x0F, lo = v & 0x0F;
    return hi > 9 || lo > 9 ? -1 : static_cast<int>(hi * 10 + lo);
}

// Seconds of a 24-bit BCD hhmmss value (hours up to max_h), or -1.
int64_t bcd_seconds(uint32_t v, int max_h)
{
    // 0x123045 gives 12*3600 + 30*60 + 45 = 45045 seconds.
    int h = bcd2(v >> 16), m = bcd2(v >> 8), s = bcd2(v);
    if (h < 0 || m < 0 || s < 0 || h > max_h || m > 59 || s > 59)
        return -1;
    return h * 3600 + m * 60 + s;
}

void copy_path(char *dst, const char *src)
{
    // A null source becomes an empty path; a longer one is cut to EIT_PF_PATH_LEN-1 characters.
    snprintf(dst, EIT_PF_PATH_LEN, "%s", src ? src : "");
}

// A linear scan that returns the first match; eit_pf_add_port reuses an existing record, so each
// port has at most one.
eit_pf_port *find_port(eit_pf_list *list, int port)
{
    list_for_each(pos, &list->ports) {
        eit_pf_port *p = list_entry(pos, eit_pf_port, link);
        if (p->port == port)
            return p;
    }
    return nullptr;
}

// Takes every entry off the port's p/f list; placeholders are freed.
void port_release_pf(eit_pf_port *port)
{
    list_for_each_safe(pos, tmp, &port->pf_list) {
        eit_pf_section *e = list_entry(pos, eit_pf_section, port_link);
        // list_del_init leaves the node self-linked, so a later list_del or list_add on it is
        // valid; real entries stay owned by their service.
        list_del_init(&e->port_link);
        if (e->empty)
            eit_pf_section_free(e);
    }
}

void service_free(eit_pf_service *service)
{
    // Safe iteration is needed because each entry is freed while walking; the service is unlinked
    // too, so callers must also iterate safely.
    list_for_each_safe(pos, tmp, &service->entries) {
        eit_pf_section *e = list_entry(pos, eit_pf_section, service_link);
        list_del(&e->service_link);
        eit_pf_section_free(e);
    }
    list_del(&service->link);
    checking_free(service);
}

void set_empty_times(eit_pf_section *e, int64_t start, int64_t end)
{
    e->start = start;
    e->end = end;
}

}  // namespace

// A null dir restores the default prefix.
void xml2ts_set_base_dir(const char *dir) { g_base = dir ? dir : "/home/httpd"; }
// The pointer stays valid only until the next xml2ts_set_base_dir.
const char *xml2ts_base_dir() { return g_base.c_str(); }
void xml2ts_eit_set_clock(eit_clock_fn clock) { g_clock = clock; }
time_t xml2ts_eit_now() { return g_clock ? g_clock() : time(nullptr); }

int xml2ts_ts_path_port(const char *ts_path)
{
    // <base>/run/new_ts3.ts gives 3. new_ts.ts has no digits, and new_ts12345.ts stops after four
    // digits at "5.ts", so both give -1.
    if (!ts_path)
        return -1;
    std::string prefix = g_base + "/run/new_ts";
    if (strncmp(ts_path, prefix.c_str(), prefix.size()) != 0)
        return -1;
    const char *p = ts_path + prefix.size();
    int port = 0, digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 4; ++p, ++digits)
        port = port * 10 + (*p - '0');
    return digits > 0 && strcmp(p, ".ts") == 0 ? port : -1;
}

// ---- Lifecycle ---------------------------------------------------------------------

void xml2ts_eit_list_init(int flag)
{
    // A zero flag or a second call changes nothing, so an existing list is never reset here.
    if (!flag || g_list)
        return;
    g_list = checking_new<eit_pf_list>();
    list_init(&g_list->services);
    list_init(&g_list->ports);
    eit_pf_list_load_time_diff(g_list);
}

void xml2ts_eit_list_exit()
{
    if (!g_list)
        return;
    // Waits in one-second steps for the busy flag to clear, then sets it so xml2ts_eit_poll
    // returns -1 during teardown.
    while (g_list->busy)
        sleep(1);
    g_list->busy = 1;
    xml2ts_eit_clear_all(g_list);
    checking_free(g_list);
    g_list = nullptr;
}

eit_pf_list *eit_pf_list_get() { return g_list; }

void xml2ts_set_eit_ts_callback(eit_ts_callback cb) { g_callback = cb; }

int xml2ts_eit_poll()
{
    if (!g_list || g_list->busy)
        return -1;
    // Files are rewritten only when a port got new data or a chosen entry has ended.
    if (xml2ts_eit_check_update(g_list))
        xml2ts_output_eit_ts();
    return 0;
}

// ---- Time base ---------------------------------------------------------------------

int64_t get_system_time_diff()
{
    std::string path = g_base + "/run/system.time";
    // A missing file gives a diff of 0; a non-numeric line also gives 0 through strtoll.
    char *line = file_get_first_line(path.c_str());
    if (!line) {
        debug_print("diff time is error.\n");
        return 0;
    }
    debug_print("system time diff:%s\n", line);
    int64_t v = strtoll(line, nullptr, 10);
    checking_free(line);
    return v;
}

void eit_pf_list_load_time_diff(eit_pf_list *list)
{
    if (list)
        list->time_diff = get_system_time_diff();
}

int64_t mjd_utc_to_time(uint64_t start_time)
{
    // All 40 bits set marks a start time with no value.
    if ((start_time & 0xFFFFFFFFFFull) == 0xFFFFFFFFFFull)
        return EIT_TIME_INVALID;
    // The top 16 of the 40 bits hold the MJD; the low 24 bits hold BCD hhmmss.
    int mjd = static_cast<int>((start_time >> 24) & 0xFFFF);
    int64_t secs = bcd_seconds(static_cast<uint32_t>(start_time & 0xFFFFFF), 23);
    if (secs < 0 || mjd < 15079)   // annex C holds from 1900-03-01
        return EIT_TIME_INVALID;
    // MJD 45218 gives y = 82, m = 10, d = 6, k = 0, so tm_year 82, tm_mon 8 and mday 6, which is 6
    // September 1982.
    int y = static_cast<int>((mjd - 15078.2) / 365.25);
    int m = static_cast<int>((mjd - 14956.1 - static_cast<int>(y * 365.25)) / 30.6001);
    int d = mjd - 14956 - static_cast<int>(y * 365.25) - static_cast<int>(m * 30.6001);
    // m of 14 or 15 is January or February of the following year, so the year gains 1 and the
    // month loses 12.
    int k = (m == 14 || m == 15) ? 1 : 0;
    struct tm tm {};
    tm.tm_year = y + k;
    tm.tm_mon = m - 1 - 12 * k - 1;   // struct tm counts months from 0
    tm.tm_mday = d;
    tm.tm_isdst = 0;
    // timegm reads tm as UTC midnight, and the BCD seconds of the day are added on top.
    return static_cast<int64_t>(timegm(&tm)) + secs;
}

int64_t eit_event_end_time(uint64_t start_time, uint32_t duration)
{
    int64_t start = mjd_utc_to_time(start_time);
    // Durations allow up to 99 hours; a bad BCD digit in either field gives EIT_TIME_INVALID.
    int64_t len = bcd_seconds(duration & 0xFFFFFF, 99);
    if (start == EIT_TIME_INVALID || len < 0)
        return EIT_TIME_INVALID;
    return start + len;
}

int ymd_to_mjd(int year, int month, int day)
{
    // The year counts from 1900 and the month from 0, as in struct tm. Year 82, month 8, day 6
    // gives 14956 + 6 + 29950 + 306 = 45218.
    int l = (month == 0 || month == 1) ? 1 : 0;
    return 14956 + day + static_cast<int>((year - l) * 365.25) +
           static_cast<int>((month + 2 + 12 * l) * 30.6001);
}

int write_system_time()
{
    int64_t diff = g_list ? g_list->time_diff : 0;
    char text[32];
    // Writes now plus the stored diff plus 60 seconds; with no list the diff is 0.
    int n = snprintf(text, sizeof text, "%" PRId64, static_cast<int64_t>(xml2ts_eit_now()) + diff + 60);
    std::string path = g_base + "/run/system.time";
    return write_file_atomic(path.c_str(), text, static_cast<size_t>(n));
}

// ---- Entries, services, ports ------------------------------------------------------

eit_pf_section *eit_pf_section_new()
{
    eit_pf_section *e = checking_new<eit_pf_section>();
    // Both nodes start self-linked, so list_empty and list_del_init work before the entry joins
    // any list.
    list_init(&e->service_link);
    list_init(&e->port_link);
    return e;
}

void eit_pf_section_free(eit_pf_section *entry)
{
    if (!entry)
        return;
    // The entry owns its section buffer, so both are freed.
    if (entry->section)
        checking_free(entry->section);
    checking_free(entry);
}

eit_pf_port *eit_pf_add_port(eit_pf_list *list, int port, const char *ts_path)
{
    eit_pf_port *p = find_port(list, port);
    // ts_path is kept only from the first call for a port; new_data is set on every call so the
    // next check_update reports the port.
    if (!p) {
        p = checking_new<eit_pf_port>();
        copy_path(p->ts_path, ts_path);
        p->port = port;
        list_init(&p->pf_list);
        list_add(&p->link, &list->ports);
    }
    p->new_data = 1;
    return p;
}

int xml2ts_eit_section_insert(eit_pf_service *service, eit_pf_section *entry)
{
    if (!service || !entry) {
        print_alarm();
        debug_print("parameter is NULL");
        return -1;
    }
    // Selection scans every entry and compares start times, so choosing present and following does
    // not depend on where an entry lands here.
    list_for_each(pos, &service->entries) {
        eit_pf_section *e = list_entry(pos, eit_pf_section, service_link);
        if (e->start >= entry->start) {
            list_add(&entry->service_link, &e->service_link);
            return 0;
        }
    }
    list_add_tail(&entry->service_link, &service->entries);
    return 0;
}

int xml2ts_eit_add_section(eit_pf_list *list, eit_pf_section *entry, const char *ts_path)
{
    // A service is keyed by port, service_id, transport_stream_id, original_network_id and
    // table_id. On 0 the list owns the entry; on -1 the caller still does.
    int port = xml2ts_ts_path_port(ts_path);
    if (!list || !entry || port < 0)
        return -1;
    entry->port = port;
    eit_pf_add_port(list, port, ts_path);
    list_for_each(pos, &list->services) {
        eit_pf_service *s = list_entry(pos, eit_pf_service, link);
        if (s->port == port && s->service_id == entry->service_id &&
            s->transport_stream_id == entry->transport_stream_id &&
            s->original_network_id == entry->original_network_id && s->table_id == entry->table_id) {
            xml2ts_eit_section_insert(s, entry);
            debug_print("add eit section id:%d event_id:%d servier_id:%d section length:%d \n", port,
                        entry->event_id, entry->service_id, entry->section_length);
            return 0;
        }
    }
    eit_pf_service *s = checking_new<eit_pf_service>();
    list_init(&s->entries);
    s->transport_stream_id = entry->transport_stream_id;
    s->service_id = entry->service_id;
    s->original_network_id = entry->original_network_id;
    s->table_id = entry->table_id;
    s->port = port;
    copy_path(s->ts_path, ts_path);
    list_add_tail(&s->link, &list->services);
    list_add_tail(&entry->service_link, &s->entries);
    debug_print("add eit section id:%d event_id:%d servier_id:%d section length:%d\n", port, entry->event_id,
                entry->service_id, entry->section_length);
    return 0;
}

int xml2ts_eit_remove_port_ts(int port)
{
    std::string path = port_eit_path(port);
    // A missing file, a scanner that owns the files, or a failed unlink gives 0 without calling
    // back.
    if (!file_exist(path.c_str()) || !eit_files_owned() || unlink(path.c_str()) != 0)
        return 0;
    return g_callback ? g_callback(path.c_str(), port) : 0;
}

// The port's EIT file, its record with the placeholders of its p/f list, and every service
// of the port with its entries; other ports stay.
static void clear_port_number(eit_pf_list *list, int port)
{
    // The file goes first; the record is freed after its placeholders are released, and the port's
    // services go with their entries.
    xml2ts_eit_remove_port_ts(port);
    if (eit_pf_port *p = find_port(list, port)) {
        port_release_pf(p);
        list_del(&p->link);
        checking_free(p);
    }
    list_for_each_safe(pos, tmp, &list->services) {
        eit_pf_service *s = list_entry(pos, eit_pf_service, link);
        if (s->port == port)
            service_free(s);
    }
}

void xml2ts_eit_clear_port(eit_pf_list *list, const char *ts_path)
{
    int port = xml2ts_ts_path_port(ts_path);
    if (list && port >= 0)
        clear_port_number(list, port);
}

void xml2ts_eit_clear_all(eit_pf_list *list)
{
    if (!list)
        return;
    // Each pass clears the first port, which unlinks it, so the loop ends; services whose port had
    // no record are freed after.
    while (!list_empty(&list->ports))
        clear_port_number(list, list_entry(list->ports.next, eit_pf_port, link)->port);
    list_for_each_safe(pos, tmp, &list->services)
        service_free(list_entry(pos, eit_pf_service, link));
}

void xml2ts_check_eit_psi(eit_pf_list *list)
{
    if (!list)
        return;
    list_for_each_safe(pos, tmp, &list->ports) {
        eit_pf_port *p = list_entry(pos, eit_pf_port, link);
        bool used = false;
        list_for_each(sp, &list->services) {
            eit_pf_service *s = list_entry(sp, eit_pf_service, link);
            // A port counts as used when any of its services still holds an entry; otherwise its
            // file, record and empty services are cleared.
            if (s->port == p->port && !list_empty(&s->entries))
                used = true;
        }
        if (!used) {
            print_run();
            clear_port_number(list, p->port);
        }
    }
}

// ---- Choosing present and following -----------------------------------------------

eit_pf_section *gen_empty_eit_section(uint8_t table_id, uint16_t original_network_id,
                                      uint16_t transport_stream_id, uint16_t service_id)
{
    eit_pf_section *e = eit_pf_section_new();
    e->empty = 1;
    // A section_length of 15 means 18 bytes in all; bytes 14 to 17 stay zero until
    // set_section_crc32 fills them at write time, and empty marks the entry as a placeholder that
    // port_release_pf frees.
    e->section_length = 15;
    e->table_id = table_id;
    e->service_id = service_id;
    e->original_network_id = original_network_id;
    e->transport_stream_id = transport_stream_id;
    uint8_t *s = static_cast<uint8_t *>(checking_malloc0(18));
    s[0] = table_id;
    s[1] = 0xF0;
    s[2] = 0x0F;
    s[3] = static_cast<uint8_t>(service_id >> 8);
    s[4] = static_cast<uint8_t>(service_id);
    s[5] = 0xC0;
    s[6] = 1;
    s[7] = 1;
    s[8] = static_cast<uint8_t>(transport_stream_id >> 8);
    s[9] = static_cast<uint8_t>(transport_stream_id);
    s[10] = static_cast<uint8_t>(original_network_id >> 8);
    s[11] = static_cast<uint8_t>(original_network_id);
    s[12] = 0;
    s[13] = table_id;
    e->section = s;
    return e;
}

void eit_pf_port_drop_expired(eit_pf_list *list, eit_pf_port *port)
{
    int64_t now = xml2ts_eit_now();
    // The p/f list is released first: placeholders are freed and real entries detached, so no
    // freed entry stays on pf_list.
    port_release_pf(port);
    bool freed = false;
    // Every ended entry of the port goes, chosen or not: an old entry must never come back.
    list_for_each(sp, &list->services) {
        eit_pf_service *s = list_entry(sp, eit_pf_service, link);
        if (s->port != port->port)
            continue;
        list_for_each_safe(pos, tmp, &s->entries) {
            eit_pf_section *e = list_entry(pos, eit_pf_section, service_link);
            // An entry whose end equals now is already over.
            if (e->end <= now) {
                list_del(&e->service_link);
                eit_pf_section_free(e);
                freed = true;
            }
        }
    }
    if (freed)
        port->changed = 1;
}

void eit_pf_port_add_pair(eit_pf_list *list, eit_pf_service *service, eit_pf_section *present,
                          eit_pf_section *following)
{
    eit_pf_port *p = find_port(list, service->port);
    // The record is made again when the port was cleared before.
    if (!p)
        p = eit_pf_add_port(list, service->port, service->ts_path);
    // Present goes first and following second: xml2ts_eit_write_pf_ts derives section number and
    // running status from position.
    list_add_tail(&present->port_link, &p->pf_list);
    list_add_tail(&following->port_link, &p->pf_list);
    p->changed = 1;
}

void xml2ts_eit_select_present_following(eit_pf_list *list, eit_pf_service *service)
{
    int64_t now = xml2ts_eit_now();
    eit_pf_section *present = nullptr, *following = nullptr;
    list_for_each(pos, &service->entries) {
        eit_pf_section *e = list_entry(pos, eit_pf_section, service_link);
        // Present is the running entry with the latest start; following is the future entry with
        // the earliest start. At now 100, [50,150), [90,200), [300,400) and [250,300) give present
        // [90,200) and following [250,300).
        if (e->start <= now && now < e->end) {
            if (!present || e->start >= present->start)
                present = e;
        } else if (e->start > now) {
            if (!following || e->start <= following->start)
                following = e;
        }
    }
    auto placeholder = [&](int64_t start, int64_t end) {
        eit_pf_section *e = gen_empty_eit_section(service->table_id, service->original_network_id,
                                                  service->transport_stream_id, service->service_id);
        e->port = service->port;
        set_empty_times(e, start, end);
        return e;
    };
    // A placeholder following starts one second after present ends; a placeholder present runs
    // until one second before following starts. Both run to EIT_PF_TIME_MAX when neither exists.
    if (present && !following)
        following = placeholder(present->end + 1, EIT_PF_TIME_MAX);
    else if (!present && following)
        present = placeholder(now, following->start - 1);
    else if (!present && !following) {
        present = placeholder(now, EIT_PF_TIME_MAX);
        following = placeholder(now, EIT_PF_TIME_MAX);
    }
    for (eit_pf_section *e : {present, following})
        debug_print("----eit  section id:%d table id:0x%x event id:%d strat time:%" PRId64 " end time:%" PRId64
                    " section_length:%d\n",
                    e->port, e->table_id, e->event_id, e->start, e->end, e->section_length);
    eit_pf_port_add_pair(list, service, present, following);
}

void xml2ts_eit_update_present_following(eit_pf_list *list)
{
    if (!list)
        return;
    // Every port is cleared before any service chooses, so each port's p/f list is rebuilt whole
    // on each call.
    list_for_each(pos, &list->ports)
        eit_pf_port_drop_expired(list, list_entry(pos, eit_pf_port, link));
    list_for_each(pos, &list->services)
        xml2ts_eit_select_present_following(list, list_entry(pos, eit_pf_service, link));
}

int xml2ts_eit_check_update(eit_pf_list *list)
{
    if (!list)
        return 0;
    int64_t now = xml2ts_eit_now();
    int result = 0;
    // Reports 1 when a port got new data or a chosen entry has ended. The early return leaves
    // later ports' new_data set for the next call.
    list_for_each(pos, &list->ports) {
        eit_pf_port *p = list_entry(pos, eit_pf_port, link);
        if (p->new_data) {
            p->new_data = 0;
            result = 1;
        }
        list_for_each(ep, &p->pf_list) {
            eit_pf_section *e = list_entry(ep, eit_pf_section, port_link);
            if (now > e->end) {
                printf("Event over id:%d table id:0x%x service id:%d event id:%d \n", p->port, e->table_id,
                       e->service_id, e->event_id);
                return 1;
            }
        }
    }
    return result;
}

void eit_pf_list_set_next_times(eit_pf_list *list)
{
    if (!list)
        return;
    int64_t now = xml2ts_eit_now();
    // EIT_PF_TIME_MAX remains when no chosen entry starts or ends after now.
    list->next_start = EIT_PF_TIME_MAX;
    list->next_end = EIT_PF_TIME_MAX;
    list_for_each(pos, &list->ports) {
        eit_pf_port *p = list_entry(pos, eit_pf_port, link);
        list_for_each(ep, &p->pf_list) {
            eit_pf_section *e = list_entry(ep, eit_pf_section, port_link);
            if (e->start > now && e->start < list->next_start)
                list->next_start = e->start;
            if (e->end > now && e->end < list->next_end)
                list->next_end = e->end;
        }
    }
}

int eit_pf_list_time_reached(const eit_pf_list *list)
{
    if (!list)
        return 0;
    int64_t now = xml2ts_eit_now();
    // True once the earliest upcoming start or end on any p/f list has passed.
    return now >= list->next_start || now >= list->next_end;
}

// ---- Writing -----------------------------------------------------------------------

void set_section_crc32(uint8_t *section, int len)
{
    if (!section || len < 4)
        return;
    // The CRC covers all bytes but the last four, and it is stored big-endian in those four.
    uint32_t crc = psi_crc32(section, static_cast<size_t>(len - 4));
    section[len - 4] = static_cast<uint8_t>(crc >> 24);
    section[len - 3] = static_cast<uint8_t>(crc >> 16);
    section[len - 2] = static_cast<uint8_t>(crc >> 8);
    section[len - 1] = static_cast<uint8_t>(crc);
}

void set_eit_pf_section_header(uint8_t *section, uint8_t table_id, unsigned version, int section_number)
{
    section[0] = table_id;
    // Only the top bit of byte 1 is set, so the length bits in its low nibble stay.
    section[1] = static_cast<uint8_t>(0x80 | (section[1] & 0x7F));
    // The version keeps 5 bits, so 33 is written as 1; the low bit is set on every section.
    section[5] = static_cast<uint8_t>(0xC0 | ((version & 0x1F) << 1) | 1);
    section[6] = static_cast<uint8_t>(section_number);
    section[7] = 1;
    section[12] = 0;
    section[13] = table_id;
}

void set_eit_event_running_status(uint8_t *section, int running_status)
{
    // Only the top three bits of byte 24 change; callers use this only on sections of at least 30
    // bytes (14 header, 12 event, 4 CRC).
    section[24] = static_cast<uint8_t>((section[24] & 0x1F) | ((running_status & 7) << 5));
}

int xml2ts_eit_write_pf_ts(eit_pf_port *port, FILE *out)
{
    uint8_t *buf = static_cast<uint8_t *>(checking_malloc0(TS_PACK_BUF_SIZE));
    int rc = 0, k = 0;
    list_for_each(pos, &port->pf_list) {
        eit_pf_section *e = list_entry(pos, eit_pf_section, port_link);
        if (e->section_length == 0 || !e->section)
            continue;
        int len = e->section_length + 3;
        // k counts packed sections: even ones get section number 0 and running status 4, odd ones
        // get number 1 and status 1.
        set_eit_pf_section_header(e->section, e->table_id, port->version, k % 2);
        if (!e->empty && len >= 14 + 12 + 4)
            set_eit_event_running_status(e->section, k % 2 == 0 ? 4 : 1);
        set_section_crc32(e->section, len);
        int n = pack_section_to_ts(e->section, buf, len, TS_PACK_BUF_SIZE, TS_PACKET_SIZE, 0x12,
                                   static_cast<int>(port->cc & 0x0F), 0);
        // A packing failure is only logged, yet k still advances below, so the sections after it
        // swap number and status.
        if (n < 0) {
            debug_print("Gen ts from section error,EIT \n");
        } else {
            if (fwrite(buf, 1, n, out) != static_cast<size_t>(n))
                rc = -1;
            // The continuity counter advances by the number of packets written.
            port->cc += static_cast<unsigned>(n / TS_PACKET_SIZE);
        }
        ++k;
    }
    // The version rises once per written file, not once per section.
    port->version++;
    checking_free(buf);
    return rc;
}

// Rewrites one port's EIT file: p/f sections, then the port's schedule file.
static int write_port_eit_file(eit_pf_port *p)
{
    // Nothing reaches the path until commit, so on any failure the old file stays.
    ts_memfile mem;
    if (!mem.fp)
        return -1;
    int rc = xml2ts_eit_write_pf_ts(p, mem.fp);
    // The schedule sections follow, their counters continuing the port's own so that the
    // file runs without a gap on PID 0x12.
    std::string sched = std::string(p->ts_path) + ".eit";
    if (FILE *in = fopen(sched.c_str(), "rb")) {
        uint8_t chunk[7 * TS_PACKET_SIZE];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) {
            // Only whole packets that start with a sync byte get the port's counter; a trailing
            // partial packet is copied unchanged.
            for (size_t off = 0; off + TS_PACKET_SIZE <= n; off += TS_PACKET_SIZE) {
                if (chunk[off] != 0x47)
                    continue;
                chunk[off + 3] = static_cast<uint8_t>((chunk[off + 3] & 0xF0) | (p->cc & 0x0F));
                p->cc++;
            }
            if (fwrite(chunk, 1, n, mem.fp) != n)
                rc = -1;
        }
        if (ferror(in))
            rc = -1;
        fclose(in);
    }
    std::string path = port_eit_path(p->port);
    // After any earlier error the file is not replaced and the callback is not called.
    if (rc != 0 || mem.commit(path.c_str()) != 0)
        return -1;
    // The callback's return value is ignored here.
    if (g_callback)
        g_callback(path.c_str(), p->port);
    return 0;
}

int xml2ts_output_eit_ts()
{
    if (!g_list) {
        print_run();
        return -1;
    }
    xml2ts_eit_update_present_following(g_list);
    show_eit_section_list(g_list);
    show_eit_pf_list(g_list);
    int rc = 0;
    bool owned = eit_files_owned();
    list_for_each(pos, &g_list->ports) {
        eit_pf_port *p = list_entry(pos, eit_pf_port, link);
        // The vekta config file number is port plus 1. When it does not parse, out_enable keeps
        // its last value.
        std::string conf = base_path("/temp_conf/vekta_%d.xml", p->port + 1);
        if (vekta_conf_t *vc = analyze_vekta_config(conf.c_str())) {
            // Output is enabled only when eit_add_pass is 0.
            p->out_enable = vc->eit_add_pass == 0;
            free_vekta_config(vc);
        }
        // A disabled port, an unchanged one, or a scanner that owns the files leaves changed set.
        if (!p->out_enable || !p->changed || !owned)
            continue;   // a port not written now stays due
        if (write_port_eit_file(p) == 0)
            p->changed = 0;   // a failed write stays due
        else
            rc = -1;
    }
    return rc;
}

// ---- Dumps -------------------------------------------------------------------------

void show_eit_section_list(const eit_pf_list *list)
{
    // Lists every service with its stored entries, in list order.
    if (!list)
        return;
    printf("\n----------eit section list -------------------");
    list_for_each(pos, &list->services) {
        const eit_pf_service *s = list_entry(pos, eit_pf_service, link);
        printf("id:%d service id:%d\n", s->port, s->service_id);
        list_for_each(ep, &s->entries) {
            const eit_pf_section *e = list_entry(ep, eit_pf_section, service_link);
            printf("\t id:%d table id:0x%x event id:%d strat time:%" PRId64 " end time:%" PRId64
                   " section length:%d\n",
                   e->port, e->table_id, e->event_id, e->start, e->end, e->section_length);
        }
    }
}

void show_eit_pf_list(const eit_pf_list *list)
{
    if (!list)
        return;
    // now is printed beside each chosen entry so its expiry can be compared.
    int64_t now = xml2ts_eit_now();
    printf("\n----------EIT Present/Following list -------------------");
    list_for_each(pos, &list->ports) {
        const eit_pf_port *p = list_entry(pos, eit_pf_port, link);
        printf("id:%d EIT out enable is %s\n", p->port, p->out_enable ? "YES" : "NO");
        list_for_each(ep, &p->pf_list) {
            const eit_pf_section *e = list_entry(ep, eit_pf_section, port_link);
            printf("\t id:%d table id:0x%x service id:%d event id:%d now_time:%" PRId64 " strat time:%" PRId64
                   " end time:%" PRId64 "\n",
                   e->port, e->table_id, e->service_id, e->event_id, now, e->start, e->end);
            printf("\t\t is empty section:%s section length:%d\n", e->empty ? "YES" : "NO", e->section_length);
        }
    }
}
