// The program tests' helpers: the binaries, and a temporary device tree
// with an emulator capture directory.
#pragma once

#include "vekta/tests/vekta_system_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

inline std::string vekta_bin() { return hx_test::build_dir() + "/bin/vekta"; }
inline std::string stub_bin() { return hx_test::build_dir() + "/tests/vekta_shm_stub"; }

struct fixture_dirs {
    hx_test::TempDir dir{"vekta_system_test"};
    std::string root = dir.file("root"), cap = dir.file("cap");
    fixture_dirs()
    {
        std::error_code ec;
        for (const std::string &d : {root + "/run", root + "/temp_conf", cap})
            EXPECT_TRUE(std::filesystem::create_directories(d, ec)) << d << ": " << ec.message();
    }
    // vekta in debug mode on `ts` with this configuration, to `port` for 3 s.
    int run_debug(const vekta_conf_text &conf, const std::string &ts, int port) const
    {
        std::string conf_path = dir.file("vekta_1.xml");
        if (!hx_test::write_file(conf_path, conf.text()))
            return -1;
        return run_on_emu(root, cap,
                          {vekta_bin(), "-d", "-c", conf_path, "-f", ts, "-p", std::to_string(port), "-t", "3"},
                          dir.file("vekta.log"));
    }
};

