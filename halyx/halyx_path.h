// The directories that network commands may name, and their confinement
// (confine_path and open_confined in common/confine_path.h): READ beneath
// /home/httpd; WRITE and UPDATE to the files of ui_file_allowed; CHANGE_IP
// and APPLY under temp_conf or saved_conf; SCAN under temp_conf.
#pragma once

#include "common/confine_path.h"

#define HTTPD_DIR "/home/httpd"
#define HTTPD_TEMP_CONF_DIR "/home/httpd/temp_conf"
#define HTTPD_SAVED_CONF_DIR "/home/httpd/saved_conf"
#define HTTPD_DEFAULT_CONF_DIR "/home/httpd/default_conf"
#define HTTPD_RUN_DIR "/home/httpd/run"

// Field limits: configuration paths travel in 100-byte fields (98
// characters), file-transfer paths in reply texts.
enum { CONF_PATH_MAX = 98, HTTPD_PATH_MAX = 255 };

// The same check against temp_conf, then saved_conf.
int confine_conf_path(const char *path, int kind);

// The files that peers may put beneath /home/httpd (WRITE), and the only
// ones that LOAD_FROM and UPDATE take or install: a file directly in
// temp_conf or saved_conf (not a hidden name, which the daemon's staging
// entries have), the configuration backup, and the uploads for UPDATE
// directly in run/: a logo name, sysname.xml, or a gzip-tar package named
// *.tar.gz or *.tgz. Everything else (the daemon's state in run/, tar_dir,
// default_conf, the web pages) is refused. 0 when path is one of them and
// confined as kind asks, else -1 (errno EPERM when it is confined but not
// one of them).
int ui_file_allowed(const char *path, int kind);

// One of the logo names that UPDATE installs for the web pages.
bool is_logo_name(const char *base);

// Removes a directory tree without following links; 0, or -1 when some
// entry could not be removed. A missing path is success.
int remove_tree(const char *path);
