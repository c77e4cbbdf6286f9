// The real binary on the simulated card, fed bad input: malformed or extreme
// arguments, malformed library settings, and kernel services that refuse a
// thread, a semaphore or a wait. Every row must end in order (exit 0, within
// the probe and drain times plus a margin, no sanitizer report) with the exact
// lines the row lists.
//
// Compared after normalising what varies from run to run: receivers' progress
// lines and the performance line are dropped, the probe's k-th line may read
// k - 1 seconds (the coarse calendar clock) or more (a loaded machine), the elapsed seconds of the
// verdict become <elapsed>, each channel's bus load <load>, and a refused wait's line may come just after the terminated line of
// the receiver it was for (the receiver was already told to stop).
#include "e2e_common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// A run is about 6 s of probe and 1 s of drain; the rest is margin for a
// loaded machine and sanitizer builds. A hang check, not a timing assertion.
constexpr double RUN_TIMEOUT_S = 30;

// The values the echo line must show after parsing.
struct Parsed {
    int32_t dev_type, dev_idx, ch_mask, baud, tx_type, tx_sleep, tx_frames, tx_count;
};

std::string echo(const Parsed &p) {
    char line[256];
    snprintf(line, sizeof line,
             "DevType=%d, DevIdx=%d, ChMask=0x%x, Baud=0x%04x, TxType=%d, TxSleep=%d, "
             "TxFrames=0x%08x(%d), TxCount=0x%08x(%d)",
             p.dev_type, p.dev_idx, p.ch_mask, p.baud, p.tx_type, p.tx_sleep, p.tx_frames,
             p.tx_frames, p.tx_count, p.tx_count);
    return line;
}

// The base command line, "16 0 3 0x1400 0 0 10 2", with argument i (0 =
// DevType .. 7 = TxCount) replaced.
std::vector<std::string> base_with(size_t i, const std::string &text) {
    std::vector<std::string> args = {"16", "0", "3", "0x1400", "0", "0", "10", "2"};
    args.at(i) = text;
    return args;
}

const Parsed base = {16, 0, 3, 0x1400, 0, 0, 10, 2};

Parsed parsed_with(size_t i, int32_t value) {
    Parsed p = base;
    int32_t *fields[] = {&p.dev_type, &p.dev_idx,  &p.ch_mask,   &p.baud,
                         &p.tx_type,  &p.tx_sleep, &p.tx_frames, &p.tx_count};
    *fields[i] = value;
    return p;
}

std::string prompt(int32_t frames, int32_t count, int t0, int t1) {
    char line[160];
    snprintf(line, sizeof line,
             "<ENTER> to start TX: %d*%d frames/channel, baud: t0=0x%02x, t1=0x%02x...", frames,
             count, t0, t1);
    return line;
}

std::string terminated(int channel, int count, bool error = false) {
    return "CAN" + std::to_string(channel) + " RX thread terminated, " + std::to_string(count) +
           " frames received & verified: " + (error ? "error(s) detected" : "no error");
}

struct RxEnd {
    int channel;
    int count;
};

