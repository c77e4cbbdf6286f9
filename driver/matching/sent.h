// The record of what was sent (sent.cpp): per chosen channel, the keys of the
// frames its transmit calls were given, in order, for the receivers' matching.
#pragma once

#include "can_types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// A receiver's batch: the most frames one receive call hands over. The record
// of what was sent keeps room for one such batch beyond the frames in flight.
constexpr uint32_t RX_BATCH = 1000;

// What a frame is as the bus carries it, for matching a received frame to the
// frame that was sent: 16 bytes, classic or FD.
struct FrameKey {
    uint64_t Head; // ID (11 or 29 bits) | Extended << 32 | FD << 33 | BRS << 34 | Length << 40
    uint64_t Data; // up to 8 bytes: the data, first in the low byte, those past Length 0;
                   // FD above 8 bytes: a 64-bit hash of the data
};
constexpr uint64_t KEY_FD = uint64_t{1} << 33;
constexpr uint64_t KEY_BRS = uint64_t{1} << 34;
inline bool operator==(const FrameKey &a, const FrameKey &b) {
    return a.Head == b.Head && a.Data == b.Data;
}
FrameKey frame_key(const CanFrame *frame);
// The key of a record of an FD run; a classic record's is its frame_key.
FrameKey fd_frame_key(const CanFdFrame *frame);
// The frame a key stands for in can-utils' text (can_text.h): "126#1235";
// 0 (and "") when the key holds a hash of the data (FD above 8 bytes).
int frame_key_text(const FrameKey &key, char *out, size_t size);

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
// Adds a batch about to be handed to the library, whose call begins at call_ns.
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
