// The report's writer: the run's record and the receivers' records as one
// JSON document (nlohmann/json, Debian's nlohmann-json3-dev), written where
// report_file.h says.
//
// The document, format 1 (times in ms since the run began, monotonic clock):
//   format, tool, version, started (UTC, ISO 8601, ms),
//   in_progress (false; true in the reports written while the run goes on,
//                below), arguments (as typed),
//   parameters {DevType .. TxCount, as parsed},
//   bus {t0, t1, bit_rate (bit/s the registers mean)},
//   fd {dbitrate, dsample, brs, mix} as CANTEST_FD set them, null in a
//      classic run,
//   step ("open", "bring_up" or "verdict": how far the run got),
//   traffic {start_ms (the first transmit call), end_ms (the end of the cycles
//            or, when frames still came after it, the last frame's arrival),
//            cycles_end_ms (the end of the cycles), ms (end - start),
//            frames_per_channel, frames_per_channel_per_second (over ms)}
//            or null when nothing was sent,
//   series_ms (width of one slot of the series),
//   channels [{channel, up, receiver ("ended", "not_ended", "not_started"),
//              sent, received, verified,
//              expected, lost, duplicated, out_of_order, extra, senders [...],
//              failed_receptions, failed_reception {at_ms, result},
//              bad_frame {at_ms, ID, Extended, Length, Data, check, description;
//                         in an FD run also Kind, BRS and ESI},
//              frames_by_kind {classic, fd_no_brs, fd_brs: the frames verified},
//              mean_frame_bits (their mean length on the wire from SOF to the
//                               end of the intermission, dynamic stuff bits
//                               aside: those depend on each frame's bits),
//              bus_limit (the most frames per second a bus could carry of
//                         the frames this channel sent, at the run's bit
//                         rates: one over their mean time on the wire,
//                         counted as mean_frame_bits counts; null when it
//                         sent none),
//              tx_failure {at_ms, cycle, accepted, batch, ID},
//              first_frame_ms, last_frame_ms, series [frames verified per
//              slot, each in the slot of its receive time: its time stamp
//              where the library gives one, else when the call handed it over],
//              wire_series [per slot, ns on the wire of the series' frames,
//                           counted as mean_frame_bits counts: frames of the
//                           slot / its ns is the most frames per second a bus
//                           could carry of them],
//              fault_series [faults per slot],
//              bus_load {percent (over the traffic, to 0.01), bits, data_bits
//                        (at each rate), series [percent per slot]}: every
//                        frame the receiver took, as canbusload counts it by
//                        default (bus_load.cpp); null when it did not end}],
//   passed, outcome ("passed", "failed", "not_run"), exit_status,
//   reasons [the lines that failed the test, as printed].
// Per channel, what matching its frames to the senders' streams found:
//   expected: the frames of the senders it heard (each sender it heard any
//     frame of must have got all of them to it); lost, duplicated and
//     out_of_order: the sums over its senders; extra: frames no sender sent;
//   senders: one entry per chosen channel that sent or was heard, {sender,
//     sent, received (distinct frames of it), held (how the verdict held the
//     receiver to the stream: "heard", some of its frames came; "bus", none
//     came, and the sender shares its bus (stated, learned from what was
//     heard, or its own self-test frames); "deaf", none came and the receiver
//     heard nothing at all, while the tool cannot tell whether the sender
//     shares its bus: counted lost as the line of a deaf receiver lists it,
//     with no line of its own; not held, lost and first_lost null:
//     "own_frames", a receiver's own frames without a self-test type;
//     "other_bus", CANTEST_WIRING or what was heard puts the sender on
//     another bus; "bus_unknown", none of the sender's frames came to any
//     receiver and none of the receiver's own went to it, so the tool cannot
//     tell whether the two share a bus), lost (null when not held),
//     duplicated, out_of_order, first_lost, first_duplicated,
//     first_out_of_order, delay_ms {min, median, p99, max} (from the start of
//     the transmit call that sent a frame to its receive time, the library's
//     own time of the frame where it gives one; median and p99 to within
//     2%, to the us below 64 us; null when none of its frames came),
//     latency_ms (stamp to stamp: each frame's receive stamp minus its
//     transmit stamp, the library's: null when the sender's frames carry
//     none) {tx_clock, rx_clock ("hardware", "software", "wire", "call",
//     "none": where each side's stamps come from), stamped (frames with
//     both stamps), unstamped (matched frames whose transmit stamp never
//     came), below_zero, min, median, p99, max (null when none stamped),
//     histogram [[ms, frames]: the buckets of the delay's, by their middle,
//     those with frames]}};
//   a first_... frame is {frame (its number in the sender's stream, from 1),
//     ID, Extended, Length, Data (as the bus carries them; null when the
//     record of what was sent no longer held it), at_ms (when the receiver
//     found it out, null when not known)}; in an FD run also Kind and BRS,
//     and for an FD frame of more than 8 bytes Data null and data_hash (the
//     hash of its data, which is what the record keeps of them);
//   fault_series: per slot, the frames found lost, duplicated, late or
//     foreign then (a frame that came late counts twice: where it was missed
//     and where it came; frames a receiver still missed at its end count in
//     the slot of its last frames).
// A figure that does not exist for the run is null: the matching's figures
// when the frames were not judged (a failed batch not cut short by its
// channel's outage, an interrupted run, a receiver that stopped at a fault), the findings of a receiver that did not
// end, the rate when no batch or no time was had.
//
// While the run goes on, a report file that is a regular file (or new) is
// replaced about every REPORT_KEEP_MS by a report of the run so far, so a run
// killed outright leaves a report of all but its last seconds. It has the
// same fields, in_progress true, and holds only what can be read safely
// while the receivers run: the channels' up and sent (the main thread's
// copies, RunShown), each receiver's received, verified, frames_by_kind,
// mean_frame_bits, first_frame_ms, last_frame_ms, series, wire_series and
// bus_load (over the traffic up to then) as it last showed them (RxShown, at most some RX_SHOW_NS old), the traffic's start and
// its end so far (the latest of those showings), the failure lines so far;
// everything else is null (step, receiver, the matching's figures, the
// faults, the library's account, the verdict), fault_series too, since the
// matching may still settle what it found, and bus_limit, since the sender
// is still counting.

