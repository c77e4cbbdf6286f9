// run_test against the scripted interface library: receivers, transmit
// failures, counts the library should never give, and the report.
#include "driver_common.h"
#include "frames.h"
#include "match.h"
#include "params.h"
#include "run_record.h"
#include "run.h"
#include "settings.h"
#include "vci.h"
#include "verdict.h"
#include "fake_vci.h"
#include "rt_faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>

namespace {

// Sets the parameters, runs run_test with end of input at both prompts, and
// keeps what it printed.
class RunTest : public testing::Test, protected DriverRun {
  protected:
    // A failed ASSERT in SetUp keeps the test body from running. ChMask, TxCount and the like are
    // globals, so each test assigns the values it cares about in its body, after this baseline.
    void SetUp() override { ASSERT_TRUE(fake_small_run()); }
};

// A bad frame spoils its whole batch: the two good frames ahead of it are not counted either, so
// CAN0 ends at 10, not 12. CAN1 runs on to its full 20, which shows that one receiver's end does
// not stop the other.
TEST_F(RunTest, ThirdFrameOfTenBadEndsThatReceiverOnly) {
    ChMask = 3;
    std::vector<CanFrame> bad = fake_good_frames(10);
    bad[2].Data[0] ^= 1;
    // The third batch is good on purpose. A receiver that carried on after the bad frame would
    // count it and report 20.
    fake_vci().rx[0] = {{10, fake_good_frames(10)}, {10, bad}, {10, fake_good_frames(10)}};
    fake_vci().rx[1] = {{10, fake_good_frames(10)}, {10, fake_good_frames(10)}};
    run();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(matching(out, "verify_frame|terminated|error"),
              (std::vector<std::string>{
                  "CAN0: verify_frame() failed",
                  "CAN0 RX thread terminated, 10 frames received & verified: error(s) detected",
                  "CAN1 RX thread terminated, 20 frames received & verified: no error",
                  "error(s) detected, test failed"}));
    // A failed run must not print totals or a rate, which would read like a pass.
    EXPECT_TRUE(matching(out, "transferred|performance").empty());
}

// The lines come at 5, 200 and 400: after the first batch the marks are multiples of 200, not 200
// frames after the last line, which would give 205 and 405. The last 100 frames reach no further
// mark and show up in the closing line alone.
TEST_F(RunTest, ProgressLineOnFirstBatchThenEvery200) {
    ChMask = 1;
    TxType = 2;   // its own frames come back
    TxCount = 50; // 500 frames sent, as the script delivers
    // 100 batches of 5 from position 0 of the wire. The 500 must equal 10 frames times TxCount 50,
    // or the matching of frames to sends would fail the run.
    fake_vci().rx[0] = fake_wire(500, 0, 5);
    run();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(matching(out, "received & verified"),
              (std::vector<std::string>{
                  "CAN0: 5 frames received & verified", "CAN0: 200 frames received & verified",
                  "CAN0: 400 frames received & verified",
                  "CAN0 RX thread terminated, 500 frames received & verified: no error"}));
}

// The first batch passes five multiples of 200 and still prints one line. The last batch goes from
// 2000 to 2003, passing none, yet prints too: the lines fit a mark that moves up by 200 per line
// (0, 200, 400) and so lags behind large batches.
TEST_F(RunTest, AtMostOneProgressLinePerBatch) {
    fake_vci().rx[0] = {
        {1000, fake_good_frames(1000)}, {1000, fake_good_frames(1000)}, {3, fake_good_frames(3)}};
    run();
    EXPECT_EQ(matching(out, "received & verified"),
              (std::vector<std::string>{
                  "CAN0: 1000 frames received & verified", "CAN0: 2000 frames received & verified",
                  "CAN0: 2003 frames received & verified",
                  "CAN0 RX thread terminated, 2003 frames received & verified: no error"}));
}

TEST_F(RunTest, FailedReceptionEndsTheReceiverAndFailsTheTest) {
    // A failed reception carries garbage in the buffer: not looked at, not
    // counted, and the receiver makes no further call.
    std::vector<CanFrame> junk(4);
    junk[0].Length = 0;
    const struct {
        int32_t result;
        const char *intent;
    } cases[] = {{-1, "the library's failure"}, {-1000, "any negative count"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        // The reset clears the scripts and call counters of the row before. Without it the check
        // on rx_calls below would see the calls of both rows.
        fake_vci_reset();
        ChMask = 3;
        TxCount = 1; // 10 frames a channel
        // The batch of 3 after the failure is bait: a receiver that tried again would end at 10
        // frames and three calls instead of 7 and two.
        fake_vci().rx[0] = {{7, fake_good_frames(7)}, {c.result, junk}, {3, fake_good_frames(3)}};
        fake_vci().rx[1] = {{10, fake_good_frames(10)}};
        run();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(matching(out, "failed|terminated"),
                  (std::vector<std::string>{
                      "CAN0: VCI_Receive() failed",
                      "CAN0 RX thread terminated, 7 frames received & verified: error(s) detected",
                      "CAN1 RX thread terminated, 10 frames received & verified: no error",
                      "error(s) detected, test failed"}));
        EXPECT_EQ(fake_vci().rx_calls[0], 2);
    }
}

TEST_F(RunTest, CountAboveCapacityIsAFailedBatch) {
    // The claim is one more than the receiver's buffer holds, so the count has to be checked
    // before the frames are read, or the 1001st would be read past the end. The whole batch is
    // dropped and the total stays at 7, although 1000 good frames were delivered.
    fake_vci().rx[0] = {{7, fake_good_frames(7)}, {1001, fake_good_frames(1000)}};
    run();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(matching(out, "CAN0|error"),
              (std::vector<std::string>{
                  "CAN0: 7 frames received & verified",
                  "CAN0: VCI_Receive() returned 1001 frames for a buffer of 1000",
                  "CAN0 RX thread terminated, 7 frames received & verified: error(s) detected",
                  "error(s) detected, test failed"}));
}

TEST_F(RunTest, TransmitFailureSkipsLaterChannelsTakesPauseAndEndsCycles) {
    ChMask = 0xB; // channels 0, 1, 3
    // A pause of 7 can be told from the drain's 1000 in the log.
    TxSleep = 7;
    TxCount = 5;
    // The rule gets the channel, that channel's call number counted from 0, and the batch size,
    // and returns how many frames the library accepts. Call 1 on channel 1 is therefore its batch
    // in the second cycle.
    fake_vci().tx_rule = [](int channel, int call, uint32_t count) {
        return channel == 1 && call == 1 ? count - 4 : count; // 6 of 10, cycle 1
    };
    run();
    EXPECT_EQ(result, 0);
    std::vector<std::string> log = fake_vci_log();
    std::vector<std::string> traffic;
    // Bring-up writes to the same log (init, start), so the entries for transmits and pauses are
    // picked out before the order is compared.
    std::copy_if(log.begin(), log.end(), std::back_inserter(traffic), [](const std::string &e) {
        return e.rfind("tx", 0) == 0 || e.rfind("sleep", 0) == 0;
    });
    // The first cycle serves channels 0, 1 and 3 and pauses. In the second, channel 1 fails, so
    // channel 3 gets no batch, but the pause is still taken. The remaining three of the five
    // cycles do not run, and the drain of 1000 follows.
    EXPECT_EQ(traffic, (std::vector<std::string>{"tx 0 10", "tx 1 10", "tx 3 10", "sleep 7",
                                                 "tx 0 10", "tx 1 10", "sleep 7", "sleep 1000"}));
    // The line names the first frame not accepted, from the failed batch.
    char want[64];
    // Six frames were accepted, indices 0 to 5, so index 6 is the first refused. last_tx still
    // holds channel 1's batch because channel 3 was skipped after it.
    snprintf(want, sizeof want, "CAN1 TX failed: ID=%08x", fake_vci().last_tx[6].ID);
    EXPECT_EQ(matching(out, "TX failed|test failed"),
              (std::vector<std::string>{want, "error(s) detected, test failed"}));
}

// One row: the batch size to send and the count the library claims to have accepted, which differs
// from it in each row and so makes the transmit fail.
struct TxClaimCase {
    int32_t frames;
    uint32_t claimed;
    const char *intent;
};

// The failure line normally names the frame at the accepted count, an index that lies outside the
// batch in these rows. With 11 claimed of 10 it must fall back to index 9, and with no frames at
// all to an ID of 0.
TEST_F(RunTest, TxFailedLineNeverReadsOutsideTheBatch) {
    const TxClaimCase cases[] = {
        {10, 11, "more than given: the batch's last frame"},
        {10, 0xFFFFFFFF, "a wild count: still the last frame"},
        {0, 5, "an empty batch has no frame to name"},
    };
    for (const TxClaimCase &c : cases) {
        fake_vci_reset();
        TxFrames = c.frames;
        TxCount = 2;
        uint32_t claimed = c.claimed;
        fake_vci().tx_rule = [claimed](int, int, uint32_t) { return claimed; };
        run();
        char want[64];
        // The row with no frames must not reach back(), which is undefined on an empty vector.
        snprintf(want, sizeof want, "CAN0 TX failed: ID=%08x",
                 c.frames == 0 ? 0u : fake_vci().last_tx.back().ID);
        EXPECT_EQ(matching(out, "TX failed"), std::vector<std::string>{want}) << c.intent;
        EXPECT_EQ(result, 0) << c.intent;
    }
}

// A run that sends nothing and receives nothing tested nothing; one that
// only receives is judged by the frame rule alone.
TEST_F(RunTest, EmptyBatchesTestNothing) {
    TxFrames = 0;
    TxCount = 4;
    run();
    EXPECT_EQ(result, 0);
    std::vector<std::string> log = fake_vci_log();
    // Accepting 0 of 0 frames is a complete batch, not a transmit failure, so all four cycles run.
    // The run fails later, because nothing was sent or received.
    EXPECT_EQ(std::count(log.begin(), log.end(), "tx 0 0"), 4);
    EXPECT_EQ(matching(out, "nothing|failed|transferred"),
              (std::vector<std::string>{"nothing tested: no frame was sent and none received",
                                        "error(s) detected, test failed"}));
    EXPECT_EQ(TestRun.TestedNothing, 1);
}

// With no sends there is nothing to match against, so the four frames are not reported as foreign
// traffic and the run passes. The same frames in a run that does send would fail it.
TEST_F(RunTest, NoCyclesWithFramesFromElsewhereIsAReceiveOnlyTest) {
    TxCount = 0;
    fake_vci().rx[0] = {{4, fake_good_frames(4)}};
    run();
    EXPECT_EQ(result, 1);
    std::vector<std::string> log = fake_vci_log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string &e) { return e.rfind("tx", 0) == 0; }),
              0);
    EXPECT_EQ(matching(out, "receive-only"),
              std::vector<std::string>{"receive-only test: nothing sent, 4 frames received, each "
                                       "judged by the frame rule alone"});
    // The pattern also looks for the performance line, so the single expected line shows that none
    // is printed when 0 frames were sent. any_seconds replaces the elapsed time, which varies
    // between runs.
    std::vector<std::string> summary = matching(out, "transferred|performance");
    EXPECT_EQ(
        any_seconds(summary),
        std::vector<std::string>{" ***** 0 frames/channel transferred, N seconds elapsed *****"});
}

