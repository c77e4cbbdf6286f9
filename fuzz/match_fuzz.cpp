// Fuzz target: the matcher (driver/matching/match.cpp) on its own. The input chooses
// 1 to 4 senders' streams (in cycles of one batch per sender, as the tool
// sends them; short frames of few values, so they collide across senders,
// or long random ones), one receiver among the channels, the transmit type
// (the self-test types bring the receiver's own frames back) and, frame by
// frame, what the bus did: deliver, drop, dup, swap with the next, lose a
// burst, or slip in a foreign frame. The receiver's frames go through
// match_key and match_finish, and then:
//   - nothing crashes or reads out of bounds (ASan, UBSan);
//   - for each sender, frames matched + frames lost <= frames sent;
//   - a fault-free stream yields no fault at all: every frame matched (to
//     one of the senders whose streams hold it: the matcher does not know
//     the receiver's channel), none lost, duplicated, out of order or
//     foreign.
#include "match.h"
#include "vci_stamps.h"
#include "params.h"
#include "receiver.h"
#include "run_record.h"
#include "sent.h"
#include "series.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

// The matcher counts its faults into the series; the fuzzer has no use for it.
void rx_series_add_faults(RxSeries *, int64_t, uint64_t) {}
uint64_t TxSent[4];
// No library under the fuzzer: no channel has transmit stamps, so each
// frame's latency is counted as one without a stamp.
extern "C" int32_t VCI_ReadTxStamps(int32_t, int32_t, int32_t, uint64_t, uint32_t, int64_t *) {
    return 0;
}
extern "C" int32_t VCI_ReadStampClocks(int32_t, int32_t, int32_t, int32_t *, int32_t *) {
    return 0;
}

namespace {

struct Input {
    const uint8_t *p;
    size_t n;
    uint32_t byte() {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
    uint32_t word() { return byte() | byte() << 8 | byte() << 16 | byte() << 24; }
};

// A frame that obeys the frame rule: Length 1..8 data bytes, the ID's low
// byte their XOR, bits 8-10 Length - 1.
CanFrame rule_frame(uint32_t length, uint64_t data) {
    CanFrame f = {};
    f.Length = static_cast<uint8_t>(length);
    uint32_t x = 0;
    for (uint32_t i = 0; i < length; ++i) {
        f.Data[i] = static_cast<uint8_t>(data >> (8 * i));
        x ^= f.Data[i];
    }
    f.ID = x | (length - 1) << 8;
    return f;
}

// Ends the run with the broken invariant named.
void check(bool ok, const char *what, int sender, const SenderMatch &sm, uint64_t sent) {
    if (ok)
        return;
    fprintf(stderr,
            "match_fuzz: %s: sender %d sent %llu, matched %llu, lost %llu, duplicated %llu, out "
            "of order %llu\n",
            what, sender, static_cast<unsigned long long>(sent),
            static_cast<unsigned long long>(sm.Matched),
            static_cast<unsigned long long>(sm.Matched ? match_lost(&sm, sent) : 0),
            static_cast<unsigned long long>(sm.Duplicated),
            static_cast<unsigned long long>(sm.OutOfOrder));
    abort();
}

struct Sent {
    int sender;
    CanFrame frame;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    int senders = 1 + static_cast<int>(in.byte() % 4);
    int receiver = static_cast<int>(in.byte() % 4);
    TxType = static_cast<int32_t>(in.byte() % 5);
    bool self = TxType == 2 || TxType == 3;
    uint32_t frames = 1 + in.byte() % 40;
    uint32_t cycles = 1 + in.byte() % 8;
    uint32_t short_every = in.byte() % 4; // 0: all long; else 1 in k short
    uint32_t values = 1 + in.byte() % 4;  // short frames: this many data values
    bool faults = in.byte() & 1;
    ChMask = (1 << senders) - 1;
    if (receiver >= senders)
        ChMask |= 1 << receiver; // chosen, sending nothing
    TxFrames = static_cast<int32_t>(frames);
    if (!sent_log_open(frames))
        return 0;