#include "report.h"
#include "peer_report.h"

#include "bus_load.h"
#include "bus_timing.h"
#include "fail_line.h"
#include "frame_kinds.h"
#include "match.h"
#include "vci_stamps.h"
#include "params.h"
#include "peer_mode.h"
#include "receiver.h"
#include "report_file.h"
#include "report_library.h"
#include "run_record.h"
#include "phases.h"
#include "records.h"
#include "sent.h"
#include "settings.h"
#include "stop_signal.h"

#include <nlohmann/json.hpp>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#ifndef CANTEST_VERSION
#define CANTEST_VERSION "unknown"
#endif

using json = nlohmann::ordered_json;

namespace {

// ms since the run began, to the microsecond.
double run_ms(int64_t ns) {
    return std::round(static_cast<double>(ns - TestRun.BeganNs) / 1000.0) / 1000.0;
}

std::string iso_utc(int64_t sec, int64_t nsec) {
    time_t t = static_cast<time_t>(sec);
    tm utc;
    gmtime_r(&t, &utc);
    char text[40];
    size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(nsec / 1000000));
    return text;
}

// A receiver whose DoneSem unit the main thread took: its findings are handed
// over. One that could not be waited for may still write them.
bool receiver_ended(const RxContext *ctx) {
    return ctx->Started && ctx->DoneSem == 0;
}

// The bad frame as the run's record shows it: its fields (with Kind, BRS and
// ESI where the record has them), the check of its own kind's rule by name,
// and the run's text of it.
json bad_frame_of(const RxFindings &found) {
    const FrameKind *run = run_records()->Frames;
    const CanFdFrame &f = found.BadFrame;
    json data = json::array();
    for (int i = 0; i < f.Length && i < run->MaxLength; ++i)
        data.push_back(f.Data[i]);
    alignas(CanFdFrame) unsigned char record[sizeof(CanFdFrame)];
    run->FromOne(&f, record);
    char what[512];
    run->Describe(record, what, sizeof what);
    json bad = {{"at_ms", run_ms(found.BadNs)}, {"ID", f.ID}, {"Extended", f.Extended}};
    if (run->HasFlags) {
        bad["Kind"] = frame_kind_name(f.Kind);
        bad["BRS"] = (f.Flags & CAN_FD_BRS) ? 1 : 0;
        bad["ESI"] = (f.Flags & CAN_FD_ESI) ? 1 : 0;
    }
    bad["Length"] = f.Length;
    bad["Data"] = data;
    bad["check"] = frame_kind_of(f.Kind)->CheckName(found.BadCheck);
    bad["description"] = what;
    return bad;
}

