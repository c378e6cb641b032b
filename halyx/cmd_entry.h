// Registry entries of the daemon's command modules: each module owns one
// static halyx_cmd per command and registers it through these two.
#pragma once

#include "server/halyx_cmd.h"

// Fills the entry (handler, name, no user data) when it is not registered
// yet, then registers it; 0.
int cmd_entry_register(halyx_handler *ctx, halyx_cmd *cmd, const char *name, halyx_cmd_handler handler);
// Unregisters the entry when its handler is set; 0.
int cmd_entry_unregister(halyx_cmd *cmd);
