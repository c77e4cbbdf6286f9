// The far-side modes at work (peer.cpp; the modes and CANTEST_PEER in
// peer_mode.h): the host's pings and the echoes it waits for, the echo of a
// host's frames, each stream's placement and the verdict on them.
#pragma once

#include "can_types.h"
#include "match.h"
#include "peer_mode.h"
#include "ping_sequence.h"
#include "receiver.h"
#include "records.h"
#include "sent.h"
#include "series.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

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

// The way of the far-side mode RunPeer asks for (phases.h): the host's or
// the echo's, made of the calls below; the own test's when RunPeer asks for none.
struct RunVariant;
const RunVariant *peer_run_variant();

// The calls of the far-side ways.
// A frame the probe took: echoed in echo mode.
void peer_probe_took(const void *record, int32_t n);
// The host's part in the transmit cycles (transmit_cycles): its counters
// cleared before the first cycle; each batch of pings made from the
// channel's counter, and its keys (with each frame's round) added to the
// record of what was sent; after each cycle the wait for its echoes, 0 when
// the far side never answered (with the line that says so).
void peer_cycles_begin();
void peer_generate(int channel, void *records, uint32_t n);
void peer_add_sent(int channel, uint64_t cycle, const void *records, uint32_t n,
                   int64_t call_ns);
int peer_cycle_end();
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
