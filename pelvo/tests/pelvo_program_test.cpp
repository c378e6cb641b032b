// The program `pelvo` in stand-alone mode: its command line, and scans of files made by
// independent tools (ffmpeg, the Python test generator) compared item by item with
// tshark's decoding of the same files; the documents are checked by xmllint (in the
// sandbox: the EIT store writes under /home/httpd/run).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/hx_test.h"
#include "tests/support/strace_log.h"

namespace {

// Interpreter that runs the test generator and the scan oracle scripts.
const std::string PY = "/usr/bin/python3";

// Path of a built program under the build directory's bin folder.
std::string bin(const char *name) { return hx_test::build_dir() + "/bin/" + name; }
// Path of a file in the source tree, given relative to its root.
std::string src(const std::string &rel) { return hx_test::source_dir() + "/" + rel; }

// Returns the distinct non-empty lines of text. When keep is true it keeps the lines that start
// with prefix, and when it is false it keeps those that don't. The empty prefix matches every
// line, so the defaults keep all of them. Because the result is a set, order and repeats are lost:
// "a\nb\n\na" gives {"a","b"}.
std::set<std::string> lines_of(const std::string &text, const std::string &prefix = "", bool keep = true)
{
    std::set<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && (line.compare(0, prefix.size(), prefix) == 0) == keep)
            out.insert(line);
    return out;
}

// The oracle's lines of a document or of a TS file.
std::set<std::string> oracle(const char *kind, const std::string &path)
{
    std::string out;
    // Runs scan_oracle.py with the kind ("ts" or "doc") and the path. It uses EXPECT, so a failing
    // oracle is reported but the lines it printed are still returned and compared. Results are
    // sets, so comparisons ignore order.
    EXPECT_EQ(hx_test::run_stdout({PY, src("pelvo/tests/scan_oracle.py"), kind, path}, &out), 0);
    return lines_of(out);
}

// Keeps the lines that don't start with "eit ". The EIT lines are checked against the stored EIT
// files instead of the document.
std::set<std::string> without_eit(const std::set<std::string> &all)
{
    std::set<std::string> out;
    for (auto &l : all)
        if (l.compare(0, 4, "eit ") != 0)
            out.insert(l);
    return out;
}

// Complement of without_eit: only the lines that start with "eit ".
std::set<std::string> eit_only(const std::set<std::string> &all)
{
    std::set<std::string> out;
    for (auto &l : all)
        if (l.compare(0, 4, "eit ") == 0)
            out.insert(l);
    return out;
}

// Each test gets a fresh temporary directory. SetUp refuses to run outside the sandbox and creates
// the run directory under /home/httpd that the scans write to.
class Pelvo : public ::testing::Test {
protected:
    hx_test::TempDir dir{"pelvo-prog"};
    void SetUp() override
    {
        ASSERT_NE(getenv("HX_SANDBOX"), nullptr) << "runs in tools/sandbox";
        // Parent before child. The mkdir results are ignored, so directories left from earlier
        // tests are fine.
        mkdir("/home/httpd", 0755);
        mkdir("/home/httpd/run", 0755);
    }
    // Prepends the built pelvo binary to the arguments and returns what run_stdout returns, which
    // the tests compare with 0 and 255, with stdout in out.
    int pelvo(const std::vector<std::string> &args, std::string *out)
    {
        std::vector<std::string> all = {bin("pelvo")};
        all.insert(all.end(), args.begin(), args.end());
        return hx_test::run_stdout(all, out);
    }
};

// Compared byte for byte with pelvo's output, so every character and tab must match the program's
// text.
const char *USAGE = "Fromat:\n"
                    "\t 1. pelvo [-p psi_file] [-i input_ts] [-o output_ts] [-n new_ts] [-s scr_conf] [-v ]-t timeout "
                    "-c channel\n"
                    "\t 2. pelvo [-N]\n"
                    "\t   format1:scan from input file or hardware,parameter come from command line.\n"
                    "\t   format2:scan from input file or hardware,parameter come from share memory.\n";