// The lines after the echo of a run on a card that opened: bring-up of the
// channels in up, the probe, the first prompt, then before_drain (lines of
// the receivers' start or of the transmit), the drain, after_stop (lines of the
// stop), the receivers' ends, and the verdict: passed with total frames per
// channel, or failed when total < 0.
Lines opened_run(const std::vector<int> &up, const std::string &first_prompt,
                 const Lines &before_prompt, const Lines &before_drain, const Lines &after_stop,
                 const std::vector<RxEnd> &ends, long long total, const Lines &verdict = {}) {
    Lines lines = {"VCI_OpenDevice succeeded"};
    for (int ch : up) {
        lines.push_back("VCI_InitCAN(" + std::to_string(ch) + ") succeeded");
        lines.push_back("VCI_StartCAN(" + std::to_string(ch) + ") succeeded");
    }
    for (int s = 1; s <= 3; ++s)
        lines.push_back("VCI_Receive returned: time ~= " + std::to_string(s) + " seconds");
    lines.insert(lines.end(), before_prompt.begin(), before_prompt.end());
    lines.push_back(first_prompt);
    lines.insert(lines.end(), before_drain.begin(), before_drain.end());
    lines.push_back("TX stopped, <ENTER> to terminate RX-threads...");
    lines.insert(lines.end(), after_stop.begin(), after_stop.end());
    for (const RxEnd &e : ends)
        lines.push_back(terminated(e.channel, e.count));
    lines.insert(lines.end(), verdict.begin(), verdict.end());
    if (total < 0) {
        lines.push_back("error(s) detected, test failed");
    } else {
        lines.push_back("");
        lines.push_back(" ***** " + std::to_string(total) +
                        " frames/channel transferred, <elapsed> seconds elapsed *****");
        std::string load;
        for (const RxEnd &e : ends)
            load += (load.empty() ? "" : ", ") + std::string("CAN") + std::to_string(e.channel) +
                    " <load>%";
        if (!ends.empty())
            lines.push_back("        bus load: " + load);
    }
    lines.push_back("VCI_CloseDevice");
    return lines;
}

// The common good run: two channels at 1 Mbit/s, 10 x 2 frames, each
// receiver hears the other's 20.
Lines two_channel_pass(const std::string &first_prompt = prompt(10, 2, 0x00, 0x14)) {
    return opened_run({0, 1}, first_prompt, {}, {}, {}, {{0, 20}, {1, 20}}, 20);
}

const Lines open_failed = {"VCI_OpenDevice failed"};
// A run that tests nothing fails, with its reason.
const Lines no_channel = {"nothing tested: the channel mask chooses none of channels 0 to 3"};
const Lines nothing_sent = {"nothing tested: no frame was sent and none received"};

// A failed bring-up ends the run at once; the card is still closed.
Lines init_failed(const std::vector<int> &up, int failing) {
    Lines lines = {"VCI_OpenDevice succeeded"};
    for (int ch : up) {
        lines.push_back("VCI_InitCAN(" + std::to_string(ch) + ") succeeded");
        lines.push_back("VCI_StartCAN(" + std::to_string(ch) + ") succeeded");
    }
    lines.push_back("VCI_InitCAN(" + std::to_string(failing) + ") failed");
    lines.push_back("VCI_CloseDevice");
    return lines;
}

const std::regex progress_re("CAN[0-3]: -?[0-9]+ frames received & verified");
const std::regex performance_re("        performance: [0-9]+ frames/channel/second");
const std::regex probe_re("VCI_Receive returned: time ~= (-?[0-9]+) seconds");
const std::regex verdict_re(" \\*\\*\\*\\*\\* ([0-9]+) frames/channel transferred, -?[0-9]+ "
                            "seconds elapsed \\*\\*\\*\\*\\*");
const std::regex bus_load_re("        bus load: .*");
const std::regex load_figure_re("[0-9]+\\.[0-9]%");
const std::regex wait_failed_re("WaitForRtSemaphore\\(([0-3])\\) failed");
const std::regex terminated_re("CAN([0-3]) RX thread terminated, .*");

Lines normalise(const std::string &out) {
    Lines lines;
    int probe = 0;
    std::smatch m;
    for (const std::string &line : split_lines(out)) {
        if (std::regex_match(line, progress_re) || std::regex_match(line, performance_re))
            continue;
        if (std::regex_match(line, m, probe_re)) {
            ++probe;
            int seconds = std::stoi(m[1]);
            if (seconds >= probe - 1) {
                lines.push_back("VCI_Receive returned: time ~= " + std::to_string(probe) +
                                " seconds");
                continue;
            }
        } else if (std::regex_match(line, m, verdict_re)) {
            lines.push_back(" ***** " + m[1].str() +
                            " frames/channel transferred, <elapsed> seconds elapsed *****");
            continue;
        } else if (std::regex_match(line, bus_load_re)) {
            lines.push_back(std::regex_replace(line, load_figure_re, "<load>%"));
            continue;
        } else if (std::regex_match(line, m, wait_failed_re) && !lines.empty()) {
            std::smatch t;
            std::string channel = m[1];
            if (std::regex_match(lines.back(), t, terminated_re) && t[1] == channel) {
                lines.insert(lines.end() - 1, line);
                continue;
            }
        }
        lines.push_back(line);
    }
    return lines;
}