// Seconds the bits take at the run's bit rates.
double wire_seconds(uint64_t nominal_bits, uint64_t data_bits) {
    CanBaudRegisters regs = can_baud_registers(Baud);
    double seconds = static_cast<double>(nominal_bits) / bit_rate_of(regs.t0, regs.t1);
    if (data_bits != 0)
        seconds += static_cast<double>(data_bits) / RunFd.DataBitRate;
    return seconds;
}

// The most frames per second a bus could carry of the frames channel i's
// transmit calls were given, end to end, each for its time on the wire at the
// run's bit rates (dynamic stuff bits aside, which only lengthen a frame):
// one over their mean time, rounded down to 0.1. Null when it sent none.
json bus_limit_of(int i) {
    const SentWire &wire = SentWires[i];
    if (wire.Frames == 0)
        return nullptr;
    double seconds = wire_seconds(wire.NominalBits, wire.DataBits);
    return std::floor(static_cast<double>(wire.Frames) / seconds * 10.0) / 10.0;
}

// The slot width all channels' series share, and how many slots cover the
// traffic and every frame after it, at most SERIES_SLOTS.
struct SeriesShape {
    int64_t slot_ns;
    uint64_t slots;
};

SeriesShape series_shape() {
    int64_t start = TrafficStartNs.load();
    int64_t last = TestRun.TrafficEndNs;
    SeriesShape shape = {SERIES_SLOT_NS, 0};
    for (int i = next_channel(ChMask, -1); i < 4; i = next_channel(ChMask, i)) {
        const RxContext *ctx = &RxContexts[i];
        if (!receiver_ended(ctx))
            continue;
        if (ctx->Found.Series.SlotNs > shape.slot_ns)
            shape.slot_ns = ctx->Found.Series.SlotNs;
        int64_t t = ctx->LastFrameNs.load();
        last = t > last ? t : last;
    }
    uint64_t span = last > start ? static_cast<uint64_t>(last - start) : 0;
    while (span / static_cast<uint64_t>(shape.slot_ns) + 1 > SERIES_SLOTS)
        shape.slot_ns *= 2;
    shape.slots = span / static_cast<uint64_t>(shape.slot_ns) + 1;
    return shape;
}

// One receiver's series in the shared slots: its own slots are as wide or
// narrower by a power of two.
json series_of(const RxSeries &series, const SeriesShape &shape) {
    std::vector<uint64_t> slots(shape.slots, 0);
    uint64_t factor = static_cast<uint64_t>(shape.slot_ns / series.SlotNs);
    for (uint32_t k = 0; k < series.Used; ++k)
        if (k / factor < slots.size())
            slots[k / factor] += series.Frames[k];
    return slots;
}

// The time on the wire of each slot's frames, ns rounded down.
json wire_series_of(const RxSeries &series, const SeriesShape &shape) {
    std::vector<uint64_t> nominal(shape.slots, 0), data(shape.slots, 0);
    uint64_t factor = static_cast<uint64_t>(shape.slot_ns / series.SlotNs);
    for (uint32_t k = 0; k < series.Used; ++k)
        if (k / factor < nominal.size()) {
            nominal[k / factor] += series.NominalBits[k];
            data[k / factor] += series.DataBits[k];
        }
    json slots = json::array();
    for (size_t k = 0; k < nominal.size(); ++k)
        slots.push_back(static_cast<uint64_t>(std::floor(wire_seconds(nominal[k], data[k]) * 1e9)));
    return slots;
}

// The faults the receiver found, slot by slot. The frames it still missed
// at its end (a sender's last frames) were found missing only then: they go
// in the slot of its last frames.
json faults_of(const RxContext *ctx, bool judged, const SeriesShape &shape) {
    const RxSeries &series = ctx->Found.Series;
    std::vector<uint64_t> slots(shape.slots, 0);
    uint64_t factor = static_cast<uint64_t>(shape.slot_ns / series.SlotNs);
    for (uint32_t k = 0; k < series.Used; ++k)
        if (k / factor < slots.size())
            slots[k / factor] += series.Faults[k];
    int64_t last = ctx->LastFrameNs.load();
    int64_t start = TrafficStartNs.load();
    if (!judged || last < start || slots.empty())
        return slots;
    uint64_t tail = 0;
    for (int s = next_channel(ChMask, -1); s < 4; s = next_channel(ChMask, s)) {
        const SenderMatch *sm = &ctx->Found.Match.From[s];
        if (sm->Matched != 0 && TxSent[s] > sm->Next)
            tail += TxSent[s] - sm->Next;
    }
    uint64_t at = static_cast<uint64_t>(last - start) / static_cast<uint64_t>(shape.slot_ns);
    slots[at < slots.size() ? at : slots.size() - 1] += tail;
    return slots;
}

