// Latency, stamp to stamp: a matched frame's receive stamp (the library's
// time of the frame, as the matching has it) minus the transmit stamp the
// library gives for the frame's place in its sender's stream (vci_stamps.h).
// Where the delay (match.cpp) runs from the start of the transmit call and
// so holds the batch's wait in the queues, this is the frame's own way from
// the sender's controller (or the kernel's hand-over to it) to the
// receiver's.
//
// A receiver reads a sender's stamps STAMP_BLOCK at a time, from the frame
// it needs on, into its own record: one library call for a block of frames
// received in order, and one more for a frame whose stamp was not yet there
// when its block was read. A stamp the library still lacks then never came
// (the library has it before the frame can be received: it is taken before
// the frame goes on the wire) or fell out of what it keeps: counted, never
// guessed.
#include "match.h"

#include "params.h"
#include "vci_stamps.h"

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

void add_latency(const MatchSetup *setup, int sender, StampLatency *l, uint64_t index,
                 int64_t at_ns) {
    int64_t tx = tx_stamp_of(setup->DevType, setup->DevIdx, sender, &l->Block, index);
    if (tx == 0) {
        ++l->Unstamped;
        return;
    }
    int64_t ns = at_ns - tx;
    if (l->Latency.Count == 0 || ns < l->LowestNs)
        l->LowestNs = ns;
    if (ns < 0)
        ++l->Negative;
    add_delay(&l->Latency, ns);
}

void latency_setup(MatchSetup *setup, int receiver) {
    setup->DevType = DevType;
    setup->DevIdx = DevIdx;
    setup->RxClock = 0;
    int32_t rx = 0, unused = 0;
    for (int s = 0; s < 4; ++s) {
        setup->TxClock[s] = 0;
        if ((setup->Senders & (1 << s)) &&
            VCI_ReadStampClocks(DevType, DevIdx, s, &setup->TxClock[s], &unused) == 0)
            setup->TxClock[s] = 0;
    }
    if (receiver >= 0 && VCI_ReadStampClocks(DevType, DevIdx, receiver, &unused, &rx))
        setup->RxClock = rx;
}
