// The real binary in CAN FD mode on the simulated card: whole transcripts of
// passing FD runs (BRS on and off, classic frames mixed in, self-test), faults
// on FD frames caught with their lines, and the report's FD figures.
#include "e2e_common.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

using json = nlohmann::json;

// The settings cleared first, so the given ones come after and win.
ToolRun run_fd(const std::vector<std::string> &args, const std::vector<std::string> &given) {
    std::vector<std::string> env = {
        "CANTEST_SIM_FAULTS=", "CANTEST_SIM_STATS=", "CANTEST_SIM_PACING=",
        "CANTEST_WIRING=",     "CANTEST_REPORT=",    "CANTEST_EXIT_STATUS=verdict"};
    env.insert(env.end(), given.begin(), given.end());
    ToolRun run = run_tool(cantest_path(), args, "", env, 100);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(sanitizer_report(run.err), "");
    return run;
}

struct FdPassCase {
    const char *intent;
    const char *fd;   // CANTEST_FD
    const char *mode; // the line after the echo
    const char *tx_type;
    const char *per_channel; // frames each receiver verifies
};

const FdPassCase fd_pass_cases[] = {
    {"FD frames with bit rate switching", "dbitrate=2000000",
     "CAN FD: dbitrate=2000000, dsample=0.75, brs=1, mix=0", "0", "200"},
    {"FD frames at the nominal rate", "brs=0,dbitrate=2000000",
     "CAN FD: dbitrate=2000000, dsample=0.75, brs=0, mix=0", "0", "200"},
    {"classic and FD frames on one bus", "dbitrate=4000000,dsample=0.8,mix=1",
     "CAN FD: dbitrate=4000000, dsample=0.8, brs=1, mix=1", "0", "200"},
    {"self-test: each channel's own FD frames come back too", "dbitrate=2000000,mix=1",
     "CAN FD: dbitrate=2000000, dsample=0.75, brs=1, mix=1", "2", "400"},
};

TEST(FdRun, PassesWithEveryLineInPlace) {
    for (const FdPassCase &c : fd_pass_cases) {
        SCOPED_TRACE(c.intent);
        ToolRun run = run_fd({"16", "0", "3", "0x1c00", c.tx_type, "0", "10", "20"},
                             {std::string("CANTEST_FD=") + c.fd});
        std::string done = std::string(" RX thread terminated, ") + c.per_channel +
                           " frames received & verified: no error";
        EXPECT_EQ(
            match_transcript(
                split_lines(run.out),
                {std::string("DevType=16, DevIdx=0, ChMask=0x3, Baud=0x1c00, TxType=") + c.tx_type +
                     ", TxSleep=0, TxFrames=0x0000000a(10), TxCount=0x00000014(20)",
                 c.mode, "VCI_OpenDevice succeeded", "VCI_InitCANFD(0) succeeded",
                 "VCI_StartCAN(0) succeeded", "VCI_InitCANFD(1) succeeded",
                 "VCI_StartCAN(1) succeeded", probe_entry("VCI_ReceiveFD", 1),
                 probe_entry("VCI_ReceiveFD", 2), probe_entry("VCI_ReceiveFD", 3),
                 "<ENTER> to start TX: 10*20 frames/channel, baud: t0=0x00, t1=0x1c...", PROGRESS,
                 "TX stopped, <ENTER> to terminate RX-threads...", "CAN0" + done, "CAN1" + done, "",
                 "re: \\*{5} 200 frames/channel transferred, [0-9]+ seconds elapsed \\*{5}",
                 "opt:        performance: [0-9]+ frames/channel/second", bus_load_entry(3),
                 "VCI_CloseDevice"}),
            "")
            << run.out;
        EXPECT_EQ(run.status, 0) << run.err;
    }
}

