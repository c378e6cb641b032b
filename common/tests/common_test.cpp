/*
 * Tests the common library with googletest. The areas covered are time arithmetic, descriptor
 * probes, path, number and hex parsing, command-line splitting, program start, TLV messages,
 * options and the file writers. A program-wide fsync replacement logs each sync while a flag is
 * set, so the writer tests can check the order of syncs: the file under a temporary name first,
 * then its directory after the rename. Most tests run a table of cases, each named through
 * SCOPED_TRACE. Tests that change process state (rlimits, umask, SIGPIPE, stdin) restore it before
 * they return. The Files fixture gives each test a fresh temporary directory and checks that no
 * stray files remain.
 */
#include "common/common.h"
#include "tests/support/hx_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Every fsync() of this program while recording: what the descriptor names, whether it
// is a directory, the file's size then, and (for a directory) the content that the
// watched path holds at that moment.
namespace fsync_log {

struct call {
    std::string name;
    bool is_dir;
    long size;
    std::string watched;
    // Permission bits only (st_mode & 07777), read at sync time, so a test can check that the mode
    // was set before the sync.
    mode_t mode;
};
// Set by a test around the one call it checks; while it is off, the replacement only forwards to
// the kernel.
std::atomic<bool> recording{false};
// Path whose content is read at each directory sync. The tests set it to the target file, so the
// record shows whether the rename had already happened.
std::string watch;
// Cleared by each test before recording and appended in call order, so index 0 is the first sync.
std::vector<call> calls;

} // namespace fsync_log

// Because the test program defines fsync itself, this definition takes precedence over the C
// library's, so the library's writers reach it.
extern "C" int fsync(int fd)
{
    if (fsync_log::recording) {
        char link[64], name[4096];
        // /proc/self/fd/N is a symbolic link to the resolved path of the file the descriptor
        // refers to.
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink does not terminate its result and returns -1 on failure. The next line puts the
        // terminator at n, or at 0 to give an empty name.
        ssize_t n = readlink(link, name, sizeof name - 1);
        name[n > 0 ? n : 0] = '\0';
        struct stat st {};
        // If fstat fails, st stays zeroed, so the call is logged as a non-directory of size 0.
        fstat(fd, &st);
        fsync_log::call c{name, S_ISDIR(st.st_mode), static_cast<long>(st.st_size), "", st.st_mode & 07777};
        if (c.is_dir)
            c.watched = hx_test::read_file(fsync_log::watch);
        fsync_log::calls.push_back(c);
    }
    // Goes straight to the system call rather than the library's fsync, which would resolve back
    // to this function.
    return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

// ------------------------------------------------------------------ time

TEST(Time, AddAndSetCarryMicroseconds)
{
    struct Case {
        const char *name;
        timeval start;
        int ms;
        timeval want;
    } cases[] = {
        {"exact carry", {1, 500000}, 500, {2, 0}},
        {"carry with rest", {0, 600000}, 1500, {2, 100000}},
        {"no carry", {5, 1000}, 998, {5, 999000}},
        {"zero", {7, 999999}, 0, {7, 999999}},
        {"whole seconds", {0, 0}, 3000, {3, 0}},
    };
    // Each case runs through both the in-place adder and the one that writes a separate result.
    // That result starts at {-1, -1}, so a field left unwritten fails the check.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        timeval tv = c.start;
        // For example, {0, 600000} plus 1500 ms gives 600000 + 1500000 = 2100000 µs, carried into
        // 2 s and 100000 µs.
        timeval_add_ms(&tv, c.ms);
        EXPECT_EQ(tv.tv_sec, c.want.tv_sec);
        EXPECT_EQ(tv.tv_usec, c.want.tv_usec);

        timeval to = {-1, -1};
        timeval_add_ms_to(&to, &c.start, c.ms);
        EXPECT_EQ(to.tv_sec, c.want.tv_sec);
        EXPECT_EQ(to.tv_usec, c.want.tv_usec);
    }
    timeval tv;
    // 12345 ms splits into 12 s and 345 ms, the latter stored as 345000 µs.
    timeval_set_ms(&tv, 12345);
    EXPECT_EQ(tv.tv_sec, 12);
    EXPECT_EQ(tv.tv_usec, 345000);
    timeval copy = {};
    timeval_copy(&copy, &tv);
    EXPECT_EQ(copy.tv_sec, 12);
    EXPECT_EQ(copy.tv_usec, 345000);
}

TEST(Time, DiffClampsTheSeconds)
{
    struct Case {
        const char *name;
        timeval a, b;
        int want;
    } cases[] = {
        {"borrow", {10, 0}, {9, 999000}, 1},
        {"negative", {9, 999000}, {10, 0}, -1},
        {"sub-ms truncates toward zero", {0, 1999}, {0, 0}, 1},
        {"negative sub-ms", {0, 0}, {0, 1999}, -1},
        {"clamped above", {2000000, 0}, {0, 0}, 1048575 * 1000},
        {"clamped below", {0, 0}, {2000000, 0}, -1048575 * 1000},
        {"clamp plus microseconds", {2000000, 500000}, {0, 0}, 1048575 * 1000 + 500},
        {"extreme seconds", {LONG_MAX, 0}, {LONG_MIN, 0}, 1048575 * 1000},
    };
    // The result is a - b in milliseconds, with sub-millisecond parts truncated toward zero. The
    // seconds are clamped to ±1048575 before scaling, so the result fits in an int. For example,
    // {2000000, 500000} - {0, 0} clamps to 1048575 s and then adds 500 ms.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(timeval_diff_ms(&c.a, &c.b), c.want);
    }
}

