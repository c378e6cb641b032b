// Path confinement beneath /home/httpd (the sandbox's own), and the
// removal of trees that never follows a link.
#include "halyx/halyx_path.h"
#include "tests/support/hx_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// Evaluated once at load. Each Confine test asserts it in SetUp before writing under /home/httpd
// or /tmp.
const bool inside_sandbox = hx_test::require_sandbox("path tests use /home/httpd: run them through tools/sandbox");

class Confine : public testing::Test {
protected:
    // Creates one object for each kind the cases need: regular files in two folders, a file
    // outside the base, a folder, links pointing out of and within the base, links to folders, and
    // a FIFO.
    void SetUp() override
    {
        ASSERT_TRUE(inside_sandbox);
        hx_test::write_file("/home/httpd/temp_conf/a.xml", "a");
        hx_test::write_file("/home/httpd/saved_conf/b.xml", "b");
        hx_test::write_file("/tmp/outside.xml", "secret");
        mkdir("/home/httpd/temp_conf/dir", 0755);
        symlink("/tmp/outside.xml", "/home/httpd/temp_conf/link_out.xml");
        symlink("/home/httpd/saved_conf/b.xml", "/home/httpd/temp_conf/link_in.xml");
        symlink("/home/httpd/saved_conf", "/home/httpd/temp_conf/linkdir");
        symlink("/tmp", "/home/httpd/linkdir");
        mkfifo("/home/httpd/temp_conf/fifo", 0644);
    }
    // The links and the FIFO are removed because symlink and mkfifo fail on an existing name,
    // which would break the next SetUp.
    void TearDown() override
    {
        for (const char *p : {"/home/httpd/temp_conf/link_out.xml", "/home/httpd/temp_conf/link_in.xml",
                              "/home/httpd/temp_conf/linkdir", "/home/httpd/linkdir", "/home/httpd/temp_conf/fifo"})
            unlink(p);
    }
};

struct Case {
    const char *name;
    std::string path;
    // Expected errno when checked for reading.
    int read_errno;  // 0: allowed
    // Expected errno when checked for writing.
    int write_errno; // 0: allowed
};

