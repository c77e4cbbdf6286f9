// The record of what was sent (sent.cpp): per chosen channel, the keys of the
// frames its transmit calls were given, in order, for the receivers' matching.
#pragma once

#include "can_length.h"
#include "can_types.h"
#include "frame_key.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// A receiver's batch: the most frames one receive call hands over. The record
// of what was sent keeps room for one such batch beyond the frames in flight.
constexpr uint32_t RX_BATCH = 1000;

// What one chosen channel sent, in the order its transmit calls were given
// the frames. Written by the main thread only. The counts the sender raises
// every batch have a cache line of their own: beside the ring's pointers,
// which every receiver reads for every frame, each batch took those from
// every receiver's cache (it showed in the profile of one-frame batches on
// four channels).
struct alignas(64) SentLog {
    uint64_t Slots;                  // ring slots (any number, not a power of two)
    std::atomic<uint64_t> *Keys;     // two words (Head, Data) a slot
    uint64_t CycleMask;              // cycle slots - 1
    std::atomic<int64_t> *CycleNs;   // CLOCK_MONOTONIC ns at which each cycle's call began
    alignas(64) std::atomic<uint64_t> Published; // frames whose keys are in the ring
    std::atomic<uint64_t> Claimed;   // frames whose keys the sender has begun to write
};
extern SentLog SentLogs[4];

// What one chosen channel's transmit calls were given, on the wire: the
// frames and their bits from SOF to the end of the intermission, dynamic
// stuff bits aside (can_length.h), at the nominal rate and at the data rate
// (an FD frame with BRS). What the report's bus limit is worked out from.
// Written by the main thread with the keys, read once the cycles are over.
struct SentWire {
    uint64_t Frames;
    uint64_t NominalBits;
    uint64_t DataBits;
};
extern SentWire SentWires[4];
// Makes the rings of the chosen channels for batches of frames_per_batch, and
// sets SentWires to 0; 0 when the memory cannot be had.
int sent_log_open(uint32_t frames_per_batch);
void sent_log_close();
// The bytes one chosen channel's ring and cycle times take for batches of
// frames_per_batch: what sent_log_open allocates for it, all of it written
// once the channel has sent as many frames as the ring holds.
uint64_t sent_log_bytes(uint32_t frames_per_batch);
// Adds a frame's bits on the wire, from its key (the head says all it takes).
inline void sent_wire_add(SentWire *wire, const FrameKey &key) {
    bool extended = (key.Head >> 32) & 1;
    uint32_t length = static_cast<uint32_t>((key.Head >> 40) & 0xFF);
    if (!(key.Head & KEY_FD)) {
        wire->NominalBits += can_classic_frame_bits(extended, length);
        return;
    }
    uint32_t bits = can_fd_frame_bits(extended, length);
    uint32_t data = (key.Head & KEY_BRS) ? can_fd_data_phase_bits(length) : 0;
    wire->NominalBits += bits - data;
    wire->DataBits += data;
}

// Adds a batch of n frames about to be handed to the library, whose call
// begins at call_ns; key_of(k) gives frame k's key. Inline, so that a run's
// records (records.cpp) make each key in the loop that stores it.
template <typename KeyOf>
void sent_log_add(int channel, uint64_t cycle, uint32_t n, int64_t call_ns, KeyOf key_of) {
    SentLog *log = &SentLogs[channel];
    if (log->Keys == nullptr)
        return;
    uint64_t first = log->Published.load(std::memory_order_relaxed);
    log->Claimed.store(first + n, std::memory_order_relaxed);
    log->CycleNs[cycle & log->CycleMask].store(call_ns, std::memory_order_relaxed);
    uint64_t slot = first % log->Slots;
    SentWire *wire = &SentWires[channel];
    wire->Frames += n;
    for (uint32_t k = 0; k < n; ++k) {
        FrameKey key = key_of(k);
        sent_wire_add(wire, key);
        // Release: a reader that sees a key of this batch sees Claimed too.
        log->Keys[2 * slot].store(key.Head, std::memory_order_release);
        log->Keys[2 * slot + 1].store(key.Data, std::memory_order_release);
        if (++slot == log->Slots)
            slot = 0;
    }
    log->Published.store(first + n, std::memory_order_release);
}
// The same for a batch of classic or FD records.
void sent_log_add_batch(int channel, uint64_t cycle, const CanFrame *frames, uint32_t n,
                        int64_t call_ns);
void sent_log_add_batch(int channel, uint64_t cycle, const CanFdFrame *frames, uint32_t n,
                        int64_t call_ns);
// The key of frame index (from 0) of what one channel sent; 0 when not sent
// yet or gone (sent_key, below: inline, as the matching looks up a key for
// nearly every frame).
// When the transmit call of a cycle began, for a cycle whose keys are there.
int64_t sent_cycle_ns(const SentLog *log, uint64_t cycle);
// The same for a cycle one of whose keys the caller has read (sent_key): no
// check that the record is open, as that read saw it published.
inline int64_t sent_cycle_ns_of_key_read(const SentLog *log, uint64_t cycle) {
    return log->CycleNs[cycle & log->CycleMask].load(std::memory_order_relaxed);
}
// The same of channel's record in SentLogs.
int sent_log_key(int channel, uint64_t index, FrameKey *key);
int64_t sent_log_cycle_ns(int channel, uint64_t cycle);

// Published first: the ring's pointer and size are written before the first
// batch is published, and read only after a receiver has seen it.
inline int sent_key(const SentLog *log, uint64_t index, FrameKey *key) {
    if (index >= log->Published.load(std::memory_order_acquire) || log->Keys == nullptr)
        return 0;
    uint64_t slot = index % log->Slots;
    // Acquire: the load of Claimed below comes after these, and sees the
    // value raised before whichever batch wrote what they read.
    key->Head = log->Keys[2 * slot].load(std::memory_order_acquire);
    key->Data = log->Keys[2 * slot + 1].load(std::memory_order_acquire);
    // Overwritten (or being overwritten) by a later batch: gone.
    return log->Claimed.load(std::memory_order_relaxed) <= index + log->Slots;
}
