// Network and administration commands: CHANGE_IP, FORCE_DOLVIN,
// FACTORY_SETTING and REBOOT, with the CHANGE_IP hook and the delayed
// restart.
#pragma once

#include "config/parse_equip_config.h"
#include "server/halyx_cmd.h"
#include "server/halyx_handler.h"

#define DOLVIN_CMD_FILE "/home/httpd/run/dolvin_cmd"
#define RANDOM_ID_FILE "/home/httpd/saved_conf/random_id.xml"

// Called with (configuration, its path) after CHANGE_IP applied a
// configuration; start-up installs the multicast interface set-up here.
typedef void (*change_ip_hook_fn)(const equip_conf_t *conf, const char *path);
void set_change_ip_hook(change_ip_hook_fn fn);
void clear_change_ip_hook();
change_ip_hook_fn get_change_ip_hook();

// CHANGE_IP refuses (601, nothing changed) a file outside the working and
// saved copies, one that does not read as a whole, one whose command,
// status and display ports (after its zeros take the present numbers)
// break the rule of distinct ports (equip_conf_ports_collide), and one
// whose ports cannot all be bound: the new listening sockets are made
// ready before the reply, and only then are the old ones closed.
int cmd_change_ip_handler(int fd, int argc, char **argv, halyx_cmd_request *req, void *user_data, halyx_handler *ctx);
int cmd_force_dolvin_handler(int fd, int argc, char **argv, halyx_cmd_request *req, void *user_data,
                             halyx_handler *ctx);
int cmd_factory_setting_handler(int fd, int argc, char **argv, halyx_cmd_request *req, void *user_data,
                                halyx_handler *ctx);
int cmd_reboot_handler(int fd, int argc, char **argv, halyx_cmd_request *req, void *user_data, halyx_handler *ctx);

int cmd_change_ip_register(halyx_handler *ctx);
int cmd_change_ip_unregister(halyx_handler *ctx);
int cmd_force_dolvin_register(halyx_handler *ctx);
int cmd_force_dolvin_unregister(halyx_handler *ctx);
int cmd_factory_setting_register(halyx_handler *ctx);
int cmd_factory_setting_unregister(halyx_handler *ctx);
int cmd_reboot_register(halyx_handler *ctx);
int cmd_reboot_unregister(halyx_handler *ctx);

// Replaces the saved configuration by the factory copy: every regular file
// of default_conf is staged into saved_conf together with a new
// random_id.xml, and only when all are staged do they replace the saved
// files (the others are removed), after which temp_conf is emptied. 0, or
// -1 with saved_conf and temp_conf as they were.
int restore_factory_setting();

// The work item of REBOOT: restarts the board more than 2 seconds after
// its first call.
int delay_reboot(halyx_handler *ctx, void *user_data);
