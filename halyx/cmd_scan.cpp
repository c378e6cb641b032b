/*
 * Runs SCAN by putting one input's scan request into the device-state block and registering
 * check_scan, which polls for the verdict and answers the asker. The shared s_check_scan record
 * carries the asker's fd, port record and generation from the handler to the poller. scan_running
 * is 1 from the request until a result arrives.
 */
#include "halyx/cmd_scan.h"

#include "common/common.h"
#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "halyx/cmd_apply.h"
#include "halyx/cmd_entry.h"
#include "halyx/halyx_path.h"

#include <algorithm>
#include <cstdio>

namespace {

halyx_cmd s_scan;
s_check_scan_t s_check_scan = {0, -1, 0, nullptr, 0};
int scan_running = 0;
halyx_work s_check_scan_work;

// The IP input is the one after the ASI inputs.
int scan_inputs() { return std::clamp(get_asi_in_num() + 1, 0, static_cast<int>(SHM_INPUTS)); }

// The port record whose current client is fd, or nullptr when no record has it.
halyx_sock *client_sock_of(halyx_handler *ctx, int fd)
{
    for (int i = 0; i < ctx->sock_num; i++)
        if (ctx->socks[i] && ctx->socks[i]->client_valid && ctx->socks[i]->client_fd == fd)
            return ctx->socks[i];
    return nullptr;
}

// The asking connection is still the port's client.
bool asker_connected(const s_check_scan_t *s)
{
    // Comparing the generation catches an fd number that was closed and handed to a new client,
    // which must not get the old request's answer.
    return s->sock && s->sock->client_valid && s->sock->client_fd == s->fd && s->sock->generation == s->generation;
}

} // namespace

int cmd_scan_register(halyx_handler *ctx) { return cmd_entry_register(ctx, &s_scan, "SCAN", cmd_scan_handler); }

int cmd_scan_unregister(halyx_handler *) { return cmd_entry_unregister(&s_scan); }

int is_scan_running() { return scan_running; }

int cmd_scan_handler(int fd, int argc, char **argv, halyx_cmd_request *req, void *, halyx_handler *ctx)
{
    if (fd < 0 || !argv)
        return -1;
    if (argc <= 1) {
        halyx_cmd_reply(ctx, fd, 603, "parameter error!lack of parameter");
        return -1;
    }
    int max = scan_inputs();
    // With two ASI inputs max is 3, so PORT=3 is the IP input, index 2.
    int port = cmd_port_attr(req, max);
    if (port == -1) {
        halyx_cmd_reply(ctx, fd, 603, "parameter error!lack of attribution:PORT.\n");
        return -1;
    }
    if (port <= 0) {
        reply_port_refused(ctx, fd, port, max);
        return -1;
    }
    // The scanner writes the document as root: only a file beneath
    // temp_conf, and only a path its field holds whole.
    if (confine_path(argv[1], HTTPD_TEMP_CONF_DIR, CONFINE_WRITE, SCAN_XML_PATH_MAX) != 0) {
        debug_print("SCAN: path %s refused.\n", argv[1]);
        halyx_cmd_reply(ctx, fd, 606, "Fail to Scan port %d!", port);
        return -1;
    }
    int index = port - 1;
    s_check_scan.fd = fd;
    s_check_scan.status = -1;
    s_check_scan.port = index;
    s_check_scan.sock = client_sock_of(ctx, fd);
    // Without a port record asker_connected fails later, and the result is only logged.
    s_check_scan.generation = s_check_scan.sock ? s_check_scan.sock->generation : 0;
    if (verbose_flag)
        printf("arg1:%s port:%d \r\n", argv[1], index);

    set_scan_ip_addr("255.255.255.255");
    set_scan_net_port(index);
    fpga_set_scan_source(0, 0, index);
    // Clearing any result left for this input before the command is issued keeps an earlier scan's
    // verdict from answering this one.
    get_and_clear_scan_result(index);
    set_scan_xml_path(index, argv[1]);
    if (verbose_flag)
        printf("s_check_scan.port :%d \r\n", index);
    set_halyx2scan_cmd(index, HALYX2SCAN_CMD_SCAN);

    // Removes the earlier request's item before the shared item is reinitialised and registered
    // again, so the old asker gets no reply.
    halyx_work_unregister(ctx, &s_check_scan_work);
    scan_running = 1;
    list_init(&s_check_scan_work.link);
    s_check_scan_work.callback = check_scan;
    s_check_scan_work.name = "check_scan";
    s_check_scan_work.user_data = &s_check_scan;
    s_check_scan_work.reg_count = 0;
    halyx_work_register(ctx, &s_check_scan_work);
    return 0;
}

int check_scan(halyx_handler *ctx, void *user_data)
{
    s_check_scan_t *s = static_cast<s_check_scan_t *>(user_data);
    if (!s)
        return 1;
    int r = get_and_clear_scan_result(s->port);
    // Returning 0 keeps the item registered so that it polls again.
    if (r == SCAN_RESULT_NONE)
        return 0;
    if (asker_connected(s)) {
        // Results other than OK and FAIL end the scan without a reply.
        if (r == SCAN_RESULT_OK)
            halyx_cmd_reply(ctx, s->fd, 501, "Scan port %d  OK!", s->port + 1);
        else if (r == SCAN_RESULT_FAIL)
            halyx_cmd_reply(ctx, s->fd, 606, "Fail to Scan port %d!", s->port + 1);
    } else {
        debug_print("check_scan: the client of port %d has gone; result %d dropped.\n", s->port + 1, r);
    }
    // Only the IP input's scan has the FPGA scan source reset to 0 afterwards.
    if (s->port == get_asi_in_num())
        fpga_set_scan_source(0, 0, 0);
    scan_running = 0;
    return 1;
}
