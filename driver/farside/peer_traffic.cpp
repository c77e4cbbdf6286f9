// The far side's traffic (peer.h): the host's cycles of pings, each batch
// followed by the wait for its echoes; the device under test's span between
// the two prompts.
#include "peer.h"

#include "fail_line.h"
#include "monotonic.h"
#include "params.h"
#include "peer_frames.h"
#include "phases.h"
#include "run_record.h"
#include "stop_signal.h"

#include <ctime>

using namespace far_side;

namespace far_side {
std::atomic<uint64_t> host_offered[4];
} // namespace far_side

namespace {

// The host's wait for a batch's echoes: it ends when all came, when none came
// for PEER_QUIET_MS after the first of the run, or when the far side has not
// answered at all for PEER_ANSWER_MS.
constexpr int64_t PEER_QUIET_MS = 200;
constexpr int64_t PEER_ANSWER_MS = 1000;
// The wait wakes on its own this often at the least, to see a stop asked.
constexpr int64_t PEER_WAKE_MS = 10;

// Each host channel's counter: the next frame's index (main thread only).
uint64_t host_counter[4];
// Echoes that did not come in earlier waits, per channel: a batch is in once
// all but those are, so a lost echo costs its own wait only. And whether an
// echo came on some channel. Main thread only.
uint64_t host_missing[4];
bool host_answered;

} // namespace

void peer_cycles_begin() {
    for (int j = 0; j < 4; ++j) {
        host_counter[j] = 0;
        host_offered[j].store(0, std::memory_order_release);
        host_missing[j] = 0;
    }
    host_answered = false;
}

void peer_generate(int channel, void *records, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) {
        CanFdFrame f;
        host_frame(host_counter[channel]++, &f);
        record_put(records, k, &f);
    }
}

void peer_add_sent(int channel, uint64_t cycle, const void *records, uint32_t n,
                   int64_t call_ns) {
    // The keys carry each frame's round (key_for), from its index: the batch
    // just made ends at the channel's counter.
    uint64_t first = host_counter[channel] - n;
    FrameKey keys[256];
    for (uint32_t done = 0; done < n;) {
        uint32_t m = n - done < 256 ? n - done : 256;
        for (uint32_t k = 0; k < m; ++k) {
            CanFdFrame f;
            record_at(records, done + k, &f);
            keys[k] = key_for(&f, first + done + k);
        }
        sent_log_add_keys(channel, cycle, keys, m, call_ns);
        done += m;
    }
    host_offered[channel].store(host_counter[channel], std::memory_order_release);
}

int peer_cycle_end() {
    int passed = 1;
    bool answered = host_answered;
    uint64_t *missing = host_missing;
    // The batch's echoes: all of them, or until the far side is quiet.
    int64_t last_change = monotonic_ns();
    uint64_t seen = 0;
    for (;;) {
        uint64_t rings = echo_bell_rings(); // before the counts
        uint64_t now_seen = 0;
        bool all_in = true;
        for (int j = next_channel(ChMask, -1); j < 4; j = next_channel(ChMask, j)) {
            uint64_t e = PeerFound[j].Echoes.load(std::memory_order_relaxed);
            now_seen += e;
            all_in = all_in && e + missing[j] >= TxSent[j];
        }
        int64_t now = monotonic_ns();
        if (now_seen != seen) {
            seen = now_seen;
            last_change = now;
            answered = answered || seen != 0;
        }
        int64_t quiet = answered ? PEER_QUIET_MS : PEER_ANSWER_MS;
        int64_t left = last_change + quiet * 1000000 - now;
        if (all_in || StopSignal != 0 || left <= 0)
            break;
        wait_for_echo_bell(rings, left < PEER_WAKE_MS * 1000000 ? left : PEER_WAKE_MS * 1000000);
    }
    for (int j = 0; j < 4; ++j) {
        uint64_t e = PeerFound[j].Echoes.load(std::memory_order_relaxed);
        missing[j] = e < TxSent[j] ? TxSent[j] - e : 0;
    }
    // A far side that has never answered will not: one line, and the
    // cycles end.
    for (int j = next_channel(ChMask, -1); j < 4 && StopSignal == 0;
         j = next_channel(ChMask, j)) {
        if (TxSent[j] == 0 || PeerFound[j].Echoes.load(std::memory_order_relaxed) != 0)
            continue;
        fail_line("CAN%d: no echo from the far side: run \"canfdtest <interface>\" on the "
                  "device under test",
                  j);
        if (PeerSilent < 0)
            PeerSilent = j;
        passed = 0;
    }
    host_answered = answered;
    return passed;
}

void peer_echo_begin() {
    // What came before the first ENTER is judged, not counted in the rate.
    for (int c = 0; c < 4; ++c)
        PeerFound[c].EchoesBefore = PeerFound[c].Echoes.load(std::memory_order_relaxed);
    TestRun.TrafficSent = 1;
    TrafficStartNs.store(monotonic_ns());
}

void peer_echo_end(long *end) {
    *end = static_cast<long>(time(nullptr));
    TestRun.TrafficEndNs = monotonic_ns();
}
