// fpga_emu_ctl --socket PATH COMMAND [ARG...]: one control command to the
// emulator; its text goes to standard output. `set-table ID PORT HEXFILE`
// reads the file here ("-" for standard input) and sends its text; the FILE
// of `input N FILE[:loop][:rate=B]` is taken from this working directory.
#include "device/fpga_transport.h"
#include "emu/emu_server.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

int usage()
{
    fprintf(stderr, "usage: fpga_emu_ctl --socket PATH COMMAND [ARG...] (COMMAND help lists them)\n");
    return 2;
}

// Reads the whole file, or standard input for "-", as text; false only when the named file cannot
// be opened.
bool read_text(const std::string &path, std::string *out)
{
    std::stringstream ss;
    if (path == "-") {
        ss << std::cin.rdbuf();
    } else {
        std::ifstream f(path);
        if (!f)
            return false;
        ss << f.rdbuf();
    }
    *out = ss.str();
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // An argc of at least 4 guarantees a command word, so words[0] below exists.
    if (argc < 4 || strcmp(argv[1], "--socket") != 0)
        return usage();
    const char *path = argv[2];
    std::vector<std::string> words(argv + 3, argv + argc);
    // The file's text replaces the HEXFILE word, so the emulator receives the hex digits
    // themselves and never opens the file.
    if (words[0] == "set-table" && words.size() == 4) {
        std::string text;
        if (!read_text(words[3], &text)) {
            fprintf(stderr, "fpga_emu_ctl: cannot read %s\n", words[3].c_str());
            return 1;
        }
        words[3] = text;
    }
    // A relative FILE is made absolute against this process's working directory; the word stop is
    // sent as it is, and so is the path when getcwd fails.
    if (words[0] == "input" && words.size() == 3 && words[2] != "stop" && !words[2].empty() && words[2][0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd))
            words[2] = std::string(cwd) + "/" + words[2];
    }
    // Each word ends with a zero byte, the form serve_ctl splits on; an empty word becomes a lone
    // zero byte.
    std::string payload;
    for (const std::string &w : words) {
        payload += w;
        payload += '\0';
    }

    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path)
        return usage();
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "fpga_emu_ctl: cannot connect to %s\n", path);
        return 1;
    }
    emu_ctl_req req = {EMU_CTL_REQ_MAGIC, static_cast<uint32_t>(payload.size())};
    emu_ctl_rep rep;
    // Request header, then the words, then a reply header whose magic must match before its length
    // is used.
    if (fpga_wire_write(fd, &req, sizeof req) != 0 || fpga_wire_write(fd, payload.data(), payload.size()) != 0 ||
        fpga_wire_read(fd, &rep, sizeof rep) != 0 || rep.magic != EMU_CTL_REP_MAGIC) {
        fprintf(stderr, "fpga_emu_ctl: no answer from %s\n", path);
        close(fd);
        return 1;
    }
    std::string text(rep.len, '\0');
    if (rep.len && fpga_wire_read(fd, text.data(), rep.len) != 0) {
        close(fd);
        return 1;
    }
    close(fd);
    // A nonzero status sends the text to standard error and becomes exit status 1.
    fwrite(text.data(), 1, text.size(), rep.status ? stderr : stdout);
    return rep.status ? 1 : 0;
}
