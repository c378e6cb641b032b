// The device's own paths under /home/httpd; runs only inside tools/sandbox.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "psigen/tests/psigen_test_util.h"
#include "psigen/xml2ts_eit_list.h"
#include "psigen/xml2ts_parse.h"

namespace {

time_t fixed_clock() { return 1704110400; }   // the fixture's 2024-01-01 12:00:00 UTC

}  // namespace

TEST(FixedPaths, StartUpGenerationOfPortAndIpOutput)
{
    // Without HX_SANDBOX the test skips instead of writing under /home/httpd.
    if (!getenv("HX_SANDBOX"))
        GTEST_SKIP() << "needs tools/sandbox";
    // With no base dir set, the base is /home/httpd.
    ASSERT_STREQ(xml2ts_base_dir(), "/home/httpd");
    write_vekta_conf("/home/httpd/temp_conf/vekta_1.xml", false);
    xml2ts_eit_set_clock(fixed_clock);
    xml2ts_eit_list_init(1);

    ASSERT_EQ(xml2ts_parse(fixture("full.xml").c_str(), "/home/httpd/run/new_ts0.ts"), 0);
    EXPECT_GT(read_file("/home/httpd/run/new_ts0.ts").size(), 0u);
    EXPECT_GT(read_file("/home/httpd/run/new_ts0.ts.eit").size(), 0u);
    bool cc_ok = false;
    std::vector<eit_row> rows = decode_eit("/home/httpd/run/eit_ts_outport_0.ts", &cc_ok);
    EXPECT_TRUE(cc_ok);
    // 8 p/f sections and 5 schedule sections, the same counts as under a temporary base.
    ASSERT_EQ(rows.size(), 13u);
    EXPECT_EQ(rows[0].event, 100);

    ASSERT_EQ(xml2ts_parse(fixture("full.xml").c_str(), "/home/httpd/run/ip_out_0.ts"), 0);
    EXPECT_GT(read_file("/home/httpd/run/ip_out_0.ts").size(), 0u);
    EXPECT_FALSE(file_exists("/home/httpd/run/ip_out_0.ts.eit"));

    xml2ts_eit_list_exit();
    // Exit removes each port's EIT file and frees the list, after which eit_pf_list_get returns
    // null.
    EXPECT_FALSE(file_exists("/home/httpd/run/eit_ts_outport_0.ts")) << "shutdown clears every port";
    EXPECT_EQ(eit_pf_list_get(), nullptr);
}