std::string joined(const Lines &lines) {
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

// What every run must show whatever its input: exit 0, an end in time, no
// sanitizer report.
void expect_orderly_end(const ToolRun &run) {
    EXPECT_FALSE(run.timed_out) << "no end within " << RUN_TIMEOUT_S << " s";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(sanitizer_report(run.err), "");
}

// --- Arguments -----------------------------------------------------------

struct BadInputCase {
    const char *name;
    std::vector<std::string> args;
    Lines expected;   // the whole stdout, echo first
    Lines words = {}; // the tool's stderr lines for an argument that is no number
};

// The row with the line that names its argument that is no number.
BadInputCase worded(BadInputCase c, const std::string &line) {
    c.words.push_back("cantest: " + line);
    return c;
}

BadInputCase row(const char *name, std::vector<std::string> args, const Parsed &parsed,
                 const Lines &after_echo) {
    Lines expected = {echo(parsed)};
    expected.insert(expected.end(), after_echo.begin(), after_echo.end());
    return {name, std::move(args), expected};
}

// Argument indices.
enum { DEV_TYPE, DEV_IDX, CH_MASK, BAUD, TX_TYPE, TX_SLEEP, TX_FRAMES, TX_COUNT };

// The first frame the tool generates (frame_rand() unseeded, as rand() would be) is extended, ID
// with bits 29-31 set as the rule makes them; a failed batch names it.
const std::string first_frame_id = "ff7feffd";
const std::string no_ack_line = "CAN0 TX failed: ID=" + first_frame_id;

std::vector<BadInputCase> bad_input_cases() {
    const std::string cycle_prompt = prompt(10, 2, 0x00, 0x14);
    return {
        // Empty strings: strtol of "" is 0.
        worded(row("EmptyDevType", base_with(DEV_TYPE, ""), parsed_with(DEV_TYPE, 0), open_failed),
               "DevType \"\" is not a number; it reads as 0"),
        worded(
            row("EmptyDevIdx", base_with(DEV_IDX, ""), parsed_with(DEV_IDX, 0), two_channel_pass()),
            "DevIdx \"\" is not a number; it reads as 0"),
        // No channel chosen: nothing brought up, nothing sent, nothing tested.
        worded(row("EmptyChMask", base_with(CH_MASK, ""), parsed_with(CH_MASK, 0),
                   opened_run({}, cycle_prompt, {}, {}, {}, {}, -1, no_channel)),
               "ChMask \"\" is not a number; it reads as 0"),
        // Baud 0: t0=t1=0 is faster than CAN allows, the first channel refuses.
        worded(row("EmptyBaud", base_with(BAUD, ""), parsed_with(BAUD, 0), init_failed({}, 0)),
               "Baud \"\" is not a number; it reads as 0"),
        worded(
            row("EmptyTxType", base_with(TX_TYPE, ""), parsed_with(TX_TYPE, 0), two_channel_pass()),
            "TxType \"\" is not a number; it reads as 0"),
        worded(row("EmptyTxSleep", base_with(TX_SLEEP, ""), parsed_with(TX_SLEEP, 0),
                   two_channel_pass()),
               "TxSleep \"\" is not a number; it reads as 0"),
        worded(row("EmptyTxFrames", base_with(TX_FRAMES, ""), parsed_with(TX_FRAMES, 0),
                   opened_run({0, 1}, prompt(0, 2, 0x00, 0x14), {}, {}, {}, {{0, 0}, {1, 0}}, -1,
                              nothing_sent)),
               "TxFrames \"\" is not a number; it reads as 0"),
        worded(row("EmptyTxCount", base_with(TX_COUNT, ""), parsed_with(TX_COUNT, 0),
                   opened_run({0, 1}, prompt(10, 0, 0x00, 0x14), {}, {}, {}, {{0, 0}, {1, 0}}, -1,
                              nothing_sent)),
               "TxCount \"\" is not a number; it reads as 0"),
        // Signs and blanks are strtol's: "+3", " 3", "-0".
        row("PlusSignChMask", base_with(CH_MASK, "+3"), base, two_channel_pass()),
        worded(row("LeadingBlankChMask", base_with(CH_MASK, " 3"), base, two_channel_pass()),
               "ChMask \" 3\" is not a number; it reads as 3"),
        row("MinusZeroDevIdx", base_with(DEV_IDX, "-0"), base, two_channel_pass()),
        // Trailing garbage is ignored by strtol.
        worded(row("TrailingGarbageChMask", base_with(CH_MASK, "3abc"), base, two_channel_pass()),
               "ChMask \"3abc\" is not a number; it reads as 3"),
        // Decimal overflow folds to the low 32 bits: 99999999999 = 0x174876E7FF.
        worded(row("DecimalOverflowDevIdx", base_with(DEV_IDX, "99999999999"),
                   parsed_with(DEV_IDX, 1215752191), open_failed),
               "DevIdx \"99999999999\" is out of range; it reads as 1215752191"),
        worded(row("NegativeDecimalOverflowDevType", base_with(DEV_TYPE, "-99999999999"),
                   parsed_with(DEV_TYPE, -1215752191), open_failed),
               "DevType \"-99999999999\" is out of range; it reads as -1215752191"),
        // Beyond long, strtol saturates at LONG_MAX, whose low 32 bits are -1.
        worded(row("SaturatedDevIdx", base_with(DEV_IDX, "99999999999999999999"),
                   parsed_with(DEV_IDX, -1), open_failed),
               "DevIdx \"99999999999999999999\" is out of range; it reads as -1"),
        // Hexadecimal edges. The prefix alone is decimal text: 0.
        worded(row("HexPrefixOnlyChMask", base_with(CH_MASK, "0x"), parsed_with(CH_MASK, 0),
                   opened_run({}, cycle_prompt, {}, {}, {}, {}, -1, no_channel)),
               "ChMask \"0x\" is not a number; it reads as 0"),
        worded(row("HexUpperPrefixOnlyChMask", base_with(CH_MASK, "0X"), parsed_with(CH_MASK, 0),
                   opened_run({}, cycle_prompt, {}, {}, {}, {}, -1, no_channel)),
               "ChMask \"0X\" is not a number; it reads as 0"),
        // Nine digits are too many, even with leading zeros: 0.
        worded(row("HexNineDigitsChMask", base_with(CH_MASK, "0x000000003"),
                   parsed_with(CH_MASK, 0),
                   opened_run({}, cycle_prompt, {}, {}, {}, {}, -1, no_channel)),
               "ChMask \"0x000000003\" has more than eight hex digits; it reads as 0"),
        row("HexEightDigitsChMask", base_with(CH_MASK, "0x00000003"), base, two_channel_pass()),
        // A bad digit anywhere gives 0.
        worded(row("HexBadFirstDigitBaud", base_with(BAUD, "0xg1"), parsed_with(BAUD, 0),
                   init_failed({}, 0)),
               "Baud \"0xg1\" is not a number; it reads as 0"),
        worded(row("HexBadLastDigitBaud", base_with(BAUD, "0x1g"), parsed_with(BAUD, 0),
                   init_failed({}, 0)),
               "Baud \"0x1g\" is not a number; it reads as 0"),
        // Either case of prefix and digits: 125 kbit/s.
        row("HexUpperCaseBaud", base_with(BAUD, "0X1C03"), parsed_with(BAUD, 0x1c03),
            two_channel_pass(prompt(10, 2, 0x03, 0x1c))),
        row("HexMixedCaseBaud", base_with(BAUD, "0x1C03"), parsed_with(BAUD, 0x1c03),
            two_channel_pass(prompt(10, 2, 0x03, 0x1c))),
        // All eight digits: the sign bit.
        row("HexAllOnesTxSleepIsMinusOne", base_with(TX_SLEEP, "0xffffffff"),
            parsed_with(TX_SLEEP, -1), two_channel_pass()),
        // Card indices outside 0..3.
        row("NegativeDevIdx", base_with(DEV_IDX, "-1"), parsed_with(DEV_IDX, -1), open_failed),
        row("DevIdxFour", base_with(DEV_IDX, "4"), parsed_with(DEV_IDX, 4), open_failed),
        row("HugeDevIdx", base_with(DEV_IDX, "2147483647"), parsed_with(DEV_IDX, 2147483647),
            open_failed),
        row("HexMinimumDevIdx", base_with(DEV_IDX, "0x80000000"), parsed_with(DEV_IDX, INT32_MIN),
            open_failed),
        // Unknown device types.
        row("UnknownDevType", base_with(DEV_TYPE, "7"), parsed_with(DEV_TYPE, 7), open_failed),
        row("NegativeDevType", base_with(DEV_TYPE, "-1"), parsed_with(DEV_TYPE, -1), open_failed),
        // Only bits above channel 3: no bring-up, the probe still runs, nothing tested.
        row("ChMaskHighBitOnly", base_with(CH_MASK, "0x10"), parsed_with(CH_MASK, 0x10),
            opened_run({}, cycle_prompt, {}, {}, {}, {}, -1, no_channel)),
        row("ChMaskHighBitAndChannels", base_with(CH_MASK, "0x13"), parsed_with(CH_MASK, 0x13),
            two_channel_pass()),
        // Channels 2 and 3 on a two-channel card.
        row("ChMaskMissingChannels", base_with(CH_MASK, "0xC"), parsed_with(CH_MASK, 0xc),
            init_failed({}, 2)),
        // Every bit on the four-channel card (last index): each receiver hears
        // the other three.
        row("ChMaskAllBitsFourChannels", {"14", "3", "-1", "0x1400", "0", "0", "10", "2"},
            {14, 3, -1, 0x1400, 0, 0, 10, 2},
            opened_run({0, 1, 2, 3}, cycle_prompt, {}, {}, {}, {{0, 60}, {1, 60}, {2, 60}, {3, 60}},
                       20)),
        // Baud beyond 16 bits: only the low two bytes reach the registers.
        row("BaudBeyondSixteenBits", base_with(BAUD, "0x11400"), parsed_with(BAUD, 0x11400),
            two_channel_pass()),
        // Unknown transmit types are normal frames: with a partner they pass ...
        row("TxTypeFive", base_with(TX_TYPE, "5"), parsed_with(TX_TYPE, 5), two_channel_pass()),
        row("TxType255", base_with(TX_TYPE, "255"), parsed_with(TX_TYPE, 255), two_channel_pass()),
        row("TxTypeMinusOne", base_with(TX_TYPE, "-1"), parsed_with(TX_TYPE, -1),
            two_channel_pass()),
        // ... alone they find no acknowledgement and the first batch fails.
        row("TxTypeFiveAlone", {"16", "0", "1", "0x1400", "5", "0", "10", "2"},
            {16, 0, 1, 0x1400, 5, 0, 10, 2},
            opened_run({0}, cycle_prompt, {}, {no_ack_line}, {}, {{0, 0}}, -1)),
        // Only the low 8 bits count: 256 is normal (fails alone), 258 self-test.
        row("TxType256Alone", {"16", "0", "1", "0x1400", "256", "0", "10", "2"},
            {16, 0, 1, 0x1400, 256, 0, 10, 2},
            opened_run({0}, cycle_prompt, {}, {no_ack_line}, {}, {{0, 0}}, -1)),
        row("TxType258AloneIsSelfTest", {"16", "0", "1", "0x1400", "258", "0", "10", "2"},
            {16, 0, 1, 0x1400, 258, 0, 10, 2},
            opened_run({0}, cycle_prompt, {}, {}, {}, {{0, 20}}, 20)),
        // Negative pauses must not sleep (as unsigned they would never end).
        row("TxSleepMinusOne", {"16", "0", "3", "0x1400", "0", "-1", "10", "3"},
            {16, 0, 3, 0x1400, 0, -1, 10, 3},
            opened_run({0, 1}, prompt(10, 3, 0x00, 0x14), {}, {}, {}, {{0, 30}, {1, 30}}, 30)),
        row("TxSleepMinimum", {"16", "0", "3", "0x1400", "0", "0x80000000", "10", "3"},
            {16, 0, 3, 0x1400, 0, INT32_MIN, 10, 3},
            opened_run({0, 1}, prompt(10, 3, 0x00, 0x14), {}, {}, {}, {{0, 30}, {1, 30}}, 30)),
        // Batch sizes.
        row("TxFramesZero", base_with(TX_FRAMES, "0"), parsed_with(TX_FRAMES, 0),
            opened_run({0, 1}, prompt(0, 2, 0x00, 0x14), {}, {}, {}, {{0, 0}, {1, 0}}, -1,
                       nothing_sent)),
        row("TxFramesOne", {"16", "0", "3", "0x1400", "0", "0", "1", "1"},
            {16, 0, 3, 0x1400, 0, 0, 1, 1},
            opened_run({0, 1}, prompt(1, 1, 0x00, 0x14), {}, {}, {}, {{0, 1}, {1, 1}}, 1)),
        row("TxFramesThousand", {"16", "0", "3", "0x1400", "0", "0", "1000", "1"},
            {16, 0, 3, 0x1400, 0, 0, 1000, 1},
            opened_run({0, 1}, prompt(1000, 1, 0x00, 0x14), {}, {}, {}, {{0, 1000}, {1, 1000}},
                       1000)),
        // 2^32 - 1 frames: no buffer, the run fails after drain and second prompt.
        row("TxFramesMinusOne", {"16", "0", "3", "0x1400", "0", "0", "-1", "1"},
            {16, 0, 3, 0x1400, 0, 0, -1, 1},
            opened_run({0, 1}, prompt(-1, 1, 0x00, 0x14), {},
                       {"TX buffer of 4294967295 frames could not be allocated"}, {},
                       {{0, 0}, {1, 0}}, -1)),
        // Cycle counts.
        row("TxCountZero", base_with(TX_COUNT, "0"), parsed_with(TX_COUNT, 0),
            opened_run({0, 1}, prompt(10, 0, 0x00, 0x14), {}, {}, {}, {{0, 0}, {1, 0}}, -1,
                       nothing_sent)),
        row("TxCountOne", base_with(TX_COUNT, "1"), parsed_with(TX_COUNT, 1),
            opened_run({0, 1}, prompt(10, 1, 0x00, 0x14), {}, {}, {}, {{0, 10}, {1, 10}}, 10)),
        // Too few arguments: the usage text and nothing else.
        {"NoArguments", {}, usage_lines()},
        {"SevenArguments", {"16", "0", "3", "0x1400", "0", "0", "10"}, usage_lines()},
    };
}

// Rows print as their names in test listings.
void PrintTo(const BadInputCase &c, std::ostream *os) {
    *os << c.name;
}

class BadInput : public testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, PrintsTheExpectedLinesAndEndsInOrder) {
    const BadInputCase &c = GetParam();
    ToolRun run = run_tool(cantest_path(), c.args, "", {}, RUN_TIMEOUT_S);
    expect_orderly_end(run);
    EXPECT_EQ(joined(normalise(run.out)), joined(c.expected));
    // Whatever the library says goes in its own one-line format; beside it
    // the tool's hint for a Baud that is no standard timing, and exactly the
    // lines of the row's arguments that are no numbers, first.
    Lines words;
    for (const std::string &line : split_lines(run.err)) {
        if (line.rfind("cantest: ", 0) == 0 && line.rfind("cantest: Baud=", 0) != 0)
            words.push_back(line);
        else
            EXPECT_TRUE(line.rfind("canlib: ", 0) == 0 || line.rfind("cantest: Baud=", 0) == 0)
                << line;
    }
    EXPECT_EQ(joined(words), joined(c.words));
}

