// The verdict on what the receivers got: every frame matched to the frame it
// is (match.cpp), judged per receiver and sender after the traffic.
//
// On one bus every node hears every frame, so a receiver that heard any frame
// of a sender must have heard all of them: what it misses is lost. A receiver
// that heard no frame of any sender, while other chosen channels sent frames
// the bus acknowledged (or its own self-test frames were sent), is deaf. The
// wiring is learned from what is heard (channels that hear each other share a
// bus), unless CANTEST_WIRING states it; then a receiver must also hear every
// sender on its bus. With the self-test types a sender's own frames must come
// back to it.
//
// Worked example: CAN0 and CAN1 on one bus, 5000 frames each, TxType 0.
//   CAN1 got 4990 of CAN0's frames in order, 3 of them twice:
//     CAN1: 4990 of 5000 frames from CAN0 received, 10 lost (first: frame ...)
//     CAN1: 3 frames from CAN0 duplicated (first: frame ...)
//   CAN0 got nothing, while CAN1 heard it (they share a bus):
//     CAN0: no frame received from any sender (5000 sent on CAN1)
//     CAN0: 0 of 5000 frames from CAN1 received, 5000 lost (first: frame 1 of CAN1, ...)
#include "verdict.h"

#include "bus_load.h"
#include "fail_line.h"
#include "params.h"
#include "run_record.h"
#include "phases.h"
#include "sent.h"
#include "settings.h"
#include "vci_account.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// What each chosen channel's library account tells of the spells it could
// not send (bus-off, its interface gone), read once for the verdict.
struct ChannelOutages {
    uint32_t Count;
    CanOutage Outage[CAN_ACCOUNT_OUTAGES];
    uint64_t XlFrames; // CAN XL frames it received: no test frame is one
};
ChannelOutages Outages[4];

void read_outages() {
    for (int i = 0; i < 4; ++i) {
        Outages[i].Count = 0;
        Outages[i].XlFrames = 0;
        CanChannelAccount a;
        if (channel_chosen(ChMask, i) && VCI_ReadAccount(DevType, DevIdx, i, &a)) {
            Outages[i].Count = a.Outages;
            Outages[i].XlFrames = a.XlFrames;
            for (int k = 0; k < CAN_ACCOUNT_OUTAGES; ++k)
                Outages[i].Outage[k] = a.Outage[k];
        }
    }
}

// Seconds from the start of the traffic to a moment on the monotonic clock.
double into_traffic(int64_t ns) {
    int64_t start = TrafficStartNs.load();
    return start == 0 || ns < start ? 0.0 : static_cast<double>(ns - start) / 1e9;
}

// One line per outage of each chosen channel, each failing the test:
//   "CAN0: bus-off 2.314 s into the traffic, restarted after 0.101 s"
//   "CAN0: gone 2.314 s into the traffic, not back"
// and one for the CAN XL frames a channel received:
//   "CAN1: 50 CAN XL frames received that this test did not send"
// 1 when there are none.
int judge_outages() {
    int passed = 1;
    for (int i = 0; i < 4; ++i) {
        const ChannelOutages &o = Outages[i];
        for (uint32_t k = 0; k < o.Count && k < CAN_ACCOUNT_OUTAGES; ++k) {
            const CanOutage &e = o.Outage[k];
            int gone = strcmp(e.Cause, "gone") == 0;
            if (e.EndNs != 0)
                fail_line("CAN%d: %s %.3f s into the traffic, %s after %.3f s", i, e.Cause,
                          into_traffic(e.StartNs), gone ? "back" : "restarted",
                          static_cast<double>(e.EndNs - e.StartNs) / 1e9);
            else
                fail_line("CAN%d: %s %.3f s into the traffic, %s", i, e.Cause,
                          into_traffic(e.StartNs), gone ? "not back" : "not restarted");
            passed = 0;
        }
        if (o.Count > CAN_ACCOUNT_OUTAGES)
            fail_line("CAN%d: %u outages in all, the first %d above", i, o.Count,
                      CAN_ACCOUNT_OUTAGES);
        // Foreign traffic of a kind no record holds: it fails the test as
        // frames this test did not send do.
        if (o.XlFrames != 0) {
            fail_line("CAN%d: %" PRIu64 " CAN XL frames received that this test did not send", i,
                      o.XlFrames);
            passed = 0;
        }
    }
    return passed;
}

