// The verdict on what the receivers got: every frame matched to the frame it
// is (match.cpp), judged per receiver and sender after the traffic.
//
// On one bus every node hears every frame, so a receiver that heard any frame
// of a sender must have heard all of them: what it misses is lost. A receiver
// that heard no frame of any sender, while other chosen channels sent frames
// the bus acknowledged (or its own self-test frames were sent), is deaf. The
// wiring is learned from what is heard (channels that hear each other share a
// bus), unless CANTEST_WIRING states it; then a receiver must also hear every
// sender on its bus. With the self-test types a sender's own frames must come
// back to it.
//
// Worked example: CAN0 and CAN1 on one bus, 5000 frames each, TxType 0.
//   CAN1 got 4990 of CAN0's frames in order, 3 of them twice:
//     CAN1: 4990 of 5000 frames from CAN0 received, 10 lost (first: frame ...)
//     CAN1: 3 frames from CAN0 duplicated (first: frame ...)
//   CAN0 got nothing: CAN0: no frame received from any sender (5000 sent on CAN1)
#include "cantest.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <utility>
#include <vector>

uint64_t TxSent[4];
Wiring StatedWiring;
volatile sig_atomic_t StopSignal;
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
// Every line is kept whole: a run prints a few a channel at most, and the
// report must give each of them.
std::mutex fail_lock;
std::vector<std::string> fail_kept;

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
        fail_kept.clear();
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
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char first[512];
    int n = vsnprintf(first, sizeof first, format, args);
    va_end(args);
    std::string line;
    if (n < 0)
        n = 0;
    else if (n < static_cast<int>(sizeof first))
        line.assign(first, static_cast<size_t>(n));
    else {
        line.resize(static_cast<size_t>(n) + 1);
        vsnprintf(line.data(), line.size(), format, again);
        line.resize(static_cast<size_t>(n));
    }
    va_end(again);
    line += '\n';
    std::lock_guard<std::mutex> hold(fail_lock);
    // The line is written whole, in one call, so no other thread's output
    // lands inside it.
    fputs(line.c_str(), stdout);
    line.pop_back();
    fail_kept.push_back(std::move(line));
}

std::vector<std::string> fail_lines() {
    std::lock_guard<std::mutex> hold(fail_lock);
    return fail_kept;
}

// Returns once the frames still on their way have arrived: every receiver has
// been quiet (no frame taken, none being matched) for FLIGHT_QUIET_MS, or has
// all that could come.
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
            // One still matching the frames it took, or that finished only
            // now, is not quiet yet.
            const RxContext &c = contexts[i];
            int64_t t = c.Matching.load(std::memory_order_acquire)
                            ? now
                            : std::max(c.LastFrameNs.load(std::memory_order_relaxed),
                                       c.MatchedNs.load(std::memory_order_relaxed));
            last = t > last ? t : last;
            all_in = all_in && contexts[i].Verified.load(std::memory_order_relaxed) >= most;
        }
        if (all_in || now - last >= int64_t{TestWaits.FlightQuietMs} * 1000000 ||
            now - began >= FLIGHT_MAX_MS * 1000000)
            return;
        RtSleep(FLIGHT_POLL_MS);
    }
}

