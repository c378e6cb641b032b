// Installing a configuration set as a whole: the new directory is staged
// beside the old one and exchanged with it in one step, so that a failure
// or a kill at any point leaves either the old set or the new one, never a
// mix; and the leftovers of an interrupted install are recognised.
#include "halyx/conf_stage.h"
#include "tests/support/hx_test.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const bool inside_sandbox = hx_test::require_sandbox("stage tests use /home/httpd and /dev/shm: run them through tools/sandbox");

const std::string H = "/home/httpd";
const std::string SAVED = H + "/saved_conf";

bool is_xml(const char *name) { return fs::path(name).extension() == ".xml"; }

// Names beside the directory that look like its staging directory.
std::vector<std::string> stages_beside(const std::string &dir)
{
    std::vector<std::string> out;
    std::string base = "." + fs::path(dir).filename().string() + ".";
    for (const std::string &n : hx_test::dir_names(fs::path(dir).parent_path()))
        if (n.rfind(base, 0) == 0)
            out.push_back(n);
    return out;
}

ino_t inode(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Stage : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(inside_sandbox);
        std::error_code ec;
        fs::remove_all(SAVED, ec);
        for (const std::string &n : stages_beside(SAVED))
            fs::remove_all(H + "/" + n, ec);
        fs::create_directories(SAVED);
    }
};

TEST_F(Stage, InstallsTheSetWithWhatStays)
{
    hx_test::write_file(SAVED + "/a.xml", "old a");
    hx_test::write_file(SAVED + "/gone.xml", "removed");
    hx_test::write_file(SAVED + "/keep.txt", "kept");
    hx_test::write_file(SAVED + "/.hidden.xml", "hidden names stay");
    fs::create_directories(SAVED + "/sub/deeper");
    hx_test::write_file(SAVED + "/sub/deeper/f", "inner");
    fs::create_symlink("a.xml", SAVED + "/link");
    hx_test::write_file(SAVED + "/.b.xml.Ab12Cd", "a temporary of an interrupted replace");
    chmod(SAVED.c_str(), 0751);
    ino_t keep_inode = inode(SAVED + "/keep.txt"), dir_inode = inode(SAVED);

    conf_stage st;
    conf_stage_init(&st, SAVED.c_str());
    ASSERT_EQ(conf_stage_add_data(&st, "a.xml", "new a", 5), 0);
    ASSERT_EQ(conf_stage_add_data(&st, "b.xml", "first", 5), 0);
    ASSERT_EQ(conf_stage_add_data(&st, "b.xml", "new b", 5), 0) << "staged again: the later one";
    ASSERT_EQ(conf_stage_add_data(&st, "SNMP_conf.xml", "key", 3), 0);
    EXPECT_EQ(hx_test::read_file(SAVED + "/a.xml"), "old a") << "nothing changes before the commit";
    ASSERT_EQ(conf_stage_commit(&st, is_xml), 0);

    EXPECT_EQ(hx_test::dir_names(SAVED), (std::vector<std::string>{".hidden.xml", "SNMP_conf.xml", "a.xml", "b.xml",
                                                                    "keep.txt", "link", "sub"}));
    EXPECT_EQ(hx_test::read_file(SAVED + "/a.xml"), "new a");
    EXPECT_EQ(hx_test::read_file(SAVED + "/b.xml"), "new b");
    EXPECT_EQ(hx_test::read_file(SAVED + "/keep.txt"), "kept");
    EXPECT_EQ(hx_test::read_file(SAVED + "/sub/deeper/f"), "inner");
    EXPECT_EQ(fs::read_symlink(SAVED + "/link"), "a.xml");
    EXPECT_EQ(inode(SAVED + "/keep.txt"), keep_inode) << "a file that stays is linked, not copied";
    EXPECT_NE(inode(SAVED), dir_inode) << "the directory was exchanged";
    struct stat st_dir, st_key;
    ASSERT_EQ(stat(SAVED.c_str(), &st_dir), 0);
    EXPECT_EQ(st_dir.st_mode & 07777, 0751u);
    ASSERT_EQ(stat((SAVED + "/SNMP_conf.xml").c_str(), &st_key), 0);
    EXPECT_EQ(st_key.st_mode & 07777, 0600u);
    EXPECT_TRUE(stages_beside(SAVED).empty());
}

