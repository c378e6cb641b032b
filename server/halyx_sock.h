// The command server's ports: opening, one client per port, reception of
// request heads and the serving of one readable client.
//
// Reception keeps the bytes of each connection across loop passes, so a head
// may arrive in any number of segments and several requests may arrive in
// one; the head (with its terminator) is at most 4095 bytes, and a
// connection that sends more without a terminator is closed, as is one
// that does not take a reply within its deadline.
//
// While the display client is connected with -o or -e, standard output and
// error go into a non-blocking pipe that the loop relays to the client
// without waiting: the daemon's output never blocks on the client, and what
// the client has no room for is dropped.
#pragma once

#include "server/halyx_handler.h"

// Fills the port records (the debug port only in debug mode) and opens them.
int halyx_sock_setup(halyx_handler *ctx, int cmd_port, int status_port, int disp_port);
int open_server_port(halyx_sock *sock);
void close_server_port(halyx_sock *sock);
// Closes every client and reopens the ports on the configuration's
// numbers (a null one keeps them): halyx_sock_bind_set, then
// halyx_sock_install_set. -1 when a port could not be bound; it stays
// closed and the others serve.
int reinit_halyx_sock(halyx_handler *ctx, const equip_conf_t *conf);
// The same with plain port numbers; 0 keeps a port's present number.
int reinit_halyx_sock_ports(halyx_handler *ctx, int cmd_port, int status_port, int disp_port);

// The listening sockets of every port in use, made ready before any
// present one is given up, so that a port that cannot be bound leaves the
// server as it was.
struct halyx_sock_set {
    int num;
    int port[4];
    int fd[4];                     // -1: could not be bound
    int from[4];                   // index in socks of the port whose socket is taken over, -1: bound anew
    struct timeval create_time[4];
};
// Sockets for the command, status and display port numbers (one outside
// 1..65535 keeps the port's present number; the debug port keeps its own):
// a number one of the ports listens on already takes over that socket,
// whichever port held it; every other is bound anew. 0 when every port of
// the set has its socket, -1 when one could not be bound (the others are
// bound). Nothing of the server changes.
int halyx_sock_bind_set(const halyx_handler *ctx, int cmd_port, int status_port, int disp_port, halyx_sock_set *set);
// Closes the sockets the set bound anew: the server stays as it was.
void halyx_sock_drop_set(halyx_sock_set *set);
// Closes every client and every listening socket the set does not take
// over, and gives each port its number and socket from the set (a port
// without one stays closed).
void halyx_sock_install_set(halyx_handler *ctx, halyx_sock_set *set);
int close_all_clients(halyx_handler *ctx);
void close_client_sock(halyx_sock *sock, halyx_handler *ctx);
int accept_client(halyx_sock *sock, halyx_handler *ctx);
// Serves the port: accepts (accept_flag set) or takes and dispatches at most
// one request head of its client.
int handle_server_port(halyx_sock *sock, halyx_handler *ctx, int accept_flag);
void show_server_ports(halyx_handler *ctx);

// Whether the port's client has a complete head (or policy request)
// buffered, which the loop serves without waiting for the descriptor.
bool halyx_sock_has_head(const halyx_sock *sock);
// Marks the client on fd (if it is a port's client) as failed: a reply did
// not go out within its deadline.
void halyx_client_write_failed(halyx_handler *ctx, int fd);
// Closes every client marked as failed; returns how many.
int close_failed_clients(halyx_handler *ctx);
// Moves what is waiting in the display pipe to the display client without
// waiting for room; what does not fit is dropped and counted in
// ctx->dis_dropped. Returns the bytes taken from the pipe.
long halyx_display_relay(halyx_handler *ctx);

// Takes the next request head of the client on fd: 1 with *head pointing to
// it in ctx->rcv_buf (zero-terminated, *head_len bytes with its "#\n#\n"),
// 0 when no complete head is there yet, -1 when the connection ended, failed
// or overflowed (errno EMSGSIZE). Reads at most once per call, and only when
// no complete head is waiting; a positive timeout first waits up to half of
// it for data. Policy-file requests met on the way are answered.
int halyx_cmd_recv_head(int fd, int timeout_ms, int *head_len, halyx_handler *ctx, char **head);
// The bytes that arrived behind the latest head. Reading them through
// get_saved_body marks them all as the handler's data: they are not taken
// as the next request. A handler that used only the first n of them says
// so with use_saved_body, and the rest stays for the next request.
int get_saved_body_len(halyx_handler *ctx);
char *get_saved_body(halyx_handler *ctx);
int use_saved_body(halyx_handler *ctx, int n);

// What the front of a connection's pending bytes holds.
enum halyx_rcv_kind {
    HALYX_RCV_MORE,     // nothing complete yet
    HALYX_RCV_HEAD,     // a head of *used bytes
    HALYX_RCV_POLICY,   // a policy-file request of *used bytes
    HALYX_RCV_SKIP,     // *used zero bytes (the policy request's trailer)
    HALYX_RCV_OVERFLOW, // HALYX_HEAD_MAX bytes and no terminator
};
halyx_rcv_kind halyx_rcv_scan(const char *data, int len, int *used);

extern const char halyx_policy_request[];  // the 22 request bytes
extern const char halyx_policy_answer[];   // the 88 characters; sent with their zero byte