// The receiver's bus load (bus_load.h) over the span and per slot.
json bus_load_of(const RxSeries &series, int64_t span_ns, const SeriesShape &shape) {
    BusLoad load = series_bus_load(&series, span_ns);
    return {{"percent", std::round(load.Percent * 100.0) / 100.0},
            {"bits", load.Bits},
            {"data_bits", load.DataBits},
            {"series", bus_load_series(&series, shape.slot_ns, shape.slots, span_ns)}};
}

// A frame of a sender's stream: its number there (from 1) and what it was.
json frame_ref_of(const FrameRef &ref) {
    if (!ref.Known)
        return nullptr;
    json f = {{"frame", ref.Index + 1}};
    // What it was, when its record was still there (null: gone).
    if (ref.Known == 1) {
        uint32_t length = static_cast<uint32_t>((ref.Key.Head >> 40) & 0xFF);
        f["ID"] = static_cast<uint32_t>(ref.Key.Head & 0x1FFFFFFF);
        f["Extended"] = (ref.Key.Head >> 32) & 1;
        if (RunFd.On) {
            f["Kind"] = (ref.Key.Head & KEY_FD) ? "FD" : "classic";
            f["BRS"] = (ref.Key.Head & KEY_BRS) ? 1 : 0;
        }
        f["Length"] = length;
        if (length <= 8) {
            json data = json::array();
            for (uint32_t i = 0; i < length; ++i)
                data.push_back((ref.Key.Data >> (8 * i)) & 0xFF);
            f["Data"] = data;
        } else {
            char hash[24];
            snprintf(hash, sizeof hash, "0x%016llx", static_cast<unsigned long long>(ref.Key.Data));
            f["Data"] = nullptr;
            f["data_hash"] = hash;
        }
    } else {
        for (const char *key : {"ID", "Extended", "Length", "Data"})
            f[key] = nullptr;
    }
    f["at_ms"] = ref.AtNs != 0 ? json(run_ms(ref.AtNs)) : json(nullptr);
    return f;
}

double ms_of(int64_t ns) {
    return std::round(static_cast<double>(ns) / 1000.0) / 1000.0;
}

// How the verdict held receiver r to sender s's stream (see "held" above).
const char *held_by(int r, int s, const SenderMatch *sm) {
    if (sm->Matched != 0)
        return "heard";
    if (channel_chosen(TestRun.DeafOnly[r], s))
        return "deaf";
    if (channel_chosen(TestRun.MustHear[r], s))
        return "bus";
    if (s == r)
        return "own_frames";
    // A sender that heard, or was heard by, a channel of another bus is on
    // that bus; one alone in what was heard may be on any.
    if (StatedWiring.Stated || (TestRun.Bus[s] & ~(1 << s)) != 0)
        return "other_bus";
    return "bus_unknown";
}

// What a receiver got of one sender's stream.
json sender_of(int r, int s, const SenderMatch *sm) {
    uint64_t sent = TxSent[s];
    // Judged where it heard some of the stream, or was held to hear it all.
    bool heard = sm->Matched != 0 || channel_chosen(TestRun.MustHear[r], s);
    json one;
    one["sender"] = s;
    one["sent"] = sent;
    one["received"] = sm->Matched;
    one["held"] = held_by(r, s, sm);
    one["lost"] = heard ? json(match_lost(sm, sent)) : json(nullptr);
    one["duplicated"] = sm->Duplicated;
    one["out_of_order"] = sm->OutOfOrder;
    one["first_lost"] =
        heard ? frame_ref_of(match_first_lost(&SentLogs[s], sm, sent)) : json(nullptr);
    one["first_duplicated"] = frame_ref_of(sm->FirstDuplicated);
    one["first_out_of_order"] = frame_ref_of(sm->FirstOutOfOrder);
    const DelayHistogram *h = &sm->Delay;
    one["delay_ms"] = h->Count == 0 ? json(nullptr)
                                    : json{{"min", ms_of(h->MinNs)},
                                           {"median", ms_of(delay_quantile(h, 0.5))},
                                           {"p99", ms_of(delay_quantile(h, 0.99))},
                                           {"max", ms_of(h->MaxNs)}};
    return one;
}