// A name of the new set taken by a directory: file by file, the other
// names would be replaced and that one not.
TEST_F(Stage, ADirectoryInTheWayMakesNoMixedSet)
{
    hx_test::write_file(SAVED + "/a.xml", "old a");
    fs::create_directories(SAVED + "/b.xml");
    hx_test::write_file(SAVED + "/b.xml/inner", "x");
    hx_test::write_file(SAVED + "/c.xml", "old c");
    conf_stage st;
    conf_stage_init(&st, SAVED.c_str());
    for (const char *n : {"a.xml", "b.xml", "c.xml"})
        ASSERT_EQ(conf_stage_add_data(&st, n, "new", 3), 0);
    ASSERT_EQ(conf_stage_commit(&st, nullptr), 0);
    for (const char *n : {"a.xml", "b.xml", "c.xml"})
        EXPECT_EQ(hx_test::read_file(SAVED + "/" + n), "new") << n;
}

// A configuration kept elsewhere and linked in: the directory the link
// leads to takes the set, the link stays.
TEST_F(Stage, ALinkedDirectoryIsExchangedWhereItIs)
{
    const std::string real = H + "/flash/saved_conf";
    fs::remove_all(SAVED);
    fs::remove_all(H + "/flash");
    fs::create_directories(real);
    fs::create_symlink(real, SAVED);
    hx_test::write_file(real + "/a.xml", "old a");
    conf_stage st;
    conf_stage_init(&st, SAVED.c_str());
    ASSERT_EQ(conf_stage_add_data(&st, "a.xml", "new a", 5), 0);
    EXPECT_EQ(conf_stage_commit(&st, nullptr), 0);
    EXPECT_TRUE(fs::is_symlink(SAVED));
    EXPECT_EQ(hx_test::read_file(real + "/a.xml"), "new a");
    EXPECT_EQ(hx_test::dir_names(H + "/flash"), std::vector<std::string>{"saved_conf"});
    EXPECT_TRUE(stages_beside(SAVED).empty());
    fs::remove(SAVED);
    fs::remove_all(H + "/flash");
}

// A directory that cannot be exchanged (here a mount point) takes no set:
// the commit fails and the old set stays whole.
TEST_F(Stage, AnExchangeThatFailsLeavesTheOldSet)
{
    const std::string mnt = "/dev/shm";
    hx_test::write_file(mnt + "/a.xml", "old a");
    hx_test::write_file(mnt + "/b.xml", "old b");
    conf_stage st;
    conf_stage_init(&st, mnt.c_str());
    ASSERT_EQ(conf_stage_add_data(&st, "a.xml", "new a", 5), 0);
    ASSERT_EQ(conf_stage_add_data(&st, "b.xml", "new b", 5), 0);
    EXPECT_EQ(conf_stage_commit(&st, nullptr), -1);
    EXPECT_EQ(hx_test::read_file(mnt + "/a.xml"), "old a");
    EXPECT_EQ(hx_test::read_file(mnt + "/b.xml"), "old b");
    EXPECT_TRUE(stages_beside(mnt).empty()) << "the stage is removed";
    unlink((mnt + "/a.xml").c_str());
    unlink((mnt + "/b.xml").c_str());
}

