// The table server's configuration file (vekta_N.xml), for the tests and
// benchmarks that start it or read it.
#pragma once

#include <string>

// A table-server configuration file in the daemon's layout.
struct vekta_conf_text {
    // Every pass flag defaults to NO, so a text built from the defaults turns no table
    // pass-through on; tests set only the flags they need.
    bool pat_pass = false, pmt_pass = false, sdt_pass = false, cat_pass = false, nit_pass = false,
         eit_pass = false, eit_add_pass = false, bat_pass = false;
    // Default periods written into the file: 300 for PAT, PMT, SDT and CAT, 5000 for NIT, 10000
    // for EIT and 1000 for BAT.
    int pat = 300, pmt = 300, sdt = 300, cat = 300, nit = 5000, eit = 10000, bat = 1000;
    // The eight pass keys come first and then the seven periods, in fixed order, each on its own
    // tab-indented line inside VEKTA_CONF; for example pat = 300 gives the line
    // "\t<PAT_PERIOD>300</PAT_PERIOD>".
    std::string text() const
    {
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
