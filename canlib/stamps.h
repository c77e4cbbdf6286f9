// The transmit stamps a backend keeps of each channel's stream (vci_stamps.h):
// the last CAN_TX_STAMPS_KEPT frames' stamps, by frame number. TxStampRing
// keeps a stamp a frame; TxStampRuns one a run of frames that share it (the
// simulated card unpaced stamps every frame of a call with the call's time).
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
                           : head - first < count            ? static_cast<uint32_t>(head - first)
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

// The stamps as runs: frames first .. (the next run's first) - 1 share one
// stamp, 0 for none (a frame lost before it was stamped). A writer that
// stamps a call's frames alike writes a run a call, not a word a frame.
//
// Memory: a run is 16 bytes, CAN_TX_STAMPS_KEPT of them (2 MB a channel,
// calloc: resident as the runs are written), so the runs kept cover at least
// the last CAN_TX_STAMPS_KEPT frames however short the calls; frames before
// those read as unknown, as from TxStampRing.
//
// Threads: one writer at a time (the backend's lock), readers on any thread
// without a lock. The writer publishes run r in slot r % CAN_TX_STAMPS_KEPT
// (its word 0, its first frame, its word: stamp and r's round), then the
// count of runs, all seq_cst (once a run), then the frame past the last
// stamped (head_, release, once a frame; a reader that loads it, acquire,
// then sees at least the runs that hold the frames below it). A reader
// takes a slot only where the word it read before and after the first frame
// is the same and of r's round, so a slot written over meanwhile reads as
// gone, never as a mix of two runs.
class TxStampRuns {
  public:
    TxStampRuns() = default;
    TxStampRuns(const TxStampRuns &) = delete;
    TxStampRuns &operator=(const TxStampRuns &) = delete;
    ~TxStampRuns() { free(slot_); }
    // As TxStampRing::allocate.
    bool allocate(int64_t base_ns) {
        if (slot_ != nullptr)
            return true;
        slot_ = static_cast<Slot *>(calloc(CAN_TX_STAMPS_KEPT, sizeof(Slot)));
        base_ns_ = base_ns - BIAS;
        return slot_ != nullptr;
    }
    bool ready() const { return slot_ != nullptr; }
    // The bytes allocate takes.
    static constexpr uint64_t bytes() { return CAN_TX_STAMPS_KEPT * sizeof(Slot); }
    // Frame's stamp (called by the one writer, frames in rising order): the
    // run goes on where the frame follows it with the same stamp; a frame
    // past the one due leaves those between unstamped. A stamp out of reach
    // is kept as none.
    void put(uint64_t frame, int64_t ns) {
        if (slot_ == nullptr)
            return;
        int64_t since = ns - base_ns_;
        uint64_t rel = since < 0 || since > MASK ? 0 : static_cast<uint64_t>(since);
        if (frame != end_ || rel != run_rel_ || runs_plain_ == 0)
            begin(frame, rel);
        end_ = frame + 1;
        head_.store(end_, std::memory_order_release); // a plain store: one a frame
    }
    // As TxStampRing::read.
    uint32_t read(uint64_t first, uint32_t count, int64_t *out) const {
        for (uint32_t i = 0; i < count; ++i)
            out[i] = 0;
        if (slot_ == nullptr || count == 0)
            return 0;
        uint64_t head = head_.load(std::memory_order_acquire);
        uint64_t runs = runs_.load();
        uint64_t oldest = head > CAN_TX_STAMPS_KEPT ? head - CAN_TX_STAMPS_KEPT : 0;
        uint64_t from = first > oldest ? first : oldest;
        uint64_t to = first + count < head ? first + count : head;
        if (from >= to)
            return 0;
        // The first run that starts past from (the runs kept start in
        // rising order); a slot written over since the count was read holds
        // a run past the frames asked for. Frames before the first run kept
        // (the stream's first frames lost) have none.
        const uint64_t base = runs > CAN_TX_STAMPS_KEPT ? runs - CAN_TX_STAMPS_KEPT : 0;
        uint64_t lo = base, hi = runs;
        while (lo < hi) {
            uint64_t mid = lo + (hi - lo) / 2;
            Run r;
            if (!take(mid, r))
                return 0;
            if (r.first <= from)
                lo = mid + 1;
            else
                hi = mid;
        }
        Run run = {from, 0};
        if (lo > base && !take(lo - 1, run))
            return 0;
        uint32_t known = 0;
        for (uint64_t n = lo; from < to; ++n) {
            Run next = {to, 0};
            if (n < runs && !take(n, next))
                return known;
            uint64_t end = next.first < to ? next.first : to;
            for (; from < end; ++from)
                if (run.rel != 0) {
                    out[from - first] = base_ns_ + static_cast<int64_t>(run.rel);
                    ++known;
                }
            run = next;
        }
        return known;
    }

  private:
    static constexpr int64_t BIAS = int64_t{1} << 46;
    static constexpr int64_t MASK = (int64_t{1} << 48) - 1;
    static constexpr int SHIFT = __builtin_ctz(CAN_TX_STAMPS_KEPT);
    static uint64_t round_of(uint64_t run) { return (run >> SHIFT) % 0xFFFF + 1; }
    struct Slot {
        uint64_t word; // stamp in the low 48 bits, the run's round above; 0: being written
        uint64_t first;
    };
    // A slot's words are read and written whole, through std::atomic_ref.
    static uint64_t load(const uint64_t &w) {
        return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(w)).load();
    }
    static void store(uint64_t &w, uint64_t v) { std::atomic_ref<uint64_t>(w).store(v); }
    struct Run {
        uint64_t first, rel;
    };
    // Run r as its slot holds it; false when the slot holds another run.
    bool take(uint64_t r, Run &out) const {
        const Slot &s = slot_[r & (CAN_TX_STAMPS_KEPT - 1)];
        uint64_t before = load(s.word);
        out.first = load(s.first);
        uint64_t after = load(s.word);
        out.rel = before & MASK;
        return before == after && before >> 48 == round_of(r);
    }
    void begin(uint64_t frame, uint64_t rel) {
        if (frame != end_ && runs_plain_ != 0)
            publish(end_, 0); // the frames between: lost, unstamped
        publish(frame, rel);
        run_rel_ = rel;
    }
    void publish(uint64_t frame, uint64_t rel) {
        Slot &s = slot_[runs_plain_ & (CAN_TX_STAMPS_KEPT - 1)];
        store(s.word, 0);
        store(s.first, frame);
        store(s.word, round_of(runs_plain_) << 48 | rel);
        runs_.store(++runs_plain_);
    }
    Slot *slot_ = nullptr;
    int64_t base_ns_ = 0;
    // The writer's own: the frame past the last stamped, the runs written,
    // the last run's stamp.
    uint64_t end_ = 0;
    uint64_t runs_plain_ = 0;
    uint64_t run_rel_ = 0;
    alignas(64) std::atomic<uint64_t> runs_{0};
    std::atomic<uint64_t> head_{0};
};

} // namespace canlib
