// The report's figures, exactly, from runs against the scripted interface
// library; the receivers' series and how the writer brings the channels'
// series to one slot width.
#include "driver_common.h"
#include "can_text.h"
#include "fail_line.h"
#include "frames.h"
#include "match.h"
#include "params.h"
#include "receiver.h"
#include "run_record.h"
#include "records.h"
#include "run.h"
#include "sent.h"
#include "series.h"
#include "settings.h"
#include "vci.h"
#include "fake_vci.h"
#include "report.h"
#include "rt_faults.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;

constexpr int64_t MS = 1000000;

// Writes the report of the run recorded so far and reads it back.
json written_report(int exit_status = 0) {
    std::string path =
        testing::TempDir() + "cantest-driver-report-" + std::to_string(getpid()) + ".json";
    char cause[160] = "";
    EXPECT_EQ(write_report(path.c_str(), exit_status, cause, sizeof cause), 1) << cause;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path.c_str());
    return json::parse(text.str());
}

// A run as main makes it: the record begun, run_test with end of input at
// both prompts, its result kept.
class ReportOfRun : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fake_small_run());
        run_record_begin();
    }
    json run() {
        output_of([] { TestRun.Passed = run_test(); });
        return written_report();
    }
};

// An extended frame that obeys the rule: data 0x12 0x34, P = 0x126.
CanFrame extended_good() {
    CanFrame f = fake_good_frame();
    f.Extended = 1;
    f.ID = 0x126 | 0x126 << 11 | (0x126 & 0x7F) << 22;
    return f;
}

struct BadFrameCase {
    const char *intent;
    CanFrame frame;
    const char *check;
    json data;
    const char *description;
};

std::vector<BadFrameCase> bad_frame_cases() {
    CanFrame data_flip = fake_good_frame();
    data_flip.Data[0] ^= 1;
    CanFrame long_frame = fake_good_frame();
    long_frame.Length = 9;
    CanFrame empty = {};
    CanFrame second = extended_good();
    second.ID ^= 1 << 11;
    CanFrame third = extended_good();
    third.ID ^= 1 << 22;
    return {
        {"a data bit",
         data_flip,
         "xor",
         {0x13, 0x34},
         "ID=0x00000126 Extended=0 Length=2 Data=13 34, 126#1334: XOR of the data is 0x27, ID "
         "bits 0-7 are 0x26"},
        {"Length above 8: eight data bytes shown",
         long_frame,
         "length_above_8",
         {0x12, 0x34, 0, 0, 0, 0, 0, 0},
         "ID=0x00000126 Extended=0 Length=9 Data=12 34 00 00 00 00 00 00, "
         "126#1234000000000000_9: Length is above 8"},
        {"Length 0: no data", empty, "length_bits", json::array(),
         "ID=0x00000000 Extended=0 Length=0 Data=-, 000#: Length 0 has no check pattern (ID bits "
         "8-10 are 0)"},
        {"extended, second copy",
         second,
         "second_copy",
         {0x12, 0x34},
         "ID=0x09893926 Extended=1 Length=2 Data=12 34, 09893926#1234: ID bits 0-10 are 0x126, "
         "bits 11-21 are 0x127"},
        {"extended, third copy",
         third,
         "third_copy",
         {0x12, 0x34},
         "ID=0x09c93126 Extended=1 Length=2 Data=12 34, 09C93126#1234: ID bits 0-6 are 0x26, "
         "bits 22-28 are 0x27"},
    };
}

TEST_F(ReportOfRun, FirstBadFrameWithItsFieldsAndCheck) {
    for (const BadFrameCase &c : bad_frame_cases()) {
        SCOPED_TRACE(c.intent);
        SetUp();
        std::vector<CanFrame> batch = fake_good_frames(10);
        batch[2] = c.frame;
        batch[5] = c.frame; // a second bad one in the batch is not the first
        fake_vci().rx[0] = {{10, fake_good_frames(10)}, {10, batch}, {10, fake_good_frames(10)}};
        json report = run();
        const json &ch = report["channels"][0];
        const json &bad = ch["bad_frame"];
        EXPECT_EQ(bad["ID"], c.frame.ID);
        EXPECT_EQ(bad["Extended"], c.frame.Extended);
        EXPECT_EQ(bad["Length"], c.frame.Length);
        EXPECT_EQ(bad["Data"], c.data);
        EXPECT_EQ(bad["check"], c.check);
        EXPECT_EQ(bad["description"], std::string(c.description));
        // The bad batch was received, not counted; nothing after it.
        EXPECT_EQ(ch["received"], 20);
        EXPECT_EQ(ch["verified"], 10);
        EXPECT_TRUE(ch["expected"].is_null());
        EXPECT_EQ(report["reasons"], json::array({"CAN0: verify_frame() failed"}));
        EXPECT_EQ(report["outcome"], "failed");
    }
}

