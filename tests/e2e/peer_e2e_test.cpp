// The far-side modes end to end: the real binary as canfdtest's host against
// the simulated card's echoing device under test (CANTEST_SIM_PEER=echo@1),
// as the device under test against its generator (gen@1), a far side that
// never answers (silent@1), and the faults of the echo path, each named with
// its frame, what was sent and what came back.
#include "e2e_common.h"
#include "run_tool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

using json = nlohmann::json;

// The settings cleared first, so the given ones come after and win.
ToolRun run_peer(const std::vector<std::string> &args, const std::vector<std::string> &given) {
    // CANTEST_EXIT_STATUS=verdict gives the status checks below their meaning: 0 for a passed run,
    // 1 for a failed one, 2 for one that never started. Without it the tool exits with 0 whatever
    // happened, and a failing run would look like a passing one.
    std::vector<std::string> env = {
        "CANTEST_SIM_FAULTS=", "CANTEST_SIM_STATS=", "CANTEST_SIM_PACING=", "CANTEST_SIM_PEER=",
        "CANTEST_WIRING=",     "CANTEST_REPORT=",    "CANTEST_FD=",         "CANTEST_PEER=",
        "CANTEST_EXIT_STATUS=verdict"};
    env.insert(env.end(), given.begin(), given.end());
    // The last argument is the time limit in seconds. The two checks after it are EXPECTs, so a
    // run that hung or upset a sanitizer still comes back to the caller, whose own checks then
    // show its output.
    ToolRun run = run_tool(cantest_path(), args, "", env, 100);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(sanitizer_report(run.err), "");
    return run;
}

// One pattern serves classic and FD runs: the receive call is named VCI_Receive in the first and
// VCI_ReceiveFD in the second.
const std::string PROBE = "re:VCI_Receive(FD)? returned: time ~= [0-4] seconds";
// Each figure needs exactly three decimals, that is, ms to the microsecond; the values themselves
// vary with the machine, so only their form is checked.
const std::string ROUND_TRIP = "re:        round trip: min [0-9]+\\.[0-9]{3} ms, median "
                               "[0-9]+\\.[0-9]{3} ms, p99 [0-9]+\\.[0-9]{3} ms, max "
                               "[0-9]+\\.[0-9]{3} ms";

// The lines of a host run on channel 0 up to the prompt.
std::vector<std::string> host_head(const std::string &echo, const std::string &mode,
                                   const std::string &init, const std::string &prompt) {
    // One channel is chosen, so only channel 0 is initialised and started, followed by the three
    // timed receive probes. The mode line must stay second: the FD rows insert their own line
    // between it and the echo of the parameters.
    return {echo,
            mode,
            "VCI_OpenDevice succeeded",
            init + "(0) succeeded",
            "VCI_StartCAN(0) succeeded",
            PROBE,
            PROBE,
            PROBE,
            prompt};
}

// The lines after the receiver's termination line.
std::vector<std::string> after_termination(const ToolRun &run) {
    std::vector<std::string> lines = split_lines(run.out);
    auto end = std::find(lines.begin(), lines.end(), "TX stopped, <ENTER> to terminate RX-threads...");
    if (end == lines.end() || end + 2 > lines.end())
        return {};
    return std::vector<std::string>(end + 2, lines.end());
}

// A failed run's verdict: after the termination lines, the lines want (as
// match_transcript reads them), the failed verdict and the close; status 1.
void expect_failed_verdict(const ToolRun &run, std::vector<std::string> want) {
    want.push_back("error(s) detected, test failed");
    want.push_back("VCI_CloseDevice");
    EXPECT_EQ(match_transcript(after_termination(run), want), "") << run.out;
    EXPECT_EQ(run.status, 1);
}

struct HostCase {
    const char *intent;
    const char *peer;     // CANTEST_PEER
    const char *fd;       // CANTEST_FD, "" for none
    const char *tx_type;  // TxType
    const char *mode;     // the line after the echo
    const char *received; // frames the receiver verifies: echoes, and own frames under self-test
};

// Each row sends 50*20 = 1000 pings and expects one echo for each, so 1000 verified frames. With
// TxType 2 the 1000 pings come back to their sender as well, which makes 2000. A change to the
// frame numbers in the test below must be carried into these counts.
const HostCase host_cases[] = {
    {"canfdtest's defaults: ID 0x77, echo 0x78, 8 bytes", "canfdtest", "", "0",
     "peer: canfdtest, ping=0x077, pong=0x078, len=8, ext=0", "1000"},
    {"IDs and length of one's own", "canfdtest,ping=0x100,pong=0x101,len=3", "", "0",
     "peer: canfdtest, ping=0x100, pong=0x101, len=3, ext=0", "1000"},
    {"29-bit IDs", "canfdtest,ext=1,ping=0x1abcdef0,pong=0x1abcdef1", "", "0",
     "peer: canfdtest, ping=0x1abcdef0, pong=0x1abcdef1, len=8, ext=1", "1000"},
    {"self-test: the pings come back too, with their time on the wire", "canfdtest", "", "2",
     "peer: canfdtest, ping=0x077, pong=0x078, len=8, ext=0", "2000"},
    {"FD frames of 64 bytes with bit rate switching", "canfdtest,len=64", "dbitrate=2000000", "0",
     "peer: canfdtest, ping=0x077, pong=0x078, len=64, ext=0", "1000"},
};

