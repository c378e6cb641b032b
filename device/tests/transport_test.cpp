// Buffer resolution of the request marshalling: the length words a caller
// chooses never overflow the buffer size.
#include "device/fpga_transport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct len_case {
    const char *name;
    intptr_t items, item_size;
    int result;
    size_t len;
};

TEST(Transport, TableLengthWordsAreBoundedBeforeTheyAreMultiplied)
{
    // The cases assume a limit of 8192 bytes: 1024 items of 8 bytes fill it exactly, and 8193
    // items of 1 byte exceed it by one.
    std::vector<uint8_t> buf(GPMC_MAX_LEN);
    // The wrapping cases would pass a check on the product alone: (2^62 + 1) × 4 wraps in 64 bits
    // to 4, and 2 × 2^63 wraps to 0, so the count and the size must each be bounded first.
    const len_case cases[] = {
        {"whole request", 1024, 8, 1, 8192},
        {"one byte over", 8193, 1, -1, 0},
        {"product wraps to 4", (intptr_t(1) << 62) + 1, 4, -1, 0},
        {"negative count", -1, 8, -1, 0},
        {"size wraps to 0", 2, intptr_t(1) << 63, -1, 0},
        {"both small, product over", 200, 200, -1, 0},
    };
    for (const len_case &c : cases) {
        fpga_ioctl_arg arg{};
        // Six argument words: item count in word 2, buffer address in word 4, item size in word 5.
        arg.arg_num = 6;
        arg.arg[2] = c.items;
        arg.arg[4] = reinterpret_cast<intptr_t>(buf.data());
        arg.arg[5] = c.item_size;
        fpga_req_buf out[2]{};
        EXPECT_EQ(fpga_marshal_resolve(FPGA_IOC_WRITE_TABLE, &arg, out), c.result) << c.name;
        // out[0].len is compared only when the request was accepted with result 1.
        if (c.result == 1) {
            EXPECT_EQ(out[0].len, c.len) << c.name;
        }
    }
}

} // namespace
