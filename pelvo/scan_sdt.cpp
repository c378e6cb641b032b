// The service record tables of the last SDT actual and of the SDT other of the scan:
// which services are expected to carry EIT present/following and schedule, and which of
// them an EIT collection has seen. The records of the SDT other are keyed by
// original_network_id, transport_stream_id and service_id.
#include <cstring>

#include "common/common.h"
#include "pelvo/scan_psi.h"

namespace {

// One table of service records with its counters. The expected counts come from the flagged
// services added, and the done counts grow as EIT sections mark services. hit_has and hit_mark
// hold the index of the last record found by the lookup and by the mark functions.
struct sdt_records {
    int count;
    int schedule_expected;
    int pf_expected;
    int schedule_done;
    int pf_done;
    sdt_service_rec rec[SCAN_SDT_MAX_SERVICES + 1];
    uint32_t ts_key[SCAN_SDT_MAX_SERVICES + 1];   // other: original_network_id << 16 | transport_stream_id
    int last_table_id = 0x50;
    int hit_has;
    int hit_mark;
};

// g_cur selects which of the two tables every operation below works on; it starts on the actual
// table.
sdt_records g_actual, g_other;
sdt_records *g_cur = &g_actual;
// The table the operations work on.
sdt_records &cur() { return *g_cur; }

uint32_t ts_key(int original_network_id, int transport_stream_id)
{
    return static_cast<uint32_t>(original_network_id & 0xFFFF) << 16 | static_cast<uint32_t>(transport_stream_id & 0xFFFF);
}

// The record of a service; the transport stream counts in the table of the SDT other
// unless `any_ts`.
sdt_service_rec *find(int service_id, int *hit, uint32_t key = 0, bool any_ts = true)
{
    // The transport stream key is compared only in the SDT other table and only when any_ts is
    // false; otherwise service_id alone decides.
    bool keyed = g_cur == &g_other && !any_ts;
    auto is = [&](int i) {
        return static_cast<int>(cur().rec[i].service_id) == service_id && (!keyed || cur().ts_key[i] == key);
    };
    // The cached index is tried first, so repeated lookups of one service skip the scan. A record
    // found by the scan becomes the new cached index.
    if (*hit < cur().count && is(*hit))
        return &cur().rec[*hit];
    for (int i = 0; i < cur().count; ++i)
        if (is(i)) {
            *hit = i;
            return &cur().rec[i];
        }
    return nullptr;
}

// Bit k of the 32-bit schedule mask for table_id 0x50 + k, clamped to the mask.
int mask_bit(int table_id)
{
    // Examples: 0x50 gives 0, 0x5F gives 15, 0x6F gives 31, and 0x4E is clamped to 0.
    int k = table_id - 0x50;
    return k < 0 ? 0 : k > 31 ? 31 : k;
}

}  // namespace

namespace {

void clear(sdt_records &r)
{
    // memset also wipes the in-class value of last_table_id, so it is set back to 0x50 afterwards.
    memset(static_cast<void *>(&r), 0, sizeof r);
    r.last_table_id = 0x50;
}

void add(sdt_records &r, const sdt_service_rec *rec, uint32_t key)
{
    // A full table ignores the record and leaves its counts unchanged.
    if (r.count >= SCAN_SDT_MAX_SERVICES) {
        fprintf_flush(stdout, "--scan_sdt:Warn,#######service id record table is full.\n");
        return;
    }
    r.ts_key[r.count] = key;
    r.rec[r.count++] = *rec;
    if (rec->schedule_flag)
        r.schedule_expected++;
    if (rec->pf_flag)
        r.pf_expected++;
}

}  // namespace

void scan_sdt_clear_services() { clear(g_actual); }
void scan_sdt_add_service(const sdt_service_rec *rec) { add(g_actual, rec, 0); }
void scan_sdt_clear_other_services() { clear(g_other); }

void scan_sdt_add_other_service(int original_network_id, int transport_stream_id, const sdt_service_rec *rec)
{
    uint32_t key = ts_key(original_network_id, transport_stream_id);
    // The key and service_id decide duplicates together, so one service_id may appear under
    // several transport streams.
    for (int i = 0; i < g_other.count; ++i)
        if (g_other.ts_key[i] == key && g_other.rec[i].service_id == rec->service_id)
            return;   // a repeated sub-table
    add(g_other, rec, key);
}

void scan_sdt_use_other(int other) { g_cur = other ? &g_other : &g_actual; }

int scan_sdt_has_ts_service(int original_network_id, int transport_stream_id, int service_id)
{
    return find(service_id, &cur().hit_has, ts_key(original_network_id, transport_stream_id), false) != nullptr;
}

int scan_sdt_eit_table_complete(int table_id)
{
    // Table_ids up to 0x4F are present/following. A table with no expected services counts as
    // complete at once.
    return table_id <= 0x4F ? cur().pf_done == cur().pf_expected : cur().schedule_done == cur().schedule_expected;
}