TEST(Time, GetTimeMsWrapsLikeA32BitValue)
{
    timeval before, after;
    gettimeofday(&before, nullptr);
    int64_t ms = get_time_ms();
    gettimeofday(&after, nullptr);
    // get_time_ms keeps only the low 32 bits of the millisecond clock, read as signed, so the
    // value lies in the int32 range.
    EXPECT_GE(ms, INT32_MIN);
    EXPECT_LE(ms, INT32_MAX);
    // Applies the same reduction to a gettimeofday reading: full milliseconds, cut to 32 bits,
    // then read as signed.
    auto wrap = [](const timeval &tv) {
        int64_t full = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
        return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(full)));
    };
    // Between the two readings, unless the 32-bit value wrapped just then.
    int64_t lo = wrap(before), hi = wrap(after);
    if (lo <= hi) {
        EXPECT_GE(ms, lo);
        EXPECT_LE(ms, hi);
    }
}

// Each delay helper is expected to return its argument, and sel_ms_sleep to return 0. Only
// completion and the return values are checked, not the time spent.
TEST(Time, SleepAndDelaysReturn)
{
    EXPECT_EQ(sel_ms_sleep(1), 0);
    EXPECT_EQ(delay_count_down(1000), 1000);
    EXPECT_EQ(delay_loop(10), 10);
    delay_ms_loop(1);
}

// Raises the descriptor limit so that numbers above 1023 can be tested.
int high_fd(int from)
{
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    // Only the soft limit is raised, and only when the hard limit allows 2100, which is enough for
    // descriptor 2000. Otherwise dup2 fails and the caller's assert reports it.
    if (rl.rlim_cur < 2100 && rl.rlim_max >= 2100) {
        rl.rlim_cur = 2100;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    // Places a copy of from at exactly 2000 and returns 2000, or -1 on failure.
    return dup2(from, 2000);
}

TEST(Descriptors, ReadableAndValidProbes)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int high = high_fd(p[0]);
    ASSERT_EQ(high, 2000) << "cannot raise the descriptor limit";
    // Calling dup and then closing the copy yields a number that is known to be free.
    int closed = dup(p[1]);
    close(closed);

    struct Case {
        const char *name;
        int fd;
        int rd_valid, wr_valid;
    } cases[] = {
        {"pipe read end", p[0], 1, 1},
        {"pipe write end", p[1], 1, 1},
        {"above 1023", high, 1, 1},
        {"closed", closed, 0, 0},
        {"negative", -1, 0, 0},
        {"far above the limit", 100000, 0, 0},
    };
    // Both probes accept either end of a pipe, so they report that the descriptor is open, not its
    // direction. Numbers that are negative, closed or beyond the limit give 0.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fd_valid_rd(c.fd), c.rd_valid);
        EXPECT_EQ(fd_valid_wr(c.fd), c.wr_valid);
    }

    // With nothing written yet, 0 means the 10 ms wait timed out. After one byte is written, both
    // numbers for the read end report readable, and bad descriptors give -1.
    EXPECT_EQ(sel_ms_readable(10, high), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(sel_ms_readable(10, high), 1);
    EXPECT_EQ(sel_ms_readable(10, p[0]), 1);
    EXPECT_EQ(sel_ms_readable(10, closed), -1);
    EXPECT_EQ(sel_ms_readable(10, -1), -1);
    close(high);
    close(p[0]);
    close(p[1]);
}

TEST(Descriptors, CloexecCloseAboveAndSigpipe)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(set_fd_cloexec(p[0]), 0);
    EXPECT_TRUE(fcntl(p[0], F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(set_fd_cloexec(-1), -1);

    // The closing runs in a child, so the test process keeps its descriptors; the child reports
    // through its exit status.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        bool ok = dup2(p[1], 10) == 10 && dup2(p[1], 20) == 20 && dup2(p[1], 1500) == 1500;
        // Keeps 10 itself and everything below it (2 is checked), and closes 11, 20 and 1500.
        // Descriptor 1500 shows the call reaches beyond 1023.
        close_fds_above(10);
        ok = ok && fcntl(10, F_GETFD) != -1 && fcntl(2, F_GETFD) != -1 && fcntl(11, F_GETFD) == -1 &&
             fcntl(20, F_GETFD) == -1 && fcntl(1500, F_GETFD) == -1;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // With SIGPIPE ignored, a write to a pipe whose read end is closed fails with EPIPE instead of
    // ending the process.
    EXPECT_EQ(ignore_pipe_signal(), 0);
    close(p[0]);
    errno = 0;
    EXPECT_EQ(write(p[1], "x", 1), -1); // no SIGPIPE ends the test
    EXPECT_EQ(errno, EPIPE);
    close(p[1]);
    // Restores the default disposition so that later tests start from the usual SIGPIPE handling.
    signal(SIGPIPE, SIG_DFL);
}

// ------------------------------------------------------ paths and strings

TEST(Strings, PathParts)
{
    struct Case {
        const char *path;
        const char *dir; // null: none
        const char *base;
        const char *ext;
    } cases[] = {
        {"/home/httpd/run/a.ts", "/home/httpd/run", "a.ts", "ts"},
        {"name", nullptr, "name", ""},
        {"/top", "", "top", ""},
        {"dir/", "dir", "", ""},
        {"a.tar.gz", nullptr, "a.tar.gz", "gz"},
        {"x/y.", "x", "y.", ""},
    };
    // The directory is everything before the last slash, returned on the heap and released with
    // checking_free; a path without a slash has none. The base is what follows the last slash, and
    // the extension follows the base's last dot, so "a.tar.gz" gives "gz" and "y." gives an empty
    // one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        char *dir = get_dir_name(c.path);
        if (c.dir) {
            ASSERT_NE(dir, nullptr);
            EXPECT_STREQ(dir, c.dir);
            checking_free(dir);
        } else {
            EXPECT_EQ(dir, nullptr);
        }
        EXPECT_STREQ(get_base_name(c.path), c.base);
        EXPECT_STREQ(get_file_ext(c.path), c.ext);
    }

    const char *text = "a/b/c";
    // The third argument picks which occurrence to find, counting from 0: in "a/b/c", occurrence 1
    // is the slash at offset 3.
    EXPECT_EQ(xstrchr(text, '/', 0), text + 1);
    EXPECT_EQ(xstrchr(text, '/', 1), text + 3);
    EXPECT_EQ(xstrchr(text, 'z', 0), nullptr);
    EXPECT_EQ(xstrchr(nullptr, '/', 0), nullptr);
    // Searching for the terminator itself gives null, as a null text does.
    EXPECT_EQ(xstrchr(text, 0, 0), nullptr);
}