INSTANTIATE_TEST_SUITE_P(Arguments, BadInput, testing::ValuesIn(bad_input_cases()),
                         [](const testing::TestParamInfo<BadInputCase> &info) {
                             return std::string(info.param.name);
                         });

// --- Library settings ----------------------------------------------------

struct BadSettingCase {
    const char *name;
    std::string setting;   // "NAME=value"
    int32_t dev_type = 16; // a simulated card, or 100 for SocketCAN
};

const BadSettingCase bad_setting_cases[] = {
    {"PacingTwo", "CANTEST_SIM_PACING=2"},                    // only 0 or 1
    {"PacingWord", "CANTEST_SIM_PACING=yes"},                 // no words
    {"PacingBlank", "CANTEST_SIM_PACING= 1"},                 // no blanks
    {"StatsWord", "CANTEST_SIM_STATS=on"},                    // no words
    {"StatsTwoDigits", "CANTEST_SIM_STATS=10"},               // exactly one digit
    {"FaultsZero", "CANTEST_SIM_FAULTS=drop=0"},              // one in 0 is no rate
    {"FaultsOverflow", "CANTEST_SIM_FAULTS=drop=4294967296"}, // beyond 32 bits
    {"FaultsNoCount", "CANTEST_SIM_FAULTS=drop="},            // count missing
    {"FaultsSign", "CANTEST_SIM_FAULTS=drop=+5"},             // digits only
    {"FaultsUnknownKind", "CANTEST_SIM_FAULTS=flip=3"},       // not a fault kind
    {"FaultsTrailingComma", "CANTEST_SIM_FAULTS=drop=5,"},
    {"FaultsEmptyItem", "CANTEST_SIM_FAULTS=drop=5,,corrupt=9"},
    {"FaultsLeadingComma", "CANTEST_SIM_FAULTS=,drop=5"},
    // The SocketCAN map is checked before any interface is looked at.
    {"SocketcanTrailingComma", "CANTEST_SOCKETCAN=vcan0,", 100},
    {"SocketcanEmptyCard", "CANTEST_SOCKETCAN=vcan0;;vcan1", 100},
    {"SocketcanFiveChannels", "CANTEST_SOCKETCAN=a,b,c,d,e", 100},
    {"SocketcanLongName", "CANTEST_SOCKETCAN=abcdefghijklmnop", 100}, // 16 > IFNAMSIZ - 1
    {"SocketcanBlankInName", "CANTEST_SOCKETCAN=vcan 0", 100},
    {"SocketcanDotName", "CANTEST_SOCKETCAN=.", 100},
    // Malformed in a card other than the one asked for: the whole map counts.
    {"SocketcanBadLaterCard", "CANTEST_SOCKETCAN=vcan0;vc/an1", 100},
};

