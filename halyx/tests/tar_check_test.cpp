// Checked unpacking: what GNU tar writes is read back whole; every hostile
// member is refused before it reaches anything but the fresh directory.
#include "halyx/tar_check.h"
#include "halyx/halyx_private.h"
#include "tests/support/hx_test.h"
#include "halyx/tests/tar_build.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using tar_build::member;

// Tests tar_check_extract on gzip-compressed archives, some written by GNU tar and some built
// member by member with tar_build, and tests tar_check_extract_tar on an uncompressed one. Each
// unpack goes into a new directory beneath one temporary folder. The first two entries of a
// tar_policy are name checks: allow_all passes every name, while the other two pass only files
// directly in home/httpd/saved_conf and the directories leading to it. Success is 0 and refusal is
// -1. A refused case must leave nothing outside its directory, and the limits on size, member
// count and extended header data, as well as the stop flag, are each stepped over.
int allow_all(const char *, void *) { return 1; }

int allow_conf_file(const char *name, void *)
{
    // 22 is the length of "home/httpd/saved_conf/", and the rest may hold no slash. So
    // "home/httpd/saved_conf/a.xml" passes, "home/httpd/saved_conf/sub/a.xml" fails, and the bare
    // prefix passes with an empty rest.
    return strncmp(name, "home/httpd/saved_conf/", 22) == 0 && !strchr(name + 22, '/');
}

int allow_conf_dir(const char *name, void *)
{
    // Exact matches only: the three directories on the way to saved_conf, and no other.
    return !strcmp(name, "home") || !strcmp(name, "home/httpd") || !strcmp(name, "home/httpd/saved_conf");
}

// One pax extended header record, "<length> <key>=<value>\n".
std::string pax_record(const std::string &key, const std::string &value)
{
    // The record length counts its own digits, so it is searched for. With key "path" and value
    // "abc", body is 10; 11 has two digits and 2 + 10 = 12, so len becomes 12. The record "12
    // path=abc\n" is indeed 12 bytes.
    size_t body = key.size() + value.size() + 3;
    size_t len = body + 1;
    while (std::to_string(len).size() + body != len)
        len++;
    return std::to_string(len) + " " + key + "=" + value + "\n";
}

// The refusal cases below step just over these numbers: a member of (1 << 20) + 1 bytes, 71
// members, and about 1.2 MB of extended header data. Only any_policy carries halyx_stop_requested,
// which the stop case depends on.
const tar_policy any_policy = {allow_all, allow_all, nullptr, 1 << 20, 4 << 20, 64, 1, halyx_stop_requested};
const tar_policy conf_policy = {allow_conf_file, allow_conf_dir, nullptr, 1 << 20, 4 << 20, 64, 0, nullptr};

class TarCheck : public testing::Test {
protected:
    // Unpacks the compressed bytes into a fresh directory; the result.
    int unpack(const std::string &gz, const tar_policy &policy, int *files = nullptr)
    {
        // Each call writes archive.tgz again and makes destN with a new N, so no case sees what an
        // earlier one left; dest_ names the last directory for the checks that follow.
        std::string archive = tmp_.write("archive.tgz", gz);
        dest_ = tmp_.file("dest" + std::to_string(n_++));
        mkdir(dest_.c_str(), 0700);
        int fd = open(archive.c_str(), O_RDONLY);
        int r = tar_check_extract(fd, dest_.c_str(), &policy, files);
        close(fd);
        return r;
    }
    std::string gz(const std::vector<member> &m) { return tar_build::gzip(tar_build::tar(m), tmp_.path()); }

    hx_test::TempDir tmp_{"hx-tar-test"};
    std::string dest_;
    int n_ = 0;
};