TEST(Strings, NumberConversions)
{
    struct Case {
        const char *text;
        int str2int;
        int checked_ok;
        int checked_value;
    } cases[] = {
        {"42", 42, 1, 42},
        {"34", 34, 1, 34}, // the value of ERANGE is an ordinary number
        {"0x1F", 31, 1, 31},
        {"010", 8, 1, 8},
        {"-7", -7, 1, -7},
        {" 12\n", 12, 1, 12},
        {"2147483647", INT_MAX, 1, INT_MAX},
        {"-2147483648", INT_MIN, 1, INT_MIN},
        {"2147483648", INT_MAX, 0, 0},
        {"-2147483649", INT_MIN, 0, 0},
        {"99999999999999999999", INT_MAX, 0, 0},
        {"abc", 0, 0, 0},
        {"", 0, 0, 0},
    };
    // out starts at -555 so the test can tell that a failed checked conversion leaves it
    // untouched. str2int saturates at INT_MAX or INT_MIN on overflow and gives 0 for text without
    // digits, while the checked form refuses both. A prefix selects the base, so "0x1F" is 31 and
    // "010" is octal 8, and surrounding whitespace is accepted.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(str2int(c.text), c.str2int);
        int out = -555;
        EXPECT_EQ(text_to_int_checked(c.text, &out), c.checked_ok);
        EXPECT_EQ(out, c.checked_ok ? c.checked_value : -555);
    }
    EXPECT_EQ(str2int(nullptr), 0);
    int out = 3;
    EXPECT_EQ(text_to_int_checked(nullptr, &out), 0);
    EXPECT_EQ(out, 3);
}

TEST(Strings, HexAndReversal)
{
    struct Digit {
        char c;
        int v;
    } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', 0}, {' ', 0}};
    // Characters that are not hex digits map to 0, so a result of 0 alone does not show an error.
    // Digits are accepted in either case.
    for (const Digit &d : digits)
        EXPECT_EQ(hex_char_to_int(d.c), d.v) << d.c;

    struct Case {
        const char *text;
        int len;
        std::vector<unsigned char> want;
    } cases[] = {
        {"0a1B ff", 8, {0x0a, 0x1b, 0xff}},
        {"0 a\t1 b", 8, {0x0a, 0x1b}},
        {"47 40\r\n11", 8, {0x47, 0x40}},
        {"010203", 2, {0x01, 0x02}},
        {"abc", 8, {0xab}},
        {"", 8, {}},
    };
    // Digits are paired into bytes, and blanks and tabs are skipped even between the two digits of
    // a pair, so "0 a" is 0x0a. A CR or LF ends the input, len caps the byte count, and an odd
    // final digit is dropped ("abc" gives only 0xab). The return value is the number of bytes
    // written.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char buf[8];
        // Filler that shows whether anything was written beyond the n bytes reported.
        memset(buf, 0xEE, sizeof buf);
        int n = hex_str_to_bytes(c.text, buf, c.len);
        ASSERT_EQ(n, static_cast<int>(c.want.size()));
        EXPECT_EQ(std::vector<unsigned char>(buf, buf + n), c.want);
        if (n < 8) {
            EXPECT_EQ(buf[n], 0xEE);
        }
    }

    const unsigned char src[4] = {1, 2, 3, 4};
    unsigned char dst[5] = {9, 9, 9, 9, 9};
    // Writes src in reverse order and returns the end of what it wrote, leaving dst[4] as it was.
    EXPECT_EQ(copy_reversed(dst, src, 4), dst + 4);
    EXPECT_EQ(std::vector<unsigned char>(dst, dst + 5), (std::vector<unsigned char>{4, 3, 2, 1, 9}));
    EXPECT_EQ(copy_reversed(nullptr, src, 4), nullptr);
}