// Each case holds the arguments, the exit status and the exact stdout. Only -c or only -t prints
// the usage with status 0, an unknown option prints a message before the usage with 255, and
// channels 17 and -1 are both rejected, so the range 0..16 is checked at each end.
TEST_F(Pelvo, CommandLine)
{
    std::string ts = dir.file("in.ts");
    // A real input file, so each failing case differs from a working command line only in the one
    // bad value.
    ASSERT_EQ(hx_test::run({PY, src("psi/tests/tsgen.py"), "sample", ts}), 0);
    // 5 + 120 + 4 = 129 characters, long enough to be rejected as a psi_file path.
    std::string long_path = "/tmp/" + std::string(120, 'p') + ".xml";
    struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"-c", "0"}, 0, USAGE},
        {{"-t", "100"}, 0, USAGE},
        {{"-x"}, 255, std::string("Unknown option x \n") + USAGE},
        {{"-i", ts, "-t", "100", "-c", "17"}, 255, "Error,channel 17 is outside 0..16.\n"},
        {{"-i", ts, "-t", "100", "-c", "-1"}, 255, "Error,channel -1 is outside 0..16.\n"},
        {{"-i", ts, "-t", "100", "-c", "0", "-p", long_path}, 255, "Error,psi_file " + long_path + " is too long.\n"},
    };
    for (auto &c : cases) {
        std::string out;
        // The first argument labels a failing case in the report.
        EXPECT_EQ(pelvo(c.args, &out), c.status) << c.args[0];
        EXPECT_EQ(out, c.out);
    }
}

// Multi-section NIT, a two-section BAT, EIT present/following and schedule, a service
// without schedule: the document, the regenerated TS file and the stored EIT agree with
// tshark's reading of the input.
TEST_F(Pelvo, GeneratorStreamMatchesTshark)
{
    std::string ts = dir.file("in.ts"), doc = dir.file("doc.xml"), out_ts = dir.file("out.ts");
    ASSERT_EQ(hx_test::run({PY, src("psi/tests/tsgen.py"), "sample", ts}), 0);
    std::string out;
    // -o also writes the scanned tables back as a TS file. The document goes to doc, and -t and -c
    // are the timeout and channel that every scan in this file passes.
    ASSERT_EQ(pelvo({"-i", ts, "-p", doc, "-o", out_ts, "-t", "3000", "-c", "0"}, &out), 0) << out;
    // The empty string from xmllint_errors means the document is well-formed.
    EXPECT_EQ(hx_test::xmllint_errors(doc), "");
    auto input = oracle("ts", ts);
    // The document carries everything from the input except the EIT.
    EXPECT_EQ(oracle("doc", doc), without_eit(input));
    // The regenerated TS, unlike the document, must reproduce the EIT lines too.
    EXPECT_EQ(oracle("ts", out_ts), input);
    // Four EIT lines in the sample, so the stored-EIT comparison below can't pass on two empty
    // sets.
    EXPECT_EQ(eit_only(input).size(), 4u);
    std::set<std::string> stored;
    // One stored file for table_id 0x4e (present/following actual) and one for 0x50 (first
    // schedule table actual), both for service 0x1. Together they must hold exactly the input's
    // EIT lines.
    for (const char *f : {"eit_ts_inport_0_tb_id_0x4e_ser_id_0x1.ts", "eit_ts_inport_0_tb_id_0x50_ser_id_0x1.ts"})
        for (auto &l : oracle("ts", std::string("/home/httpd/run/") + f))
            stored.insert(l);
    EXPECT_EQ(stored, eit_only(input));
    // The console reports must name the BAT, EIT schedule and NIT completions.
    EXPECT_NE(out.find("--BAT table_id:0x4a OK------\n"), std::string::npos) << out;
    // Service 2 has no schedule: the series still completes with service 1.
    EXPECT_NE(out.find("EIT table_id:80(0x50) collection OK\n"), std::string::npos) << out;
    EXPECT_NE(out.find("NIT table_id:0x40 OK"), std::string::npos) << out;
}

