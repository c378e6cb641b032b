#include "halyx/conf_stage.h"

#include "common/common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool plain_name(const char *name) { return name && *name && !strchr(name, '/') && strcmp(name, ".") && strcmp(name, ".."); }

// A new temporary file in the stage's directory, with the final mode.
int stage_temp(conf_stage *st, const char *name, std::string *tmp)
{
    if (!plain_name(name))
        return -1;
    *tmp = st->dir + "/." + name + ".XXXXXX";
    int fd = mkostemp(tmp->data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fchmod(fd, conf_file_mode(name)) != 0) {
        close(fd);
        unlink(tmp->c_str());
        return -1;
    }
    return fd;
}

// Closes a staged file and records it; unlinks it when anything failed.
int stage_finish(conf_stage *st, const char *name, int fd, const std::string &tmp, bool ok)
{
    if (ok && fsync(fd) != 0)
        ok = false;
    if (close(fd) != 0)
        ok = false;
    if (!ok) {
        unlink(tmp.c_str());
        return -1;
    }
    for (auto &f : st->files) {
        if (f.first == name) {
            unlink(f.second.c_str());
            f.second = tmp;
            return 0;
        }
    }
    st->files.emplace_back(name, tmp);
    return 0;
}

} // namespace

mode_t conf_file_mode(const char *name)
{
    if (!name)
        return 0600;
    const char *base = strrchr(name, '/');
    base = base ? base + 1 : name;
    if (strncmp(base, "out_MUX_SCR_prog_config_", 24) == 0 || strncmp(base, "SNMP_", 5) == 0 ||
        strcmp(base, "config_backup.tar.gz") == 0)
        return 0600;
    return 0644;
}

void conf_stage_init(conf_stage *st, const char *dir)
{
    st->dir = dir ? dir : "";
    st->files.clear();
}

int conf_stage_add_data(conf_stage *st, const char *name, const void *data, size_t len)
{
    std::string tmp;
    int fd = stage_temp(st, name, &tmp);
    if (fd < 0)
        return -1;
    return stage_finish(st, name, fd, tmp, write_exact(fd, data, len));
}

int conf_stage_add_fd(conf_stage *st, const char *name, int src)
{
    if (src < 0 || lseek(src, 0, SEEK_SET) < 0)
        return -1;
    std::string tmp;
    int fd = stage_temp(st, name, &tmp);
    if (fd < 0)
        return -1;
    bool ok = true;
    char buf[8192];
    for (;;) {
        ssize_t n = read(src, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        if (!write_exact(fd, buf, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    return stage_finish(st, name, fd, tmp, ok);
}

int conf_stage_add_dir(conf_stage *st, const char *src_dir, bool (*skip)(const char *name))
{
    DIR *d = opendir(src_dir);
    if (!d)
        return -1;
    int result = 0;
    while (struct dirent *e = readdir(d)) {
        if (!plain_name(e->d_name) || (skip && skip(e->d_name)))
            continue;
        struct stat st_;
        if (fstatat(dirfd(d), e->d_name, &st_, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st_.st_mode))
            continue;
        int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 || conf_stage_add_fd(st, e->d_name, fd) != 0)
            result = -1;
        if (fd >= 0)
            close(fd);
        if (result != 0)
            break;
    }
    closedir(d);
    return result;
}

int conf_stage_commit(conf_stage *st, bool (*remove_old)(const char *name))
{
    int result = 0;
    std::set<std::string> names;
    for (auto &f : st->files) {
        std::string target = st->dir + "/" + f.first;
        if (rename(f.second.c_str(), target.c_str()) != 0) {
            unlink(f.second.c_str());
            result = -1;
        }
        names.insert(f.first);
    }
    st->files.clear();
    if (!remove_old)
        return result;
    DIR *d = opendir(st->dir.c_str());
    if (!d)
        return result;
    while (struct dirent *e = readdir(d)) {
        if (!plain_name(e->d_name) || e->d_name[0] == '.' || names.count(e->d_name) || !remove_old(e->d_name))
            continue;
        struct stat s;
        if (fstatat(dirfd(d), e->d_name, &s, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(s.st_mode))
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
    return result;
}

void conf_stage_abort(conf_stage *st)
{
    for (auto &f : st->files)
        unlink(f.second.c_str());
    st->files.clear();
}
