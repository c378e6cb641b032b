// The device counts from the state block, bounded by what the engine's
// arrays hold: every loop over inputs, ports and outputs goes through these.
#pragma once

#include "device/shm_state.h"

#include <algorithm>

enum { ENGINE_ASI_INPUTS = 16, ENGINE_PORTS = 64, ENGINE_ASI_OUTPUTS = 16 };

inline int engine_asi_in_count() { return std::clamp(get_asi_in_num(), 0, static_cast<int>(ENGINE_ASI_INPUTS)); }
inline int engine_mux_port_count() { return std::clamp(get_mux_port_num(), 0, static_cast<int>(ENGINE_PORTS)); }
inline int engine_asi_out_count() { return std::clamp(get_asi_out_num(), 0, static_cast<int>(ENGINE_ASI_OUTPUTS)); }

inline bool engine_port_valid(int port) { return port >= 0 && port < engine_mux_port_count(); }

// Consumers of an input: multiplexer port 0-63, or the IP outputs as one.
#define ENGINE_IP_OUT_CONSUMER 64