TEST(PeerHost, PassesAgainstAnEchoingDeviceUnderTest) {
    for (const HostCase &c : host_cases) {
        SCOPED_TRACE(c.intent);
        std::vector<std::string> env = {std::string("CANTEST_PEER=") + c.peer,
                                        "CANTEST_SIM_PEER=echo@1"};
        if (*c.fd)
            env.push_back(std::string("CANTEST_FD=") + c.fd);
        ToolRun run = run_peer({"16", "0", "1", "0x1400", c.tx_type, "0", "50", "20"}, env);
        std::vector<std::string> want = host_head(
            std::string("DevType=16, DevIdx=0, ChMask=0x1, Baud=0x1400, TxType=") + c.tx_type +
                ", TxSleep=0, TxFrames=0x00000032(50), TxCount=0x00000014(20)",
            c.mode, *c.fd ? "VCI_InitCANFD" : "VCI_InitCAN",
            "<ENTER> to start TX: 50*20 frames/channel, baud: t0=0x00, t1=0x14...");
        if (*c.fd)
            want.insert(want.begin() + 1,
                        "CAN FD: dbitrate=2000000, dsample=0.75, brs=1, mix=0");
        for (const std::string &line :
             {std::string(PROGRESS), std::string("TX stopped, <ENTER> to terminate RX-threads..."),
              std::string("CAN0 RX thread terminated, ") + c.received +
                  " frames received & verified: no error",
              std::string(""),
              std::string("re: \\*{5} 1000 frames/channel transferred, [0-9]+ seconds elapsed "
                          "\\*{5}"),
              std::string("opt:        performance: [0-9]+ frames/channel/second"),
              bus_load_entry(1), ROUND_TRIP,
              std::string("VCI_CloseDevice")})
            want.push_back(line);
        EXPECT_EQ(match_transcript(split_lines(run.out), want), "") << run.out;
        EXPECT_EQ(run.status, 0) << run.err;
    }
}

