// The delay and the latency of matched frames (latency.cpp): their
// histograms, and each frame's latency from its sender's transmit stamp.
#pragma once

#include <cstdint>

// Delays from the start of a frame's transmit call to its receive time:
// exact below 64 us, then 32 buckets an octave (3% wide).
constexpr uint32_t DELAY_BUCKETS = 64 + 40 * 32;
struct DelayHistogram {
    uint64_t Count;
    int64_t MinNs, MaxNs;
    uint64_t Buckets[DELAY_BUCKETS]; // by us, see delay_bucket
};
inline uint32_t delay_bucket(int64_t ns) {
    uint64_t us = static_cast<uint64_t>(ns < 0 ? 0 : ns) / 1000;
    if (us < 64)
        return static_cast<uint32_t>(us);
    int octave = 63 - __builtin_clzll(us); // 6 and up
    uint32_t sub = static_cast<uint32_t>((us >> (octave - 5)) & 31);
    uint32_t b = 64 + static_cast<uint32_t>(octave - 6) * 32 + sub;
    return b < DELAY_BUCKETS ? b : DELAY_BUCKETS - 1;
}
int64_t delay_bucket_ns(uint32_t bucket); // a bucket's middle, ns
// Adds one delay (below 0 counts as 0).
void add_delay(DelayHistogram *h, int64_t ns);
// The delay below which a share q (0..1) of the frames lie, ns.
int64_t delay_quantile(const DelayHistogram *h, double q);

// Latency (latency.cpp): each matched frame's receive stamp minus its
// transmit stamp as the library gives it (vci_stamps.h). The matcher holds
// the receive times of the frames of a block of STAMP_BLOCK (from the first
// of them), and when a frame falls outside it (or the receiver ends) reads
// the block's stamps in one call and takes their latencies together. What a
// receiver found of one sender.
constexpr uint32_t STAMP_BLOCK = 256;
struct StampBlock {
    int32_t Known;   // 1 once Stamps holds frames Begin .. Begin + STAMP_BLOCK - 1
    uint64_t Begin;
    int64_t Stamps[STAMP_BLOCK]; // 0: none
};
struct StampLatency {
    DelayHistogram Latency; // below 0 counts as 0 there, and in Negative here
    uint64_t Unstamped;     // matched frames the library gave no transmit stamp for
    uint64_t Negative;      // latencies below 0: a receive stamp before the transmit stamp
    int64_t LowestNs;       // the lowest latency, below 0 too
    // The frames held, not yet counted: frame HeldBegin + k when bit k of
    // Held is set, received at HeldAtNs[k]; HeldTop: the highest k held + 1.
    uint32_t HeldCount, HeldTop;
    uint64_t HeldBegin;
    uint64_t Held[STAMP_BLOCK / 64];
    int64_t HeldAtNs[STAMP_BLOCK];
    int64_t Stamps[STAMP_BLOCK]; // the held block's stamps, as read
};

// One matched frame, index of sender's stream, received at at_ns: held for
// its latency from the sender's transmit stamp (latency.cpp), taken when
// its block is read.
// The latencies of the frames held, now: their block's stamps read.
void flush_latency(int32_t dev_type, int32_t dev_idx, int sender, StampLatency *l);
inline void add_latency(int32_t dev_type, int32_t dev_idx, int sender, StampLatency *l,
                        uint64_t index, int64_t at_ns) {
    uint64_t k = index - l->HeldBegin;
    if (l->HeldCount != 0 &&
        (index < l->HeldBegin || k >= STAMP_BLOCK || (l->Held[k / 64] >> (k % 64) & 1)))
        flush_latency(dev_type, dev_idx, sender, l);
    if (l->HeldCount == 0) {
        l->HeldBegin = index;
        k = 0;
    }
    l->Held[k / 64] |= uint64_t{1} << (k % 64);
    l->HeldAtNs[k] = at_ns;
    ++l->HeldCount;
    if (k + 1 > l->HeldTop)
        l->HeldTop = static_cast<uint32_t>(k + 1);
}
// The transmit stamp of frame index of channel's stream, through the
// block; 0 when the library has none.
int64_t tx_stamp_of(int32_t dev_type, int32_t dev_idx, int channel, StampBlock *b,
                    uint64_t index);
// The clocks of the stamps of each of senders (a mask) into tx_clock[4], and
// of receiver's receive stamps into *rx_clock (all 0 when the library tells
// none).
void latency_clocks(int32_t senders, int receiver, int32_t *tx_clock, int32_t *rx_clock);
