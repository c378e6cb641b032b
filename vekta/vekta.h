// The table server: prepared TS files loaded into handlers, one table per
// run of sections of one PID and table_id, each table's packets spread over
// its period and handed to the FPGA as 204-byte units; a periodic job that
// takes the daemon's reload commands from the device-state block.
//
// All times are taken from the monotonic clock, so a change of the time of
// day neither stalls nor bursts the output. The loop sleeps until the
// earliest due table (at most one pass), and the job's reloads advance one
// step per pass, so a reload never holds up the other outputs. A handler
// loaded in place of the one of its key carries on from it: continuity
// counters, send times and the section on air, so a reload is hitless.
#pragma once

#include "config/parse_vekta_config.h"
#include "device/fpga_dev.h"
#include "device/list.h"

#include <cstdint>
#include <sys/time.h>

#define VEKTA_SLOTS 16
#define VEKTA_MAX_TABLES 200
#define VEKTA_MAX_PIDS 200
#define VEKTA_LOOP_MS 10 // the longest wait between two passes
#define VEKTA_POLL_MS 500
#define VEKTA_STEP_MS 1 // between two loads or table writes of the job
#define VEKTA_EIT_KEY_BASE 256
#define VEKTA_IP_OUT_KEY_BASE 4096
#define VEKTA_IP_OUTPUTS 512
#define VEKTA_MAX_PORTS 64
// Prepared TS files above this size are refused (far above any table set).
#define VEKTA_MAX_TS_BYTES (32L * 1024 * 1024)

struct vekta_pkg {
    list_head link;
    int first;
    int last;
    hw_pkg unit;
};

struct vekta_table {
    list_head link;
    list_head pkgs;
    int period; // ms between two packets; 0: not sent
    int pid;
    struct timeval last_send; // when the previous packet fell due
    int pkg_num;
    int send_num;
    int pid_index;
    int table_id; // of its sections; -1 before the file's first section
    int once;     // the rest of a sequence taken over from a replaced handler: dropped once sent
};

struct vekta_handler {
    list_head link;
    int key;
    list_head tables; // most recently created first
    struct timeval time;
    uint8_t conti[VEKTA_MAX_PIDS];
    uint8_t busy[VEKTA_MAX_PIDS];
    vekta_conf_t conf;
    struct timeval next_due; // earliest moment one of its tables can send
    // The tables in list order beside their due times (us), so that a pass
    // reads one array and touches only the tables that are due. Refilled
    // from the tables when sched_num is -1 (after a load or a take-over) or
    // next_due was cleared (a schedule changed by hand).
    vekta_table **sched;
    int64_t *sched_due;
    int sched_num;
    int sched_cap;
};

// One handler's next due time, kept compact for the loop's pass.
struct vekta_due {
    struct timeval due;
    vekta_handler *h;
};

struct vekta_server;
typedef int (*vekta_send_fn)(hw_pkg *unit, int len, int key);
typedef int (*vekta_work_fn)(vekta_server *server, void *user);

struct vekta_server {
    struct timeval time; // of the current loop pass
    vekta_handler *slots[VEKTA_SLOTS];
    int debug;
    vekta_send_fn send;
    vekta_work_fn work;
    void *work_data;
    list_head handlers;
    struct timeval work_due; // when the job wants the next pass; zero: no wish
    // The slots' and listed handlers' due times, rebuilt after a change.
    vekta_due *due_index;
    int due_num;
    int due_dirty;
};

// The monotonic clock as a time value.
void vekta_now(struct timeval *tv);

vekta_pkg *new_vekta_pkg();
void free_vekta_pkg(vekta_pkg *pkg);
vekta_table *new_vekta_table();
void free_vekta_table(vekta_table *tb);
vekta_handler *new_vekta_handler();
void free_vekta_handler(vekta_handler *h);
vekta_pkg *vekta_table_get_pkg(vekta_table *tb);
void vekta_table_put_pkg(vekta_table *tb, vekta_pkg *pkg);

// The configuration file (null: built-in periods) and the prepared TS file
// give a handler with the key, or null.
vekta_handler *new_vekta_handler_and_load(const char *conf_path, const char *ts_path, int key);
void vekta_builtin_conf(vekta_conf_t *conf);
// Sends what is due at now, then sets h->next_due.
void vekta_handler_send_pkgs(vekta_server *server, vekta_handler *h, const struct timeval *now);
// Makes h, newly loaded, carry on from old, the handler of its key on air, at
// now: each PID's continuity counter continues from old's; a table of a PID
// and table_id that old had (the k-th such table of h takes over from the
// k-th of old) falls due when old's would have, one that is new at once; a
// sequence old was part-way through is finished by h from old's packets
// before h starts another on that PID.
void vekta_handler_take_over(vekta_handler *h, vekta_handler *old, const struct timeval *now);
int fpga_send_pkg_to_hardware(hw_pkg *unit, int len, int key);
// The routing word of a unit of this handler key, or 0 for an unknown key.
uint32_t vekta_route_word(const hw_pkg *unit, int key);
void show_vekta_handler(const vekta_handler *h);

vekta_server *new_vekta_server();
void free_vekta_server(vekta_server *s);
void vekta_server_register_sender(vekta_server *s, vekta_send_fn fn);
void vekta_server_unregister_sender(vekta_server *s, vekta_send_fn fn);
void vekta_server_register_work(vekta_server *s, vekta_work_fn fn, void *user);
void vekta_server_unregister_work(vekta_server *s, vekta_work_fn fn, void *user);
void vekta_server_add_handler(vekta_server *s, vekta_handler *h);
vekta_handler *vekta_server_find_handler(vekta_server *s, int key);
// Puts h in place of the listed handlers of its key, taking over from the
// first of them at the server's time (vekta_handler_take_over), or appends it.
void vekta_server_replace_handler(vekta_server *s, vekta_handler *h);
int vekta_server_del_handler(vekta_server *s, int key);
int vekta_server_del_all_handlers(vekta_server *s);
void vekta_server_run(vekta_server *s, int run_time);
// One pass's sending at s->time: the debug slots and the listed handlers,
// passing over those whose earliest table is not due. *wake gets the end of
// the wait after it: the earliest due handler or job wish, at most
// VEKTA_LOOP_MS later, never before s->time.
void vekta_server_send_due(vekta_server *s, struct timeval *wake);
void show_vekta_server(const vekta_server *s);
// The periodic job: polls the device-state block every VEKTA_POLL_MS and
// queues what it asks for; each call then carries out at most one step (a
// file load or one FPGA table write), the earliest due first, and no two
// such steps come closer than VEKTA_STEP_MS.
int check_halyx2vekta_cmd(vekta_server *s, void *user);
// Actions the job still has queued (a port's whole reload counts as one).
int vekta_job_pending();

int vekta_main(int argc, char **argv);
