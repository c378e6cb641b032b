// A small daemon for the agent's system tests: the server library's event
// loop with the SNMP agent's watcher on it, a state block, the in-process
// FPGA model, and a second watcher on standard input that takes one command
// per line and answers one line:
//
//   event E CODE [TEXT]     SNMP_event_notify(E, TEXT or null, CODE)
//   check                   SNMP_agent_check_events()
//   load PATH               SNMP_agent_load_config(PATH)
//   emu ARG...              a control command of the FPGA model (set-word ...)
//   shm NAME [I [J]] VALUE  features, asi_in, ports, scr_open P J, ecmg P J, emmg P
//   quit
//
// Usage: snmp_test_daemon [CONFIG]; prints "ready" once the agent listens.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "device/shm_state.h"
#include "emu/emu_inproc.h"
#include "emu/emu_model.h"
#include "server/halyx_handler.h"
#include "snmp/SNMP_agent.h"

namespace {

emu_model *model;
std::string pending;

int shm_command(const std::vector<std::string> &w)
{
    std::vector<int> n;
    for (size_t i = 2; i < w.size(); i++)
        n.push_back(atoi(w[i].c_str()));
    const std::string &name = w.size() > 1 ? w[1] : "";
    if (name == "features" && n.size() == 1)
        return set_feature_flags(n[0]);
    if (name == "asi_in" && n.size() == 1)
        return set_asi_in_num(n[0]);
    if (name == "ports" && n.size() == 1)
        return set_mux_port_num(n[0]);
    if (name == "scr_open" && n.size() == 3)
        return set_scr_channel_open(n[0], n[1], n[2]);
    if (name == "ecmg" && n.size() == 3)
        return set_ECMG_state(n[0], n[1], n[2]);
    if (name == "emmg" && n.size() == 2)
        return set_EMMG_connected(n[0], n[1]);
    return -1;
}

std::string run_command(halyx_handler *ctx, const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;)
        w.push_back(s);
    if (w.empty())
        return "empty";
    if (w[0] == "event" && w.size() >= 3) {
        std::istringstream words(line);
        std::string skip, text;
        words >> skip >> skip >> skip;
        std::getline(words, text);
        if (!text.empty() && text[0] == ' ')
            text.erase(0, 1);
        int r = SNMP_event_notify(atoi(w[1].c_str()), text.empty() ? nullptr : text.c_str(), atoi(w[2].c_str()));
        return "notify " + std::to_string(r);
    }
    if (w[0] == "check")
        return "check " + std::to_string(SNMP_agent_check_events());
    if (w[0] == "load" && w.size() == 2)
        return "load " + std::to_string(SNMP_agent_load_config(w[1].c_str()));
    if (w[0] == "emu") {
        std::string out;
        int r = emu_model_ctl(model, std::vector<std::string>(w.begin() + 1, w.end()), &out);
        return "emu " + std::to_string(r);
    }
    if (w[0] == "shm")
        return "shm " + std::to_string(shm_command(w));
    if (w[0] == "quit") {
        set_exit_flag(ctx, 1);
        return "bye";
    }
    return "unknown";
}

int on_stdin(halyx_handler *ctx, halyx_fd_watch *)
{
    char buf[4096];
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
        set_exit_flag(ctx, 1);
        return -1;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        printf("%s\n", run_command(ctx, line).c_str());
        fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (create_shm() < 0 || attach_shm() != 0) {
        fprintf(stderr, "no state block\n");
        return 1;
    }
    set_asi_in_num(8);
    set_mux_port_num(2);
    model = emu_model_new();
    emu_inproc_open(model);

    halyx_handler *ctx = halyx_handler_new();
    if (SNMP_agent_init(ctx) != 0) {
        fprintf(stderr, "agent does not listen\n");
        return 1;
    }
    if (argc > 1)
        SNMP_agent_load_config(argv[1]);
    halyx_fd_watch input = {};
    input.name = "stdin";
    input.callback = on_stdin;
    input.fd = 0;
    halyx_fd_watch_register(ctx, &input);
    printf("ready\n");
    fflush(stdout);
    halyx_main_loop(ctx);
    SNMP_agent_close();
    free_halyx_handler(ctx);
    emu_model_free(model);
    detach_shm();
    delete_shm();
    return 0;
}