// Stamp to stamp (latency.cpp): null where the sender's frames carry no
// transmit stamp.
json latency_of(const MatchSetup *setup, int s, const SenderMatch *sm) {
    if (setup->TxClock[s] == 0)
        return nullptr;
    const StampLatency *l = &sm->Stamped;
    const DelayHistogram *h = &l->Latency;
    json out;
    out["tx_clock"] = can_clock_name(setup->TxClock[s]);
    out["rx_clock"] = can_clock_name(setup->RxClock);
    out["stamped"] = h->Count;
    out["unstamped"] = l->Unstamped;
    out["below_zero"] = l->Negative;
    bool any = h->Count != 0;
    out["min"] = any ? json(ms_of(l->LowestNs)) : json(nullptr);
    out["median"] = any ? json(ms_of(delay_quantile(h, 0.5))) : json(nullptr);
    out["p99"] = any ? json(ms_of(delay_quantile(h, 0.99))) : json(nullptr);
    out["max"] = any ? json(ms_of(h->MaxNs)) : json(nullptr);
    json histogram = json::array();
    for (uint32_t b = 0; b < DELAY_BUCKETS; ++b)
        if (h->Buckets[b] != 0)
            histogram.push_back({ms_of(delay_bucket_ns(b)), h->Buckets[b]});
    out["histogram"] = histogram;
    return out;
}

json channel_of(int i, const SeriesShape &shape) {
    const RxContext *ctx = &RxContexts[i];
    bool ended = receiver_ended(ctx);
    const RxFindings &found = ctx->Found;
    json ch;
    ch["channel"] = i;
    ch["up"] = TestRun.Up[i] != 0;
    ch["receiver"] = !ctx->Started ? "not_started" : ended ? "ended" : "not_ended";
    ch["sent"] = TxSent[i];
    // Null where the receiver's own figures were not handed over; a receiver
    // that never started took nothing.
    bool known = ended || !ctx->Started;
    ch["received"] = !ctx->Started ? json(0) : ended ? json(found.Received) : json(nullptr);
    ch["verified"] = ctx->Started ? ctx->Verified.load() : 0;
    // What the matching found, where the receiver's frames were judged.
    bool judged = TestRun.CountsJudged && ended && !ctx->Error;
    if (judged) {
        uint64_t expected = 0, lost = 0, dups = 0, late = 0;
        json senders = json::array();
        for (int s = next_channel(ChMask, -1); s < 4; s = next_channel(ChMask, s)) {
            const SenderMatch *sm = &found.Match.From[s];
            if (sm->Matched == 0 && TxSent[s] == 0)
                continue;
            json one = sender_of(i, s, sm);
            one["latency_ms"] = latency_of(&found.Match.Setup, s, sm);
            if (sm->Matched != 0 || channel_chosen(TestRun.MustHear[i], s)) {
                expected += TxSent[s];
                lost += match_lost(sm, TxSent[s]);
            }
            dups += sm->Duplicated;
            late += sm->OutOfOrder;
            senders.push_back(one);
        }
        ch["expected"] = expected;
        ch["lost"] = lost;
        ch["duplicated"] = dups;
        ch["out_of_order"] = late;
        ch["extra"] = found.Match.Foreign;
        ch["senders"] = senders;
    } else {
        ch["expected"] = nullptr;
        ch["lost"] = nullptr;
        ch["duplicated"] = nullptr;
        ch["out_of_order"] = nullptr;
        ch["extra"] = nullptr;
        ch["senders"] = nullptr;
    }
    ch["failed_receptions"] = known ? json(ended && found.FailedNs != 0 ? 1 : 0) : json(nullptr);
    ch["failed_reception"] = ended && found.FailedNs != 0 ? json{{"at_ms", run_ms(found.FailedNs)},
                                                                 {"result", found.FailedResult}}
                                                          : json(nullptr);
    ch["bad_frame"] = ended && found.BadCheck != FRAME_OK ? bad_frame_of(found) : json(nullptr);
    const TxFailure &tx = TestRun.TxFailed[i];
    ch["tx_failure"] = tx.Failed ? json{{"at_ms", run_ms(tx.AtNs)},
                                        {"cycle", tx.Cycle},
                                        {"accepted", tx.Accepted},
                                        {"batch", static_cast<uint32_t>(TxFrames)},
                                        {"ID", tx.ID}}
                                 : json(nullptr);
    if (ended) {
        uint64_t frames =
            found.Kinds[RX_KIND_CLASSIC] + found.Kinds[RX_KIND_FD] + found.Kinds[RX_KIND_FD_BRS];
        ch["frames_by_kind"] = {{"classic", found.Kinds[RX_KIND_CLASSIC]},
                                {"fd_no_brs", found.Kinds[RX_KIND_FD]},
                                {"fd_brs", found.Kinds[RX_KIND_FD_BRS]}};
        ch["mean_frame_bits"] = frames == 0 ? json(nullptr)
                                            : json(std::round(static_cast<double>(found.Bits) /
                                                              static_cast<double>(frames) * 100.0) /
                                                   100.0);
    } else {
        ch["frames_by_kind"] = nullptr;
        ch["mean_frame_bits"] = nullptr;
    }
    ch["bus_limit"] = bus_limit_of(i);
    ch["first_frame_ms"] =
        ended && found.FirstFrameNs != 0 ? json(run_ms(found.FirstFrameNs)) : json(nullptr);
    int64_t last = ctx->Started ? ctx->LastFrameNs.load() : 0;
    ch["last_frame_ms"] = last != 0 ? json(run_ms(last)) : json(nullptr);
    ch["series"] = ended && TestRun.TrafficSent ? series_of(found.Series, shape) : json(nullptr);
    ch["wire_series"] =
        ended && TestRun.TrafficSent ? wire_series_of(found.Series, shape) : json(nullptr);
    ch["fault_series"] =
        ended && TestRun.TrafficSent ? faults_of(ctx, judged, shape) : json(nullptr);
    ch["bus_load"] = ended && TestRun.TrafficSent
                         ? bus_load_of(found.Series, traffic_end_ns() - TrafficStartNs.load(), shape)
                         : json(nullptr);
    add_library_account(ch, i);
    return ch;
}

