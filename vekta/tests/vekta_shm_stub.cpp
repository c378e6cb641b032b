// Plays the daemon's side of the device-state block for vekta's tests and
// benchmark, one command after another:
//   create PORTS             create and attach the block as halyx does, set mux_port_num
//   set FIELD INDEX VALUE    psi_ts_flag eit_ts_flag halyx2vekta_cmd ip_out_ts_cmd scr_active vekta_apply_ack
//   path FIELD INDEX TEXT    vekta_conf_path psi_ts_path eit_ts_path prt_path
//   take FIELD INDEX         print a one-shot word as it is taken (vekta_apply_ack, halyx2vekta_cmd ...)
//   wait-ack INDEX MS        wait up to MS for vekta_apply_ack[INDEX]; print it
//   now                      print the monotonic clock in microseconds
#include "device/shm_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

struct word_field {
    const char *name;
    int (*set)(int, int);
    int (*take)(int);
};

const word_field k_words[] = {
    {"psi_ts_flag", set_psi_ts_flag, get_and_clear_psi_ts_flag},
    {"eit_ts_flag", set_eit_ts_flag, get_and_clear_eit_ts_flag},
    {"halyx2vekta_cmd", set_halyx2vekta_cmd, get_and_clear_halyx2vekta_cmd},
    {"ip_out_ts_cmd", set_ip_out_ts_cmd, get_and_clear_ip_out_ts_cmd},
    {"vekta_apply_ack", set_vekta_apply_ack, get_and_clear_vekta_apply_ack},
    {"scr_active", set_scr_active, nullptr},
};

struct path_field {
    const char *name;
    int (*set)(int, const char *);
};

const path_field k_paths[] = {
    {"vekta_conf_path", set_vekta_conf_path},
    {"psi_ts_path", set_psi_ts_path},
    {"eit_ts_path", set_eit_ts_path},
    {"prt_path", set_prt_path},
};

const word_field *find_word(const char *name)
{
    for (const word_field &w : k_words)
        if (strcmp(w.name, name) == 0)
            return &w;
    return nullptr;
}

long long now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

int fail(const char *what)
{
    fprintf(stderr, "vekta_shm_stub: %s\n", what);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    bool attached = false;
    auto need_attach = [&] {
        if (!attached)
            attached = attach_shm() == 0;
        return attached;
    };
    for (int i = 1; i < argc;) {
        std::string cmd = argv[i];
        auto arg = [&](int k) -> const char * { return i + k < argc ? argv[i + k] : nullptr; };
        if (cmd == "create" && arg(1)) {
            unlink(SHM_ID_FILE);
            if (create_shm() < 0 || attach_shm() != 0)
                return fail("cannot create the block");
            attached = true;
            set_mux_port_num(atoi(arg(1)));
            i += 2;
        } else if (cmd == "set" && arg(3)) {
            const word_field *w = find_word(arg(1));
            if (!w || !need_attach() || w->set(atoi(arg(2)), atoi(arg(3))) != 0)
                return fail("set failed");
            i += 4;
        } else if (cmd == "path" && arg(3)) {
            const path_field *f = nullptr;
            for (const path_field &p : k_paths)
                if (strcmp(p.name, arg(1)) == 0)
                    f = &p;
            if (!f || !need_attach() || f->set(atoi(arg(2)), arg(3)) != 0)
                return fail("path failed");
            i += 4;
        } else if (cmd == "take" && arg(2)) {
            const word_field *w = find_word(arg(1));
            if (!w || !w->take || !need_attach())
                return fail("take failed");
            printf("%d\n", w->take(atoi(arg(2))));
            i += 3;
        } else if (cmd == "wait-ack" && arg(2)) {
            if (!need_attach())
                return fail("not attached");
            int v = 0;
            for (int waited = 0; waited <= atoi(arg(2)) && !v; waited += 10) {
                v = get_and_clear_vekta_apply_ack(atoi(arg(1)));
                if (!v)
                    usleep(10000);
            }
            printf("%d\n", v);
            i += 3;
        } else if (cmd == "now") {
            printf("%lld\n", now_us());
            i += 1;
        } else {
            return fail(("bad command " + cmd).c_str());
        }
    }
    fflush(stdout);
    if (attached)
        detach_shm();
    return 0;
}