TEST_F(TarCheck, ReadsWhatGnuTarWrites)
{
    std::string src = tmp_.file("src");
    mkdir(src.c_str(), 0755);
    mkdir((src + "/bin").c_str(), 0755);
    hx_test::write_file(src + "/update.sh", "echo hi\n");
    chmod((src + "/update.sh").c_str(), 0755);
    // i * 7 runs through all 256 byte values, because 7 is odd, so a shifted or lost block shows
    // in the comparison.
    std::string big(100000, 'x');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>(i * 7);
    hx_test::write_file(src + "/bin/prog", big);
    // 120 bytes is past the 100-byte name field of the header, so GNU tar has to use its long-name
    // form.
    std::string long_name(120, 'n');
    hx_test::write_file(src + "/" + long_name, "long");
    std::string archive = tmp_.file("gnu.tgz");
    ASSERT_EQ(hx_test::run({"tar", "-czf", archive, "-C", src, "."}), 0);
    int files = 0;
    ASSERT_EQ(unpack(hx_test::read_file(archive), any_policy, &files), 0);
    // Three regular files are counted; the directories . and bin are not.
    EXPECT_EQ(files, 3);
    EXPECT_EQ(hx_test::read_file(dest_ + "/update.sh"), "echo hi\n");
    EXPECT_EQ(hx_test::read_file(dest_ + "/bin/prog"), big);
    EXPECT_EQ(hx_test::read_file(dest_ + "/" + long_name), "long");
    struct stat st;
    ASSERT_EQ(stat((dest_ + "/update.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((dest_ + "/bin/prog").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The same with pax headers (names of any length, as POSIX tar writes them).
    std::string pax = tmp_.file("pax.tgz");
    // --format=posix carries the long name in a pax extended header instead.
    ASSERT_EQ(hx_test::run({"tar", "--format=posix", "-czf", pax, "-C", src, "."}), 0);
    ASSERT_EQ(unpack(hx_test::read_file(pax), any_policy, &files), 0);
    EXPECT_EQ(hx_test::read_file(dest_ + "/" + long_name), "long");
}

TEST_F(TarCheck, ConfigurationTreeOnly)
{
    int files = 0;
    ASSERT_EQ(unpack(gz({{"home/httpd/saved_conf/", "", '5', 0755}, {"home/httpd/saved_conf/in_a.xml", "<a/>"},
                         {"home/httpd/saved_conf/out_b.xml", "<b/>", '0', 0600}}),
                     conf_policy, &files),
              0);
    // The directory member is not counted, only the two files; out_b.xml must keep its 0600.
    EXPECT_EQ(files, 2);
    EXPECT_EQ(hx_test::read_file(dest_ + "/home/httpd/saved_conf/in_a.xml"), "<a/>");
    struct stat st;
    ASSERT_EQ(stat((dest_ + "/home/httpd/saved_conf/out_b.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(TarCheck, HostileArchivesAreRefused)
{
    const std::string ok = "home/httpd/saved_conf/in_a.xml";
    struct Case {
        const char *name;
        std::vector<member> members;
        const tar_policy *policy;
    } cases[] = {
        {"parent component", {{"home/httpd/saved_conf/../../../run/shm_id", "1"}}, &any_policy},
        {"leading parent", {{"../shm_id", "1"}}, &any_policy},
        {"absolute name", {{"/home/httpd/run/shm_id", "1"}}, &any_policy},
        {"symbolic link", {{"saved_conf", "", '2', 0777, "/etc"}}, &any_policy},
        {"link then file through it", {{"d", "", '2', 0777, "/tmp"}, {"d/x", "1"}}, &any_policy},
        {"hard link", {{"a", "1"}, {"update.sh", "", '1', 0644, "a"}}, &any_policy},
        {"character device", {{"null", "", '3', 0666}}, &any_policy},
        {"block device", {{"sda", "", '4', 0666}}, &any_policy},
        {"FIFO", {{"fifo", "", '6', 0666}}, &any_policy},
        {"setuid file", {{"su", "x", '0', 04755}}, &any_policy},
        {"setgid directory", {{"dir", "", '5', 02755}}, &any_policy},
        {"second update.sh replaces the first", {{"update.sh", "true"}, {"./update.sh", "rm -rf /"}}, &any_policy},
        {"file replaces a directory", {{"dir/", "", '5', 0755}, {"dir", "x"}}, &any_policy},
        {"member beyond the cap", {{"big", std::string((1 << 20) + 1, 'b')}}, &any_policy},
        {"outside the configuration tree", {{"shm_id", "1"}}, &conf_policy},
        {"update script in a backup", {{"tar_dir/update.sh", "x"}}, &conf_policy},
        {"nested below saved_conf", {{"home/httpd/saved_conf/sub/in_a.xml", "x"}}, &conf_policy},
        {"other directory", {{"home/httpd/run/", "", '5', 0755}}, &conf_policy},
        {"unknown member type", {{ok, "x", 'S'}}, &conf_policy},
        // The system calls see the name only up to the NUL: "../shm_id".
        {"pax name with a NUL byte",
         {{"PaxHeaders/x", pax_record("path", std::string("..\0x/shm_id", 11)), 'x'}, {"x", "1"}},
         &any_policy},
        // Names that no command could give.
        {"line feed in a name", {{"home/httpd/saved_conf/in_nl\nx.xml", "x"}}, &conf_policy},
        {"escape in a pax name",
         {{"PaxHeaders/x", pax_record("path", "files/a\x1b[2J"), 'x'}, {"x", "1"}},
         &any_policy},
        {"DEL in a directory name", {{"dir\x7f/", "", '5', 0755}}, &any_policy},
        {"tab in a name", {{"files/a\tb", "x"}}, &any_policy},
    };
    // Each case is unpacked into its own new directory and must fail as a whole.
    for (const Case &c : cases)
        EXPECT_EQ(unpack(gz(c.members), *c.policy), -1) << c.name;
    // Nothing escaped any of the fresh directories.
    EXPECT_FALSE(hx_test::run({"test", "-e", tmp_.path() + "/shm_id"}) == 0);
}

// Headers that name nothing still cost: each counts as a member, their
// data has a budget of its own, and a termination signal ends the reading.
TEST_F(TarCheck, ExtendedHeadersAreBoundedAndAStopEndsReading)
{
    const member comment{"PaxHeaders/x", pax_record("comment", std::string(100, 'c')), 'x'};
    const member big_comment{"PaxHeaders/x", pax_record("comment", std::string(60000, 'c')), 'x'};
    // few has 11 members in all and many has 71, which is over 64. Each heavy record is 60015
    // bytes (a body of 60010 plus five digits), and twenty of them make 1200300 bytes, over
    // 1048576.
    std::vector<member> few(10, comment), many(70, comment), heavy(20, big_comment);
    for (auto *m : {&few, &many, &heavy})
        m->push_back({"a", "1"});
    EXPECT_EQ(unpack(gz(few), any_policy), 0);
    EXPECT_EQ(unpack(gz(many), any_policy), -1) << "more headers than members allowed";
    EXPECT_EQ(unpack(gz(heavy), any_policy), -1) << "more than 1 MiB of extended header data";

    std::string good = gz({{"a", "1"}});
    // The flag is raised only around this unpack, so the next unpack of the same bytes succeeding
    // shows that the -1 came from the flag alone.
    sigterm_caught = 1;
    int stopped = unpack(good, any_policy);
    sigterm_caught = 0;
    EXPECT_EQ(stopped, -1);
    EXPECT_EQ(unpack(good, any_policy), 0);
}

TEST_F(TarCheck, DamagedArchivesAreRefused)
{
    // Member a takes 512 + 5120 bytes and b takes 512 + 512, then 1024 end bytes follow: 7680 in
    // all.
    std::string good = tar_build::tar({{"a", std::string(5000, 'a')}, {"b", "b"}});
    std::string good_gz = tar_build::gzip(good, tmp_.path());
    ASSERT_EQ(unpack(good_gz, any_policy), 0);
    std::string bad_sum = good;
    // Byte 0 is the first letter of a's name; changing it without summing again breaks only the
    // header checksum.
    bad_sum[0] = 'A';
    // Drops exactly the two zero end blocks.
    std::string no_end = good.substr(0, good.size() - 1024);
    // The first 1024 bytes hold a's header and only 512 of its 5120 data bytes. The last four
    // bytes of a gzip stream hold the input length.
    struct Case {
        const char *name;
        std::string gz;
    } cases[] = {
        {"compressed stream cut in half", good_gz.substr(0, good_gz.size() / 2)},
        {"compressed stream without its trailer", good_gz.substr(0, good_gz.size() - 4)},
        {"archive cut inside a member", tar_build::gzip(good.substr(0, 1024), tmp_.path())},
        {"no end blocks", tar_build::gzip(no_end, tmp_.path())},
        {"header checksum wrong", tar_build::gzip(bad_sum, tmp_.path())},
        {"not compressed", good},
        {"not an archive", tar_build::gzip(std::string(2048, 'z'), tmp_.path())},
        {"empty file", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(unpack(c.gz, any_policy), -1) << c.name;

    // The uncompressed form is read by the entry below the decompression.
    std::string plain = tmp_.write("plain.tar", good);
    std::string dest = tmp_.file("plain");
    mkdir(dest.c_str(), 0700);
    int fd = open(plain.c_str(), O_RDONLY);
    int files = 0;
    // The same good archive, given uncompressed to this entry, succeeds with both files.
    EXPECT_EQ(tar_check_extract_tar(fd, dest.c_str(), &any_policy, &files), 0);
    close(fd);
    EXPECT_EQ(files, 2);
    EXPECT_EQ(hx_test::read_file(dest + "/a"), std::string(5000, 'a'));
}

} // namespace
