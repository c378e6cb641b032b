/*
 * Holds this process's attachment to one System V shared memory segment laid out as shm_state,
 * whose identifier is published in SHM_ID_FILE, plus the accessors every process uses on its
 * fields. create_shm makes or reuses the segment, attach_shm maps it, and detach_shm, delete_shm
 * and delete_stale_shm undo it. Macros generate the accessors per field: index checks against the
 * array sizes, atomic loads and stores, and one-shot words that a reader takes and zeroes in one
 * exchange. While no segment is attached, getters return a default and setters return -1.
 */
#include "device/shm_state.h"

#include "common/xmalloc.h"
#include "device/shm_id_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

// Null until attach_shm succeeds, and every accessor tests it first. g_shm_id lets attach_shm skip
// remapping the same segment.
shm_state *g_shm = nullptr;
int g_shm_id = -1;

// Element counts of a field's array; SHM_COUNT2 gives the inner dimension. Example: a field
// int32_t x[4][8] gives 4 and 8.
#define SHM_COUNT(field) static_cast<int>(sizeof(shm_state::field) / sizeof(shm_state::field[0]))
#define SHM_COUNT2(field) static_cast<int>(sizeof(shm_state::field[0]) / sizeof(shm_state::field[0][0]))

inline bool in_range(int i, int n) { return i >= 0 && i < n; }

// A writer of a one-shot word may store between a reader's read and its clear;
// the exchange makes the two one access so no command is lost.
inline int take(int32_t &w) { return std::atomic_ref<int32_t>(w).exchange(0, std::memory_order_acq_rel); }
// Loads acquire and stores release, so data written before a store is seen by any reader that
// loads the stored value.
inline int load(int32_t &w) { return std::atomic_ref<int32_t>(w).load(std::memory_order_acquire); }
inline void store(int32_t &w, int v) { std::atomic_ref<int32_t>(w).store(v, std::memory_order_release); }

// Path getters return this when unattached, so callers always get a string, never null.
char g_empty_text[1] = "";

} // namespace

// If the identifier file already names a usable segment, that segment is attached and zeroed, and
// 0 is returned. Otherwise a new owner-only segment is created, its identifier is published and
// returned, but it is not attached; the caller must call attach_shm next.
int create_shm()
{
    if (attach_shm() == 0) {
        debug_print("already existed \r\n");
        // Zeroing resets every flag, counter and path of the shared state, including for other
        // processes already attached to it.
        memset(g_shm, 0, sizeof(shm_state));
        return 0;
    }
    // IPC_PRIVATE always creates a new segment, which other processes can find only through the
    // identifier file.
    int id = shmget(IPC_PRIVATE, SHM_STATE_SIZE, 0600);
    if (id < 0) {
        perror("create_shm():shmget\n");
        return -1;
    }
    if (shm_id_file_write(SHM_ID_FILE, id) != 0) {
        // Nobody could find the segment: remove it rather than leak it.
        shmctl(id, IPC_RMID, nullptr);
        return -1;
    }
    return id;
}

int attach_shm()
{
    // The file is read on every call, so a segment recreated under a new identifier is picked up.
    int id = shm_id_file_read(SHM_ID_FILE);
    if (id < 0)
        return -1;
    if (g_shm && id == g_shm_id)
        return 0;
    // The segment must have at least SHM_STATE_SIZE bytes; a larger one is accepted.
    if (shm_id_check_size(id, SHM_STATE_SIZE, false) != 0)
        return -1;
    void *p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
        perror("shmat:\n");
        return -1;
    }
    // The old attachment is dropped only after the new one succeeds, so a failed attach keeps the
    // previous mapping.
    if (g_shm)
        shmdt(g_shm);
    g_shm = static_cast<shm_state *>(p);
    g_shm_id = id;
    return 0;
}

int shm_is_attached() { return g_shm != nullptr; }

int detach_shm()
{
    if (g_shm)
        shmdt(g_shm);
    g_shm = nullptr;
    g_shm_id = -1;
    return 0;
}

// Marks the segment for removal. Processes still attached keep using it until they detach, and the
// identifier file is left as it is.
int delete_shm()
{
    int id = shm_id_file_read(SHM_ID_FILE);
    if (id < 0)
        return -1;
    return shmctl(id, IPC_RMID, nullptr);
}

// Returns 1 when the segment named in id_file was removed and -1 when removal fails. Returns 0
// when there is nothing to remove: no file, no identifier, no such segment, or a size other than
// exactly SHM_STATE_SIZE. This process's own attachment to that segment is dropped first, so it
// holds no mapping of it afterwards.
int delete_stale_shm(const char *id_file)
{
    if (!id_file || access(id_file, F_OK) != 0)
        return 0;
    int id = shm_id_file_read(id_file);
    struct shmid_ds ds;
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz != SHM_STATE_SIZE)
        return 0;
    if (g_shm && id == g_shm_id)
        detach_shm();
    return shmctl(id, IPC_RMID, nullptr) == 0 ? 1 : -1;
}

