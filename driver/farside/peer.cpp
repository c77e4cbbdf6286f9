// The far-side modes (peer.h): the tool as canfdtest's host against a device
// under test that echoes, or as that device under test itself.
//
// canfdtest's protocol: the host sends frames with ID ping (0x77) whose data
// bytes are counter + i, the counter one up each frame (from 0, modulo 256);
// the device under test sends every frame back with ID + 1 and every data
// byte + 1 (modulo 256).
//   host frame 17, 8 bytes:  077#1112131415161718
//   its echo:                078#1213141516171819
//
// Host: every cycle sends TxFrames such frames on each chosen channel, then
// waits for their echoes. The receiver maps each echo back to the ping it
// answers (ID pong to ping, every byte - 1) and hands that to the matcher as
// its own channel's stream, so lost, duplicated and out-of-order echoes are
// found by the same search as every other frame of the tool. An echo of a
// wrong ID, length or byte maps to no ping: the matcher counts it foreign and
// its ping missing; the receiver names it here, with the frame it answers
// (from the counter its bytes carry, the most common of byte - 1 - i).
// Frames 256 apart are the same on the wire. The receiver takes an echo for
// the nearest frame its bytes fit (from the frame after the last echo, as
// canfdtest's own count does), and the keys of the matching carry the frame's
// round of 256 (key_for), so a frame lost or repeated is told from one a
// round away.
// The round trip of a frame runs from its ping's transmit stamp, where the
// library gives one (vci_stamps.h: any transmit type), else its ping on the
// wire (its own frame's time stamp, where a self-test type brings it back;
// else the start of the transmit call), to its echo's receive time.
//
// Under a self-test type the host's own pings come back as well: each is
// placed in the channel's stream of pings by its counter (PingSequence) and
// judged against the frame of that index, so one lost, repeated, late or
// wrong is named as a ping.
//
// Echo: every receiver sends each batch it takes back at once, as echoes,
// checks each frame against the host's pattern (ID ping, Length len,
// byte i = byte 0 + i), and follows the host's counter from ping to ping
// (PingSequence), so a ping lost, repeated or late is named too.
//
// The mode's files: peer_frames.cpp (the pattern), peer_receive.cpp (the
// receivers' side), peer_traffic.cpp (the host's cycles), peer_verdict.cpp
// (the verdict); here the records of what each channel found and the two ways
// of the run.
#include "peer.h"

#include "phases.h"
#include "records.h"

PeerFindings PeerFound[4];
int32_t PeerSilent = -1;

namespace {

const RecordKind *far_side_records() {
    return peer_records(run_records());
}

// A host matches the echoes of its own stream; the echo matches nothing (it
// checks the pattern).
int32_t host_senders(int channel, int32_t) {
    return 1 << channel;
}
int32_t echo_senders(int, int32_t) {
    return 0;
}

const RunVariant HostRun = {
    far_side_records, host_senders,       nullptr,    peer_cycles_begin,   peer_cycle_end, nullptr,
    nullptr,          peer_receiver_done, peer_judge, peer_total,          peer_round_trip_line,
};
const RunVariant EchoRun = {
    far_side_records, echo_senders,       peer_probe_took, nullptr,         nullptr, peer_echo_begin,
    peer_echo_end,    peer_receiver_done, peer_judge,      peer_total,      nullptr,
};

} // namespace

const RunVariant *peer_run_variant() {
    return RunPeer.Mode == PEER_HOST ? &HostRun : RunPeer.Mode == PEER_ECHO ? &EchoRun : &OwnTest;
}

