// The transmit stamps a backend keeps of each channel's stream (vci_stamps.h):
// the last CAN_TX_STAMPS_KEPT frames' stamps, by frame number.
//
// Memory: 16 bytes a slot, 2 MB a channel, from calloc: fresh pages that
// become resident only as the stream writes them.
//
// Threads: one writer at a time (the backend's own lock says which), readers
// on any thread without a lock. Each slot is a small seqlock of two words,
// only ever touched through std::atomic_ref:
// the writer clears the tag, stores the stamp with release, then the tag
// (the frame + 1) with release; a reader that loads the tag, then the stamp
// with acquire, then the tag again and finds it unchanged read the stamp of
// that frame (a stamp stored by a later writer would have shown it the
// cleared tag). A slot not written reads as 0: not known.
#pragma once

#include "vci_stamps.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace canlib {

class TxStampRing {
  public:
    // The slots, zeroed, taken when the channel starts; false when the memory
    // cannot be had (the channel then keeps no stamps).
    TxStampRing() = default;
    TxStampRing(const TxStampRing &) = delete;
    TxStampRing &operator=(const TxStampRing &) = delete;
    ~TxStampRing() {
        free(tag_);
        free(ns_);
    }
    bool allocate() {
        if (tag_ != nullptr)
            return true;
        tag_ = static_cast<uint64_t *>(calloc(CAN_TX_STAMPS_KEPT, sizeof(uint64_t)));
        ns_ = static_cast<int64_t *>(calloc(CAN_TX_STAMPS_KEPT, sizeof(int64_t)));
        if (tag_ == nullptr || ns_ == nullptr) {
            free(tag_);
            free(ns_);
            tag_ = nullptr;
            ns_ = nullptr;
            return false;
        }
        return true;
    }
    bool ready() const { return tag_ != nullptr; }
    // Called by the one writer.
    void put(uint64_t frame, int64_t ns) {
        if (tag_ == nullptr)
            return;
        uint32_t slot = static_cast<uint32_t>(frame & (CAN_TX_STAMPS_KEPT - 1));
        std::atomic_ref<uint64_t> tag(tag_[slot]);
        tag.store(0, std::memory_order_relaxed);
        std::atomic_ref<int64_t>(ns_[slot]).store(ns, std::memory_order_release);
        tag.store(frame + 1, std::memory_order_release);
    }
    // Frame's stamp, 0 when not known.
    int64_t get(uint64_t frame) const {
        if (tag_ == nullptr)
            return 0;
        uint32_t slot = static_cast<uint32_t>(frame & (CAN_TX_STAMPS_KEPT - 1));
        std::atomic_ref<uint64_t> tag(tag_[slot]);
        uint64_t was = tag.load(std::memory_order_acquire);
        if (was != frame + 1)
            return 0;
        int64_t ns = std::atomic_ref<int64_t>(ns_[slot]).load(std::memory_order_acquire);
        return tag.load(std::memory_order_relaxed) == was ? ns : 0;
    }
    // Frames first .. first + count - 1 into out; returns those known.
    uint32_t read(uint64_t first, uint32_t count, int64_t *out) const {
        uint32_t known = 0;
        for (uint32_t i = 0; i < count; ++i) {
            out[i] = get(first + i);
            known += out[i] != 0 ? 1 : 0;
        }
        return known;
    }

  private:
    uint64_t *tag_ = nullptr; // frame + 1, 0: empty
    int64_t *ns_ = nullptr;
};

} // namespace canlib