TEST_F(RunTest, EmptyMaskOnlyPausesAndTestsNothing) {
    ChMask = 0x30; // only bits above bit 3
    TxSleep = 2;
    TxCount = 3;
    run();
    EXPECT_EQ(result, 0);
    std::vector<std::string> log = fake_vci_log();
    // The whole log is compared, not a selection, so this also shows that no channel was
    // initialised or started and no batch was sent. The cycles still take their three pauses
    // before the drain.
    EXPECT_EQ(log, (std::vector<std::string>{"sleep 2", "sleep 2", "sleep 2", "sleep 1000"}));
    EXPECT_EQ(matching(out, "^VCI_Receive returned").size(), 3u);
    EXPECT_EQ(matching(out, "nothing|failed|transferred"),
              (std::vector<std::string>{
                  "nothing tested: the channel mask chooses none of channels 0 to 3",
                  "error(s) detected, test failed"}));
    EXPECT_TRUE(matching(out, "terminated").empty());
}

TEST_F(RunTest, BringUpUsesBaudsLowSixteenBitsForEveryChannel) {
    ChMask = 5;
    // The low byte 0x03 becomes t0 and the next byte 0x1C, 28 in decimal, becomes t1. The upper
    // half 0x7FFF must not reach either register value.
    Baud = 0x7FFF1C03;
    TxCount = 0;
    run();
    std::vector<std::string> log = fake_vci_log();
    EXPECT_EQ(
        std::vector<std::string>(log.begin(), log.begin() + 4),
        (std::vector<std::string>{"init 0 t0=3 t1=28", "start 0", "init 2 t0=3 t1=28", "start 2"}));
    EXPECT_EQ(matching(out, "<ENTER> to start"),
              std::vector<std::string>{
                  "<ENTER> to start TX: 10*0 frames/channel, baud: t0=0x03, t1=0x1c..."});
}