namespace {

int self_test_type() {
    uint8_t type = static_cast<uint8_t>(TxType);
    return type == 2 || type == 3;
}

// 1 once the receiver ended in order or at a fault and handed its record over.
int ended(const RxContext *ctx) {
    return ctx->Started && ctx->DoneSem == 0;
}

// The buses, learned from what was heard: hearing is mutual and a bus is
// shared by all its nodes, so channels that heard each other, directly or
// through a third, are on one bus. bus[i] is the mask of channel i's bus.
void learn_buses(const RxContext *contexts, int bus[4]) {
    for (int i = 0; i < 4; ++i)
        bus[i] = 1 << i;
    for (int r = 0; r < 4; ++r) {
        if (!(ChMask & (1 << r)) || !ended(&contexts[r]))
            continue;
        for (int s = 0; s < 4; ++s)
            if (s != r && (ChMask & (1 << s)) && contexts[r].Found.Match.From[s].Matched != 0) {
                int joined = bus[r] | bus[s];
                for (int i = 0; i < 4; ++i)
                    if (joined & (1 << i))
                        bus[i] = joined;
            }
    }
}

uint32_t id_of(const FrameRef &ref) {
    return static_cast<uint32_t>(ref.Key.Head & 0x1FFFFFFF);
}

// What a receiver missed of a sender it must hear, heard in part or not at all.
void lost_line(int r, int s, const SenderMatch *sm) {
    uint64_t lost = match_lost(sm, TxSent[s]);
    FrameRef first = match_first_lost(s, sm, TxSent[s]);
    uint64_t got = TxSent[s] > lost ? TxSent[s] - lost : 0;
    if (first.Known == 1)
        fail_line("CAN%d: %" PRIu64 " of %" PRIu64 " frames from CAN%d received, %" PRIu64
                  " lost (first: frame %" PRIu64 " of CAN%d, ID=0x%x)",
                  r, got, TxSent[s], s, lost, first.Index + 1, s, id_of(first));
    else
        fail_line("CAN%d: %" PRIu64 " of %" PRIu64 " frames from CAN%d received, %" PRIu64
                  " lost (first: frame %" PRIu64 " of CAN%d)",
                  r, got, TxSent[s], s, lost, first.Index + 1, s);
}

// "CAN1: 3 frames from CAN0 duplicated (first: frame 17 of CAN0, ID=0x126)",
// when count is not 0; 1 then.
int count_line(int r, int s, uint64_t count, const char *what, const FrameRef &first) {
    if (count == 0)
        return 0;
    fail_line("CAN%d: %" PRIu64 " frames from CAN%d %s (first: frame %" PRIu64
              " of CAN%d, ID=0x%x)",
              r, count, s, what, first.Index + 1, s, id_of(first));
    return 1;
}

// The lines of one sender's stream at a receiver that heard some of it; 1
// when any.
int judge_stream(int r, int s, const SenderMatch *sm) {
    int failed = 0;
    if (match_lost(sm, TxSent[s]) != 0) {
        lost_line(r, s, sm);
        failed = 1;
    }
    failed |= count_line(r, s, sm->Duplicated, "duplicated", sm->FirstDuplicated);
    failed |= count_line(r, s, sm->OutOfOrder, "out of order", sm->FirstOutOfOrder);
    return failed;
}

// The senders a receiver on the given bus must hear: every other chosen
// channel there that sent, and itself with the self-test types.
int senders_on(int r, int bus) {
    int mask = bus & ChMask & 0xF & ~(1 << r);
    if (self_test_type())
        mask |= 1 << r;
    int sent = 0;
    for (int s = 0; s < 4; ++s)
        if ((mask & (1 << s)) && TxSent[s] != 0)
            sent |= 1 << s;
    return sent;
}

// One receiver's lines; 1 when any. heard_any: it matched any frame at all.
int judge_one(const RxContext *ctx, int r, const int bus[4]) {
    const RxMatch *m = &ctx->Found.Match;
    int failed = 0;
    int heard_any = 0;
    for (int s = 0; s < 4; ++s)
        heard_any = heard_any || m->From[s].Matched != 0;
    if (StatedWiring.Stated) {
        for (int s = 0; s < 4; ++s) {
            if (s == r || !(ChMask & (1 << s)) || m->From[s].Matched == 0 ||
                (StatedWiring.Bus[r] & (1 << s)))
                continue;
            fail_line("CAN%d: %" PRIu64 " frames received from CAN%d, which CANTEST_WIRING puts "
                      "on another bus",
                      r, m->From[s].Matched, s);
            failed = 1;
        }
    }
    // A receiver that heard nothing, and that no other receiver heard, is
    // deaf to the bus that acknowledged the others' frames: it is held to
    // every sender (those of its stated bus, when the wiring is stated).
    int deaf = bus[r] == (1 << r) && !heard_any;
    int must = senders_on(r, !deaf || StatedWiring.Stated ? bus[r] : 0xF);
    TestRun.MustHear[r] = must;
    if (!heard_any) {
        std::string senders;
        for (int s = 0; s < 4; ++s) {
            if (!(must & (1 << s)))
                continue;
            char one[48];
            snprintf(one, sizeof one, "%s%" PRIu64 " sent on CAN%d", senders.empty() ? "" : ", ",
                     TxSent[s], s);
            senders += one;
        }
        if (!senders.empty()) {
            fail_line("CAN%d: no frame received from any sender (%s)", r, senders.c_str());
            failed = 1;
        }
    } else {
        for (int s = 0; s < 4; ++s) {
            const SenderMatch *sm = &m->From[s];
            if (!(ChMask & (1 << s)))
                continue;
            if (sm->Matched != 0) {
                failed |= judge_stream(r, s, sm);
            } else if (must & (1 << s)) {
                // Lost whole at this receiver of its bus.
                if (s == r)
                    fail_line("CAN%d: none of its own %" PRIu64 " self-test frames came back", r,
                              TxSent[r]);
                else
                    lost_line(r, s, sm);
                failed = 1;
            }
        }
    }
    if (StatedWiring.Stated && !self_test_type() &&
        (StatedWiring.Bus[r] & ChMask & 0xF & ~(1 << r)) == 0) {
        fail_line("CAN%d: nothing tested: CANTEST_WIRING leaves it no sender to hear", r);
        failed = 1;
    }
    if (m->Foreign != 0) {
        fail_line("CAN%d: %" PRIu64 " frames received that this test did not send", r, m->Foreign);
        failed = 1;
    }
    return failed;
}

} // namespace