// The ID as the bus carries it: 29 or 11 bits.
uint32_t carried_id(const CanFrame &f) {
    return f.ID & (f.Extended ? 0x1FFFFFFFu : 0x7FFu);
}

struct ScriptedCase {
    const char *intent;
    std::function<void()> script;            // parameters and the fake's script
    std::function<void(const json &)> check; // the figures it must give
};

const ScriptedCase scripted_cases[] = {
    {"a passed run: the nominal total and the rate, no reasons",
     [] {
         ChMask = 3;
         fake_vci().rx[0] = fake_wire(30);
         fake_vci().rx[1] = fake_wire(30);
     },
     [](const json &r) {
         EXPECT_EQ(r["outcome"], "passed");
         EXPECT_EQ(r["reasons"], json::array());
         EXPECT_EQ(r["traffic"]["frames_per_channel"], 30);
         for (const json &ch : r["channels"]) {
             EXPECT_EQ(ch["sent"], 30);
             EXPECT_EQ(ch["expected"], 30);
             EXPECT_EQ(ch["lost"], 0);
             EXPECT_EQ(ch["duplicated"], 0);
             EXPECT_EQ(ch["out_of_order"], 0);
             EXPECT_EQ(ch["extra"], 0);
         }
     }},
    {"any negative count is a failed reception: what it returned, nothing of it counted",
     [] {
         fake_vci().rx[0] = {{7, fake_good_frames(7)}, {-1000, fake_good_frames(4)}};
     },
     [](const json &r) {
         const json &ch = r["channels"][0];
         EXPECT_EQ(ch["failed_receptions"], 1);
         EXPECT_EQ(ch["failed_reception"]["result"], -1000);
         EXPECT_EQ(ch["received"], 7);
         EXPECT_EQ(ch["verified"], 7);
         EXPECT_EQ(r["reasons"], json::array({"CAN0: VCI_Receive() failed"}));
     }},
    {"a count above the buffer: a failed reception, none of it received",
     [] {
         fake_vci().rx[0] = {{7, fake_good_frames(7)}, {1001, fake_good_frames(1000)}};
     },
     [](const json &r) {
         const json &ch = r["channels"][0];
         EXPECT_EQ(ch["failed_receptions"], 1);
         EXPECT_EQ(ch["failed_reception"]["result"], 1001);
         EXPECT_EQ(ch["received"], 7);
         EXPECT_EQ(r["reasons"],
                   json::array({"CAN0: VCI_Receive() returned 1001 frames for a buffer of 1000"}));
     }},
    {"a short batch: the cycle and count of the failure; later channels sent nothing more",
     [] {
         ChMask = 0xB;
         TxCount = 5;
         fake_vci().tx_rule = [](int channel, int call, uint32_t count) {
             return channel == 1 && call == 1 ? count - 4 : count;
         };
     },
     [](const json &r) {
         char want[64];
         snprintf(want, sizeof want, "CAN1 TX failed: ID=%08x", fake_vci().last_tx[6].ID);
         EXPECT_EQ(r["reasons"], json::array({want}));
         const json &chs = r["channels"];
         EXPECT_EQ(chs[0]["sent"], 20);
         EXPECT_EQ(chs[1]["sent"], 16);
         EXPECT_EQ(chs[2]["sent"], 10);
         EXPECT_EQ(chs[2]["channel"], 3);
         const json &tx = chs[1]["tx_failure"];
         EXPECT_EQ(tx["cycle"], 1);
         EXPECT_EQ(tx["accepted"], 6);
         EXPECT_EQ(tx["batch"], 10);
         EXPECT_EQ(tx["ID"], fake_vci().last_tx[6].ID);
         EXPECT_TRUE(chs[0]["tx_failure"].is_null());
         EXPECT_TRUE(chs[2]["tx_failure"].is_null());
         EXPECT_TRUE(r["traffic"]["frames_per_channel"].is_null());
         EXPECT_TRUE(r["traffic"]["frames_per_channel_per_second"].is_null());
         for (const json &ch : chs)
             EXPECT_TRUE(ch["expected"].is_null());
     }},
    {"a loss and a frame the test did not send: both counts, both lines in channel order",
     [] {
         ChMask = 3;
         fake_vci().rx[0] = fake_wire(29);
         fake_vci().rx[1] = fake_wire(30);
         fake_vci().rx[1].push_back({1, fake_good_frames(1)});
     },
     [](const json &r) {
         char lost[128], text[32];
         CanFrame frame = fake_wire_frame(0, 29);
         can_frame_text(&frame, text, sizeof text);
         snprintf(lost, sizeof lost,
                  "CAN0: 29 of 30 frames from CAN1 received, 1 lost (first: frame 30 of CAN1, "
                  "ID=0x%x, %s)",
                  carried_id(frame), text);
         EXPECT_EQ(r["reasons"],
                   json::array({lost, "CAN1: 1 frames received that this test did not send"}));
         const json &chs = r["channels"];
         EXPECT_EQ(chs[0]["expected"], 30);
         EXPECT_EQ(chs[0]["lost"], 1);
         EXPECT_EQ(chs[0]["extra"], 0);
         EXPECT_EQ(chs[1]["expected"], 30);
         EXPECT_EQ(chs[1]["lost"], 0);
         EXPECT_EQ(chs[1]["extra"], 1);
         // The frames were judged, so the total and rate stand beside the failure.
         EXPECT_EQ(r["traffic"]["frames_per_channel"], 30);
     }},
    {"a refused semaphore and a refused wait: both lines, the receiver that never ran",
     [] {
         ChMask = 3;
         rt_faults_refuse(RT_FAULT_SEMAPHORE, 1); // channel 0
         rt_faults_refuse(RT_FAULT_WAIT, 1);      // the first stop: channel 1
     },
     [](const json &r) {
         EXPECT_EQ(r["reasons"],
                   json::array({"CreateRtSemaphore(0) failed", "WaitForRtSemaphore(1) failed"}));
         EXPECT_EQ(r["channels"][0]["receiver"], "not_started");
         EXPECT_EQ(r["channels"][1]["receiver"], "ended"); // taken on a retry
         EXPECT_TRUE(r["traffic"].is_null());
         EXPECT_EQ(r["outcome"], "failed");
     }},
};

