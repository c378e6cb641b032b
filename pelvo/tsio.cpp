// Transport-stream reader of the scanner.
#include "pelvo/tsio.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/common.h"

namespace {

tsio_loop_callback g_loop_callback = nullptr;
void *g_loop_arg = nullptr;

int64_t monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const char *name_of(const tsio_handle *h) { return h->name ? h->name : ""; }

void free_text(char *text)
{
    if (text)
        checking_free(text);
}

int packet_pid(const uint8_t *p) { return (p[1] & 0x1F) << 8 | p[2]; }

constexpr int BAD_SYNC_REPORT = 50;

}  // namespace

tsio_handle *tsio_new(const char *name)
{
    tsio_handle *h = checking_new<tsio_handle>();
    h->name = name ? checking_strdup(name) : nullptr;
    h->sleep_ms = 10;
    return h;
}

void tsio_delete(tsio_handle *h)
{
    if (!h)
        return;
    free_text(h->name);
    free_text(h->bound_file);
    checking_free(h);
}

int tsio_register_callback(tsio_handle *h, tsio_callback callback, void *data)
{
    if (h->callback) {
        fprintf_flush(stdout, "%s:callback function has exited,please unregister first.\n", name_of(h));
        return -1;
    }
    h->callback = callback;
    h->callback_data = data;
    return 0;
}

void tsio_unregister_callback(tsio_handle *h)
{
    h->callback = nullptr;
    h->callback_data = nullptr;
}

void tsio_set_user_data(tsio_handle *h, void *user_data) { h->user_data = user_data; }

void tsio_set_section_filter(tsio_handle *h, uint8_t table_id, uint16_t table_id_extension, int table_id_enable,
                             int extension_enable)
{
    h->filter_table_id = table_id;
    h->filter_table_id_extension = table_id_extension;
    h->table_id_enable = table_id_enable ? 1 : 0;
    h->extension_enable = extension_enable ? 1 : 0;
}

void tsio_set_sleep_ms(tsio_handle *h, int ms) { h->sleep_ms = ms; }

int tsio_bind_file(tsio_handle *h, const char *path)
{
    if (!path) {
        fprintf_flush(stdout, "%s Error:bind file should not be NULL.\n", name_of(h));
        return -1;
    }
    if (h->bound_file) {
        fprintf_flush(stdout, "%s Error:bind already,please unbind first.\n", name_of(h));
        free_text(h->bound_file);
    }
    h->bound_file = checking_strdup(path);
    return 0;
}

void tsio_unbind_file(tsio_handle *h)
{
    free_text(h->bound_file);
    h->bound_file = nullptr;
}

int tsio_open_pid(int channel, int pid)
{
    fpga_set_pid_filter(channel, pid, 1);
    return 0;
}

int tsio_close_pid(int)
{
    fpga_set_pid_filter(0, 0x1FFF, 0);
    return -1;
}

uint32_t tsio_section_filter_word(const tsio_handle *h)
{
    return static_cast<uint32_t>(h->filter_table_id) | static_cast<uint32_t>(h->filter_table_id_extension) << 8 |
           static_cast<uint32_t>(h->table_id_enable & 1) << 24 | static_cast<uint32_t>(h->extension_enable & 1) << 25;
}

int tsio_set_hw_section_filter(tsio_handle *h)
{
    return fpga_set_section_filter(h->channel, tsio_section_filter_word(h));
}

int tsio_clear_hw_section_filter(tsio_handle *h) { return fpga_set_section_filter(h->channel, 0); }

int tsio_register_loop_callback(tsio_loop_callback callback, void *arg)
{
    g_loop_callback = callback;
    g_loop_arg = arg;
    return 0;
}

int tsio_unregister_loop_callback()
{
    g_loop_callback = nullptr;
    g_loop_arg = nullptr;
    return 0;
}

int tsio_read(tsio_handle *h, int channel, int pid, int timeout_ms)
{
    return h->bound_file ? tsio_read_file(h, channel, pid, timeout_ms) : tsio_read_hardware(h, channel, pid, timeout_ms);
}

int tsio_read_hardware(tsio_handle *h, int channel, int pid, int timeout_ms)
{
    h->channel = channel;
    h->read_channel = channel;
    tsio_set_hw_section_filter(h);
    tsio_open_pid(channel, pid);
    int64_t start = monotonic_ms();
    h->pid = pid;
    int result = TSIO_DONE;
    int bad_sync = 0;
    bool timed_out = false;
    for (;;) {
        int64_t elapsed = monotonic_ms() - start;
        if (timeout_ms != 0 && elapsed >= timeout_ms) {
            timed_out = true;
            break;
        }
        h->last_read = fpga_read_pkg(channel, &h->unit, HW_PKG_LEN);
        bool got = h->last_read > 0;
        if (got) {
            const uint8_t *u = h->unit.ts;
            if (u[0] != 0x47) {
                if (++bad_sync >= BAD_SYNC_REPORT) {
                    bad_sync = 0;
                    uint32_t word = static_cast<uint32_t>(u[0]) | u[1] << 8 | u[2] << 16 | static_cast<uint32_t>(u[3]) << 24;
                    fprintf_flush(stdout, "tsio read bad sync %02x channel:%d\r\n", word, channel);
                }
                continue;
            }
            uint32_t drops = h->unit.trailer[0];
            if (drops != 0) {
                bad_sync = 0;
                fprintf_flush(stdout, "--tsio TS-FIFO drop %d package for PID:%d(0x%x)\n", static_cast<int>(drops), pid,
                              pid);
            }
            if (h->callback) {
                int r = h->callback(h, h->callback_data);
                if (r == 1) {
                    result = TSIO_ABORT;
                    break;
                }
                if (r == 2) {
                    result = TSIO_DONE;
                    break;
                }
                if (r == 0)
                    continue;
            }
        }
        if (g_loop_callback && g_loop_callback(h, g_loop_arg) == 1) {
            result = TSIO_ABORT;
            break;
        }
        // A silent channel waits for the read's own time-out on every PID: a NIT or an
        // EIT schedule may repeat only every 10 s or more.
        if (!got && h->sleep_ms != 0)
            sel_ms_sleep(h->sleep_ms);
    }
    if (timed_out)
        result = TSIO_TIMEOUT;
    tsio_clear_hw_section_filter(h);
    tsio_close_pid(channel);
    return result;
}