// Of the frames a receiver missed from sender s, those lost with one of the
// sender's outages: a run of lost frames that ends exactly where the outage
// began (the frames still queued when the controller went off the bus, or
// the interface went), the run's end being the frames the sender had handed
// on by then. The outage's cause, of the first such run, in *cause.
uint64_t lost_to_outages(int s, const SenderMatch *sm, const char **cause) {
    const ChannelOutages &o = Outages[s];
    uint64_t lost = 0;
    auto ends_at_outage = [&](uint64_t end) {
        for (uint32_t k = 0; k < o.Count && k < CAN_ACCOUNT_OUTAGES; ++k)
            if (o.Outage[k].SentBefore == end) {
                if (*cause == nullptr)
                    *cause = o.Outage[k].Cause;
                return true;
            }
        return false;
    };
    for (int32_t g = 0; g < sm->GapCount; ++g)
        if (ends_at_outage(sm->Gaps[g].End))
            lost += sm->Gaps[g].End - sm->Gaps[g].Begin;
    if (TxSent[s] > sm->Next && ends_at_outage(TxSent[s]))
        lost += TxSent[s] - sm->Next;
    return lost;
}

// A run that tests nothing never passes; one that sent nothing but got frames
// from elsewhere is a receive-only test, judged by the frame rule alone.
// 1 when the run has nothing to judge by what was sent (its line said why),
// with *passed cleared when that fails the test; 0 for a run that sent.
int judge_receive_only(const RxContext *contexts, int *passed) {
    if ((ChMask & 0xF) == 0) {
        fail_line("nothing tested: the channel mask chooses none of channels 0 to 3");
        TestRun.TestedNothing = 1;
        *passed = 0;
        return 1;
    }
    uint64_t sent = 0, received = 0, verified = 0;
    for (int i = next_channel(ChMask, -1); i < 4; i = next_channel(ChMask, i)) {
        sent += TxSent[i];
        verified += contexts[i].Verified.load();
        // Frames handed over, a batch with a bad frame too, where the
        // receiver's record is its own again.
        if (contexts[i].Started && contexts[i].DoneSem == 0)
            received += contexts[i].Found.Received;
    }
    if (sent != 0)
        return 0;
    if (received == 0 && verified == 0) {
        fail_line("nothing tested: no frame was sent and none received");
        TestRun.TestedNothing = 1;
        *passed = 0;
        return 1;
    }
    printf("receive-only test: nothing sent, %" PRIu64
           " frames received, each judged by the frame rule alone\n",
           received > verified ? received : verified);
    // Every chosen channel is under test: one that got nothing tested nothing.
    for (int i = next_channel(ChMask, -1); i < 4; i = next_channel(ChMask, i)) {
        const RxContext *ctx = &contexts[i];
        if (!ctx->Started || ctx->DoneSem != 0 || ctx->Error)
            continue;
        if (ctx->Found.Received == 0) {
            fail_line("CAN%d: nothing tested: no frame received in a receive-only test", i);
            *passed = 0;
        }
    }
    return 1;
}


int self_test_type() {
    uint8_t type = static_cast<uint8_t>(TxType);
    return type == 2 || type == 3;
}

// 1 once the receiver ended in order or at a fault and handed its record over.
int ended(const RxContext *ctx) {
    return ctx->Started && ctx->DoneSem == 0;
}

// The buses, learned from what was heard: hearing is mutual and a bus is
// shared by all its nodes, so channels that heard each other, directly or
// through a third, are on one bus. bus[i] is the mask of channel i's bus.
void learn_buses(const RxContext *contexts, int bus[4]) {
    for (int i = 0; i < 4; ++i)
        bus[i] = 1 << i;
    for (int r = next_channel(ChMask, -1); r < 4; r = next_channel(ChMask, r)) {
        if (!ended(&contexts[r]))
            continue;
        for (int s = next_channel(ChMask, -1); s < 4; s = next_channel(ChMask, s))
            if (s != r && contexts[r].Found.Match.From[s].Matched != 0) {
                int joined = bus[r] | bus[s];
                for (int i = next_channel(joined, -1); i < 4; i = next_channel(joined, i))
                    bus[i] = joined;
            }
    }
}

// A frame as the lines show it: its ID, and the frame in can-utils' text
// where the key holds the data, so it can be sent again with cansend.
//   "ID=0x126, 126#1235"; FD above 8 bytes: "ID=0x53a"
struct FrameText {
    char Text[48];
};
FrameText shown(const FrameRef &ref) {
    FrameText t;
    int n = snprintf(t.Text, sizeof t.Text, "ID=0x%x",
                     static_cast<uint32_t>(ref.Key.Head & 0x1FFFFFFF));
    char text[32];
    if (frame_key_text(ref.Key, text, sizeof text) > 0)
        snprintf(t.Text + n, sizeof t.Text - n, ", %s", text);
    return t;
}

