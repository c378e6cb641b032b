/*
 * Connects this process's FPGA request path straight to an emu_model. Each request has its buffers
 * resolved by the marshalling table and its seven words copied, then goes to emu_model_request; a
 * request with no argument block is passed as no_block.
 */
#include "emu/emu_inproc.h"

#include "device/fpga_transport.h"
#include "emu/emu_model.h"

#include <cerrno>

namespace {

int inproc_request(void *ctx, unsigned code, fpga_ioctl_arg *arg)
{
    fpga_req_buf bufs[2];
    int nbuf = fpga_marshal_resolve(code, arg, bufs);
    if (nbuf < 0)
        return -1;
    int64_t words[7] = {};
    int n = 0;
    if (arg) {
        n = static_cast<int>(arg->arg_num);
        for (int i = 0; i < 7; i++)
            words[i] = arg->arg[i];
    }
    bool wrote;
    return emu_model_request(static_cast<emu_model *>(ctx), program_invocation_short_name, code, arg == nullptr, n,
                             words, bufs, nbuf, &wrote);
}

} // namespace

int emu_inproc_open(emu_model *m)
{
    fpga_transport t = {"inproc", inproc_request, nullptr, m};
    return fpga_dev_use_transport(&t);
}
