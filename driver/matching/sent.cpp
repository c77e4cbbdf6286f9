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
// not grow with the length of the run. An FD frame's key is 16 bytes too: its
// head gains the FD and BRS bits, and above 8 data bytes the data word holds a
// 64-bit hash of them (XXH3, from Debian's libxxhash-dev, inlined), so an FD
// run costs no more memory than a classic one. Two different FD frames of one
// head give one key once in 2^64: a changed data byte that the frame rule let
// through would still be found, but for that.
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

#include "can_length.h"
#include "can_text.h"
#include "fd_frames.h"
#include "frames.h"
#include "memory.h"
#include "params.h"

#include <cstdlib>

#define XXH_INLINE_ALL
#include <xxhash.h>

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

// Head: the ID as the bus carries it (11 or 29 bits), Extended in bit 32,
// Length in bits 40-47; Data: the data bytes, those past Length as 0.
FrameKey frame_key(const CanFrame *frame) {
    FrameKey key;
    uint32_t ext = frame->Extended ? 1 : 0;
    uint32_t id = frame->ID & (ext ? 0x1FFFFFFFu : 0x7FFu);
    uint32_t length = frame->Length > 8 ? 8 : frame->Length;
    key.Head = id | static_cast<uint64_t>(ext) << 32 | static_cast<uint64_t>(length) << 40;
    key.Data = data_word(frame->Data, length);
    return key;
}

// Head as frame_key's, with FD in bit 33 and BRS in bit 34; ESI, the sender's
// error state, is not the frame's. Data: up to 8 bytes as frame_key's, above
// the XXH3 hash of the Length bytes.
FrameKey fd_frame_key(const CanFdFrame *frame) {
    if (frame->Kind != CAN_KIND_FD) {
        CanFrame classic;
        classic_from_fd_frame(&classic, frame);
        return frame_key(&classic);
    }
    FrameKey key;
    uint32_t ext = frame->Extended ? 1 : 0;
    uint32_t id = frame->ID & (ext ? 0x1FFFFFFFu : 0x7FFu);
    uint32_t length = frame->Length > 64 ? 64 : frame->Length;
    key.Head = id | static_cast<uint64_t>(ext) << 32 | KEY_FD |
               ((frame->Flags & CAN_FD_BRS) ? KEY_BRS : 0) | static_cast<uint64_t>(length) << 40;
    if (length > 8) {
        key.Data = XXH3_64bits(frame->Data, length);
        return key;
    }
    key.Data = data_word(frame->Data, length);
    return key;
}

int frame_key_text(const FrameKey &key, char *out, size_t size) {
    uint32_t length = static_cast<uint32_t>((key.Head >> 40) & 0xFF);
    int fd = (key.Head & KEY_FD) != 0;
    if (length > 8) {
        if (size > 0)
            out[0] = '\0';
        return 0;
    }
    uint8_t data[8];
    for (uint32_t i = 0; i < 8; ++i)
        data[i] = static_cast<uint8_t>(key.Data >> (8 * i));
    return can_text(out, size, static_cast<uint32_t>(key.Head & 0x1FFFFFFF),
                    ((key.Head >> 32) & 1) != 0, fd, (key.Head & KEY_BRS) ? CAN_FD_BRS : 0, 0,
                    data, length);
}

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

namespace {

FrameKey record_key(const CanFrame *frame) {
    return frame_key(frame);
}

FrameKey record_key(const CanFdFrame *frame) {
    return fd_frame_key(frame);
}

FrameKey record_key(const FrameKey *key) {
    return *key;
}

// A frame's bits on the wire, from its key (the head says all it takes).
void add_wire_bits(SentWire *wire, const FrameKey &key) {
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

template <typename Record>
void add_batch(int channel, uint64_t cycle, const Record *frames, uint32_t n, int64_t call_ns) {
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
        FrameKey key = record_key(&frames[k]);
        add_wire_bits(wire, key);
        // Release: a reader that sees a key of this batch sees Claimed too.
        log->Keys[2 * slot].store(key.Head, std::memory_order_release);
        log->Keys[2 * slot + 1].store(key.Data, std::memory_order_release);
        if (++slot == log->Slots)
            slot = 0;
    }
    log->Published.store(first + n, std::memory_order_release);
}

} // namespace

void sent_log_add_batch(int channel, uint64_t cycle, const CanFrame *frames, uint32_t n,
                        int64_t call_ns) {
    add_batch(channel, cycle, frames, n, call_ns);
}

void sent_log_add_batch(int channel, uint64_t cycle, const CanFdFrame *frames, uint32_t n,
                        int64_t call_ns) {
    add_batch(channel, cycle, frames, n, call_ns);
}

void sent_log_add_keys(int channel, uint64_t cycle, const FrameKey *keys, uint32_t n,
                       int64_t call_ns) {
    add_batch(channel, cycle, keys, n, call_ns);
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