TEST(Strings, ShortArrays)
{
    // -1 marks a free slot. add returns the value's slot index, reusing an existing entry, or -1
    // when no slot is free. remove sets the slot back to -1 and returns its index, or -1 if the
    // value is absent.
    int16_t a[3] = {-1, -1, -1};
    int16_t v5 = 5, v7 = 7, v9 = 9, v1 = 1, free_slot = -1;
    EXPECT_EQ(short_array_add(&v5, a, 3), 0);
    EXPECT_EQ(short_array_add(&v7, a, 3), 1);
    EXPECT_EQ(short_array_add(&v5, a, 3), 0); // already there
    EXPECT_EQ(short_array_add(&v9, a, 3), 2);
    EXPECT_EQ(short_array_add(&v1, a, 3), -1); // full
    EXPECT_EQ(short_array_find(&v7, a, 3), 1);
    EXPECT_EQ(short_array_find(&free_slot, a, 3), -1);
    EXPECT_EQ(short_array_remove(&v7, a, 3), 1);
    EXPECT_EQ(a[1], -1);
    EXPECT_EQ(short_array_remove(&v7, a, 3), -1);
    EXPECT_EQ(short_array_remove(&free_slot, a, 3), 0);
    EXPECT_EQ(short_array_add(&v1, a, 3), 1); // reuses the freed slot
}

TEST(Strings, StdinLine)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "first\nsecond", 12), 12);
    close(p[1]);
    // stdin is swapped for the pipe at the descriptor level and later restored. clearerr drops any
    // end-of-file state the stdio stream holds from before the swap or after it.
    int saved = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    clearerr(stdin);
    char buf[32];
    // The count includes the newline. The last line, which has none, comes back as it is, and -1
    // marks the end of input.
    EXPECT_EQ(get_stdin_line(buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "first\n");
    EXPECT_EQ(get_stdin_line(buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "second");
    EXPECT_EQ(get_stdin_line(buf, sizeof buf), -1);
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
}

// ----------------------------------------------------------- command lines

TEST(LineToArgv, SplitsInPlace)
{
    struct Case {
        const char *name;
        const char *line;
        int max;
        std::vector<std::string> words;
    } cases[] = {
        {"three words CR LF", "SET port 1\r\n", 20, {"SET", "port", "1"}},
        {"leading blank", " two words", 20, {"", "two", "words"}},
        {"trailing blank", "two words ", 20, {"two", "words"}},
        {"run of blanks and tabs", "a \t  b\tc", 20, {"a", "b", "c"}},
        {"limit", "one two three", 2, {"one", "two"}},
        {"limit one", "one two", 1, {"one"}},
        {"one word", "word", 1, {"word"}},
        {"empty", "", 20, {}},
        {"only a newline", "\n", 20, {}},
        {"stops at LF", "a b\nc d", 20, {"a", "b"}},
        {"no limit refused", "one", 0, {}},
        {"negative limit", "one two", -3, {}},
    };
    // Words are split in place on blanks and tabs, and a CR or LF ends the line. A leading blank
    // yields an empty first word, trailing blanks yield none, and words past the limit are
    // dropped.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = c.line;
        // line_to_argv needs max + 1 entries: up to max words and the null after them. For a limit
        // of 0 or less, one entry is kept for that null.
        int slots = c.max > 0 ? c.max + 1 : 1;
        // Guard entries behind the max + 1 the caller provides.
        std::vector<char *> argv(static_cast<size_t>(slots) + 4, reinterpret_cast<char *>(0x1));
        int n = line_to_argv(line.data(), c.max, argv.data());
        ASSERT_EQ(n, static_cast<int>(c.words.size()));
        for (int i = 0; i < n; i++)
            EXPECT_EQ(std::string(argv[static_cast<size_t>(i)]), c.words[static_cast<size_t>(i)]) << i;
        // The entry after the last word is set to null, even when no word was found.
        EXPECT_EQ(argv[static_cast<size_t>(n)], nullptr);
        for (size_t i = static_cast<size_t>(slots); i < argv.size(); i++)
            EXPECT_EQ(argv[i], reinterpret_cast<char *>(0x1)) << "written past the vector";
    }
    char *argv[2];
    // A null line or a null vector gives 0 words.
    EXPECT_EQ(line_to_argv(nullptr, 1, argv), 0);
    char line[] = "x";
    EXPECT_EQ(line_to_argv(line, 1, nullptr), 0);
}

// ------------------------------------------------------------------ files

class Files : public testing::Test {
protected:
    // An empty path means there is no temporary directory to work in, so the test stops at once.
    void SetUp() override { ASSERT_FALSE(dir.empty()); }
    // The directory and everything in it are removed after each test, and a failed removal fails
    // the test.
    void TearDown() override { EXPECT_TRUE(tmp.remove()); }
    std::string path(const char *name) const { return tmp.file(name); }
    static void put(const std::string &p, const std::string &text) { ASSERT_TRUE(hx_test::write_file(p, text)); }
    static std::string get(const std::string &p)
    {
        // A missing file reads as "<missing>", which no test writes, so it differs from an empty
        // file.
        return std::filesystem::exists(p) ? hx_test::read_file(p) : "<missing>";
    }
    // Names in the directory other than the given ones (left-over temp files).
    std::vector<std::string> others(std::initializer_list<const char *> keep) const
    {
        std::vector<std::string> out;
        for (const std::string &n : hx_test::dir_names(dir)) {
            bool kept = false;
            for (const char *k : keep)
                kept = kept || n == k;
            if (!kept)
                out.push_back(n);
        }
        return out;
    }
    // Declared before dir, so it is constructed first and dir can copy its path.
    hx_test::TempDir tmp{"hx-common"};
    std::string dir = tmp.path();
};