// Faults on the echo path, from the card's "one in N" counters (unpaced, so
// the same frames each run): every one named, the run going on after it.
TEST(PeerHost, EveryEchoFaultIsNamedWithWhatWasSentAndWhatCameBack) {
    const struct {
        const char *intent;
        const char *faults;
        std::vector<std::string> lines; // after the termination line
        const char *peer = "canfdtest";
        const char *sim_peer = "echo@1";
    } cases[] = {
        {"an echo lost", "drop=97",
         {"CAN0: 990 of 1000 echoes received, 10 lost (first: frame 97: sent "
          "077#6061626364656667, no echo came back)"}},
        {"an echo twice", "dup=89",
         {"CAN0: 11 echoes duplicated (first: frame 89: sent 077#58595A5B5C5D5E5F, came back "
          "078#595A5B5C5D5E5F60 twice)"}},
        {"two echoes swapped", "reorder=83",
         {"CAN0: 12 echoes out of order (first: frame 83: sent 077#5253545556575859, came back "
          "078#535455565758595A after a later frame's echo)"}},
        {"an echo with a bit flipped", "corrupt=101",
         {"CAN0: 9 echoes wrong (first: frame 101: sent 077#6465666768696A6B, came back "
          "078#64666768696A6B6C)"}},
        {"a device under test that answers with another ID", "",
         {"CAN0: 1000 echoes wrong (first: frame 1: sent 077#0001020304050607, came back "
          "078#0102030405060708)"},
         "canfdtest,pong=0x79"},
        {"another node's frames on the bus, the echoes all right", "",
         {"CAN0: 11 foreign frames received, neither a ping nor an echo of this run (first: "
          "078#5AFD2C17AEA1601B)"},
         "canfdtest", "echo@1,foreign=90"},
        {"two-byte echoes whose bytes no longer agree, placed where they were due", "corrupt=40",
         {"CAN0: 25 echoes wrong (first: frame 40: sent 077#2728, came back 078#2929 where its "
          "echo was due)"},
         "canfdtest,len=2"},
        // The card's account (CANTEST_SIM_STATS=1): 142 lost, 78 duplicated
        // (9 of them with a copy corrupted), 54 swapped, 55 corrupted; a
        // corrupted echo is wrong, not also lost, and a corrupted copy of a
        // repeated echo still a repeat.
        {"faults of every kind at once, each counted as the card made it",
         "drop=7,dup=11,reorder=13,corrupt=17",
         {"CAN0: 55 echoes wrong (first: frame 18: sent 077#1112131415161718, came back "
          "078#1313141516171819)",
          "CAN0: 858 of 1000 echoes received, 142 lost (first: frame 7: sent "
          "077#060708090A0B0C0D, no echo came back)",
          "CAN0: 78 echoes duplicated (first: frame 12: sent 077#0B0C0D0E0F101112, came back "
          "078#0C0D0E0F10111213 twice)",
          "CAN0: 54 echoes out of order (first: frame 15: sent 077#0E0F101112131415, came back "
          "078#0F10111213141516 after a later frame's echo)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        ToolRun run = run_peer({"16", "0", "1", "0x1400", "0", "0", "50", "20"},
                               {std::string("CANTEST_PEER=") + c.peer,
                                std::string("CANTEST_SIM_PEER=") + c.sim_peer, "CANTEST_SIM_PACING=0",
                                std::string("CANTEST_SIM_FAULTS=") + c.faults});
        expect_failed_verdict(run, c.lines);
    }
}

// A device under test whose canfdtest is not running still acknowledges the
// frames: one line says what to run there, the cycles end, the run fails.
TEST(PeerHost, AFarSideThatNeverAnswersGivesOneLine) {
    ToolRun run = run_peer({"16", "0", "1", "0x1400", "0", "0", "50", "20"},
                           {"CANTEST_PEER=canfdtest", "CANTEST_SIM_PEER=silent@1"});
    std::vector<std::string> want =
        host_head("DevType=16, DevIdx=0, ChMask=0x1, Baud=0x1400, TxType=0, TxSleep=0, "
                  "TxFrames=0x00000032(50), TxCount=0x00000014(20)",
                  "peer: canfdtest, ping=0x077, pong=0x078, len=8, ext=0", "VCI_InitCAN",
                  "<ENTER> to start TX: 50*20 frames/channel, baud: t0=0x00, t1=0x14...");
    for (const char *line :
         {"CAN0: no echo from the far side: run \"canfdtest <interface>\" on the device under test",
          "TX stopped, <ENTER> to terminate RX-threads...",
          "CAN0 RX thread terminated, 0 frames received & verified: error(s) detected",
          "error(s) detected, test failed", "VCI_CloseDevice"})
        want.push_back(line);
    EXPECT_EQ(match_transcript(split_lines(run.out), want), "") << run.out;
    EXPECT_EQ(run.status, 1);
}

// The simulated far side's items, as every name=value setting: one given
// twice is refused (the second would silently win), and the card does not open.
TEST(PeerHost, ASimulatedFarSideItemGivenTwiceIsRefused) {
    ToolRun run = run_peer({"16", "0", "1", "0x1400", "0", "0", "50", "2"},
                           {"CANTEST_PEER=canfdtest", "CANTEST_SIM_PEER=echo@1,delay=5,delay=6"});
    EXPECT_EQ(run.err, "canlib: VCI_OpenDevice: CANTEST_SIM_PEER=\"echo@1,delay=5,delay=6\": delay "
                       "is given twice\n");
    EXPECT_NE(run.out.find("VCI_OpenDevice failed"), std::string::npos) << run.out;
    EXPECT_EQ(run.status, 2);
}

// Two hosts on the far side's bus would each hear the other's pings and
// both channels' echoes: the second is refused at its bring-up (status 2).
TEST(PeerHost, ASecondChannelOnTheFarSidesBusIsRefused) {
    ToolRun run = run_peer({"14", "0", "5", "0x1400", "0", "0", "50", "2"},
                           {"CANTEST_PEER=canfdtest", "CANTEST_SIM_PEER=echo@1"});
    EXPECT_EQ(run.err, "canlib: VCI_InitCAN(2): channel 2 shares the simulated far side's bus "
                       "with channel 0: a far side answers one channel; give each its own bus "
                       "(CANTEST_SIM_WIRING)\n");
    std::vector<std::string> out = split_lines(run.out);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], "VCI_InitCAN(2) failed") << run.out;
    EXPECT_EQ(run.status, 2);
}

// A host on the simulated far side's own channel cannot work: it is refused
// at its bring-up (the run could not run: status 2), in every mode.
TEST(PeerHost, TheFarSidesOwnChannelIsRefused) {
    for (const char *mode : {"CANTEST_PEER=canfdtest", "CANTEST_PEER="}) {
        SCOPED_TRACE(mode);
        ToolRun run = run_peer({"16", "0", "3", "0x1400", "0", "0", "50", "2"},
                               {mode, "CANTEST_SIM_PEER=echo@1"});
        std::vector<std::string> out = split_lines(run.out);
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[out.size() - 2], "VCI_InitCAN(1) failed") << run.out;
        EXPECT_EQ(out.back(), "VCI_CloseDevice");
        EXPECT_EQ(run.err, "canlib: VCI_InitCAN(1): channel 1 is the simulated far side's "
                           "(CANTEST_SIM_PEER): test it from the card's other channels\n");
        EXPECT_EQ(run.status, 2);
    }
}

