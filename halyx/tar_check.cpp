/*
 * Unpacks a tar stream into an open destination directory with its own reader; no tar program is
 * run. tar_check_extract pipes the archive through a spawned "gzip -dc" and reads the pipe, while
 * tar_check_extract_tar reads its descriptor directly. Both go through unpack_stream, which runs
 * reader::run and then drains up to 1 MiB of trailing padding. reader walks the 512-byte headers
 * in order, carries a pending long name from an 'L' or pax 'x' header to the next member, checks
 * names, modes, types and sizes against fixed caps and the caller's tar_policy, and creates files
 * with openat beneath root. Every byte it reads passes through take, which applies the stop
 * callback and the stream_max cap.
 */
#include "halyx/tar_check.h"

#include "common/common.h"
#include "common/fd_owner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int BLOCK = 512;
// Cap on the body of a GNU 'L' long-name header.
constexpr long long LONG_NAME_MAX = 4096;
// Cap on the body of a pax 'x' header; parse_pax also uses it to bound the length digits of each
// record.
constexpr long long PAX_MAX = 65536;
// All long-name and extended-header data of one archive together.
constexpr long long EXT_TOTAL_MAX = 1 << 20;
// What may follow the end-of-archive blocks (record padding).
constexpr long long TRAILER_MAX = 1 << 20;
// How long wait_argv may wait for gzip after the stream has been read.
constexpr int GZIP_TIMEOUT_MS = 30000;

// Logs the refusal and returns false, so callers can write return refuse(...).
bool refuse(const std::string &name, const char *why)
{
    debug_print("--tar_check: member '%s' refused: %s\n", name.c_str(), why);
    return false;
}

// A numeric header field: octal digits, optionally led by blanks and ended
// by blanks or NULs. The base-256 form (sizes beyond 8 GB) is refused.
bool parse_octal(const unsigned char *field, int len, long long *out)
{
    // Example: "0000644 \0" parses as 420, since leading zeros count as digits.
    int i = 0;
    while (i < len && field[i] == ' ')
        i++;
    long long v = 0;
    int digits = 0;
    for (; i < len && field[i] >= '0' && field[i] <= '7'; i++, digits++) {
        // Refusing once v passes 2^40 keeps v * 8 far from long long overflow, however many digits
        // follow.
        if (v > (1LL << 40))
            return false;
        v = v * 8 + (field[i] - '0');
    }
    // Any other trailing byte is refused, including the 0x80 marker of the base-256 form, which
    // leaves zero digits.
    for (; i < len; i++)
        if (field[i] != ' ' && field[i] != 0)
            return false;
    if (digits == 0)
        return false;
    *out = v;
    return true;
}

bool checksum_ok(const unsigned char *h)
{
    long long stored;
    if (!parse_octal(h + 148, 8, &stored))
        return false;
    long long sum = 0;
    // The sum covers all 512 bytes, with the 8-byte checksum field itself counted as blanks.
    for (int i = 0; i < BLOCK; i++)
        sum += i >= 148 && i < 156 ? ' ' : h[i];
    return sum == stored;
}

// Stops at the first NUL; a field with no NUL gives all len bytes.
std::string field_text(const unsigned char *f, size_t len) { return std::string(reinterpret_cast<const char *>(f), strnlen(reinterpret_cast<const char *>(f), len)); }

