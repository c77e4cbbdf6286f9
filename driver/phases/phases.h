// The phases of the test run (phases.cpp), which run_test (run.h) calls in
// order from the bring-up to the verdict, and the run's way.
//
// Results: every phase returns 1 when it went as it should and 0 when it
// failed the test, having said why in a failure line (fail_line.h); run_test
// and print_verdict return 1 for a passed test, 0 otherwise. Predicates
// answer 1 for yes and 0 for no. Library calls keep their own results (0 for
// failure).
#pragma once

#include "can_types.h"
#include "rtkernel.h"

#include <cstdint>

struct RecordKind;
struct RxContext;

// The way a run goes: the tool's own test, or a far-side mode (peer.h), chosen
// once by main before the run and only read afterwards (the receivers see it
// through thread creation). Every phase goes through it; an entry left null
// is the own test's way.
struct RunVariant {
    // The records the run moves (records.h).
    const RecordKind *(*Records)();
    // The senders channel's receiver matches, from those the own test's
    // matching would take; null: those.
    int32_t (*Senders)(int channel, int32_t senders);
    // A receive call of the probe returned n records into record; null: nothing to note.
    void (*ProbeTook)(const void *record, int32_t n);
    // Before the first cycle, and after each cycle's batches (0: the run
    // fails, and the cycles end); null: nothing.
    void (*CyclesBegin)();
    int (*CycleEnd)();
    // A run that sends no cycles of its own but answers between the two
    // prompts: the span's start and end; null for a run that sends.
    void (*Answer)();
    void (*AnswerEnd)(long *end);
    // At a receiver's end, before its matching ends: 1 when the frames it
    // took show a fault of this way's own; null: none.
    int (*ReceiverDone)(int channel);
    // The verdict on the receivers (as judge_receivers); null: the own test's.
    int (*Judge)(const RxContext *contexts);
    // Frames per channel the verdict line states, from the nominal TxFrames x
    // TxCount; null: the nominal.
    uint64_t (*Total)(uint64_t nominal);
    // Lines after the performance line; null: none.
    void (*AfterRate)();
};
extern const RunVariant OwnTest;
extern const RunVariant *RunWay; // &OwnTest unless main chose another

// The frames per channel the verdict line states: the nominal TxFrames x
// TxCount, in 64 bits, as the run's way counts them.
uint64_t run_total();

// The waits of a run, which tests that run the whole tool many times make
// short; the tool never changes them. Written before a run, read by the main
// thread (and by the receivers, which see them through thread creation).
struct RunWaits {
    int32_t ProbeStepMs;   // the probe's three receive waits are 1, 2, 3 steps: 1000
    int32_t DrainMs;       // after the last batch, before the second prompt: 1000
    int32_t RxWaitMs;      // a receiver's receive call: RX_WAIT_MS
    int32_t FlightQuietMs; // frames in flight: done once receivers are quiet this long: 300
};
extern RunWaits TestWaits;

// The phases of run_test (run.h), in the order it calls them; the receivers'
// own are in receiver.h, the judging and the verdict line in verdict.h.
// The configuration every chosen channel is brought up with, from Baud.
CanInitConfig channel_config();
// Configures and starts every chosen channel in ascending order.
int bring_up_channels(const CanInitConfig *config);
// Times three receive calls on channel 0 with waits of 1, 2 and 3 seconds.
void probe_receive_wait();
// The first prompt: the traffic starts at ENTER.
void prompt_start(const CanInitConfig *config);
// Makes the record of what is sent, for batches of TxFrames.
int open_sent_record();
// Sends TxCount cycles of one batch per chosen channel; *start and *end the
// calendar seconds of the cycles.
int transmit_cycles(long *start, long *end);
// The drain after the cycles and the second prompt: the receivers stop at
// ENTER.
void prompt_stop();
// 1 when no stop signal came; else the line that says the run ended early.
int not_interrupted();
