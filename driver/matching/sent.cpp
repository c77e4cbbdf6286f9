// What each sender sent, for the receivers' matching: per chosen channel a
// ring of the keys of the frames its transmit calls were given, in the order
// given, and the time each cycle's transmit call began.
//
// The main thread writes a batch's keys before it hands the batch to the
// library, so no receiver can get a frame whose key is not yet there. A ring
// holds what can still be in flight when a frame is looked up: the most a
// card keeps for a receiver (SENT_IN_FLIGHT, the simulated card's receive
// buffer of 131,072 frames), the receiver's own batch (RX_BATCH) and the
// sender's batch being written, so a receiver that keeps up finds every key
// it looks for; a key that fell out of the ring reads as gone, never as
// another frame.
//
// Memory: 16 bytes a slot, 133,072 slots (2.1 MB) a sender for the tool's
// 1000-frame batches, more for bigger batches; 8 bytes a cycle slot. It does
// not grow with the length of the run. An FD frame's key is 16 bytes too
// (frame_key.h), so an FD run costs no more memory than a classic one.
//
// Threads: the main thread is the only writer. The keys are atomics,
// published by a release store of Published that receivers load with acquire;
// Claimed, raised before a batch is written, tells a reader whose key may
// have been overwritten while it read (a seqlock's check, without its retry).
// The keys are stored with release and loaded with acquire, so a reader that
// read a key of the new batch also sees the Claimed raised before it; this
// orders the check without fences (which ThreadSanitizer does not follow),
// and costs nothing on x86, where both are plain moves.
#include "sent.h"

#include "memory.h"
#include "params.h"

#include <cstdlib>

SentLog SentLogs[4];
SentWire SentWires[4];

namespace {

constexpr uint64_t SENT_IN_FLIGHT = uint64_t{1} << 17;

uint64_t power_of_two_at_least(uint64_t n) {
    uint64_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

void sent_log_free(SentLog *log) {
    log->Published.store(0);
    free(log->Keys);
    free(log->CycleNs);
    log->Keys = nullptr;
    log->CycleNs = nullptr;
    log->Slots = 0;
    log->CycleMask = 0;
    log->Published.store(0);
    log->Claimed.store(0);
}

} // namespace

namespace {

// A ring's key slots and cycle slots for batches of frames_per_batch.
void sent_log_shape(uint32_t frames_per_batch, uint64_t *slots, uint64_t *cycles) {
    *slots = SENT_IN_FLIGHT + RX_BATCH + uint64_t{frames_per_batch};
    uint64_t per_cycle = frames_per_batch == 0 ? 1 : frames_per_batch;
    *cycles = power_of_two_at_least(*slots / per_cycle + 2);
}

} // namespace

uint64_t sent_log_bytes(uint32_t frames_per_batch) {
    uint64_t slots, cycles;
    sent_log_shape(frames_per_batch, &slots, &cycles);
    return slots * 2 * sizeof(uint64_t) + cycles * sizeof(int64_t);
}

int sent_log_open(uint32_t frames_per_batch) {
    uint64_t slots, cycles;
    sent_log_shape(frames_per_batch, &slots, &cycles);
    if (!fits_in_memory(slots * 2 * sizeof(uint64_t)))
        return 0;
    for (int i = 0; i < 4; ++i) {
        SentLog *log = &SentLogs[i];
        sent_log_free(log);
        SentWires[i] = SentWire{};
        if (!channel_chosen(ChMask, i))
            continue;
        log->Keys = static_cast<std::atomic<uint64_t> *>(calloc(slots * 2, sizeof(uint64_t)));
        log->CycleNs = static_cast<std::atomic<int64_t> *>(calloc(cycles, sizeof(int64_t)));
        if (log->Keys == nullptr || log->CycleNs == nullptr) {
            sent_log_close();
            return 0;
        }
        log->Slots = slots;
        log->CycleMask = cycles - 1;
    }
    return 1;
}

void sent_log_close() {
    for (int i = 0; i < 4; ++i)
        sent_log_free(&SentLogs[i]);
}

void sent_log_add_batch(int channel, uint64_t cycle, const CanFrame *frames, uint32_t n,
                        int64_t call_ns) {
    sent_log_add(channel, cycle, n, call_ns, [frames](uint32_t k) { return frame_key(&frames[k]); });
}

void sent_log_add_batch(int channel, uint64_t cycle, const CanFdFrame *frames, uint32_t n,
                        int64_t call_ns) {
    sent_log_add(channel, cycle, n, call_ns,
                 [frames](uint32_t k) { return fd_frame_key(&frames[k]); });
}

void sent_log_add_keys(int channel, uint64_t cycle, const FrameKey *keys, uint32_t n,
                       int64_t call_ns) {
    sent_log_add(channel, cycle, n, call_ns, [keys](uint32_t k) { return keys[k]; });
}

// The slot may have been taken by a later cycle only when the frames of the
// cycle asked for have left the ring too, which the caller checked.
int64_t sent_cycle_ns(const SentLog *log, uint64_t cycle) {
    if (log->Published.load(std::memory_order_acquire) == 0 || log->CycleNs == nullptr)
        return 0;
    return log->CycleNs[cycle & log->CycleMask].load(std::memory_order_relaxed);
}

int sent_log_key(int channel, uint64_t index, FrameKey *key) {
    return sent_key(&SentLogs[channel], index, key);
}

int64_t sent_log_cycle_ns(int channel, uint64_t cycle) {
    return sent_cycle_ns(&SentLogs[channel], cycle);
}