// Channel 2 comes after the refused channel and still gets its receiver, so one refusal does not
// cut the start-up short. The receivers that did start are stopped and report normally, and the
// missing one has no closing line.
TEST_F(RunTest, RefusedReceiverThreadFailsTheTestAndTheOthersWindDown) {
    ChMask = 7;
    rt_faults_refuse(RT_FAULT_THREAD, 2); // channel 1's receiver
    fake_vci().rx[0] = {{3, fake_good_frames(3)}};
    run();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(matching(out, "Create|terminated|failed"),
              (std::vector<std::string>{
                  "CreateRtThread(1) failed",
                  "CAN0 RX thread terminated, 3 frames received & verified: no error",
                  "CAN2 RX thread terminated, 0 frames received & verified: no error",
                  "error(s) detected, test failed"}));
    // No traffic once a receiver is missing.
    std::vector<std::string> log = fake_vci_log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string &e) { return e.rfind("tx", 0) == 0; }),
              0);
}

// Without its semaphore channel 0 has no receiver and nothing to wait for, which makes channel 1's
// wait the first one and the one refused. That receiver still ends and prints its line ahead of
// the wait's failure.
TEST_F(RunTest, RefusedSemaphoreAndWaitFailTheTestWithTheirLines) {
    ChMask = 3;
    rt_faults_refuse(RT_FAULT_SEMAPHORE, 1); // channel 0
    rt_faults_refuse(RT_FAULT_WAIT, 1);      // the first stop: channel 1
    run();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(matching(out, "Create|Wait|terminated|failed"),
              (std::vector<std::string>{
                  "CreateRtSemaphore(0) failed",
                  "CAN1 RX thread terminated, 0 frames received & verified: no error",
                  "WaitForRtSemaphore(1) failed", "error(s) detected, test failed"}));
}