// Rows print as their names in test listings.
void PrintTo(const BadSettingCase &c, std::ostream *os) {
    *os << c.name;
}

class BadSetting : public testing::TestWithParam<BadSettingCase> {};

TEST_P(BadSetting, OneLineNamesItAndTheCardDoesNotOpen) {
    const BadSettingCase &c = GetParam();
    ToolRun run = run_tool(cantest_path(), base_with(DEV_TYPE, std::to_string(c.dev_type)), "",
                           {c.setting}, RUN_TIMEOUT_S);
    expect_orderly_end(run);
    EXPECT_EQ(run.out, joined({echo(parsed_with(DEV_TYPE, c.dev_type)), "VCI_OpenDevice failed"}));
    Lines err = split_lines(run.err);
    ASSERT_EQ(err.size(), 1u) << run.err;
    std::string name = c.setting.substr(0, c.setting.find('='));
    EXPECT_EQ(err[0].rfind("canlib: VCI_OpenDevice: ", 0), 0u) << err[0];
    EXPECT_NE(err[0].find(name), std::string::npos) << err[0];
}

INSTANTIATE_TEST_SUITE_P(Settings, BadSetting, testing::ValuesIn(bad_setting_cases),
                         [](const testing::TestParamInfo<BadSettingCase> &info) {
                             return std::string(info.param.name);
                         });