TEST_F(Confine, CasesBeneathHttpd)
{
    // "/home/httpd/temp_conf/" is 22 characters, so this path is exactly 255 long. HTTPD_PATH_MAX
    // accepts that length and one more character gives ENAMETOOLONG.
    std::string longest = "/home/httpd/temp_conf/" + std::string(255 - 22, 'x');
    // Reading and writing differ only for a missing file in an existing folder, which may be
    // created but not read. Lexical faults (., .., //, a trailing slash, a relative path, control
    // bytes, DEL) give EINVAL. Paths outside the base, including the base itself, give EACCES. Any
    // linked component gives ELOOP, even one pointing within the base.
    const Case cases[] = {
        {"regular file", "/home/httpd/temp_conf/a.xml", 0, 0},
        {"file of another folder", "/home/httpd/saved_conf/b.xml", 0, 0},
        {"new file", "/home/httpd/temp_conf/new.xml", ENOENT, 0},
        {"new file in a missing folder", "/home/httpd/nodir/new.xml", ENOENT, ENOENT},
        {"parent component", "/home/httpd/temp_conf/../saved_conf/b.xml", EINVAL, EINVAL},
        {"escape by parents", "/home/httpd/../../etc/passwd", EINVAL, EINVAL},
        {"dot component", "/home/httpd/./temp_conf/a.xml", EINVAL, EINVAL},
        {"double slash", "/home/httpd//temp_conf/a.xml", EINVAL, EINVAL},
        {"trailing slash", "/home/httpd/temp_conf/", EINVAL, EINVAL},
        {"relative", "home/httpd/temp_conf/a.xml", EINVAL, EINVAL},
        {"absolute elsewhere", "/etc/passwd", EACCES, EACCES},
        {"prefix that is not the folder", "/home/httpdX/a.xml", EACCES, EACCES},
        {"the folder itself", "/home/httpd", EACCES, EACCES},
        {"symbolic link out", "/home/httpd/temp_conf/link_out.xml", ELOOP, ELOOP},
        {"symbolic link inside", "/home/httpd/temp_conf/link_in.xml", ELOOP, ELOOP},
        {"through a linked folder inside", "/home/httpd/temp_conf/linkdir/b.xml", ELOOP, ELOOP},
        {"through a linked folder out", "/home/httpd/linkdir/outside.xml", ELOOP, ELOOP},
        {"FIFO", "/home/httpd/temp_conf/fifo", EPERM, EPERM},
        {"directory", "/home/httpd/temp_conf/dir", EISDIR, EISDIR},
        {"file as a folder", "/home/httpd/temp_conf/a.xml/x", ENOTDIR, ENOTDIR},
        {"longest allowed (new)", longest, ENOENT, 0},
        {"one character too long", longest + "y", ENAMETOOLONG, ENAMETOOLONG},
        {"control byte in the name", "/home/httpd/temp_conf/a\x01.xml", EINVAL, EINVAL},
        {"DEL in a folder", "/home/httpd/temp_conf\x7f/a.xml", EINVAL, EINVAL},
        {"line feed in the name", "/home/httpd/temp_conf/a\n.xml", EINVAL, EINVAL},
    };
    for (const Case &c : cases) {
        errno = 0;
        int r = confine_path(c.path.c_str(), HTTPD_DIR, CONFINE_WRITE, HTTPD_PATH_MAX);
        // A zero result means allowed; otherwise errno is compared with the expected value.
        EXPECT_EQ(r == 0 ? 0 : errno, c.write_errno) << c.name << " (write)";
        errno = 0;
        r = confine_path(c.path.c_str(), HTTPD_DIR, CONFINE_READ, HTTPD_PATH_MAX);
        EXPECT_EQ(r == 0 ? 0 : errno, c.read_errno) << c.name << " (read)";
        struct stat st;
        errno = 0;
        // open_confined must follow the read expectations, and any descriptor it returns must
        // refer to a regular file.
        int fd = open_confined(c.path.c_str(), HTTPD_DIR, HTTPD_PATH_MAX, &st);
        EXPECT_EQ(fd >= 0 ? 0 : errno, c.read_errno) << c.name << " (open)";
        if (fd >= 0) {
            EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
            close(fd);
        }
    }
}

TEST_F(Confine, ConfigurationFolders)
{
    // Both configuration folders are accepted. run is refused with EACCES even though it lies
    // beneath /home/httpd.
    EXPECT_EQ(confine_conf_path("/home/httpd/temp_conf/a.xml", CONFINE_READ), 0);
    EXPECT_EQ(confine_conf_path("/home/httpd/saved_conf/b.xml", CONFINE_READ), 0);
    EXPECT_EQ(confine_conf_path("/home/httpd/run/x.xml", CONFINE_WRITE), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(confine_conf_path("/home/httpd/temp_conf/link_in.xml", CONFINE_READ), -1);
    EXPECT_EQ(errno, ELOOP);
    // CONF_PATH_MAX + 1 characters, one beyond the limit.
    std::string p99 = "/home/httpd/temp_conf/" + std::string(CONF_PATH_MAX + 1 - 22, 'c');
    EXPECT_EQ(confine_conf_path(p99.c_str(), CONFINE_WRITE), -1) << "beyond the 98 characters of a field";
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(Confine, RemoveTreeKeepsLinkTargets)
{
    mkdir("/home/httpd/run/tree", 0755);
    mkdir("/home/httpd/run/tree/sub", 0755);
    hx_test::write_file("/home/httpd/run/tree/sub/f", "f");
    mkdir("/tmp/keep", 0755);
    hx_test::write_file("/tmp/keep/k", "k");
    // The link inside the tree must be removed as a link, leaving /tmp/keep/k intact.
    symlink("/tmp/keep", "/home/httpd/run/tree/sub/to_keep");
    EXPECT_EQ(remove_tree("/home/httpd/run/tree"), 0);
    EXPECT_FALSE(hx_test::run({"test", "-e", "/home/httpd/run/tree"}) == 0);
    EXPECT_EQ(hx_test::read_file("/tmp/keep/k"), "k");
    EXPECT_EQ(remove_tree("/home/httpd/run/tree"), 0) << "missing is success";
}

} // namespace