// Deliveries per channel: the frames it heard on the wire, in batches of 10.
std::vector<FakeBatch> deliveries(uint64_t frames, int delay_ms = 0) {
    return fake_wire(static_cast<int64_t>(frames), 0, 10, delay_ms);
}

// Scripts built from pieces of the wire: n frames from position at.
std::vector<FakeBatch> pieces(std::initializer_list<std::pair<int64_t, int64_t>> parts) {
    std::vector<FakeBatch> v;
    for (const auto &p : parts) {
        // A pair is position then count, while fake_wire takes the count first. For example {{0,
        // 5}, {6, 24}} gives positions 0 to 4 and 6 to 29: 29 frames, with position 5 missing,
        // which the verdict calls frame 6 because it counts from 1.
        std::vector<FakeBatch> one = fake_wire(p.second, p.first);
        v.insert(v.end(), one.begin(), one.end());
    }
    return v;
}

// One row of the matching test. rx is indexed by channel, and a channel left out hears nothing. An
// empty lines list means that the run must pass; otherwise the lines must come in the order given.
struct MatchCase {
    const char *intent;
    int32_t mask, tx_type;
    std::vector<FakeBatch> rx[4];
    std::vector<std::string> lines; // the verdict's lines, as regular expressions
};

// 10 x 3 frames a channel; the fake's wire carries every frame to the other
// chosen channels (and back to its sender for the self-test types), in the
// order sent. "at, n" pieces say what each receiver got of it.
// The first frame by its ID and in can-utils' text.
const std::string ID = "ID=0x[0-9a-f]+, [0-9A-F]{3}(?:[0-9A-F]{5})?#[0-9A-F]*";
// The rows use ID while they are being built, so ID has to stay defined above them in this file.
// In the row with the hidden loss, 3 + 7 + 1 + 19 pieces make 30 frames, but position 3 is missing
// and position 10 comes twice: frame 4 lost and frame 11 duplicated, which a plain count would not
// show.
const MatchCase match_cases[] = {
    {"each hears the other, whole and in order", 3, 0, {deliveries(30), deliveries(30)}, {}},
    {"self-test: own and other's, in order", 3, 2, {deliveries(60), deliveries(60)}, {}},
    {"four channels on one bus",
     0xF,
     0,
     {deliveries(90), deliveries(90), deliveries(90), deliveries(90)},
     {}},
    {"a deaf receiver",
     3,
     0,
     {deliveries(30), {}},
     {"CAN1: no frame received from any sender \\(30 sent on CAN0\\)",
      "CAN1: 0 of 30 frames from CAN0 received, 30 lost \\(first: frame 1 of CAN0, " + ID + "\\)"}},
    // CAN1 heard it: they share a bus, and its losses are named per sender.
    {"a deaf self-test receiver names its own frames too",
     3,
     2,
     {{}, deliveries(60)},
     {"CAN0: no frame received from any sender \\(30 sent on CAN0, 30 sent on CAN1\\)",
      "CAN0: 0 of 30 frames from CAN1 received, 30 lost \\(first: frame 1 of CAN1, " + ID + "\\)"}},
    {"the last frame lost",
     3,
     0,
     {deliveries(29), deliveries(30)},
     {"CAN0: 29 of 30 frames from CAN1 received, 1 lost \\(first: frame 30 of CAN1, " + ID +
      "\\)"}},
    {"a frame lost in the middle",
     3,
     0,
     {pieces({{0, 5}, {6, 24}}), deliveries(30)},
     {"CAN0: 29 of 30 frames from CAN1 received, 1 lost \\(first: frame 6 of CAN1, " + ID + "\\)"}},
    {"a duplicate of the last frame",
     3,
     0,
     {deliveries(30), pieces({{0, 30}, {29, 1}})},
     {"CAN1: 1 frames from CAN0 duplicated \\(first: frame 30 of CAN0, " + ID + "\\)"}},
    {"a swap at the stream's head",
     3,
     0,
     {pieces({{1, 1}, {0, 1}, {2, 28}}), deliveries(30)},
     {"CAN0: 1 frames from CAN1 out of order \\(first: frame 1 of CAN1, " + ID + "\\)"}},
    {"a loss hidden by a duplicate: the count is whole, the frames are not",
     3,
     0,
     {pieces({{0, 3}, {4, 7}, {10, 1}, {11, 19}}), deliveries(30)},
     {"CAN0: 29 of 30 frames from CAN1 received, 1 lost \\(first: frame 4 of CAN1, " + ID + "\\)",
      "CAN0: 1 frames from CAN1 duplicated \\(first: frame 11 of CAN1, " + ID + "\\)"}},
    {"frames the test did not send",
     3,
     0,
     {deliveries(30),
      [] {
          std::vector<FakeBatch> v = deliveries(30);
          // The two extra frames follow a complete stream, so they can cause no loss line and the
          // foreign count stands alone.
          v.push_back({2, fake_good_frames(2)});
          return v;
      }()},
     {"CAN1: 2 frames received that this test did not send"}},
    {"only frames the test did not send: deaf to the senders as well",
     3,
     0,
     {deliveries(30), {{30, fake_good_frames(30)}}},
     {"CAN1: no frame received from any sender \\(30 sent on CAN0\\)",
      "CAN1: 0 of 30 frames from CAN0 received, 30 lost \\(first: frame 1 of CAN0, " + ID + "\\)",
      "CAN1: 30 frames received that this test did not send"}},
};

