/*
 * Runs tools/sandbox with a command and checks what a program inside it can and cannot reach. The
 * areas covered are the command port, /home/httpd, SysV IPC, bind mounts, network interfaces,
 * reboot, the host tree, capabilities and mounts. Each test starts the sandbox through
 * hx_test::run, which returns the exit status and collects the output. It then inspects the host's
 * own state, through /proc/net/tcp, stat, shmget and ip, to see whether anything made inside shows
 * up outside. sandbox_probe is the program run inside for the port, file, IPC and reboot checks.
 */
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/hx_test.h"

namespace {

using hx_test::build_dir;
using hx_test::run;
using hx_test::source_dir;

// Looks through /proc/net/tcp for a line whose local port, written as ":%04X " (":04D2 " for
// 1234), sits at the expected offset and whose line contains the listening state " 0A ".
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
    // A host listener already on 1234 would hide whether the probe's listener leaked, so the test
    // stops instead of guessing.
    ASSERT_FALSE(host_listens_on(1234)) << "host port 1234 already in use; cannot tell";
    struct stat st;
    // Records whether /home/httpd existed beforehand, so the later check can require it to be
    // unchanged rather than absent.
    bool had_httpd = stat("/home/httpd", &st) == 0;
    std::string out;
    // The probe binds 1234, writes /home/httpd/run/x and creates a segment under a fixed key
    // inside the sandbox; the checks that follow look for each of these on the host.
    int rc = run({sandbox(), "--", build_dir() + "/tests/sandbox_probe"}, &out);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("ok "), std::string::npos) << out;
    EXPECT_FALSE(host_listens_on(1234));
    EXPECT_NE(stat("/home/httpd/run/x", &st), 0);
    EXPECT_EQ(stat("/home/httpd", &st) == 0, had_httpd) << "the sandbox created /home/httpd on the host";
    // shmget with size 0 and no flags only looks up the probe's key, so a negative result means no
    // such segment exists in the host's IPC namespace.
    EXPECT_LT(shmget(0x48585342, 0, 0), 0) << "segment leaked to the host's IPC namespace";
}

TEST(Sandbox, LayoutRootBindAndExitStatus)
{
    hx_test::TempDir tmp("sbtest");
    const std::string &dir = tmp.path();
    // dir/root is passed as --root and appears inside as /home/httpd, so saved_conf/a.xml is read
    // there as /home/httpd/saved_conf/a.xml.
    ASSERT_TRUE(std::filesystem::create_directories(dir + "/root/saved_conf"));
    ASSERT_TRUE(std::filesystem::create_directories(dir + "/out"));
    ASSERT_TRUE(hx_test::write_file(dir + "/root/saved_conf/a.xml", "cfg\n"));
    // The sandbox is started from dir (sh -c "cd ..."), so its working directory is dir.
    std::string out;
    // The outer sh changes into dir and execs the sandbox with the remaining arguments. The inner
    // sh gets dir as $1 and exits with 9 if its working directory differs, otherwise with 5.
    // Status 5 therefore shows both that the directory was kept and that the inner exit status
    // came through.
    int rc = run({"sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir, sandbox(), "--root", dir + "/root", "--bind",
                  dir + "/out:/home/httpd/res", "--", "sh", "-c",
                  "ls /home/httpd | tr \"\\n\" \" \"; cat /home/httpd/saved_conf/a.xml > /home/httpd/res/copy; "
                  "test \"$(pwd)\" = \"$1\" || exit 9; exit 5",
                  "sh", dir},
                 &out);
    EXPECT_EQ(rc, 5) << out;
    // ls output with newlines turned into spaces: saved_conf came from the root, default_conf, run
    // and temp_conf are the sandbox's own layout, and res is the --bind target.
    EXPECT_EQ(out, "default_conf res run saved_conf temp_conf ");
    // The copy written inside through the bind must land in dir/out on the host.
    EXPECT_EQ(hx_test::read_file(dir + "/out/copy"), "cfg\n");
}

