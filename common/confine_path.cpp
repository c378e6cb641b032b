/*
 * Checks and opens file paths that peers name, so that they stay beneath one allowed directory.
 * split_below checks the text and splits it into the components below dir. open_parent then walks
 * those components from dir with openat, refusing links and non-directories at each step, and
 * hands back the last directory's descriptor with the final name. check_last classifies that final
 * name. confine_path only reports the result, while open_confined also opens the file and checks
 * that the inode it opened is the one it checked.
 */
#include "common/confine_path.h"

#include "common/fd_owner.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// Sets errno and returns -1, so each refusal below is a single return statement.
int fail(int e)
{
    errno = e;
    return -1;
}

// The components of path behind dir; false (errno set) when the text is
// not of the confined form (a control byte in a component included).
bool split_below(const char *path, const char *dir, size_t max_len, std::vector<std::string_view> *parts)
{
    if (!path || !dir || !*dir) {
        errno = EINVAL;
        return false;
    }
    std::string_view p(path), d(dir);
    // The whole text is measured before any other check, so an overlong path gives ENAMETOOLONG
    // even when it lies outside dir.
    if (p.size() > max_len) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (p.empty() || p[0] != '/') {
        errno = EINVAL;
        return false;
    }
    // With dir "/data": "/data/a/b" leaves rest "a/b"; "/database/x" fails because p[5] is 'b',
    // and "/data/" fails because nothing follows the slash.
    if (p.size() <= d.size() + 1 || p.compare(0, d.size(), d) != 0 || p[d.size()] != '/') {
        errno = EACCES;
        return false;
    }
    std::string_view rest = p.substr(d.size() + 1);
    size_t pos = 0;
    // A doubled slash or a trailing slash yields an empty part and EINVAL; "a/b" yields "a" and
    // then "b", and the missing slash after "b" ends the loop.
    while (pos <= rest.size()) {
        size_t slash = rest.find('/', pos);
        std::string_view part = rest.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (part.empty() || part == "." || part == "..") {
            errno = EINVAL;
            return false;
        }
        if (part.size() > NAME_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        for (char c : part)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                errno = EINVAL;
                return false;
            }
        parts->push_back(part);
        if (slash == std::string_view::npos)
            break;
        pos = slash + 1;
    }
    return true;
}

// Opens the directory that holds the last component, stepping through real
// directories only; the descriptor, or -1 (errno set). *last gets the name.
int open_parent(const char *path, const char *dir, size_t max_len, std::string *last)
{
    std::vector<std::string_view> parts;
    if (!split_below(path, dir, max_len, &parts))
        return -1;
    // dir itself is opened by name and may be reached through links; only the components below it
    // are checked.
    fd_owner cur(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (cur.fd < 0)
        return -1;
    // Every component but the last must be a real directory; the last is left to check_last.
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        std::string name(parts[i]);
        struct stat st;
        // The fstatat without following links gives the distinct ELOOP or ENOTDIR; the openat
        // after it with O_NOFOLLOW and O_DIRECTORY still refuses a component swapped between the
        // two calls.
        if (fstatat(cur.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
        if (S_ISLNK(st.st_mode))
            return fail(ELOOP);
        if (!S_ISDIR(st.st_mode))
            return fail(ENOTDIR);
        int next = openat(cur.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return -1;
        // reset closes the directory just left, so at most two descriptors are open at once.
        cur.reset(next);
    }
    *last = std::string(parts.back());
    // Ownership passes to the caller, which holds the descriptor in its own fd_owner.
    return cur.release();
}

// Classifies the last component: 0 for a regular file, 1 when missing
// (only where missing is allowed), -1 with errno otherwise.
int check_last(int dirfd, const std::string &name, bool missing_ok, struct stat *st)
{
    // Only the write case (missing_ok) turns ENOENT into 1; every other failure keeps the errno
    // from fstatat.
    if (fstatat(dirfd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT && missing_ok ? 1 : -1;
    if (S_ISLNK(st->st_mode))
        return fail(ELOOP);
    if (S_ISDIR(st->st_mode))
        return fail(EISDIR);
    if (!S_ISREG(st->st_mode))
        return fail(EPERM);
    return 0;
}

} // namespace

int confine_path(const char *path, const char *dir, int kind, size_t max_len)
{
    std::string last;
    fd_owner parent(open_parent(path, dir, max_len, &last));
    if (parent.fd < 0)
        return -1;
    struct stat st;
    // Any kind other than CONFINE_WRITE is checked as a read, where a missing file is an error.
    return check_last(parent.fd, last, kind == CONFINE_WRITE, &st) < 0 ? -1 : 0;
}

int open_confined(const char *path, const char *dir, size_t max_len, struct stat *st)
{
    std::string last;
    fd_owner parent(open_parent(path, dir, max_len, &last));
    if (parent.fd < 0)
        return -1;
    struct stat before;
    // missing_ok is false, so check_last never returns 1 here and any nonzero result is a failure.
    if (check_last(parent.fd, last, false, &before) != 0)
        return -1;
    // O_NONBLOCK keeps the open from waiting on a FIFO swapped in after the check, and O_NOFOLLOW
    // refuses a link swapped in.
    fd_owner f(openat(parent.fd, last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (f.fd < 0)
        return -1;
    struct stat now;
    if (fstat(f.fd, &now) != 0)
        return -1;
    // Replaced between the check and the open.
    if (!S_ISREG(now.st_mode) || now.st_ino != before.st_ino || now.st_dev != before.st_dev)
        return fail(EPERM);
    // Blocking mode is restored so callers read normally; a failing fcntl is ignored and leaves
    // the descriptor non-blocking.
    int flags = fcntl(f.fd, F_GETFL);
    if (flags >= 0)
        fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);
    if (st)
        *st = now;
    return f.release();
}
