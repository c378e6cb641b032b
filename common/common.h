// Small shared functions of all three programs: delays and time values,
// paths and strings, command-line splitting, file access, program start by
// argument vector, descriptors, and the socket and network-interface
// wrappers.
#pragma once

#include "common/xmalloc.h"

#include <cstddef>
#include <cstdint>
#include <sys/time.h>
#include <sys/types.h>

// ---------------------------------------------------------------- time

int sel_ms_sleep(int ms);
// Milliseconds of the time of day, wrapped to signed 32 bits and widened.
int64_t get_time_ms();
// a - b in ms; the seconds difference is clamped to +-1048575.
int timeval_diff_ms(const struct timeval *a, const struct timeval *b);
void timeval_copy(struct timeval *dst, const struct timeval *src);
void timeval_add_ms(struct timeval *tv, int ms);
void timeval_add_ms_to(struct timeval *dst, const struct timeval *src, int ms);
void timeval_set_ms(struct timeval *tv, int ms);
// 1 readable, 0 time-out, -1 error (poll(), so any descriptor number works).
int sel_ms_readable(int ms, int fd);
// 0 when fd is not an open descriptor, else 1.
int fd_valid_rd(int fd);
int fd_valid_wr(int fd);
int delay_count_down(int n);
int delay_loop(int n);
void delay_ms_loop(int n);

// ------------------------------------------------------ paths and strings

// First (flag 0) or last (flag 1) occurrence of c; null for a null text or c 0.
char *xstrchr(const char *text, int c, int flag);
// Heap copy (checking_free) of the path before its last '/', null without '/'.
char *get_dir_name(const char *path);
const char *get_base_name(const char *path);
char *get_base_name(char *path);
const char *get_file_ext(const char *name);
char *get_file_ext(char *name);
int str2int(const char *text);
// 1 and *out set when text is a whole number within int range, else 0.
int text_to_int_checked(const char *text, int *out);
// count bytes of src into dst in reverse order; returns dst + count.
unsigned char *copy_reversed(void *dst, const void *src, int count);
int hex_char_to_int(int c);
int hex_str_to_bytes(const char *text, unsigned char *buf, int len);
// Length of the line read from standard input, -1 at end of input.
int get_stdin_line(char *buf, int size);

// Arrays of 16-bit values in which -1 marks a free slot.
int short_array_find(const int16_t *value, const int16_t *array, int count);
int short_array_add(const int16_t *value, int16_t *array, int count);
int short_array_remove(const int16_t *value, int16_t *array, int count);

// Splits line in place at blanks and tabs, stopping at CR, LF or NUL, into at
// most max words; argv must hold max + 1 entries and ends with a null pointer.
// max <= 0 yields no words (argv[0] = null). Returns the word count.
int line_to_argv(char *line, int max, char *argv[]);

// ------------------------------------------------------------------ files

int file_exist(const char *path);
int dir_exist(const char *path);
long get_file_size(const char *path);
// Whole file in a zeroed heap buffer of size + 1 bytes (checking_free);
// *size (optional) gets the file size. Null on any failure.
char *file_get_content(const char *path, int *size);
// First line (at most 99 characters, newline kept) in a new 100-byte buffer.
char *file_get_first_line(const char *path);
// These three replace the file atomically (write_file_atomic).
int file_put_first_line(const char *text, const char *path); // 0 or -1
int file_put_int(int value, const char *path);               // 0 or -1
// 1 written, 0 write or close failed (or a negative length), -1 when the
// file cannot be created or put in place.
int write_buf_to_file(const char *path, const void *buf, int len);
int write_pid_file(const char *path);
int read_pid_file(const char *path);

// Writes data to a temporary file beside path, checking every write, the
// fsync and the close, renames it over path and syncs the directory. 0, or -1:
// path left as it was, or (the directory's sync failed) already replaced but
// not yet durable.
int write_file_atomic(const char *path, const void *data, size_t len);
// The same with the file's final mode, which the temporary has before it is
// synced and renamed (a plain write_file_atomic keeps the mode of the file
// it replaces, or gives a new one the mode a create would).
int write_file_atomic_mode(const char *path, const void *data, size_t len, mode_t mode);
// Makes a rename in the directory durable: 0, or -1. A file system that
// cannot sync a directory (EINVAL) has nothing more to do.
int sync_dir(const char *dir);

// ------------------------------------------------------- program start
// Argument vectors only (no shell); no descriptor inherited beyond the
// three standard ones; signals at their defaults, none blocked.

// Starts argv[0] (searched in PATH) with argv in its own process group;
// in_fd and out_fd become its standard input and output (-1: this
// process's own), every other descriptor above 2 is closed. The pid, or -1.
pid_t spawn_argv(const char *const argv[], int in_fd, int out_fd);