TEST_F(ReportOfRun, ScriptedRunsGiveTheirExactFigures) {
    for (const ScriptedCase &c : scripted_cases) {
        SCOPED_TRACE(c.intent);
        SetUp();
        c.script();
        c.check(run());
    }
}

// Scripts built from pieces of what a channel heard on the wire: n frames
// from position at, in batches of 10, each batch 10 ms after the last.
std::vector<FakeBatch> wire_pieces(std::initializer_list<std::pair<int64_t, int64_t>> parts) {
    std::vector<FakeBatch> v;
    for (const auto &p : parts) {
        std::vector<FakeBatch> one = fake_wire(p.second, p.first, 10, 10);
        v.insert(v.end(), one.begin(), one.end());
    }
    return v;
}

// Frame k (from 0) of what a receiver heard, as the report names a frame of
// a sender's stream; with two channels and TxType 0 that is the other
// channel's frame k.
json stream_frame(int receiver, size_t k) {
    const CanFrame f = fake_wire_frame(receiver, k);
    json data = json::array();
    for (int i = 0; i < f.Length; ++i)
        data.push_back(f.Data[i]);
    return {{"frame", k + 1},
            {"ID", carried_id(f)},
            {"Extended", f.Extended},
            {"Length", f.Length},
            {"Data", data}};
}

json without_time(json frame) {
    if (frame.is_object())
        frame.erase("at_ms");
    return frame;
}

const json *sender_entry(const json &ch, int sender) {
    for (const json &s : ch["senders"])
        if (s["sender"] == sender)
            return &s;
    return nullptr;
}

uint64_t sum_of(const json &slots) {
    uint64_t n = 0;
    for (const json &k : slots)
        n += k.get<uint64_t>();
    return n;
}

// The fault series a receiver's series implies when n faults are found with
// the batch that brings its frame number `through` (counted from 1, in the
// order received): in the slot that counts that frame.
json faults_where(const json &series, std::initializer_list<std::pair<uint64_t, uint64_t>> found) {
    std::vector<uint64_t> slots(series.size(), 0);
    for (const auto &f : found) {
        uint64_t before = 0;
        for (size_t k = 0; k < series.size(); ++k) {
            before += series[k].get<uint64_t>();
            if (before >= f.first) {
                slots[k] += f.second;
                break;
            }
        }
    }
    return slots;
}