// A process killed anywhere in an install of many files leaves the old set
// or the new one; what it left beside is recognised as a leftover.
TEST_F(Stage, AKillAnywhereLeavesOneWholeSet)
{
    const int files = 300;
    auto reset = [&] {
        std::error_code ec;
        fs::remove_all(SAVED, ec);
        for (const std::string &n : stages_beside(SAVED))
            fs::remove_all(H + "/" + n, ec);
        fs::create_directories(SAVED);
        for (int i = 0; i < files; i++)
            hx_test::write_file(SAVED + "/f" + std::to_string(i) + ".xml", "old");
    };
    auto install = [&] {
        conf_stage st;
        conf_stage_init(&st, SAVED.c_str());
        for (int i = 0; i < files; i++)
            if (conf_stage_add_data(&st, ("f" + std::to_string(i) + ".xml").c_str(), "new", 3) != 0)
                _exit(2);
        _exit(conf_stage_commit(&st, nullptr) == 0 ? 0 : 3);
    };
    // How long a whole install takes here.
    reset();
    auto t0 = std::chrono::steady_clock::now();
    pid_t p = fork();
    if (p == 0)
        install();
    int status = 0;
    waitpid(p, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    long whole_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();

    std::set<std::string> seen;
    const int trials = 12;
    for (int t = 0; t < trials; t++) {
        reset();
        p = fork();
        if (p == 0)
            install();
        long delay_us = whole_us * (t + 1) / (trials + 1);
        struct timespec ts = {delay_us / 1000000, (delay_us % 1000000) * 1000};
        nanosleep(&ts, nullptr);
        kill(p, SIGKILL);
        waitpid(p, &status, 0);
        std::set<std::string> contents;
        for (int i = 0; i < files; i++)
            contents.insert(hx_test::read_file(SAVED + "/f" + std::to_string(i) + ".xml"));
        ASSERT_EQ(contents.size(), 1u) << "a mixed set after a kill at " << delay_us << " us of " << whole_us;
        seen.insert(*contents.begin());
        for (const std::string &n : hx_test::dir_names(SAVED))
            EXPECT_FALSE(conf_stage_leftover(n.c_str())) << n;
        EXPECT_GE(conf_stage_remove_leftovers(SAVED.c_str()), 0);
        EXPECT_TRUE(stages_beside(SAVED).empty());
    }
    RecordProperty("sets_seen", static_cast<int>(seen.size()));
}

TEST_F(Stage, LeftoversAreTheStagingNamesOnly)
{
    struct {
        const char *name;
        bool leftover;
    } cases[] = {
        {".out_MUX_SCR_PSI_1.xml.Ab12Cd", true},  // an atomic replace's temporary
        {".load_from.Qw3Er4", true},              // an unpacking directory
        {".tar_dir.0a1B2c", true},
        {".in_ASI_PSI_1.xml.Zz9Yy8", true},       // a scan document's temporary
        {".config_backup.tar.gz.Aa1Bb2", true},   // a backup archive's temporary
        {"in_ASI_PSI_1.xml.Zz9Yy8", false},       // names a client may write
        {"equip_config.xml.abcdef", false},
        {"config_backup.tar.gz.Aa1Bb2", false},
        {"out_MUX_SCR_PSI_1.xml", false},
        {".hidden.ts", false},
        {".Ab12Cd", false},
        {"notes.Ab12Cd", false},                  // not a document or an archive
        {".x.xml.Ab1-Cd", false},                 // not mkstemp's letters
        {".x.xml.Ab12C", false},
        {"dead_children.log.1", false},
        {"config_backup.tar.gz", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(conf_stage_leftover(c.name), c.leftover) << c.name;

    for (const auto &c : cases)
        hx_test::write_file(SAVED + "/" + c.name, "x");
    fs::remove(SAVED + "/.load_from.Qw3Er4");
    fs::create_directories(SAVED + "/.load_from.Qw3Er4/home/httpd/saved_conf");  // as a tree
    hx_test::write_file(H + "/outside.xml", "x");
    fs::remove(SAVED + "/.tar_dir.0a1B2c");
    fs::create_symlink(H + "/outside.xml", SAVED + "/.tar_dir.0a1B2c");
    fs::create_directories(H + "/.saved_conf.Xy12Zw/sub");                      // a stage beside
    hx_test::write_file(H + "/.saved_conf.Xy12Zw/a.xml", "x");
    fs::create_directories(H + "/.saved_conf.keep");                            // not a stage's name
    EXPECT_EQ(conf_stage_remove_leftovers(SAVED.c_str()), 6);
    std::vector<std::string> want;
    for (const auto &c : cases)
        if (!c.leftover)
            want.push_back(c.name);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(hx_test::dir_names(SAVED), want);
    EXPECT_TRUE(fs::exists(H + "/outside.xml")) << "a link is removed, not followed";
    EXPECT_FALSE(fs::exists(H + "/.saved_conf.Xy12Zw"));
    EXPECT_TRUE(fs::exists(H + "/.saved_conf.keep"));
    fs::remove_all(H + "/.saved_conf.keep");
    fs::remove(H + "/outside.xml");
}

} // namespace