TEST_F(Pelvo, FfmpegProgramsAndServiceNames)
{
    std::string ts = dir.file("ff.ts"), doc = dir.file("ff.xml");
    // Three programs from five mapped streams (video, audio, video, audio, audio): 3 gets streams
    // 0 and 1, 7 gets 2 and 3, and 9 gets only stream 4. Its title with a space checks names with
    // spaces in the SDT.
    ASSERT_EQ(hx_test::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc=size=64x48:rate=5", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "1.2",
                            "-map", "0:v", "-map", "1:a", "-map", "0:v", "-map", "1:a", "-map", "1:a", "-program",
                            "program_num=3:title=Alpha:st=0:st=1", "-program", "program_num=7:title=Bravo:st=2:st=3",
                            "-program", "program_num=9:title=Charlie One:st=4", "-c:v", "mpeg2video", "-c:a", "mp2",
                            "-f", "mpegts", ts}),
              0);
    std::string out;
    ASSERT_EQ(pelvo({"-i", ts, "-p", doc, "-t", "3000", "-c", "0"}, &out), 0) << out;
    EXPECT_EQ(hx_test::xmllint_errors(doc), "");
    auto input = oracle("ts", ts);
    auto scanned = oracle("doc", doc);
    // The whole set is compared, with no EIT filtering.
    EXPECT_EQ(scanned, input);
    EXPECT_EQ(scanned.count("sdt 9 0 0 Charlie One"), 1u);
    // Counts the distinct document lines that start with three tabs and "<program ": one per
    // program, so three.
    EXPECT_EQ(lines_of(hx_test::read_file(doc), "\t\t\t<program ").size(), 3u);
}

// Stray bytes before the first packet and between two packets: the reader finds the
// packets again, as tshark does.
TEST_F(Pelvo, StrayBytesAreSkipped)
{
    std::string ts = dir.file("in.ts");
    ASSERT_EQ(hx_test::run({PY, src("psi/tests/tsgen.py"), "sample", ts}), 0);
    std::string sample = hx_test::read_file(ts);
    // A 4-byte header (sync byte 0x47, PID 0x1FFF) and 184 payload bytes make one 188-byte null
    // packet.
    std::string null_packet = "\x47\x1f\xff\x10" + std::string(184, '\xff');
    std::string nulls;
    // 50 null packets, 9400 bytes, come before the inserted bytes in the third case.
    for (int i = 0; i < 50; ++i)
        nulls += null_packet;
    std::string sync_like;   // a 0x47 every third byte, not repeated 188 bytes later
    // 0x47 at indexes 0, 3, ..., 99, so 34 false sync bytes in 100 bytes.
    for (int i = 0; i < 100; ++i)
        sync_like += i % 3 ? '\x00' : '\x47';
    struct {
        const char *name;
        std::string data;
        bool tshark_reads_it;   // else compared with tshark's reading of the clean stream
    } cases[] = {
        {"100 zero bytes before the first packet", std::string(100, '\0') + sample, true},
        {"100 bytes with false sync bytes before the first packet", sync_like + sample, false},
        {"5 bytes after packet 50", nulls + std::string("\x47\x00\x47\x00\x47") + sample, false},
    };
    // The reference for every case is the clean sample's non-EIT lines, which must number 15. A
    // generator change therefore stops the test here and not in the cases.
    auto clean = without_eit(oracle("ts", ts));
    ASSERT_EQ(clean.size(), 15u);
    for (auto &c : cases) {
        // Every case rewrites the same input and document paths, so each scan sees only its own
        // data.
        std::string in = dir.write("stray.ts", c.data), doc = dir.file("stray.xml");
        std::string out;
        EXPECT_EQ(pelvo({"-i", in, "-p", doc, "-t", "1000", "-c", "0"}, &out), 0) << c.name << out;
        // tshark must read the file with leading zero bytes the same as the clean sample. In the
        // other cases only pelvo's document is checked against the clean reading.
        if (c.tshark_reads_it) {
            EXPECT_EQ(without_eit(oracle("ts", in)), clean) << c.name;
        }
        EXPECT_EQ(oracle("doc", doc), clean) << c.name;
    }
}