// The member name without leading "/"-free "./" parts and "." or empty
// components; false for an absolute name, one with "..", or one with a
// control byte: a NUL (a pax name may hold one; the system calls would stop
// there) or any other below 0x20, or 0x7f (a name no command could give).
bool normalise(const std::string &raw, std::string *out)
{
    if (raw.empty() || raw[0] == '/')
        return false;
    for (char c : raw)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    std::string norm;
    size_t pos = 0;
    // Example: "./a//b/./c" gives "a/b/c"; "." or "./" gives the empty name, which run skips for a
    // directory and refuses for a file.
    while (pos <= raw.size()) {
        size_t slash = raw.find('/', pos);
        std::string part = raw.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        // ".." is refused wherever it appears, even where the result would stay inside the root.
        if (part == "..")
            return false;
        if (!part.empty() && part != ".") {
            if (!norm.empty())
                norm += '/';
            norm += part;
        }
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    *out = norm;
    return true;
}

// The "path" record of a pax extended header, when there is one; false
// for a malformed header or one that changes what the reader relies on.
bool parse_pax(const std::string &data, std::string *path)
{
    size_t pos = 0;
    while (pos < data.size()) {
        size_t sp = data.find(' ', pos);
        if (sp == std::string::npos)
            return false;
        long long len = 0;
        // The decimal length counts the whole record: its digits, the blank, "key=value" and the
        // newline.
        for (size_t i = pos; i < sp; i++) {
            if (data[i] < '0' || data[i] > '9' || len > PAX_MAX)
                return false;
            len = len * 10 + (data[i] - '0');
        }
        // Example: "12 path=abc\n" is 12 bytes, ends on its newline, and yields rec "path=abc".
        if (len <= static_cast<long long>(sp - pos) + 1 || pos + static_cast<size_t>(len) > data.size() ||
            data[pos + static_cast<size_t>(len) - 1] != '\n')
            return false;
        std::string rec = data.substr(sp + 1, pos + static_cast<size_t>(len) - sp - 2);
        size_t eq = rec.find('=');
        if (eq == std::string::npos)
            return false;
        std::string key = rec.substr(0, eq);
        if (key == "path")
            *path = rec.substr(eq + 1);
        else if (key == "size" || key == "linkpath" || key.rfind("GNU.sparse", 0) == 0)
            return false;
        pos += static_cast<size_t>(len);
    }
    return true;
}

// Opens (creating when missing) the directory of the given relative path
// beneath root, one real directory at a time.
int open_dir_path(int root, const std::string &rel, bool create)
{
    // Works on a duplicate, so the caller's root stays open; each step closes the previous
    // descriptor. An empty rel returns the duplicate of root.
    int cur = dup(root);
    if (cur < 0)
        return -1;
    size_t pos = 0;
    while (!rel.empty() && pos <= rel.size()) {
        size_t slash = rel.find('/', pos);
        std::string part = rel.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        // EEXIST is accepted; the openat below still refuses an existing link or non-directory
        // through O_NOFOLLOW and O_DIRECTORY.
        if (create && mkdirat(cur, part.c_str(), 0755) != 0 && errno != EEXIST) {
            close(cur);
            return -1;
        }
        int next = openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(cur);
        if (next < 0)
            return -1;
        cur = next;
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    return cur;
}

// State of one pass: seen holds the names already used, with directories stored as "name/";
// members counts every header; ext_total counts long-name and pax bytes; consumed counts every
// byte taken; stopped marks a stop request.
struct reader {
    int in;
    const tar_policy *policy;
    int root;
    std::set<std::string> seen;
    long long total = 0;
    int members = 0;
    int files = 0;
    long long ext_total = 0;
    long long consumed = 0;
    bool stopped = false;

    // What a valid archive under the policy can hold: every header with
    // its padding, the files' bytes, the name data and the end blocks.
    long long stream_max() const
    {
        // Example: max_total 10 MiB and max_members 100 allow 10 MiB + 101 * 1024 + 1 MiB + 1024
        // bytes.
        return policy->max_total + (static_cast<long long>(policy->max_members) + 1) * 2 * BLOCK + EXT_TOTAL_MAX +
               2 * BLOCK;
    }

    // Reads exactly n bytes of the stream; false at its end, beyond what the
    // archive may hold (a decompression bomb reads no further) or when the
    // daemon is asked to stop.
    bool take(void *buf, size_t n)
    {
        if (policy->stop && policy->stop()) {
            stopped = true;
            return false;
        }
        // Counted before the read, so a request that would cross the cap fails without reading
        // anything.
        consumed += static_cast<long long>(n);
        if (consumed > stream_max())
            return false;
        return read_exact(in, buf, n);
    }

    bool skip(long long n)
    {
        char buf[4096];
        while (n > 0) {
            size_t k = n > static_cast<long long>(sizeof buf) ? sizeof buf : static_cast<size_t>(n);
            if (!take(buf, k))
                return false;
            n -= static_cast<long long>(k);
        }
        return true;
    }

    // Rounds up to whole blocks: 1 gives 512, 512 stays 512, and 0 stays 0.
    static long long padded(long long size) { return (size + BLOCK - 1) / BLOCK * BLOCK; }

    bool read_data(long long size, std::string *out)
    {
        // size is at most PAX_MAX here, because run checks it before calling.
        out->resize(static_cast<size_t>(size));
        return take(out->data(), static_cast<size_t>(size)) && skip(padded(size) - size);
    }

    bool extract_file(const std::string &name, long long size, long long mode)
    {
        size_t slash = name.rfind('/');
        std::string dir = slash == std::string::npos ? "" : name.substr(0, slash);
        std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
        fd_owner d(open_dir_path(root, dir, true));
        if (d.fd < 0)
            return refuse(name, "cannot make its directory");
        // Without keep_exec every file gets 0600; with it, any execute bit in the header mode
        // gives 0755.
        mode_t m = 0600;
        if (policy->keep_exec)
            m = (mode & 0111) ? 0755 : 0644;
        // O_EXCL refuses a name that already exists, and O_NOFOLLOW refuses a link put in its
        // place.
        fd_owner f(openat(d.fd, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, m));
        if (f.fd < 0)
            return refuse(name, "cannot create it");
        // fchmod sets the exact mode, because the umask may have narrowed the one passed to
        // openat.
        fchmod(f.fd, m);
        char buf[8192];
        long long left = size;
        while (left > 0) {
            size_t k = left > static_cast<long long>(sizeof buf) ? sizeof buf : static_cast<size_t>(left);
            if (!take(buf, k))
                return refuse(name, "archive ends inside the member");
            if (!write_exact(f.fd, buf, k))
                return refuse(name, "write failed");
            left -= static_cast<long long>(k);
        }
        // A close error can be the first report of a failed write; fd is cleared so the owner
        // holds no closed descriptor.
        if (close(f.fd) != 0) {
            f.fd = -1;
            return refuse(name, "write failed");
        }
        f.fd = -1;
        files++;
        // A file is counted only after its data is written; its block padding is then skipped.
        return skip(padded(size) - size);
    }

    // Reads members up to the end-of-archive block; false at the first fault.
    bool run()
    {
        unsigned char h[BLOCK];
        std::string long_name;
        bool have_long = false;
        for (;;) {
            if (!take(h, BLOCK)) {
                if (stopped)
                    return refuse("", "stopped");
                return refuse("", consumed > stream_max() ? "more data than the archive may hold"
                                                          : "archive ends without its end blocks");
            }
            // An all-zero block ends the archive here; whatever follows it, including the second
            // end block, is drained by unpack_stream.
            bool zero = true;
            for (unsigned char c : h)
                zero = zero && c == 0;
            if (zero)
                return true;
            if (!checksum_ok(h))
                return refuse("", "header checksum");
            // The two magic and version forms: POSIX "ustar\0" followed by "00", and GNU "ustar
            // \0".
            bool posix = memcmp(h + 257, "ustar\0" "00", 8) == 0;
            bool gnu = memcmp(h + 257, "ustar  \0", 8) == 0;
            if (!posix && !gnu)
                return refuse("", "not a ustar header");
            long long size, mode;
            if (!parse_octal(h + 124, 12, &size) || !parse_octal(h + 100, 8, &mode))
                return refuse("", "numeric field");
            char type = static_cast<char>(h[156]);
            // Every header counts, name and extended headers too.
            if (++members > policy->max_members)
                return refuse(field_text(h, 100), "too many members");
            std::string raw;
            // A pending long name wins; otherwise only POSIX headers join the 155-byte prefix at
            // offset 345 to the name.
            if (have_long)
                raw = long_name;
            else if (posix && h[345])
                raw = field_text(h + 345, 155) + "/" + field_text(h, 100);
            else
                raw = field_text(h, 100);
            // Name headers carry a name for the next header and are never extracted themselves.
            if (type == 'L' || type == 'x') {
                // A second name header while a name is pending is refused, 'x' after 'L' included;
                // an 'x' without a path leaves nothing pending.
                if (have_long)
                    return refuse(raw, "two name headers in a row");
                if (size > (type == 'L' ? LONG_NAME_MAX : PAX_MAX))
                    return refuse(raw, "oversized name header");
                ext_total += size;
                if (ext_total > EXT_TOTAL_MAX)
                    return refuse(raw, "too much name and extended header data");
                std::string data;
                if (!read_data(size, &data))
                    return refuse(raw, "archive ends inside a name header");
                if (type == 'L') {
                    long_name = data.substr(0, strnlen(data.c_str(), data.size()));
                    have_long = true;
                } else {
                    std::string path;
                    if (!parse_pax(data, &path))
                        return refuse(raw, "extended header");
                    // A pax header without a path keeps the member's own name.
                    if (!path.empty()) {
                        long_name = path;
                        have_long = true;
                    }
                }
                continue;
            }
            // The pending name belongs to this member alone and is cleared here.
            have_long = false;
            std::string name;
            if (!normalise(raw, &name))
                return refuse(raw, "absolute name, \"..\" or control byte");
            if (mode & 07000)
                return refuse(raw, "setuid, setgid or sticky bit");
            if (type == '5') {
                if (size != 0)
                    return refuse(raw, "directory with data");
                // An empty name stands for the destination itself, so nothing needs to be made.
                if (name.empty())
                    continue;
                if (!policy->allow_dir || !policy->allow_dir(name.c_str(), policy->arg))
                    return refuse(raw, "directory not allowed here");
                // The trailing "/" lets a file and a directory of the same name clash in either
                // order; a repeated directory is refused too.
                if (!seen.insert(name + "/").second || seen.count(name))
                    return refuse(raw, "name given twice");
                fd_owner d(open_dir_path(root, name, true));
                if (d.fd < 0)
                    return refuse(raw, "cannot make the directory");
                continue;
            }
            // Only '0' and the old NUL type are regular files; links, devices, FIFOs and any other
            // type end the archive.
            if (type != '0' && type != '\0')
                return refuse(raw, "not a regular file or directory");
            if (name.empty() || !policy->allow_file || !policy->allow_file(name.c_str(), policy->arg))
                return refuse(raw, "file not allowed here");
            if (!seen.insert(name).second || seen.count(name + "/"))
                return refuse(raw, "name given twice");
            // max_member is checked before the running total, so one oversized member is reported
            // as such.
            if (size > policy->max_member)
                return refuse(raw, "member too large");
            total += size;
            if (total > policy->max_total)
                return refuse(raw, "archive too large");
            if (!extract_file(name, size, mode))
                return false;
        }
    }
};

// The members of the tar stream in, then the record padding behind them.
bool unpack_stream(int in, int root, const tar_policy *policy, int *files)
{
    reader r{in, policy, root, {}, 0, 0, 0};
    if (!r.run())
        return false;
    char buf[4096];
    long long extra = 0;
    ssize_t n;
    // Reads to the end of the stream, retrying on EINTR; more than TRAILER_MAX bytes after the end
    // block is refused.
    while ((n = read(in, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        extra += n > 0 ? n : 0;
        if (extra > TRAILER_MAX)
            return refuse("", "data behind the end blocks");
    }
    *files = r.files;
    return true;
}

} // namespace

int tar_check_extract(int archive_fd, const char *dest_dir, const tar_policy *policy, int *files)
{
    if (archive_fd < 0 || !dest_dir || !policy)
        return -1;
    // The destination is opened once, refusing a link, and every file is then created relative to
    // this descriptor.
    fd_owner root(open(dest_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd < 0)
        return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    fd_owner rd(fds[0]), wr(fds[1]);
    // Rewinds a seekable archive so gzip reads it from the start; a pipe (ESPIPE) is read from
    // where it stands.
    if (lseek(archive_fd, 0, SEEK_SET) < 0 && errno != ESPIPE)
        return -1;
    const char *argv[] = {"gzip", "-dc", nullptr};
    // gzip is given archive_fd and the write end of the pipe.
    pid_t pid = spawn_argv(argv, archive_fd, wr.fd);
    if (pid < 0)
        return -1;
    // The parent's copy of the write end is closed, so the reader sees end of file once gzip
    // exits.
    wr.reset(-1);
    // Reading the stream to its end lets gzip check the archive's CRC and length.
    int n = 0;
    bool ok = unpack_stream(rd.fd, root.fd, policy, &n);
    // The read end is closed before the wait, so after an early refusal gzip cannot stay blocked
    // writing into a full pipe.
    rd.reset(-1);
    if (!ok)
        kill(-pid, SIGKILL);
    int status = wait_argv(pid, GZIP_TIMEOUT_MS);
    // An archive whose tar part passed is still refused when wait_argv gives any nonzero status.
    if (ok && status != 0)
        ok = refuse("", "damaged or truncated compression");
    if (ok && files)
        *files = n;
    return ok ? 0 : -1;
}

int tar_check_extract_tar(int tar_fd, const char *dest_dir, const tar_policy *policy, int *files)
{
    if (tar_fd < 0 || !dest_dir || !policy)
        return -1;
    fd_owner root(open(dest_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd < 0)
        return -1;
    int n = 0;
    // No pipe or rewind here: the stream is read from tar_fd's current offset.
    if (!unpack_stream(tar_fd, root.fd, policy, &n))
        return -1;
    if (files)
        *files = n;
    return 0;
}