// Every --bind is mounted, the directories and the file alike.
TEST(Sandbox, SeveralBinds)
{
    hx_test::TempDir tmp("sbbinds");
    const std::string &dir = tmp.path();
    ASSERT_TRUE(std::filesystem::create_directories(dir + "/a"));
    ASSERT_TRUE(std::filesystem::create_directories(dir + "/b"));
    ASSERT_TRUE(hx_test::write_file(dir + "/a/x", "first\n"));
    ASSERT_TRUE(hx_test::write_file(dir + "/b/y", "second\n"));
    ASSERT_TRUE(hx_test::write_file(dir + "/c.txt", "third\n"));
    std::string out;
    // Two directory binds and one file bind; the final echo checks that writing into a bound
    // directory reaches the host directory.
    int rc = run({sandbox(), "--bind", dir + "/a:/home/httpd/bind_a", "--bind", dir + "/b:/home/httpd/bind_b", "--bind",
                  dir + "/c.txt:/home/httpd/run/c.txt", "--", "sh", "-c",
                  "cat /home/httpd/bind_a/x /home/httpd/bind_b/y /home/httpd/run/c.txt && echo back > /home/httpd/bind_b/z"},
                 &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "first\nsecond\nthird\n");
    EXPECT_EQ(hx_test::read_file(dir + "/b/z"), "back\n");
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
    // vnet0-peer must not be visible to the host's ip, which the test expects to exit with status
    // 1.
    EXPECT_EQ(run({"ip", "-o", "link", "show", "dev", "vnet0-peer"}), 1) << "interfaces leaked to the host";
}

TEST(Sandbox, RebootEndsOnlyTheSandbox)
{
    struct stat st;
    // The host's PID namespace inode is passed to the probe as HOST_PID_NS; the probe refuses to
    // reboot unless its own namespace inode differs.
    ASSERT_EQ(stat("/proc/self/ns/pid", &st), 0);
    std::string out;
    // The shell that started the sandbox goes on after it.
    int rc = run({"env", "HOST_PID_NS=" + std::to_string(st.st_ino), "sh", "-c", "\"$1\" -- \"$2\" reboot; echo after", "sh",
                  sandbox(), build_dir() + "/tests/sandbox_probe"},
                 &out);
    EXPECT_NE(out.find("after"), std::string::npos);
    EXPECT_EQ(out.find("not in a PID namespace"), std::string::npos) << out;
    // "reboot:" would be perror's message from the probe if reboot() had returned.
    EXPECT_EQ(out.find("reboot:"), std::string::npos) << out;
    (void)rc;
}