// 300 frames a channel. CAN0 misses CAN1's frame 251 and its last five and
// gets frame 100 twice; CAN1 gets CAN0's frames 3 and 4 swapped and two
// frames the test did not send. Each receiver's figures per sender, the first
// frame of each fault kind, the delays and the faults per slot.
TEST_F(ReportOfRun, PerSenderCountsFirstFaultsDelaysAndFaultSeries) {
    ChMask = 3;
    TxCount = 30;
    fake_vci().rx[0] = wire_pieces({{0, 100}, {99, 151}, {251, 44}});
    fake_vci().rx[1] = wire_pieces({{0, 2}, {3, 1}, {2, 1}, {4, 296}});
    fake_vci().rx[1].push_back({2, fake_good_frames(2)});
    json report = run();
    EXPECT_EQ(report["outcome"], "failed");
    const json &ch0 = report["channels"][0], &ch1 = report["channels"][1];

    // What each receiver got of the other's stream.
    const json &from1 = *sender_entry(ch0, 1);
    EXPECT_EQ(from1["sent"], 300);
    EXPECT_EQ(from1["received"], 294);
    EXPECT_EQ(from1["lost"], 6);
    EXPECT_EQ(from1["duplicated"], 1);
    EXPECT_EQ(from1["out_of_order"], 0);
    EXPECT_EQ(from1["first_lost"]["frame"], 251); // what it was: the test below
    EXPECT_EQ(without_time(from1["first_duplicated"]), stream_frame(0, 99));
    EXPECT_TRUE(from1["first_out_of_order"].is_null());
    const json &from0 = *sender_entry(ch1, 0);
    EXPECT_EQ(from0["received"], 300);
    EXPECT_EQ(from0["lost"], 0);
    EXPECT_EQ(from0["duplicated"], 0);
    EXPECT_EQ(from0["out_of_order"], 1);
    EXPECT_TRUE(from0["first_lost"].is_null());
    // The frame that came after a later one: frame 3, behind frame 4.
    EXPECT_EQ(without_time(from0["first_out_of_order"]), stream_frame(1, 2));
    // A channel does not hear its own frames with TxType 0: not judged.
    EXPECT_EQ(sender_entry(ch0, 0)->at("received"), 0);
    EXPECT_TRUE(sender_entry(ch0, 0)->at("lost").is_null());

    // The channel's totals are its senders'.
    EXPECT_EQ(ch0["expected"], 300);
    EXPECT_EQ(ch0["lost"], 6);
    EXPECT_EQ(ch0["duplicated"], 1);
    EXPECT_EQ(ch0["extra"], 0);
    EXPECT_EQ(ch1["out_of_order"], 1);
    EXPECT_EQ(ch1["extra"], 2);

    // A fault is timed when the receiver found it, within its frames.
    for (const json *f : {&from1["first_duplicated"], &from0["first_out_of_order"]}) {
        ASSERT_TRUE((*f)["at_ms"].is_number()) << *f;
        EXPECT_GE((*f)["at_ms"].get<double>(), report["traffic"]["start_ms"].get<double>());
    }

    // Delays from the start of the transmit call to the frame's arrival.
    for (const json *s : {&from1, &from0}) {
        const json &d = (*s)["delay_ms"];
        ASSERT_TRUE(d.is_object()) << *s;
        EXPECT_GE(d["min"].get<double>(), 0);
        EXPECT_LE(d["min"].get<double>(), d["median"].get<double>());
        EXPECT_LE(d["median"].get<double>(), d["p99"].get<double>());
        EXPECT_LE(d["p99"].get<double>(), d["max"].get<double>());
        // The script hands over 30 batches 10 ms apart: the last frames wait
        // some 300 ms, no frame longer than the whole traffic.
        EXPECT_GE(d["max"].get<double>(), 250);
        EXPECT_LE(d["max"].get<double>(), report["traffic"]["ms"].get<double>());
    }

    // Faults per slot: each loss, duplicate and foreign frame once; a frame
    // out of order twice, where it was missed and where it came. Each is
    // found with a batch, whose frames the series counts in the same slot;
    // the frames missed at the end count with the receiver's last batch.
    EXPECT_EQ(ch0["fault_series"], faults_where(ch0["series"], {{110, 1}, {261, 1}, {295, 5}}));
    EXPECT_EQ(ch1["fault_series"], faults_where(ch1["series"], {{3, 1}, {4, 1}, {302, 2}}));
    EXPECT_EQ(sum_of(ch0["fault_series"]), 6u + 1u);
    EXPECT_EQ(sum_of(ch1["fault_series"]), 2 * 1u + 2u);
}

