// Small transport-stream builders for the tests and benchmarks: sections,
// their packets, and TS files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using ts_packet = std::vector<uint8_t>;

// CRC-32 of MPEG sections (polynomial 0x04c11db7, no reflection).
inline uint32_t ts_crc32(const uint8_t *p, size_t n)
{
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < n; i++) {
        crc ^= static_cast<uint32_t>(p[i]) << 24;
        for (int b = 0; b < 8; b++)
            crc = crc & 0x80000000 ? (crc << 1) ^ 0x04c11db7 : crc << 1;
    }
    return crc;
}

// A long-form section head with `body` payload bytes and a zero CRC field.
inline std::vector<uint8_t> ts_section(uint8_t table_id, uint16_t ext, size_t body)
{
    size_t len = 5 + body + 4;
    std::vector<uint8_t> s = {table_id, static_cast<uint8_t>(0xb0 | (len >> 8)), static_cast<uint8_t>(len & 0xff),
                              static_cast<uint8_t>(ext >> 8), static_cast<uint8_t>(ext & 0xff), 0xc1, 0, 0};
    for (size_t i = 0; i < body; i++)
        s.push_back(static_cast<uint8_t>(i));
    s.insert(s.end(), 4, 0);
    return s;
}

// A section of `len` bytes in all with this table_id, version 0 and a valid
// CRC_32 (from 12 bytes on); byte 3 is `mark`, to tell sections apart.
inline std::vector<uint8_t> ts_marked_section(int table_id, int len, int mark = 0)
{
    std::vector<uint8_t> sec(static_cast<size_t>(len), 0);
    sec[0] = static_cast<uint8_t>(table_id);
    sec[1] = static_cast<uint8_t>(0xb0 | ((len - 3) >> 8));
    sec[2] = static_cast<uint8_t>((len - 3) & 0xff);
    if (len > 3)
        sec[3] = static_cast<uint8_t>(mark);
    if (len > 5)
        sec[5] = 0xc1; // version 0, current
    if (len >= 12) {
        uint32_t crc = ts_crc32(sec.data(), sec.size() - 4);
        for (int i = 0; i < 4; i++)
            sec[sec.size() - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    }
    return sec;
}

// The section in packets of `pid`, the first with pointer_field 0. The
// continuity counter counts on from *cc; without cc every packet has 0.
inline std::vector<ts_packet> ts_packets(int pid, const std::vector<uint8_t> &sec, uint8_t *cc)
{
    std::vector<ts_packet> out;
    size_t pos = 0;
    bool first = true;
    while (pos < sec.size()) {
        ts_packet p(188, 0xff);
        p[0] = 0x47;
        p[1] = static_cast<uint8_t>((first ? 0x40 : 0) | ((pid >> 8) & 0x1f));
        p[2] = static_cast<uint8_t>(pid & 0xff);
        p[3] = static_cast<uint8_t>(0x10 | (cc ? (*cc)++ & 0xf : 0));
        size_t at = 4;
        if (first)
            p[at++] = 0;
        while (at < 188 && pos < sec.size())
            p[at++] = sec[pos++];
        out.push_back(p);
        first = false;
    }
    return out;
}

inline std::vector<ts_packet> ts_packets(int pid, const std::vector<uint8_t> &sec, uint8_t &cc)
{
    return ts_packets(pid, sec, &cc);
}

// The packets of ts_marked_section(table_id, len, mark) on `pid`.
inline std::vector<ts_packet> section_packets(int pid, int table_id, int len, int mark = 0)
{
    return ts_packets(pid, ts_marked_section(table_id, len, mark), nullptr);
}

// A packet with an adaptation field only (no payload).
inline ts_packet ts_adaptation_only(uint16_t pid)
{
    ts_packet p(188, 0xff);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(0x40 | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid & 0xff);
    p[3] = 0x20;
    p[4] = 183;
    p[5] = 0;
    return p;
}

inline void ts_append(std::vector<ts_packet> &to, const std::vector<ts_packet> &from)
{
    to.insert(to.end(), from.begin(), from.end());
}

inline bool ts_write(const std::string &path, const std::vector<ts_packet> &pkts)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = true;
    for (const ts_packet &p : pkts)
        ok = fwrite(p.data(), 1, p.size(), f) == p.size() && ok;
    return fclose(f) == 0 && ok;
}
