#include "vekta/vekta.h"

#include "common/common.h"
#include "common/xmalloc.h"
#include "device/shm_state.h"
#include "vekta/prt_operation.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void vekta_now(struct timeval *tv)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}

namespace {

int64_t tv_us(const struct timeval &tv) { return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec; }

struct timeval us_tv(int64_t us) { return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)}; }

bool tv_set(const struct timeval &tv) { return tv.tv_sec != 0 || tv.tv_usec != 0; }

// A table sends once the time since its last send exceeds its period: from
// this moment on (us).
int64_t table_due_us(const vekta_table *tb)
{
    return tv_us(tb->last_send) + static_cast<int64_t>(tb->period) * 1000 + 1;
}

bool table_due(const vekta_table *tb, int64_t now_us) { return tb->period != 0 && now_us >= table_due_us(tb); }

// Whether the table's next packet waits for another table of its PID.
bool table_blocked(const vekta_handler *h, const vekta_table *tb)
{
    const vekta_pkg *p = list_entry(tb->pkgs.next, vekta_pkg, link);
    return p->first && h->busy[tb->pid_index];
}

// The earliest moment a table of h can send, into h->next_due; a table
// waiting for another of its PID follows that one. Zero when nothing is
// ever due.
void handler_next_due(vekta_handler *h)
{
    int64_t best = INT64_MAX;
    if (h->sched_num >= 0) {
        for (int i = 0; i < h->sched_num; i++)
            if (h->sched_due[i] < best && !table_blocked(h, h->sched[i]))
                best = h->sched_due[i];
    } else {
        list_for_each(pos, &h->tables) {
            const vekta_table *tb = list_entry(pos, vekta_table, link);
            if (tb->period != 0 && !table_blocked(h, tb))
                best = std::min(best, table_due_us(tb));
        }
    }
    h->next_due = best == INT64_MAX ? timeval{0, 0} : us_tv(best);
}

int64_t sched_due_of(const vekta_table *tb) { return tb->period != 0 ? table_due_us(tb) : INT64_MAX; }

// Room for the schedule of h's tables, to be filled at its first pass.
void sched_reserve(vekta_handler *h)
{
    int n = 0;
    list_for_each(pos, &h->tables)
        n++;
    if (n > h->sched_cap || !h->sched) {
        if (h->sched) {
            checking_free(h->sched);
            checking_free(h->sched_due);
        }
        h->sched = checking_new<vekta_table *>(n);
        h->sched_due = checking_new<int64_t>(n);
        h->sched_cap = n;
    }
    h->sched_num = -1;
}

void sched_fill(vekta_handler *h)
{
    int n = 0;
    list_for_each(pos, &h->tables)
        n++;
    if (n > h->sched_cap || !h->sched)
        sched_reserve(h); // only for a handler put together by hand
    h->sched_num = 0;
    list_for_each(pos, &h->tables) {
        vekta_table *tb = list_entry(pos, vekta_table, link);
        h->sched[h->sched_num] = tb;
        h->sched_due[h->sched_num++] = sched_due_of(tb);
    }
}

} // namespace

// --- Packets, tables, handlers ---------------------------------------------

vekta_pkg *new_vekta_pkg()
{
    vekta_pkg *p = checking_new<vekta_pkg>();
    list_init(&p->link);
    return p;
}

void free_vekta_pkg(vekta_pkg *pkg) { checking_free(pkg); }

vekta_table *new_vekta_table()
{
    vekta_table *tb = checking_new<vekta_table>();
    list_init(&tb->link);
    list_init(&tb->pkgs);
    // On a whole millisecond: periods are whole milliseconds, so every table
    // falls due on one and a pass serves all tables due in that millisecond.
    vekta_now(&tb->last_send);
    tb->last_send.tv_usec -= tb->last_send.tv_usec % 1000;
    return tb;
}

void free_vekta_table(vekta_table *tb)
{
    if (!tb)
        return;
    while (vekta_pkg *p = vekta_table_get_pkg(tb))
        free_vekta_pkg(p);
    checking_free(tb);
}

vekta_handler *new_vekta_handler()
{
    vekta_handler *h = checking_new<vekta_handler>();
    list_init(&h->link);
    list_init(&h->tables);
    vekta_now(&h->time);
    h->sched_num = -1;
    return h;
}

void free_vekta_handler(vekta_handler *h)
{
    if (!h)
        return;
    list_for_each_safe(pos, tmp, &h->tables) {
        list_del(pos);
        free_vekta_table(list_entry(pos, vekta_table, link));
    }
    if (h->sched) {
        checking_free(h->sched);
        checking_free(h->sched_due);
    }
    checking_free(h);
}

vekta_pkg *vekta_table_get_pkg(vekta_table *tb)
{
    if (list_empty(&tb->pkgs))
        return nullptr;
    list_head *first = tb->pkgs.next;
    list_del_init(first);
    return list_entry(first, vekta_pkg, link);
}

