// Does inside the sandbox what the device's programs do to the host: binds
// the command port, writes under /home/httpd, creates a SysV segment and,
// only when it is provably in a PID namespace of its own, reboots.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/reboot.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static int fail(const char *what)
{
    perror(what);
    return 1;
}

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "reboot") == 0) {
        // The host's PID namespace inode comes from outside; refuse unless ours differs.
        const char *host_ns = getenv("HOST_PID_NS");
        struct stat st;
        if (!host_ns || stat("/proc/self/ns/pid", &st) != 0 || strtoull(host_ns, nullptr, 10) == st.st_ino)
            return fail("not in a PID namespace of its own");
        sync();
        reboot(RB_AUTOBOOT);
        return fail("reboot");
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1234);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 1) != 0)
        return fail("bind 1234");
    FILE *f = fopen("/home/httpd/run/x", "w");
    if (!f || fputs("inside\n", f) < 0 || fclose(f) != 0)
        return fail("/home/httpd/run/x");
    int id = shmget(0x48585342, 4096, IPC_CREAT | 0600);
    if (id < 0)
        return fail("shmget");
    printf("ok %d\n", id);
    return 0;
}
