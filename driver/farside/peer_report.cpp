// The report's "peer" object: the far-side mode as the tool took it and what
// each chosen channel found.
//   "peer": {"mode": "canfdtest", "ping": 119, "pong": 120, "length": 8,
//            "extended": false, "sent": 5000, "echoed": 5000, "faults": 0,
//            "round_trip_ms": {"min", "median", "p99", "max", "histogram"},
//            "channels": [{"channel": 0, "sent", "echoed", "lost",
//                          "duplicated", "out_of_order", "wrong",
//                          "first_wrong", "foreign", "first_foreign",
//                          "silent", "round_trip_ms", "round_trip_from"
//                          {"transmit_stamp", "own_ping", "transmit_call": the
//                          round trips that began at each, "clock": the
//                          transmit stamps' (vci_stamps.h)},
//                          "round_trip_series"}]}
// Host: sent are the pings, echoed the echoes taken, faults the echoes lost,
// duplicated, out of order or wrong and the foreign frames (neither a ping
// nor an echo of the run; first_foreign the first of them, as text), and under a self-test type the own
// pings so ("own_pings": {"back", "lost", "duplicated", "out_of_order",
// "wrong"}, null under the other types). Echo: echoed the frames sent back,
// lost, duplicated and out_of_order the pings as their sequence shows them,
// faults those and the frames that broke the pattern; sent is null. The histogram is
// [[ms, frames], ...] over the buckets that hold frames (their middles). The
// series: {"slot_ms", "mean_ms": [...], "max_ms": [...]} from the start of
// the traffic, null in a slot without a round trip.
#include "peer_report.h"

#include "can_text.h"
#include "params.h"
#include "peer.h"
#include "vci_stamps.h"
#include "run_record.h"

using json = nlohmann::json;

namespace {

double ms(int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

json round_trip_of(const DelayHistogram &h) {
    if (h.Count == 0)
        return nullptr;
    json histogram = json::array();
    for (uint32_t b = 0; b < DELAY_BUCKETS; ++b)
        if (h.Buckets[b] != 0)
            histogram.push_back({ms(delay_bucket_ns(b)), h.Buckets[b]});
    return {{"min", ms(h.MinNs)},
            {"median", ms(delay_quantile(&h, 0.5))},
            {"p99", ms(delay_quantile(&h, 0.99))},
            {"max", ms(h.MaxNs)},
            {"histogram", histogram}};
}

json series_of(const RoundTripSeries &s) {
    if (s.Used == 0)
        return nullptr;
    json mean = json::array(), most = json::array();
    for (uint32_t i = 0; i < s.Used; ++i) {
        mean.push_back(s.Count[i] ? json(ms(s.SumNs[i] / static_cast<int64_t>(s.Count[i])))
                                  : json(nullptr));
        most.push_back(s.Count[i] ? json(ms(s.MaxNs[i])) : json(nullptr));
    }
    return {{"slot_ms", s.SlotNs / 1000000}, {"mean_ms", mean}, {"max_ms", most}};
}

void add_histogram(DelayHistogram *all, const DelayHistogram &h) {
    if (h.Count == 0)
        return;
    if (all->Count == 0 || h.MinNs < all->MinNs)
        all->MinNs = h.MinNs;
    if (all->Count == 0 || h.MaxNs > all->MaxNs)
        all->MaxNs = h.MaxNs;
    all->Count += h.Count;
    for (uint32_t b = 0; b < DELAY_BUCKETS; ++b)
        all->Buckets[b] += h.Buckets[b];
}

} // namespace

json peer_report() {
    if (RunPeer.Mode == PEER_NONE)
        return nullptr;
    bool host = RunPeer.Mode == PEER_HOST;
    json doc = {{"mode", host ? "canfdtest" : "echo"},
                {"ping", RunPeer.Ping},
                {"pong", RunPeer.Pong},
                {"length", RunPeer.Length},
                {"extended", RunPeer.Extended != 0}};
    json channels = json::array();
    uint64_t sent = 0, echoed = 0, faults = 0;
    static DelayHistogram all; // 10 KB: not on the stack
    all = DelayHistogram{};
    for (int c = next_channel(ChMask, -1); c < 4; c = next_channel(ChMask, c)) {
        const RxContext *ctx = &RxContexts[c];
        const PeerFindings *pf = &PeerFound[c];
        bool ended = ctx->Started && ctx->DoneSem == 0;
        json ch = {{"channel", c}, {"echoed", pf->Echoes.load()}};
        echoed += pf->Echoes.load();
        if (!ended) {
            channels.push_back(ch);
            continue;
        }
        char text[160];
        json first = nullptr;
        if (pf->Wrong != 0) {
            can_fd_frame_text(&pf->WrongFrame, text, sizeof text);
            first = {{"frame", pf->WrongIndex + 1}, {"came_back", text}};
        }
        ch["wrong"] = pf->Wrong;
        ch["first_wrong"] = first;
        if (host) {
            const PingSequence *e = &pf->EchoSeq;
            ch["sent"] = TxSent[c];
            ch["lost"] = e->Lost;
            ch["duplicated"] = e->Duplicated;
            ch["out_of_order"] = e->OutOfOrder;
            json stranger = nullptr;
            if (pf->Foreign != 0) {
                can_fd_frame_text(&pf->ForeignFrame, text, sizeof text);
                stranger = text;
            }
            ch["foreign"] = pf->Foreign;
            ch["first_foreign"] = stranger;
            ch["silent"] = PeerSilent == c;
            ch["round_trip_ms"] = round_trip_of(pf->RoundTrip);
            ch["round_trip_from"] = {{"transmit_stamp", pf->FromStamp},
                                     {"own_ping", pf->FromOwn},
                                     {"transmit_call", pf->FromCall},
                                     {"clock", can_clock_name(pf->PingClock)}};
            ch["round_trip_series"] = series_of(pf->Series);
            sent += TxSent[c];
            faults += e->Lost + e->Duplicated + e->OutOfOrder + pf->Wrong + pf->Foreign;
            bool own = TxType == 2 || TxType == 3;
            const PingSequence *s = &pf->Pings;
            json pings = {{"back", pf->Own},
                          {"lost", s->Lost},
                          {"duplicated", s->Duplicated},
                          {"out_of_order", s->OutOfOrder},
                          {"wrong", pf->OwnWrong}};
            ch["own_pings"] = own ? pings : json(nullptr);
            if (own)
                faults += s->Lost + s->Duplicated + s->OutOfOrder + pf->OwnWrong;
            add_histogram(&all, pf->RoundTrip);
        } else {
            const PingSequence *s = &pf->Pings;
            ch["not_sent"] = pf->NotSent;
            ch["lost"] = s->Lost;
            ch["duplicated"] = s->Duplicated;
            ch["out_of_order"] = s->OutOfOrder;
            faults += pf->Wrong + s->Lost + s->Duplicated + s->OutOfOrder;
        }
        channels.push_back(ch);
    }
    doc["sent"] = host ? json(sent) : json(nullptr);
    doc["echoed"] = echoed;
    doc["faults"] = faults;
    doc["round_trip_ms"] = host ? round_trip_of(all) : json(nullptr);
    doc["channels"] = channels;
    return doc;
}
