// A set of files installed into one directory together: each is first
// written whole into a temporary file in that directory, and only when all
// of them are written are they renamed into place; a failure before that
// leaves the directory as it was. Used to replace the saved configuration
// (factory settings, a loaded backup).
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct conf_stage {
    std::string dir;
    std::vector<std::pair<std::string, std::string>> files; // name, temporary path
};

// Mode of an installed or written file: 0600 for files that hold keys (the
// scrambler keys of the port configurations, the SNMP community, the
// backup archive that holds both), else 0644.
mode_t conf_file_mode(const char *name);

void conf_stage_init(conf_stage *st, const char *dir);
// Stages a file of the given base name with these bytes (or the whole
// content of fd from its start); 0 or -1.
int conf_stage_add_data(conf_stage *st, const char *name, const void *data, size_t len);
int conf_stage_add_fd(conf_stage *st, const char *name, int fd);
// Renames every staged file into place, then removes each other entry of
// the directory that is not a directory (a link itself, never its target)
// and whose name remove_old accepts (null: none; names starting with "."
// are kept, as a shell's "*" would). 0, or -1 when a rename failed.
int conf_stage_commit(conf_stage *st, bool (*remove_old)(const char *name));
// Removes the temporary files.
void conf_stage_abort(conf_stage *st);

// Copies every regular file directly in src_dir (links and directories are
// skipped) into the stage; 0, or -1 when one could not be read or staged.
int conf_stage_add_dir(conf_stage *st, const char *src_dir, bool (*skip)(const char *name));
