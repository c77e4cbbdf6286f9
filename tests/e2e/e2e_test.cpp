// The real binary on the simulated card, input from a pipe, output compared
// line by line with the texts the tool prints.
#include "e2e_common.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>

namespace {

const std::string PROBE1 = probe_entry("VCI_Receive", 1);
const std::string PROBE2 = probe_entry("VCI_Receive", 2);
const std::string PROBE3 = probe_entry("VCI_Receive", 3);

const std::regex progress_line("CAN([0-3]): (-?[0-9]+) frames received & verified");

// Per channel, the counts of its progress lines in order.
std::map<int, std::vector<long>> progress_counts(const std::vector<std::string> &lines) {
    std::map<int, std::vector<long>> counts;
    std::smatch m;
    for (const std::string &line : lines)
        if (std::regex_match(line, m, progress_line))
            counts[std::stoi(m[1])].push_back(std::stol(m[2]));
    return counts;
}

ToolRun run_cantest(const std::vector<std::string> &args, const std::string &input = "") {
    ToolRun run = run_tool(cantest_path(), args, input, {}, 100);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(sanitizer_report(run.err), "");
    return run;
}

TEST(Usage, FewerThanEightArgumentsPrintTheUsageTextByteForByte) {
    for (size_t n = 0; n < 8; ++n) {
        std::vector<std::string> args(n, "1");
        ToolRun run = run_cantest(args);
        EXPECT_EQ(run.out, usage_text) << n << " arguments";
        EXPECT_EQ(run.err, "");
    }
}

TEST(Run, UsageExamplePassesWithEveryLineInPlace) {
    // Each ENTER typed with a stray key before it: the prompt reads the line.
    ToolRun run = run_cantest({"16", "0", "3", "0x1400", "2", "3", "10", "1000"}, "x\ny\n");
    std::vector<std::string> lines = split_lines(run.out);
    EXPECT_EQ(
        match_transcript(lines, {"DevType=16, DevIdx=0, ChMask=0x3, Baud=0x1400, TxType=2, "
                                 "TxSleep=3, TxFrames=0x0000000a(10), TxCount=0x000003e8(1000)",
                                 "VCI_OpenDevice succeeded", "VCI_InitCAN(0) succeeded",
                                 "VCI_StartCAN(0) succeeded", "VCI_InitCAN(1) succeeded",
                                 "VCI_StartCAN(1) succeeded", PROBE1, PROBE2, PROBE3,
                                 "<ENTER> to start TX: 10*1000 frames/channel, baud: t0=0x00, "
                                 "t1=0x14...",
                                 PROGRESS, "TX stopped, <ENTER> to terminate RX-threads...",
                                 "CAN0 RX thread terminated, 20000 frames received & verified: "
                                 "no error",
                                 "CAN1 RX thread terminated, 20000 frames received & verified: "
                                 "no error",
                                 "",
                                 "re: \\*\\*\\*\\*\\* 10000 frames/channel transferred, [0-9]+ "
                                 "seconds elapsed \\*\\*\\*\\*\\*",
                                 "re:        performance: [0-9]+ frames/channel/second",
                                 bus_load_entry(3), "VCI_CloseDevice"}),
        "")
        << run.out;
    // Both receivers report progress: a line about every 200 frames (fewer
    // when a loaded machine hands over larger batches), rising to the 20000
    // each got (its own self-test frames and the other's).
    auto counts = progress_counts(lines);
    for (int ch = 0; ch < 2; ++ch) {
        const std::vector<long> &c = counts[ch];
        ASSERT_GE(c.size(), 50u) << "channel " << ch;
        EXPECT_TRUE(std::is_sorted(c.begin(), c.end()));
        EXPECT_EQ(c.back(), 20000);
    }
    EXPECT_EQ(run.err, "");
}

struct EndToEndCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> expected;
};

