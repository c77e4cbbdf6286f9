// The far side's frames as the receivers take them (peer.h): a host places
// its echoes and its own pings back in their streams and judges each against
// the frame of its index; the device under test checks each ping's pattern,
// follows the host's counter and sends the batch back as echoes.
#include "peer.h"

#include "fd_mode.h"
#include "monotonic.h"
#include "params.h"
#include "peer_frames.h"
#include "run_record.h"
#include "vci_stamps.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

using namespace far_side;

namespace {

// An echo the library did not take at once is offered again this often.
constexpr int32_t PEER_RESEND_TRIES = 200;

// Own frames back to a host (self-test types), by frame index: when each
// ping was on the wire. Channel c's receiver alone uses row c.
constexpr uint64_t OWN_RING = 4096;
struct OwnTime {
    uint64_t Index;
    int64_t AtNs; // 0: none
};
OwnTime own_times[4][OWN_RING];

RecordKind peer_kind;

int channel_of(const RxFindings *found) {
    for (int c = 0; c < 4; ++c)
        if (found == &RxContexts[c].Found)
            return c;
    return 0;
}

// Adds a round trip that ended at now to the series.
void add_to_series(RoundTripSeries *s, int64_t now, int64_t ns) {
    int64_t start = TrafficStartNs.load(std::memory_order_relaxed);
    if (start == 0 || now < start)
        return;
    if (s->SlotNs == 0)
        s->SlotNs = SERIES_SLOT_NS;
    uint64_t slot = static_cast<uint64_t>(now - start) / static_cast<uint64_t>(s->SlotNs);
    while (slot >= SERIES_SLOTS) {
        for (uint32_t i = 0; i < SERIES_SLOTS / 2; ++i) {
            s->Count[i] = s->Count[2 * i] + s->Count[2 * i + 1];
            s->SumNs[i] = s->SumNs[2 * i] + s->SumNs[2 * i + 1];
            s->MaxNs[i] = s->MaxNs[2 * i] > s->MaxNs[2 * i + 1] ? s->MaxNs[2 * i] : s->MaxNs[2 * i + 1];
        }
        for (uint32_t i = SERIES_SLOTS / 2; i < SERIES_SLOTS; ++i)
            s->Count[i] = s->SumNs[i] = s->MaxNs[i] = 0;
        s->SlotNs *= 2;
        s->Used = (s->Used + 1) / 2;
        slot /= 2;
    }
    if (slot >= s->Used)
        s->Used = static_cast<uint32_t>(slot + 1);
    ++s->Count[slot];
    s->SumNs[slot] += ns;
    if (ns > s->MaxNs[slot])
        s->MaxNs[slot] = ns;
}

enum HostFrame { HOST_FOREIGN, HOST_OWN, HOST_ECHO };

// Host under a self-test type: a frame of neither ID is the own ping or the
// echo whose ID differs from its own in fewer bits (a ping of frame k + 1
// has the bytes of frame k's echo); when the IDs do not tell, the one whose
// place its bytes put nearer to where that stream is.
bool nearer_own(int c, const CanFdFrame *f) {
    uint32_t id = f->ID & id_mask();
    int to_ping = __builtin_popcount(id ^ RunPeer.Ping);
    int to_pong = __builtin_popcount(id ^ RunPeer.Pong);
    if (to_ping != to_pong)
        return to_ping < to_pong;
    const PingSequence *s = &PeerFound[c].Pings;
    const PingSequence *e = &PeerFound[c].EchoSeq;
    uint64_t p = ping_sequence_index(s, counter_vote(f, 0));
    uint64_t q = ping_sequence_index(e, counter_vote(f, 1));
    uint64_t dp = p > s->Next ? p - s->Next : s->Next - p;
    uint64_t de = q > e->Next ? q - e->Next : e->Next - q;
    return dp < de;
}

// What a frame the host got is: its own ping back (self-test types only),
// an echo, or neither (foreign: another node's, or a ping under a type that
// does not bring the host's own back).
HostFrame host_frame_kind(int c, SeqFrame *f) {
    const CanFdFrame *frame = &f->Frame;
    bool ext = (frame->Extended != 0) == (RunPeer.Extended != 0);
    uint32_t id = frame->ID & id_mask();
    if (ext && id == RunPeer.Ping)
        return self_test() && fits(f, 0, true) ? HOST_OWN : HOST_FOREIGN;
    if (ext && id == RunPeer.Pong)
        return fits(f, 1, true) ? HOST_ECHO : HOST_FOREIGN;
    bool own_first = self_test() && nearer_own(c, frame);
    if (own_first && fits(f, 0, false))
        return HOST_OWN;
    if (fits(f, 1, false))
        return HOST_ECHO;
    if (self_test() && !own_first && fits(f, 0, false))
        return HOST_OWN;
    return HOST_FOREIGN;
}

void foreign(PeerFindings *pf, const CanFdFrame *f) {
    if (pf->Foreign++ == 0)
        pf->ForeignFrame = *f;
}

// Host: an own ping back (self-test types), placed in the channel's stream of
// pings, judged against the frame of its index, and its time on the wire
// noted for the round trip.
void own_placed(int c, PeerFindings *pf, const SeqFrame &d) {
    if (d.Index == SEQ_NOWHERE) {
        foreign(pf, &d.Frame);
        return;
    }
    CanFdFrame want;
    host_frame(d.Index, &want);
    bool wrong = d.ByPlace || !same_frame(&d.Frame, &want);
    if (wrong && pf->OwnWrong++ == 0) {
        pf->OwnWrongIndex = d.Index;
        pf->OwnWrongFrame = d.Frame;
        pf->OwnWrongByPlace = d.ByPlace;
    }
    ++pf->Own;
    if (!wrong) {
        OwnTime &o = own_times[c][d.Index % OWN_RING];
        o.Index = d.Index;
        o.AtNs = d.AtNs;
    }
}

// Host: an echo placed in the stream of echoes, judged against the echo of
// its index, handed to the matcher as its ping (a wrong one too: it answers
// that ping, which is not lost), and its round trip noted. 1 when it was no
// echo of the run after all (foreign).
uint64_t echo_placed(int c, RxFindings *found, PeerFindings *pf, const SeqFrame &d, int64_t now) {
    if (d.Index == SEQ_NOWHERE) {
        foreign(pf, &d.Frame);
        return 1;
    }
    CanFdFrame want, ping;
    host_frame(d.Index, &ping);
    echo_of(&ping, &want);
    bool wrong = d.ByPlace || !same_frame(&d.Frame, &want);
    if (wrong && pf->Wrong++ == 0) {
        pf->WrongIndex = d.Index;
        pf->WrongFrame = d.Frame;
        pf->WrongByPlace = d.ByPlace;
    }
    match_key(found, key_for(&ping, d.Index), d.AtNs, now);
    if (wrong)
        return 0;
    if (!pf->PingClockAsked) {
        int32_t rx = 0;
        pf->PingClockAsked = 1;
        if (!VCI_ReadStampClocks(DevType, DevIdx, c, &pf->PingClock, &rx))
            pf->PingClock = CAN_CLOCK_NONE;
    }
    int64_t ping_ns = 0;
    if (pf->PingClock != CAN_CLOCK_NONE)
        ping_ns = tx_stamp_of(DevType, DevIdx, c, &pf->PingStamps, d.Index);
    const OwnTime &o = own_times[c][d.Index % OWN_RING];
    uint64_t *from = &pf->FromStamp;
    if (ping_ns == 0 && o.AtNs != 0 && o.Index == d.Index) {
        ping_ns = o.AtNs;
        from = &pf->FromOwn;
    }
    uint64_t per_cycle = static_cast<uint32_t>(TxFrames);
    if (ping_ns == 0 && per_cycle != 0) {
        ping_ns = sent_log_cycle_ns(c, d.Index / per_cycle);
        from = &pf->FromCall;
    }
    if (ping_ns != 0) {
        ++*from;
        add_delay(&pf->RoundTrip, d.AtNs - ping_ns);
        add_to_series(&pf->Series, d.AtNs, d.AtNs - ping_ns > 0 ? d.AtNs - ping_ns : 0);
    }
    return 0;
}

void start_at_zero(PingSequence *s) {
    if (!s->Started) { // the host's streams start at frame 0
        s->Started = 1;
        s->Base = s->Next = 0;
    }
}

// Host: each frame taken. Own frames (self-test types) are placed and judged
// as pings, echoes as echoes; any other frame is foreign.
void host_match(RxFindings *found, const void *records, uint32_t n, int64_t now) {
    int c = channel_of(found);
    PeerFindings *pf = &PeerFound[c];
    uint64_t echoes = pf->Echoes.load(std::memory_order_relaxed);
    start_at_zero(&pf->Pings);
    start_at_zero(&pf->EchoSeq);
    // Every frame that came was sent before it: its index is below this.
    uint64_t limit = host_offered[c].load(std::memory_order_acquire);
    for (uint32_t k = 0; k < n; ++k) {
        SeqFrame f = {};
        record_at(records, k, &f.Frame);
        f.AtNs = received_ns(f.Frame.TimeFlag, f.Frame.TimeStamp, now);
        f.Limit = limit;
        uint32_t data = frame_data_phase_bits(&f.Frame);
        rx_series_add_frame(&found->Series, f.AtNs, frame_bits_unstuffed(&f.Frame) - data, data,
                            frame_load_bits(&f.Frame));
        SeqFrame out[3];
        switch (host_frame_kind(c, &f)) {
        case HOST_FOREIGN:
            foreign(pf, &f.Frame);
            break;
        case HOST_OWN:
            for (uint32_t i = 0, m = ping_sequence_offer(&pf->Pings, f, out); i < m; ++i)
                own_placed(c, pf, out[i]);
            break;
        case HOST_ECHO:
            ++echoes;
            for (uint32_t i = 0, m = ping_sequence_offer(&pf->EchoSeq, f, out); i < m; ++i)
                echoes -= echo_placed(c, found, pf, out[i], now);
            break;
        }
    }
    bool moved = echoes != pf->Echoes.load(std::memory_order_relaxed);
    pf->Echoes.store(echoes, std::memory_order_relaxed);
    if (moved)
        ring_echo_bell();
}

// Echo: checks each frame's pattern and sends the batch back.
void echo_batch(int c, const void *records, uint32_t n) {
    static CanFdFrame out_fd[4][RX_BATCH]; // channel c's receiver alone uses row c
    static CanFrame out_classic[4][RX_BATCH];
    void *out = RunFd.On ? static_cast<void *>(out_fd[c]) : static_cast<void *>(out_classic[c]);
    PeerFindings *pf = &PeerFound[c];
    uint64_t echoed = pf->Echoes.load(std::memory_order_relaxed);
    for (uint32_t k = 0; k < n; ++k) {
        CanFdFrame f, e;
        record_at(records, k, &f);
        bool broke = !is_ping(&f) || f.Length != RunPeer.Length;
        uint32_t length = f.Length > 64 ? 64 : f.Length;
        for (uint32_t i = 1; i < length && !broke; ++i)
            broke = f.Data[i] != static_cast<uint8_t>(f.Data[0] + i);
        if (broke && pf->Wrong++ == 0) {
            pf->WrongIndex = echoed + k;
            pf->WrongFrame = f;
        }
        // Its place in the host's stream, by the counter as far as its bytes
        // tell it (one without bytes takes the place due).
        SeqFrame sf = {};
        sf.Frame = f;
        sf.Limit = UINT64_MAX;
        SeqFrame placed[3];
        if (fits(&sf, 0, is_ping(&f)))
            ping_sequence_offer(&pf->Pings, sf, placed);
        echo_of(&f, &e);
        record_put(out, k, &e);
    }
    const RecordKind *kind = &peer_kind;
    uint32_t done = 0;
    for (int tries = 0; done < n && tries < PEER_RESEND_TRIES; ++tries) {
        const char *at = static_cast<const char *>(out) + done * kind->Size;
        done += kind->Transmit(c, at, n - done);
        if (done < n) {
            timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
    pf->NotSent += n - done;
    pf->Echoes.store(echoed + n, std::memory_order_relaxed);
}

void echo_match(RxFindings *found, const void *records, uint32_t n, int64_t now) {
    rx_series_add(&found->Series, now, static_cast<int32_t>(n));
    add_batch_load(&peer_kind, &found->Series, records, n, now);
    echo_batch(channel_of(found), records, n);
}

// Echoes and pings are not the tool's self-checking frames: the matching (host)
// and the pattern (echo) judge them.
uint32_t none_bad(const void *, uint32_t n) {
    return n;
}

} // namespace

const RecordKind *peer_records(const RecordKind *base) {
    if (peer_kind.Size == 0 || peer_kind.Transmit != base->Transmit) {
        peer_kind = *base;
        peer_kind.FirstBad = none_bad;
        peer_kind.Match = RunPeer.Mode == PEER_ECHO ? echo_match : host_match;
        if (RunPeer.Mode == PEER_HOST) {
            peer_kind.Generate = peer_generate;
            peer_kind.AddSent = peer_add_sent;
        }
    }
    return &peer_kind;
}

void peer_probe_took(const void *record, int32_t n) {
    if (RunPeer.Mode == PEER_ECHO && n > 0)
        echo_batch(0, record, static_cast<uint32_t>(n));
}

int peer_receiver_done(int c) {
    if (RunPeer.Mode == PEER_NONE)
        return 0;
    PeerFindings *pf = &PeerFound[c];
    const PingSequence *p = &pf->Pings;
    SeqFrame out[2];
    if (RunPeer.Mode == PEER_ECHO) {
        ping_sequence_flush(&pf->Pings, out);
        ping_sequence_finish(&pf->Pings, 0);
        return pf->Wrong != 0 || p->Lost != 0 || p->Duplicated != 0 || p->OutOfOrder != 0 ||
               pf->NotSent != 0;
    }
    uint64_t echoes = pf->Echoes.load(std::memory_order_relaxed);
    for (uint32_t i = 0, m = ping_sequence_flush(&pf->EchoSeq, out); i < m; ++i)
        echoes -= echo_placed(c, &RxContexts[c].Found, pf, out[i], monotonic_ns());
    pf->Echoes.store(echoes, std::memory_order_relaxed);
    for (uint32_t i = 0, m = ping_sequence_flush(&pf->Pings, out); i < m; ++i)
        own_placed(c, pf, out[i]);
    // The traffic ended before the receiver was told to stop: what the
    // channel sent is final, and the stop's order makes it seen here.
    uint64_t sent = TestShown.Sent[c].load(std::memory_order_relaxed);
    const PingSequence *e = &pf->EchoSeq;
    ping_sequence_finish(&pf->EchoSeq, sent);
    bool faults = pf->Wrong != 0 || pf->Foreign != 0 || e->Lost != 0 || e->Duplicated != 0 ||
                  e->OutOfOrder != 0;
    if (self_test()) {
        ping_sequence_finish(&pf->Pings, sent);
        faults = faults || pf->OwnWrong != 0 || p->Lost != 0 || p->Duplicated != 0 ||
                 p->OutOfOrder != 0;
    }
    return faults;
}

namespace {

struct EchoBell {
    std::mutex Lock;
    std::condition_variable Rung;
    uint64_t Rings = 0;
};
EchoBell echo_bell;

} // namespace

namespace far_side {

void ring_echo_bell() {
    {
        std::lock_guard<std::mutex> hold(echo_bell.Lock);
        ++echo_bell.Rings;
    }
    echo_bell.Rung.notify_one();
}

uint64_t echo_bell_rings() {
    std::lock_guard<std::mutex> hold(echo_bell.Lock);
    return echo_bell.Rings;
}

void wait_for_echo_bell(uint64_t rings, int64_t wait_ns) {
    std::unique_lock<std::mutex> hold(echo_bell.Lock);
    echo_bell.Rung.wait_for(hold, std::chrono::nanoseconds(wait_ns),
                            [rings] { return echo_bell.Rings != rings; });
}

} // namespace far_side
