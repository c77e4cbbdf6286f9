// The far side's verdict (peer.h): per channel the host's echoes and own
// pings, or the device under test's pings, lost, repeated, late, wrong or
// foreign, each named with its count and first frame; the round trip line.
#include "peer.h"

#include "can_length.h"
#include "fail_line.h"
#include "fd_mode.h"
#include "params.h"
#include "peer_frames.h"
#include "run_record.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

using namespace far_side;

namespace {


// "frame 17: sent 077#..." for the host's frame of index k.
void sent_text(uint64_t k, char *text, size_t size) {
    // The frame is made again from its index, so no copy of a sent frame is needed. k counts from
    // 0 and the text from 1: k = 16 reads "frame 17".
    CanFdFrame f;
    host_frame(k, &f);
    char frame[160];
    frame_text(&f, frame, sizeof frame);
    snprintf(text, size, "frame %" PRIu64 ": sent %s", k + 1, frame);
}

// The intact echo of the host's frame k, rebuilt from the index. The duplicated and out-of-order
// lines have only that index, so the bytes they show are the expected ones, not a kept copy.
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
    // Here the bytes shown are those of the kept frame, since the index alone could only rebuild
    // the intact one.
    if (pf->OwnWrong != 0) {
        sent_text(pf->OwnWrongIndex, what, sizeof what);
        frame_text(&pf->OwnWrongFrame, back, sizeof back);
        fail_line("CAN%d: %" PRIu64 " ping%s wrong (first: %s, came back %s%s)", c, pf->OwnWrong,
                  pf->OwnWrong == 1 ? "" : "s", what, back,
                  pf->OwnWrongByPlace ? " where it was due" : "");
        passed = 0;
    }
    // Lost is final only after ping_sequence_finish, which adds the missing frames among the last
    // 256 and up to the end it is given. With 5000 sent and 3 lost the line reads "4997 of 5000
    // pings received, 3 lost".
    if (s->Lost != 0) {
        sent_text(s->FirstLost, what, sizeof what);
        fail_line("CAN%d: %" PRIu64 " of %" PRIu64 " pings received, %" PRIu64
                  " lost (first: %s, never came back)",
                  c, sent - s->Lost, sent, s->Lost, what);
        passed = 0;
    }
    // With &= the call runs even when passed is already 0, so each kind of fault gets its own
    // line.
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

// Judges one host channel from counts the receive side has already made. A fault clears passed
// without returning, so one channel may print several lines. EchoSeq follows the echoes; the
// host's own pings have a sequence of their own, Pings, read in judge_own.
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
    // A late echo whose index is still among the last 256 counts here and not as lost. One further
    // back had its slot retired, so it can stand in both counts.
    if (s->OutOfOrder != 0) {
        sent_text(s->FirstOutOfOrder, what, sizeof what);
        echo_text(s->FirstOutOfOrder, back, sizeof back);
        fail_line("CAN%d: %" PRIu64 " echo%s out of order (first: %s, came back %s after a "
                  "later frame's echo)",
                  c, s->OutOfOrder, s->OutOfOrder == 1 ? "" : "es", what, back);
        passed = 0;
    }
    passed &= foreign_line(c, pf);
    // judge_own stands first so that it runs, and prints its lines, even when the echoes have
    // already failed; the other order would skip it.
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
        // The echo is not told how many pings the host sent, so the total is the span from the
        // first index placed to the highest. First 5 and last 104 give Base 5, Next 105 and a span
        // of 100; with 2 lost, "98 of 100". Pings lost before the first one placed do not show.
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
    // Without data bytes there is no pattern to compare, and the limit of 64, the longest CAN FD
    // payload, bounds the loop below.
    if (length == 0 || length > 64 || f->RemoteFlag)
        return;
    // Each byte is the first plus its position, wrapping at 256: FE FF 00 01 fits. The cast does
    // the wrapping, as the sum is an int. A single byte fits whatever its value.
    for (uint32_t i = 1; i < length; ++i)
        if (f->Data[i] != static_cast<uint8_t>(f->Data[0] + i))
            return;
    bool fd = f->Kind == CAN_KIND_FD;
    // The options named below cover only ID, length and ID form, so a frame of the other kind than
    // the run's cannot be explained by them. Nor can a length its kind does not allow, such as 13
    // in CAN FD.
    if (fd != (RunFd.On != 0) || (!fd && length > 8) || (fd && !can_fd_valid_len(length)))
        return;
    // The longest text, "echo,ping=0x1fffffff,len=64,ext=1", has 33 characters, so nothing is cut
    // and used stays inside the buffer.
    char options[96] = "echo";
    size_t used = strlen(options);
    uint32_t id = f->ID & (f->Extended ? 0x1FFFFFFFu : 0x7FFu);
    if (id != RunPeer.Ping)
        used += static_cast<size_t>(snprintf(options + used, sizeof options - used, ",ping=0x%x", id));
    if (length != RunPeer.Length)
        used += static_cast<size_t>(snprintf(options + used, sizeof options - used, ",len=%u", length));
    // Both flags are reduced to true or false first, so two different nonzero values do not count
    // as a difference.
    if ((f->Extended != 0) != (RunPeer.Extended != 0))
        used += static_cast<size_t>(
            snprintf(options + used, sizeof options - used, ",ext=%d", f->Extended ? 1 : 0));
    // No option differs, so the options do not explain the broken pattern and no hint is given.
    if (strcmp(options, "echo") == 0)
        return;
    printf("CAN%d: that frame fits the pattern of -p %s: the host's options may differ\n", c,
           options);
}

