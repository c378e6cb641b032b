/*
 * Keeps the last error, warning, information and CRC text in a SysV segment that several processes
 * share, and falls back to a heap block private to the process when no segment can be attached.
 * Every put and get reaches the block through msg_block, which runs the attach on first use. The
 * attach takes the segment named in the identifier file, else creates one and records its
 * identifier, else allocates privately. A put formats into its slot; a get copies the slot into
 * that function's static buffer and clears the slot, so each text is delivered once.
 * write_file_set_xml separately writes the configuration file names of two directories as XML.
 */
#include "device/status_msg_shm.h"

#include "common/xmalloc.h"
#include "device/shm_id_file.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

// The segment or private block that all puts and gets use; null until the first attach.
status_msg_shm *g_msg = nullptr;
// Set at the start of the attach, so msg_block runs the attach only once per process.
bool g_attach_tried = false;

// Callers use the result directly, so they rely on the attach leaving g_msg set on each of its
// paths.
status_msg_shm *msg_block()
{
    if (!g_attach_tried)
        attach_status_msg_shm();
    return g_msg;
}

// The attach found no usable segment: the texts stay within this process.
void use_private_block() { g_msg = static_cast<status_msg_shm *>(checking_calloc(1, STATUS_MSG_SHM_SIZE)); }

// Returns the vsnprintf result, which is the untruncated length: a 300-character text returns 300
// while 254 characters are kept.
int put_slot(char *slot, const char *what, const char *fmt, va_list ap)
{
    // Zeroing the whole slot first removes every byte of a longer earlier text, not only the part
    // the new text overwrites.
    memset(slot, 0, STATUS_MSG_LEN);
    // The limit of 255 includes the terminator, so at most 254 characters are written and byte 255
    // stays zero from the memset.
    int n = vsnprintf(slot, STATUS_MSG_LEN - 1, fmt, ap);
    // A negative result is reported under the calling function's name, and that negative value is
    // returned unchanged.
    if (n < 0) {
        char text[64];
        snprintf(text, sizeof text, "%s(),vsnprintf()\n", what);
        perror(text);
    }
    return n;
}

// A writer in another process may be mid-copy: copy at most 255 bytes and
// terminate, so the text returned is always bounded.
const char *take_slot(char *slot, char *buf)
{
    // With a bound of 255, the 256-byte buffer always has room for the copy and its terminator.
    size_t n = strnlen(slot, STATUS_MSG_LEN - 1);
    memcpy(buf, slot, n);
    buf[n] = 0;
    // Clearing only the first byte is enough: the next take sees length 0 and returns null until a
    // put writes again.
    slot[0] = 0;
    return n ? buf : nullptr;
}

} // namespace

// Creates the segment without attaching it and returns its identifier; the identifier file is how
// other processes find it.
int create_status_msg_shm()
{
    int id = shmget(IPC_PRIVATE, STATUS_MSG_SHM_SIZE, 0600);
    if (id < 0) {
        perror("create_status_msg_shm():shmget\n");
        return -1;
    }
    // If the identifier cannot be recorded, the segment is removed again so that no unreachable
    // segment remains.
    if (shm_id_file_write(STATUS_MSG_SHM_ID_FILE, id) != 0) {
        shmctl(id, IPC_RMID, nullptr);
        return -1;
    }
    return id;
}

// Always returns 0: when both the recorded segment and a new one fail, the private block is used
// instead.
int attach_status_msg_shm()
{
    // Set before any early return, so a process that is already attached never enters the attach
    // again.
    g_attach_tried = true;
    if (g_msg)
        return 0;
    // A stale identifier may name another segment (the state block): only a
    // segment of exactly this block's size is taken.
    int id = shm_id_file_read(STATUS_MSG_SHM_ID_FILE);
    if (id >= 0 && shm_id_check_size(id, STATUS_MSG_SHM_SIZE, true) == 0) {
        void *p = shmat(id, nullptr, 0);
        if (p != reinterpret_cast<void *>(-1)) {
            g_msg = static_cast<status_msg_shm *>(p);
            return 0;
        }
    }
    // There is no usable recorded segment, so a new one is created; create_status_msg_shm rewrites
    // the identifier file for the other processes.
    id = create_status_msg_shm();
    if (id >= 0) {
        void *p = shmat(id, nullptr, 0);
        if (p != reinterpret_cast<void *>(-1)) {
            g_msg = static_cast<status_msg_shm *>(p);
            return 0;
        }
        perror("shmat:\n");
    }
    // From here on, the texts this process puts are seen only by its own gets.
    use_private_block();
    return 0;
}

