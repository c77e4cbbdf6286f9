// The count check: after the traffic, every receiver must have counted a whole
// multiple of what one channel sent.
//
// In a run whose transmit cycles all succeeded, every chosen channel sent the
// same N = TxFrames x TxCount frames, so a receiver that hears k senders (its
// own channel among them for the self-test types) counts exactly k x N,
// whatever the wiring. A count that is no whole multiple of N, or above what
// all chosen senders together sent, is a fault: the nearest multiple (a tie
// counts as lost) is what the receiver should have had. The check cannot see a
// loss of a whole multiple of N (a receiver that missed every frame of one
// sender).
//
// Worked example: N = 10000, two chosen channels (at most 20000 a receiver).
//   9990 => nearest 10000: 10 fewer, frames lost
//   10001 => nearest 10000: 1 more, frames duplicated or not sent by this test
//   15000 => a tie: 5000 fewer than 20000, frames lost
//   20003 => above 20000: 3 more than 20000
#include "cantest.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

uint64_t TxSent[4];

namespace {

// The wait for frames in flight ends once no receiver has taken a frame for
// FLIGHT_QUIET_MS, and in any case after FLIGHT_MAX_MS (a bus that never goes
// quiet, such as one flooded by another node). Frames queued on a slow bus
// arrive every few ms; a loss leaves the bus quiet, so a lossy run still
// ends within a second or so of the second prompt.
constexpr int64_t FLIGHT_QUIET_MS = 300;
constexpr int64_t FLIGHT_MAX_MS = 60000;
constexpr int32_t FLIGHT_POLL_MS = 10;

int64_t verdict_now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What all chosen senders together sent.
uint64_t frames_sent_in_all() {
    uint64_t all = 0;
    for (int i = 0; i < 4; ++i)
        if (ChMask & (1 << i))
            all += TxSent[i];
    return all;
}

} // namespace

// Returns once the frames still on their way have arrived: every receiver has
// been quiet for FLIGHT_QUIET_MS, or has all that could come.
void wait_for_frames_in_flight(RxContext *contexts) {
    uint64_t most = frames_sent_in_all();
    int64_t began = verdict_now_ns();
    for (;;) {
        int64_t now = verdict_now_ns();
        int64_t last = 0;
        bool all_in = true;
        for (int i = 0; i < 4; ++i) {
            if (!(ChMask & (1 << i)) || contexts[i].DoneSem == 0)
                continue;
            int64_t t = contexts[i].LastFrameNs.load(std::memory_order_relaxed);
            last = t > last ? t : last;
            all_in = all_in && contexts[i].Verified.load(std::memory_order_relaxed) >= most;
        }
        if (all_in || now - last >= FLIGHT_QUIET_MS * 1000000 ||
            now - began >= FLIGHT_MAX_MS * 1000000)
            return;
        RtSleep(FLIGHT_POLL_MS);
    }
}

// Prints a line for every receiver whose count breaks the rule above; 1 when
// any did. Only receivers that ended in order are judged: one that stopped at
// a bad frame or a failed reception has already failed the test and said why.
int check_counts(const RxContext *contexts) {
    uint64_t n =
        static_cast<uint64_t>(static_cast<uint32_t>(TxFrames)) * static_cast<uint32_t>(TxCount);
    uint64_t most = frames_sent_in_all();
    int failed = 0;
    for (int i = 0; i < 4; ++i) {
        const RxContext *ctx = &contexts[i];
        if (!(ChMask & (1 << i)) || ctx->DoneSem != 0 || ctx->Error)
            continue;
        uint64_t got = ctx->Verified.load();
        uint64_t expected;
        if (n == 0) {
            expected = 0;
        } else {
            uint64_t below = got / n * n;
            expected = got - below < n - (got - below) ? below : below + n;
        }
        if (expected > most)
            expected = most;
        if (got == expected)
            continue;
        failed = 1;
        if (got < expected)
            printf("CAN%d: %" PRIu64 " frames received, %" PRIu64 " fewer than %" PRIu64
                   ": frames lost\n",
                   i, got, expected - got, expected);
        else
            printf("CAN%d: %" PRIu64 " frames received, %" PRIu64 " more than %" PRIu64
                   ": frames duplicated or not sent by this test\n",
                   i, got, got - expected, expected);
    }
    return failed;
}