void vekta_table_put_pkg(vekta_table *tb, vekta_pkg *pkg) { list_add_tail(&pkg->link, &tb->pkgs); }

// --- Loading ---------------------------------------------------------------

void vekta_builtin_conf(vekta_conf_t *c)
{
    memset(c, 0, sizeof *c);
    c->pat_period = 300;
    c->cat_period = 300;
    c->pmt_period = 300;
    c->sdt_period = 300;
    c->nit_period = 5000;
    c->eit_period = 10000;
    c->bat_period = 1000;
}

namespace {

enum table_type { TT_NONE, TT_PAT, TT_CAT, TT_PMT, TT_NIT, TT_SDT, TT_BAT, TT_EIT };

struct type_rule {
    table_type type;
    bool id_ok;
};

type_rule classify(int pid, int table_id)
{
    switch (pid) {
    case 0x0000:
        return {TT_PAT, table_id == 0x00};
    case 0x0001:
        return {TT_CAT, table_id == 0x01};
    case 0x0010:
        return {TT_NIT, table_id == 0x40 || table_id == 0x41};
    case 0x0011:
        if (table_id == 0x42 || table_id == 0x46)
            return {TT_SDT, true};
        if (table_id == 0x4a)
            return {TT_BAT, true};
        return {TT_NONE, false};
    case 0x0012:
        return {TT_EIT, table_id >= 0x4e && table_id <= 0x6f};
    default:
        return {TT_PMT, table_id == 0x02};
    }
}

// Pass flag and period of a table type in the configuration.
void type_conf(const vekta_conf_t *c, table_type t, int *pass, int *period)
{
    *pass = 0;
    *period = 0;
    switch (t) {
    case TT_PAT: *pass = c->pat_pass; *period = c->pat_period; break;
    case TT_CAT: *pass = c->cat_pass; *period = c->cat_period; break;
    case TT_PMT: *pass = c->pmt_pass; *period = c->pmt_period; break;
    case TT_NIT: *pass = c->nit_pass; *period = c->nit_period; break;
    case TT_SDT: *pass = c->sdt_pass; *period = c->sdt_period; break;
    case TT_BAT: *pass = c->bat_pass; *period = c->bat_period; break;
    case TT_EIT: *pass = c->eit_pass; *period = c->eit_period; break;
    case TT_NONE: break;
    }
}

// The table_id of a packet that starts a section, or -1 when the packet
// does not locate one (no payload, or a pointer_field beyond the packet).
int section_table_id(const uint8_t *pkt)
{
    int afc = (pkt[3] >> 4) & 3;
    if (!(afc & 1))
        return -1;
    int off = 4;
    if (afc & 2)
        off += 1 + pkt[4];
    if (off >= TS_PKG_LEN)
        return -1;
    int pointer = pkt[off];
    if (off + 1 + pointer >= TS_PKG_LEN)
        return -1;
    return pkt[off + 1 + pointer];
}

} // namespace

