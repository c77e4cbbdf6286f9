// The real binary on the simulated card with faults injected and with bus
// statistics: exact texts on stdout, the card's lines on stderr. Input is
// empty, so both prompts see end of input, which counts as ENTER.
//
// The tool draws its frames from frame_rand() without seeding it, so the frames of
// a run are those of frame_srand(1); the tests draw the same frames to know the
// IDs the tool names and the bits the bus carried.
#include "e2e_common.h"
#include "frame_random.h"
#include "frame_ref.h"
#include "frames.h"
#include "params.h"
#include "sim_test_util.h"
#include "test_frames.h"
#include "vci.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>

#include <unistd.h>

namespace {

struct Transcript {
    std::vector<std::string> traffic; // between the two prompts
    std::vector<std::string> tail;    // after the second prompt
    std::string problem;              // "" when the head was as expected
};

// Splits a run of "16 0 3 <baud> 0 <sleep> <frames> <count>" into the lines
// between the prompts and after them, checking the lines before exactly.
Transcript split_run(const std::string &out, const std::vector<std::string> &args) {
    Transcript t;
    std::vector<std::string> lines = split_lines(out);
    int baud = std::stoi(args[3], nullptr, 0), frames = std::stoi(args[6]),
        count = std::stoi(args[7]);
    char echo[256], prompt[256];
    snprintf(echo, sizeof echo,
             "DevType=16, DevIdx=0, ChMask=0x3, Baud=0x%04x, TxType=0, TxSleep=%s, "
             "TxFrames=0x%08x(%d), TxCount=0x%08x(%d)",
             baud, args[5].c_str(), frames, frames, count, count);
    snprintf(prompt, sizeof prompt,
             "<ENTER> to start TX: %d*%d frames/channel, baud: t0=0x%02x, "
             "t1=0x%02x...",
             frames, count, baud & 0xFF, (baud >> 8) & 0xFF);
    const std::vector<std::string> head = {
        echo,
        "VCI_OpenDevice succeeded",
        "VCI_InitCAN(0) succeeded",
        "VCI_StartCAN(0) succeeded",
        "VCI_InitCAN(1) succeeded",
        "VCI_StartCAN(1) succeeded",
        probe_entry("VCI_Receive", 1),
        probe_entry("VCI_Receive", 2),
        probe_entry("VCI_Receive", 3),
        prompt,
    };
    size_t i = 0;
    for (const std::string &want : head) {
        if (i >= lines.size()) {
            t.problem = "output ended before: " + want;
            return t;
        }
        if (!entry_matches(lines[i], want)) {
            t.problem =
                "line " + std::to_string(i + 1) + ": \"" + lines[i] + "\", want \"" + want + "\"";
            return t;
        }
        ++i;
    }
    for (; i < lines.size() && lines[i] != "TX stopped, <ENTER> to terminate RX-threads..."; ++i)
        t.traffic.push_back(lines[i]);
    if (i == lines.size())
        t.problem = "no second prompt";
    for (++i; i < lines.size(); ++i)
        t.tail.push_back(lines[i]);
    return t;
}

const std::regex progress_re("CAN([01]): ([0-9]+) frames received & verified");
const std::regex done_re(
    "CAN([01]) RX thread terminated, ([0-9]+) frames received & verified: (no error|error\\(s\\) "
    "detected)");

// The frames of the run: generation order is cycle by cycle, channel 0's
// batch, then channel 1's.
std::vector<CanFrame> run_frames(size_t n) {
    TxType = 0;
    frame_srand(1);
    std::vector<CanFrame> v(n);
    for (CanFrame &f : v)
        generate_frame(&f);
    return v;
}

// The card's statistics line, by field.
struct Stats {
    bool found = false;
    uint64_t frames = 0, bits = 0, full_drops = 0;
    double load = 0, seconds = 0;
    bool faults = false;
    uint64_t corrupted = 0, corrupt_received = 0, lost = 0, short_calls = 0, failed_calls = 0,
             duplicated = 0, destroyed = 0, overruns = 0;
};

Stats stats_of(const std::string &err) {
    Stats s;
    std::smatch m;
    std::regex line("canlib: card 16/0 bus: ([0-9]+) frames, ([0-9]+) bits, bus load "
                    "([0-9.]+)% over ([0-9.]+) s, ([0-9]+) dropped on full receive buffers"
                    "(; injected: ([0-9]+) corrupted \\(([0-9]+) of them received\\), ([0-9]+) "
                    "lost, ([0-9]+) short transmits, ([0-9]+) failed receives, ([0-9]+) "
                    "duplicated, ([0-9]+) destroyed by bus errors, ([0-9]+) lost to overruns)?\n");
    if (!std::regex_search(err, m, line))
        return s;
    s.found = true;
    s.frames = std::stoull(m[1]);
    s.bits = std::stoull(m[2]);
    s.load = std::stod(m[3]);
    s.seconds = std::stod(m[4]);
    s.full_drops = std::stoull(m[5]);
    if (m[6].matched) {
        s.faults = true;
        s.corrupted = std::stoull(m[7]);
        s.corrupt_received = std::stoull(m[8]);
        s.lost = std::stoull(m[9]);
        s.short_calls = std::stoull(m[10]);
        s.failed_calls = std::stoull(m[11]);
        s.duplicated = std::stoull(m[12]);
        s.destroyed = std::stoull(m[13]);
        s.overruns = std::stoull(m[14]);
    }
    return s;
}

// The line against a pattern in which "*" stands for any text.
bool glob_match(const std::string &line, const std::string &pattern) {
    size_t star = pattern.find('*');
    if (star == std::string::npos)
        return line == pattern;
    if (line.compare(0, star, pattern, 0, star) != 0)
        return false;
    std::string rest = pattern.substr(star + 1);
    for (size_t at = star; at <= line.size(); ++at)
        if (glob_match(line.substr(at), rest))
            return true;
    return false;
}

// A controller's close line, or "" when there is none.
std::string health_of(const std::string &err, int ch) {
    std::string prefix = "canlib: CAN" + std::to_string(ch) + " (card ";
    for (const std::string &line : split_lines(err))
        if (line.rfind(prefix, 0) == 0)
            return line;
    return "";
}

// What a controller on a bus without errors says at close.
std::string healthy_line(int ch) {
    return "canlib: CAN" + std::to_string(ch) +
           " (card 16/0): error-active at close (was error-active), tx/rx error counters 0/0; "
           "during the test: 0 bus errors, 0 arbitration lost, 0 error-warning, 0 "
           "error-passive, 0 bus-off, 0 restarts, 0 controller overruns; error frames seen: none";
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The tail of a run that passed: both receivers' counts, the summary, the
// close.
void expect_passed_tail(const Transcript &t, int rx0, int rx1, uint64_t per_channel) {
    ASSERT_GE(t.tail.size(), 5u);
    EXPECT_EQ(t.tail[0], "CAN0 RX thread terminated, " + std::to_string(rx0) +
                             " frames received & verified: no error");
    EXPECT_EQ(t.tail[1], "CAN1 RX thread terminated, " + std::to_string(rx1) +
                             " frames received & verified: no error");
    EXPECT_EQ(t.tail[2], "");
    std::smatch m;
    std::string summary = t.tail[3];
    ASSERT_TRUE(std::regex_match(summary, m,
                                 std::regex(" \\*\\*\\*\\*\\* " + std::to_string(per_channel) +
                                            " frames/channel transferred, ([0-9]+) seconds "
                                            "elapsed \\*\\*\\*\\*\\*")))
        << summary;
    uint64_t elapsed = std::stoull(m[1]);
    std::vector<std::string> rest(t.tail.begin() + 4, t.tail.end());
    std::vector<std::string> want;
    if (elapsed != 0)
        want.push_back("        performance: " + std::to_string(per_channel / elapsed) +
                       " frames/channel/second");
    // Both receivers' bus load, each figure any (SimEndToEnd.BusLoad* check them).
    if (rest.size() == want.size() + 2 && entry_matches(rest[want.size()], bus_load_entry(3)))
        want.push_back(rest[want.size()]);
    else
        want.push_back("        bus load: CAN0 <load>%, CAN1 <load>%");
    want.push_back("VCI_CloseDevice");
    EXPECT_EQ(rest, want);
}

// Progress lines only, each channel's counts rising.
void expect_progress_only(const std::vector<std::string> &lines) {
    int last[2] = {-1, -1};
    for (const std::string &line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, progress_re)) << line;
        int ch = std::stoi(m[1]), n = std::stoi(m[2]);
        EXPECT_GT(n, last[ch]) << line;
        last[ch] = n;
    }
}