// A document path that does not open fails the scan and writes nothing; a section with a
// bad CRC_32 is not used.
TEST_F(Pelvo, FailuresAreReported)
{
    // A PAT mapping program 1 to PID 256, its PMT, and an SDT on PID 17 whose CRC_32 is made bad
    // by the generator.
    std::string json = dir.write("s.json", R"({"streams": [
        {"pid": 0, "sections": [{"kind": "pat", "transport_stream_id": 1, "programs": [[1, 256]]}]},
        {"pid": 256, "sections": [{"kind": "pmt", "program_number": 1, "pcr_pid": 257, "streams": [[2, 257, []]]}]},
        {"pid": 17, "sections": [{"kind": "sdt", "transport_stream_id": 1, "original_network_id": 2,
                                  "services": [[1, 0, 0, 4, 0, []]], "bad_crc": true}]}]})");
    std::string ts = dir.file("crc.ts");
    ASSERT_EQ(hx_test::run({PY, src("psi/tests/tsgen.py"), "json", json, ts}), 0);
    std::string out, doc = dir.file("crc.xml");
    // The document's directory "missing" doesn't exist, so the scan fails with 255 and nothing may
    // appear at that path.
    EXPECT_EQ(pelvo({"-i", ts, "-p", dir.file("missing/doc.xml"), "-t", "100", "-c", "0"}, &out), 255);
    EXPECT_FALSE(hx_test::read_file(dir.file("missing/doc.xml")).size());
    // Same input, writable path: the scan succeeds, and the good PAT is written while the bad-CRC
    // SDT leaves no SDT_ACTUAL element.
    EXPECT_EQ(pelvo({"-i", ts, "-p", doc, "-t", "100", "-c", "0"}, &out), 0) << out;
    std::string text = hx_test::read_file(doc);
    EXPECT_NE(text.find("<PAT>"), std::string::npos);
    EXPECT_EQ(text.find("<SDT_ACTUAL>"), std::string::npos);
    EXPECT_EQ(hx_test::xmllint_errors(doc), "");
    // No PAT (stuffing, random bytes, a PAT with a bad CRC_32): failure; the last good
    // document stays and no temporary file is left beside it.
    std::string random(188 * 20, 0);
    // Deterministic bytes, each below 251, spread over 20 packet lengths (3760 bytes). Every run
    // sees the same input.
    for (size_t i = 0; i < random.size(); ++i)
        random[i] = static_cast<char>((i * 7919 + 13) % 251);
    // A PAT alone, with a bad CRC_32, so the only candidate PAT is unusable.
    std::string bad_pat = dir.write("badpat.json", R"({"streams": [
        {"pid": 0, "sections": [{"kind": "pat", "transport_stream_id": 1, "programs": [[1, 256]], "bad_crc": true}]}]})");
    ASSERT_EQ(hx_test::run({PY, src("psi/tests/tsgen.py"), "json", bad_pat, dir.file("badpat.ts")}), 0);
    // Three inputs without a usable PAT: four packets of 0xFF bytes (no sync byte), the random
    // bytes, and the bad-CRC PAT.
    for (const std::string &input :
         {dir.write("empty.ts", std::string(188 * 4, '\xff')), dir.write("random.ts", random), dir.file("badpat.ts")}) {
        // Each fails with 255 and reports the PAT collection abort.
        EXPECT_EQ(pelvo({"-i", input, "-p", doc, "-t", "100", "-c", "0"}, &out), 255) << input;
        EXPECT_NE(out.find("PAT collection Abort"), std::string::npos) << out;
        // The document still holds the text of the successful scan above.
        EXPECT_EQ(hx_test::read_file(doc), text) << input;
        // Counts directory entries whose name contains "crc.xml". The document itself is one, so
        // any temporary file named after it makes the count exceed 1. crc.ts doesn't match.
        int files = 0;
        for (auto &e : std::filesystem::directory_iterator(dir.path()))
            files += e.path().filename().string().find("crc.xml") != std::string::npos;
        EXPECT_EQ(files, 1) << input;
    }
}

// The document of a scan is durable when it takes its name, as strace sees pelvo's calls:
// written under a hidden name beside it (which the daemon's start-up takes for a leftover,
// and no client can write), synced, renamed over it, and its directory synced.
TEST_F(Pelvo, DocumentIsDurableWhenItTakesItsName)
{
    std::string ts = dir.file("in.ts"), trace = dir.file("scan.trace");
    ASSERT_EQ(hx_test::run({PY, src("psi/tests/tsgen.py"), "sample", ts}), 0);
    // The document goes into temp_conf under /home/httpd, which is created here because it isn't
    // among SetUp's directories.
    mkdir("/home/httpd/temp_conf", 0755);
    const std::string doc = "/home/httpd/temp_conf/in_ASI_PSI_1.xml";
    std::string out;
    // strace records only fchmod, fsync and the three rename calls of pelvo, written to the trace
    // file.
    ASSERT_EQ(hx_test::run(hx_test::strace_argv(trace, "fchmod,fsync,rename,renameat,renameat2",
                                                {bin("pelvo"), "-i", ts, "-p", doc, "-t", "3000", "-c", "0"}),
                           &out),
              0)
        << out;
    std::vector<hx_test::traced_call> calls;
    // Takes the call list of the process whose rename names the document. If no process renamed
    // it, calls stays empty and the durability check below judges an empty list.
    for (auto &[pid, c] : hx_test::read_traces(trace))
        for (const hx_test::traced_call &call : c)
            if (hx_test::is_rename(call) && hx_test::on_path(call, doc))
                calls = c;
    // durable_replacement returns an empty string when the traced calls replace doc durably with
    // mode 0644, and a description of what is missing otherwise.
    EXPECT_EQ(hx_test::durable_replacement(calls, 0, doc, 0644), "");
    EXPECT_EQ(hx_test::xmllint_errors(doc), "");
}

