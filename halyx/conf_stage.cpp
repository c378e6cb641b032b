/*
 * Installs a new set of configuration files into a directory in one step. Each file is written to
 * a temporary in a hidden staging directory beside the real target (parent/.base.XXXXXX), synced,
 * and renamed to its name there. conf_stage_commit carries the old directory's remaining entries
 * into the stage, mostly as hard links, and swaps the two directories with RENAME_EXCHANGE, so
 * readers see either the whole old set or the whole new one. The stage, which then holds the old
 * set, is removed. A conf_stage begins with conf_stage_init, and commit or abort leave it empty.
 */
#include "halyx/conf_stage.h"

#include "common/common.h"
#include "common/fd_owner.h"
#include "halyx/halyx_path.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Directories are carried at depths 0 to 15, counted from the old directory's own entries; one
// nested deeper makes carry, and so the commit, fail.
enum { CARRY_DEPTH_MAX = 16 };

// Rejecting empty names, slashes, "." and ".." keeps every staged name inside the staging
// directory.
bool plain_name(const char *name) { return name && *name && !strchr(name, '/') && strcmp(name, ".") && strcmp(name, ".."); }

// "." followed by six letters or digits at the end of name (mkstemp's).
bool temp_suffix(const char *name, size_t n)
{
    // For example ".a.Ab12Cd" (n 9): name[2] is '.' and the last six characters are alphanumeric,
    // so the result is true.
    if (n < 7 || name[n - 7] != '.')
        return false;
    for (size_t i = n - 6; i < n; i++)
        if (!isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

void split_dir(const std::string &dir, std::string *parent, std::string *base)
{
    std::string_view d = dir;
    // Trailing slashes go, but a lone "/" stays. "/home/httpd/conf/" gives "/home/httpd" and
    // "conf", "/conf" gives "/" and "conf", "conf" gives "." and "conf", and "/" gives an empty
    // base.
    while (d.size() > 1 && d.back() == '/')
        d.remove_suffix(1);
    size_t slash = d.rfind('/');
    std::string_view p = slash == std::string_view::npos ? std::string_view(".")
                         : slash == 0                    ? d.substr(0, 1)
                                                         : d.substr(0, slash);
    std::string_view b = slash == std::string_view::npos ? d : d.substr(slash + 1);
    parent->assign(p.data(), p.size());
    base->assign(b.data(), b.size());
}

// The directory itself, where the path leads through links (a board may
// keep the configuration elsewhere and link it here): the stage goes beside
// it and the link stays.
std::string real_dir(const std::string &dir)
{
    char buf[PATH_MAX];
    return realpath(dir.c_str(), buf) ? std::string(buf) : dir;
}

// The staging directory beside the target, made on first use.
bool make_stage(conf_stage *st)
{
    if (!st->stage.empty())
        return true;
    std::string parent, base;
    split_dir(real_dir(st->dir), &parent, &base);
    // An empty base, as for "/" or the empty dir that conf_stage_init stores for nullptr, makes
    // every add and the commit fail.
    if (base.empty())
        return false;
    // Putting the stage in the target's parent lets RENAME_EXCHANGE swap the two, and lets
    // conf_stage_remove_leftovers find a stage left behind by its ".base." prefix.
    std::string stage = parent + "/." + base + ".XXXXXX";
    if (!mkdtemp(stage.data()))
        return false;
    st->stage = stage;
    return true;
}

bool copy_fd(int src, int dst)
{
    char buf[8192];
    for (;;) {
        ssize_t n = read(src, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!write_exact(dst, buf, static_cast<size_t>(n)))
            return false;
    }
}

// A new temporary file in the staging directory, with the final mode.
int stage_temp(conf_stage *st, const char *name, std::string *tmp)
{
    if (!plain_name(name) || !make_stage(st))
        return -1;
    *tmp = st->stage + "/." + name + ".XXXXXX";
    // mkostemp creates the file with mode 0600; fchmod sets the final mode before any data is
    // written.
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

// Closes a staged temporary and gives it its name in the staging
// directory; unlinks it when anything failed.
int stage_finish(conf_stage *st, const char *name, int fd, const std::string &tmp, bool ok)
{
    // Data is synced before the rename, so the staged name never points at contents that are not
    // yet on disk.
    if (ok && fsync(fd) != 0)
        ok = false;
    if (close(fd) != 0)
        ok = false;
    std::string staged = st->stage + "/" + name;
    if (!ok || rename(tmp.c_str(), staged.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    // Adding the same name twice replaces the staged file through the rename and keeps a single
    // entry in files.
    for (auto &f : st->files)
        if (f.first == name)
            return 0;
    st->files.emplace_back(name, staged);
    return 0;
}

bool carry(int from, int to, const char *name, int depth);

// Calls fn(name) for each entry of the open directory dir_fd (which stays
// open) until it returns false; false then, or when the directory does not
// read.
template <class F> bool each_entry(int dir_fd, F fn)
{
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // handed over and dir_fd stays open for the caller.
    int dup_fd = dup(dir_fd);
    if (dup_fd < 0)
        return false;
    DIR *d = fdopendir(dup_fd);
    if (!d) {
        close(dup_fd);
        return false;
    }
    bool ok = true;
    while (struct dirent *e = readdir(d))
        if (!fn(static_cast<const char *>(e->d_name))) {
            ok = false;
            break;
        }
    closedir(d);
    return ok;
}

// The entries of directory `from` into the new directory `to`.
bool carry_dir(int from, int to, int depth)
{
    return each_entry(from, [&](const char *n) { return !plain_name(n) || carry(from, to, n, depth); });
}

// Carries one entry of `from` into `to`: a file or a link as a hard link
// (a copy where the link is refused), a directory entry by entry; other
// kinds are left out.
bool carry(int from, int to, const char *name, int depth)
{
    struct stat s;
    if (fstatat(from, name, &s, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (S_ISREG(s.st_mode) || S_ISLNK(s.st_mode)) {
        // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself, so the carried entry
        // shares the old inode and no data is copied. When the link is refused, the symbolic link
        // is recreated or the file is copied.
        if (linkat(from, name, to, name, 0) == 0)
            return true;
        if (S_ISLNK(s.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = readlinkat(from, name, target, sizeof target - 1);
            if (n < 0)
                return false;
            target[n] = 0;
            return symlinkat(target, to, name) == 0;
        }
        fd_owner src(openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // The copy is created 0600 with O_EXCL and gets the source's permission bits only after
        // its data is in.
        fd_owner dst(openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return src.fd >= 0 && dst.fd >= 0 && copy_fd(src.fd, dst.fd) && fchmod(dst.fd, s.st_mode & 07777) == 0 &&
               fsync(dst.fd) == 0;
    }
    if (!S_ISDIR(s.st_mode))
        return true;
    // The new directory starts at 0700 and gets the source's permission bits once its entries are
    // carried.
    if (depth >= CARRY_DEPTH_MAX || mkdirat(to, name, 0700) != 0)
        return false;
    fd_owner sub_from(openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    fd_owner sub_to(openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return sub_from.fd >= 0 && sub_to.fd >= 0 && carry_dir(sub_from.fd, sub_to.fd, depth + 1) &&
           fchmod(sub_to.fd, s.st_mode & 07777) == 0 && fsync(sub_to.fd) == 0;
}

// Fills the staging directory with what stays of the old directory and
// gives it the old directory's mode and owner; then syncs it.
bool carry_old(conf_stage *st, int old_fd, int stage_fd, bool (*remove_old)(const char *name))
{
    std::set<std::string> staged;
    for (auto &f : st->files)
        staged.insert(f.first);
    bool ok = each_entry(old_fd, [&](const char *n) {
        // Left out: names staged anew and staging leftovers. Directories and dot names are never
        // offered to remove_old, so they are carried.
        if (!plain_name(n) || staged.count(n) || conf_stage_leftover(n))
            return true;
        struct stat s;
        if (fstatat(old_fd, n, &s, AT_SYMLINK_NOFOLLOW) != 0)
            return true;
        if (!S_ISDIR(s.st_mode) && n[0] != '.' && remove_old && remove_old(n))
            return true;
        return carry(old_fd, stage_fd, n, 0);
    });
    struct stat ds;
    if (!ok || fstat(old_fd, &ds) != 0 || fchmod(stage_fd, ds.st_mode & 07777) != 0)
        return false;
    // EPERM means the process may not hand the directory to that owner; the stage then keeps its
    // own owner.
    if (fchown(stage_fd, ds.st_uid, ds.st_gid) != 0 && errno != EPERM)
        return false;
    return fsync(stage_fd) == 0;
}

} // namespace

mode_t conf_file_mode(const char *name)
{
    // The mode follows the base name: "/x/SNMP_users" gets 0600, "index.html" gets 0644, and a
    // null name gets 0600.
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
    st->stage.clear();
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
    // The source is read from its start, so a descriptor that cannot seek, such as a pipe, is
    // refused.
    if (src < 0 || lseek(src, 0, SEEK_SET) < 0)
        return -1;
    std::string tmp;
    int fd = stage_temp(st, name, &tmp);
    if (fd < 0)
        return -1;
    return stage_finish(st, name, fd, tmp, copy_fd(src, fd));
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
        // Only regular files at the top level are staged; links, directories and other kinds are
        // passed over.
        if (fstatat(dirfd(d), e->d_name, &st_, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st_.st_mode))
            continue;
        int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 || conf_stage_add_fd(st, e->d_name, fd) != 0)
            result = -1;
        if (fd >= 0)
            close(fd);
        // The first failure stops the walk, and the files staged so far stay in st.
        if (result != 0)
            break;
    }
    closedir(d);
    return result;
}

int conf_stage_commit(conf_stage *st, bool (*remove_old)(const char *name))
{
    // This is resolved the same way as in make_stage, so the directory exchanged here is the one
    // whose parent holds the stage.
    const std::string dir = real_dir(st->dir);
    std::string parent, base;
    split_dir(dir, &parent, &base);
    fd_owner old_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (old_fd.fd < 0 || !make_stage(st)) {
        conf_stage_abort(st);
        return -1;
    }
    fd_owner stage_fd(open(st->stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // If anything fails before the exchange, the target is untouched and abort removes the stage
    // with all the staged files.
    if (stage_fd.fd < 0 || !carry_old(st, old_fd.fd, stage_fd.fd, remove_old) ||
        renameat2(AT_FDCWD, st->stage.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
        int e = errno;
        debug_print("--conf_stage: cannot install the set in %s: %s\n", dir.c_str(), strerror(e));
        conf_stage_abort(st);
        return -1;
    }
    // The new set is in force; the old one is under the staging name.
    fd_owner parent_fd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Syncing the parent makes the exchange durable. EINVAL, from a file system that cannot sync a
    // directory, is not reported, and other failures only print because the new set is already in
    // place.
    if (parent_fd.fd < 0 || (fsync(parent_fd.fd) != 0 && errno != EINVAL))
        perror("--conf_stage: sync");
    conf_stage_abort(st);
    return 0;
}

void conf_stage_abort(conf_stage *st)
{
    if (!st->stage.empty() && remove_tree(st->stage.c_str()) != 0)
        perror("--conf_stage: remove stage");
    st->stage.clear();
    st->files.clear();
}

bool conf_stage_leftover(const char *name)
{
    // Any dot name ending in "." plus six letters or digits counts, whoever made it, e.g.
    // ".net.x1y2z3". carry_old leaves such a name out, and conf_stage_remove_leftovers deletes it.
    if (!plain_name(name) || name[0] != '.')
        return false;
    size_t n = strlen(name);
    return n > 8 && temp_suffix(name, n);
}

int conf_stage_remove_leftovers(const char *dir)
{
    if (!dir || !*dir)
        return -1;
    // Paths are gathered first and removed only after both listings are closed, so no directory
    // changes while it is being read.
    std::vector<std::string> doomed;
    if (DIR *d = opendir(dir)) {
        while (struct dirent *e = readdir(d))
            if (conf_stage_leftover(e->d_name))
                doomed.push_back(std::string(dir) + "/" + e->d_name);
        closedir(d);
    }
    std::string parent, base;
    split_dir(real_dir(dir), &parent, &base);
    std::string prefix = "." + base + ".";
    if (DIR *d = opendir(parent.c_str())) {
        while (struct dirent *e = readdir(d)) {
            const char *n = e->d_name;
            size_t len = strlen(n);
            // A stage of "conf" is named ".conf." plus six characters, so its length must be the
            // prefix's length plus 6.
            if (len == prefix.size() + 6 && strncmp(n, prefix.c_str(), prefix.size()) == 0 && temp_suffix(n, len))
                doomed.push_back((parent == "/" ? "" : parent) + "/" + n);
        }
        closedir(d);
    }
    int removed = 0, result = 0;
    for (const std::string &p : doomed) {
        if (remove_tree(p.c_str()) == 0) {
            removed++;
        } else {
            fprintf_flush(stdout, "--halyx Cann't remove %s\n", p.c_str());
            result = -1;
        }
    }
    // Returns the number of entries removed, or -1 when any removal failed, even if others
    // succeeded.
    return result < 0 ? -1 : removed;
}