// What a receiver missed of a sender it must hear, heard in part or not at
// all; the frames lost with the sender's outages named with them:
//   "CAN1: 1133 of 1143 frames from CAN0 received, 10 lost to its bus-off (first: ...)"
//   "CAN1: 1128 of 1143 frames from CAN0 received, 15 lost, 10 of them while it was gone (...)"
void lost_line(int r, int s, const SenderMatch *sm) {
    uint64_t lost = match_lost(sm, TxSent[s]);
    FrameRef first = match_first_lost(&SentLogs[s], sm, TxSent[s]);
    uint64_t got = TxSent[s] > lost ? TxSent[s] - lost : 0;
    const char *cause = nullptr;
    uint64_t with_outage = lost_to_outages(s, sm, &cause);
    char what[96] = "";
    if (with_outage != 0) {
        const char *how =
            strcmp(cause, "gone") == 0 ? "while it was gone" : "to its bus-off";
        if (with_outage >= lost)
            snprintf(what, sizeof what, " %s", how);
        else
            snprintf(what, sizeof what, ", %" PRIu64 " of them %s", with_outage, how);
    }
    if (first.Known == 1)
        fail_line("CAN%d: %" PRIu64 " of %" PRIu64 " frames from CAN%d received, %" PRIu64
                  " lost%s (first: frame %" PRIu64 " of CAN%d, %s)",
                  r, got, TxSent[s], s, lost, what, first.Index + 1, s, shown(first).Text);
    else
        fail_line("CAN%d: %" PRIu64 " of %" PRIu64 " frames from CAN%d received, %" PRIu64
                  " lost%s (first: frame %" PRIu64 " of CAN%d)",
                  r, got, TxSent[s], s, lost, what, first.Index + 1, s);
}

// "CAN1: 3 frames from CAN0 duplicated (first: frame 17 of CAN0, ID=0x126, 126#1235)",
// when count is not 0; 1 when it is.
int count_line(int r, int s, uint64_t count, const char *what, const FrameRef &first) {
    if (count == 0)
        return 1;
    fail_line("CAN%d: %" PRIu64 " frames from CAN%d %s (first: frame %" PRIu64 " of CAN%d, %s)",
              r, count, s, what, first.Index + 1, s, shown(first).Text);
    return 0;
}

// The lines of one sender's stream at a receiver that heard some of it; 1
// when there are none.
int judge_stream(int r, int s, const SenderMatch *sm) {
    int passed = 1;
    if (match_lost(sm, TxSent[s]) != 0) {
        lost_line(r, s, sm);
        passed = 0;
    }
    passed &= count_line(r, s, sm->Duplicated, "duplicated", sm->FirstDuplicated);
    passed &= count_line(r, s, sm->OutOfOrder, "out of order", sm->FirstOutOfOrder);
    return passed;
}

// The senders a receiver on the given bus must hear: every other chosen
// channel there that sent, and itself with the self-test types.
int senders_on(int r, int bus) {
    int mask = bus & ChMask & 0xF & ~(1 << r);
    if (self_test_type())
        mask |= 1 << r;
    int sent = 0;
    for (int s = next_channel(mask, -1); s < 4; s = next_channel(mask, s))
        if (TxSent[s] != 0)
            sent |= 1 << s;
    return sent;
}

// One receiver's lines; 1 when there are none. heard_any: it matched any frame at all.
int judge_one(const RxContext *ctx, int r, const int bus[4]) {
    const RxMatch *m = &ctx->Found.Match;
    int passed = 1;
    int heard_any = 0;
    for (int s = 0; s < 4; ++s)
        heard_any = heard_any || m->From[s].Matched != 0;
    if (StatedWiring.Stated) {
        for (int s = next_channel(ChMask, -1); s < 4; s = next_channel(ChMask, s)) {
            if (s == r || m->From[s].Matched == 0 || channel_chosen(StatedWiring.Bus[r], s))
                continue;
            fail_line("CAN%d: %" PRIu64 " frames received from CAN%d, which CANTEST_WIRING puts "
                      "on another bus",
                      r, m->From[s].Matched, s);
            passed = 0;
        }
    }
    // A receiver that heard nothing, and that no other receiver heard, is
    // deaf to the bus that acknowledged the others' frames: the line that
    // says so lists every sender (those of its stated bus, when the wiring is
    // stated). Which of them share its bus the tool then cannot tell (under
    // a self-test type a channel alone on its bus sends as well as one on a
    // shared bus), so it is held per sender only to what it knows: its own
    // self-test frames, or the stated bus. Elsewhere its bus is known (the
    // stated one, or learned from those who heard it) and it is held to
    // every sender there.
    int deaf = bus[r] == (1 << r) && !heard_any;
    int listed = senders_on(r, !deaf || StatedWiring.Stated ? bus[r] : 0xF);
    int known = deaf && !StatedWiring.Stated ? senders_on(r, 0) : listed;
    TestRun.MustHear[r] = listed;
    TestRun.DeafOnly[r] = listed & ~known;
    if (!heard_any) {
        std::string senders;
        for (int s = next_channel(listed, -1); s < 4; s = next_channel(listed, s)) {
            char one[48];
            snprintf(one, sizeof one, "%s%" PRIu64 " sent on CAN%d", senders.empty() ? "" : ", ",
                     TxSent[s], s);
            senders += one;
        }
        if (!senders.empty()) {
            fail_line("CAN%d: no frame received from any sender (%s)", r, senders.c_str());
            passed = 0;
        }
    }
    // Each sender it heard, and each it must hear of which it heard nothing:
    // lost whole at this receiver of its bus.
    for (int s = next_channel(ChMask, -1); s < 4; s = next_channel(ChMask, s)) {
        const SenderMatch *sm = &m->From[s];
        if (sm->Matched != 0) {
            passed &= judge_stream(r, s, sm);
        } else if (channel_chosen(known, s)) {
            if (s == r)
                fail_line("CAN%d: none of its own %" PRIu64 " self-test frames came back", r,
                          TxSent[r]);
            else
                lost_line(r, s, sm);
            passed = 0;
        }
    }
    if (StatedWiring.Stated && !self_test_type() &&
        (StatedWiring.Bus[r] & ChMask & 0xF & ~(1 << r)) == 0) {
        fail_line("CAN%d: nothing tested: CANTEST_WIRING leaves it no sender to hear", r);
        passed = 0;
    }
    if (m->Foreign != 0) {
        fail_line("CAN%d: %" PRIu64 " frames received that this test did not send", r, m->Foreign);
        passed = 0;
    }
    return passed;
}

} // namespace