json traffic_of() {
    if (!TestRun.TrafficSent)
        return nullptr;
    int64_t start = TrafficStartNs.load();
    int64_t end = traffic_end_ns();
    double ms = std::round(static_cast<double>(end - start) / 1000.0) / 1000.0;
    json traffic = {{"start_ms", run_ms(start)},
                    {"end_ms", run_ms(end)},
                    {"cycles_end_ms", run_ms(TestRun.TrafficEndNs)},
                    {"ms", ms}};
    // The printed total, when every batch went whole, over the exact time.
    uint64_t n = run_total();
    traffic["frames_per_channel"] = TestRun.CountsJudged ? json(n) : json(nullptr);
    traffic["frames_per_channel_per_second"] =
        TestRun.CountsJudged && ms > 0 ? json(static_cast<double>(n) * 1000.0 / ms) : json(nullptr);
    return traffic;
}

const char *step_name(int step) {
    switch (step) {
    case STEP_OPEN:
        return "open";
    case STEP_BRING_UP:
        return "bring_up";
    default:
        return "verdict";
    }
}

// The fields that hold from the run's start: what was asked for.
json document_head(bool in_progress) {
    json doc;
    doc["format"] = 1;
    doc["tool"] = "cantest";
    doc["version"] = CANTEST_VERSION;
    doc["started"] = iso_utc(TestRun.StartedSec, TestRun.StartedNsec);
    doc["in_progress"] = in_progress;
    json args = json::array();
    for (int i = 0; i < TestRun.ArgCount; ++i)
        args.push_back(TestRun.Args[i]);
    doc["arguments"] = args;
    doc["parameters"] = {{"DevType", DevType},   {"DevIdx", DevIdx},  {"ChMask", ChMask},
                         {"Baud", Baud},         {"TxType", TxType},  {"TxSleep", TxSleep},
                         {"TxFrames", TxFrames}, {"TxCount", TxCount}};
    CanBaudRegisters regs = can_baud_registers(Baud);
    doc["bus"] = {{"t0", regs.t0}, {"t1", regs.t1}, {"bit_rate", bit_rate_of(regs.t0, regs.t1)}};
    doc["fd"] = RunFd.On ? json{{"dbitrate", RunFd.DataBitRate},
                                {"dsample", RunFd.SamplePermille / 1000.0},
                                {"brs", RunFd.Brs != 0},
                                {"mix", RunFd.Mix != 0}}
                         : json(nullptr);
    return doc;
}

