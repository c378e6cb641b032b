// Generation of a port's prepared TS file (tables, EIT schedule file, p/f list and the
// port's EIT file) from a large PSI/SI document, against `xmllint --noout` parsing the
// same document, measured in the same run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_util.h"
#include "psigen/xml2ts_eit_list.h"
#include "psigen/xml2ts_parse.h"
#include "tests/support/hx_test.h"

namespace {

constexpr int kServices = 200;
constexpr int kEvents = 10000;
constexpr int kRuns = 5;

// A fixed clock, so every run sees the same current time.
time_t bench_clock() { return 1704110400; }   // the document's events start here

// The debug dumps of the generation go to standard output; keep them out of the figures.
struct stdout_to_null {
    int saved;
    stdout_to_null() : saved(dup(1))
    {
        fflush(stdout);
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 1);
        close(fd);
    }
    ~stdout_to_null()
    {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

}  // namespace

int main()
{
    const char *src = getenv("HX_SOURCE_DIR");
    std::string script = std::string(src ? src : HX_SOURCE_DIR_DEFAULT) + "/psigen/tests/make_fixtures.py";
    hx_test::TempDir tmp("psigen_bench");
    if (tmp.path().empty()) {
        perror("mkdtemp");
        return 1;
    }
    const std::string &dir = tmp.path();
    // Creates the run/ and temp_conf/ directories under the base directory that is passed to
    // xml2ts_set_base_dir below; the outputs read after the runs lie in run/.
    mkdir((dir + "/run").c_str(), 0755);
    mkdir((dir + "/temp_conf").c_str(), 0755);
    std::string doc = dir + "/psi_si.xml";
    std::string services = std::to_string(kServices), events = std::to_string(kEvents);
    std::string gen_out;
    if (hx_test::run({"/usr/bin/python3", script, "--large", services, events, doc}, &gen_out) != 0) {
        fputs(gen_out.c_str(), stderr);
        fprintf(stderr, "psigen: cannot make the document with %s\n", script.c_str());
        return 1;
    }
    // A failure to open this file is ignored, and the benchmark goes on.
    FILE *conf = fopen((dir + "/temp_conf/vekta_1.xml").c_str(), "w");
    if (conf) {
        fputs("<VEKTA_CONF>\n\t<EIT_ADD_PASS_ENABLE>NO</EIT_ADD_PASS_ENABLE>\n</VEKTA_CONF>\n", conf);
        fclose(conf);
    }

    xml2ts_set_base_dir(dir.c_str());
    xml2ts_eit_set_clock(bench_clock);
    xml2ts_eit_list_init(1);
    std::string ts = dir + "/run/new_ts0.ts";
    double ours;
    {
        stdout_to_null quiet;
        // Each of the five runs rewrites the same output files. The scope ends here, so xmllint's
        // run and the printed figures use the real standard output.
        ours = bench::best_of(kRuns, [&] { return xml2ts_parse(doc.c_str(), ts.c_str()) == 0; });
    }
    // Each timed run includes starting the xmllint process.
    double lint = bench::best_of(kRuns, [&] { return hx_test::run_stdout({"/usr/bin/xmllint", "--noout", doc}) == 0; });

    // The stat results are not checked. The structs start zeroed, so a missing file prints as 0
    // kB.
    struct stat st_doc {}, st_ts {}, st_eit {}, st_out {};
    stat(doc.c_str(), &st_doc);
    stat(ts.c_str(), &st_ts);
    stat((ts + ".eit").c_str(), &st_eit);
    stat((dir + "/run/eit_ts_outport_0.ts").c_str(), &st_out);
    // Called before the failure check, so the EIT list is released on both paths.
    xml2ts_eit_list_exit();
    if (ours < 0 || lint < 0) {
        fprintf(stderr, "psigen: %s failed\n", ours < 0 ? "xml2ts_parse" : "xmllint");
        return 1;
    }
    printf("document: %.2f MB (%d services, %d events); TS file %.0f kB, schedule file %.0f kB, "
           "EIT file %.0f kB\n",
           st_doc.st_size / 1e6, kServices, kEvents, st_ts.st_size / 1e3, st_eit.st_size / 1e3,
           st_out.st_size / 1e3);
    printf("xml2ts_parse (whole generation): %8.2f ms (best of %d)\n", ours, kRuns);
    printf("xmllint --noout (parse only):    %8.2f ms (best of %d)\n", lint, kRuns);
    printf("ratio generation / xmllint: %.2f (target at most 2.00)\n", ours / lint);
    return 0;
}
