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
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

uint64_t TxSent[4];
std::atomic<int64_t> TrafficStartNs;
RunRecord TestRun;

namespace {

// The wait for frames in flight ends once no receiver has taken a frame for
// FLIGHT_QUIET_MS, and in any case after FLIGHT_MAX_MS (a bus that never goes
// quiet, such as one flooded by another node). Frames queued on a slow bus
// arrive every few ms; a loss leaves the bus quiet, so a lossy run still
// ends within a second or so of the second prompt.
constexpr int64_t FLIGHT_QUIET_MS = 300;
constexpr int64_t FLIGHT_MAX_MS = 60000;
constexpr int32_t FLIGHT_POLL_MS = 10;

// The failure lines of the run, for the report. Receivers and the main thread
// print them; the mutex keeps the list in the order they reached standard
// output, and hands the texts over to the report's reader.
std::mutex fail_lock;
char fail_kept[FAIL_LINES_KEPT][FAIL_LINE_MAX];
int fail_count;

// What all chosen senders together sent.
uint64_t frames_sent_in_all() {
    uint64_t all = 0;
    for (int i = 0; i < 4; ++i)
        if (ChMask & (1 << i))
            all += TxSent[i];
    return all;
}

} // namespace

void run_record_begin() {
    {
        std::lock_guard<std::mutex> hold(fail_lock);
        fail_count = 0;
    }
    TestRun = RunRecord{};
    TestRun.BeganNs = monotonic_ns();
    timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    TestRun.StartedSec = wall.tv_sec;
    TestRun.StartedNsec = wall.tv_nsec;
    TestRun.Step = STEP_OPEN;
    TrafficStartNs.store(0);
    for (int i = 0; i < 4; ++i) {
        RxContexts[i].Started = 0;
        TxSent[i] = 0;
    }
}

void fail_line(const char *format, ...) {
    std::lock_guard<std::mutex> hold(fail_lock);
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    vprintf(format, args);
    putchar('\n');
    // A run prints at most a few failure lines a channel; any beyond the
    // list's room are printed but not kept.
    if (fail_count < FAIL_LINES_KEPT)
        vsnprintf(fail_kept[fail_count++], FAIL_LINE_MAX, format, copy);
    va_end(copy);
    va_end(args);
}

int fail_lines(char (*lines)[FAIL_LINE_MAX], int max) {
    std::lock_guard<std::mutex> hold(fail_lock);
    int n = fail_count < max ? fail_count : max;
    for (int i = 0; i < n; ++i)
        memcpy(lines[i], fail_kept[i], FAIL_LINE_MAX);
    return n;
}

// Returns once the frames still on their way have arrived: every receiver has
// been quiet for FLIGHT_QUIET_MS, or has all that could come.
void wait_for_frames_in_flight(RxContext *contexts) {
    uint64_t most = frames_sent_in_all();
    int64_t began = monotonic_ns();
    for (;;) {
        int64_t now = monotonic_ns();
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

// Judges one receiver by the rule above. Only receivers that ended in order
// are judged: one that stopped at a bad frame or a failed reception has
// already failed the test and said why, and one that could not be waited for
// has no final count.
CountJudgement judge_count(const RxContext *contexts, int channel) {
    CountJudgement j = {0, 0, 0};
    const RxContext *ctx = &contexts[channel];
    if (!(ChMask & (1 << channel)) || !ctx->Started || ctx->DoneSem != 0 || ctx->Error)
        return j;
    uint64_t n =
        static_cast<uint64_t>(static_cast<uint32_t>(TxFrames)) * static_cast<uint32_t>(TxCount);
    uint64_t got = ctx->Verified.load();
    uint64_t expected;
    if (n == 0) {
        expected = 0;
    } else {
        uint64_t below = got / n * n;
        expected = got - below < n - (got - below) ? below : below + n;
    }
    uint64_t most = frames_sent_in_all();
    if (expected > most)
        expected = most;
    j.Judged = 1;
    j.Got = got;
    j.Expected = expected;
    return j;
}

// Prints a line for every receiver whose count breaks the rule above; 1 when
// any did.
int check_counts(const RxContext *contexts) {
    int failed = 0;
    for (int i = 0; i < 4; ++i) {
        CountJudgement j = judge_count(contexts, i);
        if (!j.Judged || j.Got == j.Expected)
            continue;
        failed = 1;
        if (j.Got < j.Expected)
            fail_line("CAN%d: %" PRIu64 " frames received, %" PRIu64 " fewer than %" PRIu64
                      ": frames lost",
                      i, j.Got, j.Expected - j.Got, j.Expected);
        else
            fail_line("CAN%d: %" PRIu64 " frames received, %" PRIu64 " more than %" PRIu64
                      ": frames duplicated or not sent by this test",
                      i, j.Got, j.Got - j.Expected, j.Expected);
    }
    return failed;
}
