// Generation of a port's prepared TS file (tables, EIT schedule file, p/f list and the
// port's EIT file) from a large PSI/SI document, against `xmllint --noout` parsing the
// same document, measured in the same run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "psigen/xml2ts_eit_list.h"
#include "psigen/xml2ts_parse.h"

extern char **environ;

namespace {

constexpr int kServices = 200;
constexpr int kEvents = 10000;
constexpr int kRuns = 5;

time_t bench_clock() { return 1704110400; }   // the document's events start here

double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int spawn_wait(const char *const argv[], bool quiet)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet)
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <class F>
double best_of(F f)
{
    double best = 1e30;
    for (int i = 0; i < kRuns; ++i) {
        double t0 = now_ms();
        if (!f())
            return -1;
        double t = now_ms() - t0;
        if (t < best)
            best = t;
    }
    return best;
}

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
    char tmpl[] = "/tmp/psigen_bench.XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = tmpl;
    mkdir((dir + "/run").c_str(), 0755);
    mkdir((dir + "/temp_conf").c_str(), 0755);
    std::string doc = dir + "/psi_si.xml";
    std::string services = std::to_string(kServices), events = std::to_string(kEvents);
    const char *gen[] = {"/usr/bin/python3", script.c_str(), "--large", services.c_str(), events.c_str(), doc.c_str(),
                         nullptr};
    if (spawn_wait(gen, false) != 0) {
        fprintf(stderr, "psigen: cannot make the document with %s\n", script.c_str());
        return 1;
    }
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
        ours = best_of([&] { return xml2ts_parse(doc.c_str(), ts.c_str()) == 0; });
    }
    const char *lint_argv[] = {"/usr/bin/xmllint", "--noout", doc.c_str(), nullptr};
    double lint = best_of([&] { return spawn_wait(lint_argv, true) == 0; });

    struct stat st_doc {}, st_ts {}, st_eit {}, st_out {};
    stat(doc.c_str(), &st_doc);
    stat(ts.c_str(), &st_ts);
    stat((ts + ".eit").c_str(), &st_eit);
    stat((dir + "/run/eit_ts_outport_0.ts").c_str(), &st_out);
    xml2ts_eit_list_exit();
    const char *rm[] = {"/bin/rm", "-rf", dir.c_str(), nullptr};
    spawn_wait(rm, false);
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
