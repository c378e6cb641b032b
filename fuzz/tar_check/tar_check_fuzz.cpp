// Unpacks arbitrary bytes as an uncompressed tar stream into a fresh
// directory under /dev/shm, then checks that nothing appeared outside it
// and that it holds only regular files and directories.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/common.h"
#include "halyx/tar_check.h"

namespace {

// top/l1/l2/out: a member escaping by up to three levels lands in a
// directory that should hold only the next level. (The cwd stays: libFuzzer
// resolves relative corpus and artifact paths against it.)
std::string g_top, g_out;

int any_member(const char *, void *) { return 1; }

const tar_policy g_policy = {any_member, any_member, nullptr, 1 << 20, 4 << 20, 256, 1, nullptr};

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void remove_tree(const std::string &path) { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

void remove_top() { remove_tree(g_top); }

// libFuzzer's crash handler runs no exit handlers: clean up before it.
void fail(const char *what, const char *path)
{
    fprintf(stderr, "tar_check_fuzz: %s: %s\n", what, path);
    remove_top();
    abort();
}

// The directory holds the one entry expected, or nothing.
void only_entry(const std::string &dir, const char *expected)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        fail("cannot list", dir.c_str());
    while (dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || !strcmp(e->d_name, expected))
            continue;
        fail("created outside the destination", (dir + "/" + e->d_name).c_str());
    }
    closedir(d);
}

long long g_regular, g_bytes;

int check_entry(const char *path, const struct stat *st, int flag, struct FTW *)
{
    if (flag == FTW_NS || flag == FTW_DNR)
        fail("cannot read", path);
    if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode))
        fail("neither a regular file nor a directory", path);
    if (st->st_mode & 07000)
        fail("setuid, setgid or sticky bit", path);
    if (S_ISREG(st->st_mode)) {
        g_regular++;
        g_bytes += st->st_size;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char top[] = "/dev/shm/tar_check_fuzz.XXXXXX";
    if (!mkdtemp(top))
        abort();
    g_top = top;
    atexit(remove_top);
    if (mkdir((g_top + "/l1").c_str(), 0700) != 0 || mkdir((g_top + "/l1/l2").c_str(), 0700) != 0)
        fail("cannot make", g_top.c_str());
    g_out = g_top + "/l1/l2/out";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfd_create("tar_check_fuzz", MFD_CLOEXEC);
    if (fd < 0 || !write_exact(fd, data, size) || lseek(fd, 0, SEEK_SET) != 0)
        abort();
    if (mkdir(g_out.c_str(), 0700) != 0)
        fail("cannot make", g_out.c_str());
    int files = -1;
    int r = tar_check_extract_tar(fd, g_out.c_str(), &g_policy, &files);
    close(fd);

    only_entry(g_top, "l1");
    only_entry(g_top + "/l1", "l2");
    only_entry(g_top + "/l1/l2", "out");
    g_regular = g_bytes = 0;
    nftw(g_out.c_str(), check_entry, 16, FTW_PHYS);
    if (g_bytes > g_policy.max_total)
        fail("more bytes than the cap", g_out.c_str());
    if (r == 0 && files != g_regular)
        fail("file count differs from what was written", g_out.c_str());
    remove_tree(g_out);
    return 0;
}
