// The receiver threads: one per chosen channel, started after the probe and
// stopped one by one after the second prompt. Each takes what arrives on its
// channel in batches, checks every frame by the rule of the run's record
// kind, matches it to the frame it is and counts it; between the cycles' end
// and the stop, the main thread waits here for the frames still in flight.
#include "receiver.h"

#include "fail_line.h"
#include "monotonic.h"
#include "params.h"
#include "records.h"
#include "run_record.h"
#include "phases.h"
#include "sent.h"
#include "stop_signal.h"

#include <algorithm>
#include <cstdio>

RxContext RxContexts[4];

namespace {

// Each receiver's batch, in the run's kind of record: 80 KB for FD records,
// more than a receiver's stack holds. Channel i's receiver alone uses row i.
CanFdFrame rx_buffers[4][RX_BATCH];

// Checks one batch, taken at now; 1 when every frame is good. A count the
// library should never give (more than the buffer holds) is a failed
// reception: the receiver must not read past its buffer. What fails is noted
// in the receiver's findings for the report.
int rx_check_batch(RxContext *ctx, const RecordKind *kind, const void *records, int32_t n,
                   int64_t now) {
    RxFindings *found = &ctx->Found;
    if (n > static_cast<int32_t>(RX_BATCH)) {
        fail_line("CAN%d: %s() returned %d frames for a buffer of %u", ctx->Channel,
                  kind->ReceiveCall, n, RX_BATCH);
        found->FailedResult = n;
        found->FailedNs = now;
        return 0;
    }
    found->Received += static_cast<uint64_t>(n);
    if (found->FirstFrameNs == 0)
        found->FirstFrameNs = now;
    uint32_t bad = kind->FirstBad(records, static_cast<uint32_t>(n));
    if (bad < static_cast<uint32_t>(n)) {
        fail_line("CAN%d: %s() failed", ctx->Channel, kind->VerifyCall);
        // What the card did to it, for whoever looks into the fault; an FD
        // record's 64 bytes, as fields and as can-utils' text, take some 460
        // characters.
        char what[512];
        kind->NoteBad(found, records, bad, what, sizeof what);
        fprintf(stderr, "cantest: CAN%d: bad frame %s\n", ctx->Channel, what);
        found->BadNs = now;
        // On the bus all the same: the load counts the batch whole.
        add_batch_load(kind, &found->Series, records, static_cast<uint32_t>(n), now);
        return 0;
    }
    return 1;
}

// Copies the receiver's counts and series into what it shows while it runs,
// when RX_SHOW_NS has passed since the last copy (or force), and the report's
// writer is not reading them right now.
void rx_show(RxContext *ctx, uint64_t verified, int64_t now, bool force) {
    if (!ctx->Unshown || (!force && now - ctx->ShownNs < RX_SHOW_NS))
        return;
    RxShown *shown = &ctx->Shown;
    std::unique_lock<std::mutex> hold(shown->Lock, std::defer_lock);
    if (force)
        hold.lock();
    else if (!hold.try_lock())
        return;
    const RxFindings &found = ctx->Found;
    RxSnapshot *copy = &shown->Copy;
    copy->Shown = 1;
    copy->AtNs = now;
    copy->Received = found.Received;
    copy->Verified = verified;
    copy->FirstFrameNs = found.FirstFrameNs;
    copy->LastFrameNs = ctx->LastFrameNs.load(std::memory_order_relaxed);
    for (int k = 0; k < 3; ++k)
        copy->Kinds[k] = found.Kinds[k];
    copy->Bits = found.Bits;
    copy->Series = found.Series;
    ctx->ShownNs = now;
    ctx->Unshown = 0;
}

} // namespace