// The first frame lost is named with what it was and when the receiver
// found it missing, also when it was found missing only at the end: a gap
// that no later frame filled, or a sender's last frames.
TEST_F(ReportOfRun, FirstLostFrameIsNamedWithWhatItWas) {
    const struct {
        const char *intent;
        std::vector<FakeBatch> rx0;
        size_t first_lost; // position in CAN1's stream, from 0
    } cases[] = {
        {"one frame missed in the middle", wire_pieces({{0, 11}, {12, 18}}), 11},
        {"the last three missed", wire_pieces({{0, 27}}), 27},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        SetUp();
        ChMask = 3;
        fake_vci().rx[0] = c.rx0;
        fake_vci().rx[1] = fake_wire(30);
        json report = run();
        const json &first = sender_entry(report["channels"][0], 1)->at("first_lost");
        EXPECT_EQ(without_time(first), stream_frame(0, c.first_lost));
        EXPECT_TRUE(first["at_ms"].is_number()) << first;
        if (first["at_ms"].is_number()) {
            EXPECT_GE(first["at_ms"].get<double>(), report["traffic"]["start_ms"].get<double>());
        }
        // The frame the verdict's line names.
        char line[128], text[32];
        CanFrame frame = fake_wire_frame(0, c.first_lost);
        can_frame_text(&frame, text, sizeof text);
        snprintf(line, sizeof line, "(first: frame %zu of CAN1, ID=0x%x, %s)", c.first_lost + 1,
                 carried_id(frame), text);
        EXPECT_EQ(report["reasons"].size(), 1u);
        EXPECT_NE(report["reasons"][0].get<std::string>().find(line), std::string::npos)
            << report["reasons"][0];
    }
}

TEST_F(ReportOfRun, SeriesHoldsEveryFrameOfTheTraffic) {
    // 30 batches of 10 frames, one every 20 ms: some 600 ms of traffic.
    TxCount = 30;
    for (int i = 0; i < 30; ++i)
        fake_vci().rx[0].push_back({10, fake_good_frames(10), 20});
    json report = run();
    const json &ch = report["channels"][0];
    uint64_t sum = 0;
    for (const json &n : ch["series"])
        sum += n.get<uint64_t>();
    EXPECT_EQ(sum, 300u);
    EXPECT_EQ(report["series_ms"], 100);
    EXPECT_GE(ch["series"].size(), 5u);
}

// The record of a run with two receivers that ended, filled by hand.
void two_ended_receivers() {
    run_record_begin();
    ChMask = 3;
    TxFrames = 10;
    TxCount = 3;
    TestRun.Step = STEP_VERDICT;
    TestRun.TrafficSent = 1;
    TrafficStartNs.store(TestRun.BeganNs + 1000 * MS);
    for (int i = 0; i < 2; ++i) {
        RxContext &ctx = RxContexts[i];
        ctx.Channel = i;
        ctx.Started = 1;
        ctx.DoneSem = 0;
        ctx.Error = 0;
        ctx.Found = RxFindings{};
        ctx.Found.Series.SlotNs = SERIES_SLOT_NS;
        ctx.LastFrameNs.store(0);
    }
}

// Every failure line is kept whole for the report, however many and however
// long, in the order they reached standard output, from every thread; a new
// run's record starts with none.
TEST(FailLines, EveryLineKeptWholeInTheOrderPrinted) {
    run_record_begin();
    fail_line("left over from an earlier run");
    run_record_begin();
    const std::string tail(300, 'x'); // past any line room a fixed store would have
    auto four_threads = [&tail] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t, &tail] {
                for (int i = 0; i < 50; ++i)
                    fail_line("CAN%d: line %d %s", t, i, tail.c_str());
            });
        for (std::thread &thread : threads)
            thread.join();
    };
    std::vector<std::string> printed = lines_of(output_of(four_threads).out);
    ASSERT_EQ(printed.size(), 200u);
    for (const std::string &line : printed)
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line; // printed whole
    EXPECT_EQ(fail_lines(), printed);
    EXPECT_EQ(written_report()["reasons"], json(printed));
}

TEST(ReportSeries, ChannelsShareTheWidestSlot) {
    two_ended_receivers();
    int64_t start = TrafficStartNs.load();
    // Channel 0 in 100 ms slots, channel 1 already merged twice (400 ms).
    RxSeries &a = RxContexts[0].Found.Series;
    a.Used = 6;
    for (uint64_t k = 0; k < 6; ++k)
        a.Frames[k] = k + 1; // 1 2 3 4 5 6
    RxSeries &b = RxContexts[1].Found.Series;
    b.SlotNs = 4 * SERIES_SLOT_NS;
    b.Used = 2;
    b.Frames[0] = 10;
    b.Frames[1] = 20;
    RxContexts[0].LastFrameNs.store(start + 550 * MS);
    RxContexts[1].LastFrameNs.store(start + 790 * MS);
    TestRun.TrafficEndNs = start + 500 * MS;
    json report = written_report();
    EXPECT_EQ(report["series_ms"], 400);
    EXPECT_EQ(report["channels"][0]["series"], json::array({1 + 2 + 3 + 4, 5 + 6}));
    EXPECT_EQ(report["channels"][1]["series"], json::array({10, 20}));
}