TEST_F(RunTest, EveryFrameIsMatchedToItsSend) {
    for (const MatchCase &c : match_cases) {
        SCOPED_TRACE(c.intent);
        fake_vci_reset();
        ChMask = c.mask;
        TxType = c.tx_type;
        for (int i = 0; i < 4; ++i)
            fake_vci().rx[i] = c.rx[i];
        run();
        EXPECT_EQ(result, c.lines.empty() ? 1 : 0);
        std::vector<std::string> got =
            matching(out, "lost|duplicated|out of order|did not send|no frame|test failed");
        std::vector<std::string> want = c.lines;
        if (!want.empty())
            want.push_back("error\\(s\\) detected, test failed");
        // The sizes must agree before the loop, which indexes want by got's length; the assertion
        // leaves the test here if they differ.
        ASSERT_EQ(got.size(), want.size()) << testing::PrintToString(got);
        for (size_t k = 0; k < got.size(); ++k)
            EXPECT_TRUE(std::regex_match(got[k], std::regex(want[k]))) << got[k];
        // Totals belong to a pass: one such line when the row expects no complaint, none
        // otherwise.
        EXPECT_EQ(matching(out, "transferred").size(), c.lines.empty() ? 1u : 0u);
    }
}

// A channel's outages, as the library's account tells them: each fails the
// run with its line, and a run of lost frames that ends where the sender's
// outage began (its frames still queued then) is named with it.
TEST_F(RunTest, OutagesFailTheRunAndNameTheFramesLostWithThem) {
    struct OutageCase {
        const char *intent;
        // The values are the kind, the start and end in nanoseconds, and how many frames had been
        // sent when it began. An end of 500000001 with a start of 1 prints as 0.500 s, and an end
        // of 0 means that the channel did not come back.
        CanOutage outage;
        // A gap is put down to the outage when its last frame is the last one sent before it. With
        // 20 sent, losing frames 16 to 20 counts as the outage's, while losing 11 to 15 is a plain
        // loss. In the second row frame 6 is a loss of its own and 26 to 30 are the outage's: 6
        // lost, 5 of them to it.
        std::vector<FakeBatch> rx1; // what CAN1 got of CAN0's 30 frames
        std::vector<std::string> lines;
    } cases[] = {
        {"bus-off: the tail still queued is lost to it",
         {"bus-off", 1, 0, 30},
         pieces({{0, 25}}),
         {"CAN0: bus-off 0.000 s into the traffic, not restarted",
          "CAN1: 25 of 30 frames from CAN0 received, 5 lost to its bus-off \\(first: frame 26 of "
          "CAN0, " + ID + "\\)"}},
        {"a loss of its own beside the bus-off's",
         {"bus-off", 1, 0, 30},
         pieces({{0, 5}, {6, 19}}),
         {"CAN0: bus-off 0.000 s into the traffic, not restarted",
          "CAN1: 24 of 30 frames from CAN0 received, 6 lost, 5 of them to its bus-off \\(first: "
          "frame 6 of CAN0, " + ID + "\\)"}},
        {"gone and back: the frames queued when it went",
         {"gone", 1, 500000001, 20},
         pieces({{0, 15}, {20, 10}}),
         {"CAN0: gone 0.000 s into the traffic, back after 0.500 s",
          "CAN1: 25 of 30 frames from CAN0 received, 5 lost while it was gone \\(first: frame 16 "
          "of CAN0, " + ID + "\\)"}},
        {"a loss that ends elsewhere is not the outage's",
         {"bus-off", 1, 200000001, 20},
         pieces({{0, 10}, {15, 15}}),
         {"CAN0: bus-off 0.000 s into the traffic, restarted after 0.200 s",
          "CAN1: 25 of 30 frames from CAN0 received, 5 lost \\(first: frame 11 of CAN0, " + ID +
              "\\)"}},
        {"restarted with nothing lost: still a failed run",
         {"bus-off", 1, 100000001, 20},
         deliveries(30),
         {"CAN0: bus-off 0.000 s into the traffic, restarted after 0.100 s"}},
    };
    for (const OutageCase &c : cases) {
        SCOPED_TRACE(c.intent);
        fake_vci_reset();
        ChMask = 3;
        TxType = 0;
        fake_vci().rx[0] = deliveries(30);
        fake_vci().rx[1] = c.rx1;
        // Channel 0 is the sender whose frames CAN1 misses. Its account is filled in after the
        // reset, and Outages must match the number of entries set in Outage.
        CanChannelAccount &a = fake_vci().account[0];
        snprintf(a.Where, sizeof a.Where, "can0");
        a.Outages = 1;
        a.Outage[0] = c.outage;
        run();
        EXPECT_EQ(result, 0);
        std::vector<std::string> got = matching(out, "lost|bus-off|gone|test failed");
        std::vector<std::string> want = c.lines;
        want.push_back("error\\(s\\) detected, test failed");
        ASSERT_EQ(got.size(), want.size()) << testing::PrintToString(got);
        for (size_t k = 0; k < got.size(); ++k)
            EXPECT_TRUE(std::regex_match(got[k], std::regex(want[k]))) << got[k];
    }
}