const EndToEndCase end_to_end_cases[] = {
    // Channels visited in ascending order, only those in the mask.
    {"Mask5OnFourChannelCard",
     {"14", "0", "5", "0x1400", "0", "1", "10", "20"},
     {"DevType=14, DevIdx=0, ChMask=0x5, Baud=0x1400, TxType=0, TxSleep=1, "
      "TxFrames=0x0000000a(10), TxCount=0x00000014(20)",
      "VCI_OpenDevice succeeded", "VCI_InitCAN(0) succeeded", "VCI_StartCAN(0) succeeded",
      "VCI_InitCAN(2) succeeded", "VCI_StartCAN(2) succeeded", PROBE1, PROBE2, PROBE3,
      "<ENTER> to start TX: 10*20 frames/channel, baud: t0=0x00, t1=0x14...", PROGRESS,
      "TX stopped, <ENTER> to terminate RX-threads...",
      "CAN0 RX thread terminated, 200 frames received & verified: no error",
      "CAN2 RX thread terminated, 200 frames received & verified: no error", "",
      transferred_entry(200), "opt:        performance: 200 frames/channel/second",
      bus_load_entry(5), "VCI_CloseDevice"}},
    // A two-channel card has no channel 2: set-up ends at once, device closed.
    {"Mask4OnTwoChannelCard",
     {"16", "0", "4", "0x1400", "2", "3", "10", "1000"},
     {"DevType=16, DevIdx=0, ChMask=0x4, Baud=0x1400, TxType=2, TxSleep=3, "
      "TxFrames=0x0000000a(10), TxCount=0x000003e8(1000)",
      "VCI_OpenDevice succeeded", "VCI_InitCAN(2) failed", "VCI_CloseDevice"}},
    // A normal frame with nobody to acknowledge it is not sent.
    {"LoneNormalSenderIsNotAcknowledged",
     {"16", "0", "1", "0x1400", "0", "3", "10", "1000"},
     {"DevType=16, DevIdx=0, ChMask=0x1, Baud=0x1400, TxType=0, TxSleep=3, "
      "TxFrames=0x0000000a(10), TxCount=0x000003e8(1000)",
      "VCI_OpenDevice succeeded", "VCI_InitCAN(0) succeeded", "VCI_StartCAN(0) succeeded", PROBE1,
      PROBE2, PROBE3, "<ENTER> to start TX: 10*1000 frames/channel, baud: t0=0x00, t1=0x14...",
      "re:CAN0 TX failed: ID=[0-9a-f]{8}", "TX stopped, <ENTER> to terminate RX-threads...",
      "CAN0 RX thread terminated, 0 frames received & verified: no error",
      "error(s) detected, test failed", "VCI_CloseDevice"}},
    // A self-test frame needs no other node.
    {"LoneSelfTestSenderPasses",
     {"16", "1", "1", "0x1400", "2", "0", "10", "20"},
     {"DevType=16, DevIdx=1, ChMask=0x1, Baud=0x1400, TxType=2, TxSleep=0, "
      "TxFrames=0x0000000a(10), TxCount=0x00000014(20)",
      "VCI_OpenDevice succeeded", "VCI_InitCAN(0) succeeded", "VCI_StartCAN(0) succeeded", PROBE1,
      PROBE2, PROBE3, "<ENTER> to start TX: 10*20 frames/channel, baud: t0=0x00, t1=0x14...",
      PROGRESS, "TX stopped, <ENTER> to terminate RX-threads...",
      "CAN0 RX thread terminated, 200 frames received & verified: no error", "",
      transferred_entry(200), "opt:        performance: 200 frames/channel/second",
      bus_load_entry(1), "VCI_CloseDevice"}},
    {"UnknownDeviceType",
     {"7", "0", "3", "0x1400", "2", "3", "10", "1000"},
     {"DevType=7, DevIdx=0, ChMask=0x3, Baud=0x1400, TxType=2, TxSleep=3, "
      "TxFrames=0x0000000a(10), TxCount=0x000003e8(1000)",
      "VCI_OpenDevice failed"}},
};