TEST(ReportSeries, QuietTailStillFitsTheSlots) {
    // Frames in the first second only, but 200 s of traffic: 2001 slots of
    // 100 ms would be too many, so the slots widen to 200 ms.
    two_ended_receivers();
    int64_t start = TrafficStartNs.load();
    for (int i = 0; i < 2; ++i) {
        RxSeries &s = RxContexts[i].Found.Series;
        s.Used = 10;
        for (int k = 0; k < 10; ++k)
            s.Frames[k] = 3;
        RxContexts[i].LastFrameNs.store(start + 999 * MS);
    }
    TestRun.TrafficEndNs = start + 200000 * MS;
    json report = written_report();
    EXPECT_EQ(report["series_ms"], 200);
    for (const json &ch : report["channels"]) {
        ASSERT_EQ(ch["series"].size(), 1001u);
        EXPECT_EQ(ch["series"][0], 6);
        EXPECT_EQ(ch["series"][4], 6);
        EXPECT_EQ(ch["series"][5], 0);
        EXPECT_EQ(ch["series"][1000], 0);
    }
}

// rx_series_add on its own: where each batch goes, and the merges.
class SeriesAdd : public testing::Test {
  protected:
    void SetUp() override {
        series = RxSeries{};
        series.SlotNs = SERIES_SLOT_NS;
        start = 5000 * MS;
        TrafficStartNs.store(start);
    }
    uint64_t sum() const {
        uint64_t n = 0;
        for (uint64_t f : series.Frames)
            n += f;
        return n;
    }
    RxSeries series;
    int64_t start;
};

TEST_F(SeriesAdd, BatchesOutsideTheTrafficAreLeftOut) {
    rx_series_add(&series, start - 1, 5); // before the traffic
    TrafficStartNs.store(0);
    rx_series_add(&series, start + 10 * MS, 5); // no traffic yet
    EXPECT_EQ(series.Used, 0u);
    EXPECT_EQ(sum(), 0u);
}

TEST_F(SeriesAdd, EachBatchInTheSlotOfItsTime) {
    const struct {
        int64_t at_ns; // after the start
        int32_t n;
        uint32_t slot;
    } batches[] = {
        {0, 1, 0},              // the first instant
        {100 * MS - 1, 2, 0},   // the last ns of slot 0
        {100 * MS, 4, 1},       // the first of slot 1
        {102300 * MS, 8, 1023}, // the last slot
    };
    for (const auto &b : batches)
        rx_series_add(&series, start + b.at_ns, b.n);
    EXPECT_EQ(series.SlotNs, SERIES_SLOT_NS);
    EXPECT_EQ(series.Used, 1024u);
    EXPECT_EQ(series.Frames[0], 3u);
    EXPECT_EQ(series.Frames[1], 4u);
    EXPECT_EQ(series.Frames[1023], 8u);
    // One slot past the end: the slots merge in pairs once.
    rx_series_add(&series, start + 102400 * MS, 16);
    EXPECT_EQ(series.SlotNs, 2 * SERIES_SLOT_NS);
    EXPECT_EQ(series.Frames[0], 7u);
    EXPECT_EQ(series.Frames[511], 8u);
    EXPECT_EQ(series.Frames[512], 16u);
    EXPECT_EQ(series.Used, 513u);
    EXPECT_EQ(sum(), 31u);
}

TEST_F(SeriesAdd, TenHoursFitTheSameSlotsAndKeepEveryFrame) {
    // A batch of 7 every second for ten hours: the slots widen to
    // 100 ms x 2^9 = 51.2 s, the first width whose 1024 slots hold 36000 s.
    const int64_t seconds = 36000;
    for (int64_t t = 0; t <= seconds; ++t)
        rx_series_add(&series, start + t * 1000 * MS, 7);
    EXPECT_EQ(series.SlotNs, 512 * SERIES_SLOT_NS);
    EXPECT_LE(series.Used, SERIES_SLOTS);
    EXPECT_EQ(sum(), 7u * (seconds + 1));
    // Every slot holds exactly the batches of its 51.2 s.
    std::vector<uint64_t> want(SERIES_SLOTS, 0);
    for (int64_t t = 0; t <= seconds; ++t)
        want[static_cast<size_t>(t * 1000 / 51200)] += 7;
    EXPECT_EQ(std::vector<uint64_t>(series.Frames, series.Frames + SERIES_SLOTS), want);
}