// An SDT section longer than its limit of 1024 bytes (1095 and 4075 bytes) is dropped as
// too long, not re-split into two sections; tshark sees the rest of the stream alike.
TEST_F(Pelvo, OverLongSdtSectionIsDropped)
{
    // Each service entry adds 20 bytes: 5 bytes of loop header and a 15-byte descriptor whose 13
    // payload bytes are the 26 hex digits below. With 15 bytes of SDT header and CRC_32, 54
    // services give 54×20+15 = 1095 and 203 give 4075.
    for (int count : {54, 203}) {
        std::string services;
        for (int i = 1; i <= count; ++i) {
            char name[16];
            // Hex of the ASCII digit of i % 10: i = 13 gives 0x33, written "33".
            snprintf(name, sizeof name, "536572766963%02x", 0x30 + i % 10);   // "Servic" and a digit
            services += std::string(i > 1 ? ", " : "") + "[" + std::to_string(i) + ", 0, 0, 4, 0, [[72, \"01015009" +
                        name + "2020\"]]]";
        }
        std::string json = dir.write("long.json", std::string(R"({"streams": [
            {"pid": 0, "sections": [{"kind": "pat", "transport_stream_id": 1, "programs": [[1, 256]]}]},
            {"pid": 256, "sections": [{"kind": "pmt", "program_number": 1, "pcr_pid": 257, "streams": [[2, 257, []]]}]},
            {"pid": 17, "sections": [{"kind": "sdt", "transport_stream_id": 1, "original_network_id": 2,
                                      "services": [)") + services + "]}]}]}");
        std::string ts = dir.file("long.ts"), doc = dir.file("long.xml");
        ASSERT_EQ(hx_test::run({PY, src("psi/tests/tsgen.py"), "json", json, ts}), 0);
        std::string out;
        EXPECT_EQ(hx_test::run({bin("pelvo"), "-i", ts, "-p", doc, "-t", "500", "-c", "0"}, &out), 0) << out;
        // The section is rejected by the PSI decoder as too long.
        EXPECT_NE(out.find("psi error (PSI decoder): PSI section too long\n"), std::string::npos) << count;
        // A collection report for the SDT is still printed, but the document gets no SDT_ACTUAL.
        EXPECT_NE(out.find("SDT table id:66(0x42) collection"), std::string::npos) << out;
        EXPECT_EQ(hx_test::read_file(doc).find("<SDT_ACTUAL>"), std::string::npos) << count;
        auto input = oracle("ts", ts);
        // Counts the oracle's line for service 1 from the long section.
        EXPECT_EQ(input.count("sdt 1 0 0 Servic1  "), 1u) << count;   // tshark reads the long section
        // Everything but the SDT lines must match the document, so dropping the section loses
        // nothing else.
        std::set<std::string> rest;
        for (auto &l : input)
            if (l.compare(0, 4, "sdt ") != 0)
                rest.insert(l);
        EXPECT_EQ(oracle("doc", doc), rest) << count;
    }
}