void PrintTo(const EndToEndCase &c, std::ostream *os) {
    *os << c.name;
}

class EndToEnd : public testing::TestWithParam<EndToEndCase> {};

TEST_P(EndToEnd, PrintsExactlyTheseLines) {
    const EndToEndCase &c = GetParam();
    ToolRun run = run_cantest(c.args);
    std::vector<std::string> lines = split_lines(run.out);
    EXPECT_EQ(match_transcript(lines, c.expected), "") << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(SimulatedCard, EndToEnd, testing::ValuesIn(end_to_end_cases),
                         [](const testing::TestParamInfo<EndToEndCase> &info) {
                             return std::string(info.param.name);
                         });

// The transcript of a run that passes: every chosen receiver counts what k
// senders sent, k being the other chosen channels and, for the self-test
// types, its own.
// pairs: the card wired as two buses, channels 0+1 and 2+3.
std::vector<std::string> passed_transcript(const std::vector<std::string> &args,
                                           bool pairs = false) {
    int32_t dev = std::stoi(args[0]), idx = std::stoi(args[1]), mask = std::stoi(args[2]);
    int32_t baud = std::stoi(args[3], nullptr, 0), type = std::stoi(args[4]),
            pause = std::stoi(args[5]);
    uint32_t frames = std::stoul(args[6]), count = std::stoul(args[7]);
    uint64_t n = static_cast<uint64_t>(frames) * count;
    char line[256];
    snprintf(line, sizeof line,
             "DevType=%d, DevIdx=%d, ChMask=0x%x, Baud=0x%04x, TxType=%d, TxSleep=%d, "
             "TxFrames=0x%08x(%u), TxCount=0x%08x(%u)",
             dev, idx, mask, baud, type, pause, frames, frames, count, count);
    std::vector<std::string> want = {line, "VCI_OpenDevice succeeded"};
    int chosen = 0;
    for (int i = 0; i < 4; ++i) {
        if (!(mask & (1 << i)))
            continue;
        ++chosen;
        want.push_back("VCI_InitCAN(" + std::to_string(i) + ") succeeded");
        want.push_back("VCI_StartCAN(" + std::to_string(i) + ") succeeded");
    }
    snprintf(line, sizeof line,
             "<ENTER> to start TX: %u*%u frames/channel, baud: t0=0x%02x, "
             "t1=0x%02x...",
             frames, count, baud & 0xFF, (baud >> 8) & 0xFF);
    // Frames still in flight after the drain bring progress lines after the
    // second prompt.
    want.insert(want.end(), {PROBE1, PROBE2, PROBE3, line, PROGRESS,
                             "TX stopped, <ENTER> to terminate RX-threads...", PROGRESS});
    for (int i = 0; i < 4; ++i) {
        if (!(mask & (1 << i)))
            continue;
        int on_bus = pairs ? __builtin_popcount(mask & (i < 2 ? 3 : 12)) : chosen;
        uint64_t heard = (on_bus - 1 + (type == 2 || type == 3 ? 1 : 0)) * n;
        want.push_back("CAN" + std::to_string(i) + " RX thread terminated, " +
                       std::to_string(heard) + " frames received & verified: no error");
    }
    want.insert(want.end(),
                {"",
                 "re: \\*{5} " + std::to_string(n) +
                     " frames/channel transferred, [0-9]+ seconds elapsed \\*{5}",
                 "opt:        performance: [0-9]+ frames/channel/second", bus_load_entry(mask),
                 "VCI_CloseDevice"});
    return want;
}

struct HealthyCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err = ""; // the whole of stderr
};

// 0x7f3f, the slowest the registers go, is no standard timing.
const std::string slowest_hint =
    "cantest: Baud=0x7f3f is not a standard bus timing (5000 bit/s); likely meant: 0x1c31, 10 "
    "kbit/s (the nearest standard rate); the run goes on\n";

