// The emulator's scan fixture: PAT, a two-packet SDT actual, a BAT, an SDT
// other and a payload-less packet, in that order.
#pragma once

#include "tests/support/ts_build.h"

#include <cstdint>
#include <vector>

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