TEST_F(SeriesAdd, ALongGapMergesAsOftenAsItTakes) {
    rx_series_add(&series, start + 50 * MS, 1);
    rx_series_add(&series, start + 3600000 * MS, 2); // an hour later in one step
    // 3600 s needs slots of 100 ms x 2^6 = 6.4 s (1024 of them hold 6553.6 s).
    EXPECT_EQ(series.SlotNs, 64 * SERIES_SLOT_NS);
    EXPECT_EQ(series.Frames[0], 1u);
    EXPECT_EQ(series.Frames[3600000 / 6400], 2u);
    EXPECT_EQ(series.Used, 3600000u / 6400 + 1);
    EXPECT_EQ(sum(), 3u);
}

TEST_F(SeriesAdd, EachFrameInTheSlotOfItsTimeWithItsBits) {
    const struct {
        int64_t at_ns; // after the start; below 0: before the traffic
        uint32_t nominal, data;
        uint32_t slot;
    } frames[] = {
        {-1, 111, 0, SERIES_SLOTS},   // left out, bits and all
        {0, 111, 0, 0},               // a classic frame
        {100 * MS - 1, 48, 129, 0},   // an FD frame with BRS, the last ns of slot 0
        {100 * MS, 67, 0, 1},         // the first of slot 1
        {50 * MS, 579, 0, 0},         // late: back in slot 0
        {102300 * MS, 111, 0, 1023},  // the last slot
    };
    // The load's bits, a count of their own: here the frame's bits and 20
    // stuff bits at the nominal rate, 7 at the data rate when it has any.
    auto load = [](uint32_t nominal, uint32_t data) {
        return LoadBits{nominal + 20, data == 0 ? 0 : data + 7};
    };
    for (const auto &f : frames)
        rx_series_add_frame(&series, start + f.at_ns, f.nominal, f.data, load(f.nominal, f.data));
    EXPECT_EQ(series.Used, 1024u);
    EXPECT_EQ(sum(), 5u);
    EXPECT_EQ(series.Frames[0], 3u);
    EXPECT_EQ(series.NominalBits[0], 111u + 48 + 579);
    EXPECT_EQ(series.DataBits[0], 129u);
    EXPECT_EQ(series.NominalBits[1], 67u);
    EXPECT_EQ(series.NominalBits[1023], 111u);
    EXPECT_EQ(series.LoadBits[0], 111u + 48 + 579 + 3 * 20);
    EXPECT_EQ(series.LoadDataBits[0], 129u + 7);
    // A frame for the load alone (the rest of a bad batch, the far side's):
    // no frame counted, no bits for the bus limit.
    rx_series_add_load(&series, start + 100 * MS + 5, {135, 0});
    rx_series_add_load(&series, start - 1, {135, 0}); // before the traffic: left out
    EXPECT_EQ(series.Frames[1], 1u);
    EXPECT_EQ(series.NominalBits[1], 67u);
    EXPECT_EQ(series.LoadBits[1], 67u + 20 + 135);
    // Past the end: the slots merge in pairs, their bits with them.
    rx_series_add_frame(&series, start + 102400 * MS, 100, 10, load(100, 10));
    EXPECT_EQ(series.SlotNs, 2 * SERIES_SLOT_NS);
    EXPECT_EQ(series.Frames[0], 4u);
    EXPECT_EQ(series.NominalBits[0], 111u + 48 + 579 + 67);
    EXPECT_EQ(series.DataBits[0], 129u);
    EXPECT_EQ(series.NominalBits[511], 111u);
    EXPECT_EQ(series.NominalBits[512], 100u);
    EXPECT_EQ(series.DataBits[512], 10u);
    EXPECT_EQ(series.NominalBits[513], 0u);
    EXPECT_EQ(series.LoadBits[0], 111u + 48 + 579 + 67 + 4 * 20 + 135);
    EXPECT_EQ(series.LoadDataBits[0], 129u + 7);
    EXPECT_EQ(series.LoadBits[511], 111u + 20);
    EXPECT_EQ(series.LoadBits[512], 120u);
    EXPECT_EQ(series.LoadDataBits[512], 17u);
    EXPECT_EQ(series.LoadBits[513], 0u);
}