// CAN XL frames reach a channel on an interface that carries them: no
// record holds them and no test sends them, so they fail the run as frames
// the test did not send do, even where every test frame came.
TEST_F(RunTest, CanXlFramesFailTheRunAsForeignTraffic) {
    ChMask = 3;
    fake_vci().rx[0] = deliveries(30);
    fake_vci().rx[1] = deliveries(30);
    CanChannelAccount &a = fake_vci().account[1];
    snprintf(a.Where, sizeof a.Where, "vcan2");
    // The XL frames exist only as this count in the account, not in the receive script. Both
    // scripts are complete, so nothing else can fail the run.
    a.XlFrames = 50;
    run();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(matching(out, "XL|test failed"),
              (std::vector<std::string>{"CAN1: 50 CAN XL frames received that this test did not send",
                                        "error(s) detected, test failed"}));
}

TEST_F(RunTest, StatedWiringNeedsEverySenderOfTheBus) {
    // Two pairs; CAN3 hears only itself and never CAN2, which shares its bus.
    ChMask = 0xF;
    TxType = 2;
    // The leading 1 marks the wiring as stated. Each channel then has a mask of the channels on
    // its bus: 3 is channels 0 and 1, 12 is channels 2 and 3. This is why the lines below name
    // just CAN2 and CAN3 as senders, each receiver's own frames included, since TxType 2 returns
    // them.
    StatedWiring = {1, {3, 3, 12, 12}};
    fake_vci().bus = 0x3;
    fake_vci().rx[0] = deliveries(60);
    fake_vci().rx[1] = deliveries(60);
    run();
    // StatedWiring is a global, so it is cleared before the second run and the tests that follow.
    StatedWiring = Wiring{};
    EXPECT_EQ(result, 0);
    EXPECT_EQ(matching(out, "no frame"),
              (std::vector<std::string>{
                  "CAN2: no frame received from any sender (30 sent on CAN2, 30 sent on CAN3)",
                  "CAN3: no frame received from any sender (30 sent on CAN2, 30 sent on CAN3)"}));
    // Without the statement, a pair that hears only itself passes.
    fake_vci_reset();
    ChMask = 0xF;
    TxType = 0;
    fake_vci().bus = 0x3;
    fake_vci().rx[0] = deliveries(30);
    fake_vci().rx[1] = deliveries(30);
    fake_vci().rx[2] = {{0, {}}};
    run();
    // With no wiring stated, a silent receiver's line lists every other chosen channel, even those
    // on the other pair. Its own frames are not listed, because with TxType 0 they do not come
    // back.
    EXPECT_EQ(matching(out, "no frame"),
              (std::vector<std::string>{
                  "CAN2: no frame received from any sender (30 sent on CAN0, 30 sent on CAN1, 30 "
                  "sent on CAN3)",
                  "CAN3: no frame received from any sender (30 sent on CAN0, 30 sent on CAN1, 30 "
                  "sent on CAN2)"}));
}