// Judges one channel of the device under test: the pattern, then the sequence of the pings, then
// echoes the transmit call refused. Without a single echo it stops at once, since the line below
// would otherwise report "0 frames echoed, none broke the pattern".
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
        // This speaks for the pattern only; the channel can still fail on its sequence or on
        // refused echoes.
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

// Judges the channels whose reception has ended, by the same test as peer_report, and returns 1
// when none of them failed. A channel not started, not ended or with an error is passed over and
// leaves the result as it is, so a 1 says nothing about it.
int peer_judge(const RxContext *contexts) {
    int passed = 1;
    if (RunPeer.Mode == PEER_HOST) {
        uint64_t sent = 0;
        for (int c = next_channel(ChMask, -1); c < 4; c = next_channel(ChMask, c))
            sent += TxSent[c];
        // Only when no channel sent anything is the run marked as having tested nothing; one idle
        // channel beside a busy one does not set it.
        if (sent == 0) {
            fail_line("nothing tested: no frame was sent and none received");
            TestRun.TestedNothing = 1;
            return 0;
        }
    }
    for (int c = next_channel(ChMask, -1); c < 4; c = next_channel(ChMask, c)) {
        const RxContext *ctx = &contexts[c];
        if (!ctx->Started || ctx->DoneSem != 0 || ctx->Error)
            continue;
        passed &= RunPeer.Mode == PEER_HOST ? judge_host(c) : judge_echo(c);
    }
    return passed;
}

// The frame count to use for the run: nominal unless this is the echo side, where it is the
// smallest count among the chosen channels, less what came before peer_echo_begin. Counts of 1200
// with 200 before and 900 with none before give 1000 and 900, so 900.
uint64_t peer_total(uint64_t nominal) {
    if (RunPeer.Mode != PEER_ECHO)
        return nominal;
    uint64_t fewest = 0;
    bool any = false;
    for (int c = next_channel(ChMask, -1); c < 4; c = next_channel(ChMask, c)) {
        uint64_t e = PeerFound[c].Echoes.load(std::memory_order_relaxed);
        uint64_t before = PeerFound[c].EchoesBefore;
        // The counts are unsigned, so the comparison keeps a smaller e from wrapping to a huge
        // number.
        e = e > before ? e - before : 0;
        // any makes the first channel's count the starting value; compared with the initial 0
        // alone, the minimum would stay 0.
        fewest = !any || e < fewest ? e : fewest;
        any = true;
    }
    return fewest;
}

// Prints one line for the host's channels together. The buckets are added before the quantiles are
// taken, because medians and p99 values of single channels cannot be combined into those of the
// whole.
void peer_round_trip_line() {
    if (RunPeer.Mode != PEER_HOST)
        return;
    DelayHistogram all = {};
    for (int c = next_channel(ChMask, -1); c < 4; c = next_channel(ChMask, c)) {
        const DelayHistogram &h = PeerFound[c].RoundTrip;
        if (h.Count == 0)
            continue;
        // While all is empty its MinNs is 0, which no real minimum would go below, so the first
        // histogram is taken as it is. Count must therefore be raised only after both limits are
        // set.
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
    // The values are in nanoseconds: 1250000 prints as 1.250 ms.
    printf("        round trip: min %.3f ms, median %.3f ms, p99 %.3f ms, max %.3f ms\n",
           all.MinNs / 1e6, delay_quantile(&all, 0.5) / 1e6, delay_quantile(&all, 0.99) / 1e6,
           all.MaxNs / 1e6);
}