const std::vector<std::string> short_run = {"16", "0", "3", "0x1400", "0", "1", "10", "20"};

// short_run on the paced card with the given faults, with or without the
// statistics lines; the exit status and the sanitizers checked, the transcript
// split (its problem says "timed out" for a run that had to be killed).
Transcript run_short(const std::string &faults, bool stats, ToolRun &run) {
    run = run_tool(cantest_path(), short_run, "",
                   {"CANTEST_SIM_FAULTS=" + faults,
                    stats ? "CANTEST_SIM_STATS=1" : "CANTEST_SIM_STATS=", "CANTEST_SIM_PACING="});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(sanitizer_report(run.err), "");
    if (run.timed_out) {
        Transcript t;
        t.problem = "timed out";
        return t;
    }
    return split_run(run.out, short_run);
}

// A corrupted frame: the receiver that got it says so and ends at once with
// the frames it verified before that batch; the verdict is failed and no
// summary is printed.
TEST(SimEndToEnd, CorruptedFrameFailsTheTest) {
    const struct {
        const char *faults;
        int max_verified; // frames before the first corrupted one
    } cases[] = {{"corrupt=1", 0}, {"corrupt=50", 49}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.faults);
        ToolRun run;
        Transcript t = run_short(c.faults, false, run);
        ASSERT_EQ(t.problem, "") << run.out;
        // Per channel: progress lines, the failure, the end, in that order.
        int stage[2] = {0, 0}, verified[2] = {-1, -1}, progress[2] = {0, 0};
        for (const std::string &line : t.traffic) {
            std::smatch m;
            if (std::regex_match(line, m, progress_re)) {
                int ch = std::stoi(m[1]);
                EXPECT_EQ(stage[ch], 0) << line;
                progress[ch] = std::stoi(m[2]);
            } else if (line == "CAN0: verify_frame() failed" ||
                       line == "CAN1: verify_frame() failed") {
                int ch = line[3] - '0';
                EXPECT_EQ(stage[ch]++, 0) << line;
            } else if (std::regex_match(line, m, done_re)) {
                int ch = std::stoi(m[1]);
                EXPECT_EQ(stage[ch]++, 1) << line;
                EXPECT_EQ(m[3], "error(s) detected") << line;
                verified[ch] = std::stoi(m[2]);
            } else {
                ADD_FAILURE() << "unexpected: " << line;
            }
        }
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(stage[ch], 2) << "CAN" << ch << "\n" << run.out;
            EXPECT_GE(verified[ch], progress[ch]);
            EXPECT_LE(verified[ch], c.max_verified);
        }
        EXPECT_EQ(t.tail,
                  (std::vector<std::string>{"error(s) detected, test failed", "VCI_CloseDevice"}));
        // Each receiver says on stderr what the card did to the frame.
        std::vector<std::string> err = split_lines(run.err);
        ASSERT_EQ(err.size(), 2u) << run.err;
        for (const std::string &line : err)
            EXPECT_TRUE(std::regex_match(
                line, std::regex("cantest: CAN[01]: bad frame ID=0x[0-9a-f]{8} Extended=[01] "
                                 "Length=[0-9]+ Data=(?:[0-9a-f ]+|-), (?:[0-9A-F]{3}|[0-9A-F]{8})#"
                                 "[0-9A-F]*(?:_[0-9A-F])?: (XOR of the data is 0x[0-9a-f]{2}"
                                 ", ID bits 0-7 are 0x[0-9a-f]{2}|Length .*)")))
                << line;
    }
}

