#include "halyx/halyx_path.h"

#include <cerrno>
#include <ftw.h>
#include <unistd.h>

namespace {

int remove_entry(const char *path, const struct stat *, int type, struct FTW *)
{
    int r = type == FTW_DP ? rmdir(path) : unlink(path);
    return r == 0 || errno == ENOENT ? 0 : -1;
}

} // namespace

int confine_conf_path(const char *path, int kind)
{
    if (confine_path(path, HTTPD_TEMP_CONF_DIR, kind, CONF_PATH_MAX) == 0)
        return 0;
    int e = errno;
    if (e != EACCES)
        return -1;
    return confine_path(path, HTTPD_SAVED_CONF_DIR, kind, CONF_PATH_MAX);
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
    return nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) == 0 ? 0 : -1;
}
