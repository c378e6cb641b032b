// Identifier files of the SysV segments (one decimal line) and the size check
// made before a segment is attached. Internal to the device library.
#pragma once

#include <cstddef>

// The identifier, or -1 when the file is missing (Alarm text when verbose) or
// does not hold exactly one non-negative decimal number.
int shm_id_file_read(const char *path);
// Rewrites the file with the identifier as "%d"; 0 or -1.
int shm_id_file_write(const char *path, int id);
// 0 when segment `id` exists and is `size` bytes (exact) or at least `size`.
int shm_id_check_size(int id, size_t size, bool exact);
