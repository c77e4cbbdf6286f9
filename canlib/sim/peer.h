// A far side the simulated card can host on one of its channels
// (CANTEST_SIM_PEER), so the tool's far-side modes run without a second node:
//   echo@CH[,delay=US][,foreign=N]
//                        channel CH is canfdtest's device under test: every
//                        frame it hears it sends back, ID + 1 and every data
//                        byte + 1, US microseconds (default 50) after the
//                        frame left the wire; with foreign=N, after every
//                        Nth echo also a frame of the echo's ID and length
//                        whose bytes follow no counter (another node's);
//   gen@CH[,count=N][,flight=F][,delay=US]
//                        channel CH is canfdtest -g, the host: it sends N
//                        frames (default 1000) with ID 0x77 and data
//                        counter + i, F in flight (default 50), each next one
//                        when an echo comes back, and checks every echo;
//   silent@CH            channel CH acknowledges every frame and answers none:
//                        a device under test whose canfdtest is not running.
// The channel is the far side's alone: it hears the bus without being
// brought up, and its receive buffer gets nothing. The faults of
// CANTEST_SIM_FAULTS act on what the tool's channels receive, so on the echo
// path. The far side's frames follow the batch that caused them on the wire.
#pragma once

#include "can_types.h"

#include <cstdint>
#include <vector>

namespace canlib {

struct SimSettings;

enum SimPeerKind : uint8_t { SIM_PEER_NONE = 0, SIM_PEER_ECHO, SIM_PEER_GEN, SIM_PEER_SILENT };

// Parses a value of CANTEST_SIM_PEER into settings; false with the reason.
bool sim_parse_peer(const char *text, SimSettings &settings, char *error, uint32_t error_size);

// What the far side did and what it is about to send (under the card's lock).
struct SimPeer {
    struct Reply {
        CanFdFrame frame;
        int64_t not_before; // when the far side has it ready
    };
    std::vector<Reply> replies; // frames to send after the current call's batch
    bool begun = false;         // gen: the first frames went out
    uint64_t sent = 0;          // frames it sent
    uint64_t heard = 0;         // frames it heard
    uint64_t back = 0;          // gen: echoes that matched
    uint64_t wrong = 0;         // gen: echoes that did not
    uint64_t sent_on_wire = 0;  // frames it put on the wire
    uint64_t echoed = 0;        // echo: frames it answered
    uint64_t foreign = 0;       // echo: foreign frames it sent (foreign=N)
};

} // namespace canlib