// Waits for the process started by spawn_argv: its exit status (128 +
// signal when killed, 127 when it could not be executed). When timeout_ms
// (> 0) passes first, its whole process group is killed and reaped and the
// result is -1 with errno ETIMEDOUT.
int wait_argv(pid_t pid, int timeout_ms);

// spawn_argv and wait_argv in one; 127 when argv[0] cannot be executed, -1
// when no process can be started.
int run_argv_limited(const char *const argv[], int in_fd, int out_fd, int timeout_ms);

// run_argv_limited without redirection or time limit.
int run_argv(const char *const argv[]);

// ------------------------------------------------ descriptors and signals

// Exactly n bytes (EINTR retried); false at the end of the stream or on an error.
bool read_exact(int fd, void *buf, size_t n);
bool write_exact(int fd, const void *buf, size_t n);
void close_fds_above(int n);
int set_fd_cloexec(int fd);
int ignore_pipe_signal();

// ----------------------------------------------------- SysV semaphores

int semaphore_create(key_t key, int *id);
int semaphore_init(int id);
int semaphore_delete(int id);
int semaphore_p(int id);
int semaphore_v(int id);

// ------------------------------------------------ Simulcrypt TLV messages

constexpr int TLV_MAX_PARAMS = 20;

struct tlv_param_t {
    uint16_t parameter_type;
    uint16_t parameter_length;
    const uint8_t *value; // inside the parsed buffer
};

struct tlv_msg_t {
    uint8_t protocol_version;
    uint16_t message_type;
    uint16_t message_length;
    tlv_param_t params[TLV_MAX_PARAMS];
    int param_count;
    int param_index;
};

int analyze_TLV(tlv_msg_t *msg, const uint8_t *data, int len);
tlv_param_t *find_tlv_param(tlv_msg_t *msg, uint16_t type);
tlv_param_t *next_tlv_param(tlv_msg_t *msg);
void reset_tlv_param(tlv_msg_t *msg);
const char *get_tlv_msg_type_name(uint16_t type);
void show_tlv_msg(const tlv_msg_t *msg, const char *(*param_name)(uint16_t type));
// n big-endian bytes at *cursor into the little-endian integer at dst.
void read_be_bytes(const uint8_t **cursor, void *dst, int n);
void put_be_bytes(uint8_t **cursor, uint32_t value, int n);
void put_tlv_int(uint8_t **cursor, uint16_t type, uint16_t length, uint32_t value);
void put_tlv_data(uint8_t **cursor, uint16_t type, uint16_t length, const void *data);

// ------------------------------------------------------------- options

// Members in the order of the record; texts point into argv.
struct cmd_options_t {
    const char *s_text;
    int i_flag;
    int t_flag;
    int u_flag;
    int v_flag;
    int m_flag;
    int c_flag;
    int f_flag; // "-f" takes no argument
    const char *p_text;
    const char *S_text;
    const char *C_text;
    const char *x_text;
};

int get_options(cmd_options_t *opt, int argc, char *argv[]);

// -------------------------------------------------------------- sockets

int tcp_server_socket(uint16_t port);
int tcp_client_socket(uint16_t port, const char *server);
int udp_server_socket(uint16_t port);
int udp_socket();
int set_so_broadcast(int sock);

constexpr int MCAST_SRC_MAX = 32;
constexpr int MCAST_ADDR_LEN = 20;

// Source filter of a multicast join: source_num texts of source_addr.
struct mcast_src_list {
    int32_t source_num;
    char source_addr[MCAST_SRC_MAX][MCAST_ADDR_LEN];
};
static_assert(sizeof(mcast_src_list) == 4 + MCAST_SRC_MAX * MCAST_ADDR_LEN);

// UDP socket joined to group on the interface with address local (and to
// each source when sources is given); keep it open while the join must last.
int multicast_rcv_socket(const char *group, const char *local, const mcast_src_list *sources);

// ------------------------------------------------- network interfaces

// Interface names longer than 15 characters are refused (-1 / null).
int get_mac_addr(const char *ifname, unsigned char mac[6]);
int set_mac_addr(const char *ifname, const unsigned char mac[6]);
// flag 0 down, 1 up, anything else rewrites the flags as read.
int set_if_up(const char *ifname, int flag);
// Dotted address in a static buffer (until the next call), null on failure.
char *get_ip_addr(const char *ifname);
int set_ip_addr(const char *ifname, const char *addr);
int set_netmask(const char *ifname, const char *mask);
int set_broadcast_addr(const char *ifname, const char *addr);
// 1 when six groups of one or two hex digits were read, else 0.
int mac_str_to_bytes(const char *text, unsigned char mac[6]);
// "XX:XX:XX:XX:XX:XX" into buf (18 bytes); returns buf.
char *mac_bytes_to_str(const unsigned char mac[6], char *buf);
