// Latency, stamp to stamp: a matched frame's receive stamp (the library's
// time of the frame, as the matching has it) minus the transmit stamp the
// library gives for the frame's place in its sender's stream (vci_stamps.h).
// Where the delay (match.cpp) runs from the start of the transmit call and
// so holds the batch's wait in the queues, this is the frame's own way from
// the sender's controller (or the kernel's hand-over to it) to the
// receiver's.
//
// The matcher hands each frame it takes here with its place in the stream
// (add_latency), and what that costs a frame is a store: the receive times
// of a block of STAMP_BLOCK frames of a sender are held, and their stamps
// read in one library call when a frame falls outside the block (the next
// block, a frame late or a burst lost) or the receiver ends. Held until
// then, a frame's stamp has had the time to come even where the kernel gives
// it after the frame was received. A stamp still missing is asked once more
// (a second call for the block); one the library still lacks then never came
// or fell out of what it keeps: counted, never guessed.
#include "latency.h"

#include "params.h"
#include "vci_stamps.h"

#include <cstdint>

int64_t tx_stamp_of(int32_t dev_type, int32_t dev_idx, int channel, StampBlock *b,
                    uint64_t index) {
    if (!b->Known || index < b->Begin || index - b->Begin >= STAMP_BLOCK ||
        b->Stamps[index - b->Begin] == 0) {
        VCI_ReadTxStamps(dev_type, dev_idx, channel, index, STAMP_BLOCK, b->Stamps);
        b->Begin = index;
        b->Known = 1;
    }
    return b->Stamps[index - b->Begin];
}

void flush_latency(int32_t dev_type, int32_t dev_idx, int sender, StampLatency *l) {
    if (l->HeldCount == 0)
        return;
    const uint32_t top = l->HeldTop;
    VCI_ReadTxStamps(dev_type, dev_idx, sender, l->HeldBegin, top, l->Stamps);
    // The block's figures gathered here, and put into the record once.
    DelayHistogram *h = &l->Latency;
    int64_t lowest = h->Count != 0 ? l->LowestNs : INT64_MAX;
    int64_t low = h->Count != 0 ? h->MinNs : INT64_MAX;
    int64_t high = h->Count != 0 ? h->MaxNs : 0;
    uint64_t counted = 0, unstamped = 0, negative = 0;
    int asked_again = 0;
    for (uint32_t w = 0; w < STAMP_BLOCK / 64; ++w) {
        for (uint64_t bits = l->Held[w]; bits != 0; bits &= bits - 1) {
            uint32_t k = w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
            int64_t tx = l->Stamps[k];
            if (tx == 0 && !asked_again) {
                // Not there yet: the rest of the block asked once more.
                asked_again = 1;
                VCI_ReadTxStamps(dev_type, dev_idx, sender, l->HeldBegin + k,
                                 top - k, &l->Stamps[k]);
                tx = l->Stamps[k];
            }
            if (tx == 0) {
                ++unstamped;
                continue;
            }
            int64_t ns = l->HeldAtNs[k] - tx;
            lowest = ns < lowest ? ns : lowest;
            if (ns < 0) {
                ++negative;
                ns = 0; // in the histogram as 0
            }
            low = ns < low ? ns : low;
            high = ns > high ? ns : high;
            ++h->Buckets[delay_bucket(ns)];
            ++counted;
        }
        l->Held[w] = 0;
    }
    if (counted != 0) {
        h->Count += counted;
        h->MinNs = low;
        h->MaxNs = high;
        l->LowestNs = lowest;
    }
    l->Unstamped += unstamped;
    l->Negative += negative;
    l->HeldCount = 0;
    l->HeldTop = 0;
}

void latency_clocks(int32_t senders, int receiver, int32_t *tx_clock, int32_t *rx_clock) {
    *rx_clock = 0;
    int32_t rx = 0, unused = 0;
    for (int s = 0; s < 4; ++s) {
        tx_clock[s] = 0;
        if (channel_chosen(senders, s) &&
            VCI_ReadStampClocks(DevType, DevIdx, s, &tx_clock[s], &unused) == 0)
            tx_clock[s] = 0;
    }
    if (receiver >= 0 && VCI_ReadStampClocks(DevType, DevIdx, receiver, &unused, &rx))
        *rx_clock = rx;
}

// Exact to the us below 64 us; above, 32 buckets an octave.
void add_delay(DelayHistogram *h, int64_t ns) {
    if (ns < 0)
        ns = 0;
    if (h->Count == 0 || ns < h->MinNs)
        h->MinNs = ns;
    if (h->Count == 0 || ns > h->MaxNs)
        h->MaxNs = ns;
    ++h->Count;
    ++h->Buckets[delay_bucket(ns)];
}

int64_t delay_bucket_ns(uint32_t bucket) {
    if (bucket < 64)
        return static_cast<int64_t>(bucket) * 1000 + 500;
    uint32_t octave = (bucket - 64) / 32 + 6;
    uint64_t sub = (bucket - 64) % 32;
    uint64_t low = (uint64_t{32} + sub) << (octave - 5);
    uint64_t width = uint64_t{1} << (octave - 5);
    return static_cast<int64_t>((low * 2 + width) * 500);
}

int64_t delay_quantile(const DelayHistogram *h, double q) {
    if (h->Count == 0)
        return 0;
    uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(h->Count - 1));
    uint64_t seen = 0;
    for (uint32_t b = 0; b < DELAY_BUCKETS; ++b) {
        seen += h->Buckets[b];
        if (seen > rank) {
            int64_t v = delay_bucket_ns(b);
            return v < h->MinNs ? h->MinNs : v > h->MaxNs ? h->MaxNs : v;
        }
    }
    return h->MaxNs;
}