json document(int exit_status) {
    json doc = document_head(false);
    doc["peer"] = peer_report();
    doc["step"] = step_name(TestRun.Step);
    doc["traffic"] = traffic_of();
    SeriesShape shape = series_shape();
    doc["series_ms"] = shape.slot_ns / 1000000;
    json channels = json::array();
    for (int i = next_channel(ChMask, -1); i < 4; i = next_channel(ChMask, i))
        channels.push_back(channel_of(i, shape));
    doc["channels"] = channels;
    int outcome = run_outcome();
    doc["passed"] = outcome == OUTCOME_PASSED;
    doc["outcome"] = outcome == OUTCOME_PASSED   ? "passed"
                     : outcome == OUTCOME_FAILED ? "failed"
                                                 : "not_run";
    doc["exit_status"] = exit_status;
    json reasons = json::array();
    for (const std::string &line : fail_lines())
        reasons.push_back(line);
    add_library_cause(reasons);
    doc["reasons"] = reasons;
    return doc;
}

// --- the reports written while the run goes on ---

constexpr int32_t REPORT_KEEP_MS = 5000;

// The receivers' showings, copied out under their locks: the keeper's own
// (48 KB each, not on its stack).
RxSnapshot shown_copies[4];

// Copies every chosen receiver's showing; the latest moment any was taken,
// or 0.
int64_t copy_showings() {
    int64_t latest = 0;
    for (int i = next_channel(ChMask, -1); i < 4; i = next_channel(ChMask, i)) {
        RxShown *shown = &RxContexts[i].Shown;
        {
            std::lock_guard<std::mutex> hold(shown->Lock);
            shown_copies[i] = shown->Copy;
        }
        if (shown_copies[i].Shown && shown_copies[i].AtNs > latest)
            latest = shown_copies[i].AtNs;
    }
    return latest;
}

json progress_channel(int i, const SeriesShape &shape, bool traffic) {
    const RxSnapshot &snap = shown_copies[i];
    bool shown = snap.Shown != 0;
    json ch;
    ch["channel"] = i;
    ch["up"] = TestShown.Up[i].load(std::memory_order_relaxed) != 0;
    ch["receiver"] = nullptr;
    ch["sent"] = TestShown.Sent[i].load(std::memory_order_relaxed);
    ch["received"] = shown ? json(snap.Received) : json(nullptr);
    ch["verified"] = shown ? json(snap.Verified) : json(nullptr);
    for (const char *key : {"expected", "lost", "duplicated", "out_of_order", "extra", "senders",
                            "failed_receptions", "failed_reception", "bad_frame", "tx_failure"})
        ch[key] = nullptr;
    uint64_t frames = snap.Kinds[RX_KIND_CLASSIC] + snap.Kinds[RX_KIND_FD] + snap.Kinds[RX_KIND_FD_BRS];
    ch["frames_by_kind"] = shown ? json{{"classic", snap.Kinds[RX_KIND_CLASSIC]},
                                        {"fd_no_brs", snap.Kinds[RX_KIND_FD]},
                                        {"fd_brs", snap.Kinds[RX_KIND_FD_BRS]}}
                                 : json(nullptr);
    ch["mean_frame_bits"] = frames == 0 ? json(nullptr)
                                        : json(std::round(static_cast<double>(snap.Bits) /
                                                          static_cast<double>(frames) * 100.0) /
                                               100.0);
    ch["bus_limit"] = nullptr; // SentWires is the main thread's while it sends
    ch["first_frame_ms"] =
        shown && snap.FirstFrameNs != 0 ? json(run_ms(snap.FirstFrameNs)) : json(nullptr);
    ch["last_frame_ms"] =
        shown && snap.LastFrameNs != 0 ? json(run_ms(snap.LastFrameNs)) : json(nullptr);
    ch["series"] = shown && traffic ? series_of(snap.Series, shape) : json(nullptr);
    ch["wire_series"] = shown && traffic ? wire_series_of(snap.Series, shape) : json(nullptr);
    ch["fault_series"] = nullptr;
    // Over the traffic up to the receiver's showing.
    ch["bus_load"] = shown && traffic
                         ? bus_load_of(snap.Series, snap.AtNs - TrafficStartNs.load(), shape)
                         : json(nullptr);
    for (const char *key : {"interface", "controller", "outages", "outages_in_all", "xl_frames",
                            "error_frames", "tdc"})
        ch[key] = nullptr;
    return ch;
}