// Healthy runs never report a loss: frames still queued or on a slow bus when
// the second prompt is answered are waited for.
const HealthyCase healthy_cases[] = {
    // 10 kbit/s, no-wait type: a full 256-frame queue per channel, seconds of
    // frames still on the wire after the drain.
    {"TenKbitFullQueuesTwoChannels",
     {"16", "0", "3", "0x7f3f", "4", "0", "256", "1"},
     {},
     slowest_hint},
    {"TenKbitFullQueuesFourChannels",
     {"14", "0", "15", "0x7f3f", "4", "0", "256", "1"},
     {},
     slowest_hint},
    {"OneMbitFourChannelsLargeBatches", {"14", "1", "15", "0x1400", "0", "0", "1000", "5"}, {}},
    {"SelfTestThreeChannels125k", {"14", "2", "7", "0x1c03", "2", "0", "500", "2"}, {}},
    {"SingleTwoChannels", {"16", "1", "3", "0x1400", "1", "0", "1000", "3"}, {}},
    {"LoneSingleSelfTest", {"16", "2", "1", "0x1400", "3", "0", "1000", "3"}, {}},
    {"NoWait500kPaused", {"16", "3", "3", "0x1c00", "4", "100", "200", "3"}, {}},
    // Unpaced: the receivers are still working through their buffers.
    {"UnpacedFourChannels",
     {"14", "3", "15", "0x1400", "0", "0", "1000", "200"},
     {"CANTEST_SIM_PACING=0"}},
    // A four-channel card wired in pairs: each receiver hears its pair only,
    // which the tool learns from what it hears; every transmit type.
    {"PairsNormal",
     {"14", "0", "15", "0x1400", "0", "0", "100", "10"},
     {"CANTEST_SIM_WIRING=0+1,2+3"}},
    {"PairsSingle",
     {"14", "0", "15", "0x1400", "1", "0", "100", "10"},
     {"CANTEST_SIM_WIRING=0+1,2+3"}},
    {"PairsSelfTest",
     {"14", "0", "15", "0x1400", "2", "0", "100", "10"},
     {"CANTEST_SIM_WIRING=0+1,2+3"}},
    {"PairsSingleSelfTest",
     {"14", "0", "15", "0x1400", "3", "0", "100", "10"},
     {"CANTEST_SIM_WIRING=0+1,2+3"}},
    // 200 frames a bus a cycle take 19 ms of wire: the pause lets the queues drain.
    {"PairsNoWait",
     {"14", "0", "15", "0x1400", "4", "30", "100", "10"},
     {"CANTEST_SIM_WIRING=0+1,2+3"}},
    {"PairsStatedSelfTest",
     {"14", "0", "15", "0x1400", "2", "0", "100", "10"},
     {"CANTEST_SIM_WIRING=0+1,2+3", "CANTEST_WIRING=0+1,2+3"}},
};

void PrintTo(const HealthyCase &c, std::ostream *os) {
    *os << c.name;
}

class HealthyRun : public testing::TestWithParam<HealthyCase> {};