// --- Refused kernel resources ---------------------------------------------

struct RefusalCase {
    const char *name;
    const char *refuse; // CANTEST_RT_REFUSE
    Lines after_echo;
};

// On the four-channel card, 10 x 2 frames per channel.
const Parsed four_channels = {14, 0, 0xf, 0x1400, 0, 0, 10, 2};

Lines refused_receiver(const std::string &line, int missing) {
    std::vector<RxEnd> ends;
    for (int ch = 0; ch < 4; ++ch)
        if (ch != missing)
            ends.push_back({ch, 0}); // no traffic is sent without every receiver
    return opened_run({0, 1, 2, 3}, prompt(10, 2, 0x00, 0x14), {line}, {}, {}, ends, -1);
}

// The receivers before the refused one have ended when its wait is refused.
Lines refused_wait(int channel) {
    Lines lines = opened_run({0, 1, 2, 3}, prompt(10, 2, 0x00, 0x14), {}, {}, {},
                             {{0, 60}, {1, 60}, {2, 60}, {3, 60}}, -1);
    auto first_end = std::find(lines.begin(), lines.end(), terminated(0, 60));
    lines.insert(first_end + channel, "WaitForRtSemaphore(" + std::to_string(channel) + ") failed");
    return lines;
}

std::vector<RefusalCase> refusal_cases() {
    return {
        // The first receiver's thread.
        {"FirstThread", "thread=1", refused_receiver("CreateRtThread(0) failed", 0)},
        {"SecondThread", "thread=2", refused_receiver("CreateRtThread(1) failed", 1)},
        // The last receiver's thread: the others are running already.
        {"FourthThread", "thread=4", refused_receiver("CreateRtThread(3) failed", 3)},
        {"FirstSemaphore", "sem=1", refused_receiver("CreateRtSemaphore(0) failed", 0)},
        {"ThirdSemaphore", "sem=3", refused_receiver("CreateRtSemaphore(2) failed", 2)},
        // A refused wait: the receiver still ends and is waited for again.
        {"FirstWait", "wait=1", refused_wait(0)},
        {"SecondWait", "wait=2", refused_wait(1)},
    };
}

// Rows print as their names in test listings.
void PrintTo(const RefusalCase &c, std::ostream *os) {
    *os << c.name;
}

class RefusedResource : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedResource, FailsTheTestAndWindsDownInOrder) {
    const RefusalCase &c = GetParam();
    std::vector<std::string> args = {"14", "0", "0xF", "0x1400", "0", "0", "10", "2"};
    ToolRun run = run_tool(CANTEST_RTFAULTS_BINARY, args, "",
                           {std::string("CANTEST_RT_REFUSE=") + c.refuse}, RUN_TIMEOUT_S);
    expect_orderly_end(run);
    Lines expected = {echo(four_channels)};
    expected.insert(expected.end(), c.after_echo.begin(), c.after_echo.end());
    EXPECT_EQ(joined(normalise(run.out)), joined(expected));
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Kernel, RefusedResource, testing::ValuesIn(refusal_cases()),
                         [](const testing::TestParamInfo<RefusalCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