TEST(Wiring, ParsesBusesAndRefusesMalformedValues) {
    const struct {
        const char *text;
        int ok;
        // The expected masks per channel. A channel that the text does not name gets a bus to
        // itself: "1+2" gives 1, 6, 6, 8, where 6 is bits 1 and 2.
        Wiring want;
        // Where the message quotes text, it is the rest of the input from the point that could not
        // be read: ";1" for "0;1", and nothing for "0+", which ends too early.
        const char *error;
    } cases[] = {
        {"0+1,2+3", 1, {1, {3, 3, 12, 12}}, ""},
        {"0,1", 1, {1, {1, 2, 4, 8}}, ""},
        {"0+1+2+3", 1, {1, {15, 15, 15, 15}}, ""},
        {"1+2", 1, {1, {1, 6, 6, 8}}, ""},
        {"", 0, {}, "empty: expected buses such as 0+1,2+3"},
        {"0+4", 0, {}, "expected a channel 0 to 3 at \"4\""},
        {"0+1,1", 0, {}, "channel 1 is named twice"},
        {"0;1", 0, {}, "expected '+' or ',' at \";1\""},
        {"0+", 0, {}, "expected a channel 0 to 3 at \"\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Wiring w = {};
        // Starts empty because the accepted rows expect an empty message after the call.
        char error[160] = "";
        EXPECT_EQ(parse_wiring(c.text, &w, error, sizeof error), c.ok);
        EXPECT_STREQ(error, c.error);
        if (c.ok) {
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(w.Bus[i], c.want.Bus[i]) << i;
        }
    }
}

TEST_F(RunTest, CountsAreNotJudgedWhenTheTrafficFailed) {
    // A failed batch: channels sent different numbers, so no rule holds.
    ChMask = 3;
    // Channel 1's third batch is accepted one frame short, so it sends 29 frames against channel
    // 0's 30.
    fake_vci().tx_rule = [](int channel, int call, uint32_t count) {
        return channel == 1 && call == 2 ? count - 1 : count;
    };
    // Neither 21 nor 17 is a full stream, so each would bring a loss line if the counts were
    // judged.
    fake_vci().rx[0] = deliveries(21);
    fake_vci().rx[1] = deliveries(17);
    run();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(matching(out, "lost|duplicated|did not send|no frame").empty());
    // A receiver that stopped at a bad frame has said why; no count line for it.
    fake_vci_reset();
    ChMask = 3;
    std::vector<CanFrame> bad = fake_good_frames(10);
    bad[4].ID ^= 0x100;
    // CAN0 is 20 frames short, and the 10 it counted are not the test's own, yet neither is
    // reported: its verify_frame line is the one explanation given.
    fake_vci().rx[0] = {{10, fake_good_frames(10)}, {10, bad}};
    fake_vci().rx[1] = deliveries(30);
    run();
    EXPECT_EQ(matching(out, "failed|lost|duplicated|did not send|no frame"),
              (std::vector<std::string>{"CAN0: verify_frame() failed",
                                        "error(s) detected, test failed"}));
}

TEST_F(RunTest, FramesStillInFlightAreWaitedFor) {
    // 300 frames a channel arrive over some 1.5 s, past the one-second drain:
    // the tool waits for them instead of reporting them lost.
    ChMask = 3;
    TxCount = 30;
    fake_vci().rx[0] = deliveries(300, 50);
    // 300 frames in batches of 10 make 30 batches, and 30 times 50 ms is 1.5 s.
    fake_vci().rx[1] = deliveries(300, 50);
    run();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(TestRun.Flight, FLIGHT_QUIET);
    EXPECT_EQ(matching(out, "terminated|lost|did not send|no frame"),
              (std::vector<std::string>{
                  "CAN0 RX thread terminated, 300 frames received & verified: no error",
                  "CAN1 RX thread terminated, 300 frames received & verified: no error"}));
}

TEST_F(RunTest, ALossyRunStillEndsSoonAfterTheSecondPrompt) {
    // The last 10 frames never come: once the bus is quiet the tool stops
    // waiting, well before the longest wait.
    ChMask = 3;
    TxCount = 30;
    // 29 batches at 40 ms take about 1.16 s, so the last ones arrive after the one-second drain
    // and the wait has to pick them up before it can tell that 10 are missing.
    fake_vci().rx[0] = deliveries(290, 40); // the last ones after the drain
    fake_vci().rx[1] = deliveries(300, 40);
    run();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(TestRun.Flight, FLIGHT_QUIET);
    std::vector<std::string> lost = matching(out, "lost");
    // Checked first because lost[0] is read next.
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_TRUE(std::regex_match(lost[0], std::regex("CAN0: 290 of 300 frames from CAN1 received, "
                                                     "10 lost \\(first: frame 291 of CAN1, "
                                                     "ID=0x[0-9a-f]+, [0-9A-F]+#[0-9A-F]*\\)")))
        << lost[0];
}

// One report: the batch size and cycle count, the seconds between start and end, and the exact
// lines printed, beginning with an empty one.
struct ReportCase {
    int32_t frames, count;
    long elapsed;
    std::vector<std::string> lines;
};

TEST(Report, TotalsInSixtyFourBits) {
    // 70000 times 70000 is 4900000000, which is beyond 32 bits, and over 7 seconds gives 700000000
    // a second. A batch size of -1 counts as 4294967295, so two cycles make 8589934590. With 0
    // seconds elapsed there is no performance line, as the rate would divide by zero.
    const ReportCase cases[] = {
        {10,
         1000,
         20,
         {"", " ***** 10000 frames/channel transferred, 20 seconds elapsed *****",
          "        performance: 500 frames/channel/second"}},
        {70000,
         70000,
         7,
         {"", " ***** 4900000000 frames/channel transferred, 7 seconds elapsed *****",
          "        performance: 700000000 frames/channel/second"}},
        {-1, 2, 0, {"", " ***** 8589934590 frames/channel transferred, 0 seconds elapsed *****"}},
    };
    for (const ReportCase &c : cases) {
        TxFrames = c.frames;
        TxCount = c.count;
        // The start is 100 rather than 0, so the elapsed time must come from the difference of the
        // two times. The return value 1 means passed.
        Output printed = output_of([&] { EXPECT_EQ(print_verdict(0, 100, 100 + c.elapsed), 1); });
        EXPECT_EQ(lines_of(printed.out), c.lines);
    }
    // A nonzero first argument means that errors were found: the result is 0, and the failure line
    // is the entire output, with no totals whatever the times are.
    Output printed = output_of([] { EXPECT_EQ(print_verdict(1, 0, 5), 0); });
    EXPECT_EQ(printed.out, "error(s) detected, test failed\n");
}

} // namespace
