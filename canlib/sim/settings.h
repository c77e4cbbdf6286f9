// Settings of the simulated card, read from the environment when a card is
// opened:
//   CANTEST_SIM_PACING  1 (default): wire time; 0: memory speed
//   CANTEST_SIM_FAULTS  comma list of kind=N, "one in N" (can_name_value.h
//                       reads the list and N): corrupt, drop,
//                       txshort, rxfail, dup, buserr, overrun, reorder; and
//                       deaf=CH, a channel 0 to 3 whose receiver gets
//                       nothing; empty: no faults
//   CANTEST_SIM_STATS   0 (default) or 1: bus statistics on stderr at close
//   CANTEST_SIM_WIRING  the card's buses: '+' joins channels 0 to 3 on one
//                       bus, ',' separates buses, each channel named at most
//                       once, a channel not named alone on a bus of its own
//                       ("0+1,2+3": two pairs); unset: all on one bus
//   CANTEST_SIM_PEER    a far side on one channel (sim/peer.h)
//   CANTEST_SIM_RESTART_MS  a controller gone bus-off restarts itself MS ms
//                       later (as Linux's restart-ms); 0 or unset: never
//   CANTEST_SIM_GONE    CH@MS[+MS]: channel CH vanishes MS ms after the
//                       card's first transmit call, and comes back the
//                       second MS later (never without it)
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
    uint32_t reorder = 0;
    int32_t deaf = -1; // the deaf channel, -1: none
    // The bus of each channel, named by the lowest channel on it: all 0 when
    // every channel shares one bus; {0, 0, 2, 2} for two pairs.
    uint8_t bus[4] = {0, 0, 0, 0};
    // CANTEST_SIM_PEER (sim/peer.h): the far side and its channel, -1: none.
    uint8_t peer = 0; // SimPeerKind
    int32_t peer_channel = -1;
    uint32_t peer_delay_us = 50;
    uint32_t peer_count = 1000;
    uint32_t peer_flight = 50;
    uint32_t peer_foreign = 0; // echo: a foreign frame after every Nth echo, 0: none
    // CANTEST_SIM_RESTART_MS: 0, no restart.
    uint32_t restart_ms = 0;
    // CANTEST_SIM_GONE: the channel that vanishes (-1: none), when (ms after
    // the card's first transmit call) and for how long (0: for good).
    int32_t gone_channel = -1;
    uint32_t gone_at_ms = 0;
    uint32_t gone_for_ms = 0;
};

// Parses the four values (null: not set). On a malformed value returns false
// and writes the setting's name and the reason to error (at least 256 bytes).
bool sim_parse_settings(const char *pacing, const char *faults, const char *stats,
                        const char *wiring, SimSettings &settings, char *error,
                        uint32_t error_size);

// CANTEST_SIM_RESTART_MS and CANTEST_SIM_GONE (text not null); false after
// writing the reason to error, the settings untouched.
bool sim_parse_restart(const char *text, SimSettings &settings, char *error, uint32_t error_size);
bool sim_parse_gone(const char *text, SimSettings &settings, char *error, uint32_t error_size);

// Reads the environment; false after a stderr line naming the bad setting.
// channels: the card's, for the settings that name a channel it must have.
bool sim_read_settings(SimSettings &settings, int channels);

} // namespace canlib