int scan_sdt_no_pf_service() { return cur().pf_expected == 0; }
int scan_sdt_no_schedule_service() { return cur().schedule_expected == 0; }
int scan_sdt_has_service(int service_id) { return find(service_id, &cur().hit_has) != nullptr; }
int scan_sdt_service_count() { return cur().count; }

void recalculate_schedule_eit_table_num(int table_id)
{
    if (table_id < 0x50) {
        print_error();
        return;
    }
    // At 0x50, schedule_expected stays the count of all schedule services from add. From 0x51 on,
    // only services whose mask lacks the table's bit count. For example, a service whose first
    // section gave last_table_id 0x50 has every other bit set and drops out.
    if (table_id == 0x50)
        return;
    // Only the services that carry a schedule are expected.
    uint32_t bit = 1u << mask_bit(table_id);
    int n = 0;
    for (int i = 0; i < cur().count; ++i)
        if (cur().rec[i].schedule_flag && !(cur().rec[i].schedule_mask & bit))
            n++;
    cur().schedule_expected = n;
}

void scan_sdt_update_last_table_id(int table_id)
{
    // The value only rises and ignores 0x70 and above.
    if (table_id > cur().last_table_id && table_id < 0x70)
        cur().last_table_id = table_id;
}

int scan_sdt_get_last_table_id() { return cur().last_table_id; }
void scan_sdt_reset_last_table_id() { cur().last_table_id = 0x50; }

void scan_sdt_mark_eit(int service_id, int section_number, int table_id, int last_table_id)
{
    // An original_network_id of -1 sets any_ts in find, so only service_id is matched.
    scan_sdt_mark_ts_eit(-1, -1, service_id, section_number, table_id, last_table_id);
}

void scan_sdt_mark_ts_eit(int original_network_id, int transport_stream_id, int service_id, int section_number,
                          int table_id, int last_table_id)
{
    (void)section_number;
    sdt_service_rec *r = find(service_id, &cur().hit_mark, ts_key(original_network_id, transport_stream_id),
                              original_network_id < 0);
    if (!r)
        return;
    if (table_id == 0x4E || table_id == 0x4F) {
        // A service counts towards pf_done once, and only when it carries pf_flag.
        if (!r->pf_done && r->pf_flag)
            cur().pf_done++;
        r->pf_done = 1;
        return;
    }
    // A service already marked in this collection, or one without schedule_flag, is not counted
    // again.
    if (table_id < 0x50 || table_id > 0x6F || r->schedule_done || !r->schedule_flag)
        return;
    int k = mask_bit(table_id);
    if (r->schedule_mask == 0) {
        // Bits 0..k and those above last_table_id are set; the ones between are awaited.
        int last = mask_bit(last_table_id);
        if (last < k)
            last = k;
        // Example: table_id 0x50 with last_table_id 0x52 gives k 0 and last 2, so low is 0x1 and
        // high is ~0x7, leaving bits 1 and 2 awaited.
        uint32_t low = k >= 31 ? 0xFFFFFFFFu : (2u << k) - 1;
        uint32_t high = last >= 31 ? 0 : ~((2u << last) - 1);
        r->schedule_mask = low | high;
        cur().schedule_done++;
        r->schedule_done = 1;
        scan_sdt_update_last_table_id(last_table_id);
        return;
    }
    // For later tables, a bit already set means this service was not expected in the table, so it
    // is not counted.
    uint32_t bit = 1u << k;
    if (r->schedule_mask & bit)
        return;
    r->schedule_mask |= bit;
    cur().schedule_done++;
    r->schedule_done = 1;
}

void scan_sdt_reset_eit_done()
{
    // The done counters are per collection, while the schedule masks survive it so later tables
    // know what is still awaited.
    cur().schedule_done = 0;
    cur().pf_done = 0;
    for (int i = 0; i < cur().count; ++i)
        cur().rec[i].pf_done = cur().rec[i].schedule_done = 0;
}

void scan_sdt_reset_schedule_mask()
{
    // This runs before a schedule loop, so masks and last_table_id from a previous loop do not
    // carry over.
    cur().last_table_id = 0x50;
    for (int i = 0; i < cur().count; ++i)
        cur().rec[i].schedule_mask = 0;
}

void show_sdt_service(int index)
{
    // An index outside the current table prints nothing.
    if (index < 0 || index >= cur().count)
        return;
    const sdt_service_rec &r = cur().rec[index];
    fprintf_flush(stdout, " service_id 0x%x\n", r.service_id);
    fprintf_flush(stdout, "present_flag:%d done:%d    schedule:%d  done:%d\n", r.pf_flag, r.pf_done, r.schedule_flag,
                  r.schedule_done);
}

void show_sdt_services()
{
    for (int i = 0; i < cur().count; ++i)
        show_sdt_service(i);
}