// Setters of one word with one index, and of a scalar word.
#define SHM_SET1(field)                                                                            \
    int set_##field(int i, int value)                                                              \
    {                                                                                              \
        if (!g_shm || !in_range(i, SHM_COUNT(field)))                                              \
            return -1;                                                                             \
        store(g_shm->field[i], value);                                                             \
        return 0;                                                                                  \
    }

// Both setter macros return -1 when unattached, and SHM_SET1 also returns -1 when the index is out
// of range.
#define SHM_SET0(field)                                                                            \
    int set_##field(int value)                                                                     \
    {                                                                                              \
        if (!g_shm)                                                                                \
            return -1;                                                                             \
        store(g_shm->field, value);                                                                \
        return 0;                                                                                  \
    }

// One-shot words with one index.
#define SHM_TAKE1(field)                                                                           \
    int get_and_clear_##field(int i)                                                               \
    {                                                                                              \
        return g_shm && in_range(i, SHM_COUNT(field)) ? take(g_shm->field[i]) : 0;                 \
    }                                                                                              \
    SHM_SET1(field)

// Each line generates get_and_clear_<field>(i), which returns the stored value and leaves 0 behind
// (0 also when unattached or out of range), plus set_<field>(i, value). Example: after
// set_mux_apply_flag(1, 5), get_and_clear_mux_apply_flag(1) returns 5 and a second call returns 0.
SHM_TAKE1(mux_apply_flag)
SHM_TAKE1(mux_prog_conf_flag)
SHM_TAKE1(halyx2scan_cmd)
SHM_TAKE1(sdt_eit_scan_flag)
SHM_TAKE1(psi_ts_flag)
SHM_TAKE1(eit_ts_flag)
SHM_TAKE1(ip_out_ts_cmd)
SHM_TAKE1(scr_apply_flag)
SHM_TAKE1(scan_result)
SHM_TAKE1(sdt_eit_scan_result)
SHM_TAKE1(mux_changed_flag)
SHM_TAKE1(halyx2vekta_cmd)
SHM_TAKE1(vekta_apply_ack)
SHM_TAKE1(reserved_port_flag)
SHM_TAKE1(reserved_flag)

// One-shot scalars.
#define SHM_TAKE0(field)                                                                           \
    int get_and_clear_##field() { return g_shm ? take(g_shm->field) : 0; }                         \
    SHM_SET0(field)

SHM_TAKE0(global_ctrl_flag)
SHM_TAKE0(init_done_flag)
SHM_TAKE0(scan_net_port)

// One-shot marks: the setter stores 1.
#define SHM_MARK0(field)                                                                           \
    int get_and_clear_##field() { return g_shm ? take(g_shm->field) : 0; }                         \
    int set_##field()                                                                              \
    {                                                                                              \
        if (!g_shm)                                                                                \
            return -1;                                                                             \
        store(g_shm->field, 1);                                                                    \
        return 0;                                                                                  \
    }

SHM_MARK0(crc_error_chk)
SHM_MARK0(crc_error_found)

// Path fields: `limit` is the snprintf size (characters + 1).
#define SHM_PATH(field, limit)                                                                     \
    const char *get_##field(int i)                                                                 \
    {                                                                                              \
        return g_shm && in_range(i, SHM_COUNT(field)) ? g_shm->field[i] : g_empty_text;            \
    }                                                                                              \
    int set_##field(int i, const char *path)                                                       \
    {                                                                                              \
        if (!g_shm || !path || !in_range(i, SHM_COUNT(field)))                                     \
            return -1;                                                                             \
        snprintf(g_shm->field[i], (limit), "%s", path);                                            \
        return 0;                                                                                  \
    }

SHM_PATH(mux_prog_conf_path, 99)
SHM_PATH(psi_ts_path, 99)
SHM_PATH(eit_ts_path, 99)
SHM_PATH(scan_xml_path, 119)
SHM_PATH(mux_conf_path, 99)
SHM_PATH(prt_path, 99)

const char *get_vekta_conf_path(int p)
{
    // One static buffer serves every call, so the text returned stays the same until the next call
    // overwrites it. It is empty when unattached or when p is out of range.
    static char buf[SHM_PATH_LEN];
    buf[0] = 0;
    if (g_shm && in_range(p, SHM_COUNT(vekta_conf_path))) {
        const char *f = g_shm->vekta_conf_path[p];
        // At most 98 characters, the longest the setter stores.
        size_t n = strnlen(f, 98);
        memcpy(buf, f, n);
        buf[n] = 0;
    }
    return buf;
}

