// A stalled upload on a socket pair, with a short time-out in place of
// WRITE's 20 s: the third wait ends it with 604 and the old file stays.
// Runs inside tools/sandbox (it writes beneath /home/httpd).
#include "halyx/cmd_file.h"
#include "server/halyx_cmd.h"
#include "tests/support/hx_test.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

const bool inside_sandbox =
    hx_test::require_sandbox("these tests write beneath /home/httpd: run them through tools/sandbox");

TEST(Transfer, StalledUploadTimesOutAndKeepsTheOldFile)
{
    ASSERT_TRUE(inside_sandbox);
    const std::string path = "/home/httpd/temp_conf/stalled.xml";
    hx_test::write_file(path, "old");
    halyx_handler *ctx = halyx_handler_new();
    set_cmd_head(ctx, "MUX");
    memcpy(ctx->saved_body, "new", 3);
    ctx->saved_body_len = 3;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "more", 4), 4);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(recv_file_from_fd(sv[0], path.c_str(), 300, 100, ctx), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 280) << "three waits of a third of the time-out";
    char buf[256] = {};
    ssize_t n = read(sv[1], buf, sizeof buf - 1);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "MUX#\n604 Write Timeout!#\n#\n");
    EXPECT_EQ(hx_test::read_file(path), "old");

    // A client that closes early gets no reply.
    memcpy(ctx->saved_body, "new", 3);
    ctx->saved_body_len = 3;
    ::close(sv[1]);
    EXPECT_EQ(recv_file_from_fd(sv[0], path.c_str(), 300, 100, ctx), -1);
    EXPECT_EQ(hx_test::read_file(path), "old");
    ::close(sv[0]);
    free_halyx_handler(ctx);
}

// Whole pieces, each well inside its wait, still end at the time-out
// counted from the start: 604, nothing written, whether or not the path may
// be written (a refused one is read the same way).
TEST(Transfer, PacedUploadEndsAtTheTimeOut)
{
    ASSERT_TRUE(inside_sandbox);
    for (const std::string path : {"/home/httpd/temp_conf/paced.xml", "/home/httpd/run/shm_id"}) {
        SCOPED_TRACE(path);
        unlink(path.c_str());
        halyx_handler *ctx = halyx_handler_new();
        set_cmd_head(ctx, "MUX");
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::thread sender([fd = sv[1]] {
            std::string piece(FILE_PIECE, 'p');
            for (int i = 0; i < 10; i++) {
                usleep(60000);
                if (write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
                    return;
            }
        });
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(recv_file_from_fd(sv[0], path.c_str(), 300, 10 * FILE_PIECE, ctx), -1);
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        sender.join();
        EXPECT_GE(ms, 280);
        EXPECT_LT(ms, 500) << "not when the last piece came";
        char buf[256] = {};
        ssize_t n = recv(sv[1], buf, sizeof buf - 1, MSG_DONTWAIT);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "MUX#\n604 Write Timeout!#\n#\n");
        EXPECT_FALSE(std::filesystem::exists(path));
        ::close(sv[0]);
        ::close(sv[1]);
        free_halyx_handler(ctx);
    }
}

} // namespace
