// Shared set-up of the engine tests: the FPGA model in this process, the
// device-state block with 4 ASI inputs, 4 ASI outputs and 4 ports, the
// engine's tables at their start-up state, and readers of the model's table
// images, register history and request log (through its control commands,
// not through the request wrappers under test).
#pragma once

#include "device/fpga_dev.h"
#include "device/shm_state.h"
#include "device/status_msg_shm.h"
#include "emu/emu_inproc.h"
#include "emu/emu_model.h"
#include "engine/apply_ip_in_addr_conf.h"
#include "engine/apply_output.h"
#include "engine/apply_sub_addr_conf.h"
#include "engine/set_asi_rcv_filter.h"
#include "tests/support/hx_test.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace engine_test {

inline std::vector<uint8_t> from_hex(const std::string &text)
{
    std::vector<uint8_t> out;
    int nib = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0)
            continue;
        if (nib < 0) {
            nib = v;
        } else {
            out.push_back(static_cast<uint8_t>(nib << 4 | v));
            nib = -1;
        }
    }
    return out;
}

inline std::vector<uint32_t> le32_words(const std::vector<uint8_t> &b)
{
    std::vector<uint32_t> w(b.size() / 4);
    for (size_t i = 0; i < w.size(); i++)
        w[i] = b[4 * i] | b[4 * i + 1] << 8 | b[4 * i + 2] << 16 | static_cast<uint32_t>(b[4 * i + 3]) << 24;
    return w;
}

// Little-endian bytes of a 64-bit value (one 8-byte table item).
inline void put_le64(std::vector<uint8_t> &b, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void write_text(const std::string &path, const std::string &text)
{
    ASSERT_TRUE(hx_test::write_file(path, text)) << path;
}

class EngineTest : public testing::Test {
  protected:
    emu_model *m = nullptr;

    void SetUp() override
    {
        ASSERT_STREQ(getenv("HX_SANDBOX"), "1") << "engine tests run inside tools/sandbox";
        if (!shm_is_attached()) {
            ASSERT_GE(create_shm(), 0);
            ASSERT_EQ(attach_shm(), 0);
            ASSERT_GE(create_status_msg_shm(), 0);
        }
        set_asi_in_num(4);
        set_asi_out_num(4);
        set_mux_port_num(4);
        m = emu_model_new();
        ASSERT_EQ(emu_inproc_open(m), 0);
        reset_asi_rcv_filters();
        reset_sub_in_tables();
        reset_ip_in_tables();
        reset_multicast_eth_dev();
        reset_out_ASI_global_ctrl();
        get_error_msg();
    }

    void TearDown() override
    {
        reset_ip_in_tables();
        close_fpga_dev();
        emu_model_free(m);
    }

    std::string ctl(const std::vector<std::string> &argv)
    {
        std::string out;
        EXPECT_EQ(emu_model_ctl(m, argv, &out), 0) << out;
        return out;
    }

    std::vector<uint8_t> table(int id, int port = 0)
    {
        return from_hex(ctl({"table", std::to_string(id), std::to_string(port)}));
    }
    std::vector<uint32_t> table_words(int id, int port = 0) { return le32_words(table(id, port)); }

    // Table writes of one table (and port, when given) in the request log.
    int writes(int id, int port = -1)
    {
        std::istringstream in(ctl({"log", "0x300a"}));
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string ts, prog, name, code, args;
            f >> ts >> prog >> name >> code >> args;
            std::vector<std::string> a;
            std::stringstream as(args);
            for (std::string w; std::getline(as, w, ',');)
                a.push_back(w);
            if (a.size() >= 4 && a[3] == std::to_string(id) && (port < 0 || a[0] == std::to_string(port)))
                n++;
        }
        return n;
    }

    // Values a setting word took, oldest first ("" names when never set).
    std::vector<std::string> history(const std::string &name)
    {
        std::istringstream in(ctl({"regs"}));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(name + " = ", 0) != 0)
                continue;
            std::vector<std::string> v;
            size_t h = line.find("[history:");
            std::istringstream hs(line.substr(h + 9));
            for (std::string w; hs >> w;)
                v.push_back(w.back() == ']' ? w.substr(0, w.size() - 1) : w);
            return v;
        }
        return {};
    }

    std::string error_msg()
    {
        const char *e = get_error_msg();
        return e ? e : "";
    }
};

} // namespace engine_test
