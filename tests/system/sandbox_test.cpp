#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/hx_test.h"

namespace {

using hx_test::build_dir;
using hx_test::run;
using hx_test::source_dir;

bool host_listens_on(int port)
{
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char want[16];
    snprintf(want, sizeof want, ":%04X ", port);
    while (std::getline(tcp, line))
        if (line.find(want) == 6 + line.find_first_not_of(' ') && line.find(" 0A ") != std::string::npos)
            return true;
    return false;
}

std::string sandbox() { return source_dir() + "/tools/sandbox"; }

TEST(Sandbox, DeviceActionsStayInside)
{
    ASSERT_FALSE(host_listens_on(1234)) << "host port 1234 already in use; cannot tell";
    struct stat st;
    bool had_httpd = stat("/home/httpd", &st) == 0;
    std::string out;
    int rc = run({sandbox(), "--", build_dir() + "/tests/sandbox_probe"}, &out);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("ok "), std::string::npos) << out;
    EXPECT_FALSE(host_listens_on(1234));
    EXPECT_NE(stat("/home/httpd/run/x", &st), 0);
    EXPECT_EQ(stat("/home/httpd", &st) == 0, had_httpd) << "the sandbox created /home/httpd on the host";
    EXPECT_LT(shmget(0x48585342, 0, 0), 0) << "segment leaked to the host's IPC namespace";
}

TEST(Sandbox, LayoutRootBindAndExitStatus)
{
    hx_test::TempDir tmp("sbtest");
    const std::string &dir = tmp.path();
    ASSERT_TRUE(std::filesystem::create_directories(dir + "/root/saved_conf"));
    ASSERT_TRUE(std::filesystem::create_directories(dir + "/out"));
    ASSERT_TRUE(hx_test::write_file(dir + "/root/saved_conf/a.xml", "cfg\n"));
    // The sandbox is started from dir (sh -c "cd ..."), so its working directory is dir.
    std::string out;
    int rc = run({"sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir, sandbox(), "--root", dir + "/root", "--bind",
                  dir + "/out:/home/httpd/res", "--", "sh", "-c",
                  "ls /home/httpd | tr \"\\n\" \" \"; cat /home/httpd/saved_conf/a.xml > /home/httpd/res/copy; "
                  "test \"$(pwd)\" = \"$1\" || exit 9; exit 5",
                  "sh", dir},
                 &out);
    EXPECT_EQ(rc, 5) << out;
    EXPECT_EQ(out, "default_conf res run saved_conf temp_conf ");
    EXPECT_EQ(hx_test::read_file(dir + "/out/copy"), "cfg\n");
}

TEST(Sandbox, NetworkInterfaces)
{
    std::string out;
    int rc = run({sandbox(), "--net", "--", "sh", "-c",
                  "for i in lo eth0 eth1 vnet0; do ip -o link show dev $i >/dev/null || exit 1; done;"
                  " ip addr add 192.0.2.1/24 dev eth0 && ip link set eth0 up && ip -br addr show dev eth0"},
                 &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("192.0.2.1/24"), std::string::npos) << out;
    EXPECT_EQ(run({"ip", "-o", "link", "show", "dev", "vnet0-peer"}), 1) << "interfaces leaked to the host";
}

TEST(Sandbox, RebootEndsOnlyTheSandbox)
{
    struct stat st;
    ASSERT_EQ(stat("/proc/self/ns/pid", &st), 0);
    std::string out;
    // The shell that started the sandbox goes on after it.
    int rc = run({"env", "HOST_PID_NS=" + std::to_string(st.st_ino), "sh", "-c", "\"$1\" -- \"$2\" reboot; echo after", "sh",
                  sandbox(), build_dir() + "/tests/sandbox_probe"},
                 &out);
    EXPECT_NE(out.find("after"), std::string::npos);
    EXPECT_EQ(out.find("not in a PID namespace"), std::string::npos) << out;
    EXPECT_EQ(out.find("reboot:"), std::string::npos) << out;
    (void)rc;
}

TEST(Sandbox, EmuWithoutEmulatorFailsClearly)
{
    std::string out;
    int rc = run({"env", "HX_BUILD_DIR=/nonexistent", sandbox(), "--emu", "", "--", "true"}, &out);
    EXPECT_EQ(rc, 2);
    EXPECT_NE(out.find("fpga_emu"), std::string::npos) << out;
}

} // namespace
