// The command registry: entries owned by the command modules, found by
// exact name.
#include <cstring>

#include "server/halyx_cmd.h"

// reg_count is 0 or 1 here, so registering a command twice leaves it in the list once. Null
// arguments are ignored.
int halyx_cmd_register(halyx_handler *ctx, halyx_cmd *cmd)
{
    if (!ctx || !cmd)
        return 0;
    if (cmd->reg_count == 0) {
        list_add_tail(&cmd->link, &ctx->cmds);
        cmd->reg_count = 1;
    }
    return 0;
}

int halyx_cmd_unregister(halyx_cmd *cmd)
{
    if (cmd && cmd->reg_count) {
        // list_del_init leaves the link pointing to itself.
        list_del_init(&cmd->link);
        cmd->reg_count--;
    }
    return 0;
}

int halyx_cmd_unregister_all(halyx_handler *ctx)
{
    // Each entry is unlinked while the walk goes on, which is why the safe walk is used.
    list_for_each_safe(pos, tmp, &ctx->cmds) {
        halyx_cmd *cmd = list_entry(pos, halyx_cmd, link);
        list_del_init(&cmd->link);
        cmd->reg_count--;
    }
    return 0;
}

int halyx_cmd_dispatch(const char *name, halyx_cmd_request *req, halyx_handler *ctx)
{
    if (!name || !req || !ctx)
        return -1;
    const halyx_sock *dis = &ctx->dis_sock;
    // Requests arriving on the display client's connection are refused with code 602.
    if (dis->client_valid && dis->client_fd == req->fd) {
        halyx_cmd_reply(ctx, req->fd, 602, "Error!Display port:%d should not receive command:%s\n", dis->port, name);
        return -1;
    }
    list_for_each(pos, &ctx->cmds) {
        halyx_cmd *cmd = list_entry(pos, halyx_cmd, link);
        // The first registered exact match wins. A missing handler returns 0 without any reply.
        if (cmd->name && strcmp(cmd->name, name) == 0)
            return cmd->handler ? cmd->handler(req->fd, req->argc, req->argv, req, cmd->user_data, ctx) : 0;
    }
    // An unknown command is answered but returns 0, so it is not counted as invalid.
    halyx_cmd_reply(ctx, req->fd, 602, "UNKNOWN COMMAND %s !", name);
    return 0;
}
