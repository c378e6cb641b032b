// Multiplexer records and table-18 images for the tests of the SUB and IP
// input PID lists. A PID item, written out by hand:
//   pid | id << 13 | 3 << 22 | index << 25 | map_pid << 34 | pass << 49 |
//   pcr_flag << 54 | ports << 55 (IP layout only) | val << 62;
// the last slot holds def + val.
#pragma once

#include "engine_fixture.h"

#include "config/parse_mux_config.h"

#include <tuple>
#include <vector>

namespace in_pid_build {

struct pid_item {
    uint64_t pid, id, index, map_pid, pcr_flag, ports = 0;
};

inline std::vector<uint8_t> pid_image(const std::vector<pid_item> &items, size_t slots)
{
    std::vector<uint8_t> b(slots * 8, 0);
    for (size_t i = 0; i < items.size(); i++) {
        const pid_item &it = items[i];
        engine_test::put_le64(b, 8 * i,
                              it.pid | it.id << 13 | 3ull << 22 | it.index << 25 | it.map_pid << 34 | 1ull << 49 |
                                  it.pcr_flag << 54 | it.ports << 55 | 1ull << 62);
    }
    engine_test::put_le64(b, 8 * (slots - 1), 3ull << 62);
    return b;
}

// ori, map, pass
using pid_pair = std::tuple<int, int, int>;

// The PCR, elementary and ECM PIDs of a program.
inline void set_prog_pids(mux_prog_info_t &p, int pcr, int map_pcr, const std::vector<pid_pair> &es,
                          const std::vector<pid_pair> &ecm)
{
    p.ori_pcr_pid = static_cast<uint16_t>(pcr);
    p.map_pcr_pid = static_cast<uint16_t>(map_pcr);
    p.i_element_num = static_cast<int>(es.size());
    for (size_t k = 0; k < es.size(); k++) {
        p.ori_elementary_pid[k] = static_cast<uint16_t>(std::get<0>(es[k]));
        p.map_elementary_pid[k] = static_cast<uint16_t>(std::get<1>(es[k]));
        p.elementary_pid_PASS[k] = static_cast<uint16_t>(std::get<2>(es[k]));
    }
    p.ecm_num = static_cast<int>(ecm.size());
    for (size_t k = 0; k < ecm.size(); k++) {
        p.ori_Ecm_pid[k] = static_cast<uint16_t>(std::get<0>(ecm[k]));
        p.map_Ecm_pid[k] = static_cast<uint16_t>(std::get<1>(ecm[k]));
        p.Ecm_pass[k] = static_cast<uint16_t>(std::get<2>(ecm[k]));
    }
}

struct mux_record {
    std::vector<mux_prog_info_t> progs;
    std::vector<pid_bypass_item_t> bypass;
    mux_conf_t conf{};
    const mux_conf_t *get()
    {
        conf.programs = progs.data();
        conf.i_programs_out_num = static_cast<int>(progs.size());
        conf.pid_conf = bypass.data();
        conf.pid_conf_num = static_cast<int>(bypass.size());
        return &conf;
    }
};

} // namespace in_pid_build