// msg_block runs before the null check, so even a put with a null format performs the first
// attach; a null format returns 0 and writes nothing.
#define PUT_MSG(name, slot)                                                                        \
    int name(const char *fmt, ...)                                                                 \
    {                                                                                              \
        status_msg_shm *b = msg_block();                                                           \
        if (!fmt)                                                                                  \
            return 0;                                                                              \
        va_list ap;                                                                                \
        va_start(ap, fmt);                                                                         \
        int n = put_slot(b->slot, #name, fmt, ap);                                                 \
        va_end(ap);                                                                                \
        return n;                                                                                  \
    }

PUT_MSG(put_error_msg, error_msg)
PUT_MSG(put_warn_msg, warn_msg)
PUT_MSG(put_info_msg, info_msg)
PUT_MSG(put_CRC_msg, CRC_msg)

#define GET_MSG(name, slot)                                                                        \
    const char *name()                                                                             \
    {                                                                                              \
        static char buf[STATUS_MSG_LEN];                                                           \
        return take_slot(msg_block()->slot, buf);                                                  \
    }

GET_MSG(get_error_msg, error_msg)
GET_MSG(get_warn_msg, warn_msg)
GET_MSG(get_info_msg, info_msg)
GET_MSG(get_CRC_msg, CRC_msg)

namespace {

// A name is listed when it starts with the prefix and has at least one more non-space character,
// because sscanf returns 1 as soon as %127s has matched. Names longer than 127 characters are
// skipped.
void list_dir(FILE *f, DIR *d, const char *tag, bool saved)
{
    fprintf(f, "\t<%s>\n", tag);
    while (dirent *e = readdir(d)) {
        if (strlen(e->d_name) > 127)
            continue;
        char rest[128];
        // Only the saved directory also lists out_MUX_ names; the temporary directory lists
        // in_ASI_ names only.
        if (sscanf(e->d_name, "in_ASI_%127s.xml", rest) == 1 ||
            (saved && sscanf(e->d_name, "out_MUX_%127s.xml", rest) == 1))
            fprintf(f, "\t\t<filename>%s</filename>\n", e->d_name);
    }
    fprintf(f, "\t</%s>\n", tag);
}

} // namespace

// Returns -1 when the output file or either directory cannot be opened, and 0 after writing both
// listings.
int write_file_set_xml()
{
    const char *temp_dir = "/home/httpd/temp_conf";
    const char *saved_dir = "/home/httpd/saved_conf";
    // "w+" truncates any earlier listing before anything is written.
    FILE *f = fopen(FILE_SET_XML, "w+");
    if (!f) {
        debug_print("Cann`t open file %s .\n", FILE_SET_XML);
        return -1;
    }
    fprintf(f, "<dir>\n");
    DIR *temp = opendir(temp_dir);
    DIR *saved = opendir(saved_dir);
    // By this point the opening tag has been written, so on this path the file is closed holding
    // only that tag.
    if (!temp || !saved) {
        if (temp)
            closedir(temp);
        if (saved)
            closedir(saved);
        fclose(f);
        debug_print("Cann`t assess %s or %s.\n", temp_dir, saved_dir);
        return -1;
    }
    // The temporary directory is listed first, then the saved one, each in its own element inside
    // <dir>.
    list_dir(f, temp, "temp_conf", false);
    list_dir(f, saved, "saved_conf", true);
    fprintf(f, "</dir>\n");
    closedir(temp);
    closedir(saved);
    fclose(f);
    return 0;
}