// A NIT of 256 sections (the most one table has): the SECTION elements are numbered 1 to
// 256, and every transport stream of it is in the document as tshark reads it.
TEST_F(Pelvo, TableOf256Sections)
{
    std::string sections;
    // Section k has number k, last 255, and one transport stream with id k+1, so each section adds
    // a line of its own.
    for (int k = 0; k < 256; ++k)
        sections += std::string(k ? ", " : "") + R"({"kind": "nit", "network_id": 7, "ts": [[)" + std::to_string(k + 1) +
                    R"(, 2, []]], "number": )" + std::to_string(k) + R"(, "last": 255})";
    std::string json = dir.write("nit.json", R"({"streams": [
        {"pid": 0, "sections": [{"kind": "pat", "transport_stream_id": 1, "programs": [[1, 256]]}]},
        {"pid": 256, "sections": [{"kind": "pmt", "program_number": 1, "pcr_pid": 257, "streams": [[2, 257, []]]}]},
        {"pid": 16, "sections": [)" + sections + "]}]}");
    std::string ts = dir.file("nit.ts"), doc = dir.file("nit.xml");
    ASSERT_EQ(hx_test::run({PY, src("psi/tests/tsgen.py"), "json", json, ts}), 0);
    std::string out;
    ASSERT_EQ(pelvo({"-i", ts, "-p", doc, "-t", "300", "-c", "0"}, &out), 0) << out;
    auto input = oracle("ts", ts);
    EXPECT_EQ(input.count("nit 7 256"), 1u);
    EXPECT_EQ(oracle("doc", doc), input);
    std::string text = hx_test::read_file(doc);
    // Counting starts at the NIT actual element.
    size_t nit = text.find("<NIT type=\"NIT_ACTUAL\">");
    ASSERT_NE(nit, std::string::npos);
    std::vector<int> indexes;
    // Collects the number after every "<SECTION index='" (16 characters) from there on. Any
    // SECTION element later in the document also counts, so the list must be exactly 1 to 256 and
    // nothing more.
    for (size_t at = text.find("<SECTION index='", nit); at != std::string::npos;
         at = text.find("<SECTION index='", at + 1))
        indexes.push_back(atoi(text.c_str() + at + 16));
    std::vector<int> want(256);
    for (int i = 0; i < 256; ++i)
        want[i] = i + 1;
    EXPECT_EQ(indexes, want);
}

