// Runs inside the sandbox: private SysV IPC and /home/httpd. Each case runs
// in a fresh process, since a process attaches the block once.
#include "device/shm_state.h"
#include "device/status_msg_shm.h"
#include "tests/support/hx_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using hx_test::in_child;

// Ends the body with exit value 1 at the first failed condition and names that condition on
// stderr, so the parent sees a non-zero child result and stderr tells which check failed.
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "failed: %s (line %d)\n", #cond, __LINE__);                            \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)

class StatusMsg : public ::testing::Test {
protected:
    // Removing the message identifier file gives each case a start with no stored segment
    // identifier, so the first text a child puts must create and record a block.
    void SetUp() override { unlink(STATUS_MSG_SHM_ID_FILE); }
};

TEST_F(StatusMsg, TextsAreTakenOnceAndBounded)
{
    auto body = [] {
                  // The return value is the length of the stored text: "Apply port 3 fail" has 17
                  // characters.
                  CHECK(put_error_msg("Apply port %d fail", 3) == 17);
                  const char *t = get_error_msg();
                  CHECK(t && strcmp(t, "Apply port 3 fail") == 0);
                  // A text is taken once; a second read of the same kind finds nothing until a new
                  // text is put.
                  CHECK(get_error_msg() == nullptr);
                  std::string big(300, 'x');
                  put_warn_msg("%s", big.c_str());
                  t = get_warn_msg();
                  // A 300-character warning is kept as its first 254 characters.
                  CHECK(t && strlen(t) == 254);
                  // Error, warning and CRC texts are stored apart: taking the CRC text below
                  // leaves this error text in place.
                  put_error_msg("kept");
                  put_CRC_msg("CRC_ERROR_CHK error table_id:0x%x(%d)", 0x42, 0x42);
                  t = get_CRC_msg();
                  CHECK(t && strcmp(t, "CRC_ERROR_CHK error table_id:0x42(66)") == 0);
                  CHECK(get_CRC_msg() == nullptr);
                  t = get_error_msg();
                  CHECK(t && strcmp(t, "kept") == 0);
                  CHECK(get_info_msg() == nullptr);
                  // A null format stores nothing and reports length 0.
                  CHECK(put_info_msg(nullptr) == 0);
                  return 0;
    };
    EXPECT_EQ(in_child(body), 0);
}

TEST_F(StatusMsg, TextsPassBetweenProcesses)
{
    // The first child creates the block and records its identifier; the identifier file must still
    // exist after that child has exited.
    ASSERT_EQ(in_child([] { return put_error_msg("from the daemon") > 0 ? 0 : 1; }), 0);
    struct stat st;
    ASSERT_EQ(stat(STATUS_MSG_SHM_ID_FILE, &st), 0);
    auto body = [] {
                  const char *t = get_error_msg();
                  CHECK(t && strcmp(t, "from the daemon") == 0);
                  return 0;
    };
    EXPECT_EQ(in_child(body), 0);
    // The second child took the text, so a third process finds none; the taken state lives in the
    // shared block, not in any one process.
    EXPECT_EQ(in_child([] { return get_error_msg() == nullptr ? 0 : 1; }), 0);
}

// A stale identifier that names the state block must not get the block's
// first bytes overwritten with messages.
TEST_F(StatusMsg, StaleIdentifierOfAnotherSegmentIsNotUsed)
{
    // Removing the state block's identifier file first makes create_shm set up the state block,
    // whose bytes are checked below to be all zero.
    unlink(SHM_ID_FILE);
    int state_id = create_shm();
    ASSERT_GE(state_id, 0);
    // Plants the state block's identifier where the message code looks for its own segment's
    // identifier.
    ASSERT_TRUE(hx_test::write_file(STATUS_MSG_SHM_ID_FILE, std::to_string(state_id)));
    EXPECT_EQ(in_child([] { return put_error_msg("hello") > 0 ? 0 : 1; }), 0);
    void *p = shmat(state_id, nullptr, 0);
    ASSERT_NE(p, reinterpret_cast<void *>(-1));
    const unsigned char *b = static_cast<const unsigned char *>(p);
    // Only the first STATUS_MSG_SHM_SIZE bytes are checked, the span that a message block placed
    // on this segment would cover.
    for (int i = 0; i < STATUS_MSG_SHM_SIZE; i++)
        ASSERT_EQ(b[i], 0) << "byte " << i;
    shmdt(p);
    // The messages went to a new block of the right size.
    std::ifstream in(STATUS_MSG_SHM_ID_FILE);
    int id = -1;
    in >> id;
    EXPECT_NE(id, state_id);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, static_cast<size_t>(STATUS_MSG_SHM_SIZE));
    // Removes the state segment so it does not stay in the private IPC namespace after the case.
    shmctl(state_id, IPC_RMID, nullptr);
}

// Without a usable segment the texts still work inside the process.
TEST_F(StatusMsg, PrivateBlockWhenNoSegmentCanBeShared)
{
    auto body = [] {
                  // No identifier file can be read or written: the new segment is dropped.
                  if (rename("/home/httpd/run", "/home/httpd/run.away") != 0)
                      return 2;
                  put_error_msg("local");
                  const char *t = get_error_msg();
                  int ok = t && strcmp(t, "local") == 0;
                  // The directory is put back before the child returns, so later cases find their
                  // identifier files.
                  rename("/home/httpd/run.away", "/home/httpd/run");
                  return ok ? 0 : 1;
    };
    EXPECT_EQ(in_child(body), 0);
}

TEST(FileSetXml, ListsTheInputAndMultiplexerFiles)
{
    // Only names with the in_ASI_ or out_MUX_ prefix followed by more text count: other.xml has
    // neither prefix, and the bare in_ASI_ has nothing after it.
    for (const char *p : {"/home/httpd/temp_conf/in_ASI_PSI_1.xml", "/home/httpd/temp_conf/out_MUX_x.xml",
                          "/home/httpd/temp_conf/other.xml", "/home/httpd/saved_conf/in_ASI_PSI_2.xml",
                          "/home/httpd/saved_conf/out_MUX_SCR_prog_config_1.xml", "/home/httpd/saved_conf/in_ASI_"})
        std::ofstream(p) << "x";
    ASSERT_EQ(write_file_set_xml(), 0);
    std::string s = hx_test::read_file(FILE_SET_XML);
    // rfind from position 0 matches only at the start, so the document must begin with the
    // directory element and the temp_conf list.
    EXPECT_EQ(s.rfind("<dir>\n\t<temp_conf>\n", 0), 0u) << s;
    EXPECT_NE(s.find("\t\t<filename>in_ASI_PSI_1.xml</filename>\n"), std::string::npos);
    EXPECT_NE(s.find("\t\t<filename>in_ASI_PSI_2.xml</filename>\n"), std::string::npos);
    EXPECT_NE(s.find("\t\t<filename>out_MUX_SCR_prog_config_1.xml</filename>\n"), std::string::npos);
    // out_MUX_x.xml exists only in temp_conf, so its absence shows that multiplexer files are not
    // taken from there.
    EXPECT_EQ(s.find("out_MUX_x.xml"), std::string::npos); // only listed from the saved directory
    EXPECT_EQ(s.find("other.xml"), std::string::npos);
    EXPECT_EQ(s.find("<filename>in_ASI_</filename>"), std::string::npos);
    EXPECT_NE(s.find("\t</saved_conf>\n</dir>\n"), std::string::npos);
    // The written file must parse as well-formed XML with no diagnostics at all.
    EXPECT_EQ(hx_test::xmllint_errors(FILE_SET_XML), "");
}

} // namespace