// A short transmit (txshort=2): channel 0's second call accepts 9 of its 10
// frames; the tool names the first frame not accepted, the run's 30th, and
// stops sending. Channel 1 heard 10 + 9 frames, channel 0 heard 10.
TEST(SimEndToEnd, ShortTransmitFailsTheTest) {
    ToolRun run;
    Transcript t = run_short("txshort=2", false, run);
    ASSERT_EQ(t.problem, "") << run.out;
    char failed[64];
    snprintf(failed, sizeof failed, "CAN0 TX failed: ID=%08x", run_frames(30)[29].ID);
    std::vector<std::string> progress;
    size_t failed_lines = 0;
    for (const std::string &line : t.traffic)
        if (line == failed)
            ++failed_lines;
        else
            progress.push_back(line);
    EXPECT_EQ(failed_lines, 1u) << run.out;
    expect_progress_only(progress);
    EXPECT_EQ(t.tail, (std::vector<std::string>{
                          "CAN0 RX thread terminated, 10 frames received & verified: no error",
                          "CAN1 RX thread terminated, 19 frames received & verified: no error",
                          "error(s) detected, test failed", "VCI_CloseDevice"}));
    EXPECT_EQ(run.err, "canlib: VCI_Transmit(0): injected short transmit (CANTEST_SIM_FAULTS "
                       "txshort): 9 of 10 frames accepted\n");
}

// Faults that leave every frame intact still fail the test: a frame lost or
// duplicated on its way is found by matching each frame to its send, a failed
// reception ends that receiver. The statistics line counts what was injected.
TEST(SimEndToEnd, LostDuplicatedAndFailedReceptionsFailTheTest) {
    const struct {
        const char *faults;
        std::vector<std::string> tail; // after the second prompt
        uint64_t lost, duplicated;
    } cases[] = {
        // One frame in 3 lost: 66 of the 200 each channel heard.
        {"drop=3",
         {"CAN0 RX thread terminated, 134 frames received & verified: no error",
          "CAN1 RX thread terminated, 134 frames received & verified: no error",
          "CAN0: 134 of 200 frames from CAN1 received, 66 lost (first: frame 3 of CAN1, ID=0x416, "
          "416#6B968F385C)",
          "CAN1: 134 of 200 frames from CAN0 received, 66 lost (first: frame 3 of CAN0, "
          "ID=0x1b03606, 01B03606#7CC254F81BE8E7)",
          "error(s) detected, test failed", "VCI_CloseDevice"},
         132,
         0},
        // One frame in 3 delivered twice.
        {"dup=3",
         {"CAN0 RX thread terminated, 266 frames received & verified: no error",
          "CAN1 RX thread terminated, 266 frames received & verified: no error",
          "CAN0: 66 frames from CAN1 duplicated (first: frame 3 of CAN1, ID=0x416, 416#6B968F385C)",
          "CAN1: 66 frames from CAN0 duplicated (first: frame 3 of CAN0, ID=0x1b03606, "
          "01B03606#7CC254F81BE8E7)",
          "error(s) detected, test failed", "VCI_CloseDevice"},
         0,
         132},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.faults);
        ToolRun run;
        Transcript t = run_short(c.faults, true, run);
        ASSERT_EQ(t.problem, "") << run.out;
        expect_progress_only(t.traffic);
        EXPECT_EQ(t.tail, c.tail);
        Stats s = stats_of(run.err);
        ASSERT_TRUE(s.found) << run.err;
        EXPECT_EQ(s.full_drops, 0u);
        ASSERT_TRUE(s.faults) << run.err;
        EXPECT_EQ(s.lost, c.lost);
        EXPECT_EQ(s.duplicated, c.duplicated);
        EXPECT_EQ(s.corrupted + s.corrupt_received + s.short_calls + s.failed_calls, 0u);
        // The bus line and one controller line per channel.
        EXPECT_EQ(count_of(run.err, "\n"), 3u) << run.err;
    }
}

// A failed reception (rxfail=5): the probe makes three calls on channel 0, so
// channel 0's receiver fails on its second call and channel 1's on its fifth.
// Each says so once and ends; neither spins on the failing channel.
TEST(SimEndToEnd, FailedReceptionEndsItsReceiverAndFailsTheTest) {
    ToolRun run;
    Transcript t = run_short("rxfail=5", true, run);
    ASSERT_EQ(t.problem, "") << run.out;
    std::vector<std::string> rest;
    for (const std::string &line : t.traffic)
        if (!std::regex_match(line, progress_re))
            rest.push_back(line);
    ASSERT_EQ(rest.size(), 4u) << run.out;
    for (int ch = 0; ch < 2; ++ch) {
        std::string failed = "CAN" + std::to_string(ch) + ": VCI_Receive() failed";
        auto at = std::find(rest.begin(), rest.end(), failed);
        ASSERT_NE(at, rest.end()) << run.out;
        ASSERT_NE(at + 1, rest.end());
        EXPECT_TRUE(std::regex_match(*(at + 1), std::regex("CAN" + std::to_string(ch) +
                                                           " RX thread terminated, [0-9]+ frames "
                                                           "received & verified: error\\(s\\) "
                                                           "detected")))
            << *(at + 1);
    }
    EXPECT_EQ(t.tail,
              (std::vector<std::string>{"error(s) detected, test failed", "VCI_CloseDevice"}));
    Stats s = stats_of(run.err);
    ASSERT_TRUE(s.found) << run.err;
    EXPECT_EQ(s.failed_calls, 2u);
    EXPECT_EQ(count_of(run.err, "): injected reception failure (CANTEST_SIM_FAULTS rxfail)\n"), 2u);
    EXPECT_EQ(count_of(run.err, "\n"), 5u) << run.err;
}

// Bus errors: one frame in 10 of each sender destroyed by an error frame and
// sent again. Every frame still arrives once, so the test passes; the wire
// carries the destroyed frames' bits up to the ACK slot and the error frames
// too, and both controllers' accounts show the errors: 20 of their own frames
// (TEC +8 each, -1 per frame sent, so 7 after the last, the 200th, was
// destroyed) and 20 of the other's (REC +1 and back), 40 error frames in all,
// the classes in turn.
TEST(SimEndToEnd, BusErrorsCostWireTimeMoveTheCountersAndStillPass) {
    ToolRun run;
    Transcript t = run_short("buserr=10", true, run);
    ASSERT_EQ(t.problem, "") << run.out;
    expect_progress_only(t.traffic);
    expect_passed_tail(t, 200, 200, 200);
    uint64_t bits = 0, destroyed = 0;
    std::vector<CanFrame> frames = run_frames(400);
    for (size_t k = 0; k < frames.size(); ++k) {
        uint64_t b = ref_wire_bits(sim_carried(frames[k]));
        bits += b;
        // Batches of 10 alternate between the channels: each one's 10th frame.
        if (k % 10 == 9) {
            bits += b - 10 + 17;
            ++destroyed;
        }
    }
    Stats s = stats_of(run.err);
    ASSERT_TRUE(s.found) << run.err;
    EXPECT_EQ(s.frames, 400u);
    EXPECT_EQ(s.bits, bits);
    EXPECT_EQ(s.destroyed, destroyed);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ(health_of(run.err, ch),
                  "canlib: CAN" + std::to_string(ch) +
                      " (card 16/0): error-active at close (was error-active), tx/rx error "
                      "counters 7/0; during the test: 40 bus errors, 0 arbitration lost, 0 "
                      "error-warning, 0 error-passive, 0 bus-off, 0 restarts, 0 controller "
                      "overruns; error frames seen: 10 stuff, 10 form, 10 bit, 10 CRC");
    EXPECT_EQ(count_of(run.err, "\n"), 3u) << run.err;
}

