// The directories that network commands may name, and their confinement
// (confine_path and open_confined in common/confine_path.h): READ, WRITE,
// UPDATE beneath /home/httpd; CHANGE_IP and APPLY under temp_conf or
// saved_conf; SCAN under temp_conf.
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

// Removes a directory tree without following links; 0, or -1 when some
// entry could not be removed. A missing path is success.
int remove_tree(const char *path);
