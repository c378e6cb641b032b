/*
 * Tests the checking allocators and the verbose-gated diagnostics. The first test relies on the
 * spare byte that checking_malloc0 and checking_realloc add and on the zeroing of calloc-based
 * calls; the death test runs each oversized request in a child process through EXPECT_EXIT and
 * expects exit status 1 and a message on stderr. The diagnostics tests capture stdout around the
 * calls, first with verbose off, where nothing may appear, then with verbose on, where the exact
 * text is compared. Each test switches verbose off again after capturing so other tests start
 * quiet.
 */
#include "common/xmalloc.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <climits>
#include <cstring>

namespace {

TEST(Xmalloc, SpareByteAndZeroing)
{
    // checking_calloc raises a zero count and a zero size to 1, so a 0 by 0 request still gives
    // one zeroed byte.
    char *p = static_cast<char *>(checking_calloc(0, 0));
    EXPECT_GE(malloc_usable_size(p), 1u);
    EXPECT_EQ(p[0], 0);
    checking_free(p);

    char *s = checking_strdup("");
    EXPECT_STREQ(s, "");
    checking_free(s);

    char *r = static_cast<char *>(checking_realloc(nullptr, 10));
    // Eleven bytes are in bounds because plus_one adds one byte to the 10 asked for.
    memset(r, 'x', 11); // 10 asked, 11 usable
    checking_free(r);

    char *z = static_cast<char *>(checking_malloc0(5));
    // Index 5 is the spare byte, and calloc zeroes it as well.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(z[i], 0);
    checking_free(z);
}

TEST(XmallocDeath, OverflowingSizesEndTheProgram)
{
    struct Case {
        const char *name;
        void (*call)();
        const char *message;
    } cases[] = {
        {"malloc INT_MAX", [] { checking_malloc(INT_MAX); }, "checking_malloc: Failed to allocate 2147483647 bytes"},
        {"malloc negative", [] { checking_malloc(-2); }, "checking_malloc: Failed to allocate -2 bytes"},
        {"calloc product", [] { checking_calloc(65536, 65536); }, "checking_calloc: Failed to allocate 4294967296 bytes"},
        {"realloc INT_MAX", [] { checking_realloc(nullptr, INT_MAX); }, "checking_realloc: Failed to allocate"},
        {"malloc0 INT_MAX", [] { checking_malloc0(INT_MAX); }, "checking_malloc0: Failed to allocate"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The third argument is a regular expression searched in the child's stderr, so each
        // message need only match the start of the full "...; memory exhausted." line; 65536 times
        // 65536 is computed in 64 bits as 4294967296, above INT32_MAX.
        EXPECT_EXIT(c.call(), testing::ExitedWithCode(1), c.message);
    }
}

TEST(Diagnostics, GatedByVerboseFlag)
{
    verbose_off();
    testing::internal::CaptureStdout();
    debug_print("hidden %d\n", 1);
    print_alarm();
    print_error();
    print_run();
    unsigned char b[17] = {};
    show_mem(b, 17);
    struct timeval tv = {1, 0};
    show_timeval_ms(&tv);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    verbose_on();
    testing::internal::CaptureStdout();
    // The macros expand __LINE__ and __func__ where they are written, so the three lines are line,
    // line + 1 and line + 2, and inside a TEST body the function is TestBody.
    int line = __LINE__ + 1;
    print_alarm();
    print_error();
    print_run();
    std::string out = testing::internal::GetCapturedStdout();
    verbose_off();
    std::string file = __FILE__;
    EXPECT_EQ(out, "!!!!!!! Alarm in Line: " + std::to_string(line) + ", Fun: TestBody, File: " + file + ".\n" +
                       "!!!!!!!!!!!!!! Error in Line: " + std::to_string(line + 1) + ", Fun: TestBody,File: " + file + ".\n" +
                       "^^^^^^^^^ Run in Line: " + std::to_string(line + 2) + ", Fun: TestBody, File: " + file + ".\n");
}

TEST(Diagnostics, ShowMemAndTime)
{
    unsigned char b[17];
    for (int i = 0; i < 17; i++)
        b[i] = static_cast<unsigned char>(i);
    verbose_on();
    testing::internal::CaptureStdout();
    show_mem(b, 17);
    struct timeval tv = {1000, 999999};
    // 1000 s and 999999 us give 1000 * 1000 + 999 = 1000999 ms, and keeping the low 19 bits gives
    // 1000999 - 524288 = 476711.
    show_timeval_ms(&tv); // 1000999 & 0x7ffff
    std::string out = testing::internal::GetCapturedStdout();
    verbose_off();
    char addr[64];
    // The expected header uses the same "0x%p" format as show_mem, so it matches whatever %p
    // prints; each 16-byte row starts with its offset in four hex digits, so byte 16 opens row
    // 0010.
    snprintf(addr, sizeof addr, "show mem,addr:0x%p,len:17", static_cast<void *>(b));
    EXPECT_EQ(out, std::string(addr) +
                       "\n0000:00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "
                       "\n0010:10 \n***time:" + std::to_string(1000999 & 0x7ffff) + " ms\n");
}

} // namespace
