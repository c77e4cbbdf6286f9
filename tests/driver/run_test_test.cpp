// run_test against the scripted interface library: receivers, transmit
// failures, counts the library should never give, and the report.
#include "cantest.h"
#include "fake_vci.h"
#include "rt_faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>

namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> matching(const std::vector<std::string> &lines, const char *pattern) {
    std::vector<std::string> out;
    std::regex re(pattern);
    for (const std::string &l : lines)
        if (std::regex_search(l, re))
            out.push_back(l);
    return out;
}

// Sets the parameters, runs run_test with end of input at both prompts, and
// keeps what it printed.
class RunTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(fake_small_run()); }
    void run() {
        testing::internal::CaptureStdout();
        result = run_test();
        fflush(stdout);
        out = lines_of(testing::internal::GetCapturedStdout());
    }
    int result = -1;
    std::vector<std::string> out;
};

TEST_F(RunTest, ThirdFrameOfTenBadEndsThatReceiverOnly) {
    ChMask = 3;
    std::vector<CanFrame> bad = fake_good_frames(10);
    bad[2].Data[0] ^= 1;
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
    EXPECT_TRUE(matching(out, "transferred|performance").empty());
}

TEST_F(RunTest, ProgressLineOnFirstBatchThenEvery200) {
    ChMask = 1;
    TxCount = 50; // 500 frames sent, as the script delivers
    fake_vci().rx[0].assign(100, {5, fake_good_frames(5)});
    run();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(matching(out, "received & verified"),
              (std::vector<std::string>{
                  "CAN0: 5 frames received & verified", "CAN0: 200 frames received & verified",
                  "CAN0: 400 frames received & verified",
                  "CAN0 RX thread terminated, 500 frames received & verified: no error"}));
}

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
        fake_vci_reset();
        ChMask = 3;
        TxCount = 1; // 10 frames a channel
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
    TxSleep = 7;
    TxCount = 5;
    fake_vci().tx_rule = [](int channel, int call, uint32_t count) {
        return channel == 1 && call == 1 ? count - 4 : count; // 6 of 10, cycle 1
    };
    run();
    EXPECT_EQ(result, 0);
    std::vector<std::string> log = fake_vci_log();
    std::vector<std::string> traffic;
    std::copy_if(log.begin(), log.end(), std::back_inserter(traffic), [](const std::string &e) {
        return e.rfind("tx", 0) == 0 || e.rfind("sleep", 0) == 0;
    });
    EXPECT_EQ(traffic, (std::vector<std::string>{"tx 0 10", "tx 1 10", "tx 3 10", "sleep 7",
                                                 "tx 0 10", "tx 1 10", "sleep 7", "sleep 1000"}));
    // The line names the first frame not accepted, from the failed batch.
    char want[64];
    snprintf(want, sizeof want, "CAN1 TX failed: ID=%08x", fake_vci().last_tx[6].ID);
    EXPECT_EQ(matching(out, "TX failed|test failed"),
              (std::vector<std::string>{want, "error(s) detected, test failed"}));
}

struct TxClaimCase {
    int32_t frames;
    uint32_t claimed;
    const char *intent;
};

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
        snprintf(want, sizeof want, "CAN0 TX failed: ID=%08x",
                 c.frames == 0 ? 0u : fake_vci().last_tx.back().ID);
        EXPECT_EQ(matching(out, "TX failed"), std::vector<std::string>{want}) << c.intent;
        EXPECT_EQ(result, 0) << c.intent;
    }
}

TEST_F(RunTest, EmptyBatchesAcceptedAsNoneAreSuccess) {
    TxFrames = 0;
    TxCount = 4;
    run();
    EXPECT_EQ(result, 1);
    std::vector<std::string> log = fake_vci_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "tx 0 0"), 4);
    EXPECT_EQ(
        matching(out, "transferred"),
        (std::vector<std::string>{" ***** 0 frames/channel transferred, 0 seconds elapsed *****"}));
}