void rx_thread(void *context) {
    RxContext *ctx = static_cast<RxContext *>(context);
    block_stop_signals();
    const RecordKind *kind = RunWay->Records();
    void *records = rx_buffers[ctx->Channel];
    uint32_t progress = 0;
    ctx->Count = 0;
    uint64_t verified = 0;
    while (!ctx->Stop.load()) {
        int32_t n = kind->Receive(ctx->Channel, records, RX_BATCH, TestWaits.RxWaitMs);
        // 0: nothing arrived within the wait. Below 0: the reception failed,
        // or the library knows of frames it lost on this channel; either way
        // the count can no longer be trusted, so the receiver ends (and does
        // not spin on a channel whose calls fail at once).
        if (n < 0) {
            fail_line("CAN%d: %s() failed", ctx->Channel, kind->ReceiveCall);
            ctx->Found.FailedResult = n;
            ctx->Found.FailedNs = monotonic_ns();
            ctx->Error = 1;
            break;
        }
        if (n > 0) {
            int64_t now = monotonic_ns();
            if (!rx_check_batch(ctx, kind, records, n, now)) {
                ctx->Error = 1;
                break;
            }
            ctx->Matching.store(1, std::memory_order_relaxed);
            kind->Match(&ctx->Found, records, static_cast<uint32_t>(n), now);
            verified += static_cast<uint64_t>(n);
            // Verified before Matching's end: a waiter that sees the match
            // over sees the count it raised (wait_for_frames_in_flight).
            ctx->Verified.store(verified, std::memory_order_relaxed);
            ctx->Matching.store(0, std::memory_order_release);
            ctx->LastFrameNs.store(now, std::memory_order_relaxed);
            // The printed count is 32 bits, modulo 2^32 so a very long run
            // wraps instead of overflowing a signed int.
            ctx->Count = static_cast<int32_t>(static_cast<uint32_t>(ctx->Count) + n);
            if (static_cast<uint32_t>(ctx->Count) / 200 >= progress) {
                printf("CAN%d: %d frames received & verified\n", ctx->Channel, ctx->Count);
                ++progress;
            }
            ctx->Unshown = 1;
            rx_show(ctx, verified, now, false);
        } else if (ctx->Unshown) {
            rx_show(ctx, verified, monotonic_ns(), false);
        }
    }
    // The far side's streams end first: their last frames go to the matcher.
    int far_side_faults =
        ctx->Error || RunWay->ReceiverDone == nullptr ? 0 : RunWay->ReceiverDone(ctx->Channel);
    match_finish(&ctx->Found);
    ctx->Unshown = 1;
    rx_show(ctx, verified, monotonic_ns(), true);
    printf("CAN%d RX thread terminated, %d frames received & verified: %s\n", ctx->Channel,
           ctx->Count, ctx->Error || far_side_faults ? "error(s) detected" : "no error");
    // Last act: everything written above is ordered before the main thread's
    // reads by this release and its wait.
    ReleaseRtSemaphore(ctx->DoneSem, 1);
}

// Returns 1 when every chosen channel got its receiver, else 0 (with a line
// naming the call and the channel). A channel whose receiver could not be
// made is left with DoneSem 0 and is skipped by the stop.
int start_receivers(RxContext *contexts) {
    int ok = 1;
    for (int i = 0; i < 4; ++i) {
        RxContext *ctx = &contexts[i];
        ctx->DoneSem = 0;
        ctx->Started = 0;
        if (!channel_chosen(ChMask, i))
            continue;
        ctx->Channel = i;
        ctx->Stop.store(0);
        ctx->Count = 0;
        ctx->Error = 0;
        ctx->Verified.store(0);
        ctx->LastFrameNs.store(0);
        ctx->Matching.store(0);
        ctx->Found = RxFindings{};
        ctx->Found.Series.SlotNs = SERIES_SLOT_NS;
        MatchSetup setup = match_setup_of_run(i);
        if (RunWay->Senders != nullptr)
            setup.Senders = RunWay->Senders(i, setup.Senders);
        ctx->Found.Match.Setup = setup;
        ctx->ShownNs = 0;
        ctx->Unshown = 0;
        {
            std::lock_guard<std::mutex> hold(ctx->Shown.Lock);
            ctx->Shown.Copy.Shown = 0;
        }
        ctx->DoneSem = CreateRtSemaphore(0, 1, 0);
        if (ctx->DoneSem == 0) {
            fail_line("CreateRtSemaphore(%d) failed", i);
            ok = 0;
            continue;
        }
        if (CreateRtThread(0, rx_thread, RX_STACK_BYTES, ctx) == 0) {
            fail_line("CreateRtThread(%d) failed", i);
            DeleteRtSemaphore(ctx->DoneSem);
            ctx->DoneSem = 0;
            ok = 0;
            continue;
        }
        ctx->Started = 1;
    }
    return ok;
}