// Option -v: the NIT's satellite and terrestrial delivery descriptors and its stuffing
// text, and the EIT events with their descriptors length, printed with the values that
// tshark reads from the same file.
TEST_F(Pelvo, ConsolePrintOfNitAndEit)
{
    // PAT entry 0 points to PID 16, the NIT. The NIT holds a network descriptor with tag 66
    // (stuffing) and, in its transport stream loop, tags 67 (satellite delivery) and 90
    // (terrestrial delivery). The EIT holds two events, the first with a tag-77 short event
    // descriptor.
    std::string json = dir.write("v.json", R"({"streams": [
        {"pid": 0, "sections": [{"kind": "pat", "transport_stream_id": 1, "programs": [[0, 16], [1, 256]]}]},
        {"pid": 256, "sections": [{"kind": "pmt", "program_number": 1, "pcr_pid": 257, "streams": [[2, 257, []]]}]},
        {"pid": 17, "sections": [{"kind": "sdt", "transport_stream_id": 1, "original_network_id": 2,
                                  "services": [[1, 0, 1, 4, 0, []]]}]},
        {"pid": 16, "sections": [{"kind": "nit", "network_id": 7, "descriptors": [[66, "5374756666"]],
            "ts": [[1, 2, [[67, "011750000192ad02750003"], [90, "02faf0801f8232ffffffff"]]]]}]},
        {"pid": 18, "sections": [{"kind": "eit", "service_id": 1, "transport_stream_id": 1, "original_network_id": 2,
            "events": [[16, 985470160896, 4608, 4, 0, [[77, "656e670474697431027478"]]],
                       [17, 985470173184, 1, 1, 1, []]]}]}]})");
    std::string ts = dir.file("v.ts");
    ASSERT_EQ(hx_test::run({PY, src("psi/tests/tsgen.py"), "json", json, ts}), 0);
    std::string out;
    // With -v and no -p, only the console print is checked.
    ASSERT_EQ(pelvo({"-v", "-i", ts, "-t", "300", "-c", "0"}, &out), 0) << out;

    // The printed values, in the order of the tshark fields below.
    std::vector<double> printed;
    std::string text;
    std::istringstream in(out);
    std::string line;
    std::vector<std::vector<double>> events;
    // Tries each pattern in turn on every line; the first match decides which values it adds.
    while (std::getline(in, line)) {
        double a = 0, b = 0;
        int v[6] = {};
        char word[16] = "";
        const char *l = line.c_str();
        // %15s fits word[16]. "East" becomes 1 and anything else 0, as tshark gives the
        // west_east_flag.
        if (sscanf(l, "    | Satellite delivery: frequency %lf GHz, orbital position %lf %15s", &a, &b, word) == 3) {
            printed.insert(printed.end(), {a, b, strcmp(word, "East") == 0 ? 1.0 : 0.0});
        } else if (sscanf(l, "    |     polarization %d (%*[^)]), roll off %d (%*[^)]), modulation system %d (%*[^)]), "
                             "modulation %d",
                          &v[0], &v[1], &v[2], &v[3]) == 4) {
            printed.insert(printed.end(), {double(v[0]), double(v[1]), double(v[2]), double(v[3])});
        } else if (sscanf(l, "    |     symbol rate %lf Msymbol/s, FEC inner %d", &a, &v[0]) == 2) {
            printed.insert(printed.end(), {a, double(v[0])});
        } else if (sscanf(l, "    | Terrestrial delivery: centre frequency %lf Hz, bandwidth %d (%*[^)]), priority %d, "
                             "time slicing %d, MPE-FEC %d",
                          &a, &v[0], &v[1], &v[2], &v[3]) == 5) {
            printed.insert(printed.end(), {a, double(v[0]), double(v[1]), double(v[2]), double(v[3])});
        } else if (sscanf(l, "    |     constellation %d (%*[^)]), hierarchy %d, code rate HP %d (%*[^)]), "
                             "code rate LP %d",
                          &v[0], &v[1], &v[2], &v[3]) == 4) {
            printed.insert(printed.end(), {double(v[0]), double(v[1]), double(v[2]), double(v[3])});
        } else if (sscanf(l, "    |     guard interval %d (%*[^)]), transmission mode %d (%*[^)]), other frequency %d",
                          &v[0], &v[1], &v[2]) == 3) {
            printed.insert(printed.end(), {double(v[0]), double(v[1]), double(v[2])});
        } else if (line.compare(0, 12, "    | Text: ") == 0) {
            text = line.substr(12);
        } else if (sscanf(l, "    | event_id : %d", &v[0]) == 1) {
            events.push_back({double(v[0])});
        } else if (!events.empty() && (sscanf(l, "    | free_CA_mode : %d", &v[0]) == 1 ||
                                       sscanf(l, "    | descriptors_length : %d", &v[0]) == 1 ||
                                       sscanf(l, "    | duration : %x", reinterpret_cast<unsigned *>(&v[0])) == 1 ||
                                       sscanf(l, "    | running_status : %d", &v[0]) == 1)) {
            events.back().push_back(double(v[0]));
        }
    }
    std::vector<std::string> nit_fields = {
        "mpeg_descr.sat_delivery.freq", "mpeg_descr.sat_delivery.orbital_pos", "mpeg_descr.sat_delivery.west_east_flag",
        "mpeg_descr.sat_delivery.polarization", "mpeg_descr.sat_delivery.roll_off",
        "mpeg_descr.sat_delivery.modulation_system", "mpeg_descr.sat_delivery.modulation_type",
        "mpeg_descr.sat_delivery.symbol_rate", "mpeg_descr.sat_delivery.fec_inner",
        "mpeg_descr.terr_delivery.centre_freq", "mpeg_descr.terr_delivery.bandwidth",
        "mpeg_descr.terr_delivery.priority", "mpeg_descr.terr_delivery.time_slicing_ind",
        "mpeg_descr.terr_delivery.mpe_fec_ind", "mpeg_descr.terr_delivery.constellation",
        "mpeg_descr.terr_delivery.hierarchy_information", "mpeg_descr.terr_delivery.code_rate_hp_stream",
        "mpeg_descr.terr_delivery.code_rate_lp_stream", "mpeg_descr.terr_delivery.guard_interval",
        "mpeg_descr.terr_delivery.transmission_mode", "mpeg_descr.terr_delivery.other_freq_flag",
        "mpeg_descr.stuffing"};
    auto nit = hx_test::tshark_fields(ts, nit_fields, "dvb_nit");
    ASSERT_EQ(nit.size(), 1u);
    std::vector<double> decoded;
    // Every field but the last (stuffing). A value with a dot parses as a double, and any other as
    // an integer with base 0, so "0x" hex is accepted.
    for (size_t i = 0; i + 1 < nit_fields.size(); ++i) {
        const std::string &f = nit[0][i];
        decoded.push_back(f.find('.') != std::string::npos ? std::stod(f) : double(std::stoll(f, nullptr, 0)));
    }
    EXPECT_EQ(printed, decoded) << out;
    // tshark gives the stuffing bytes in hex, and pelvo prints them as text in double quotes.
    EXPECT_EQ(text, "\"" + hx_test::unhex(nit[0].back()) + "\"") << out;

    std::vector<std::string> eit_fields = {"dvb_eit.evt.id", "dvb_eit.evt.free_ca_mode", "dvb_eit.evt.descr_loop_len",
                                           "dvb_eit.evt.duration", "dvb_eit.evt.running_status"};
    // occurrence=a and the comma aggregator put every event's value of a field into one
    // comma-separated cell.
    auto eit = hx_test::tshark_fields(ts, eit_fields, "dvb_eit", {"-E", "occurrence=a", "-E", "aggregator=,"});
    ASSERT_EQ(eit.size(), 1u);
    std::vector<std::vector<double>> tshark_events(2);
    for (size_t i = 0; i < eit_fields.size(); ++i) {
        std::istringstream values(eit[0][i]);
        std::string v;
        // Splits each cell and keeps at most the two events.
        for (size_t e = 0; e < 2 && std::getline(values, v, ','); ++e)
            tshark_events[e].push_back(double(std::stoll(v, nullptr, 0)));
    }
    EXPECT_EQ(events, tshark_events) << out;
    // The first event's descriptor loop is one tag-77 descriptor with 11 payload bytes (22 hex
    // digits) plus 2 header bytes: 13.
    EXPECT_EQ(tshark_events[0][2], 13);
}

