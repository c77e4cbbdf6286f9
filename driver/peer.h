// The far-side modes: the tool against a node that echoes as can-utils'
// canfdtest does (peer.cpp). CANTEST_PEER (or -p) chooses one:
//   canfdtest  every chosen channel is the host: it sends canfdtest's frames
//              (ID ping, data counter + i) and waits for each batch's echoes
//              (ID pong, every byte + 1) from the device under test;
//   echo       every chosen channel is the device under test: it echoes
//              every frame it receives, ID + 1 and every byte + 1, and
//              checks each frame's pattern.
// Items after the mode: ping=ID, pong=ID (0x77, 0x78), len=N (8), ext=0|1.
//   "canfdtest,ping=0x100,len=4" => host, ping 0x100, pong 0x78, 4 bytes.
#pragma once

#include "can_types.h"
#include "match.h"
#include "receiver.h"
#include "records.h"
#include "sent.h"
#include "ping_sequence.h"
#include "series.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

enum PeerModeKind {
    PEER_NONE = 0, // the tool's own test
    PEER_HOST,     // canfdtest: the tool is the host
    PEER_ECHO,     // echo: the tool is the device under test
};

// What CANTEST_PEER asks for. Written by main before the run, only read
// afterwards (the receivers see it through thread creation).
struct PeerMode {
    int32_t Mode;     // PeerModeKind
    uint32_t Ping;    // the host's ID
    uint32_t Pong;    // the echo's ID
    uint32_t Length;  // data bytes of the host's frames
    int32_t Extended; // 1: 29-bit IDs
};
extern PeerMode RunPeer;

// Parses a value of CANTEST_PEER; 0 with the reason in error when malformed.
// fd: the run is an FD run (lengths up to 64).
int parse_peer_mode(const char *text, int fd, PeerMode *mode, char *error, size_t size);
// The line that follows the echo of the parameters (no newline):
//   "peer: canfdtest, ping=0x077, pong=0x078, len=8, ext=0"
void peer_mode_line(const PeerMode *mode, char *text, size_t size);

// The round trip over the run: its mean and maximum in slots of SlotNs from
// the start of the traffic, merged in pairs as RxSeries is, so memory is fixed.
struct RoundTripSeries {
    int64_t SlotNs;                  // SERIES_SLOT_NS x 2^k
    uint32_t Used;                   // slots up to the last that got a round trip
    uint64_t Count[SERIES_SLOTS];    // round trips ending in each slot
    int64_t SumNs[SERIES_SLOTS];     // their sum
    int64_t MaxNs[SERIES_SLOTS];     // the longest
};

// What the far-side mode found on one channel. Written by that channel's
// receiver; the main thread reads Echoes while it runs (atomic: the host's
// wait for a batch's echoes), the rest only after taking the receiver's
// DoneSem unit, as it reads the receiver's Found.
struct PeerFindings {
    std::atomic<uint64_t> Echoes; // host: frames taken as echoes; echo: frames echoed
    uint64_t Own;                 // host: own frames back (self-test types)
    uint64_t Wrong;               // host: echoes of a wrong ID, length or byte;
                                  // echo: frames that broke the pattern
    uint64_t WrongIndex;          // the frame the first wrong echo answers, from 0
    CanFdFrame WrongFrame;        // the first wrong echo, or frame that broke the pattern
    uint8_t WrongByPlace;         // host: the first wrong echo placed where one was due
    PingSequence EchoSeq;         // host: the echoes, by the frame each answers
    uint64_t Foreign;             // host: frames neither a ping nor an echo of the run
    CanFdFrame ForeignFrame;      // the first of them
    uint64_t NotSent;             // echo: echoes the library did not accept
    uint64_t EchoesBefore;        // echo: frames echoed before the first ENTER
    PingSequence Pings;           // echo: the host's pings; host: its own back
    uint64_t OwnWrong;            // host: own frames back of a wrong ID, length or byte
    uint64_t OwnWrongIndex;       // the frame of the first of them, from 0
    CanFdFrame OwnWrongFrame;     // the first of them
    uint8_t OwnWrongByPlace;      // placed where a ping was due
    DelayHistogram RoundTrip;     // host: ping on the wire to its echo
    RoundTripSeries Series;       // host: the round trip over the run
    // Host: where each round trip began: the ping's transmit stamp, its own
    // frame's receive stamp (self-test types), the start of its transmit
    // call. PingClock: the clock of the channel's transmit stamps
    // (vci_stamps.h, 0: none), asked once, at the first echo.
    uint64_t FromStamp, FromOwn, FromCall;
    int32_t PingClockAsked, PingClock;
    StampBlock PingStamps;
};
extern PeerFindings PeerFound[4];
// The main thread's record of a host run: the first channel without an echo.
extern int32_t PeerSilent; // -1: none

// The record kind of a far-side run, over the run's own (run_records).
const RecordKind *peer_records(const RecordKind *base);

// A frame's receive time: its own where the library gives one, else when the
// receive call handed it over (records.cpp).
int64_t received_ns(uint8_t time_flag, uint32_t time_stamp, int64_t taken_ns);

// Adds a batch given by its keys to the record of what was sent (sent.cpp).
void sent_log_add_keys(int channel, uint64_t cycle, const FrameKey *keys, uint32_t n,
                       int64_t call_ns);

// Hooks of run_test.
// The senders a receiver matches its frames against: a host's own stream.
int32_t peer_senders(int channel, int32_t senders);
// A frame the probe took: echoed in echo mode.
void peer_probe_took(const void *record, int32_t n);
// The host's cycles in place of transmit_cycles; 1 when they went as they
// should, 0 when they failed the test.
int peer_transmit_cycles(long *start, long *end);
// Echo: the traffic's start (first ENTER) and end (second ENTER).
void peer_echo_begin();
void peer_echo_end(long *end);
// The verdict of a far-side run after the receivers stopped; 1 for a pass.
int peer_judge(const RxContext *contexts);
// The total of the summary: a host's is the nominal one, the echo's the
// frames its channels echoed after the first ENTER (the fewest of them).
uint64_t peer_total(uint64_t nominal);
// The round trip line after the performance line, when there is one.
void peer_round_trip_line();
// A receiver's last act: its streams ended (a host's at the frames sent);
// 1 when it found a fault of the far side's.
int peer_receiver_done(int channel);