// Stops the receivers in channel order, each only after the one before has
// ended. Returns 0 when any of them saw an error (or could not be waited for).
int stop_receivers(RxContext *contexts) {
    int passed = 1;
    for (int i = next_channel(ChMask, -1); i < 4; i = next_channel(ChMask, i)) {
        RxContext *ctx = &contexts[i];
        if (ctx->DoneSem == 0)
            continue;
        ctx->Stop.store(1);
        if (WaitForRtSemaphore(ctx->DoneSem, 1, RT_WAIT_FOREVER) != 1) {
            passed = 0;
            // The receiver still ends within one receive wait of seeing Stop;
            // keep asking, in bounded waits, so its context is not left in use.
            // The line follows, so it comes after the receiver's own last line
            // whenever the receiver ended.
            int taken = 0;
            for (int tries = 0; tries < 50 && !taken; ++tries)
                taken = WaitForRtSemaphore(ctx->DoneSem, 1, 100) == 1;
            fail_line("WaitForRtSemaphore(%d) failed", i);
            if (!taken)
                continue; // its semaphore stays, for the receiver's release
        }
        DeleteRtSemaphore(ctx->DoneSem);
        ctx->DoneSem = 0;
        if (ctx->Error)
            passed = 0;
    }
    return passed;
}

int receivers_all_ended(const RxContext *contexts) {
    for (int i = next_channel(ChMask, -1); i < 4; i = next_channel(ChMask, i))
        if (contexts[i].Started && contexts[i].DoneSem != 0)
            return 0;
    return 1;
}

namespace {

// The wait for frames in flight ends once no receiver has taken a frame for
// TestWaits.FlightQuietMs, and in any case after FLIGHT_MAX_MS (a bus that never goes
// quiet, such as one flooded by another node). Frames queued on a slow bus
// arrive every few ms; a loss leaves the bus quiet, so a lossy run still
// ends within a second or so of the second prompt.
constexpr int64_t FLIGHT_MAX_MS = 60000;
constexpr int32_t FLIGHT_POLL_MS = 10;

} // namespace

// Returns once the frames still on their way have arrived: every receiver has
// been quiet (no frame taken, none being matched) for TestWaits.FlightQuietMs, or has
// all that could come.
void wait_for_frames_in_flight(RxContext *contexts) {
    uint64_t most = frames_sent_in_all();
    int64_t began = monotonic_ns();
    // Each receiver's count at the last look: one that moved finished
    // matching a batch since, which counts as taken now (a receiver reads
    // no clock after its match: within a poll of the truth).
    uint64_t seen[4] = {};
    for (int i = 0; i < 4; ++i)
        seen[i] = contexts[i].Verified.load(std::memory_order_relaxed);
    for (;;) {
        int64_t now = monotonic_ns();
        int64_t last = 0;
        bool all_in = true;
        for (int i = next_channel(ChMask, -1); i < 4; i = next_channel(ChMask, i)) {
            if (contexts[i].DoneSem == 0)
                continue;
            // One still matching the frames it took, or that finished since
            // the last look, is not quiet yet.
            const RxContext &c = contexts[i];
            bool matching = c.Matching.load(std::memory_order_acquire);
            uint64_t verified = c.Verified.load(std::memory_order_relaxed);
            int64_t t = matching || verified != seen[i]
                            ? now
                            : c.LastFrameNs.load(std::memory_order_relaxed);
            seen[i] = verified;
            last = t > last ? t : last;
            all_in = all_in && verified >= most;
        }
        int32_t end = all_in ? FLIGHT_ALL_IN
                      : now - last >= int64_t{TestWaits.FlightQuietMs} * 1000000 ? FLIGHT_QUIET
                      : now - began >= FLIGHT_MAX_MS * 1000000                 ? FLIGHT_CAPPED
                                                                               : FLIGHT_NOT_WAITED;
        if (end != FLIGHT_NOT_WAITED) {
            TestRun.Flight = end;
            return;
        }
        RtSleep(FLIGHT_POLL_MS);
    }
}