// Lets writes beyond limit bytes fail with EFBIG, as on a full disk.
struct FileSizeLimit {
    // Limits that were in force before, restored on destruction.
    rlimit saved;
    explicit FileSizeLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        // Exceeding RLIMIT_FSIZE sends SIGXFSZ, which by default ends the process. With the signal
        // ignored, the write fails with EFBIG instead.
        signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit changes; the hard limit stays as it was.
        rlimit rl = {limit, saved.rlim_max};
        setrlimit(RLIMIT_FSIZE, &rl);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, SIG_DFL);
    }
};

TEST_F(Files, ExistSizeAndContent)
{
    put(path("a"), "hello");
    put(path("empty"), "");
    EXPECT_EQ(file_exist(path("a").c_str()), 1);
    EXPECT_EQ(file_exist(path("none").c_str()), 0);
    EXPECT_EQ(dir_exist(dir.c_str()), 1);
    EXPECT_EQ(dir_exist(path("a").c_str()), 0);
    EXPECT_EQ(get_file_size(path("a").c_str()), 5);
    EXPECT_EQ(get_file_size(path("none").c_str()), -1);

    int size = -1;
    // size starts at -1 so the test can see that it is written.
    char *c = file_get_content(path("a").c_str(), &size);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(size, 5);
    EXPECT_STREQ(c, "hello");
    checking_free(c);

    c = file_get_content(path("empty").c_str(), &size);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(size, 0);
    // Even an empty file gives a buffer, which holds only the terminator.
    EXPECT_EQ(c[0], 0);
    checking_free(c);

    EXPECT_EQ(file_get_content(path("none").c_str(), nullptr), nullptr);
    // A directory is refused just as a missing file is.
    EXPECT_EQ(file_get_content(dir.c_str(), nullptr), nullptr);
}

TEST_F(Files, FirstLine)
{
    struct Case {
        const char *name;
        std::string content;
        const char *want; // null: no line
    } cases[] = {
        {"two lines", "first\nsecond\n", "first\n"},
        {"no newline", "only", "only"},
        {"empty", "", nullptr},
    };
    // The first line keeps its newline. A file with no newline gives all of its content, and an
    // empty file gives null.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put(path("f"), c.content);
        char *line = file_get_first_line(path("f").c_str());
        if (c.want) {
            ASSERT_NE(line, nullptr);
            EXPECT_STREQ(line, c.want);
            checking_free(line);
        } else {
            EXPECT_EQ(line, nullptr);
        }
    }
    // A line longer than the reader's limit is cut: 150 characters come back as 99, without the
    // newline.
    put(path("long"), std::string(150, 'x') + "\n");
    char *line = file_get_first_line(path("long").c_str());
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line), std::string(99, 'x'));
    checking_free(line);
    EXPECT_EQ(file_get_first_line(path("none").c_str()), nullptr);
}

TEST_F(Files, WritersReplaceTheFile)
{
    std::string p = path("out");
    put(p, "a much longer old content that must not survive");
    // A shorter write must leave no tail of the longer old content. The return values differ:
    // file_put_first_line, file_put_int and write_file_atomic give 0 on success, while
    // write_buf_to_file gives 1.
    EXPECT_EQ(file_put_first_line("new", p.c_str()), 0);
    EXPECT_EQ(get(p), "new");
    EXPECT_EQ(file_put_int(-42, p.c_str()), 0);
    EXPECT_EQ(get(p), "-42");
    EXPECT_EQ(write_buf_to_file(p.c_str(), "\x00\x01\x02", 3), 1);
    EXPECT_EQ(get(p), std::string("\x00\x01\x02", 3));
    EXPECT_EQ(write_buf_to_file(p.c_str(), "", 0), 1);
    EXPECT_EQ(get(p), "");
    EXPECT_EQ(write_file_atomic(p.c_str(), "xyz", 3), 0);
    EXPECT_EQ(get(p), "xyz");
    // Only the target remains; no writer leaves a temporary name behind.
    EXPECT_EQ(others({"out"}), std::vector<std::string>{});

    EXPECT_EQ(write_pid_file(path("pid").c_str()), 0);
    // The pid file holds this process's id and reads back as a number; a missing file gives -1.
    EXPECT_EQ(read_pid_file(path("pid").c_str()), getpid());
    EXPECT_EQ(read_pid_file(path("none").c_str()), -1);
}