    // The senders' streams, cycle by cycle.
    std::vector<Sent> order;
    for (int s = 0; s < 4; ++s)
        TxSent[s] = 0;
    uint64_t counter = 0;
    for (uint32_t c = 0; c < cycles; ++c) {
        for (int s = 0; s < 4; ++s) {
            if (!(ChMask & (1 << s)) || s >= senders)
                continue;
            std::vector<CanFrame> batch;
            for (uint32_t k = 0; k < frames; ++k) {
                ++counter;
                bool is_short = short_every != 0 && in.byte() % short_every == 0;
                batch.push_back(is_short ? rule_frame(1, in.byte() % values)
                                         : rule_frame(8, counter * 0x9E3779B97F4A7C15ull ^
                                                             (static_cast<uint64_t>(s) << 60)));
            }
            sent_log_add_batch(s, c, batch.data(), frames, 1);
            TxSent[s] += frames;
            for (const CanFrame &f : batch)
                order.push_back({s, f});
        }
    }

    // What the receiver hears: every other sender's frames, its own too
    // with the self-test types; with faults, what the bus made of them.
    std::vector<CanFrame> got;
    std::vector<CanFrame> heard;
    for (const Sent &x : order)
        if (x.sender != receiver || self)
            heard.push_back(x.frame);
    for (size_t i = 0; i < heard.size(); ++i) {
        uint32_t op = faults ? in.byte() % 16 : 0;
        switch (op) {
        case 1: // drop
            break;
        case 2: // dup
            got.push_back(heard[i]);
            got.push_back(heard[i]);
            break;
        case 3: // swap with the next
            if (i + 1 < heard.size()) {
                got.push_back(heard[i + 1]);
                got.push_back(heard[i]);
                ++i;
            } else {
                got.push_back(heard[i]);
            }
            break;
        case 4: // a burst lost
            i += in.byte() % 64;
            break;
        case 5: // a foreign frame first
            got.push_back(rule_frame(8, 0xF0F0F0F000000000ull | in.word()));
            got.push_back(heard[i]);
            break;
        default:
            got.push_back(heard[i]);
            break;
        }
    }

    auto found = std::make_unique<RxFindings>();
    found->Series.SlotNs = SERIES_SLOT_NS;
    // The senders it can hear, as the tool's receiver knows them.
    found->Match.Setup = match_setup_of_run(receiver);
    int64_t now = 1000;
    for (const CanFrame &f : got) {
        match_key(found.get(), frame_key(&f), now, now);
        now += 1000;
    }
    match_finish(found.get());

    const RxMatch &m = found->Match;
    uint64_t matched = 0;
    for (int s = 0; s < 4; ++s) {
        const SenderMatch &sm = m.From[s];
        uint64_t sent = TxSent[s];
        uint64_t lost = sm.Matched != 0 ? match_lost(&sm, sent) : 0;
        check(sm.Matched + lost <= sent, "matched + lost above sent", s, sm, sent);
        if (!faults)
            check(sm.Duplicated == 0 && sm.OutOfOrder == 0 && lost == 0,
                  "faults found in a fault-free stream", s, sm, sent);
        matched += sm.Matched;
    }
    // The matcher does not know the receiver's channel: where streams are
    // alike, a frame may go to either sender, but every frame goes to one.
    if (!faults && matched + m.Foreign != got.size()) {
        fprintf(stderr, "match_fuzz: %zu frames received, %llu matched\n", got.size(),
                static_cast<unsigned long long>(matched));
        abort();
    }
    if (!faults && m.Foreign != 0) {
        fprintf(stderr, "match_fuzz: %llu foreign frames in a fault-free stream\n",
                static_cast<unsigned long long>(m.Foreign));
        abort();
    }
    sent_log_close();
    return 0;
}
