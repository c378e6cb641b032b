// The daemon's command line and the start-up's file steps.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/xmalloc.h"
#include "halyx/halyx_main.h"
#include "server/halyx_handler.h"
#include "tests/support/hx_test.h"

namespace {

namespace fs = std::filesystem;

// Holds a copy of the handler taken before it is freed, so its fields can still be checked
// afterwards.
struct Parsed {
    int result;
    std::string out;
    halyx_handler ctx;
};

Parsed parse(std::vector<std::string> args)
{
    Parsed p{};
    halyx_handler *ctx = halyx_handler_new();
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Whatever the option parser prints, such as the usage text, is captured into out.
    p.out = hx_test::capture_stdout([&] { p.result = halyx_cmd_cmdline_options(ctx, static_cast<int>(args.size()), argv.data()); });
    // Copied before free_halyx_handler so that the checks never read freed memory.
    p.ctx = *ctx;
    free_halyx_handler(ctx);
    return p;
}

TEST(HalyxMain, Options)
{
    Parsed none = parse({"halyx"});
    EXPECT_EQ(none.result, 0);
    EXPECT_STREQ(none.ctx.equip_conf_path, "");
    EXPECT_EQ(none.ctx.verbose_protocol, 0);

    // -V sets both verbose_protocol and show_status_msg. -t sets status_timeout_on and reads 0x10
    // as hexadecimal, giving 16.
    Parsed all = parse({"halyx", "-c", "/home/httpd/saved_conf/equip_config.xml", "-V", "-d", "-t", "0x10", "-o", "-e", "-n"});
    EXPECT_EQ(all.result, 0) << all.out;
    EXPECT_STREQ(all.ctx.equip_conf_path, "/home/httpd/saved_conf/equip_config.xml");
    EXPECT_EQ(all.ctx.verbose_protocol, 1);
    EXPECT_EQ(all.ctx.show_status_msg, 1);
    EXPECT_EQ(all.ctx.debug_mode, 1);
    EXPECT_EQ(all.ctx.status_timeout_on, 1);
    EXPECT_EQ(all.ctx.status_timeout, 16);
    EXPECT_EQ(all.ctx.redirect_stdout, 1);
    EXPECT_EQ(all.ctx.redirect_stderr, 1);
    EXPECT_EQ(all.ctx.no_console, 1);

    // -v sets only verbose_protocol. "010" is read as octal, giving 8, so -t accepts hexadecimal,
    // octal and decimal forms.
    Parsed v = parse({"halyx", "-v", "-t", "010"});
    EXPECT_EQ(v.ctx.verbose_protocol, 1);
    EXPECT_EQ(v.ctx.show_status_msg, 0);
    EXPECT_EQ(v.ctx.status_timeout, 8) << "octal after a leading 0";
}

TEST(HalyxMain, OptionErrorsPrintTheUsage)
{
    // The usage must start the output, after at most one line naming the bad option. -h prints the
    // usage alone. Both an unknown option and -c without its argument print "Unknown option".
    const std::string usage = "halyx [-v] [-V] [-o] [-n] [-e] [-d] [-f file] [-t time] -c config_file \n";
    struct Case {
        std::vector<std::string> args;
        const char *first_line;
    } cases[] = {
        {{"halyx", "-h"}, nullptr},
        {{"halyx", "-x"}, "Unknown option x \n"},
        {{"halyx", "-c"}, "Unknown option c \n"},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.result, -1) << c.args[1];
        std::string want = (c.first_line ? c.first_line : "") + usage;
        EXPECT_EQ(p.out.substr(0, want.size()), want) << c.args[1];
        // Every error case also prints the -f help line.
        EXPECT_NE(p.out.find("\t -f file    config fpga logic with file.\n"), std::string::npos);
    }

    halyx_handler *ctx = halyx_handler_new();
    char *argv[] = {nullptr};
    // A null handler or an argc of 0 is refused with -1 before any option is read.
    EXPECT_EQ(halyx_cmd_cmdline_options(nullptr, 1, argv), -1);
    EXPECT_EQ(halyx_cmd_cmdline_options(ctx, 0, argv), -1);
    free_halyx_handler(ctx);
}

TEST(HalyxMain, ConfigPathLongerThanItsFieldIsRefused)
{
    // 98 characters in all, the most equip_conf_path takes. One more character makes parsing fail
    // and leaves the field empty.
    std::string fits = "/" + std::string(97, 'a');
    Parsed ok = parse({"halyx", "-c", fits});
    EXPECT_EQ(ok.result, 0);
    EXPECT_EQ(std::string(ok.ctx.equip_conf_path), fits);

    Parsed too_long = parse({"halyx", "-c", fits + "b"});
    EXPECT_EQ(too_long.result, -1);
    EXPECT_STREQ(too_long.ctx.equip_conf_path, "") << "a path that does not fit is never cut";
}

