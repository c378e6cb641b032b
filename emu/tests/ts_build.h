// Small transport-stream builders for the emulator's tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using ts_packet = std::vector<uint8_t>;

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

// The section in packets of `pid`, the first with pointer_field 0.
inline std::vector<ts_packet> ts_packets(uint16_t pid, const std::vector<uint8_t> &sec, uint8_t &cc)
{
    std::vector<ts_packet> out;
    size_t pos = 0;
    bool first = true;
    while (pos < sec.size()) {
        ts_packet p(188, 0xff);
        p[0] = 0x47;
        p[1] = static_cast<uint8_t>((first ? 0x40 : 0) | (pid >> 8));
        p[2] = static_cast<uint8_t>(pid & 0xff);
        p[3] = static_cast<uint8_t>(0x10 | (cc++ & 0xf));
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

inline bool ts_write(const std::string &path, const std::vector<ts_packet> &pkts)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    for (const ts_packet &p : pkts)
        fwrite(p.data(), 1, p.size(), f);
    return fclose(f) == 0;
}

// The scan fixture: PAT, a two-packet SDT actual, a BAT, an SDT other and
// a payload-less packet, in that order.
struct scan_fixture {
    std::vector<ts_packet> all, pat, sdt, bat, sdt_other;
    scan_fixture()
    {
        uint8_t cc0 = 0, cc11 = 0;
        pat = ts_packets(0, ts_section(0x00, 1, 8), cc0);
        sdt = ts_packets(0x11, ts_section(0x42, 1, 250), cc11);
        bat = ts_packets(0x11, ts_section(0x4a, 5, 20), cc11);
        sdt_other = ts_packets(0x11, ts_section(0x46, 2, 20), cc11);
        for (auto *v : {&pat, &sdt, &bat, &sdt_other})
            all.insert(all.end(), v->begin(), v->end());
        all.push_back(ts_adaptation_only(0x11));
    }
};
