// The transmit stamps a backend keeps of each channel's stream (vci_stamps.h):
// the last CAN_TX_STAMPS_KEPT frames' stamps, by frame number.
//
// Memory: 8 bytes a slot, 1 MB a channel, from calloc: fresh pages that
// become resident only as the stream writes them. A slot is one word: the
// frame's round of the ring in the top 16 bits (1 to 65535, 0: empty) and
// its stamp in the low 48, in ns from the ring's base less 2^46 (some 19
// hours either way of the moment the channel started).
//
// Threads: one writer at a time (the backend's own lock says which), readers
// on any thread without a lock: each slot is written and read whole, through
// std::atomic_ref (release, acquire). A slot not written reads as 0: not
// known. The writer also keeps the frame number past the highest it has
// written (head_, atomic, stored after the slot): a reader takes no slot at
// or past it, so it neither spends a load on a frame not sent yet nor pulls
// in a line the writer is about to write (which would cost the writer that
// line back, once a reader's call, on the sending thread).
#pragma once

#include "vci_stamps.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace canlib {

class TxStampRing {
  public:
    TxStampRing() = default;
    TxStampRing(const TxStampRing &) = delete;
    TxStampRing &operator=(const TxStampRing &) = delete;
    ~TxStampRing() { free(slot_); }
    // The slots, zeroed, taken when the channel starts (base_ns: then); false
    // when the memory cannot be had (the channel then keeps no stamps).
    bool allocate(int64_t base_ns) {
        if (slot_ != nullptr)
            return true;
        slot_ = static_cast<uint64_t *>(calloc(CAN_TX_STAMPS_KEPT, sizeof(uint64_t)));
        base_ns_ = base_ns - BIAS;
        return slot_ != nullptr;
    }
    bool ready() const { return slot_ != nullptr; }
    // Called by the one writer; a stamp out of the slot's reach is not kept.
    void put(uint64_t frame, int64_t ns) {
        if (slot_ == nullptr || ns - base_ns_ < 0 || ns - base_ns_ > MASK)
            return;
        if ((frame >> SHIFT) != lap_) {
            lap_ = frame >> SHIFT;
            lap_word_ = round_of(frame) << 48;
        }
        uint64_t word = lap_word_ | static_cast<uint64_t>(ns - base_ns_);
        std::atomic_ref<uint64_t>(slot_[frame & (CAN_TX_STAMPS_KEPT - 1)])
            .store(word, std::memory_order_release);
        if (frame >= head_plain_) {
            head_plain_ = frame + 1;
            head_.store(frame + 1, std::memory_order_release);
        }
    }
    // Frame's stamp, 0 when not known.
    int64_t get(uint64_t frame) const {
        if (slot_ == nullptr)
            return 0;
        uint64_t word = std::atomic_ref<uint64_t>(slot_[frame & (CAN_TX_STAMPS_KEPT - 1)])
                            .load(std::memory_order_acquire);
        if (word >> 48 != round_of(frame))
            return 0;
        return base_ns_ + static_cast<int64_t>(word & MASK);
    }
    // Frames first .. first + count - 1 into out (0 for one not known, and
    // for every one past the writer's head); returns those known.
    uint32_t read(uint64_t first, uint32_t count, int64_t *out) const {
        uint64_t head = head_.load(std::memory_order_acquire);
        uint32_t written = slot_ == nullptr || head <= first ? 0
                           : head - first < count       ? static_cast<uint32_t>(head - first)
                                                        : count;
        uint32_t known = 0;
        for (uint32_t i = 0; i < written; ++i) {
            out[i] = get(first + i);
            known += out[i] != 0 ? 1 : 0;
        }
        for (uint32_t i = written; i < count; ++i)
            out[i] = 0;
        return known;
    }

  private:
    static constexpr int64_t BIAS = int64_t{1} << 46;
    static constexpr int64_t MASK = (int64_t{1} << 48) - 1;
    static_assert((CAN_TX_STAMPS_KEPT & (CAN_TX_STAMPS_KEPT - 1)) == 0, "a power of two");
    static constexpr int SHIFT = __builtin_ctz(CAN_TX_STAMPS_KEPT);
    // 1 to 65535: never 0, an empty slot's.
    static uint64_t round_of(uint64_t frame) { return (frame >> SHIFT) % 0xFFFF + 1; }
    uint64_t *slot_ = nullptr;
    int64_t base_ns_ = 0;
    // The frame past the highest written: the writer's own copy, and the
    // one readers load (its own line, apart from the writer's other fields).
    uint64_t head_plain_ = 0;
    // The writer's round of the ring, and its slots' top 16 bits.
    uint64_t lap_ = ~uint64_t{0};
    uint64_t lap_word_ = 0;
    alignas(64) std::atomic<uint64_t> head_{0};
};

} // namespace canlib
