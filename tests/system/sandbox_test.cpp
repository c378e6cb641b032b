#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string source_dir() { return getenv("HX_SOURCE_DIR") ? getenv("HX_SOURCE_DIR") : "."; }
std::string build_dir() { return getenv("HX_BUILD_DIR") ? getenv("HX_BUILD_DIR") : "build"; }

// Runs a shell command line, returns its exit status and output.
int run(const std::string &cmd, std::string *out = nullptr)
{
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    std::string text;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p))
        text += buf;
    int st = p ? pclose(p) : -1;
    if (out)
        *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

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
    int rc = run(sandbox() + " -- " + build_dir() + "/tests/sandbox_probe", &out);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("ok "), std::string::npos) << out;
    EXPECT_FALSE(host_listens_on(1234));
    EXPECT_NE(stat("/home/httpd/run/x", &st), 0);
    EXPECT_EQ(stat("/home/httpd", &st) == 0, had_httpd) << "the sandbox created /home/httpd on the host";
    EXPECT_LT(shmget(0x48585342, 0, 0), 0) << "segment leaked to the host's IPC namespace";
}

TEST(Sandbox, LayoutRootBindAndExitStatus)
{
    char tmpl[] = "/tmp/sbtestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    ASSERT_EQ(run("mkdir -p " + dir + "/root/saved_conf " + dir + "/out && echo cfg > " + dir + "/root/saved_conf/a.xml"), 0);
    std::string out;
    int rc = run("cd " + dir + " && " + sandbox() + " --root " + dir + "/root --bind " + dir + "/out:/home/httpd/res -- sh -c '"
                 "ls /home/httpd | tr \"\\n\" \" \"; cat /home/httpd/saved_conf/a.xml > /home/httpd/res/copy; "
                 "test \"$(pwd)\" = \"" + dir + "\" || exit 9; exit 5'",
                 &out);
    EXPECT_EQ(rc, 5) << out;
    EXPECT_EQ(out, "default_conf res run saved_conf temp_conf ");
    std::ifstream copy(dir + "/out/copy");
    std::stringstream ss;
    ss << copy.rdbuf();
    EXPECT_EQ(ss.str(), "cfg\n");
    run("rm -rf " + dir);
}

TEST(Sandbox, NetworkInterfaces)
{
    std::string out;
    int rc = run(sandbox() + " --net -- sh -c 'for i in lo eth0 eth1 vnet0; do ip -o link show dev $i >/dev/null || exit 1; done;"
                 " ip addr add 192.0.2.1/24 dev eth0 && ip link set eth0 up && ip -br addr show dev eth0'", &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("192.0.2.1/24"), std::string::npos) << out;
    EXPECT_EQ(run("ip -o link show dev vnet0-peer"), 1) << "interfaces leaked to the host";
}

TEST(Sandbox, RebootEndsOnlyTheSandbox)
{
    struct stat st;
    ASSERT_EQ(stat("/proc/self/ns/pid", &st), 0);
    std::string out;
    int rc = run("HOST_PID_NS=" + std::to_string(st.st_ino) + " " + sandbox() + " -- " + build_dir() +
                     "/tests/sandbox_probe reboot; echo after",
                 &out);
    EXPECT_NE(out.find("after"), std::string::npos);
    EXPECT_EQ(out.find("not in a PID namespace"), std::string::npos) << out;
    EXPECT_EQ(out.find("reboot:"), std::string::npos) << out;
    (void)rc;
}

TEST(Sandbox, EmuWithoutEmulatorFailsClearly)
{
    std::string out;
    int rc = run("HX_BUILD_DIR=/nonexistent " + sandbox() + " --emu '' -- true", &out);
    EXPECT_EQ(rc, 2);
    EXPECT_NE(out.find("fpga_emu"), std::string::npos) << out;
}

} // namespace