// The report's peer object of a lossy run: the counts the lines give, the
// round trip with its histogram.
TEST(PeerHost, ReportCarriesThePeerObject) {
    // The process ID in the name keeps test processes running at the same time from sharing one
    // report.
    std::string path = testing::TempDir() + "cantest-peer-e2e-" + std::to_string(getpid()) + ".json";
    // Baud 0x1400 is 1 Mbit/s, so a bit takes 1 microsecond. A 4-byte standard frame has at least
    // 47 + 32 = 79 bits, and a ping with its echo 158, which is the 0.158 ms floor checked at the
    // end.
    ToolRun run = run_peer({"16", "0", "1", "0x1400", "0", "0", "50", "20"},
                           {"CANTEST_PEER=canfdtest,len=4", "CANTEST_SIM_PEER=echo@1",
                            "CANTEST_SIM_FAULTS=drop=97", "CANTEST_REPORT=" + path});
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // Removed before parsing, so that neither a parse error nor a failed check below leaves the
    // file behind.
    unlink(path.c_str());
    json r = json::parse(text.str());
    const json &p = r["peer"];
    EXPECT_EQ(p["mode"], "canfdtest");
    EXPECT_EQ(p["ping"], 0x77);
    EXPECT_EQ(p["pong"], 0x78);
    EXPECT_EQ(p["length"], 4);
    EXPECT_EQ(p["extended"], false);
    // With drop=97 the echoes 97, 194 and so on up to 970 are lost: 10 of 1000, which leaves 990
    // echoed and 10 faults.
    EXPECT_EQ(p["sent"], 1000);
    EXPECT_EQ(p["echoed"], 990);
    EXPECT_EQ(p["faults"], 10);
    const json &ch = p["channels"][0];
    EXPECT_EQ(ch["lost"], 10);
    EXPECT_EQ(ch["duplicated"], 0);
    EXPECT_EQ(ch["wrong"], 0);
    const json &rt = p["round_trip_ms"];
    // The lines below index into this object, so the test stops here if the report gives no round
    // trip.
    ASSERT_TRUE(rt.is_object()) << p;
    EXPECT_LE(rt["min"].get<double>(), rt["median"].get<double>());
    EXPECT_LE(rt["median"].get<double>(), rt["p99"].get<double>());
    // Unlike the two comparisons above, this one has a margin: p99 may read up to 4 percent above
    // the maximum, so with a maximum of 0.500 a p99 of 0.520 still passes.
    EXPECT_LE(rt["p99"].get<double>(), rt["max"].get<double>() * 1.04);
    uint64_t in_histogram = 0;
    // The second element of a bucket is its count. Only pings whose echo came back have a round
    // trip, so the counts add up to 990 and not to the 1000 sent.
    for (const json &bucket : rt["histogram"])
        in_histogram += bucket[1].get<uint64_t>();
    EXPECT_EQ(in_histogram, 990u);
    // A ping's echo never comes back before the ping and the echo have
    // crossed the wire: two frames of 4 bytes, 79 bits each at least.
    EXPECT_GE(rt["min"].get<double>(), 0.158);
}

// The tool as the device under test, against the card's canfdtest -g.
TEST(PeerEcho, EchoesForTheHostAndJudgesThePattern) {
    const struct {
        const char *intent;
        const char *peer;
        const char *sim_peer;
        const char *line; // after the termination line
        int status;
        const char *far_side; // the generator's line on stderr, "" for none
    } cases[] = {
        {"every frame of canfdtest -g echoed", "echo", "gen@1,count=1000",
         "CAN0: 1000 frames echoed, none broke the pattern", 0,
         "canlib: simulated far side (gen@1): 1000 frames sent, 1000 echoes back, 0 wrong"},
        {"frames of another ID break the pattern", "echo,ping=0x100", "gen@1,count=300",
         "CAN0: 300 frames echoed, 300 broke the pattern (first: frame 1, 077#0001020304050607)",
         1, "canlib: simulated far side (gen@1): 300 frames sent, 300 echoes back, 0 wrong"},
        {"nothing to echo", "echo", "silent@1",
         "CAN0: nothing echoed: no frame received; run \"canfdtest -g <interface>\" on the host",
         1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        ToolRun run = run_peer({"16", "0", "1", "0x1400", "0", "0", "0", "0"},
                               {std::string("CANTEST_PEER=") + c.peer,
                                std::string("CANTEST_SIM_PEER=") + c.sim_peer});
        std::vector<std::string> lines = split_lines(run.out);
        auto end = std::find(lines.begin(), lines.end(), "TX stopped, <ENTER> to terminate RX-threads...");
        ASSERT_NE(end, lines.end()) << run.out;
        ASSERT_LT(end + 2, lines.end()) << run.out;
        EXPECT_EQ(*(end + 2), c.line) << run.out;
        EXPECT_EQ(run.status, c.status) << run.out;
        if (c.status == 0) {
            // The summary counts the frames echoed after the first ENTER: the
            // probe's receive calls before it took some of them.
            EXPECT_EQ(match_transcript(std::vector<std::string>(end + 3, lines.end()),
                                       {"", "re: \\*{5} [0-9]+ frames/channel transferred, [0-9]+ "
                                            "seconds elapsed \\*{5}",
                                        "opt:        performance: [0-9]+ frames/channel/second",
                                        bus_load_entry(1), "VCI_CloseDevice"}),
                      "")
                << run.out;
            std::smatch m;
            ASSERT_LT(end + 4, lines.end()) << run.out;
            ASSERT_TRUE(std::regex_search(*(end + 4), m, std::regex("\\*{5} ([0-9]+) frames")));
            EXPECT_LE(std::stoull(m[1]), std::stoull(std::string(c.line).substr(6)));
        }
        if (*c.far_side) {
            EXPECT_NE(run.err.find(std::string(c.far_side) + "\n"), std::string::npos) << run.err;
        }
    }
}

// The card's account on stderr (CANTEST_SIM_STATS=1): what it injected.
struct CardAccount {
    uint64_t corrupted = 0, lost = 0, duplicated = 0, swapped = 0;
    uint64_t gen_sent = 0; // the simulated canfdtest -g's frames, 0 without one
};

CardAccount card_account(const std::string &err) {
    CardAccount a;
    std::smatch m;
    if (std::regex_search(err, m, std::regex("injected: ([0-9]+) corrupted \\(([0-9]+) of them "
                                             "received\\), ([0-9]+) lost, .*, ([0-9]+) "
                                             "duplicated")))
        a = {std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4]), 0, 0};
    if (std::regex_search(err, m, std::regex("([0-9]+) swapped out of order")))
        a.swapped = std::stoull(m[1]);
    if (std::regex_search(err, m, std::regex("\\(gen@1\\): ([0-9]+) frames sent")))
        a.gen_sent = std::stoull(m[1]);
    return a;
}

