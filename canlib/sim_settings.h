// Settings of the simulated card, read from the environment when a card is
// opened:
//   CANTEST_SIM_PACING  1 (default): wire time; 0: memory speed
//   CANTEST_SIM_FAULTS  comma list of kind=N, "one in N": corrupt, drop,
//                       txshort, rxfail, dup, buserr, overrun; empty: no
//                       faults
//   CANTEST_SIM_STATS   0 (default) or 1: bus statistics on stderr at close
#pragma once

#include <cstdint>

namespace canlib {

struct SimSettings {
    bool paced = true;
    bool stats = false;
    uint32_t corrupt = 0; // 0: never
    uint32_t drop = 0;
    uint32_t txshort = 0;
    uint32_t rxfail = 0;
    uint32_t dup = 0;
    uint32_t buserr = 0;
    uint32_t overrun = 0;
};

// Parses the three values (null: not set). On a malformed value returns false
// and writes the setting's name and the reason to error (at least 256 bytes).
bool sim_parse_settings(const char *pacing, const char *faults, const char *stats,
                        SimSettings &settings, char *error, uint32_t error_size);

// Reads the environment; false after a stderr line naming the bad setting.
bool sim_read_settings(SimSettings &settings);

} // namespace canlib