namespace {

// The file reader's packet test for one packet of the wanted PID: whether it is
// delivered, with *in_section (the section running on into the next packets is wanted)
// updated. Only bytes inside the packet, after any adaptation field, are compared;
// packets without payload are not delivered and leave *in_section alone.
bool file_filter(const tsio_handle *h, const uint8_t *p, bool *in_section)
{
    int afc = (p[3] >> 4) & 3;
    if (afc == 0 || afc == 2)
        return false;   // no payload
    int pos = 4;
    if (afc == 3)
        pos += 1 + p[4];
    if (pos >= TS_PKG_LEN)
        return false;
    bool pusi = p[1] & 0x40;
    bool deliver;
    if (pusi) {
        int pointer = p[pos];
        int s = pos + 1 + pointer;
        // The first section's table_id must lie in the packet, with room for more of it.
        bool inside = s <= TS_PKG_LEN - 2;
        bool match = inside && (!h->table_id_enable || p[s] == h->filter_table_id) &&
                     (!h->extension_enable ||
                      (s + 4 < TS_PKG_LEN && (p[s + 3] << 8 | p[s + 4]) == h->filter_table_id_extension));
        deliver = match || (*in_section && pointer != 0);
        if (deliver)
            *in_section = match;
    } else {
        deliver = *in_section;
    }
    if (!deliver)
        *in_section = false;
    return deliver;
}

// After a missing sync byte: moves the file to the next 0x47 that repeats 188 and 376
// bytes later, searching from offset `from`. False when the file ends first.
bool resync_file(FILE *f, off_t from)
{
    constexpr size_t SPAN = 2 * TS_PKG_LEN;
    constexpr size_t CHUNK = 64 * 1024;
    std::vector<uint8_t> buf(CHUNK + SPAN + 1);
    for (off_t base = from;; base += CHUNK) {
        if (fseeko(f, base, SEEK_SET) != 0)
            return false;
        size_t n = fread(buf.data(), 1, buf.size(), f);
        if (n <= SPAN)
            return false;
        size_t last = n - SPAN;   // candidates whose two repeats lie in the buffer
        if (last > CHUNK)
            last = CHUNK;
        for (size_t i = 0; i < last; ++i)
            if (buf[i] == 0x47 && buf[i + TS_PKG_LEN] == 0x47 && buf[i + SPAN] == 0x47)
                return fseeko(f, base + static_cast<off_t>(i), SEEK_SET) == 0;
        if (n < buf.size())
            return false;
    }
}

}  // namespace

int tsio_read_file(tsio_handle *h, int channel, int pid, int timeout_ms)
{
    FILE *f = fopen(h->bound_file, "rb");
    if (!f)
        return TSIO_ABORT;
    // The first packet too must be confirmed by the two after it (a file shorter than
    // three packets is read from its start).
    if (!resync_file(f, 0))
        rewind(f);
    int64_t start = monotonic_ms();
    h->channel = channel;
    h->pid = pid;
    int result = TSIO_DONE;
    bool in_section = false;
    bool timed_out = true;
    while (timeout_ms == 0 || monotonic_ms() - start < timeout_ms) {
        uint8_t *p = h->unit.ts;
        if (fread(p, 1, TS_PKG_LEN, f) != TS_PKG_LEN) {
            result = TSIO_ABORT;
            timed_out = false;
            break;
        }
        h->last_read = 1;
        if (p[0] != 0x47) {
            // Searched from just after the previous packet's start: stray bytes that began
            // with 0x47 made that one a false packet.
            off_t from = ftello(f) - 2 * TS_PKG_LEN + 1;
            if (from < 0)
                from = 0;
            if (!resync_file(f, from)) {
                result = TSIO_ABORT;
                timed_out = false;
                break;
            }
            continue;
        }
        if (packet_pid(p) != pid)
            continue;
        if (!file_filter(h, p, &in_section))
            continue;
        if (h->callback) {
            int r = h->callback(h, h->callback_data);
            if (r == 1 || r == 2) {
                result = r == 1 ? TSIO_ABORT : TSIO_DONE;
                timed_out = false;
                break;
            }
        }
    }
    if (timed_out)
        result = TSIO_TIMEOUT;
    fclose(f);
    return result;
}
