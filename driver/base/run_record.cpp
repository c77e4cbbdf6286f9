// The run's record: how far the run got, what each channel sent and when the
// traffic ran, for the verdict, the report and the exit status.
#include "run_record.h"

#include "fail_line.h"
#include "monotonic.h"
#include "params.h"

#include <ctime>

uint64_t TxSent[4];
std::atomic<int64_t> TrafficStartNs;
RunRecord TestRun;
RunShown TestShown;

void run_record_begin() {
    fail_lines_clear();
    TestRun = RunRecord{};
    TestRun.BeganNs = monotonic_ns();
    timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    TestRun.StartedSec = wall.tv_sec;
    TestRun.StartedNsec = wall.tv_nsec;
    TestRun.Step = STEP_OPEN;
    TrafficStartNs.store(0);
    for (int i = 0; i < 4; ++i) {
        TxSent[i] = 0;
        TestShown.Up[i].store(0, std::memory_order_relaxed);
        TestShown.Sent[i].store(0, std::memory_order_relaxed);
    }
}

uint64_t frames_sent_in_all() {
    uint64_t all = 0;
    for (int i = next_channel(ChMask, -1); i < 4; i = next_channel(ChMask, i))
        all += TxSent[i];
    return all;
}
