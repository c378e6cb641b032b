// The text of an output port's configuration file (multiplexer and
// scrambler parts) from a short description, for the engine's tests and
// the apply_mux benchmark.
#pragma once

#include <string>
#include <vector>

namespace mux_conf_build {

// An elementary or ECM PID: ori is the input PID and map is the output PID. pass and scramble are
// written as YES/NO in the entry.
struct es_spec {
    int ori, map;
    bool pass = true;
    bool scramble = false;
};

// One programinfo block. Service id and PMT PIDs are fixed when the text is written, so only the
// fields here vary.
struct prog_spec {
    int from_port = 1; // 1-based ASI input; 0 skips the program
    bool multicast = false;
    std::string ip = "0.0.0.0";
    int net_port = 0;
    bool sub = false;
    int sub_channel = 1; // as in the file: the SUB code + 1
    bool insert_pcr = false;
    int ori_pcr = 0x1fff, map_pcr = 0x1fff;
    bool pcr_pass = false;
    std::vector<es_spec> es;
    std::vector<es_spec> ecm;
};

// One pid_conf entry of the pid_bypass list. Its multicast fields are always written as NO and
// zero.
struct pid_spec {
    int ori, map;
    bool scramble = false;
    int from_port = 1;
    bool sub = false;
    int sub_channel = 1;
};

// Defaults give a single open channel, no bypass, 38000 bitrate and a 40 ms PCR period, with no
// programs or PID entries.
struct mux_setup {
    std::string bypass; // "", "ASI", "SUB" or an IP address
    int bypass_port = 1;
    int bitrate = 38000;
    bool pack204 = false, burst = false;
    int period = 40;
    std::vector<prog_spec> progs;
    std::vector<pid_spec> pids;
    std::string scr_mode = "Simulcrypt";
    // One Channel block is written per entry, and every program gets one ca_channel per entry as
    // well.
    std::vector<bool> channels = {true};
    // enable (sent by the table server) and period of PAT, CAT, PMT, SDT, NIT, EIT, BAT
    bool vekta_enable[7] = {true, false, true, true, false, true, false};
    int vekta_period[7] = {100, 500, 200, 2000, 7000, 3000, 4000};
};

// Booleans appear in the file as YES or NO.
inline std::string yn(bool b) { return b ? "YES" : "NO"; }
inline std::string num(int v) { return std::to_string(v); }
// Wraps v in a start and end tag without escaping, so v must not contain markup characters.
inline std::string el(const std::string &name, const std::string &v)
{
    return "<" + name + ">" + v + "</" + name + ">";
}

// Writes the sections in a fixed order: bypass, output settings, scrambling, programs,
// table-server settings and pid_bypass. Each section is filled only from s.
inline std::string text(const mux_setup &s)
{
    std::string o = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<output_config>\n";
    o += el("bypass_all_enable", yn(!s.bypass.empty()));
    // ASI and SUB bypass put the mode in the element text. Any other non-empty value is written as
    // the IP attribute, with IP as the text.
    if (s.bypass == "ASI" || s.bypass == "SUB")
        o += "<bypass_all><from port=\"" + num(s.bypass_port) + "\">" + s.bypass + "</from></bypass_all>";
    else if (!s.bypass.empty())
        o += "<bypass_all><from port=\"" + num(s.bypass_port) + "\" IP=\"" + s.bypass + "\">IP</from></bypass_all>";
    o += el("outport", "1") + el("bitrate", num(s.bitrate)) + el("pcr_insert_period_ms", num(s.period)) +
         el("pack_204B", yn(s.pack204)) + el("Original_Network_ID", "1") + el("network_id", "1") + el("ts_id", "1") +
         el("burst", yn(s.burst)) + "\n";
    o += "<scramble_config>" + el("key_period", "10");
    // Only BISS-E adds attributes to the mode element; every other mode is written as plain text.
    if (s.scr_mode == "BISS-E")
        o += "<scramble_mode sw=\"0011223344556677\" esw=\"8899AABBCCDDEEFF\" "
             "key=\"SECRETKEY0123456\">BISS-E</scramble_mode>";
    else
        o += el("scramble_mode", s.scr_mode);
    for (bool open : s.channels)
        o += "<Channel>" + el("open", yn(open)) + el("ignore_emmg", "YES") + el("Super_CAS_id", "1") +
             "<ECM_information>" + el("ECMG_IP", "127.0.0.1") + el("ECMG_port", "3337") + el("ECM_channel_id", "1") +
             "</ECM_information><EMM_information>" + el("EMMG_IP", "127.0.0.1") + el("EMMG_port", "6000") +
             el("EMM_pid", "0x1ffe") + el("EMMG_mode", "TCP") +
             "</EMM_information><CAT_descriptor></CAT_descriptor></Channel>";
    o += "</scramble_config>\n<programs_out>\n";
    for (const prog_spec &p : s.progs) {
        o += "<programinfo>" + el("Multicast", yn(p.multicast)) + el("Multicast_ip", p.ip) +
             el("net_port", num(p.net_port)) + el("ip_in_bypass", "NO") + el("sub_sfp", yn(p.sub)) +
             el("sub_channel", num(p.sub_channel)) + el("from_port", num(p.from_port)) + el("scramble", "NO") +
             el("insert_pcr", yn(p.insert_pcr)) + "<service_id>" + el("ori_service_id", "1") +
             el("map_service_id", "1") + "</service_id><pmt_pid>" + el("ori_pmt_pid", "0x1000") +
             el("map_pmt_pid", "0x1000") + "</pmt_pid><pcr_pid>" + el("ori_pcr_pid", num(p.ori_pcr)) +
             el("map_pcr_pid", num(p.map_pcr)) + el("pass", yn(p.pcr_pass)) + "</pcr_pid>";
        for (const es_spec &e : p.es)
            o += "<elementary_pid>" + el("ori_elementary_pid", num(e.ori)) + el("map_elementary_pid", num(e.map)) +
                 el("pass", yn(e.pass)) + el("scramble_flag", yn(e.scramble)) + "</elementary_pid>";
        for (const es_spec &e : p.ecm)
            o += "<Ecm_pid>" + el("ori_Ecm_pid", num(e.ori)) + el("map_Ecm_pid", num(e.map)) + el("pass", yn(e.pass)) +
                 "</Ecm_pid>";
        o += "<scramble_control>";
        // Each ca_channel gets an empty AC_data and ECM PID 0x1fff. Only their count follows
        // s.channels.
        for (size_t c = 0; c < s.channels.size(); c++)
            o += "<ca_channel>" + el("AC_data", "") + el("ECM_pid", "0x1fff") + "</ca_channel>";
        o += "</scramble_control></programinfo>\n";
    }
    o += "</programs_out>\n<PSI_SI_VEKTA>";
    static const char *const k_tables[] = {"PAT", "CAT", "PMT", "SDT", "NIT", "EIT", "BAT"};
    // Index t of vekta_enable and vekta_period belongs to k_tables[t], so the arrays' order must
    // stay PAT, CAT, PMT, SDT, NIT, EIT, BAT.
    for (int t = 0; t < 7; t++)
        o += "<VEKTA_" + std::string(k_tables[t]) + ">" + el("enable", yn(s.vekta_enable[t])) +
             el("period", num(s.vekta_period[t])) + "</VEKTA_" + k_tables[t] + ">";
    o += "</PSI_SI_VEKTA>\n<pid_bypass>";
    for (const pid_spec &p : s.pids)
        o += "<pid_conf>" + el("sub_sfp", yn(p.sub)) + el("sub_channel", num(p.sub_channel)) +
             el("from_port", num(p.from_port)) + el("ori_pid", num(p.ori)) + el("map_pid", num(p.map)) +
             el("scramble", yn(p.scramble)) + el("Multicast", "NO") + el("Multicast_ip", "0.0.0.0") +
             el("net_port", "0") + "</pid_conf>";
    o += "</pid_bypass>\n</output_config>\n";
    return o;
}

// n programs of one elementary PID each, spread over `inputs` ASI inputs:
// n PID map items.
inline mux_setup many_items(int n, int inputs = 4)
{
    // With n = 6 and inputs = 4, the programs come from inputs 1, 2, 3, 4, 1, 2.
    mux_setup s;
    for (int i = 0; i < n; i++) {
        prog_spec p;
        p.from_port = 1 + i % inputs;
        // Program i maps 0x100 + i to 0x400 + i, and only even i are scrambled.
        p.es = {{0x100 + i, 0x400 + i, true, i % 2 == 0}};
        s.progs.push_back(p);
    }
    return s;
}

} // namespace mux_conf_build
