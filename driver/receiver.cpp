// The receiver threads: one per chosen channel, started after the probe and
// stopped one by one after the second prompt.
#include "cantest.h"

#include <cstdio>
#include <ctime>

namespace {

// Checks one batch; 1 when every frame is good. A count the library should
// never give (more than the buffer holds) is a failed batch too: the receiver
// must not read past its buffer.
int rx_check_batch(RxContext *ctx, const CanFrame *frames, int32_t n) {
    if (n > static_cast<int32_t>(RX_BATCH)) {
        printf("CAN%d: VCI_Receive() returned %d frames for a buffer of %u\n", ctx->Channel, n,
               RX_BATCH);
        return 0;
    }
    for (int32_t i = 0; i < n; ++i) {
        if (!verify_frame(&frames[i])) {
            printf("CAN%d: verify_frame() failed\n", ctx->Channel);
            // What the card did to it, for whoever looks into the fault.
            char what[160];
            describe_bad_frame(&frames[i], what, sizeof what);
            fprintf(stderr, "cantest: CAN%d: bad frame %s\n", ctx->Channel, what);
            return 0;
        }
    }
    return 1;
}

int64_t rx_now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

void rx_thread(void *context) {
    RxContext *ctx = static_cast<RxContext *>(context);
    CanFrame frames[RX_BATCH];
    uint32_t progress = 0;
    ctx->Count = 0;
    uint64_t verified = 0;
    while (!ctx->Stop.load()) {
        int32_t n = VCI_Receive(DevType, DevIdx, ctx->Channel, frames, RX_BATCH, RX_WAIT_MS);
        // 0: nothing arrived within the wait. Below 0: the reception failed,
        // or the library knows of frames it lost on this channel; either way
        // the count can no longer be trusted, so the receiver ends (and does
        // not spin on a channel whose calls fail at once).
        if (n < 0) {
            printf("CAN%d: VCI_Receive() failed\n", ctx->Channel);
            ctx->Error = 1;
            break;
        }
        if (n > 0) {
            if (!rx_check_batch(ctx, frames, n)) {
                ctx->Error = 1;
                break;
            }
            verified += static_cast<uint64_t>(n);
            ctx->Verified.store(verified, std::memory_order_relaxed);
            ctx->LastFrameNs.store(rx_now_ns(), std::memory_order_relaxed);
            // The printed count is 32 bits, modulo 2^32 so a very long run
            // wraps instead of overflowing a signed int.
            ctx->Count = static_cast<int32_t>(static_cast<uint32_t>(ctx->Count) + n);
            if (static_cast<uint32_t>(ctx->Count) / 200 >= progress) {
                printf("CAN%d: %d frames received & verified\n", ctx->Channel, ctx->Count);
                ++progress;
            }
        }
    }
    printf("CAN%d RX thread terminated, %d frames received & verified: %s\n", ctx->Channel,
           ctx->Count, ctx->Error ? "error(s) detected" : "no error");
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
        if (!(ChMask & (1 << i)))
            continue;
        ctx->Channel = i;
        ctx->Stop.store(0);
        ctx->Count = 0;
        ctx->Error = 0;
        ctx->Verified.store(0);
        ctx->LastFrameNs.store(0);
        ctx->DoneSem = CreateRtSemaphore(0, 1, 0);
        if (ctx->DoneSem == 0) {
            printf("CreateRtSemaphore(%d) failed\n", i);
            ok = 0;
            continue;
        }
        if (CreateRtThread(0, rx_thread, 0x10000, ctx) == 0) {
            printf("CreateRtThread(%d) failed\n", i);
            DeleteRtSemaphore(ctx->DoneSem);
            ctx->DoneSem = 0;
            ok = 0;
        }
    }
    return ok;
}

// Stops the receivers in channel order, each only after the one before has
// ended. Returns 1 when any of them saw an error (or could not be waited for).
int stop_receivers(RxContext *contexts) {
    int failed = 0;
    for (int i = 0; i < 4; ++i) {
        RxContext *ctx = &contexts[i];
        if (!(ChMask & (1 << i)) || ctx->DoneSem == 0)
            continue;
        ctx->Stop.store(1);
        if (WaitForRtSemaphore(ctx->DoneSem, 1, RT_WAIT_FOREVER) != 1) {
            printf("WaitForRtSemaphore(%d) failed\n", i);
            failed = 1;
            // The receiver still ends within one receive wait of seeing Stop;
            // keep asking, in bounded waits, so its context is not left in use.
            int taken = 0;
            for (int tries = 0; tries < 50 && !taken; ++tries)
                taken = WaitForRtSemaphore(ctx->DoneSem, 1, 100) == 1;
            if (!taken)
                continue; // its semaphore stays, for the receiver's release
        }
        DeleteRtSemaphore(ctx->DoneSem);
        ctx->DoneSem = 0;
        if (ctx->Error)
            failed = 1;
    }
    return failed;
}