TEST(HalyxMain, StartTexts)
{
    halyx_start_texts t;
    halyx_prepare_texts(&t);
    // The scs texts carry their own index as the port number. The mux_conf and out_psi file names
    // count from 1, so index 63 gives _64. psi_ts keeps the index, so index 1 gives new_ts1.
    // in_psi 0 to 15 are ASI 1 to 16, and index 16 is the IP file.
    EXPECT_STREQ(t.scs[0], "./scs -p 0");
    EXPECT_STREQ(t.scs[63], "./scs -p 63");
    EXPECT_STREQ(t.vekta, "./vekta");
    EXPECT_STREQ(t.pelvo, "./pelvo -N");
    EXPECT_STREQ(t.mux, "./mux");
    EXPECT_STREQ(t.mux_conf[0], "/home/httpd/saved_conf/out_MUX_SCR_prog_config_1.xml");
    EXPECT_STREQ(t.out_psi[63], "/home/httpd/saved_conf/out_MUX_SCR_PSI_64.xml");
    EXPECT_STREQ(t.psi_ts[1], "/home/httpd/run/new_ts1.ts");
    EXPECT_STREQ(t.in_psi[0], "/home/httpd/temp_conf/in_ASI_PSI_1.xml");
    EXPECT_STREQ(t.in_psi[15], "/home/httpd/temp_conf/in_ASI_PSI_16.xml");
    EXPECT_STREQ(t.in_psi[16], "/home/httpd/temp_conf/in_IP_PSI.xml");
}

// rm -rf run/shm_id run/prt* run/*ts, without a shell and without following links.
TEST(HalyxMain, CleanRunDir)
{
    hx_test::TempDir tmp("halyx_main");
    std::string run = tmp.file("run"), outside = tmp.file("outside");
    fs::create_directories(run + "/prt7");
    fs::create_directories(run + "/abcts");
    fs::create_directories(outside);
    hx_test::write_file(outside + "/keep.ts", "x");
    // Removed are shm_id, names starting with prt, and names ending in ts, including "ts" itself
    // and the folder abcts with its contents. Kept are .hidden.ts, because a leading dot is
    // skipped as a shell glob skips it, and new_ts0.ts.eit, status.xml and dead_children.log,
    // because they match no pattern.
    for (const char *n : {"shm_id", "prt0", "prt7/inner", "new_ts0.ts", "new_ts0.ts.eit", "eit_ts_outport_1.ts", "ts",
                          ".hidden.ts", "status.xml", "dead_children.log", "abcts/f"})
        hx_test::write_file(run + "/" + n, "x");
    // Each link into outside must be deleted as a link, leaving keep.ts in place.
    fs::create_symlink(outside, run + "/prtlink");
    fs::create_symlink(outside, run + "/abcts/link");
    fs::create_symlink(outside + "/keep.ts", run + "/link.ts");

    EXPECT_EQ(halyx_clean_run_dir(run.c_str()), 0);
    std::vector<std::string> left = hx_test::dir_names(run);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".hidden.ts", "dead_children.log", "new_ts0.ts.eit", "status.xml"}));
    EXPECT_TRUE(fs::exists(outside + "/keep.ts")) << "a link was followed";
    // A missing run folder counts as success.
    EXPECT_EQ(halyx_clean_run_dir(tmp.file("missing").c_str()), 0);
}

// cp -r saved_conf/*.xml temp_conf/: regular *.xml files only, no link followed.
TEST(HalyxMain, CopySavedConf)
{
    hx_test::TempDir tmp("halyx_main");
    std::string saved = tmp.file("saved"), temp = tmp.file("temp"), outside = tmp.file("outside.xml");
    // Of these, only a.xml and out_MUX_SCR_prog_config_1.xml may be copied. sub.xml is a folder,
    // link.xml a link, fifo.xml a FIFO, .hidden.xml starts with a dot, and notes.txt does not end
    // in .xml.
    fs::create_directories(saved + "/sub.xml");
    fs::create_directories(temp);
    hx_test::write_file(saved + "/a.xml", "<a>new</a>");
    hx_test::write_file(saved + "/out_MUX_SCR_prog_config_1.xml", "<keys/>");
    hx_test::write_file(saved + "/notes.txt", "not xml");
    hx_test::write_file(saved + "/.hidden.xml", "hidden");
    hx_test::write_file(outside, "secret");
    fs::create_symlink(outside, saved + "/link.xml");
    ASSERT_EQ(mkfifo((saved + "/fifo.xml").c_str(), 0600), 0);
    hx_test::write_file(temp + "/a.xml", "<a>old</a>");
    hx_test::write_file(temp + "/kept.xml", "<k/>");
    // A link waiting in the target folder under a copied name must be replaced by a regular file,
    // not written through.
    fs::create_symlink(outside, temp + "/out_MUX_SCR_prog_config_1.xml");

    EXPECT_EQ(halyx_copy_saved_conf(saved.c_str(), temp.c_str()), 0);
    std::vector<std::string> names = hx_test::dir_names(temp);
    std::sort(names.begin(), names.end());
    // kept.xml, which saved lacks, stays in temp, and a.xml is overwritten with the saved content.
    EXPECT_EQ(names, (std::vector<std::string>{"a.xml", "kept.xml", "out_MUX_SCR_prog_config_1.xml"}));
    EXPECT_EQ(hx_test::read_file(temp + "/a.xml"), "<a>new</a>");
    EXPECT_FALSE(fs::is_symlink(temp + "/out_MUX_SCR_prog_config_1.xml"));
    EXPECT_EQ(hx_test::read_file(temp + "/out_MUX_SCR_prog_config_1.xml"), "<keys/>");
    EXPECT_EQ(hx_test::read_file(outside), "secret") << "written through a link";
    struct stat st;
    ASSERT_EQ(stat((temp + "/out_MUX_SCR_prog_config_1.xml").c_str(), &st), 0);
    // The copy's mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a file with keys";
}

} // namespace
