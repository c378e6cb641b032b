/*
 * Checks the paths that network commands name and removes directory trees. confine_conf_path tries
 * temp_conf first and falls back to saved_conf only when that first check fails with EACCES.
 * ui_file_allowed confines the path beneath /home/httpd, then tests its parent directory and base
 * name against a fixed set of accepted files. remove_tree unlinks a single non-directory, or walks
 * a directory depth-first with nftw so that each entry is removed before its parent.
 */
#include "halyx/halyx_path.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <ftw.h>
#include <unistd.h>

namespace {

int remove_entry(const char *path, const struct stat *, int type, struct FTW *)
{
    // FTW_DEPTH reports a directory as FTW_DP only after its contents, so rmdir finds it empty; an
    // entry that is already gone counts as removed.
    int r = type == FTW_DP ? rmdir(path) : unlink(path);
    return r == 0 || errno == ENOENT ? 0 : -1;
}

} // namespace

int confine_conf_path(const char *path, int kind)
{
    if (confine_path(path, HTTPD_TEMP_CONF_DIR, kind, CONF_PATH_MAX) == 0)
        return 0;
    // Any error from the temp_conf check other than EACCES is final; only EACCES leads to the
    // saved_conf attempt.
    int e = errno;
    if (e != EACCES)
        return -1;
    return confine_path(path, HTTPD_SAVED_CONF_DIR, kind, CONF_PATH_MAX);
}

bool is_logo_name(const char *base)
{
    for (const char *n : {"logo.gif", "logo.swf", "logo.png", "logo.jpg", "logo.jpeg"})
        if (strcmp(base, n) == 0)
            return true;
    return false;
}

int ui_file_allowed(const char *path, int kind)
{
    if (confine_path(path, HTTPD_DIR, kind, HTTPD_PATH_MAX) != 0)
        return -1;
    // Confined: absolute, no "." or ".." and no link on the way, so the
    // text itself names the place.
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string dir = p.substr(0, slash), base = p.substr(slash + 1);
    auto ends_with = [&base](const char *tail) {
        size_t n = strlen(tail);
        // The match must be strictly longer than the tail, so a base name of just ".tgz" or
        // ".tar.gz" is refused.
        return base.size() > n && base.compare(base.size() - n, n, tail) == 0;
    };
    bool ok = false;
    if (dir == HTTPD_TEMP_CONF_DIR || dir == HTTPD_SAVED_CONF_DIR)
        ok = base[0] != '.';
    else if (dir == HTTPD_RUN_DIR)
        ok = p == HTTPD_RUN_DIR "/config_backup.tar.gz" || is_logo_name(base.c_str()) || base == "sysname.xml" ||
             ((ends_with(".tar.gz") || ends_with(".tgz")) && base[0] != '.');
    if (!ok) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

int remove_tree(const char *path)
{
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode))
        return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
    // FTW_PHYS reports links as links, which are unlinked and not followed; FTW_MOUNT keeps the
    // walk on one file system.
    return nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) == 0 ? 0 : -1;
}