vekta_handler *new_vekta_handler_and_load(const char *conf_path, const char *ts_path, int key)
{
    if (!ts_path)
        return nullptr;
    vekta_handler *h = new_vekta_handler();
    h->key = key;
    if (conf_path) {
        vekta_conf_t *c = analyze_vekta_config(conf_path);
        if (!c) {
            free_vekta_handler(h);
            return nullptr;
        }
        h->conf = *c;
        free_vekta_config(c);
    } else {
        vekta_builtin_conf(&h->conf);
    }
    // Writers replace the file whole, so it is read once: a file that does
    // not open fails the load and leaves the handler on air in place. Only
    // regular files of a bounded size are read (a FIFO would block, a
    // device could be endless).
    int fd = open(ts_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        debug_print("Cann't open ts file %s.\n", ts_path);
        free_vekta_handler(h);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > VEKTA_MAX_TS_BYTES) {
        debug_print("--TS server %s is not a regular file of at most %ld bytes.\n", ts_path, VEKTA_MAX_TS_BYTES);
        close(fd);
        free_vekta_handler(h);
        return nullptr;
    }
    FILE *f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        free_vekta_handler(h);
        return nullptr;
    }
    // A file that grows while it is read is taken up to its size at the open.
    long left = static_cast<long>(st.st_size);
    int packets = 0;
    // The table that currently receives each PID's packets.
    vekta_table **by_pid = checking_new<vekta_table *>(8192);
    int cur_tid = -1, last_tid = -1, tables = 0;
    uint8_t pkt[TS_PKG_LEN];
    while (left >= TS_PKG_LEN && fread(pkt, 1, TS_PKG_LEN, f) == TS_PKG_LEN) {
        left -= TS_PKG_LEN;
        if (pkt[0] != 0x47) {
            debug_print("vekta loading data should be ts package\n");
            continue;
        }
        packets++;
        int pid = ((pkt[1] & 0x1f) << 8) | pkt[2];
        if (pkt[1] & 0x40) {
            int tid = section_table_id(pkt);
            if (tid >= 0)
                cur_tid = tid;
            else
                print_alarm();
        }
        if (!by_pid[pid] || cur_tid != last_tid) {
            last_tid = cur_tid;
            if (tables >= VEKTA_MAX_TABLES) {
                print_error();
                debug_print("Error!vekta too many ts package to load for a vekta handler.max:%d\n", VEKTA_MAX_TABLES);
                break;
            }
            vekta_table *tb = new_vekta_table();
            tb->pid = pid;
            tb->table_id = cur_tid;
            tb->pkg_num = 1;
            list_add(&tb->link, &h->tables);
            by_pid[pid] = tb;
            tables++;
        }
        vekta_table *tb = by_pid[pid];
        type_rule rule = classify(pid, cur_tid);
        if (!rule.id_ok && rule.type != TT_NONE)
            print_alarm();
        int pass, period;
        type_conf(&h->conf, rule.type, &pass, &period);
        if (!pass && period > 0) {
            // Every computed period is at least 1 ms: a period of 0 would
            // silence the table (and make the PMT spread divide by zero).
            tb->period = period / tb->pkg_num;
            if (tb->period < 1)
                tb->period = 1;
            if (rule.type == TT_PMT)
                timeval_add_ms(&tb->last_send, rand() % tb->period);
        }
        tb->pkg_num++;
        if (tb->period != 0) {
            vekta_pkg *p = new_vekta_pkg();
            memcpy(p->unit.ts, pkt, TS_PKG_LEN);
            vekta_table_put_pkg(tb, p);
            tb->pid = pid;
        }
    }
    fclose(f);
    checking_free(by_pid);
    if (packets == 0) {
        // Nothing to send from this file: the tables on air stay.
        debug_print("--TS server %s holds no TS packet.\n", ts_path);
        free_vekta_handler(h);
        return nullptr;
    }

    int pids[VEKTA_MAX_PIDS];
    int npids = 0;
    list_for_each_safe(pos, tmp, &h->tables) {
        vekta_table *tb = list_entry(pos, vekta_table, link);
        if (list_empty(&tb->pkgs)) {
            list_del(pos);
            free_vekta_table(tb);
            continue;
        }
        list_entry(tb->pkgs.next, vekta_pkg, link)->first = 1;
        list_entry(tb->pkgs.prev, vekta_pkg, link)->last = 1;
        int i = 0;
        while (i < npids && pids[i] != tb->pid)
            i++;
        if (i == npids)
            pids[npids++] = tb->pid;
        tb->pid_index = i;
    }
    sched_reserve(h);
    handler_next_due(h);
    return h;
}

// --- Sending ---------------------------------------------------------------

void vekta_handler_send_pkgs(vekta_server *server, vekta_handler *h, const struct timeval *now)
{
    h->time = *now;
    if (h->sched_num < 0 || !tv_set(h->next_due))
        sched_fill(h);
    int64_t now_us = tv_us(*now);
    int64_t best = INT64_MAX;
    bool waiting = false; // a due table waits for another of its PID
    bool dropped = false;
    for (int i = 0; i < h->sched_num; i++) {
        if (h->sched_due[i] > now_us) {
            best = std::min(best, h->sched_due[i]);
            continue;
        }
        vekta_table *tb = h->sched[i];
        bool done = false;
        while (table_due(tb, now_us)) {
            // A table of this PID is between its first and last packet.
            if (table_blocked(h, tb)) {
                waiting = true;
                break;
            }
            vekta_pkg *p = list_entry(tb->pkgs.next, vekta_pkg, link);
            h->busy[tb->pid_index] = p->last ? 0 : 1;
            timeval_add_ms(&tb->last_send, tb->period);
            p = vekta_table_get_pkg(tb);
            uint8_t &cc = h->conti[tb->pid_index];
            p->unit.ts[3] = static_cast<uint8_t>((p->unit.ts[3] & 0xf0) | (cc & 0x0f));
            cc++;
            if (server && server->send)
                server->send(&p->unit, HW_PKG_LEN, h->key);
            vekta_table_put_pkg(tb, p);
            tb->send_num++;
            if (tb->once && p->last) {
                done = true;
                break;
            }
        }
        if (done) {
            // A taken-over rest of a sequence, now on air whole.
            list_del(&tb->link);
            free_vekta_table(tb);
            h->sched[i] = nullptr;
            dropped = true;
            continue;
        }
        h->sched_due[i] = sched_due_of(tb);
        best = std::min(best, h->sched_due[i]);
    }
    if (dropped) {
        int n = 0;
        for (int i = 0; i < h->sched_num; i++)
            if (h->sched[i]) {
                h->sched[n] = h->sched[i];
                h->sched_due[n++] = h->sched_due[i];
            }
        h->sched_num = n;
    }
    // A waiting table follows the one it waits for, which may have finished
    // later in this walk: look again.
    if (waiting)
        handler_next_due(h);
    else
        h->next_due = best == INT64_MAX ? timeval{0, 0} : us_tv(best);
}