// Prints the lines of every receiver that ended in order (one that stopped at
// a bad frame or a failed reception has already failed the test and said why;
// one that could not be waited for has no final record); 1 when any. The
// buses are the stated ones, or those learned from what every receiver heard.
int judge_receivers(const RxContext *contexts) {
    int bus[4];
    if (StatedWiring.Stated)
        for (int i = 0; i < 4; ++i)
            bus[i] = StatedWiring.Bus[i];
    else
        learn_buses(contexts, bus);
    int failed = 0;
    int held = 0;     // 1 when any receiver was held to hear a sender
    int unjudged = 0; // 1 when a receiver ended at a fault (or not at all)
    uint64_t verified = 0;
    for (int r = 0; r < 4; ++r) {
        const RxContext *ctx = &contexts[r];
        TestRun.MustHear[r] = 0;
        if (!(ChMask & (1 << r)))
            continue;
        if (!ended(ctx) || ctx->Error) {
            unjudged = 1;
            continue;
        }
        failed |= judge_one(ctx, r, bus);
        held = held || TestRun.MustHear[r] != 0;
        verified += ctx->Verified.load();
    }
    // A run in which no receiver could hear anything tested nothing.
    if (!held && !unjudged && verified == 0) {
        fail_line("nothing tested: no frame was verified (%" PRIu64 " sent)", frames_sent_in_all());
        TestRun.TestedNothing = 1;
        failed = 1;
    }
    return failed;
}

// "0+1,2+3" => buses {0,1} and {2,3}; "0,1" => each alone; "0+1+2+3" => one.
int parse_wiring(const char *text, Wiring *wiring, char *error, size_t size) {
    Wiring w = {1, {1, 2, 4, 8}};
    int named = 0;
    const char *p = text;
    if (*p == '\0') {
        snprintf(error, size, "empty: expected buses such as 0+1,2+3");
        return 0;
    }
    for (;;) {
        int bus = 0;
        for (;;) {
            if (*p < '0' || *p > '3') {
                snprintf(error, size, "expected a channel 0 to 3 at \"%s\"", p);
                return 0;
            }
            int ch = *p - '0';
            if (named & (1 << ch)) {
                snprintf(error, size, "channel %d is named twice", ch);
                return 0;
            }
            named |= 1 << ch;
            bus |= 1 << ch;
            ++p;
            if (*p != '+')
                break;
            ++p;
        }
        for (int ch = 0; ch < 4; ++ch)
            if (bus & (1 << ch))
                w.Bus[ch] = bus;
        if (*p == '\0')
            break;
        if (*p != ',') {
            snprintf(error, size, "expected '+' or ',' at \"%s\"", p);
            return 0;
        }
        ++p;
    }
    *wiring = w;
    return 1;
}

namespace {

void on_stop_signal(int signal_number) {
    if (StopSignal != 0) { // the second: at once
        signal(signal_number, SIG_DFL);
        raise(signal_number);
        return;
    }
    StopSignal = signal_number;
}

const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

} // namespace

// Without SA_RESTART, so a prompt's read returns at the signal.
void catch_stop_signals() {
    StopSignal = 0;
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (int sig : stop_signals)
        sigaction(sig, &action, nullptr);
}

void block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : stop_signals)
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