// A power cut leaves the old file or the whole new one: the new file's data is synced
// before the rename puts it in place, and the directory after it.
TEST_F(Files, WritersSyncTheFileThenTheDirectory)
{
    std::string p = path("durable");
    // /proc/self/fd reports resolved paths, so the expected directory is resolved too.
    std::string real_dir = std::filesystem::canonical(dir).string();
    struct Case {
        const char *name;
        std::function<bool()> write;
        std::string want;
    } cases[] = {
        {"write_file_atomic", [&] { return write_file_atomic(p.c_str(), "12345", 5) == 0; }, "12345"},
        {"write_buf_to_file", [&] { return write_buf_to_file(p.c_str(), "abcdef", 6) == 1; }, "abcdef"},
        {"file_put_first_line", [&] { return file_put_first_line("line", p.c_str()) == 0; }, "line"},
        {"file_put_int", [&] { return file_put_int(77, p.c_str()) == 0; }, "77"},
        {"write_file_atomic_mode", [&] { return write_file_atomic_mode(p.c_str(), "m", 1, 0600) == 0; }, "m"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put(p, "old content");
        // Recording is on only around the one write, with the target as the watched path.
        fsync_log::calls.clear();
        fsync_log::watch = p;
        fsync_log::recording = true;
        bool ok = c.write();
        fsync_log::recording = false;
        ASSERT_TRUE(ok);
        // Each write makes exactly two syncs: the file, then the directory.
        ASSERT_EQ(fsync_log::calls.size(), 2u);
        const auto &file = fsync_log::calls[0], &d = fsync_log::calls[1];
        // The new file, whole, under its temporary name beside the target.
        EXPECT_FALSE(file.is_dir);
        EXPECT_EQ(file.size, static_cast<long>(c.want.size()));
        // The synced file lies in the target's directory, but not under the target's own name.
        EXPECT_EQ(file.name.rfind(real_dir + "/", 0), 0u) << file.name;
        EXPECT_NE(file.name, real_dir + "/durable");
        // Then the directory, once the rename has put the new content in place.
        EXPECT_TRUE(d.is_dir);
        EXPECT_EQ(d.name, real_dir);
        // When the directory is synced, the target already holds the new content, so the rename
        // came first.
        EXPECT_EQ(d.watched, c.want);
        EXPECT_EQ(get(p), c.want);
    }
}

TEST_F(Files, WritersKeepTheModeOfTheFileTheyReplace)
{
    std::string p = path("mode");
    put(p, "x");
    // 0640 differs from what the umask would give a new file, so keeping it shows that the old
    // mode was copied.
    ASSERT_EQ(chmod(p.c_str(), 0640), 0);
    ASSERT_EQ(file_put_first_line("y", p.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A new file gets 0666 less the umask: 0666 & ~022 = 0644.
    mode_t old = umask(022);
    ASSERT_EQ(write_file_atomic(path("fresh").c_str(), "z", 1), 0);
    umask(old);
    ASSERT_EQ(stat(path("fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The final mode is the temporary's before it is synced, whatever the
// umask and the mode of the file it replaces.
TEST_F(Files, WriterWithAModeSetsItBeforeTheSync)
{
    std::string p = path("moded");
    // Each round starts from the opposite mode and a umask of 077, which alone would give 0600.
    // Getting 0644 shows the umask is ignored, and getting 0600 over a 0644 file shows the old
    // mode is ignored.
    for (mode_t want : {0644u, 0600u}) {
        put(p, "x");
        ASSERT_EQ(chmod(p.c_str(), want == 0644 ? 0600 : 0644), 0);
        mode_t old = umask(077);
        fsync_log::calls.clear();
        fsync_log::watch = p;
        fsync_log::recording = true;
        int r = write_file_atomic_mode(p.c_str(), "y", 1, want);
        fsync_log::recording = false;
        umask(old);
        ASSERT_EQ(r, 0);
        ASSERT_EQ(fsync_log::calls.size(), 2u);
        // The temporary already had the final mode when it was synced.
        EXPECT_EQ(fsync_log::calls[0].mode, want);
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, want);
    }
}

TEST_F(Files, FailuresKeepTheOldFileAndLeaveNoTemp)
{
    std::string p = path("keep");
    put(p, "old");
    std::string big(64 * 1024, 'b');
    {
        // With the limit at 4096 bytes, a 64 KiB write fails part way through. write_buf_to_file
        // reports that failure as 0, while the others return -1.
        FileSizeLimit limit(4096);
        EXPECT_EQ(write_file_atomic(p.c_str(), big.data(), big.size()), -1);
        EXPECT_EQ(write_buf_to_file(p.c_str(), big.data(), static_cast<int>(big.size())), 0);
        EXPECT_EQ(file_put_first_line(big.c_str(), p.c_str()), -1);
    }
    // Once the limit is lifted, the old content is still in place and no temporary remains.
    EXPECT_EQ(get(p), "old");
    EXPECT_EQ(others({"keep"}), std::vector<std::string>{});

    struct Case {
        const char *name;
        std::string path;
    } cannot_open[] = {
        {"no such directory", path("none/x")},
        {"a directory in the way", dir},
        {"empty path", ""},
    };
    // Each writer refuses a path it cannot create: one with a missing parent, an existing
    // directory, or an empty name.
    for (const Case &c : cannot_open) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_file_atomic(c.path.c_str(), "x", 1), -1);
        EXPECT_EQ(write_buf_to_file(c.path.c_str(), "x", 1), -1);
        EXPECT_EQ(file_put_first_line("x", c.path.c_str()), -1);
        EXPECT_EQ(file_put_int(1, c.path.c_str()), -1);
    }
    EXPECT_EQ(write_pid_file(path("none/pid").c_str()), -1);
    EXPECT_EQ(file_put_first_line(nullptr, p.c_str()), -1);
    // A null buffer with a nonzero length is refused without touching the file.
    EXPECT_EQ(write_buf_to_file(p.c_str(), nullptr, 4), 0);
    EXPECT_EQ(get(p), "old");
}

TEST_F(Files, ReadersNeverSeeAHalfWrittenFile)
{
    std::string p = path("shared");
    const std::string a(20000, 'a'), b(30000, 'b');
    ASSERT_EQ(write_file_atomic(p.c_str(), a.data(), a.size()), 0);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    // Reads in a loop while the main thread keeps replacing the file. A read that is neither whole
    // version, or that finds the file missing, counts as torn.
    std::thread reader([&] {
        while (!done) {
            std::string s = get(p);
            if (s != a && s != b)
                torn++;
        }
    });
    for (int i = 0; i < 300; i++) {
        // The two versions have different sizes (20000 and 30000 bytes), so a partly written or
        // truncated file cannot match either one.
        const std::string &t = i % 2 ? a : b;
        ASSERT_EQ(write_buf_to_file(p.c_str(), t.data(), static_cast<int>(t.size())), 1);
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// ---------------------------------------------------------- program start

TEST(RunArgv, ExitStatusWithoutShell)
{
    struct Case {
        const char *name;
        std::vector<const char *> argv;
        int want;
    } cases[] = {
        {"success", {"true"}, 0},
        {"failure", {"false"}, 1},
        {"status", {"sh", "-c", "exit 7"}, 7},
        {"words are not split or expanded", {"test", "a; b $(false)", "=", "a; b $(false)"}, 0},
        {"no such program", {"/nonexistent/program"}, 127},
        {"killed", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {"SIGPIPE not ignored in the child", {"sh", "-c", "kill -PIPE $$"}, 128 + SIGPIPE},
    };
    ignore_pipe_signal(); // as the daemon does
    // The expected statuses follow shell conventions: 127 when the program cannot be started, and
    // 128 plus the signal number when it is killed. The last case shows the child gets the default
    // SIGPIPE action back although the parent ignores it.
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The list must end with a null entry, which is why the cases are iterated as non-const.
        c.argv.push_back(nullptr);
        EXPECT_EQ(run_argv(c.argv.data()), c.want);
    }
    signal(SIGPIPE, SIG_DFL);
    const char *empty[] = {nullptr};
    // An empty list or a null pointer gives -1.
    EXPECT_EQ(run_argv(empty), -1);
    EXPECT_EQ(run_argv(nullptr), -1);
}

// -------------------------------------------------------- TLV messages

std::vector<uint8_t> tlv_message(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> &params,
                                 int extra_length = 0)
{
    std::vector<uint8_t> body(4096);
    uint8_t *cur = body.data();
    // Each parameter is written as a 2-byte type, a 2-byte length, then the value; the buffer is
    // then cut to what was written.
    for (const auto &[type, value] : params)
        put_tlv_data(&cur, type, static_cast<uint16_t>(value.size()), value.data());
    body.resize(static_cast<size_t>(cur - body.data()));
    // The 5-byte header holds the version 0x02 in 1 byte, the message type 0x0201 in 2 and the
    // body length in 2. extra_length lets a test declare more bytes than actually follow.
    std::vector<uint8_t> msg(5);
    uint8_t *h = msg.data();
    put_be_bytes(&h, 0x02, 1);
    put_be_bytes(&h, 0x0201, 2);
    put_be_bytes(&h, static_cast<uint32_t>(static_cast<int>(body.size()) + extra_length), 2);
    msg.insert(msg.end(), body.begin(), body.end());
    return msg;
}

TEST(Tlv, ParseAndRejectMalformedMessages)
{
    auto ok = tlv_message({{0x000E, {0x00, 0x01}}, {0x0014, {0xAA, 0xBB, 0xCC}}, {0x000E, {}}});
    tlv_msg_t m;
    ASSERT_EQ(analyze_TLV(&m, ok.data(), static_cast<int>(ok.size())), 0);
    EXPECT_EQ(m.protocol_version, 2);
    EXPECT_EQ(m.message_type, 0x0201);
    EXPECT_EQ(m.message_length, ok.size() - 5);
    ASSERT_EQ(m.param_count, 3);
    tlv_param_t *p = find_tlv_param(&m, 0x0014);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->parameter_length, 3);
    // The second parameter's value starts after 5 header bytes, the first parameter's 4-byte
    // header and 2 value bytes, and its own 4-byte header.
    EXPECT_EQ(p->value, ok.data() + 5 + 6 + 4);
    EXPECT_EQ(find_tlv_param(&m, 0x0099), nullptr);
    EXPECT_EQ(find_tlv_param(nullptr, 0x0014), nullptr);
    // next_tlv_param walks the parameters in order and gives null after the last one;
    // reset_tlv_param starts the walk again.
    EXPECT_EQ(next_tlv_param(&m), &m.params[0]);
    EXPECT_EQ(next_tlv_param(&m), &m.params[1]);
    EXPECT_EQ(next_tlv_param(&m), &m.params[2]);
    EXPECT_EQ(next_tlv_param(&m), nullptr);
    reset_tlv_param(&m);
    EXPECT_EQ(next_tlv_param(&m), &m.params[0]);
    EXPECT_STREQ(get_tlv_msg_type_name(0x0201), "ECMG_SCS_CW_provision");
    EXPECT_EQ(get_tlv_msg_type_name(0x7777), nullptr);

    // 20 parameters are accepted, but a 21st is refused.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> many(21, {0x0001, {0x05}});
    auto twenty_one = tlv_message(many);
    many.pop_back();
    auto twenty = tlv_message(many);
    auto overrun = tlv_message({{0x0001, {1, 2, 3}}});
    overrun[5 + 3] = 9; // parameter length 9 in a body of 7
    // Declares 3 more body bytes than the parameter fills, then supplies them as an incomplete
    // parameter header.
    auto short_header = tlv_message({{0x0001, {1}}}, 3);
    short_header.insert(short_header.end(), {0x00, 0x01, 0x00}); // 3 bytes of a 4-byte header

    // A 5-byte message with a zero length is refused, but one trailing byte after it is enough for
    // an empty body to be accepted. A declared length longer than the data is refused.
    struct Case {
        const char *name;
        std::vector<uint8_t> data;
        int want;
    } cases[] = {
        {"twenty parameters", twenty, 0},
        {"twenty-one parameters", twenty_one, -1},
        {"length beyond the data", tlv_message({{0x0001, {1}}}, 1), -1},
        {"parameter beyond the body", overrun, -1},
        {"truncated parameter header", short_header, -1},
        {"header only", {0x02, 0x00, 0x01, 0x00, 0x00}, -1},
        {"header and empty body", {0x02, 0x00, 0x01, 0x00, 0x00, 0xFF}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An exactly sized heap copy, so that any read past it is caught.
        std::vector<uint8_t> exact(c.data);
        EXPECT_EQ(analyze_TLV(&m, exact.data(), static_cast<int>(exact.size())), c.want);
    }
    // A null message or a null data pointer gives -1.
    EXPECT_EQ(analyze_TLV(nullptr, ok.data(), static_cast<int>(ok.size())), -1);
    EXPECT_EQ(analyze_TLV(&m, nullptr, 10), -1);

    uint8_t buf[16] = {};
    uint8_t *w = buf;
    // Type 0x1234, length 3 and value 0xABCDEF give 7 bytes, with the value stored in big-endian
    // order.
    put_tlv_int(&w, 0x1234, 3, 0xABCDEF);
    EXPECT_EQ(w, buf + 7);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 7), (std::vector<uint8_t>{0x12, 0x34, 0x00, 0x03, 0xAB, 0xCD, 0xEF}));
    // Skips the 4-byte type and length to read the value back.
    const uint8_t *r = buf + 4;
    uint32_t v = 0;
    read_be_bytes(&r, &v, 3);
    EXPECT_EQ(v, 0xABCDEFu);
    EXPECT_EQ(r, buf + 7);

    // show_tlv_msg prints only in verbose mode; the callback names parameter types, here 0x0014 as
    // CW.
    verbose_on();
    testing::internal::CaptureStdout();
    ASSERT_EQ(analyze_TLV(&m, ok.data(), static_cast<int>(ok.size())), 0);
    show_tlv_msg(&m, [](uint16_t t) -> const char * { return t == 0x0014 ? "CW" : nullptr; });
    std::string out = testing::internal::GetCapturedStdout();
    verbose_off();
    EXPECT_NE(out.find("show message TLV\n"), std::string::npos);
    EXPECT_NE(out.find("ECMG_SCS_CW_provision"), std::string::npos);
    EXPECT_NE(out.find("type:CW len:3 value: aa bb cc"), std::string::npos);
}

// --------------------------------------------------------------- options

TEST(Options, FlagsAndTexts)
{
    // -s takes the next word, -C takes the text attached to it, -im sets two flags at once, and -q
    // is unknown.
    char a0[] = "prog", a1[] = "-v", a2[] = "-s", a3[] = "srv", a4[] = "-f", a5[] = "-q", a6[] = "-Cconf",
         a7[] = "-im";
    char *argv[] = {a0, a1, a2, a3, a4, a5, a6, a7, nullptr};
    cmd_options_t o;
    // The block is filled with 0x5A so any field that get_options leaves unset would show; the
    // checks on the unset flags and texts show they are cleared.
    memset(&o, 0x5A, sizeof o);
    verbose_on();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_options(&o, 8, argv), 0);
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    verbose_off();
    // In verbose mode an unknown option is reported on stdout, and parsing goes on.
    EXPECT_NE(out.find("Unknown option q \n"), std::string::npos);
    EXPECT_EQ(o.v_flag, 1);
    EXPECT_EQ(o.f_flag, 1);
    EXPECT_EQ(o.i_flag, 1);
    EXPECT_EQ(o.m_flag, 1);
    EXPECT_EQ(o.t_flag, 0);
    EXPECT_EQ(o.u_flag, 0);
    EXPECT_EQ(o.c_flag, 0);
    // s_text points into argv rather than to a copy.
    EXPECT_EQ(o.s_text, a3);
    EXPECT_STREQ(o.C_text, "conf");
    EXPECT_EQ(o.p_text, nullptr);
    EXPECT_EQ(o.S_text, nullptr);
    EXPECT_EQ(o.x_text, nullptr);

    // A null options block, a zero count or a null argv gives -1.
    EXPECT_EQ(get_options(nullptr, 8, argv), -1);
    EXPECT_EQ(get_options(&o, 0, argv), -1);
    EXPECT_EQ(get_options(&o, 1, nullptr), -1);
}

} // namespace
