// The run's record (run_record.cpp): what the main thread notes of the run
// beside the receivers' records, for the verdict, the report and the exit
// status.
#pragma once

#include <atomic>
#include <cstdint>

// Frames each channel's transmit calls accepted, 64 bits; main thread only.
extern uint64_t TxSent[4];

// CLOCK_MONOTONIC ns at which the transmit cycles started (taken where the
// printed start time is), 0 before. The receivers read it to place their
// batches in the series, so it is atomic.
extern std::atomic<int64_t> TrafficStartNs;

// What the main thread shows of the run while it goes on, for the report
// written during the run by a thread of its own (report.cpp): copies of
// TestRun.Up and TxSent, stored (relaxed) where those are written. Cleared by
// run_record_begin.
struct RunShown {
    std::atomic<int32_t> Up[4];
    std::atomic<uint64_t> Sent[4];
};
extern RunShown TestShown;

// How far a run got, for the report and the exit status.
enum RunStep {
    STEP_OPEN = 0, // the device is being opened; a run that ends here did not open it
    STEP_BRING_UP, // the chosen channels are being brought up; a run ending here lost one
    STEP_VERDICT,  // the run went through its traffic to the verdict
};

// How the wait for frames still in flight ended.
enum FlightEnd {
    FLIGHT_NOT_WAITED = 0, // the run did not wait (no traffic, or it was interrupted)
    FLIGHT_ALL_IN,         // every receiver had verified as many frames as were sent
    FLIGHT_QUIET,          // the receivers were quiet for the quiet time
    FLIGHT_CAPPED,         // the longest wait passed with frames still coming
};

// A batch the library did not accept whole.
struct TxFailure {
    int32_t Failed;    // 1 when this channel's batch failed
    uint32_t Cycle;    // the cycle it failed in, from 0
    uint32_t Accepted; // frames the transmit call accepted
    uint32_t ID;       // the ID the failure line names
    int64_t AtNs;      // CLOCK_MONOTONIC ns of the failure
};

// What the main thread records of the run beside the receivers' records, for
// the report. Main thread only.
struct RunRecord {
    const char *const *Args; // the arguments as typed (main's argv + 1)
    int32_t ArgCount;        // how many of them the run used: 8
    int64_t BeganNs;         // CLOCK_MONOTONIC ns when the run began: the report's time 0
    int64_t StartedSec;      // wall clock (UTC) when the run began: seconds
    int64_t StartedNsec;     // and ns within the second
    int32_t Step;            // RunStep reached
    int32_t Up[4];           // 1 for each channel brought up
    int32_t Passed;          // run_test's result
    int32_t CountsJudged;    // 1 when the receivers' frames were judged against what was sent
    int32_t TestedNothing;   // 1 when the run had nothing to test
    int32_t Interrupted;     // the signal that ended the run early, 0: none
    int64_t OpenNs;          // CLOCK_MONOTONIC ns of the frames' time stamp 0: the library's
                             // (VCI_ReadTimeBase) once open, else just before the open
    int32_t TrafficSent;     // 1 when the transmit cycles ran
    int64_t TrafficEndNs;    // CLOCK_MONOTONIC ns at the end of the cycles
    TxFailure TxFailed[4];   // per channel
    int32_t MustHear[4];     // per receiver: the senders the verdict held it to hear
    int32_t DeafOnly[4];     // per receiver: those of MustHear it was held to only as a deaf
                             // receiver (it heard nothing, and the tool could not tell
                             // whether they share its bus)
    int32_t Bus[4];          // per channel: the channels of its bus, stated or learned, as
                             // the verdict judged by them
    int32_t Flight;          // FlightEnd: how the wait for frames in flight ended
};
extern RunRecord TestRun;

// Starts a run's record: clears it and the list of failure lines, and notes the
// time the run began. Called by main once the arguments are parsed.
void run_record_begin();

// What all chosen senders together sent.
uint64_t frames_sent_in_all();
