// The far side's traffic (peer.h): the host's cycles of pings, each batch
// followed by the wait for its echoes; the device under test's span between
// the two prompts.
#include "peer.h"

#include "fail_line.h"
#include "memory.h"
#include "monotonic.h"
#include "params.h"
#include "peer_frames.h"
#include "phases.h"
#include "rtkernel.h"
#include "run_record.h"
#include "stop_signal.h"

#include <cstdlib>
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
constexpr int64_t PEER_POLL_NS = 100000; // 100 us

// Each host channel's counter: the next frame's index (main thread only).
uint64_t host_counter[4];

} // namespace

int peer_transmit_cycles(long *start, long *end) {
    uint32_t frames = static_cast<uint32_t>(TxFrames);
    uint32_t cycles = static_cast<uint32_t>(TxCount);
    const RecordKind *kind = RunWay->Records();
    for (int j = 0; j < 4; ++j) {
        TxSent[j] = 0;
        host_counter[j] = 0;
        host_offered[j].store(0, std::memory_order_release);
    }
    *start = static_cast<long>(time(nullptr));
    // The same rule as the tool's own cycles: what the machine's memory
    // holds (the records and their keys).
    uint64_t bytes = static_cast<uint64_t>(frames) * (kind->Size + sizeof(FrameKey));
    bool fits = fits_in_memory(bytes);
    void *buffer = fits ? malloc(frames == 0 ? 1 : static_cast<size_t>(frames) * kind->Size)
                        : nullptr;
    FrameKey *keys =
        fits ? static_cast<FrameKey *>(malloc(frames == 0 ? 1 : frames * sizeof(FrameKey)))
             : nullptr;
    if (buffer == nullptr || keys == nullptr) {
        free(buffer);
        free(keys);
        fail_line("TX buffer of %u frames could not be allocated", frames);
        *end = *start;
        return 0;
    }
    TestRun.TrafficSent = 1;
    TrafficStartNs.store(monotonic_ns());
    int passed = 1;
    bool answered = false; // an echo came on some channel
    // Echoes that did not come in earlier waits, per channel: a batch is in
    // once all but those are, so a lost echo costs its own wait only.
    uint64_t missing[4] = {};
    for (uint32_t r = 0; r < cycles && StopSignal == 0 && passed; ++r) {
        for (int j = 0; j < 4 && passed; ++j) {
            if (!(ChMask & (1 << j)))
                continue;
            for (uint32_t k = 0; k < frames; ++k) {
                CanFdFrame f;
                host_frame(host_counter[j], &f);
                record_put(buffer, k, &f);
                keys[k] = key_for(&f, host_counter[j]++);
            }
            sent_log_add_keys(j, r, keys, frames, monotonic_ns());
            host_offered[j].store(host_counter[j], std::memory_order_release);
            uint32_t sent = kind->Transmit(j, buffer, frames);
            TxSent[j] += sent < frames ? sent : frames;
            TestShown.Sent[j].store(TxSent[j], std::memory_order_relaxed);
            if (sent != frames) {
                uint32_t id = frames == 0 ? 0 : kind->Id(buffer, sent < frames ? sent : frames - 1);
                fail_line("CAN%d TX failed: ID=%08x", j, id);
                TestRun.TxFailed[j] = {1, r, sent, id, monotonic_ns()};
                passed = 0;
            }
        }
        // The batch's echoes: all of them, or until the far side is quiet.
        int64_t last_change = monotonic_ns();
        uint64_t seen = 0;
        for (;;) {
            uint64_t now_seen = 0;
            bool all_in = true;
            for (int j = 0; j < 4; ++j) {
                if (!(ChMask & (1 << j)))
                    continue;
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
            if (all_in || StopSignal != 0 || now - last_change >= quiet * 1000000)
                break;
            timespec pause = {0, PEER_POLL_NS};
            nanosleep(&pause, nullptr);
        }
        for (int j = 0; j < 4; ++j) {
            uint64_t e = PeerFound[j].Echoes.load(std::memory_order_relaxed);
            missing[j] = e < TxSent[j] ? TxSent[j] - e : 0;
        }
        // A far side that has never answered will not: one line, and the
        // cycles end.
        for (int j = 0; j < 4 && StopSignal == 0; ++j) {
            if (!(ChMask & (1 << j)) || TxSent[j] == 0 ||
                PeerFound[j].Echoes.load(std::memory_order_relaxed) != 0)
                continue;
            fail_line("CAN%d: no echo from the far side: run \"canfdtest <interface>\" on the "
                      "device under test",
                      j);
            if (PeerSilent < 0)
                PeerSilent = j;
            passed = 0;
        }
        if (TxSleep != 0 && StopSignal == 0 && passed)
            RtSleep(TxSleep);
    }
    *end = static_cast<long>(time(nullptr));
    TestRun.TrafficEndNs = monotonic_ns();
    free(buffer);
    free(keys);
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