// Faults the simulated card puts on FD frames: each caught, with its lines.
TEST(FdRun, FaultsOnFdFramesAreCaught) {
    const struct {
        const char *intent;
        const char *faults;
        const char *out_line; // a line standard output must hold
        const char *err_line; // a line standard error must hold ("" for none)
    } cases[] = {
        {"a corrupted FD frame", "corrupt=50", "re:CAN[01]: verify_fd_frame\\(\\) failed",
         "re:cantest: CAN[01]: bad frame .*Kind=.*"},
        {"a lost FD frame", "drop=100",
         "re:CAN[01]: [0-9]+ of 200 frames from CAN[01] received, [0-9]+ lost \\(first: frame "
         "[0-9]+ of CAN[01], ID=0x[0-9a-f]+(?:, [0-9A-F]+##?[0-9A-F]*)?\\)",
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        ToolRun run = run_fd(
            {"16", "0", "3", "0x1c00", "0", "0", "10", "20"},
            {"CANTEST_FD=dbitrate=2000000,mix=1", std::string("CANTEST_SIM_FAULTS=") + c.faults});
        EXPECT_EQ(run.status, 1);
        auto holds = [](const std::string &text, const std::string &want) {
            std::regex re(want.substr(3));
            for (const std::string &l : split_lines(text))
                if (std::regex_match(l, re))
                    return true;
            return false;
        };
        EXPECT_TRUE(holds(run.out, c.out_line)) << run.out;
        if (*c.err_line) {
            EXPECT_TRUE(holds(run.err, c.err_line)) << run.err;
        }
        EXPECT_NE(run.out.find("error(s) detected, test failed\n"), std::string::npos);
    }
}

TEST(FdRun, ABadSettingStopsTheRunBeforeItStarts) {
    ToolRun run = run_fd({"16", "0", "3", "0x1c00", "0", "0", "10", "20"},
                         {"CANTEST_FD=dbitrate=2000000,dsample=1"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "cantest: CANTEST_FD=\"dbitrate=2000000,dsample=1\": dsample=1: expected the "
              "sample point as a fraction from 0.5 to 0.95, at most 3 decimals (e.g. "
              "0.75)\n");
}

// The report of a mixed run: its settings, each receiver's frames by kind,
// their mean length between the shortest and the longest of the tool's frames.
TEST(FdRun, ReportCarriesTheSettingsAndTheFramesByKind) {
    std::string path = testing::TempDir() + "cantest-fd-e2e-" + std::to_string(getpid()) + ".json";
    ToolRun run = run_fd({"16", "0", "3", "0x1c00", "0", "0", "10", "20"},
                         {"CANTEST_FD=dbitrate=2000000,mix=1", "CANTEST_REPORT=" + path});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path.c_str());
    json r = json::parse(text.str());
    EXPECT_EQ(r["fd"],
              json({{"dbitrate", 2000000}, {"dsample", 0.75}, {"brs", true}, {"mix", true}}));
    for (const json &ch : r["channels"]) {
        const json &kinds = ch["frames_by_kind"];
        EXPECT_EQ(kinds["classic"].get<int>() + kinds["fd_brs"].get<int>(), 200) << kinds;
        EXPECT_GT(kinds["classic"].get<int>(), 0);
        EXPECT_GT(kinds["fd_brs"].get<int>(), 0);
        EXPECT_EQ(kinds["fd_no_brs"], 0);
        double bits = ch["mean_frame_bits"].get<double>();
        EXPECT_GT(bits, 55.0);  // a classic standard frame of 1 byte
        EXPECT_LT(bits, 598.0); // an extended FD frame of 64 bytes
        // The bus load, as canbusload counts: a classic frame 55 to 160 bits
        // at the nominal rate; an FD frame with BRS 32 (standard ID) to 56
        // (extended) there, and 41 (1 byte) to 680 (64 bytes) at the data rate.
        uint64_t classic = kinds["classic"], brs = kinds["fd_brs"];
        const json &load = ch["bus_load"];
        EXPECT_GE(load["bits"].get<uint64_t>(), 55 * classic + 32 * brs);
        EXPECT_LE(load["bits"].get<uint64_t>(), 160 * classic + 56 * brs);
        EXPECT_GE(load["data_bits"].get<uint64_t>(), 41 * brs);
        EXPECT_LE(load["data_bits"].get<uint64_t>(), 680 * brs);
    }
}

} // namespace
