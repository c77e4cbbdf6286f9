// The far-side modes (peer.h): the tool as canfdtest's host against a device
// under test that echoes, or as that device under test itself.
//
// canfdtest's protocol: the host sends frames with ID ping (0x77) whose data
// bytes are counter + i, the counter one up each frame (from 0, modulo 256);
// the device under test sends every frame back with ID + 1 and every data
// byte + 1 (modulo 256).
//   host frame 17, 8 bytes:  077#1112131415161718
//   its echo:                078#1213141516171819
//
// Host: every cycle sends TxFrames such frames on each chosen channel, then
// waits for their echoes. The receiver maps each echo back to the ping it
// answers (ID pong to ping, every byte - 1) and hands that to the matcher as
// its own channel's stream, so lost, duplicated and out-of-order echoes are
// found by the same search as every other frame of the tool. An echo of a
// wrong ID, length or byte maps to no ping: the matcher counts it foreign and
// its ping missing; the receiver names it here, with the frame it answers
// (from the counter its bytes carry, the most common of byte - 1 - i).
// Frames 256 apart are the same on the wire. The receiver takes an echo for
// the nearest frame its bytes fit (from the frame after the last echo, as
// canfdtest's own count does), and the keys of the matching carry the frame's
// round of 256 (key_for), so a frame lost or repeated is told from one a
// round away.
// The round trip of a frame runs from its ping's transmit stamp, where the
// library gives one (vci_stamps.h: any transmit type), else its ping on the
// wire (its own frame's time stamp, where a self-test type brings it back;
// else the start of the transmit call), to its echo's receive time.
//
// Under a self-test type the host's own pings come back as well: each is
// placed in the channel's stream of pings by its counter (PingSequence) and
// judged against the frame of that index, so one lost, repeated, late or
// wrong is named as a ping.
//
// Echo: every receiver sends each batch it takes back at once, as echoes,
// checks each frame against the host's pattern (ID ping, Length len,
// byte i = byte 0 + i), and follows the host's counter from ping to ping
// (PingSequence), so a ping lost, repeated or late is named too.
#include "peer.h"

#include "can_length.h"
#include "can_text.h"
#include "fail_line.h"
#include "memory.h"
#include "monotonic.h"
#include "params.h"
#include "rtkernel.h"
#include "vci_stamps.h"
#include "run_record.h"
#include "phases.h"
#include "fd_mode.h"
#include "stop_signal.h"
#include "vci_fd.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

PeerFindings PeerFound[4];
int32_t PeerSilent = -1;