// Faults the controller knows of and reports, each with its line.
TEST(SimEndToEnd, ControllerFaultsFailTheTestAndShowInTheAccount) {
    const struct {
        const char *intent;
        std::vector<std::string> args, env;
        std::vector<std::string> err; // stderr, every line
    } cases[] = {
        {"a lone sender goes error-passive: 16 ACK errors, its counter stops at 128",
         {"16", "0", "1", "0x1400", "0", "1", "10", "20"},
         {"CANTEST_SIM_FAULTS="},
         {"canlib: VCI_Transmit(0): no acknowledgement: no other channel is started on this bus "
          "at this bit timing; the controller is error-passive, transmit error counter 128; 0 of "
          "10 frames sent",
          "canlib: card 16/0 bus: 0 frames, 0 bits, bus load 0.0% over *",
          "canlib: CAN0 (card 16/0): error-passive at close (was error-active), tx/rx error "
          "counters 128/0; during the test: 16 bus errors, 0 arbitration lost, 1 error-warning, "
          "1 error-passive, 0 bus-off, 0 restarts, 0 controller overruns; error frames seen: 16 "
          "ACK, 2 controller"}},
        // A receive call reports the overruns since the last report: with a
        // stream's longer bursts, the first report can cover more than one.
        {"an overrun loses the 50th frame in each receiving controller",
         short_run,
         {"CANTEST_SIM_FAULTS=overrun=50"},
         {"canlib: VCI_Receive(*): * frames lost in the controller (receive overrun)",
          "canlib: VCI_Receive(*): * frames lost in the controller (receive overrun)",
          "canlib: card 16/0 bus: 400 frames, *",
          "canlib: CAN0 (card 16/0): error-active at close (was error-active), tx/rx error "
          "counters 0/0; during the test: 0 bus errors, 0 arbitration lost, 0 error-warning, 0 "
          "error-passive, 0 bus-off, 0 restarts, 4 controller overruns; error frames seen: 4 "
          "controller",
          "canlib: CAN1 (card 16/0): error-active at close (was error-active), tx/rx error "
          "counters 0/0; during the test: 0 bus errors, 0 arbitration lost, 0 error-warning, 0 "
          "error-passive, 0 bus-off, 0 restarts, 4 controller overruns; error frames seen: 4 "
          "controller"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        std::vector<std::string> env = c.env;
        env.insert(env.end(), {"CANTEST_SIM_STATS=1", "CANTEST_SIM_PACING="});
        ToolRun run = run_tool(cantest_path(), c.args, "", env);
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(sanitizer_report(run.err), "");
        std::vector<std::string> out = split_lines(run.out);
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[out.size() - 2], "error(s) detected, test failed") << run.out;
        std::vector<std::string> err = split_lines(run.err);
        ASSERT_EQ(err.size(), c.err.size()) << run.err;
        for (size_t i = 0; i < err.size(); ++i)
            EXPECT_TRUE(glob_match(err[i], c.err[i])) << err[i] << "\nwant " << c.err[i];
    }
}

// A controller that leaves the bus fails the test: bus-off (buserr=N with N
// up to 7 takes a sender there, see docs/simulated-card.md), restarted or
// not, and a channel that vanishes, back or not. Each case: the exit status,
// the library's lines on stderr (in any order: the receivers' lines come
// from their own threads; "*" for the times) and lines of stdout: the
// outages and the losses. The times an outage lasted are the card's
// settings; a spell gone begins with the traffic here.
TEST(SimEndToEnd, ControllerLeavingTheBusFailsTheTest) {
    const std::vector<std::string> pair_run = {"-e", "16", "0", "3", "0x1600", "0", "0", "329", "3"};
    const std::vector<std::string> three_run = {"-e", "14", "0", "7", "0x1400", "0", "0", "100", "3"};
    auto restarted = [](int ch) {
        return "canlib: VCI_Transmit(" + std::to_string(ch) +
               "): the controller was bus-off from * s to * s after the channel started, tx/rx "
               "error counters 258/0; restarted (CANTEST_SIM_RESTART_MS=100): sending goes on";
    };
    const struct {
        const char *intent;
        std::vector<std::string> args, env;
        std::vector<std::string> err; // every line, any order
        std::vector<std::string> out; // lines among stdout's
        bool ordered = false;         // err in this order: one thread's lines
    } cases[] = {
        // Channel 0's 51st error, on its 153rd frame, takes its counter from
        // 250 to 258: the frame is lost, handed on, and the channel stops.
        // What it had handed on is judged all the same.
        {"bus-off, not restarted",
         pair_run,
         {"CANTEST_SIM_FAULTS=buserr=3"},
         {"canlib: VCI_Transmit(0): the controller went bus-off * s after the channel started, "
          "tx/rx error counters 258/0: 153 of 329 frames sent, the channel sends nothing more; "
          "have the simulated card restart it: CANTEST_SIM_RESTART_MS=100"},
         {"CAN0 TX failed: ID=3d07a0f4", "CAN0: bus-off * s into the traffic, not restarted",
          "CAN1: 152 of 153 frames from CAN0 received, 1 lost to its bus-off (first: frame 153 of "
          "CAN0, *)"}},
        // Every 153rd frame of each channel, six in 987, is lost with a
        // bus-off; one sender at a time, channel 0's batch first.
        {"bus-off, restarted after 100 ms",
         pair_run,
         {"CANTEST_SIM_FAULTS=buserr=3", "CANTEST_SIM_RESTART_MS=100"},
         {restarted(0), restarted(0), restarted(1), restarted(1), restarted(0), restarted(0),
          restarted(1), restarted(1), restarted(0), restarted(0), restarted(1), restarted(1)},
         {"CAN0: bus-off * s into the traffic, restarted after 0.100 s",
          "CAN0: bus-off * s into the traffic, restarted after 0.100 s",
          "CAN0: bus-off * s into the traffic, restarted after 0.100 s",
          "CAN0: bus-off * s into the traffic, restarted after 0.100 s",
          "CAN0: bus-off * s into the traffic, restarted after 0.100 s",
          "CAN0: bus-off * s into the traffic, restarted after 0.100 s",
          "CAN1: bus-off * s into the traffic, restarted after 0.100 s",
          "CAN1: bus-off * s into the traffic, restarted after 0.100 s",
          "CAN1: bus-off * s into the traffic, restarted after 0.100 s",
          "CAN1: bus-off * s into the traffic, restarted after 0.100 s",
          "CAN1: bus-off * s into the traffic, restarted after 0.100 s",
          "CAN1: bus-off * s into the traffic, restarted after 0.100 s",
          "CAN0: 981 of 987 frames from CAN1 received, 6 lost to its bus-off (first: frame 153 of "
          "CAN1, *)",
          "CAN1: 981 of 987 frames from CAN0 received, 6 lost to its bus-off (first: frame 153 of "
          "CAN0, *)"},
         true},
        // Gone at the first transmit call for 2 s: channel 2 misses the
        // first batches of channels 0 and 1, which go on without it, and its
        // own waits until it is back.
        {"a channel gone and back",
         three_run,
         {"CANTEST_SIM_GONE=2@0+2000"},
         {"canlib: VCI_Receive(2): the channel is gone * s after it started: waiting for it to "
          "come back",
          "canlib: VCI_Transmit(2): the channel was gone from * s to * s after it started and is "
          "back: sending goes on",
          "canlib: VCI_Receive(2): the channel is back * s after it started: receiving goes on"},
         {"CAN2: gone 0.000 s into the traffic, back after 2.000 s",
          "CAN2: 200 of 300 frames from CAN0 received, 100 lost (first: frame 1 of CAN0, *)",
          "CAN2: 200 of 300 frames from CAN1 received, 100 lost (first: frame 1 of CAN1, *)"}},
        // Gone for good: its transmit call gives up after 5 s.
        {"a channel gone for good",
         three_run,
         {"CANTEST_SIM_GONE=1@0"},
         {"canlib: VCI_Receive(1): the channel is gone * s after it started: waiting for it to "
          "come back",
          "canlib: VCI_Transmit(1): the channel is gone * s after it started: 0 of 100 frames "
          "sent; the card no longer has it (CANTEST_SIM_GONE)"},
         {"CAN1 TX failed: ID=5bab756e", "CAN1: gone 0.000 s into the traffic, not back",
          "CAN1: no frame received from any sender (100 sent on CAN0)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        std::vector<std::string> env = c.env;
        env.insert(env.end(), {"CANTEST_SIM_STATS=", "CANTEST_SIM_PACING="});
        for (const char *name : {"CANTEST_SIM_FAULTS=", "CANTEST_SIM_RESTART_MS=", "CANTEST_SIM_GONE="})
            if (std::none_of(c.env.begin(), c.env.end(),
                             [&](const std::string &e) { return e.rfind(name, 0) == 0; }))
                env.push_back(name);
        ToolRun run = run_tool(cantest_path(), c.args, "", env);
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(sanitizer_report(run.err), "");
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        std::vector<std::string> out = split_lines(run.out);
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[out.size() - 2], "error(s) detected, test failed") << run.out;
        EXPECT_EQ(out.back(), "VCI_CloseDevice");
        // A pattern given k times fits k lines.
        for (const std::string &want : c.out)
            EXPECT_EQ(std::count_if(out.begin(), out.end(),
                                    [&](const std::string &l) { return glob_match(l, want); }),
                      std::count(c.out.begin(), c.out.end(), want))
                << want << "\n" << run.out;
        // Each line matches the next pattern it fits, in order where the
        // patterns are alike.
        std::vector<std::string> err = split_lines(run.err);
        ASSERT_EQ(err.size(), c.err.size()) << run.err;
        std::vector<bool> used(c.err.size(), false);
        for (const std::string &line : err) {
            bool found = false;
            for (size_t i = 0; i < c.err.size() && !found; ++i)
                if (!used[i] && glob_match(line, c.err[i]))
                    used[i] = found = true;
            EXPECT_TRUE(found) << line << "\n" << run.err;
        }
        // The restarts come one sender at a time, in the order they were sent.
        if (c.ordered) {
            for (size_t i = 0; i < err.size(); ++i)
                EXPECT_TRUE(glob_match(err[i], c.err[i])) << err[i];
        }
    }
}

// A paced run's statistics: the frames sent, exactly the bits those frames
// take on the wire, and a bus load of bits x bit time over the time open.
TEST(SimEndToEnd, BusLoadMatchesFramesAndBits) {
    const struct {
        const char *intent;
        std::vector<std::string> args;
        uint32_t bit_ns;
    } cases[] = {
        {"1 Mbit/s", {"16", "0", "3", "0x1400", "0", "0", "100", "50"}, 1000},
        {"125 kbit/s", {"16", "0", "3", "0x1c03", "0", "0", "100", "10"}, 8000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        ToolRun run =
            run_tool(cantest_path(), c.args, "",
                     {"CANTEST_SIM_STATS=1", "CANTEST_SIM_PACING=", "CANTEST_SIM_FAULTS="});
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(sanitizer_report(run.err), "");
        Transcript t = split_run(run.out, c.args);
        ASSERT_EQ(t.problem, "") << run.out;
        uint64_t per_channel = std::stoull(c.args[6]) * std::stoull(c.args[7]);
        expect_progress_only(t.traffic);
        expect_passed_tail(t, static_cast<int>(per_channel), static_cast<int>(per_channel),
                           per_channel);
        uint64_t bits = 0;
        for (const CanFrame &f : run_frames(2 * per_channel))
            bits += ref_wire_bits(sim_carried(f));
        Stats s = stats_of(run.err);
        ASSERT_TRUE(s.found) << run.err;
        EXPECT_EQ(s.frames, 2 * per_channel);
        EXPECT_EQ(s.bits, bits);
        EXPECT_EQ(s.full_drops, 0u);
        EXPECT_FALSE(s.faults);
        // Printed to 0.1% and 1 ms.
        double load = 100.0 * static_cast<double>(bits) * c.bit_ns / (s.seconds * 1e9);
        EXPECT_NEAR(s.load, load, 0.05 + load * 0.0005 / s.seconds + 1e-9) << run.err;
        EXPECT_EQ(count_of(run.err, "\n"), 3u) << run.err;
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_EQ(health_of(run.err, ch), healthy_line(ch)) << run.err;
    }
}

// Whether a bus load line gives the two channels' figures of the report (to
// 0.01) to 0.1: the tool rounds the exact figure, so a report's figure that
// ends in 5 may be read either way.
bool load_line_matches(const std::string &line, double p0, double p1) {
    for (double d0 : {-0.005, 0.0, 0.005})
        for (double d1 : {-0.005, 0.0, 0.005}) {
            char want[96];
            snprintf(want, sizeof want, "        bus load: CAN0 %.1f%%, CAN1 %.1f%%", p0 + d0,
                     p1 + d1);
            if (line == want)
                return true;
        }
    return false;
}

// Each receiver's bus load (the report's bus_load and the line after the
// rate) counts every frame it took as canbusload counts by default, with the
// most stuff bits the frame can carry: 55 + 10 bits a byte for a standard
// frame, 80 + 10 extended. The frames are the tool's own, drawn again here,
// so the bits are exact: normal frames reach the other receiver only, self-
// test frames both. The load over the traffic is bounded only: unpaced, the
// card spends no time on the wire; paced, the wire carried the card's exact
// bits within the traffic's time, so the load is at most 100% times the
// count's bits over the card's, and a slot holds at most its own time and
// one frame more.
TEST(SimEndToEnd, BusLoadCountsEveryFrameReceivedAsCanbusloadDoes) {
    const struct {
        const char *intent;
        std::vector<std::string> args;
        const char *pacing; // CANTEST_SIM_PACING
        uint32_t bit_ns;
    } cases[] = {
        {"unpaced, normal: each receiver the other's frames",
         {"16", "0", "3", "0x1400", "0", "0", "100", "50"}, "0", 1000},
        {"paced at 1 Mbit/s back to back, self-test: each receiver every frame",
         {"16", "0", "3", "0x1400", "2", "0", "1000", "2"}, "", 1000},
        {"paced at 125 kbit/s, self-test", {"16", "0", "3", "0x1c03", "2", "0", "100", "2"}, "",
         8000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        std::string path = testing::TempDir() + "cantest-bus-load-" + std::to_string(getpid()) + ".json";
        ToolRun run = run_tool(cantest_path(), c.args, "",
                               {"CANTEST_SIM_STATS=1", std::string("CANTEST_SIM_PACING=") + c.pacing,
                                "CANTEST_SIM_FAULTS=", "CANTEST_REPORT=" + path});
        ASSERT_FALSE(run.timed_out);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        bool self_test = c.args[4] == "2";
        uint64_t per_channel = std::stoull(c.args[6]) * std::stoull(c.args[7]);
        uint64_t counted = 0, exact = 0;
        for (const CanFrame &f : run_frames(2 * per_channel)) {
            counted += f.Extended ? 80 + 10 * f.Length : 55 + 10 * f.Length;
            exact += ref_wire_bits(sim_carried(f));
        }
        // Unpaced, the card counts no bits on the wire (nor any time).
        bool paced = *c.pacing != '0';
        if (paced) {
            Stats s = stats_of(run.err);
            ASSERT_TRUE(s.found) << run.err;
            ASSERT_EQ(s.bits, exact);
        }
        std::ifstream in(path);
        nlohmann::json r = nlohmann::json::parse(in);
        std::remove(path.c_str());
        const nlohmann::json &load0 = r["channels"][0]["bus_load"];
        const nlohmann::json &load1 = r["channels"][1]["bus_load"];
        if (self_test) {
            EXPECT_EQ(load0["bits"], counted);
            EXPECT_EQ(load1["bits"], counted);
        } else {
            EXPECT_EQ(load0["bits"].get<uint64_t>() + load1["bits"].get<uint64_t>(), counted);
        }
        double traffic_s = r["traffic"]["ms"].get<double>() / 1000;
        double slot_s = r["series_ms"].get<double>() / 1000;
        std::string line = "        bus load:";
        for (const nlohmann::json *load : {&load0, &load1}) {
            EXPECT_EQ((*load)["data_bits"], 0);
            uint64_t bits = (*load)["bits"];
            double percent = (*load)["percent"];
            // Over the traffic's time (to the us), to 0.01%.
            double want = 100.0 * bits * c.bit_ns / 1e9 / traffic_s;
            EXPECT_NEAR(percent, want, 0.005 + want * 0.0005e-3 / traffic_s + 1e-9);
            // The slots add up to the bits, each to 0.01% of its slot.
            const nlohmann::json &series = (*load)["series"];
            EXPECT_EQ(series.size(), r["channels"][0]["series"].size());
            // The last slot over the part of it the traffic lasted.
            double sum = 0;
            for (size_t k = 0; k < series.size(); ++k) {
                double v = series[k];
                double width = k + 1 < series.size() ? slot_s : traffic_s - k * slot_s;
                sum += v / 100 * width * 1e9 / c.bit_ns;
                if (paced) {
                    EXPECT_LE(v, (100.0 * bits / exact) * (width + 160e-6 * c.bit_ns / 1000) /
                                         width + 0.01);
                }
            }
            // Each slot to 0.01%; the last one's width here from the traffic's
            // time to the us.
            double last = traffic_s - (series.size() - 1) * slot_s;
            EXPECT_NEAR(sum, static_cast<double>(bits),
                        series.size() * 0.005e-2 * slot_s * 1e9 / c.bit_ns +
                            bits * 0.5e-6 / last + 1e-6);
            if (paced) {
                EXPECT_LE(percent, 100.0 * bits / exact + 0.01);
            }
            char one[32];
            snprintf(one, sizeof one, " CAN%d %.1f%%", load == &load0 ? 0 : 1, percent);
            line += std::string(load == &load0 ? "" : ",") + one;
        }
        // The line gives the same figures to 0.1%; one that rounds the other
        // way on the report's 0.01 is one of two texts.
        std::vector<std::string> lines = split_lines(run.out);
        auto at = std::find_if(lines.begin(), lines.end(), [](const std::string &l) {
            return l.rfind("        bus load:", 0) == 0;
        });
        ASSERT_NE(at, lines.end()) << run.out;
        EXPECT_TRUE(at[-1].rfind("        performance: ", 0) == 0 || at[-1].rfind(" *****", 0) == 0)
            << run.out;
        EXPECT_EQ(at[1], "VCI_CloseDevice");
        EXPECT_TRUE(load_line_matches(*at, load0["percent"], load1["percent"])) << *at << " / " << line;
    }
}

// One paced batch larger than a receive buffer (140,000 frames, some 14 s
// of wire time a channel): the frames enter the receivers' buffers as they
// arrive, so a healthy run passes, exactly as any other.
TEST(SimEndToEnd, BatchLargerThanTheReceiveBufferPasses) {
    const std::vector<std::string> args = {"16", "0", "3", "0x1400", "0", "0", "140000", "1"};
    ToolRun run = run_tool(cantest_path(), args, "",
                           {"CANTEST_SIM_STATS=1",
                            "CANTEST_SIM_PACING=", "CANTEST_SIM_FAULTS=", "CANTEST_SIM_WIRING="},
                           100);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(sanitizer_report(run.err), "");
    Transcript t = split_run(run.out, args);
    ASSERT_EQ(t.problem, "") << run.out;
    expect_progress_only(t.traffic);
    expect_passed_tail(t, 140000, 140000, 140000);
    Stats s = stats_of(run.err);
    ASSERT_TRUE(s.found) << run.err;
    EXPECT_EQ(s.frames, 280000u);
    EXPECT_EQ(s.full_drops, 0u);
    EXPECT_EQ(count_of(run.err, "\n"), 3u) << run.err;
}

} // namespace

// The verdict's lines of a run: those after the receivers' termination lines,
// up to the close.
std::vector<std::string> verdict_lines(const std::string &out) {
    std::vector<std::string> lines = split_lines(out), v;
    size_t k = lines.size();
    while (k > 0 && lines[k - 1].find("RX thread terminated") == std::string::npos)
        --k;
    for (; k < lines.size() && lines[k] != "VCI_CloseDevice"; ++k)
        v.push_back(lines[k]);
    return v;
}

// Faults that a receiver's total could not see (the counts land on a whole
// multiple of what one channel sent), each caught by matching every frame to
// its send, with the line that says which receiver, which sender and what.
TEST(SimEndToEnd, FaultsEveryFrameIsMatchedToCatch) {
    const struct {
        const char *intent, *faults;
        std::vector<std::string> args;
        std::vector<std::string> lines; // the verdict, after the termination lines
    } cases[] = {
        {"every frame lost: two deaf receivers",
         "drop=1",
         {"16", "0", "3", "0x1400", "0", "0", "100", "5"},
         {"CAN0: no frame received from any sender (500 sent on CAN1)",
          "CAN1: no frame received from any sender (500 sent on CAN0)",
          "error(s) detected, test failed"}},
        {"every frame lost on four channels",
         "drop=1",
         {"14", "0", "15", "0x1400", "0", "0", "100", "2"},
         {"CAN0: no frame received from any sender (200 sent on CAN1, 200 sent on CAN2, 200 sent "
          "on CAN3)",
          "CAN1: no frame received from any sender (200 sent on CAN0, 200 sent on CAN2, 200 sent "
          "on CAN3)",
          "CAN2: no frame received from any sender (200 sent on CAN0, 200 sent on CAN1, 200 sent "
          "on CAN3)",
          "CAN3: no frame received from any sender (200 sent on CAN0, 200 sent on CAN1, 200 sent "
          "on CAN2)",
          "error(s) detected, test failed"}},
        {"half of all frames lost with the self-test type",
         "drop=2",
         {"16", "0", "3", "0x1400", "2", "0", "100", "5"},
         {"CAN0: 250 of 500 frames from CAN0 received, 250 lost (first: frame 2 of CAN0, "
          "ID=0x89512a2, 089512A2#ABF2FB)",
          "CAN0: 250 of 500 frames from CAN1 received, 250 lost (first: frame 2 of CAN1, "
          "ID=0x28c518a, 028C518A#EB61)",
          "CAN1: 250 of 500 frames from CAN0 received, 250 lost (first: frame 2 of CAN0, "
          "ID=0x89512a2, 089512A2#ABF2FB)",
          "CAN1: 250 of 500 frames from CAN1 received, 250 lost (first: frame 2 of CAN1, "
          "ID=0x28c518a, 028C518A#EB61)",
          "error(s) detected, test failed"}},
        {"every frame twice",
         "dup=1",
         {"16", "0", "3", "0x1400", "0", "0", "100", "5"},
         {"CAN0: 500 frames from CAN1 duplicated (first: frame 1 of CAN1, ID=0x1bab756e, "
          "1BAB756E#A74F76EA7E64)",
          "CAN1: 500 frames from CAN0 duplicated (first: frame 1 of CAN0, ID=0x1f7feffd, "
          "1F7FEFFD#C6697351FF4AEC29)",
          "error(s) detected, test failed"}},
        {"losses hidden by as many duplicates",
         "drop=100,dup=99",
         {"16", "0", "3", "0x1400", "0", "0", "100", "5"},
         {"CAN0: 495 of 500 frames from CAN1 received, 5 lost (first: frame 100 of CAN1, "
          "ID=0x188710e2, 188710E2#E2)",
          "CAN0: 5 frames from CAN1 duplicated (first: frame 99 of CAN1, ID=0xea5d4ba, "
          "0EA5D4BA#554235AB33)",
          "CAN1: 495 of 500 frames from CAN0 received, 5 lost (first: frame 100 of CAN0, "
          "ID=0x185, 185#4BCE)",
          "CAN1: 5 frames from CAN0 duplicated (first: frame 99 of CAN0, ID=0x1bab756e, "
          "1BAB756E#7165A63EAB49)",
          "error(s) detected, test failed"}},
        // Every other one falls on a batch's last frame, which has no later
        // frame in its call to swap with: 5 swaps in 500 frames.
        {"two neighbouring frames swapped, one in 50",
         "reorder=50",
         {"16", "0", "3", "0x1400", "0", "0", "100", "5"},
         {"CAN0: 5 frames from CAN1 out of order (first: frame 50 of CAN1, ID=0x7f, 07F#7F)",
          "CAN1: 5 frames from CAN0 out of order (first: frame 50 of CAN0, ID=0x95d2ba5, "
          "095D2BA5#B920BA86)",
          "error(s) detected, test failed"}},
        {"a deaf receiver whose controller still acknowledges",
         "deaf=1",
         {"16", "0", "3", "0x1400", "0", "0", "100", "5"},
         {"CAN1: no frame received from any sender (500 sent on CAN0)",
          "CAN1: 0 of 500 frames from CAN0 received, 500 lost (first: frame 1 of CAN0, "
          "ID=0x1f7feffd, 1F7FEFFD#C6697351FF4AEC29)",
          "error(s) detected, test failed"}},
        {"a deaf self-test receiver",
         "deaf=0",
         {"16", "0", "3", "0x1400", "2", "0", "100", "5"},
         {"CAN0: no frame received from any sender (500 sent on CAN0, 500 sent on CAN1)",
          "CAN0: none of its own 500 self-test frames came back",
          "CAN0: 0 of 500 frames from CAN1 received, 500 lost (first: frame 1 of CAN1, "
          "ID=0x1bab756e, 1BAB756E#A74F76EA7E64)",
          "error(s) detected, test failed"}},
        {"no channel of the card chosen",
         "",
         {"16", "0", "16", "0x1400", "2", "0", "10", "10"},
         {"nothing tested: the channel mask chooses none of channels 0 to 3",
          "error(s) detected, test failed"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        ToolRun run =
            run_tool(cantest_path(), c.args, "",
                     {"CANTEST_SIM_FAULTS=" + std::string(c.faults),
                      "CANTEST_SIM_STATS=", "CANTEST_SIM_PACING=", "CANTEST_EXIT_STATUS=verdict"});
        EXPECT_EQ(sanitizer_report(run.err), "");
        EXPECT_EQ(run.status, std::string(c.faults).empty() ? 2 : 1);
        std::vector<std::string> got = verdict_lines(run.out);
        if (std::string(c.faults).empty()) { // no receiver: the lines after the second prompt
            std::vector<std::string> lines = split_lines(run.out);
            got.assign(lines.end() - 3, lines.end() - 1);
        }
        EXPECT_EQ(got, c.lines) << run.out;
    }
}

// A four-channel card wired in pairs passes as one bus does (the tool learns
// the wiring from what it hears), and fails with a deaf channel; stated
// wiring that the card does not have fails too.
TEST(SimEndToEnd, PairsPassUnlessAChannelIsDeafOrTheStatedWiringIsWrong) {
    const std::vector<std::string> args = {"14", "0", "15", "0x1400", "0", "0", "100", "5"};
    const struct {
        const char *intent;
        std::vector<std::string> env;
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        {"pairs", {"CANTEST_SIM_WIRING=0+1,2+3"}, 0, {}},
        {"pairs with CAN3 deaf",
         {"CANTEST_SIM_WIRING=0+1,2+3", "CANTEST_SIM_FAULTS=deaf=3"},
         1,
         {"CAN3: no frame received from any sender (500 sent on CAN2)",
          "CAN3: 0 of 500 frames from CAN2 received, 500 lost (first: frame 1 of CAN2, "
          "ID=0x1e27c4f8, 1E27C4F8#8D622BA39F)",
          "error(s) detected, test failed"}},
        {"pairs with the same wiring stated",
         {"CANTEST_SIM_WIRING=0+1,2+3", "CANTEST_WIRING=0+1,2+3"},
         0,
         {}},
        {"pairs stated as one bus: each receiver misses the other pair",
         {"CANTEST_SIM_WIRING=0+1,2+3", "CANTEST_WIRING=0+1+2+3"},
         1,
         {"CAN0: 0 of 500 frames from CAN2 received, 500 lost (first: frame 1 of CAN2, "
          "ID=0x1e27c4f8, 1E27C4F8#8D622BA39F)",
          "CAN0: 0 of 500 frames from CAN3 received, 500 lost (first: frame 1 of CAN3, ID=0x2b2, "
          "2B2#F891DB)",
          "CAN1: 0 of 500 frames from CAN2 received, 500 lost (first: frame 1 of CAN2, "
          "ID=0x1e27c4f8, 1E27C4F8#8D622BA39F)",
          "CAN1: 0 of 500 frames from CAN3 received, 500 lost (first: frame 1 of CAN3, ID=0x2b2, "
          "2B2#F891DB)",
          "CAN2: 0 of 500 frames from CAN0 received, 500 lost (first: frame 1 of CAN0, "
          "ID=0x1f7feffd, 1F7FEFFD#C6697351FF4AEC29)",
          "CAN2: 0 of 500 frames from CAN1 received, 500 lost (first: frame 1 of CAN1, "
          "ID=0x1bab756e, 1BAB756E#A74F76EA7E64)",
          "CAN3: 0 of 500 frames from CAN0 received, 500 lost (first: frame 1 of CAN0, "
          "ID=0x1f7feffd, 1F7FEFFD#C6697351FF4AEC29)",
          "CAN3: 0 of 500 frames from CAN1 received, 500 lost (first: frame 1 of CAN1, "
          "ID=0x1bab756e, 1BAB756E#A74F76EA7E64)",
          "error(s) detected, test failed"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        std::vector<std::string> env = {
            "CANTEST_SIM_FAULTS=", "CANTEST_SIM_STATS=", "CANTEST_SIM_PACING=", "CANTEST_WIRING=",
            "CANTEST_EXIT_STATUS=verdict"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        ToolRun run = run_tool(cantest_path(), args, "", env);
        EXPECT_EQ(sanitizer_report(run.err), "");
        EXPECT_EQ(run.status, c.status) << run.out;
        std::vector<std::string> got = verdict_lines(run.out);
        if (c.lines.empty()) {
            // The seconds are the clock's, whatever a loaded machine makes of them.
            ASSERT_GE(got.size(), 2u) << run.out;
            EXPECT_EQ(got[0], "");
            EXPECT_TRUE(entry_matches(got[1], transferred_entry(500))) << got[1];
            // The rate when a second passed, and every receiver's bus load.
            ASSERT_GE(got.size(), 3u) << run.out;
            EXPECT_LE(got.size(), 4u) << run.out;
            if (got.size() == 4) {
                EXPECT_TRUE(
                    entry_matches(got[2], "re:        performance: [0-9]+ frames/channel/second"))
                    << got[2];
            }
            EXPECT_TRUE(entry_matches(got.back(), bus_load_entry(0xF))) << got.back();
        } else {
            EXPECT_EQ(got, c.lines) << run.out;
        }
    }
}
