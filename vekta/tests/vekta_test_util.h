// Packet builders and helpers shared by vekta's tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using ts_pkt = std::vector<uint8_t>;

// CRC-32 in the MPEG-2 section form: polynomial 0x04c11db7, most significant bit first, start
// value all ones and no final inversion.
inline uint32_t crc32_mpeg(const uint8_t *p, size_t n)
{
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < n; i++) {
        crc ^= static_cast<uint32_t>(p[i]) << 24;
        for (int b = 0; b < 8; b++)
            crc = crc & 0x80000000 ? (crc << 1) ^ 0x04c11db7 : crc << 1;
    }
    return crc;
}

// The packets of one section of `len` bytes with this table_id on `pid`;
// byte `mark` of the section body tells sections apart.
inline std::vector<ts_pkt> section_packets(int pid, int table_id, int len, int mark = 0)
{
    std::vector<uint8_t> sec(static_cast<size_t>(len), 0);
    sec[0] = static_cast<uint8_t>(table_id);
    // section_length counts the bytes after the length field, hence len - 3. The 0xb0 sets the
    // syntax indicator and reserved bits. For len 1024, 1021 = 0x3fd gives bytes 0xb3, 0xfd.
    sec[1] = static_cast<uint8_t>(0xb0 | ((len - 3) >> 8));
    sec[2] = static_cast<uint8_t>((len - 3) & 0xff);
    if (len > 3)
        sec[3] = static_cast<uint8_t>(mark);
    if (len > 5)
        sec[5] = 0xc1; // version 0, current
    // The CRC is only computed for a section long enough to hold a header and a CRC. It covers
    // everything before the last four bytes and is stored there most significant byte first.
    if (len >= 12) {
        uint32_t crc = crc32_mpeg(sec.data(), sec.size() - 4);
        for (int i = 0; i < 4; i++)
            sec[sec.size() - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    }
    std::vector<ts_pkt> out;
    size_t pos = 0;
    bool first = true;
    // The first packet sets payload_unit_start (0x40) and a zero pointer_field, so it carries 183
    // section bytes and each later one 184. The rest stays 0xff stuffing. For len 400 that is 183
    // + 184 + 33 bytes, in three packets.
    while (pos < sec.size()) {
        ts_pkt p(188, 0xff);
        p[0] = 0x47;
        p[1] = static_cast<uint8_t>((first ? 0x40 : 0) | ((pid >> 8) & 0x1f));
        p[2] = static_cast<uint8_t>(pid & 0xff);
        // 0x10 means payload only, with the continuity counter left at 0 in every packet.
        p[3] = 0x10;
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

inline void append(std::vector<ts_pkt> &to, const std::vector<ts_pkt> &from) { to.insert(to.end(), from.begin(), from.end()); }

// False when the file cannot be opened or its close fails; an existing file is truncated.
inline bool write_ts(const std::string &path, const std::vector<ts_pkt> &pkts)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    for (const ts_pkt &p : pkts)
        fwrite(p.data(), 1, p.size(), f);
    return fclose(f) == 0;
}

inline bool write_text(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    fputs(text.c_str(), f);
    return fclose(f) == 0;
}

// A table-server configuration file in the daemon's layout.
struct vekta_conf_text {
    // The periods default to the same values vekta_builtin_conf sets.
    bool pat_pass = false, pmt_pass = false, sdt_pass = false, cat_pass = false, nit_pass = false,
         eit_pass = false, eit_add_pass = false, bat_pass = false;
    int pat = 300, pmt = 300, sdt = 300, cat = 300, nit = 5000, eit = 10000, bat = 1000;
    std::string text() const
    {
        // Each field becomes one tab-indented element, YES/NO for pass flags and a decimal number
        // for periods, between VEKTA_CONF tags.
        auto yn = [](bool b) { return std::string(b ? "YES" : "NO"); };
        auto pass = [&](const char *k, bool b) { return "\t<" + std::string(k) + ">" + yn(b) + "</" + k + ">\n"; };
        auto per = [](const char *k, int v) {
            return "\t<" + std::string(k) + ">" + std::to_string(v) + "</" + k + ">\n";
        };
        return "<VEKTA_CONF>\n" + pass("PAT_PASS_ENABLE", pat_pass) + pass("PMT_PASS_ENABLE", pmt_pass) +
               pass("SDT_PASS_ENABLE", sdt_pass) + pass("CAT_PASS_ENABLE", cat_pass) +
               pass("NIT_PASS_ENABLE", nit_pass) + pass("EIT_PASS_ENABLE", eit_pass) +
               pass("EIT_ADD_PASS_ENABLE", eit_add_pass) + pass("BAT_PASS_ENABLE", bat_pass) +
               per("PAT_PERIOD", pat) + per("PMT_PERIOD", pmt) + per("SDT_PERIOD", sdt) + per("CAT_PERIOD", cat) +
               per("NIT_PERIOD", nit) + per("EIT_PERIOD", eit) + per("BAT_PERIOD", bat) + "</VEKTA_CONF>\n";
    }
};

// mkdtemp fills in the XXXXXX to make a new directory under /tmp. The destructor removes it
// recursively unless HX_KEEP_TEST_DIRS is set.
struct scratch_dir {
    std::string path;
    explicit scratch_dir(const char *tag)
    {
        std::string t = "/tmp/" + std::string(tag) + ".XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back(0);
        path = mkdtemp(buf.data());
    }
    ~scratch_dir()
    {
        if (!getenv("HX_KEEP_TEST_DIRS"))
            (void)!system(("rm -rf '" + path + "'").c_str());
    }
    // Joins a file name onto the directory path.
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};