// A steady bus, one frame every 100 us, that the card hands over in bursts
// of 16 ms: counted by their time stamps the slots hold 1000 frames each;
// counted when each burst was handed over (a card without stamps), 960 or
// 1120, the zig-zag of a burst more or less in a slot.
TEST(SeriesOfReceivedFrames, ABurstyHandoverOfASteadyBusGivesASteadySeries) {
    const int32_t mask = ChMask;
    ChMask = 0; // no sender: the matching takes every frame for foreign, at once
    run_record_begin();
    TestRun.OpenNs = TestRun.BeganNs;
    const int64_t start = TestRun.OpenNs + 1000 * MS;
    TrafficStartNs.store(start);
    for (uint8_t stamped : {1, 0}) {
        SCOPED_TRACE(stamped ? "time stamps" : "no time stamps");
        RxFindings found{};
        found.Series.SlotNs = SERIES_SLOT_NS;
        std::vector<CanFrame> burst(160);
        const int bursts = 100; // 1.6 s
        for (int b = 0; b < bursts; ++b) {
            for (int k = 0; k < 160; ++k) {
                CanFrame &f = burst[static_cast<size_t>(k)];
                f = CanFrame{};
                f.ID = 0x123;
                f.Length = 8;
                f.TimeFlag = stamped;
                // The frame's end in 0.1 ms steps since the open: frame n's
                // step, 9999 + n, ends at start + n x 100 us.
                f.TimeStamp = static_cast<uint32_t>(9999 + 160 * b + k);
            }
            // Handed over 10 us after the burst's last frame ended.
            int64_t now = start + (160 * b + 159) * 100000 + 10000;
            ClassicRecords.Match(&found, burst.data(), 160, now);
        }
        const RxSeries &s = found.Series;
        ASSERT_EQ(s.Used, 16u); // 16,000 frames in 1.6 s
        for (uint32_t k = 0; k < s.Used; ++k) {
            if (stamped)
                EXPECT_EQ(s.Frames[k], 1000u) << "slot " << k;
            else
                EXPECT_TRUE(s.Frames[k] == 960u || s.Frames[k] == 1120u)
                    << "slot " << k << ": " << s.Frames[k];
            // Each slot's bits are its frames': 111 each, standard with 8 bytes.
            EXPECT_EQ(s.NominalBits[k], 111u * s.Frames[k]);
            EXPECT_EQ(s.DataBits[k], 0u);
        }
    }
    ChMask = mask;
}

// bus_limit: one over the mean time on the wire of what a channel sent, at
// the run's bit rates, rounded down to 0.1; wire_series: each slot's bits
// at those rates, in ns, the slots brought to the shared width.
TEST(ReportBusLimit, FromTheBitsSentAndTheBitsOfEachSlot) {
    const struct {
        const char *name;
        FdMode fd;
        SentWire sent;       // channel 0's
        uint64_t nominal[2], data[2]; // channel 0's first two slots of 100 ms
        json limit;
        json wire;           // its first two slots
    } cases[] = {
        {"classic at 1 Mbit/s: 100 frames of 93 bits take 9.3 ms",
         FdMode{}, {100, 9300, 0}, {1000, 93}, {0, 0}, 10752.6,
         json::array({1000000, 93000})},
        {"FD at 1 / 2 Mbit/s: 0.48 ms nominal and 1 ms at the data rate",
         FdMode{1, 2000000, 750, 1, 0, 0}, {10, 480, 2000}, {480, 0}, {2000, 1}, 6756.7,
         json::array({1480000, 500})},
        {"nothing sent", FdMode{}, {0, 0, 0}, {0, 0}, {0, 0}, nullptr, json::array({0, 0})},
    };
    const int32_t baud = Baud;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        two_ended_receivers();
        Baud = 0x1400; // 1 Mbit/s
        RunFd = c.fd;
        SentWires[0] = c.sent;
        SentWires[1] = SentWire{};
        int64_t start = TrafficStartNs.load();
        RxSeries &s = RxContexts[0].Found.Series;
        s.Used = 2;
        for (int k = 0; k < 2; ++k) {
            s.Frames[k] = 1;
            s.NominalBits[k] = c.nominal[k];
            s.DataBits[k] = c.data[k];
        }
        RxContexts[0].LastFrameNs.store(start + 150 * MS);
        RxContexts[1].LastFrameNs.store(start + 150 * MS);
        TestRun.TrafficEndNs = start + 150 * MS;
        json report = written_report();
        EXPECT_EQ(report["channels"][0]["bus_limit"], c.limit);
        EXPECT_EQ(report["channels"][0]["wire_series"], c.wire);
        EXPECT_EQ(report["channels"][1]["bus_limit"], nullptr);
        EXPECT_EQ(report["channels"][1]["wire_series"], json::array({0, 0}));
    }
    RunFd = FdMode{};
    Baud = baud;
    SentWires[0] = SentWire{};
}


} // namespace