TEST_P(HealthyRun, PassesWithEveryFrameCounted) {
    const HealthyCase &c = GetParam();
    std::vector<std::string> env = c.env;
    env.insert(env.end(), {"CANTEST_SIM_FAULTS=", "CANTEST_SIM_STATS="});
    bool pairs = false;
    for (const std::string &e : c.env)
        pairs = pairs || e == "CANTEST_SIM_WIRING=0+1,2+3";
    if (c.env.empty() || pairs)
        env.push_back("CANTEST_SIM_PACING=");
    if (!pairs)
        env.push_back("CANTEST_SIM_WIRING=");
    ToolRun run = run_tool(cantest_path(), c.args, "", env, 110);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(match_transcript(split_lines(run.out), passed_transcript(c.args, pairs)), "")
        << run.out;
    EXPECT_EQ(run.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(SimulatedCard, HealthyRun, testing::ValuesIn(healthy_cases),
                         [](const testing::TestParamInfo<HealthyCase> &info) {
                             return std::string(info.param.name);
                         });

// Standard input closed, or endless without a newline: both prompts pass and
// the run is as with end of input.
TEST(Input, ClosedOrEndlessStandardInputStillRunsTheTest) {
    const std::vector<std::string> args = {"16", "0", "3", "0x1400", "2", "0", "10", "10"};
    for (const char *redirect : {"<&-", "</dev/zero"}) {
        SCOPED_TRACE(redirect);
        std::vector<std::string> sh = {"-c", std::string("exec \"$0\" \"$@\" ") + redirect,
                                       cantest_path()};
        sh.insert(sh.end(), args.begin(), args.end());
        ToolRun run = run_tool("/bin/sh", sh, "", {}, 60);
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(match_transcript(split_lines(run.out), passed_transcript(args)), "") << run.out;
        EXPECT_EQ(sanitizer_report(run.err), "");
    }
}

} // namespace

namespace {

// A run of the tool that a shell signals after a while: the shell prints the
// tool's exit status last, as "status=N".
ToolRun signalled_run(const std::string &signals, const std::string &report) {
    std::string script = "CANTEST_REPORT=\"$1\" \"$0\" 16 0 3 0x1400 0 0 10 100000 </dev/null & "
                         "pid=$!; " +
                         signals + "; wait $pid; echo status=$?";
    return run_tool("/bin/sh", {"-c", script, cantest_path(), report}, "", {}, 60);
}

} // namespace

// A first SIGINT, SIGTERM or SIGHUP ends the run in order: the transmit stops,
// the receivers stop and say so, the verdict says the run was interrupted,
// the device closes, the report is written, and the exit status is the
// shell's for that signal. A second signal ends the tool at once, leaving no
// final report.
TEST(Signals, AFirstSignalEndsTheRunInOrderASecondAtOnce) {
    const struct {
        const char *intent, *signals, *name;
        int status;
        bool in_order;
    } cases[] = {
        {"SIGINT during the traffic", "sleep 8; kill -INT $pid", "SIGINT", 130, true},
        {"SIGTERM during the traffic", "sleep 8; kill -TERM $pid", "SIGTERM", 143, true},
        {"SIGHUP during the traffic", "sleep 8; kill -HUP $pid", "SIGHUP", 129, true},
        {"SIGINT during the probe", "sleep 2; kill -INT $pid", "SIGINT", 130, true},
        {"a second SIGINT", "sleep 2; kill -INT $pid; sleep 0.2; kill -INT $pid", "", 130, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        std::string report = testing::TempDir() + "signal-report.json";
        std::remove(report.c_str());
        ToolRun run = signalled_run(c.signals, report);
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(sanitizer_report(run.err), "");
        std::vector<std::string> lines = split_lines(run.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "status=" + std::to_string(c.status));
        FILE *f = fopen(report.c_str(), "r");
        if (c.in_order) {
            ASSERT_GE(lines.size(), 4u);
            EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end() - 1),
                      (std::vector<std::string>{
                          std::string("interrupted by ") + c.name + ": the run ended early",
                          "error(s) detected, test failed", "VCI_CloseDevice"}))
                << run.out;
            EXPECT_NE(f, nullptr) << "the report is written";
        } else {
            EXPECT_EQ(run.out.find("VCI_CloseDevice"), std::string::npos) << run.out;
            // No final report: at most the report of the run so far that the
            // file holds from the run's start (none yet if the tool ended
            // before its first was written).
            std::string text;
            for (int ch; f != nullptr && (ch = fgetc(f)) != EOF;)
                text += static_cast<char>(ch);
            EXPECT_TRUE(f == nullptr || text.find("\n  \"in_progress\": true,\n") != std::string::npos)
                << "the second signal left a final report:\n" << text;
        }
        if (f != nullptr)
            fclose(f);
    }
}
