/*
 * Finds processes by scanning /proc. Each entry whose whole name is a positive number other than
 * this process's PID has its comm file read, the newline cut off, and the name compared exactly.
 * Only processes that kill accepts are counted.
 */
#include "halyx/halyx_exec.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

int signal_by_name(const char *name, int sig)
{
    if (!name || !*name)
        return 0;
    DIR *d = opendir("/proc");
    if (!d)
        return 0;
    int count = 0;
    pid_t self = getpid();
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // strtol must consume the whole name, so entries such as "self" or "sys" are skipped.
        if (pid <= 0 || *end || pid == self)
            continue;
        std::string path = std::string("/proc/") + e->d_name + "/comm";
        FILE *f = fopen(path.c_str(), "r");
        if (!f)
            continue;
        char comm[64] = "";
        bool got = fgets(comm, sizeof comm, f) != nullptr;
        fclose(f);
        if (!got)
            continue;
        comm[strcspn(comm, "\n")] = 0;
        if (strcmp(comm, name) == 0 && kill(static_cast<pid_t>(pid), sig) == 0)
            count++;
    }
    closedir(d);
    return count;
}