// With a far side the card tells each stream's faults apart, a line per
// receiver and sender, counted by hand here.
TEST(PeerHost, TheCardsAccountOfEachStream) {
    const struct {
        const char *intent;
        const char *tx_type, *frames, *faults;
        std::vector<std::string> lines;
    } cases[] = {
        // Six echoes, each stored once; the dup counter runs over the frames
        // stored, so frames 3 and 6 go in twice; the corrupt counter over
        // the copies (1 2 3 3 4 5 6 6), so frame 2, the second copy of 3,
        // frame 5 and the second copy of 6 are corrupted, their bits in turn
        // a data bit, a Length bit (7 to 6), an ID bit, a data bit.
        {"echoes repeated and corrupted", "0", "6", "corrupt=2,dup=3",
         {"canlib: card 16/0 CAN0 from CAN1: 6 arrived; injected: 0 lost, 2 duplicated (2 with "
          "a copy corrupted), 0 swapped out of order (0 with a copy corrupted), 4 corrupted (4 "
          "of them received, 2 in a data bit, 0 left with no data)"}},
        // Self-test: the three pings come back first, then their echoes; the
        // third copy, ping 3, takes a data bit, the sixth, echo 3, a Length
        // bit. A corrupt fault alone acts on the card's fastest path.
        {"own pings and echoes corrupted", "2", "3", "corrupt=3",
         {"canlib: card 16/0 CAN0 from CAN0: 3 arrived; injected: 0 lost, 0 duplicated (0 with "
          "a copy corrupted), 0 swapped out of order (0 with a copy corrupted), 1 corrupted (1 "
          "of them received, 1 in a data bit, 0 left with no data)",
          "canlib: card 16/0 CAN0 from CAN1: 3 arrived; injected: 0 lost, 0 duplicated (0 with "
          "a copy corrupted), 0 swapped out of order (0 with a copy corrupted), 1 corrupted (1 "
          "of them received, 0 in a data bit, 0 left with no data)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        ToolRun run = run_peer({"16", "0", "1", "0x1400", c.tx_type, "0", c.frames, "1"},
                               {"CANTEST_PEER=canfdtest,len=7", "CANTEST_SIM_PEER=echo@1",
                                "CANTEST_SIM_PACING=0", "CANTEST_SIM_STATS=1",
                                std::string("CANTEST_SIM_FAULTS=") + c.faults});
        std::vector<std::string> lines;
        for (const std::string &line : split_lines(run.err))
            if (line.find(" from CAN") != std::string::npos)
                lines.push_back(line);
        EXPECT_EQ(lines, c.lines) << run.err;
        EXPECT_EQ(run.status, 1);
    }
}

// The count of the first line on out that matches pattern (its group 1), 0 for none.
uint64_t count_in(const std::string &out, const std::string &pattern, int group = 1) {
    std::smatch m;
    return std::regex_search(out, m, std::regex(pattern)) ? std::stoull(m[group]) : 0;
}

// Under a self-test type the host's own pings come back: each one is judged,
// and one corrupted, lost or repeated fails the run, named as a ping.
TEST(PeerHost, OwnPingsBackAreJudgedAsPings) {
    const struct {
        const char *intent;
        const char *faults;
        std::vector<std::string> lines; // after the termination line
    } cases[] = {
        {"a ping and an echo corrupted", "corrupt=150",
         {"CAN0: 6 echoes wrong (first: frame 150: sent 077#95969798999A9B9C, came back "
          "078#969798999A9B9C9D_9)",
          "CAN0: 7 pings wrong (first: frame 100: sent 077#636465666768696A, came back "
          "077#626465666768696A)"}},
        {"pings and echoes lost", "drop=150",
         {"CAN0: 994 of 1000 echoes received, 6 lost (first: frame 150: sent 077#95969798999A9B9C, "
          "no echo came back)",
          "CAN0: 993 of 1000 pings received, 7 lost (first: frame 100: sent 077#636465666768696A, "
          "never came back)"}},
        {"pings and echoes twice", "dup=150",
         {"CAN0: 6 echoes duplicated (first: frame 150: sent 077#95969798999A9B9C, came back "
          "078#969798999A9B9C9D twice)",
          "CAN0: 7 pings duplicated (first: frame 100: sent 077#636465666768696A, came back "
          "077#636465666768696A twice)"}},
        {"pings and echoes swapped", "reorder=43",
         {"CAN0: 20 echoes out of order (first: frame 36: sent 077#232425262728292A, came back "
          "078#2425262728292A2B after a later frame's echo)",
          "CAN0: 26 pings out of order (first: frame 43: sent 077#2A2B2C2D2E2F3031, came back "
          "077#2A2B2C2D2E2F3031 after a later ping)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        ToolRun run = run_peer({"16", "0", "1", "0x1400", "2", "0", "50", "20"},
                               {"CANTEST_PEER=canfdtest", "CANTEST_SIM_PEER=echo@1",
                                "CANTEST_SIM_PACING=0",
                                std::string("CANTEST_SIM_FAULTS=") + c.faults});
        expect_failed_verdict(run, c.lines);
    }
}

// Short pings with a bit flipped, or without their bytes, are named wrong at
// the place the stream expects, never also lost, repeated or late.
TEST(PeerHost, AShortPingThatWentWrongKeepsItsPlace) {
    ToolRun run = run_peer({"16", "0", "1", "0x1400", "2", "0", "300", "5"},
                           {"CANTEST_PEER=canfdtest,len=2", "CANTEST_SIM_PEER=echo@1",
                            "CANTEST_SIM_PACING=0", "CANTEST_SIM_FAULTS=corrupt=40"});
    std::vector<std::string> pings;
    for (const std::string &line : after_termination(run))
        if (line.find(" ping") != std::string::npos)
            pings.push_back(line);
    EXPECT_EQ(pings, std::vector<std::string>{"CAN0: 35 pings wrong (first: frame 40: sent "
                                              "077#2728, came back 077#2628 where it was due)"})
        << run.out;
    EXPECT_EQ(run.status, 1);
}

// The pings' and echoes' faults named add up to what the card did, kind by
// kind (corrupted frames received, lost, duplicated, swapped).
TEST(PeerHost, OwnPingAndEchoFaultsNamedAreTheCards) {
    for (const char *faults : {"corrupt=31", "corrupt=17", "drop=37", "dup=41",
                               "dup=11,reorder=13", "drop=23,reorder=29"}) {
        SCOPED_TRACE(faults);
        ToolRun run = run_peer({"16", "0", "1", "0x1400", "2", "0", "50", "20"},
                               {"CANTEST_PEER=canfdtest", "CANTEST_SIM_PEER=echo@1",
                                "CANTEST_SIM_PACING=0", "CANTEST_SIM_STATS=1",
                                std::string("CANTEST_SIM_FAULTS=") + faults});
        CardAccount card = card_account(run.err);
        const std::string &o = run.out;
        EXPECT_EQ(count_in(o, "([0-9]+) echoe?s? wrong") + count_in(o, "([0-9]+) pings? wrong"),
                  card.corrupted)
            << o << run.err;
        EXPECT_EQ(count_in(o, "echoes received, ([0-9]+) lost") +
                      count_in(o, "pings received, ([0-9]+) lost"),
                  card.lost)
            << o << run.err;
        EXPECT_EQ(count_in(o, "([0-9]+) echoe?s? duplicated") +
                      count_in(o, "([0-9]+) pings? duplicated"),
                  card.duplicated)
            << o << run.err;
        EXPECT_EQ(count_in(o, "([0-9]+) echoe?s? out of order") +
                      count_in(o, "([0-9]+) pings? out of order"),
                  card.swapped)
            << o << run.err;
        EXPECT_EQ(run.status, 1);
    }
}

// The tool as the device under test follows the host's counter: a ping lost,
// repeated or late is named with its count and first frame, and fails the run.
TEST(PeerEcho, EveryPingFaultIsNamedWithItsFrame) {
    const struct {
        const char *intent;
        const char *faults;
        std::vector<std::string> lines; // after the termination line
        const char *peer = "echo";
    } cases[] = {
        {"a host with other options: the options its pings fit", "",
         {"CAN0: 2000 frames echoed, 2000 broke the pattern (first: frame 1, 077#0001020304050607)",
          "CAN0: that frame fits the pattern of -p echo,len=8,ext=0: the host's options may differ"},
         "echo,len=4,ext=1"},
        {"pings lost (the last one too: nothing after it tells)", "drop=50",
         {"CAN0: 1960 frames echoed, none broke the pattern",
          "CAN0: 1960 of 1999 pings received, 39 lost (first: frame 50, 077#3132333435363738, "
          "not received)"}},
        {"pings twice", "dup=50",
         {"CAN0: 2040 frames echoed, none broke the pattern",
          "CAN0: 40 pings duplicated (first: frame 50, 077#3132333435363738, received twice)"}},
        {"pings swapped", "reorder=50",
         {"CAN0: 2000 frames echoed, none broke the pattern",
          "CAN0: 38 pings out of order (first: frame 100, 077#636465666768696A, received after a "
          "later ping)"}},
        {"a byte flipped: the ping keeps its place, nothing lost", "corrupt=31",
         {"CAN0: 2000 frames echoed, 64 broke the pattern (first: frame 31, 077#1F1F202122232425)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        ToolRun run = run_peer({"16", "0", "1", "0x1400", "0", "0", "0", "0"},
                               {std::string("CANTEST_PEER=") + c.peer,
                                "CANTEST_SIM_PEER=gen@1,count=2000",
                                std::string("CANTEST_SIM_FAULTS=") + c.faults});
        expect_failed_verdict(run, c.lines);
    }
}

// The echo's counts against the card's over mixes of faults: every ping the
// card lost is named lost, but for those after the last ping received (the
// generator's count tells them); repeats and swaps as the card made them.
TEST(PeerEcho, PingFaultsNamedAreTheCards) {
    for (const char *faults : {"drop=7,dup=11,reorder=13", "drop=23,reorder=31", "dup=17,reorder=19",
                               "drop=97,dup=89,reorder=83", "corrupt=7,drop=23", "corrupt=31"}) {
        SCOPED_TRACE(faults);
        ToolRun run = run_peer({"16", "0", "1", "0x1400", "0", "0", "0", "0"},
                               {"CANTEST_PEER=echo", "CANTEST_SIM_PEER=gen@1,count=1000",
                                "CANTEST_SIM_STATS=1",
                                std::string("CANTEST_SIM_FAULTS=") + faults});
        CardAccount card = card_account(run.err);
        const std::string &o = run.out;
        ASSERT_NE(card.gen_sent, 0u) << run.err;
        uint64_t lost = count_in(o, "pings received, ([0-9]+) lost");
        // The frames the sequence spans: given by the line of the lost, else
        // every frame echoed but the repeats.
        uint64_t span = lost != 0 ? count_in(o, "of ([0-9]+) pings received")
                                  : count_in(o, "([0-9]+) frames echoed") -
                                        count_in(o, "([0-9]+) pings? duplicated");
        EXPECT_EQ(lost + (card.gen_sent - span), card.lost) << o << run.err;
        EXPECT_EQ(count_in(o, "([0-9]+) pings? duplicated"), card.duplicated) << o << run.err;
        EXPECT_EQ(count_in(o, "([0-9]+) pings? out of order"), card.swapped) << o << run.err;
        EXPECT_EQ(count_in(o, "echoed, ([0-9]+) broke the pattern"), card.corrupted) << o;
        EXPECT_EQ(run.status, 1);
    }
}

// Frames the echo got before the first ENTER (the probe's receive calls take
// one each) are judged but not counted in the summary or the report's rate.
TEST(PeerEcho, FramesBeforeTheFirstEnterAreNotInTheRate) {
    std::string path = testing::TempDir() + "cantest-peer-echo-" + std::to_string(getpid()) + ".json";
    ToolRun run = run_peer({"16", "0", "1", "0x1400", "0", "0", "0", "0"},
                           {"CANTEST_PEER=echo", "CANTEST_SIM_PEER=gen@1,count=3",
                            "CANTEST_REPORT=" + path});
    EXPECT_EQ(match_transcript(after_termination(run),
                               {"CAN0: 3 frames echoed, none broke the pattern", "",
                                "re: \\*{5} 0 frames/channel transferred, [0-9]+ seconds elapsed "
                                "\\*{5}",
                                "opt:        performance: 0 frames/channel/second",
                                bus_load_entry(1), "VCI_CloseDevice"}),
              "")
        << run.out;
    EXPECT_EQ(run.status, 0);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path.c_str());
    json r = json::parse(text.str());
    EXPECT_EQ(r["traffic"]["frames_per_channel"], 0) << r["traffic"];
    EXPECT_EQ(r["peer"]["echoed"], 3);
    const json &ch = r["peer"]["channels"][0];
    EXPECT_EQ(ch["lost"], 0);
    EXPECT_EQ(ch["duplicated"], 0);
    EXPECT_EQ(ch["out_of_order"], 0);
}

// -p and --peer set the setting; a bad value stops the run before it starts.
TEST(PeerSetting, ABadValueIsNamedAndNothingRuns) {
    const struct {
        const char *intent;
        std::vector<std::string> options;
        const char *err;
        const char *mask = "1";
        std::vector<std::string> env = {};
    } cases[] = {
        {"two hosts on one stated bus", {"-p", "canfdtest"},
         "cantest: CANTEST_PEER=\"canfdtest\": CANTEST_WIRING puts channels 0 and 1 on one bus: "
         "each would hear the other's frames as its far side's; give each its own bus and far "
         "side\n",
         "3", {"CANTEST_WIRING=0+1"}},
        {"two echoes on one stated bus", {"-p", "echo"},
         "cantest: CANTEST_PEER=\"echo\": CANTEST_WIRING puts channels 1 and 3 on one bus: each "
         "would hear the other's frames as its far side's; give each its own bus and far side\n",
         "0xa", {"CANTEST_WIRING=0,1+3"}},
        {"no such mode", {"-p", "bogus"},
         "cantest: CANTEST_PEER=\"bogus\": expected canfdtest or echo, then ping=ID, pong=ID, "
         "len=N, ext=0|1\n"},
        {"a classic frame holds 8 bytes", {"--peer", "canfdtest,len=9"},
         "cantest: CANTEST_PEER=\"canfdtest,len=9\": len=9: expected a length from 1 to 8\n"},
        {"an 11-bit ID", {"--peer=canfdtest,ping=0x800"},
         "cantest: CANTEST_PEER=\"canfdtest,ping=0x800\": ID 0x800 is above 0x7ff, the top of "
         "an 11-bit ID\n"},
        {"the echo differs from the ping", {"-p", "echo,ping=0x78"},
         "cantest: CANTEST_PEER=\"echo,ping=0x78\": ping and pong are both 0x78: the echo must "
         "differ\n"},
        {"an item twice", {"-p", "canfdtest,len=4,len=5"},
         "cantest: CANTEST_PEER=\"canfdtest,len=4,len=5\": len is given twice\n"},
        {"an unknown item", {"-p", "canfdtest,rate=5"},
         "cantest: CANTEST_PEER=\"canfdtest,rate=5\": unknown item \"rate\": expected ping, "
         "pong, len or ext\n"},
        {"an item without a value", {"-p", "echo,ext"},
         "cantest: CANTEST_PEER=\"echo,ext\": \"ext\" is not name=value\n"},
        {"a comma ends the items", {"-p", "canfdtest,len=4,"},
         "cantest: CANTEST_PEER=\"canfdtest,len=4,\": a comma ends the text: expected another "
         "item after it\n"},
        {"a comma and nothing after the mode", {"-p", "canfdtest,"},
         "cantest: CANTEST_PEER=\"canfdtest,\": a comma ends the text: expected another item "
         "after it\n"},
        {"a leading 0 is decimal, not octal", {"-p", "canfdtest,ping=02048"},
         "cantest: CANTEST_PEER=\"canfdtest,ping=02048\": ID 0x800 is above 0x7ff, the top of "
         "an 11-bit ID\n"},
        {"ext is a flag", {"-p", "canfdtest,ext=0x1"},
         "cantest: CANTEST_PEER=\"canfdtest,ext=0x1\": ext=0x1: expected 0 or 1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        std::vector<std::string> args = c.options;
        for (const char *n : {"14", "0", c.mask, "0x1400", "0", "0", "50", "20"})
            args.push_back(n);
        ToolRun run = run_peer(args, c.env);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.status, 2);
    }
}

} // namespace

// The four name=value settings, the tool's and the simulated card's, read
// with one grammar: a repeated, unknown, malformed or missing item is refused
// in the same words by each, after its own name and value.
TEST(NameValueSettings, EveryOneRefusesABadItemInTheSameWords) {
    const struct {
        const char *setting;
        const char *prefix; // before the setting's name in the line
        const char *head;   // a good start, ending in a comma
        const char *item;   // a good item the setting takes
        const char *names;  // the names it takes, as the line lists them
    } settings[] = {
        {"CANTEST_FD", "cantest: ", "dbitrate=2000000,", "brs=1", "dbitrate, dsample, brs or mix"},
        {"CANTEST_PEER", "cantest: ", "canfdtest,", "len=4", "ping, pong, len or ext"},
        {"CANTEST_SIM_FAULTS", "canlib: VCI_OpenDevice: ", "drop=5,", "dup=7",
         "corrupt, drop, txshort, rxfail, dup, buserr, overrun, reorder or deaf"},
        {"CANTEST_SIM_PEER", "canlib: VCI_OpenDevice: ", "echo@1,", "delay=5",
         "delay or foreign"},
    };
    for (const auto &s : settings) {
        std::string head = s.head, item = s.item;
        std::string name = item.substr(0, item.find('='));
        const struct {
            std::string value, cause;
        } faults[] = {
            {head + item + "," + item, name + " is given twice"},
            {head + "bogus=1", "unknown item \"bogus\": expected " + std::string(s.names)},
            {head + name, "\"" + name + "\" is not name=value"},
            {head + "," + item, "\"\" is not name=value"},
            {head + item + ",", "a comma ends the text: expected another item after it"},
            {head + name + "=", name + "=: expected "},
        };
        for (const auto &f : faults) {
            std::string env = std::string(s.setting) + "=" + f.value;
            SCOPED_TRACE(env);
            ToolRun run = run_peer({"16", "0", "1", "0x1400", "0", "0", "50", "2"}, {env});
            std::string want =
                s.prefix + std::string(s.setting) + "=\"" + f.value + "\": " + f.cause;
            // An empty value is refused in the setting's own words after the colon.
            if (f.cause.back() == ' ')
                EXPECT_EQ(run.err.rfind(want, 0), 0u) << run.err;
            else
                EXPECT_EQ(run.err, want + "\n");
            EXPECT_EQ(run.status, 2);
        }
    }
}