namespace {

// The table's packets from its head to the end of the sequence on air, or 0
// when the table is between sequences.
int sequence_rest(const vekta_table *tb)
{
    int n = 0;
    list_for_each(pos, &tb->pkgs) {
        const vekta_pkg *p = list_entry(pos, vekta_pkg, link);
        if (n == 0 && p->first)
            return 0;
        n++;
        if (p->last)
            break;
    }
    return n;
}

// The index of pid among h's tables, -1 when none has it; *npids gets the
// number of indexes in use.
int pid_index_of(const vekta_handler *h, int pid, int *npids)
{
    int found = -1;
    *npids = 0;
    list_for_each(pos, &h->tables) {
        const vekta_table *tb = list_entry(pos, vekta_table, link);
        if (tb->pid == pid)
            found = tb->pid_index;
        *npids = std::max(*npids, tb->pid_index + 1);
    }
    return found;
}

// The k-th table (0: the first) of h in list order with this PID and table_id.
vekta_table *nth_table(vekta_handler *h, int pid, int table_id, int k)
{
    list_for_each(pos, &h->tables) {
        vekta_table *tb = list_entry(pos, vekta_table, link);
        if (!tb->once && tb->pid == pid && tb->table_id == table_id && k-- == 0)
            return tb;
    }
    return nullptr;
}

void set_due_us(vekta_table *tb, int64_t due_us)
{
    tb->last_send = us_tv(due_us - 1 - static_cast<int64_t>(tb->period) * 1000);
}

} // namespace

void vekta_handler_take_over(vekta_handler *h, vekta_handler *old, const struct timeval *now)
{
    // New tables: due at once, on the current millisecond.
    int64_t now_ms_us = tv_us(*now) / 1000 * 1000;
    list_for_each(pos, &h->tables) {
        vekta_table *tb = list_entry(pos, vekta_table, link);
        set_due_us(tb, now_ms_us);
    }
    // Counters, by PID.
    list_for_each(pos, &h->tables) {
        vekta_table *tb = list_entry(pos, vekta_table, link);
        int n;
        int i = pid_index_of(old, tb->pid, &n);
        if (i >= 0)
            h->conti[tb->pid_index] = old->conti[i];
    }
    // Send times, and the rests of the sequences on air.
    list_head rests;
    list_init(&rests);
    int npids;
    pid_index_of(h, -1, &npids); // indexes beyond these go to PIDs only the rests have
    list_for_each(pos, &old->tables) {
        vekta_table *ot = list_entry(pos, vekta_table, link);
        if (ot->period == 0 || list_empty(&ot->pkgs))
            continue;
        int rest = sequence_rest(ot);
        // The old table's next sequence would start after its rest.
        int64_t next_start = table_due_us(ot) + static_cast<int64_t>(rest) * ot->period * 1000;
        if (!ot->once) {
            int k = 0;
            list_for_each(q, &old->tables) {
                if (q == pos)
                    break;
                const vekta_table *before = list_entry(q, vekta_table, link);
                k += !before->once && before->pid == ot->pid && before->table_id == ot->table_id;
            }
            if (vekta_table *nt = nth_table(h, ot->pid, ot->table_id, k))
                set_due_us(nt, next_start);
        }
        if (rest == 0)
            continue;
        int n;
        int idx = pid_index_of(h, ot->pid, &n);
        if (idx < 0) {
            // A PID of old only: at most one of its sequences is on air.
            if (npids >= VEKTA_MAX_PIDS)
                continue; // no counter left for it: the rest is not sent
            idx = npids++;
            h->conti[idx] = old->conti[ot->pid_index];
        }
        vekta_table *tail = new_vekta_table();
        tail->pid = ot->pid;
        tail->table_id = ot->table_id;
        tail->period = ot->period;
        tail->last_send = ot->last_send;
        tail->pid_index = idx;
        tail->once = 1;
        for (int i = 0; i < rest; i++)
            vekta_table_put_pkg(tail, vekta_table_get_pkg(ot));
        h->busy[idx] = 1;
        list_add_tail(&tail->link, &rests);
    }
    // The rests go first, so a table of their PID may start in the pass
    // that ends them.
    if (!list_empty(&rests)) {
        list_head *first = rests.next, *last = rests.prev;
        first->prev = &h->tables;
        last->next = h->tables.next;
        h->tables.next->prev = last;
        h->tables.next = first;
    }
    sched_reserve(h);
    handler_next_due(h);
}

