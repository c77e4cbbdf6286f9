// The receiver threads (receiver.cpp): one per chosen channel, started after
// the probe and stopped one by one after the second prompt; their records,
// and the wait for frames still in flight between the two.
#pragma once

#include "can_types.h"
#include "match.h"
#include "rtkernel.h"
#include "series.h"

#include <atomic>
#include <cstdint>
#include <mutex>

// Receive wait of a receiver (its batch size, RX_BATCH, is in sent.h).
constexpr int32_t RX_WAIT_MS = 100;
// A receiver thread's stack: it keeps its batch and its findings elsewhere.
constexpr uint32_t RX_STACK_BYTES = 0x10000;


// What a receiver shows of itself while it runs, for the report written
// during the run (report.cpp): a copy of its counts and series as they stood
// at AtNs, all of one moment. The receiver copies them in about once every
// RX_SHOW_NS (some 48 KB, one copy), only trying the lock, so it never waits
// on the report's writer: when the writer holds it, the copy waits for the
// next turn. Copy is read and written under Lock only.
constexpr int64_t RX_SHOW_NS = 1000000000; // 1 s
struct RxSnapshot {
    int32_t Shown;        // 1 once the receiver has copied anything in
    int64_t AtNs;         // CLOCK_MONOTONIC ns of the copy
    uint64_t Received;    // as RxFindings
    uint64_t Verified;    // as RxContext::Verified
    int64_t FirstFrameNs; // as RxFindings
    int64_t LastFrameNs;  // as RxContext::LastFrameNs
    uint64_t Kinds[3];    // as RxFindings
    uint64_t Bits;        // as RxFindings
    RxSeries Series;      // as RxFindings
};
struct RxShown {
    std::mutex Lock;
    RxSnapshot Copy;
};

// One receiver's record. The main thread fills it before the receiver exists
// and afterwards writes only Stop (atomic). Count, Error and Found are written
// only by the receiver; the main thread reads them only after taking the unit
// the receiver releases on DoneSem as its last act, which orders those reads.
// Verified and LastFrameNs are atomics: the main thread watches them while the
// receiver runs, to wait for frames still in flight.
struct RxContext {
    RtHandle DoneSem;                 // released once by the receiver when it ends
    int32_t Channel;                  // channel index 0..3
    std::atomic<int32_t> Stop;        // set to 1 by the main thread
    int32_t Count;                    // frames received and verified, as printed (32 bits)
    int32_t Error;                    // 1 when the receiver saw a bad frame or batch
    std::atomic<uint64_t> Verified;   // frames received and verified, 64 bits
    std::atomic<int64_t> LastFrameNs; // CLOCK_MONOTONIC ns of its last frames, 0: none
    std::atomic<int32_t> Matching;    // 1 while it matches a batch (a search in a
                                      // run of faults may take a while)
    int32_t Started;                  // 1 once its thread exists; main thread only
    RxFindings Found;                 // for the report; handed over like Count
    int64_t ShownNs;                  // when it last copied into Shown; the receiver's own
    int32_t Unshown;                  // 1 when Found changed since; the receiver's own
    RxShown Shown;                    // for the report written during the run
};

// The receivers' records, one per channel index. Process-wide, so that a
// receiver that could not be waited for still finds its record valid after
// run_test has returned, and the report finds them after the close.
extern RxContext RxContexts[4];

// A receiver's thread routine; its argument is the channel's RxContext.
void rx_thread(void *context);

// The receiver phases of run_test (each 1 when it went well, 0 when it failed
// the test; see run.h).
// Starts a receiver for every chosen channel; 0 when any could not be made
// (with a line naming the call and the channel).
int start_receivers(RxContext *contexts);
// Returns once the frames still on their way have arrived, or the receivers
// have been quiet long enough.
void wait_for_frames_in_flight(RxContext *contexts);
// Stops the receivers in channel order, each only after the one before has
// ended; 0 when any saw an error or could not be waited for.
int stop_receivers(RxContext *contexts);
// 1 when every receiver that was started has ended and handed its record over.
int receivers_all_ended(const RxContext *contexts);