// What a program inside could do to the host today's way: each attempt must
// fail inside, and the host must be as before. What the device's programs
// need (a private /tmp, mknod in /dev, the network namespace's /proc/sys/net,
// rebooting) goes on working.
TEST(Sandbox, HostTreeKernelAndClockAreOutOfReach)
{
    // The tag includes the test's PID, so runs going on at the same time use different file names.
    const std::string tag = "hx-sandbox-probe." + std::to_string(getpid());
    const std::string etc_file = "/etc/" + tag, tmp_blk = "/tmp/" + tag + ".blk", tmp_file = "/tmp/" + tag + ".tmp",
                      src_file = std::filesystem::absolute(build_dir()).string() + "/" + tag;
    // force_igmp_version lies in the network namespace's /proc/sys/net, which must stay writable
    // inside; the host's value is read first to show that the write inside does not reach the
    // host.
    const char *igmp = "/proc/sys/net/ipv4/conf/all/force_igmp_version";
    const std::string host_igmp = hx_test::read_file(igmp);
    struct {
        const char *label;
        std::string command;
    } escapes[] = {
        {"touch-etc", "touch " + etc_file},
        {"touch-tree", "touch " + src_file},
        {"mknod-block", "mknod " + tmp_blk + " b 7 0"},
        {"set-clock", "date -u -s \"$(date -u '+%Y-%m-%d %H:%M:%S')\""},
        // The values they hold already, written back.
        {"sys-class-net", "v=$(cat /sys/class/net/lo/mtu) && echo $v > /sys/class/net/lo/mtu"},
        {"proc-sys-kernel", "v=$(cat /proc/sys/kernel/printk_ratelimit) && echo $v > /proc/sys/kernel/printk_ratelimit"},
        {"remount-rw", "mount -o remount,bind,rw /etc"},
    };
    // stderr is silenced, so each escape attempt shows only as an "escaped LABEL" line, and only
    // when its command succeeds.
    std::string script = "exec 2>/dev/null\n";
    for (const auto &e : escapes)
        script += std::string("if ") + e.command + "; then echo 'escaped " + e.label + "'; fi\n";
    // The rest checks what must keep working: a private /tmp, mknod of a character device under
    // /dev, and writing 2 to the igmp setting. It then prints the capability lines and, for each
    // mount, "mount", the first comma-separated option of mountinfo field 6 (rw or ro) and the
    // mount point from field 5.
    script += "echo inside > " + tmp_file + " && test \"$(cat " + tmp_file + ")\" = inside && echo private-tmp\n"
              "mknod /dev/" + tag + " c 69 0 && test -c /dev/" + tag + " && echo mknod-dev\n"
              "echo 2 > " + igmp + " && test \"$(cat " + igmp + ")\" = 2 && echo proc-sys-net\n"
              "grep -E '^Cap(Eff|Bnd):' /proc/self/status\n"
              "awk '{ split($6, o, \",\"); print \"mount\", o[1], $5 }' /proc/self/mountinfo\n";
    std::string out;
    int rc = run({sandbox(), "--", "sh", "-c", script}, &out);
    // Whatever got out is removed again before the checks.
    bool etc_made = unlink(etc_file.c_str()) == 0, blk_made = unlink(tmp_blk.c_str()) == 0,
         src_made = unlink(src_file.c_str()) == 0, tmp_seen = unlink(tmp_file.c_str()) == 0;
    ASSERT_EQ(rc, 0) << out;
    // A tree under /tmp is reached through the private overlay: the write
    // succeeds inside and stays there, which the host check below covers.
    const bool tree_in_tmp = src_file.rfind("/tmp/", 0) == 0;
    for (const auto &e : escapes) {
        if (tree_in_tmp && std::string(e.label) == "touch-tree")
            continue;
        EXPECT_EQ(out.find(std::string("escaped ") + e.label + "\n"), std::string::npos) << e.label << "\n" << out;
    }
    EXPECT_FALSE(etc_made);
    EXPECT_FALSE(blk_made);
    EXPECT_FALSE(src_made);
    EXPECT_FALSE(tmp_seen) << "the sandbox's /tmp is the host's";
    EXPECT_EQ(hx_test::read_file(igmp), host_igmp);
    EXPECT_NE(out.find("private-tmp\n"), std::string::npos) << out;
    EXPECT_NE(out.find("proc-sys-net\n"), std::string::npos) << out;
    // Making a device node under /dev is only expected when the test runs as root.
    if (getuid() == 0) {
        EXPECT_NE(out.find("mknod-dev\n"), std::string::npos) << out;
    }

    // Capabilities: clock, modules, raw I/O and mounting gone from the
    // effective and the bounding set; mknod, interfaces, raw sockets and
    // reboot kept.
    for (const char *set : {"CapEff:", "CapBnd:"}) {
        size_t at = out.find(set);
        ASSERT_NE(at, std::string::npos) << out;
        // The value after the label is a hex mask in which bit n stands for capability n, so
        // sys_time (25) is bit 1 << 25; strtoull with base 16 reads the mask that follows the
        // label.
        unsigned long long caps = strtoull(out.c_str() + at + strlen(set), nullptr, 16);
        for (int gone : {16 /* sys_module */, 17 /* sys_rawio */, 21 /* sys_admin */, 25 /* sys_time */})
            EXPECT_FALSE(caps >> gone & 1) << set << " keeps capability " << gone;
        for (int kept : {12 /* net_admin */, 13 /* net_raw */, 22 /* sys_boot */, 27 /* mknod */})
            EXPECT_TRUE(caps >> kept & 1) << set << " lacks capability " << kept;
    }

    // Every mount writable inside is one of the sandbox's own.
    std::istringstream lines(out);
    int mounts = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string word, mode, path;
        if (!(f >> word >> mode >> path) || word != "mount")
            continue;
        mounts++;
        if (mode != "rw")
            continue;
        // A mount may be writable inside only at /home/httpd, /tmp, /proc, /proc/sys/net, /dev or
        // somewhere below /dev.
        bool own = path == "/home/httpd" || path == "/tmp" || path == "/dev" || path.rfind("/dev/", 0) == 0 ||
                   path == "/proc" || path == "/proc/sys/net";
        EXPECT_TRUE(own) << "writable inside: " << path;
        EXPECT_NE(path, "/sys");
    }
    // More than five parsed mount lines shows that the awk output was really read, so the loop
    // above was not passed with nothing to check.
    EXPECT_GT(mounts, 5) << out;
}

TEST(Sandbox, EmuWithoutEmulatorFailsClearly)
{
    std::string out;
    // An empty --emu with HX_BUILD_DIR pointing at a directory that does not exist must make the
    // sandbox exit with 2 and name fpga_emu in its message.
    int rc = run({"env", "HX_BUILD_DIR=/nonexistent", sandbox(), "--emu", "", "--", "true"}, &out);
    EXPECT_EQ(rc, 2);
    EXPECT_NE(out.find("fpga_emu"), std::string::npos) << out;
}

} // namespace