uint32_t vekta_route_word(const hw_pkg *unit, int key)
{
    uint32_t pid = static_cast<uint32_t>(((unit->ts[1] & 0x1f) << 8) | unit->ts[2]);
    if (key >= 0 && key < get_mux_port_num() && key < VEKTA_EIT_KEY_BASE)
        return hw_pkg_route(pid, static_cast<uint32_t>(key));
    if (key >= VEKTA_EIT_KEY_BASE && key < VEKTA_IP_OUT_KEY_BASE)
        return hw_pkg_route(pid, static_cast<uint32_t>(key - VEKTA_EIT_KEY_BASE));
    if (key >= VEKTA_IP_OUT_KEY_BASE)
        return hw_pkg_route(static_cast<uint32_t>(key - VEKTA_IP_OUT_KEY_BASE), HW_PKG_ROUTE_IP_PORT);
    return 0;
}

int fpga_send_pkg_to_hardware(hw_pkg *unit, int, int key)
{
    memset(unit->trailer, 0, sizeof unit->trailer);
    uint32_t route = vekta_route_word(unit, key);
    if (route == 0) {
        // A unit without a destination is not handed to the FPGA.
        debug_print("--scr_vekta Error!fpga_send_pkg_to_hardware(),unknown port:%d\n", key);
        return -1;
    }
    uint8_t *w = reinterpret_cast<uint8_t *>(&unit->trailer[1]);
    for (int i = 0; i < 4; i++)
        w[i] = static_cast<uint8_t>(route >> (8 * i));
    return fpga_send_pkg(key, unit, HW_PKG_LEN);
}

void show_vekta_handler(const vekta_handler *h)
{
    if (!h || h->key != 0 || !verbose_flag)
        return;
    debug_print("----------handler port:%d--------------\n", h->key);
    show_vekta_config(&h->conf, stdout);
    list_for_each(pos, &h->tables) {
        const vekta_table *tb = list_entry(pos, vekta_table, link);
        int n = 0;
        list_for_each(p, &tb->pkgs)
            n++;
        debug_print("table pid:%d ,pack_num:%d ,period:%d ms, send_pack_num:%d\n", tb->pid, n, tb->period,
                    tb->send_num);
    }
}

// --- Server ----------------------------------------------------------------

vekta_server *new_vekta_server()
{
    vekta_server *s = checking_new<vekta_server>();
    list_init(&s->handlers);
    s->due_dirty = 1;
    return s;
}

void free_vekta_server(vekta_server *s)
{
    if (!s)
        return;
    for (vekta_handler *&h : s->slots) {
        free_vekta_handler(h);
        h = nullptr;
    }
    vekta_server_del_all_handlers(s);
    if (s->due_index)
        checking_free(s->due_index);
    checking_free(s);
}

void vekta_server_register_sender(vekta_server *s, vekta_send_fn fn) { s->send = fn; }
void vekta_server_unregister_sender(vekta_server *s, vekta_send_fn) { s->send = nullptr; }

void vekta_server_register_work(vekta_server *s, vekta_work_fn fn, void *user)
{
    s->work = fn;
    s->work_data = user;
}

void vekta_server_unregister_work(vekta_server *s, vekta_work_fn, void *)
{
    s->work = nullptr;
    s->work_data = nullptr;
}

void vekta_server_add_handler(vekta_server *s, vekta_handler *h)
{
    list_add_tail(&h->link, &s->handlers);
    s->due_dirty = 1;
}

vekta_handler *vekta_server_find_handler(vekta_server *s, int key)
{
    list_for_each(pos, &s->handlers) {
        vekta_handler *h = list_entry(pos, vekta_handler, link);
        if (h->key == key)
            return h;
    }
    return nullptr;
}

void vekta_server_replace_handler(vekta_server *s, vekta_handler *h)
{
    vekta_handler *old = vekta_server_find_handler(s, h->key);
    if (!old) {
        vekta_server_add_handler(s, h);
        return;
    }
    vekta_handler_take_over(h, old, &s->time);
    // In the old one's place in the list, so the order of the passes stays.
    list_add(&h->link, &old->link);
    list_for_each_safe(pos, tmp, &s->handlers) {
        vekta_handler *o = list_entry(pos, vekta_handler, link);
        if (o != h && o->key == h->key) {
            list_del(pos);
            free_vekta_handler(o);
        }
    }
    s->due_dirty = 1;
}

int vekta_server_del_handler(vekta_server *s, int key)
{
    int n = 0;
    list_for_each_safe(pos, tmp, &s->handlers) {
        vekta_handler *h = list_entry(pos, vekta_handler, link);
        if (key != -1 && h->key != key)
            continue;
        list_del(pos);
        free_vekta_handler(h);
        n++;
    }
    if (n)
        s->due_dirty = 1;
    return n;
}

int vekta_server_del_all_handlers(vekta_server *s) { return vekta_server_del_handler(s, -1); }