// The report of the run so far (see the top of the file).
json progress_document() {
    json doc = document_head(true);
    doc["peer"] = RunPeer.Mode == PEER_NONE ? json(nullptr)
                                            : json{{"mode", RunPeer.Mode == PEER_HOST ? "canfdtest"
                                                                                       : "echo"},
                                                   {"ping", RunPeer.Ping},
                                                   {"pong", RunPeer.Pong},
                                                   {"length", RunPeer.Length},
                                                   {"extended", RunPeer.Extended != 0},
                                                   {"sent", nullptr},
                                                   {"echoed", nullptr},
                                                   {"faults", nullptr},
                                                   {"round_trip_ms", nullptr},
                                                   {"channels", nullptr}};
    doc["step"] = nullptr;
    int64_t latest = copy_showings();
    int64_t start = TrafficStartNs.load();
    bool traffic = start != 0;
    int64_t end = latest > start ? latest : start;
    if (traffic) {
        doc["traffic"] = {{"start_ms", run_ms(start)},
                          {"end_ms", run_ms(end)},
                          {"cycles_end_ms", nullptr},
                          {"ms", ms_of(end - start)},
                          {"frames_per_channel", nullptr},
                          {"frames_per_channel_per_second", nullptr}};
    } else {
        doc["traffic"] = nullptr;
    }
    SeriesShape shape = {SERIES_SLOT_NS, 0};
    for (int i = next_channel(ChMask, -1); i < 4; i = next_channel(ChMask, i))
        if (shown_copies[i].Shown && shown_copies[i].Series.SlotNs > shape.slot_ns)
            shape.slot_ns = shown_copies[i].Series.SlotNs;
    uint64_t span = end > start ? static_cast<uint64_t>(end - start) : 0;
    while (span / static_cast<uint64_t>(shape.slot_ns) + 1 > SERIES_SLOTS)
        shape.slot_ns *= 2;
    shape.slots = span / static_cast<uint64_t>(shape.slot_ns) + 1;
    doc["series_ms"] = shape.slot_ns / 1000000;
    json channels = json::array();
    for (int i = next_channel(ChMask, -1); i < 4; i = next_channel(ChMask, i))
        channels.push_back(progress_channel(i, shape, traffic));
    doc["channels"] = channels;
    doc["passed"] = nullptr;
    doc["outcome"] = nullptr;
    doc["exit_status"] = nullptr;
    json reasons = json::array();
    for (const std::string &line : fail_lines())
        reasons.push_back(line);
    doc["reasons"] = reasons;
    return doc;
}

// The thread that writes them, and how it is told to stop.
struct ReportKeeper {
    std::mutex Lock;
    std::condition_variable Wake;
    bool Stop = false; // under Lock
    std::thread Thread;
    std::string Path; // written before the thread starts
};
// Never destroyed: a thread object must not be destroyed while it runs.
ReportKeeper &Keeper = *new ReportKeeper;

void keep_report() {
    ReportFileMark mark = {};
    std::unique_lock<std::mutex> hold(Keeper.Lock);
    while (!Keeper.Stop) {
        hold.unlock();
        char cause[160];
        std::string text;
        try {
            text = progress_document().dump(2, ' ', false, json::error_handler_t::replace) + "\n";
        } catch (const std::exception &) {
            text.clear();
        }
        // A report that cannot be written now is tried again at the next
        // turn; the final report says what is wrong, if anything still is.
        if (!text.empty())
            write_report_progress(Keeper.Path.c_str(), text, &mark, cause, sizeof cause);
        hold.lock();
        Keeper.Wake.wait_for(hold, std::chrono::milliseconds(REPORT_KEEP_MS),
                             [] { return Keeper.Stop; });
    }
}

} // namespace

int report_keeping_start(const char *path) {
    if (Keeper.Thread.joinable() || !report_file_kept_during_run(path))
        return 0;
    Keeper.Path = path;
    Keeper.Stop = false;
    // The stop signals go to the main thread, as they do with the receivers:
    // the thread starts with them blocked.
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    block_stop_signals();
    int started = 1;
    try {
        Keeper.Thread = std::thread(keep_report);
    } catch (const std::exception &) {
        started = 0; // no thread: the final report only, as without a file
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

void report_keeping_stop() {
    if (!Keeper.Thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(Keeper.Lock);
        Keeper.Stop = true;
    }
    Keeper.Wake.notify_one();
    Keeper.Thread.join();
}

int run_outcome() {
    if (TestRun.Step != STEP_VERDICT || TestRun.TestedNothing)
        return OUTCOME_NOT_RUN;
    return TestRun.Passed ? OUTCOME_PASSED : OUTCOME_FAILED;
}

int write_report(const char *path, int exit_status, char *cause, size_t size) {
    std::string text;
    try {
        // Bytes that are not UTF-8 (in the arguments) become U+FFFD.
        text = document(exit_status).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    } catch (const std::exception &e) {
        snprintf(cause, size, "%s", e.what());
        return 0;
    }
    return write_report_file(path, text, cause, size);
}