// Prints the lines of every receiver that ended in order (one that stopped at
// a bad frame or a failed reception has already failed the test and said why;
// one that could not be waited for has no final record); 1 when there are
// none. The
// buses are the stated ones, or those learned from what every receiver heard.
int judge_receivers(const RxContext *contexts) {
    int bus[4];
    if (StatedWiring.Stated)
        for (int i = 0; i < 4; ++i)
            bus[i] = StatedWiring.Bus[i];
    else
        learn_buses(contexts, bus);
    int passed = 1;
    int held = 0;     // 1 when any receiver was held to hear a sender
    int unjudged = 0; // 1 when a receiver ended at a fault (or not at all)
    uint64_t verified = 0;
    for (int r = 0; r < 4; ++r) {
        const RxContext *ctx = &contexts[r];
        TestRun.MustHear[r] = 0;
        TestRun.DeafOnly[r] = 0;
        TestRun.Bus[r] = bus[r];
        if (!channel_chosen(ChMask, r))
            continue;
        if (!ended(ctx) || ctx->Error) {
            unjudged = 1;
            continue;
        }
        passed &= judge_one(ctx, r, bus);
        held = held || TestRun.MustHear[r] != 0;
        verified += ctx->Verified.load();
    }
    // A run in which no receiver could hear anything tested nothing.
    if (!held && !unjudged && verified == 0) {
        fail_line("nothing tested: no frame was verified (%" PRIu64 " sent)", frames_sent_in_all());
        TestRun.TestedNothing = 1;
        passed = 0;
    }
    return passed;
}

// A run that sent nothing is judged by the frame rule alone; any other
// against what was sent.
int tx_failed_only_by_outages() {
    // Read now, before the receivers stop; the verdict reads them again.
    read_outages();
    int failed = 0;
    for (int j = next_channel(ChMask, -1); j < 4; j = next_channel(ChMask, j)) {
        if (!TestRun.TxFailed[j].Failed)
            continue;
        if (Outages[j].Count == 0)
            return 0;
        failed = 1;
    }
    return failed;
}

int judge_channel_accounts() {
    read_outages();
    return judge_outages();
}

int judge_run(const RxContext *contexts) {
    int outages_passed = judge_channel_accounts();
    if (RunWay->Judge != nullptr)
        return RunWay->Judge(contexts) & outages_passed;
    int passed = outages_passed;
    if (judge_receive_only(contexts, &passed))
        return passed;
    return judge_receivers(contexts) & passed;
}

// Prints the verdict; 1 for a passed test. The total is the nominal
// TxFrames x TxCount, in 64 bits so a product past 2^31 prints as it is.
int print_verdict(int failed, long start, long end) {
    if (failed) {
        printf("error(s) detected, test failed\n");
        return 0;
    }
    uint64_t total = run_total();
    long elapsed = end - start;
    printf("\n ***** %" PRIu64 " frames/channel transferred, %ld seconds elapsed *****\n", total,
           elapsed);
    if (elapsed != 0)
        printf("        performance: %" PRIu64 " frames/channel/second\n",
               total / static_cast<uint64_t>(elapsed));
    print_bus_load(RxContexts);
    if (RunWay->AfterRate != nullptr)
        RunWay->AfterRate();
    return 1;
}

