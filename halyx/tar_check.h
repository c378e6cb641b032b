// Checked unpacking of the gzip-compressed tar archives that clients
// upload (configuration backups, update packages). Every member is checked
// before its bytes go anywhere, and the bytes go only into a fresh
// directory of the caller, by this reader itself (no tar program extracts
// anything): regular files and directories only, names relative with no
// ".." or control byte (leading "./" and "." components are dropped), no link,
// device or FIFO, no setuid, setgid or sticky bit, no name twice, sizes
// capped, and the caller's policy decides which names may appear at all.
#pragma once

struct tar_policy {
    // 1 when a regular file (or a directory) of this normalised name may
    // appear; a null function refuses every such member.
    int (*allow_file)(const char *name, void *arg);
    int (*allow_dir)(const char *name, void *arg);
    void *arg;
    long long max_member; // bytes of one file
    long long max_total;  // bytes of all files
    int max_members;      // headers of every kind: files, directories, name and extended headers
    int keep_exec;        // files with an execute bit get 0755, others 0644 (else all 0600)
    bool (*stop)();       // true ends the reading (the daemon's stop request); null never
};

// The decompressed stream is read no further than such an archive can
// reach (max_total, the headers, 1 MiB of name and extended-header data),
// and reading stops as soon as the policy's stop function says so.
//
// Reads the archive from archive_fd (decompressed by "gzip -dc"), checks it
// and writes its files beneath dest_dir, which must be an empty directory.
// 0 when the whole archive passed (*files, optional, gets the number of
// regular files), -1 when a member was refused, the archive is damaged or
// truncated, or a write failed; dest_dir may then hold part of the files.
int tar_check_extract(int archive_fd, const char *dest_dir, const tar_policy *policy, int *files);

// The same for an uncompressed tar stream, read from tar_fd to its end.
int tar_check_extract_tar(int tar_fd, const char *dest_dir, const tar_policy *policy, int *files);
