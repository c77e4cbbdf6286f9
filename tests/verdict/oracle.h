// A fault mix on the simulated card, run through the whole tool and held
// against the card's own account of what it did (canlib/sim_truth.h).
#pragma once

#include "in_process.h"
#include "sim/truth.h"

#include <cstdint>
#include <string>
#include <vector>

struct MixCase {
    uint64_t seed = 0;
    int dev_type = 16;
    int mask = 3;
    int tx_type = 0;
    int tx_frames = 1;
    int tx_count = 1;
    bool paced = true;
    std::string faults;      // CANTEST_SIM_FAULTS, "" none
    std::string sim_wiring;  // CANTEST_SIM_WIRING, "" all on one bus
    std::string wiring;      // CANTEST_WIRING, "" not stated
    bool wiring_wrong = false; // the statement differs from the card's buses
    bool ends_early = false; // a fault that ends a receiver or the traffic (corrupt, rxfail,
                             // txshort): only a failed run is required
    int bus[4] = {0, 1, 2, 3}; // the card's bus of each channel (its lowest channel)
    std::string restart_ms;    // CANTEST_SIM_RESTART_MS, "" unset
    std::string gone;          // CANTEST_SIM_GONE, "" unset
    bool leaves_bus = false;   // a controller goes bus-off or a channel vanishes: the run
                               // must fail
    // The far side: 0 none; else the tool is canfdtest's host on channel 0
    // with pings of this length (CANTEST_PEER=canfdtest,len=N), against the
    // card's echoing device under test on channel 1 (CANTEST_SIM_PEER=echo@1).
    int peer_len = 0;
    bool peer_ext = false; // ext=1: 29-bit IDs
};

// A random case from a seed: transmit type, channels, buses, the stated
// wiring, batch, pacing and faults. Every tenth or so has no fault at all.
MixCase mix_case(uint64_t seed);

// The case of mix_case(seed) with a controller that leaves the bus on top:
// a sender bus-off (buserr=1 to 7 and frames enough; restarted or not) or a
// channel gone (back or not) while the first sender's frames are on the
// wire, so that it misses them.
MixCase mix_outage_case(uint64_t seed);

// A random case of the echo path from a seed: the tool as canfdtest's host
// on channel 0 against the card's far side on channel 1, unpaced, TxType 0
// or 2, 1 to 1000 frames a batch, pings of 1 to 8 bytes, 11- or 29-bit IDs,
// and among drop, dup, reorder and corrupt, sparse or dense; every eighth or
// so has no fault. Held against the card's account of each stream it
// delivered to channel 0: the far side's echoes, and under TxType 2 the
// host's own pings (its per-sender statistics line for the counts and what
// bytes can tell, its record of every frame for the first of each kind).
MixCase mix_peer_case(uint64_t seed);

// The shell command that runs the same case.
std::string mix_command(const MixCase &c, const std::string &binary);

// The run's arguments and settings.
std::vector<std::string> mix_args(const MixCase &c);
std::vector<std::string> mix_env(const MixCase &c);
int mix_drain_ms(const MixCase &c);

// What a run of the case must show, given the card's account: one text per
// difference (empty: the lines and the report agree with the card).
std::vector<std::string> mix_diff(const MixCase &c, const InProcessRun &run,
                                  const canlib::SimTruthReport &truth);

// Runs the case in this process and compares.
std::vector<std::string> mix_run(const MixCase &c);