namespace {

void earliest(struct timeval *wake, const struct timeval &t)
{
    if (tv_set(t) && timercmp(&t, wake, <))
        *wake = t;
}

void rebuild_due_index(vekta_server *s)
{
    int n = 0;
    for (vekta_handler *h : s->slots)
        n += h != nullptr;
    list_for_each(pos, &s->handlers)
        n++;
    if (s->due_index)
        checking_free(s->due_index);
    s->due_index = n ? checking_new<vekta_due>(n) : nullptr;
    s->due_num = 0;
    for (vekta_handler *h : s->slots)
        if (h)
            s->due_index[s->due_num++] = {h->next_due, h};
    list_for_each(pos, &s->handlers) {
        vekta_handler *h = list_entry(pos, vekta_handler, link);
        s->due_index[s->due_num++] = {h->next_due, h};
    }
    s->due_dirty = 0;
}

} // namespace

// The pass reads the compact index, not the handlers, so that it touches
// only the handlers that are due (O(handlers) in the index).
void vekta_server_send_due(vekta_server *s, struct timeval *wake)
{
    if (s->due_dirty)
        rebuild_due_index(s);
    *wake = s->time;
    timeval_add_ms(wake, VEKTA_LOOP_MS);
    for (int i = 0; i < s->due_num; i++) {
        vekta_due &d = s->due_index[i];
        // A handler whose earliest table is not yet due is passed over.
        if (!tv_set(d.due) || !timercmp(&s->time, &d.due, <)) {
            vekta_handler_send_pkgs(s, d.h, &s->time);
            d.due = d.h->next_due;
        }
        earliest(wake, d.due);
    }
    if (s->work)
        earliest(wake, s->work_due);
    if (timercmp(wake, &s->time, <))
        *wake = s->time;
}

void vekta_server_run(vekta_server *s, int run_time)
{
    struct timeval start;
    vekta_now(&start);
    for (;;) {
        vekta_now(&s->time);
        if (run_time != 0 && s->time.tv_sec - start.tv_sec > run_time)
            break;
        if (s->work)
            s->work(s, s->work_data);
        vekta_now(&s->time);
        struct timeval wake, now;
        vekta_server_send_due(s, &wake);
        vekta_now(&now);
        if (timercmp(&wake, &now, >)) {
            struct timespec ts = {wake.tv_sec, static_cast<long>(wake.tv_usec) * 1000};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        }
    }
}

void show_vekta_server(const vekta_server *s)
{
    list_for_each(pos, &s->handlers)
        show_vekta_handler(list_entry(pos, vekta_handler, link));
}

// --- Periodic job ----------------------------------------------------------