namespace {

// The host's wait for a batch's echoes: it ends when all came, when none came
// for PEER_QUIET_MS after the first of the run, or when the far side has not
// answered at all for PEER_ANSWER_MS.
constexpr int64_t PEER_QUIET_MS = 200;
constexpr int64_t PEER_ANSWER_MS = 1000;
constexpr int64_t PEER_POLL_NS = 100000; // 100 us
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
// Each host channel's frames handed to the transmit call so far: every echo
// and own ping that comes has an index below it. Stored (release) by the
// main thread before the call, loaded (acquire) by the channel's receiver.
std::atomic<uint64_t> host_offered[4];
// Each host channel's counter: the next frame's index (main thread only).
uint64_t host_counter[4];

RecordKind peer_kind;

int channel_of(const RxFindings *found) {
    for (int c = 0; c < 4; ++c)
        if (found == &RxContexts[c].Found)
            return c;
    return 0;
}

uint32_t id_mask() {
    return RunPeer.Extended ? 0x1FFFFFFFu : 0x7FFu;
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

bool is_ping(const CanFdFrame *f) {
    return (f->ID & id_mask()) == RunPeer.Ping && (f->Extended != 0) == (RunPeer.Extended != 0);
}

// The host's frame of index k, as a record of either kind.
void host_frame(uint64_t k, CanFdFrame *f) {
    *f = CanFdFrame{};
    f->ID = RunPeer.Ping;
    f->Extended = static_cast<uint8_t>(RunPeer.Extended);
    f->TxType = static_cast<uint8_t>(TxType);
    f->Length = static_cast<uint8_t>(RunPeer.Length);
    f->Kind = RunFd.On ? CAN_KIND_FD : CAN_KIND_CLASSIC;
    f->Flags = RunFd.On && RunFd.Brs ? CAN_FD_BRS : 0;
    for (uint32_t i = 0; i < RunPeer.Length; ++i)
        f->Data[i] = static_cast<uint8_t>(k + i);
}

// Its echo as the device under test sends it: ID pong for a ping, any other
// ID + 1, as canfdtest's device under test does (its -o sets the pong).
void echo_of(const CanFdFrame *in, CanFdFrame *out) {
    *out = *in;
    out->ID = is_ping(in) ? RunPeer.Pong : (in->ID + 1) & (in->Extended ? 0x1FFFFFFFu : 0x7FFu);
    out->TxType = static_cast<uint8_t>(TxType);
    out->TimeStamp = 0;
    out->TimeFlag = 0;
    uint32_t length = in->Length > 64 ? 64 : in->Length;
    for (uint32_t i = 0; i < length; ++i)
        out->Data[i] = static_cast<uint8_t>(in->Data[i] + 1);
}

void frame_text(const CanFdFrame *f, char *text, size_t size) {
    can_fd_frame_text(f, text, size);
}

// The record k of a batch of either kind, as an FD record.
void record_at(const void *records, uint32_t k, CanFdFrame *out) {
    if (RunFd.On) {
        *out = static_cast<const CanFdFrame *>(records)[k];
        return;
    }
    const CanFrame &c = static_cast<const CanFrame *>(records)[k];
    *out = CanFdFrame{};
    out->ID = c.ID;
    out->TimeStamp = c.TimeStamp;
    out->TimeFlag = c.TimeFlag;
    out->TxType = c.TxType;
    out->RemoteFlag = c.RemoteFlag;
    out->Extended = c.Extended;
    out->Length = c.Length; // as it came: a Length above 8 is a wrong echo
    memcpy(out->Data, c.Data, 8);
}

void record_put(void *records, uint32_t k, const CanFdFrame *f) {
    if (RunFd.On) {
        static_cast<CanFdFrame *>(records)[k] = *f;
        return;
    }
    CanFrame &c = static_cast<CanFrame *>(records)[k];
    c = CanFrame{};
    c.ID = f->ID;
    c.TxType = f->TxType;
    c.Extended = f->Extended;
    c.Length = f->Length;
    memcpy(c.Data, f->Data, 8);
}

FrameKey run_key(const CanFdFrame *f);

// The key of the host's frame index k, its round in bits 48-63 of Head.
FrameKey key_for(const CanFdFrame *f, uint64_t k) {
    FrameKey key = run_key(f);
    key.Head |= ((k >> 8) & 0xFFFF) << 48;
    return key;
}

FrameKey run_key(const CanFdFrame *f) {
    if (RunFd.On)
        return fd_frame_key(f);
    CanFrame c = {};
    c.ID = f->ID;
    c.Extended = f->Extended;
    c.Length = f->Length;
    memcpy(c.Data, f->Data, 8);
    return frame_key(&c);
}

// The bytes of a frame that carry the counter: the first eight of those the
// run's frames have (bytes past them, where a frame came longer, are none
// of the run's).
uint32_t counted_bytes(const CanFdFrame *f) {
    uint32_t n = f->Length < RunPeer.Length ? f->Length : RunPeer.Length;
    return n > 8 ? 8 : n;
}

// The counter a frame carries: the most common of byte i - offset - i over
// its counted bytes (a ping's offset is 0, an echo's 1), with the bytes that
// agree on it.
uint8_t counter_vote(const CanFdFrame *f, uint8_t offset, uint32_t *agree = nullptr) {
    uint32_t length = counted_bytes(f);
    uint8_t best = 0;
    uint32_t best_votes = 0;
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t v = static_cast<uint8_t>(f->Data[i] - offset - i);
        uint32_t votes = 0;
        for (uint32_t j = 0; j < length; ++j)
            votes += static_cast<uint8_t>(f->Data[j] - offset - j) == v;
        if (votes > best_votes) {
            best = v;
            best_votes = votes;
        }
    }
    if (agree != nullptr)
        *agree = best_votes;
    return best;
}


// f is want as sent: ID, kind, length, bit rate switch and bytes.
bool same_frame(const CanFdFrame *f, const CanFdFrame *want) {
    bool fd = f->Kind == CAN_KIND_FD;
    return f->ID == want->ID && (f->Extended != 0) == (want->Extended != 0) &&
           f->Length == want->Length && fd == (want->Kind == CAN_KIND_FD) &&
           (!fd || (f->Flags & CAN_FD_BRS) == (want->Flags & CAN_FD_BRS)) &&
           memcmp(f->Data, want->Data, want->Length) == 0;
}

bool self_test() {
    return TxType == 2 || TxType == 3;
}

// How a frame's bytes fit the pattern of a ping (offset 0) or an echo
// (offset 1), into f's Low, Told and Unsure; false when they do not fit at
// all: a frame the run did not cause. run_id: its ID is the ping's or the
// echo's, so a frame without bytes, or of the run's length with one byte of
// two changed, is still one of the run's gone wrong; a frame of another ID
// is one only where its bytes tell its place and its length is the run's.
bool fits(SeqFrame *f, uint8_t offset, bool run_id) {
    uint32_t agree = 0;
    f->Low = counter_vote(&f->Frame, offset, &agree);
    uint32_t n = counted_bytes(&f->Frame);
    // Its place is told by one byte, by two that agree, or by most of more;
    // else its bytes still name the counters it may carry.
    f->Unsure = n == 1;
    f->Told = n == 1 || (n == 2 && agree == 2) || (n >= 3 && 2 * agree > n);
    f->Named = 0;
    for (uint32_t i = 0; i < n && !f->Told; ++i) {
        uint8_t v = static_cast<uint8_t>(f->Frame.Data[i] - offset - i);
        bool known = false;
        for (uint32_t k = 0; k < f->Named; ++k)
            known = known || f->Names[k] == v;
        if (!known)
            f->Names[f->Named++] = v;
    }
    if (!run_id)
        return f->Told && f->Frame.Length == RunPeer.Length;
    return f->Told || f->Frame.Length == 0 || (f->Frame.Length == RunPeer.Length && n <= 2);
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
    pf->Echoes.store(echoes, std::memory_order_relaxed);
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

void echo_match(RxFindings *found, const void *records, uint32_t n, int64_t) {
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
    }
    return &peer_kind;
}

void peer_probe_took(const void *record, int32_t n) {
    if (RunPeer.Mode == PEER_ECHO && n > 0)
        echo_batch(0, record, static_cast<uint32_t>(n));
}

int peer_transmit_cycles(long *start, long *end) {
    uint32_t frames = static_cast<uint32_t>(TxFrames);
    uint32_t cycles = static_cast<uint32_t>(TxCount);
    const RecordKind *kind = RunWay->Records();
    for (int j = 0; j < 4; ++j) {
        TxSent[j] = 0;
        host_counter[j] = 0;
        host_offered[j].store(0, std::memory_order_release);
    }
    *start = static_cast<long>(time(nullptr));
    // The same rule as the tool's own cycles: what the machine's memory
    // holds (the records and their keys).
    uint64_t bytes = static_cast<uint64_t>(frames) * (kind->Size + sizeof(FrameKey));
    bool fits = fits_in_memory(bytes);
    void *buffer = fits ? malloc(frames == 0 ? 1 : static_cast<size_t>(frames) * kind->Size)
                        : nullptr;
    FrameKey *keys =
        fits ? static_cast<FrameKey *>(malloc(frames == 0 ? 1 : frames * sizeof(FrameKey)))
             : nullptr;
    if (buffer == nullptr || keys == nullptr) {
        free(buffer);
        free(keys);
        fail_line("TX buffer of %u frames could not be allocated", frames);
        *end = *start;
        return 0;
    }
    TestRun.TrafficSent = 1;
    TrafficStartNs.store(monotonic_ns());
    int passed = 1;
    bool answered = false; // an echo came on some channel
    // Echoes that did not come in earlier waits, per channel: a batch is in
    // once all but those are, so a lost echo costs its own wait only.
    uint64_t missing[4] = {};
    for (uint32_t r = 0; r < cycles && StopSignal == 0 && passed; ++r) {
        for (int j = 0; j < 4 && passed; ++j) {
            if (!(ChMask & (1 << j)))
                continue;
            for (uint32_t k = 0; k < frames; ++k) {
                CanFdFrame f;
                host_frame(host_counter[j], &f);
                record_put(buffer, k, &f);
                keys[k] = key_for(&f, host_counter[j]++);
            }
            sent_log_add_keys(j, r, keys, frames, monotonic_ns());
            host_offered[j].store(host_counter[j], std::memory_order_release);
            uint32_t sent = kind->Transmit(j, buffer, frames);
            TxSent[j] += sent < frames ? sent : frames;
            TestShown.Sent[j].store(TxSent[j], std::memory_order_relaxed);
            if (sent != frames) {
                uint32_t id = frames == 0 ? 0 : kind->Id(buffer, sent < frames ? sent : frames - 1);
                fail_line("CAN%d TX failed: ID=%08x", j, id);
                TestRun.TxFailed[j] = {1, r, sent, id, monotonic_ns()};
                passed = 0;
            }
        }
        // The batch's echoes: all of them, or until the far side is quiet.
        int64_t last_change = monotonic_ns();
        uint64_t seen = 0;
        for (;;) {
            uint64_t now_seen = 0;
            bool all_in = true;
            for (int j = 0; j < 4; ++j) {
                if (!(ChMask & (1 << j)))
                    continue;
                uint64_t e = PeerFound[j].Echoes.load(std::memory_order_relaxed);
                now_seen += e;
                all_in = all_in && e + missing[j] >= TxSent[j];
            }
            int64_t now = monotonic_ns();
            if (now_seen != seen) {
                seen = now_seen;
                last_change = now;
                answered = answered || seen != 0;
            }
            int64_t quiet = answered ? PEER_QUIET_MS : PEER_ANSWER_MS;
            if (all_in || StopSignal != 0 || now - last_change >= quiet * 1000000)
                break;
            timespec pause = {0, PEER_POLL_NS};
            nanosleep(&pause, nullptr);
        }
        for (int j = 0; j < 4; ++j) {
            uint64_t e = PeerFound[j].Echoes.load(std::memory_order_relaxed);
            missing[j] = e < TxSent[j] ? TxSent[j] - e : 0;
        }
        // A far side that has never answered will not: one line, and the
        // cycles end.
        for (int j = 0; j < 4 && StopSignal == 0; ++j) {
            if (!(ChMask & (1 << j)) || TxSent[j] == 0 ||
                PeerFound[j].Echoes.load(std::memory_order_relaxed) != 0)
                continue;
            fail_line("CAN%d: no echo from the far side: run \"canfdtest <interface>\" on the "
                      "device under test",
                      j);
            if (PeerSilent < 0)
                PeerSilent = j;
            passed = 0;
        }
        if (TxSleep != 0 && StopSignal == 0 && passed)
            RtSleep(TxSleep);
    }
    *end = static_cast<long>(time(nullptr));
    TestRun.TrafficEndNs = monotonic_ns();
    free(buffer);
    free(keys);
    return passed;
}

void peer_echo_begin() {
    // What came before the first ENTER is judged, not counted in the rate.
    for (int c = 0; c < 4; ++c)
        PeerFound[c].EchoesBefore = PeerFound[c].Echoes.load(std::memory_order_relaxed);
    TestRun.TrafficSent = 1;
    TrafficStartNs.store(monotonic_ns());
}

void peer_echo_end(long *end) {
    *end = static_cast<long>(time(nullptr));
    TestRun.TrafficEndNs = monotonic_ns();
}

namespace {

// "frame 17: sent 077#..." for the host's frame of index k.
void sent_text(uint64_t k, char *text, size_t size) {
    CanFdFrame f;
    host_frame(k, &f);
    char frame[160];
    frame_text(&f, frame, sizeof frame);
    snprintf(text, size, "frame %" PRIu64 ": sent %s", k + 1, frame);
}

void echo_text(uint64_t k, char *text, size_t size) {
    CanFdFrame f, e;
    host_frame(k, &f);
    echo_of(&f, &e);
    frame_text(&e, text, size);
}

// The line of count own pings that came back intact but not once or not in
// order, the first of them frame first; 1 when count is 0.
//   "CAN0: 7 pings duplicated (first: frame 100: sent 077#..., came back 077#... twice)"
int own_ping_line(int c, uint64_t count, uint64_t first, const char *fault, const char *how) {
    if (count == 0)
        return 1;
    char what[240], back[160];
    sent_text(first, what, sizeof what);
    CanFdFrame f;
    host_frame(first, &f);
    frame_text(&f, back, sizeof back);
    fail_line("CAN%d: %" PRIu64 " ping%s %s (first: %s, came back %s%s)", c, count,
              count == 1 ? "" : "s", fault, what, back, how);
    return 0;
}

// The host's own pings back under a self-test type, judged as the echoes are.
int judge_own(int c, uint64_t sent) {
    PeerFindings *pf = &PeerFound[c];
    const PingSequence *s = &pf->Pings;
    int passed = 1;
    char what[240], back[160];
    if (pf->OwnWrong != 0) {
        sent_text(pf->OwnWrongIndex, what, sizeof what);
        frame_text(&pf->OwnWrongFrame, back, sizeof back);
        fail_line("CAN%d: %" PRIu64 " ping%s wrong (first: %s, came back %s%s)", c, pf->OwnWrong,
                  pf->OwnWrong == 1 ? "" : "s", what, back,
                  pf->OwnWrongByPlace ? " where it was due" : "");
        passed = 0;
    }
    if (s->Lost != 0) {
        sent_text(s->FirstLost, what, sizeof what);
        fail_line("CAN%d: %" PRIu64 " of %" PRIu64 " pings received, %" PRIu64
                  " lost (first: %s, never came back)",
                  c, sent - s->Lost, sent, s->Lost, what);
        passed = 0;
    }
    passed &= own_ping_line(c, s->Duplicated, s->FirstDuplicated, "duplicated", " twice");
    passed &= own_ping_line(c, s->OutOfOrder, s->FirstOutOfOrder, "out of order",
                            " after a later ping");
    return passed;
}

// "CAN0: 3 foreign frames received, neither a ping nor an echo of this run
// (first: 078#...)": 1 when there were none.
int foreign_line(int c, const PeerFindings *pf) {
    if (pf->Foreign == 0)
        return 1;
    char frame[160];
    frame_text(&pf->ForeignFrame, frame, sizeof frame);
    fail_line("CAN%d: %" PRIu64 " foreign frame%s received, neither a ping nor an echo of this "
              "run (first: %s)",
              c, pf->Foreign, pf->Foreign == 1 ? "" : "s", frame);
    return 0;
}

int judge_host(int c) {
    PeerFindings *pf = &PeerFound[c];
    const PingSequence *s = &pf->EchoSeq;
    uint64_t sent = TxSent[c];
    int passed = 1;
    char what[240], back[160];
    if (pf->Wrong != 0) {
        sent_text(pf->WrongIndex, what, sizeof what);
        frame_text(&pf->WrongFrame, back, sizeof back);
        fail_line("CAN%d: %" PRIu64 " echo%s wrong (first: %s, came back %s%s)", c, pf->Wrong,
                  pf->Wrong == 1 ? "" : "es", what, back,
                  pf->WrongByPlace ? " where its echo was due" : "");
        passed = 0;
    }
    if (s->Lost != 0) {
        sent_text(s->FirstLost, what, sizeof what);
        fail_line("CAN%d: %" PRIu64 " of %" PRIu64 " echoes received, %" PRIu64
                  " lost (first: %s, no echo came back)",
                  c, sent - s->Lost, sent, s->Lost, what);
        passed = 0;
    }
    if (s->Duplicated != 0) {
        sent_text(s->FirstDuplicated, what, sizeof what);
        echo_text(s->FirstDuplicated, back, sizeof back);
        fail_line("CAN%d: %" PRIu64 " echo%s duplicated (first: %s, came back %s twice)", c,
                  s->Duplicated, s->Duplicated == 1 ? "" : "es", what, back);
        passed = 0;
    }
    if (s->OutOfOrder != 0) {
        sent_text(s->FirstOutOfOrder, what, sizeof what);
        echo_text(s->FirstOutOfOrder, back, sizeof back);
        fail_line("CAN%d: %" PRIu64 " echo%s out of order (first: %s, came back %s after a "
                  "later frame's echo)",
                  c, s->OutOfOrder, s->OutOfOrder == 1 ? "" : "es", what, back);
        passed = 0;
    }
    passed &= foreign_line(c, pf);
    return self_test() ? judge_own(c, sent) && passed : passed;
}

// "frame 17, 077#..." for the host's frame of index k, as the echo names it.
void ping_text(uint64_t k, char *text, size_t size) {
    CanFdFrame f;
    host_frame(k, &f);
    char frame[160];
    frame_text(&f, frame, sizeof frame);
    snprintf(text, size, "frame %" PRIu64 ", %s", k + 1, frame);
}

// The echo's verdict on the sequence of the pings it got.
int judge_echo_sequence(int c) {
    const PingSequence *s = &PeerFound[c].Pings;
    int passed = 1;
    char what[240];
    if (s->Lost != 0) {
        uint64_t span = s->Next - s->Base;
        ping_text(s->FirstLost, what, sizeof what);
        fail_line("CAN%d: %" PRIu64 " of %" PRIu64 " pings received, %" PRIu64
                  " lost (first: %s, not received)",
                  c, span - s->Lost, span, s->Lost, what);
        passed = 0;
    }
    if (s->Duplicated != 0) {
        ping_text(s->FirstDuplicated, what, sizeof what);
        fail_line("CAN%d: %" PRIu64 " ping%s duplicated (first: %s, received twice)", c,
                  s->Duplicated, s->Duplicated == 1 ? "" : "s", what);
        passed = 0;
    }
    if (s->OutOfOrder != 0) {
        ping_text(s->FirstOutOfOrder, what, sizeof what);
        fail_line("CAN%d: %" PRIu64 " ping%s out of order (first: %s, received after a later "
                  "ping)",
                  c, s->OutOfOrder, s->OutOfOrder == 1 ? "" : "s", what);
        passed = 0;
    }
    return passed;
}

// After a frame that broke the pattern: where its bytes follow the pattern
// and only the ID's form, the ID or the length differ, the options it would
// fit, so a host started with other options is told from a faulty one.
//   "CAN0: that frame fits the pattern of -p echo,ext=1: the host's options may differ"
void fitting_options_line(int c, const CanFdFrame *f) {
    uint32_t length = f->Length;
    if (length == 0 || length > 64 || f->RemoteFlag)
        return;
    for (uint32_t i = 1; i < length; ++i)
        if (f->Data[i] != static_cast<uint8_t>(f->Data[0] + i))
            return;
    bool fd = f->Kind == CAN_KIND_FD;
    if (fd != (RunFd.On != 0) || (!fd && length > 8) || (fd && !can_fd_valid_len(length)))
        return;
    char options[96] = "echo";
    size_t used = strlen(options);
    uint32_t id = f->ID & (f->Extended ? 0x1FFFFFFFu : 0x7FFu);
    if (id != RunPeer.Ping)
        used += static_cast<size_t>(snprintf(options + used, sizeof options - used, ",ping=0x%x", id));
    if (length != RunPeer.Length)
        used += static_cast<size_t>(snprintf(options + used, sizeof options - used, ",len=%u", length));
    if ((f->Extended != 0) != (RunPeer.Extended != 0))
        used += static_cast<size_t>(
            snprintf(options + used, sizeof options - used, ",ext=%d", f->Extended ? 1 : 0));
    if (strcmp(options, "echo") == 0)
        return;
    printf("CAN%d: that frame fits the pattern of -p %s: the host's options may differ\n", c,
           options);
}

int judge_echo(int c) {
    const PeerFindings *pf = &PeerFound[c];
    uint64_t echoed = pf->Echoes.load(std::memory_order_relaxed);
    if (echoed == 0) {
        fail_line("CAN%d: nothing echoed: no frame received; run \"canfdtest -g <interface>\" on "
                  "the host",
                  c);
        return 0;
    }
    int passed = 1;
    if (pf->Wrong != 0) {
        char frame[160];
        frame_text(&pf->WrongFrame, frame, sizeof frame);
        fail_line("CAN%d: %" PRIu64 " frames echoed, %" PRIu64
                  " broke the pattern (first: frame %" PRIu64 ", %s)",
                  c, echoed, pf->Wrong, pf->WrongIndex + 1, frame);
        fitting_options_line(c, &pf->WrongFrame);
        passed = 0;
    } else {
        printf("CAN%d: %" PRIu64 " frames echoed, none broke the pattern\n", c, echoed);
    }
    passed &= judge_echo_sequence(c);
    if (pf->NotSent != 0) {
        fail_line("CAN%d: %" PRIu64 " echoes not accepted by the transmit call", c, pf->NotSent);
        passed = 0;
    }
    return passed;
}

} // namespace

int peer_judge(const RxContext *contexts) {
    int passed = 1;
    if (RunPeer.Mode == PEER_HOST) {
        uint64_t sent = 0;
        for (int c = 0; c < 4; ++c)
            sent += ChMask & (1 << c) ? TxSent[c] : 0;
        if (sent == 0) {
            fail_line("nothing tested: no frame was sent and none received");
            TestRun.TestedNothing = 1;
            return 0;
        }
    }
    for (int c = 0; c < 4; ++c) {
        const RxContext *ctx = &contexts[c];
        if (!(ChMask & (1 << c)) || !ctx->Started || ctx->DoneSem != 0 || ctx->Error)
            continue;
        passed &= RunPeer.Mode == PEER_HOST ? judge_host(c) : judge_echo(c);
    }
    return passed;
}

uint64_t peer_total(uint64_t nominal) {
    if (RunPeer.Mode != PEER_ECHO)
        return nominal;
    uint64_t fewest = 0;
    bool any = false;
    for (int c = 0; c < 4; ++c) {
        if (!(ChMask & (1 << c)))
            continue;
        uint64_t e = PeerFound[c].Echoes.load(std::memory_order_relaxed);
        uint64_t before = PeerFound[c].EchoesBefore;
        e = e > before ? e - before : 0;
        fewest = !any || e < fewest ? e : fewest;
        any = true;
    }
    return fewest;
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

void peer_round_trip_line() {
    if (RunPeer.Mode != PEER_HOST)
        return;
    DelayHistogram all = {};
    for (int c = 0; c < 4; ++c) {
        const DelayHistogram &h = PeerFound[c].RoundTrip;
        if (!(ChMask & (1 << c)) || h.Count == 0)
            continue;
        if (all.Count == 0 || h.MinNs < all.MinNs)
            all.MinNs = h.MinNs;
        if (all.Count == 0 || h.MaxNs > all.MaxNs)
            all.MaxNs = h.MaxNs;
        all.Count += h.Count;
        for (uint32_t b = 0; b < DELAY_BUCKETS; ++b)
            all.Buckets[b] += h.Buckets[b];
    }
    if (all.Count == 0)
        return;
    printf("        round trip: min %.3f ms, median %.3f ms, p99 %.3f ms, max %.3f ms\n",
           all.MinNs / 1e6, delay_quantile(&all, 0.5) / 1e6, delay_quantile(&all, 0.99) / 1e6,
           all.MaxNs / 1e6);
}

namespace {

const RecordKind *far_side_records() {
    return peer_records(run_records());
}

// A host matches the echoes of its own stream; the echo matches nothing (it
// checks the pattern).
int32_t host_senders(int channel, int32_t) {
    return 1 << channel;
}
int32_t echo_senders(int, int32_t) {
    return 0;
}

const RunVariant HostRun = {
    far_side_records,   host_senders, nullptr,    peer_transmit_cycles, nullptr, nullptr,
    peer_receiver_done, peer_judge,   peer_total, peer_round_trip_line,
};
const RunVariant EchoRun = {
    far_side_records,   echo_senders, peer_probe_took, nullptr, peer_echo_begin, peer_echo_end,
    peer_receiver_done, peer_judge,   peer_total,      nullptr,
};

} // namespace

const RunVariant *peer_run_variant() {
    return RunPeer.Mode == PEER_HOST ? &HostRun : RunPeer.Mode == PEER_ECHO ? &EchoRun : &OwnTest;
}