TEST_F(RunTest, NoCyclesReportsZeroAndNoPerformanceLine) {
    TxCount = 0;
    run();
    EXPECT_EQ(result, 1);
    std::vector<std::string> log = fake_vci_log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string &e) { return e.rfind("tx", 0) == 0; }),
              0);
    std::vector<std::string> summary = matching(out, "transferred|performance");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_TRUE(std::regex_match(summary[0],
                                 std::regex(" \\*{5} 0 frames/channel transferred, [01] seconds "
                                            "elapsed \\*{5}")));
}

TEST_F(RunTest, EmptyMaskOnlyPausesAndPassesWithTheNominalTotal) {
    ChMask = 0x30; // only bits above bit 3
    TxSleep = 2;
    TxCount = 3;
    run();
    EXPECT_EQ(result, 1);
    std::vector<std::string> log = fake_vci_log();
    EXPECT_EQ(log, (std::vector<std::string>{"sleep 2", "sleep 2", "sleep 2", "sleep 1000"}));
    EXPECT_EQ(matching(out, "^VCI_Receive returned").size(), 3u);
    EXPECT_EQ(matching(out, "transferred").size(), 1u);
    EXPECT_TRUE(matching(out, "terminated").empty());
}

TEST_F(RunTest, BringUpUsesBaudsLowSixteenBitsForEveryChannel) {
    ChMask = 5;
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

TEST_F(RunTest, RefusedSemaphoreAndWaitFailTheTestWithTheirLines) {
    ChMask = 3;
    rt_faults_refuse(RT_FAULT_SEMAPHORE, 1); // channel 0
    rt_faults_refuse(RT_FAULT_WAIT, 1);      // the first stop: channel 1
    run();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(matching(out, "Create|Wait|terminated|failed"),
              (std::vector<std::string>{
                  "CreateRtSemaphore(0) failed", "WaitForRtSemaphore(1) failed",
                  "CAN1 RX thread terminated, 0 frames received & verified: no error",
                  "error(s) detected, test failed"}));
}

// Deliveries per channel as batches of good frames of at most 10.
std::vector<FakeBatch> deliveries(uint64_t frames, int delay_ms = 0) {
    std::vector<FakeBatch> v;
    for (; frames > 0; frames -= std::min<uint64_t>(frames, 10)) {
        int32_t n = static_cast<int32_t>(std::min<uint64_t>(frames, 10));
        v.push_back({n, fake_good_frames(n), delay_ms});
    }
    return v;
}

struct CountCase {
    const char *intent;
    int32_t mask, tx_type, frames, count;
    uint64_t received[4];
    std::vector<std::string> lines; // the count lines and the verdict
};

// N = TxFrames x TxCount; a receiver must count a whole multiple of N, at most
// N per chosen channel.
const CountCase count_cases[] = {
    {"each hears the other: N each", 3, 0, 10, 3, {30, 30}, {}},
    {"self-test: own and other's, 2N each", 3, 2, 10, 3, {60, 60}, {}},
    {"a receiver that hears no sender: 0 is a whole multiple", 3, 0, 10, 3, {30, 0}, {}},
    {"one frame short",
     3,
     0,
     10,
     3,
     {29, 30},
     {"CAN0: 29 frames received, 1 fewer than 30: frames lost", "error(s) detected, test failed"}},
    {"one frame over: a duplicate",
     5,
     0,
     10,
     3,
     {30, 0, 31},
     {"CAN2: 31 frames received, 1 more than 30: frames duplicated or not sent by this test",
      "error(s) detected, test failed"}},
    {"halfway between two multiples counts as lost",
     3,
     2,
     10,
     3,
     {45, 60},
     {"CAN0: 45 frames received, 15 fewer than 60: frames lost", "error(s) detected, test failed"}},
    {"above what all senders together sent",
     3,
     2,
     10,
     3,
     {60, 70},
     {"CAN1: 70 frames received, 10 more than 60: frames duplicated or not sent by this test",
      "error(s) detected, test failed"}},
    {"every receiver with a fault gets its line, in channel order",
     0xF,
     0,
     10,
     3,
     {91, 89, 60, 30},
     {"CAN0: 91 frames received, 1 more than 90: frames duplicated or not sent by this test",
      "CAN1: 89 frames received, 1 fewer than 90: frames lost", "error(s) detected, test failed"}},
    {"nothing sent (TxFrames 0) but frames received",
     3,
     0,
     0,
     3,
     {0, 4},
     {"CAN1: 4 frames received, 4 more than 0: frames duplicated or not sent by this test",
      "error(s) detected, test failed"}},
};

TEST_F(RunTest, CountsThatAreNoWholeMultipleFailTheTest) {
    for (const CountCase &c : count_cases) {
        SCOPED_TRACE(c.intent);
        fake_vci_reset();
        ChMask = c.mask;
        TxType = c.tx_type;
        TxFrames = c.frames;
        TxCount = c.count;
        for (int i = 0; i < 4; ++i)
            fake_vci().rx[i] = deliveries(c.received[i]);
        run();
        EXPECT_EQ(result, c.lines.empty() ? 1 : 0);
        EXPECT_EQ(matching(out, "frames received,|test failed"), c.lines);
        EXPECT_EQ(matching(out, "transferred").size(), c.lines.empty() ? 1u : 0u);
    }
}

TEST_F(RunTest, CountsAreNotJudgedWhenTheTrafficFailed) {
    // A failed batch: channels sent different numbers, so no rule holds.
    ChMask = 3;
    fake_vci().tx_rule = [](int channel, int call, uint32_t count) {
        return channel == 1 && call == 2 ? count - 1 : count;
    };
    fake_vci().rx[0] = deliveries(21);
    fake_vci().rx[1] = deliveries(17);
    run();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(matching(out, "frames received,").empty());
    // A receiver that stopped at a bad frame has said why; no count line for it.
    fake_vci_reset();
    ChMask = 3;
    std::vector<CanFrame> bad = fake_good_frames(10);
    bad[4].ID ^= 0x100;
    fake_vci().rx[0] = {{10, fake_good_frames(10)}, {10, bad}};
    fake_vci().rx[1] = deliveries(30);
    run();
    EXPECT_EQ(matching(out, "failed|frames received,"),
              (std::vector<std::string>{"CAN0: verify_frame() failed",
                                        "error(s) detected, test failed"}));
}

TEST_F(RunTest, FramesStillInFlightAreWaitedFor) {
    // 300 frames a channel arrive over some 1.5 s, past the one-second drain:
    // the tool waits for them instead of reporting them lost.
    ChMask = 3;
    TxCount = 30;
    fake_vci().rx[0] = deliveries(300, 50);
    fake_vci().rx[1] = deliveries(300, 50);
    run();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(matching(out, "terminated|frames received,"),
              (std::vector<std::string>{
                  "CAN0 RX thread terminated, 300 frames received & verified: no error",
                  "CAN1 RX thread terminated, 300 frames received & verified: no error"}));
}

TEST_F(RunTest, ALossyRunStillEndsSoonAfterTheSecondPrompt) {
    // The last 10 frames never come: once the bus is quiet the tool stops
    // waiting. The whole run is the one-second drain plus the wait, which
    // must stay under two seconds.
    ChMask = 3;
    TxCount = 30;
    fake_vci().rx[0] = deliveries(290, 40); // the last ones after the drain
    fake_vci().rx[1] = deliveries(300, 40);
    auto began = std::chrono::steady_clock::now();
    run();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(
        matching(out, "frames received,"),
        std::vector<std::string>{"CAN0: 290 frames received, 10 fewer than 300: frames lost"});
    EXPECT_LT(seconds, 3.0);
}

struct ReportCase {
    int32_t frames, count;
    long elapsed;
    std::vector<std::string> lines;
};

TEST(Report, TotalsInSixtyFourBits) {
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
        testing::internal::CaptureStdout();
        EXPECT_EQ(report(0, 100, 100 + c.elapsed), 1);
        EXPECT_EQ(lines_of(testing::internal::GetCapturedStdout()), c.lines);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(report(1, 0, 5), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error(s) detected, test failed\n");
}

} // namespace