namespace {

// One port's reload: load the prepared TS file and take the four table
// files, then write them one per step, PRT_PAUSE_MS apart, and acknowledge
// PRT_END_PAUSE_MS after the last write.
enum reload_step { RL_IDLE, RL_LOAD, RL_WRITE_FIRST, RL_ACK = RL_WRITE_FIRST + PRT_TABLES };

struct port_reload {
    int step;
    int again; // an apply arrived while this one ran
    struct timeval due;
    prt_tables tables;
};

struct job_state {
    struct timeval last_run;
    int pending[VEKTA_MAX_PORTS];
    int initialised;
    port_reload reload[VEKTA_MAX_PORTS];
    struct timeval eit_due[VEKTA_MAX_PORTS]; // zero: no EIT reload queued
    int ip_cmd[VEKTA_IP_OUTPUTS];            // queued IP_OUT_TS_LOAD or IP_OUT_TS_DROP
    struct timeval ip_due[VEKTA_IP_OUTPUTS];
    int queued;              // actions waiting, over all of the above
    struct timeval step_at; // no load or table write before this
};
job_state g_job;

// Loads path under key and puts the new handler in place of the old ones of
// that key, carrying on from them; the old tables stay on air when the load
// fails. The new handler or null.
vekta_handler *swap_in(vekta_server *s, const char *conf, const char *path, int key)
{
    vekta_handler *h = new_vekta_handler_and_load(conf, path, key);
    if (h)
        vekta_server_replace_handler(s, h);
    return h;
}

void queue_reload(int p, const struct timeval &now)
{
    port_reload &r = g_job.reload[p];
    if (r.step != RL_IDLE) {
        r.again = 1;
        return;
    }
    r.step = RL_LOAD;
    r.due = now;
    g_job.queued++;
}

void finish_reload(int p, const struct timeval &now)
{
    port_reload &r = g_job.reload[p];
    set_vekta_apply_ack(p, 1);
    r.step = RL_IDLE;
    g_job.queued--;
    if (r.again) {
        r.again = 0;
        queue_reload(p, now);
    }
}

// One step of a port's reload; false when it only acknowledged.
bool reload_step(vekta_server *s, int p, const struct timeval &now)
{
    port_reload &r = g_job.reload[p];
    if (r.step == RL_LOAD) {
        char conf[SHM_PATH_LEN];
        snprintf(conf, sizeof conf, "%s", get_vekta_conf_path(p));
        const char *ts = get_psi_ts_path(p);
        if (g_job.initialised)
            debug_print("--TS server %d Receive HALYX2VEKTA_CMD_APPLY ,conf : %s,ts: %s\n", p, conf, ts);
        else
            debug_print("--TS server %d init,conf : %s,ts: %s\n", p, conf, ts);
        if (!file_exist(ts))
            debug_print("--TS server %d file %s is not existed!\n", p, ts);
        else
            swap_in(s, conf, ts, p);
        // The port's FPGA tables follow the apply even without a prepared TS file.
        int scrambled = get_scr_active(p) == 1;
        const char *prt = get_prt_path(p);
        if (scrambled)
            debug_print("--TS server %d Load prt file %s with scrambling.\n", p, prt);
        else
            debug_print("--TS server %d Load prt file %s without scrambling.\n", p, prt);
        if (prt_load(prt, p, scrambled, &r.tables) != 0) {
            finish_reload(p, now);
            return true;
        }
        r.step = RL_WRITE_FIRST;
        r.due = now;
        timeval_add_ms(&r.due, PRT_PAUSE_MS);
        return true;
    }
    if (r.step < RL_ACK) {
        prt_write_table(&r.tables, r.step - RL_WRITE_FIRST);
        r.step++;
        r.due = now;
        timeval_add_ms(&r.due, r.step == RL_ACK ? PRT_END_PAUSE_MS : PRT_PAUSE_MS);
        return true;
    }
    finish_reload(p, now);
    return false;
}

// True when a file was loaded (or tried).
bool reload_eit(vekta_server *s, int p)
{
    int key = VEKTA_EIT_KEY_BASE + p;
    const char *path = get_eit_ts_path(p);
    if (!file_exist(path) || get_file_size(path) <= 0) {
        vekta_server_del_handler(s, key);
        return false;
    }
    char conf[SHM_PATH_LEN];
    snprintf(conf, sizeof conf, "%s", get_vekta_conf_path(p));
    vekta_handler *h = new_vekta_handler_and_load(conf, path, key);
    if (!h) {
        debug_print("--TS server EIT  file %s is not existed.\n", path);
        return true;
    }
    debug_print("--TS server Add EIT  file %s to vekta.\n", path);
    vekta_server_replace_handler(s, h);
    return true;
}

// True when a file was loaded (or tried).
bool reload_ip_output(vekta_server *s, int o, int cmd)
{
    int key = VEKTA_IP_OUT_KEY_BASE + o;
    char path[200];
    snprintf(path, sizeof path, "/home/httpd/run/ip_out_%d.ts", o);
    if (cmd == IP_OUT_TS_DROP || !file_exist(path)) {
        vekta_server_del_handler(s, key);
        return false;
    }
    if (swap_in(s, nullptr, path, key))
        debug_print("--TS server Add ip_demux file %s to vekta.\n", path);
    return true;
}

// Reads the daemon's words and queues what they ask for.
void poll_block(const struct timeval &now)
{
    int ports = get_mux_port_num();
    if (ports > VEKTA_MAX_PORTS)
        ports = VEKTA_MAX_PORTS;
    for (int p = 0; p < ports; p++) {
        if (!g_job.pending[p])
            g_job.pending[p] = get_and_clear_psi_ts_flag(p) != 0;
        if (g_job.pending[p] || !g_job.initialised) {
            int cmd = get_and_clear_halyx2vekta_cmd(p);
            if (cmd == HALYX2VEKTA_CMD_APPLY || !g_job.initialised)
                queue_reload(p, now);
        }
        if (get_and_clear_eit_ts_flag(p) == 1 || !g_job.initialised) {
            if (!tv_set(g_job.eit_due[p]))
                g_job.queued++;
            g_job.eit_due[p] = now;
        }
    }
    for (int o = 0; o < VEKTA_IP_OUTPUTS; o++) {
        int cmd = get_and_clear_ip_out_ts_cmd(o);
        if (cmd == IP_OUT_TS_LOAD || cmd == IP_OUT_TS_DROP || !g_job.initialised) {
            // The latest command of an output wins.
            if (!g_job.ip_cmd[o])
                g_job.queued++;
            g_job.ip_cmd[o] = cmd == IP_OUT_TS_DROP ? IP_OUT_TS_DROP : IP_OUT_TS_LOAD;
            g_job.ip_due[o] = now;
            // A drop waits for the next poll: the daemon's apply of an output
            // it keeps drops it and loads it again a moment later, and the
            // load then replaces the tables on air instead of following their
            // removal.
            if (g_job.ip_cmd[o] == IP_OUT_TS_DROP)
                timeval_add_ms(&g_job.ip_due[o], VEKTA_POLL_MS + VEKTA_STEP_MS);
        }
    }
    g_job.initialised = 1;
}

// Carries out the queued action that fell due first. Actions that find no
// file to load are done on the way; one that loads a file or writes a
// table ends the call, and the next such waits VEKTA_STEP_MS, so the loads
// of many ports spread their tables' phases apart. Sets *next to when the
// job wants to run again (zero: nothing queued).
void run_steps(vekta_server *s, const struct timeval &now, struct timeval *next)
{
    *next = {0, 0};
    while (g_job.queued > 0) {
        enum { RELOAD, EIT, IP } kind = RELOAD;
        int which = -1;
        struct timeval best = {0, 0};
        auto consider = [&](const struct timeval &due, decltype(kind) k, int i) {
            if (which < 0 || timercmp(&due, &best, <)) {
                kind = k;
                which = i;
                best = due;
            }
        };
        for (int p = 0; p < VEKTA_MAX_PORTS; p++) {
            if (g_job.reload[p].step != RL_IDLE)
                consider(g_job.reload[p].due, RELOAD, p);
            if (tv_set(g_job.eit_due[p]))
                consider(g_job.eit_due[p], EIT, p);
        }
        for (int o = 0; o < VEKTA_IP_OUTPUTS; o++)
            if (g_job.ip_cmd[o])
                consider(g_job.ip_due[o], IP, o);
        if (which < 0) {
            g_job.queued = 0; // cannot happen: every queued action is listed above
            return;
        }
        if (timercmp(&g_job.step_at, &best, >))
            best = g_job.step_at;
        if (timercmp(&best, &now, >)) {
            *next = best;
            return;
        }
        bool work = false;
        switch (kind) {
        case RELOAD: work = reload_step(s, which, now); break;
        case EIT:
            g_job.eit_due[which] = {0, 0};
            g_job.queued--;
            work = reload_eit(s, which);
            break;
        case IP: {
            int cmd = g_job.ip_cmd[which];
            g_job.ip_cmd[which] = 0;
            g_job.queued--;
            work = reload_ip_output(s, which, cmd);
            break;
        }
        }
        if (work) {
            g_job.step_at = now;
            timeval_add_ms(&g_job.step_at, VEKTA_STEP_MS);
            if (g_job.queued > 0)
                *next = g_job.step_at;
            return;
        }
    }
}

} // namespace

