// A set of files installed into one directory as a whole: the new set is
// built complete in a staging directory beside it (".NAME.XXXXXX" in the
// same parent, so on the same file system): every staged file written and
// synced, every entry of the old directory that stays carried over (files
// and links hard-linked, or copied where a link is refused; directories
// carried the same way entry by entry). Then the two directories are
// exchanged in one step (renameat2 RENAME_EXCHANGE), the parent directory
// is synced, and the old set, now under the staging name, is removed.
// Until the exchange the old directory is untouched: any failure, or a kill
// at any point, leaves the old set in force (a staging directory that a
// kill left behind is removed at the next start, conf_stage_remove_leftovers).
// Where the directory's path is a link, the directory it leads to is the
// one exchanged (the link stays). A directory that cannot be exchanged (a
// mount point, a file system without the exchange) cannot take a set: the
// commit fails.
// Used to replace the saved configuration (factory settings, a loaded
// backup) and to fill the working copies at start-up.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct conf_stage {
    std::string dir;
    std::string stage; // the staging directory; empty until it is made
    std::vector<std::pair<std::string, std::string>> files; // name, staged path
};

// Mode of an installed or written file: 0600 for files that hold keys (the
// scrambler keys of the port configurations, the SNMP community, the
// backup archive that holds both), else 0644.
mode_t conf_file_mode(const char *name);

void conf_stage_init(conf_stage *st, const char *dir);
// Stages a file of the given base name with these bytes (or the whole
// content of fd from its start); 0 or -1. A name staged again replaces
// the earlier one.
int conf_stage_add_data(conf_stage *st, const char *name, const void *data, size_t len);
int conf_stage_add_fd(conf_stage *st, const char *name, int fd);
// Installs the staged files together with every entry of the directory
// that stays: an entry stays unless a file of its name was staged, it is a
// staging leftover, or it is not a directory, its name does not start with
// "." (as a shell's "*" would not match it) and remove_old accepts it
// (null: none). Entries other than files, links and directories (FIFOs,
// sockets) are not carried. 0, or -1 when the set could not be installed
// (the old set is then in force).
int conf_stage_commit(conf_stage *st, bool (*remove_old)(const char *name));
// Removes the staging directory and what it holds.
void conf_stage_abort(conf_stage *st);

// Copies every regular file directly in src_dir (links and directories are
// skipped) into the stage; 0, or -1 when one could not be read or staged.
int conf_stage_add_dir(conf_stage *st, const char *src_dir, bool (*skip)(const char *name));

// Whether a directory entry's name is that of a staging leftover: a hidden
// temporary or staging directory of the daemon's programs (".NAME.XXXXXX":
// an atomic replace, a stage, an unpacking, a backup archive, a scan
// document); XXXXXX is six letters or digits. A name that does not begin
// with a dot never is one: clients may write such names, but no hidden one.
bool conf_stage_leftover(const char *name);
// Removes the staging leftovers directly in dir and the staging directories
// of dir beside it (".BASE.XXXXXX" in its parent), links as links, never
// following one; how many entries were removed, or -1 when one could not be.
int conf_stage_remove_leftovers(const char *dir);