// The SDT between the two sections of a BAT (and of the SDT other) on PID 0x11: the reader
// passes only the wanted sections, the counters are re-stamped, and both tables complete.
TEST_F(Pelvo, InterleavedSectionsOnOnePid)
{
    // On PID 17 the two BAT sections are separated by SDT sections: the first SDT other section
    // (table_id 70), the SDT actual, and then, after the second BAT section, the second SDT other
    // section.
    std::string json = dir.write("bat.json", R"({"streams": [
        {"pid": 0, "sections": [{"kind": "pat", "transport_stream_id": 1, "programs": [[1, 256]]}]},
        {"pid": 256, "sections": [{"kind": "pmt", "program_number": 1, "pcr_pid": 257, "streams": [[2, 257, []]]}]},
        {"pid": 17, "sections": [
            {"kind": "bat", "bouquet_id": 9, "ts": [[101, 2, []]], "number": 0, "last": 1},
            {"kind": "sdt", "transport_stream_id": 1, "original_network_id": 2, "table_id": 70,
             "services": [[5, 0, 0, 4, 0, []]], "number": 0, "last": 1},
            {"kind": "sdt", "transport_stream_id": 1, "original_network_id": 2, "services": [[1, 0, 0, 4, 0, []]]},
            {"kind": "bat", "bouquet_id": 9, "ts": [[102, 2, []]], "number": 1, "last": 1},
            {"kind": "sdt", "transport_stream_id": 1, "original_network_id": 2, "table_id": 70,
             "services": [[6, 0, 0, 4, 0, []]], "number": 1, "last": 1}]}]})");
    std::string ts = dir.file("bat.ts"), doc = dir.file("bat.xml");
    ASSERT_EQ(hx_test::run({PY, src("psi/tests/tsgen.py"), "json", json, ts}), 0);
    std::string out;
    ASSERT_EQ(pelvo({"-i", ts, "-p", doc, "-t", "1000", "-c", "0"}, &out), 0) << out;
    EXPECT_EQ(oracle("doc", doc), oracle("ts", ts));
    // The second BAT section's transport stream 102 is in the document, so the SDT sections
    // between did not break its collection.
    EXPECT_EQ(oracle("doc", doc).count("bat 9 102"), 1u);
    std::string text = hx_test::read_file(doc);
    EXPECT_NE(text.find("<SDT_OTHERS>"), std::string::npos) << out;
    // Service 6 comes only from the last SDT other section, so the SDT other also completed.
    EXPECT_NE(text.find("<service_id id='0x0006(6)'>"), std::string::npos);
}

}  // namespace
