// fpga_emu --socket PATH [--capture DIR] [--hw-info WORD]
//          [--asi-in N=FILE[:loop][:rate=BITS_PER_S]]... [--ip-in N=FILE[:loop][:rate=BITS_PER_S]]...
#include "emu/emu_model.h"
#include "emu/emu_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Set only by on_signal and handed to emu_server_run, whose loop checks it each time poll returns
// or times out, so SIGTERM or SIGINT ends serving and the socket file is removed on the way out.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Exit status 2 marks bad arguments; main returns it unchanged, and 1 for failures of the model or
// the server.
int usage()
{
    fprintf(stderr, "usage: fpga_emu --socket PATH [--capture DIR] [--hw-info WORD]\n"
                    "                [--asi-in N=FILE[:loop][:rate=BITS_PER_S]]... "
                    "[--ip-in N=FILE[:loop][:rate=BITS_PER_S]]...\n");
    return 2;
}

bool add_input(emu_model *m, bool ip, const char *text)
{
    // N must be all the digits before the first '=': strtol has to stop exactly there, so "x=f",
    // "=f" and "3x=f" are refused; N's range and the FILE options after '=' are left to
    // emu_model_add_input.
    const char *eq = strchr(text, '=');
    char *end = nullptr;
    long n = strtol(text, &end, 10);
    if (!eq || end != eq || end == text) {
        fprintf(stderr, "fpga_emu: expected N=FILE, got %s\n", text);
        return false;
    }
    std::string err;
    if (emu_model_add_input(m, ip, static_cast<int>(n), eq + 1, &err) != 0) {
        fprintf(stderr, "fpga_emu: %s\n", err.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const char *socket_path = nullptr;
    emu_model *m = emu_model_new();
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Every option takes a value, so an option in last place is a usage error; a repeated
        // option is applied again, the last --socket winning.
        if (i + 1 >= argc)
            return usage();
        const char *v = argv[++i];
        std::string err;
        if (a == "--socket") {
            socket_path = v;
        } else if (a == "--capture") {
            if (emu_model_set_capture(m, v, &err) != 0) {
                fprintf(stderr, "fpga_emu: %s\n", err.c_str());
                return 1;
            }
        } else if (a == "--hw-info") {
            char *end = nullptr;
            unsigned long w = strtoul(v, &end, 0);
            // Base 0 accepts a 0x prefix; trailing text, an empty value and anything above 32 bits
            // are refused.
            if (*end || end == v || w > 0xffffffffUL)
                return usage();
            emu_model_set_hw_info(m, static_cast<uint32_t>(w));
        } else if (a == "--asi-in" || a == "--ip-in") {
            if (!add_input(m, a == "--ip-in", v))
                return 1;
        } else {
            return usage();
        }
    }
    if (!socket_path)
        return usage();
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int r = emu_server_run(m, socket_path, &g_stop);
    emu_model_free(m);
    return r == 0 ? 0 : 1;
}