int check_halyx2vekta_cmd(vekta_server *s, void *)
{
    if (timeval_diff_ms(&s->time, &g_job.last_run) >= VEKTA_POLL_MS) {
        g_job.last_run = s->time;
        poll_block(s->time);
    }
    struct timeval next_poll = g_job.last_run;
    timeval_add_ms(&next_poll, VEKTA_POLL_MS);
    struct timeval next_step;
    run_steps(s, s->time, &next_step);
    s->work_due = next_poll;
    if (tv_set(next_step) && timercmp(&next_step, &next_poll, <))
        s->work_due = next_step;
    return 0;
}

int vekta_job_pending() { return g_job.queued; }

// --- Program ---------------------------------------------------------------

namespace {

void vekta_usage()
{
    printf("Format:\n");
    printf("\t vekta [-t run_time] [ -d [-c conf_file] [-f ts_file] [-p port] ]\n");
    printf("\t -t  run_time     assign run time,if time is zero,no time limit.\n");
    printf("\t -d               in debug mode.and -c -f -p should not be vacant.\n");
    printf("\t -c  conf_file    vekta config file.\n");
    printf("\t -f  ts_file      ts file.\n");
    printf("\t -p  port         port to output[0-1]\n");
    fflush(stdout);
}

} // namespace

int vekta_main(int argc, char **argv)
{
    vekta_server *s = new_vekta_server();
    verbose_on();
    const char *conf = nullptr, *ts = nullptr;
    int run_time = 0, slot = 0, debug = 0;
    int opt;
    while ((opt = getopt(argc, argv, "c:t:dhf:p:")) != -1) {
        switch (opt) {
        case 'c': conf = optarg; break;
        case 'f': ts = optarg; break;
        case 'd': debug = 1; break;
        case 't': run_time = static_cast<int>(strtol(optarg, nullptr, 0)); break;
        case 'p': slot = static_cast<int>(strtol(optarg, nullptr, 0)); break;
        default:
            vekta_usage();
            free_vekta_server(s);
            return 255;
        }
    }
    // The server holds 16 debug slots; a slot beyond them is refused.
    if (slot < 0 || slot >= VEKTA_SLOTS) {
        vekta_usage();
        free_vekta_server(s);
        return 255;
    }
    s->debug = debug;
    if (open_default_fpga_dev() == 0)
        vekta_server_register_sender(s, fpga_send_pkg_to_hardware);
    int attached = 0;
    if (debug && conf && ts) {
        s->slots[slot] = new_vekta_handler_and_load(conf, ts, slot);
    } else if (debug || conf || ts) {
        vekta_usage();
        free_vekta_server(s);
        if (fpga_dev_is_open())
            close_fpga_dev();
        return 0;
    } else {
        attached = attach_shm() == 0;
        vekta_server_register_work(s, check_halyx2vekta_cmd, nullptr);
    }
    vekta_server_run(s, run_time);
    show_vekta_server(s);
    free_vekta_server(s);
    if (attached)
        detach_shm();
    if (fpga_dev_is_open())
        close_fpga_dev();
    return 0;
}
