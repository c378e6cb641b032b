/*
 * Fills and registers a module's static command entry, and unregisters it again.
 */
#include "halyx/cmd_entry.h"

int cmd_entry_register(halyx_handler *ctx, halyx_cmd *cmd, const char *name, halyx_cmd_handler handler)
{
    if (!ctx || !cmd)
        return -1;
    // Only at reg_count zero are the link and fields set, so registering again leaves a listed
    // entry's link untouched.
    if (cmd->reg_count == 0) {
        list_init(&cmd->link);
        cmd->handler = handler;
        cmd->name = name;
        cmd->user_data = nullptr;
    }
    return halyx_cmd_register(ctx, cmd);
}

int cmd_entry_unregister(halyx_cmd *cmd)
{
    if (cmd && cmd->handler)
        halyx_cmd_unregister(cmd);
    return 0;
}
