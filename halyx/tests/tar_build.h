// Builds tar archives member by member, hostile ones included (names with
// "..", links, devices, setuid bits), and compresses them with gzip.
#pragma once

#include "tests/support/hx_test.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tar_build {

// Describes one archive member: its name, data, ustar type character ('0' file, '5' directory, '2'
// symbolic link), mode bits and link target, all written into the header as given, so any member
// at all can be built. tar writes each member as a 512-byte header followed by its data padded to
// whole blocks, puts a GNU long-name member before any name over 100 bytes, and ends with two zero
// blocks. gzip compresses the result with the gzip command.
struct member {
    std::string name;
    std::string data;
    char type = '0';
    unsigned mode = 0644;
    std::string link;

    member() = default;
    member(std::string n, std::string d = "", char t = '0', unsigned m = 0644, std::string l = "")
        : name(std::move(n)), data(std::move(d)), type(t), mode(m), link(std::move(l))
    {
    }
};

inline void octal(char *field, int len, long long v)
{
    // Writes len-1 zero-padded octal digits and a NUL; mode 0644 in an 8-byte field gives
    // "0000644" and a NUL.
    snprintf(field, static_cast<size_t>(len), "%0*llo", len - 1, v);
}

inline std::string header(const member &m)
{
    char h[512];
    memset(h, 0, sizeof h);
    std::string name = m.name.substr(0, 100);
    memcpy(h, name.data(), name.size());
    octal(h + 100, 8, m.mode);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, static_cast<long long>(m.data.size()));
    octal(h + 136, 12, 0);
    // The checksum is summed with its own field read as eight spaces, then written as six octal
    // digits, a NUL and a space.
    memset(h + 148, ' ', 8);
    h[156] = m.type;
    memcpy(h + 157, m.link.data(), std::min<size_t>(m.link.size(), 100));
    memcpy(h + 257, "ustar\0" "00", 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    return std::string(h, sizeof h);
}

inline std::string pad(const std::string &data)
{
    std::string d = data;
    // 5000 bytes become 5120; an empty string stays empty because (512 - 0) % 512 is 0.
    d.append((512 - d.size() % 512) % 512, '\0');
    return d;
}

// The uncompressed archive with its two end blocks.
inline std::string tar(const std::vector<member> &members)
{
    std::string out;
    for (const member &m : members) {
        if (m.name.size() > 100) {
            member l;
            l.name = "././@LongLink";
            l.type = 'L';
            l.data = m.name + std::string(1, '\0');
            out += header(l) + pad(l.data);
        }
        out += header(m) + pad(m.data);
    }
    return out + std::string(1024, '\0');
}

// gzip -c of the bytes.
inline std::string gzip(const std::string &bytes, const std::string &scratch_dir)
{
    std::string in = scratch_dir + "/gz.in";
    hx_test::write_file(in, bytes);
    std::string out;
    // -n leaves the name and time out of the gzip header, so equal bytes compress alike; gz.in in
    // scratch_dir is overwritten on each call.
    hx_test::run_stdout({"gzip", "-c", "-n", in}, &out);
    return out;
}

} // namespace tar_build
