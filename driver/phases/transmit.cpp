// The transmit cycles: TxCount cycles in which every chosen channel sends a
// batch of TxFrames freshly made frames in one library call, each batch noted
// in the record of what was sent before the call, with the pause of TxSleep
// after every cycle. A batch the library does not take whole ends the cycles.
#include "fail_line.h"
#include "memory.h"
#include "monotonic.h"
#include "params.h"
#include "records.h"
#include "run_record.h"
#include "phases.h"
#include "stop_signal.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// The transmit buffer, or null when TxFrames records cannot be had.
void *tx_alloc_buffer(uint32_t frames, size_t record_size) {
    uint64_t bytes = static_cast<uint64_t>(frames) * record_size;
    if (!fits_in_memory(bytes))
        return nullptr;
    return malloc(bytes == 0 ? 1 : bytes);
}

// The frame that a failed batch's line names: the first one the library did
// not accept, or the batch's last when it claimed more than it was given; 0
// for an empty batch, which has no frame to name.
uint32_t tx_failed_id(const RecordKind *kind, const void *buffer, uint32_t frames, uint32_t sent) {
    if (frames == 0)
        return 0;
    return kind->Id(buffer, sent < frames ? sent : frames - 1);
}

} // namespace

// Returns 0 when a batch failed or the buffer could not be had. Notes for the
// report when the cycles ran, on the monotonic clock, and which batch failed.
int transmit_cycles(long *start, long *end) {
    uint32_t frames = static_cast<uint32_t>(TxFrames);
    uint32_t cycles = static_cast<uint32_t>(TxCount);
    for (int j = 0; j < 4; ++j)
        TxSent[j] = 0;
    const RecordKind *kind = RunWay->Records();
    void *buffer = tx_alloc_buffer(frames, kind->Size);
    *start = static_cast<long>(time(nullptr));
    if (buffer == nullptr) {
        fail_line("TX buffer of %u frames could not be allocated", frames);
        *end = *start;
        return 0;
    }
    TestRun.TrafficSent = 1;
    TrafficStartNs.store(monotonic_ns());
    if (RunWay->CyclesBegin != nullptr)
        RunWay->CyclesBegin();
    int passed = 1;
    for (uint32_t r = 0; r < cycles && StopSignal == 0; ++r) {
        for (int j = next_channel(ChMask, -1); j < 4; j = next_channel(ChMask, j)) {
            kind->Generate(j, buffer, frames);
            // What the receivers will match their frames to, before the
            // library can deliver any of them.
            // The call's start, read once for the record and the library.
            kind->AddSent(j, r, buffer, frames, monotonic_note());
            uint32_t sent = kind->Transmit(j, buffer, frames);
            monotonic_forget();
            TxSent[j] += sent < frames ? sent : frames;
            TestShown.Sent[j].store(TxSent[j], std::memory_order_relaxed);
            if (sent != frames) {
                uint32_t id = tx_failed_id(kind, buffer, frames, sent);
                fail_line("CAN%d TX failed: ID=%08x", j, id);
                TestRun.TxFailed[j] = {1, r, sent, id, monotonic_ns()};
                passed = 0;
                break;
            }
        }
        if (RunWay->CycleEnd != nullptr && !RunWay->CycleEnd())
            passed = 0;
        if (TxSleep != 0 && StopSignal == 0)
            RtSleep(TxSleep);
        if (!passed)
            break;
    }
    *end = static_cast<long>(time(nullptr));
    TestRun.TrafficEndNs = monotonic_ns();
    free(buffer);
    return passed;
}
