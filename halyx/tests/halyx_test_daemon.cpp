// The daemon's periphery on the real server ports, for the command tests:
// the commands of this folder, the periodic job, the signal handlers, the
// connection report. Device events and CHANGE_IP hook calls are appended
// to $HX_EVENT_LOG (default /home/httpd/run/events.log) as
// "EVENT TEXT CODE" and "hook PATH" lines.
//
//   halyx_test_daemon [-v] [-d] [-c equipment.xml] [-s CHILD]...
//
// -d opens the debug port (1210) as halyx -d does.
#include "common/common.h"
#include "halyx/cmd_admin.h"
#include "halyx/cmd_file.h"
#include "halyx/cmd_update.h"
#include "halyx/equip_util.h"
#include "halyx/halyx_main.h"
#include "halyx/halyx_private.h"
#include "halyx/tests/test_daemon.h"
#include "server/halyx_child.h"
#include "server/halyx_cmd.h"
#include "server/halyx_handler.h"
#include "snmp/SNMP_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using test_daemon::append;

void record_hook(const equip_conf_t *, const char *path) { append(std::string("hook ") + path); }

} // namespace

int main(int argc, char **argv)
{
    halyx_handler *ctx = halyx_handler_new();
    std::vector<std::string> children;
    int opt;
    while ((opt = getopt(argc, argv, "vdc:s:")) != -1) {
        switch (opt) {
        case 'v': verbose_flag = 1; break;
        case 'd': set_debug_mode(ctx, 1); break;
        case 'c': snprintf(ctx->equip_conf_path, sizeof ctx->equip_conf_path, "%s", optarg); break;
        case 's': children.push_back(optarg); break;
        default: return 2;
        }
    }
    install_signal_handlers();
    halyx_handler_init(ctx, nullptr);
    set_remote_ip_file(ctx, "/home/httpd/temp_conf/remote_ip");
    set_cmd_head(ctx, "MUX");
    set_client_connect_cb(ctx, report_ui_connection);
    set_change_ip_hook(record_hook);
    SNMP_set_event_notifier(test_daemon::record_event);
    check_and_conf_multicast_eth_dev(ctx);

    register_admin_cmds(ctx);
    register_halyx_private_work(ctx);

    test_daemon::run(ctx, children);
    free_halyx_handler(ctx);
    return 0;
}