int set_vekta_conf_path(int p, const char *path)
{
    if (!g_shm || !path || !in_range(p, SHM_COUNT(vekta_conf_path)))
        return -1;
    // Longer paths are cut to 98 characters.
    snprintf(g_shm->vekta_conf_path[p], 99, "%s", path);
    return 0;
}

const char *get_and_clear_scan_ip_addr()
{
    // Keeps the last address copied, so when unattached the call returns whatever the buffer
    // holds; the all-ones text appears only before any copy.
    static char buf[20] = "255.255.255.255";
    if (!g_shm)
        return buf;
    size_t n = strnlen(g_shm->scan_ip_addr, 18);
    memcpy(buf, g_shm->scan_ip_addr, n);
    buf[n] = 0;
    // Zeroing the whole field makes the next call find an empty string rather than the same
    // address again.
    memset(g_shm->scan_ip_addr, 0, sizeof g_shm->scan_ip_addr);
    return buf;
}

int set_scan_ip_addr(const char *addr)
{
    if (!g_shm || !addr)
        return -1;
    // Longer text is cut to the field's size minus one.
    snprintf(g_shm->scan_ip_addr, sizeof g_shm->scan_ip_addr, "%s", addr);
    return 0;
}

// Words per port and channel.
#define SHM_WORD2(field)                                                                           \
    int get_##field(int p, int c)                                                                  \
    {                                                                                              \
        return g_shm && in_range(p, SHM_COUNT(field)) && in_range(c, SHM_COUNT2(field))            \
                   ? load(g_shm->field[p][c])                                                      \
                   : 0;                                                                            \
    }                                                                                              \
    int set_##field(int p, int c, int value)                                                       \
    {                                                                                              \
        if (!g_shm || !in_range(p, SHM_COUNT(field)) || !in_range(c, SHM_COUNT2(field)))           \
            return -1;                                                                             \
        store(g_shm->field[p][c], value);                                                          \
        return 0;                                                                                  \
    }

// Each line generates get_<field>(p, c), which returns 0 when unattached or out of range, and
// set_<field>(p, c, value); both check port p and channel c against the array bounds.
SHM_WORD2(ECMG_state)
SHM_WORD2(EMMG_state)
SHM_WORD2(EMM_bitrate)
SHM_WORD2(scr_channel_open)

// Plain words with one index and their default.
#define SHM_WORD1(field, dflt)                                                                     \
    int get_##field(int i)                                                                         \
    {                                                                                              \
        return g_shm && in_range(i, SHM_COUNT(field)) ? load(g_shm->field[i]) : (dflt);            \
    }                                                                                              \
    SHM_SET1(field)

SHM_WORD1(scr_active, 0)
SHM_WORD1(EMMG_connected, 0)
SHM_WORD1(reserved_port_word, 0)
SHM_WORD1(scr_prog_num, 0)
SHM_WORD1(scr_conf_prog_num, 0)
SHM_WORD1(scramble_mode, 0)
SHM_WORD1(asi_out_mux_index, -1)

#define SHM_WORD0(field, dflt)                                                                     \
    int get_##field() { return g_shm ? load(g_shm->field) : (dflt); }                              \
    SHM_SET0(field)

SHM_WORD0(feature_flags, 0)
SHM_WORD0(asi_in_num, 8)
SHM_WORD0(asi_out_num, 2)
SHM_WORD0(mux_port_num, 2)
SHM_WORD0(ip_in_num, 1)
SHM_WORD0(ui_connected, 0)

unsigned char *get_reserved_port_block(int p)
{
    // Returns a pointer into the segment itself: writes through it reach every attached process,
    // and it stays valid only while attached.
    return g_shm && in_range(p, SHM_COUNT(reserved_port_block)) ? g_shm->reserved_port_block[p] : nullptr;
}

int set_reserved_port_block(int p, const void *data)
{
    if (!g_shm || !data || !in_range(p, SHM_COUNT(reserved_port_block)))
        return -1;
    // Always copies SHM_RESERVED_BLOCK bytes, so data must hold that many.
    memcpy(g_shm->reserved_port_block[p], data, SHM_RESERVED_BLOCK);
    return 0;
}

const unsigned char *get_device_id()
{
    // Unattached callers get SHM_DEVICE_ID zero bytes.
    static const unsigned char zero[SHM_DEVICE_ID] = {};
    return g_shm ? g_shm->device_id : zero;
}

int set_device_id(const void *data)
{
    if (!g_shm || !data)
        return -1;
    // data must hold SHM_DEVICE_ID bytes.
    memcpy(g_shm->device_id, data, SHM_DEVICE_ID);
    return 0;
}
