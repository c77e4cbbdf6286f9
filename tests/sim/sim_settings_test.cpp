// The simulated card's settings: good values and the ones it must refuse,
// through the parser and through VCI_OpenDevice.
#include "sim/settings.h"
#include "sim_test_util.h"

#include <gtest/gtest.h>

namespace {

using canlib::SimSettings;

// Checks which values of the simulated card's four settings are accepted and what a refusal says.
// One table of cases feeds two tests: the first hands the strings straight to the parser and
// compares the resulting settings, the second puts them in the environment and opens a card. A
// further test covers the rule that depends on the card opened, a deaf channel it does not have.
// The environment is shared by the whole process, so each case sets it before opening, and the
// tests that use it reset it at their end.
struct SettingsCase {
    const char *intent;
    // Null and the empty string are different cases: an empty fault list means no faults, but
    // empty pacing, stats or wiring is refused.
    const char *pacing, *faults, *stats; // null: not set
    bool good;
    // Empty in good rows, where it is not read.
    const char *named; // a bad value's message names this setting
    // Bad rows leave this at the defaults, and neither test compares it for them.
    SimSettings want;  // the result when good
    // Last and with a default, so that rows not about wiring can leave it out.
    const char *wiring = nullptr;
};

// The buses of the four channels, each named by its lowest channel.
SimSettings wired(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    // Everything but the buses stays at its default, so a wiring row also checks that wiring
    // changes nothing else. For "1+2" the buses are 0, 1, 1, 3: channel 2 joins bus 1 and the
    // others keep their own number.
    SimSettings s;
    s.bus[0] = b0;
    s.bus[1] = b1;
    s.bus[2] = b2;
    s.bus[3] = b3;
    return s;
}

SimSettings deaf(int ch) {
    SimSettings s;
    s.deaf = ch;
    return s;
}

// A fault's N runs from 1 to 4294967295, in decimal or in hex of at most eight digits: 0x10 is 16,
// while 0x000000001 is refused for its nine digits although its value is 1. deaf is different: it
// names a channel, so 0 is good, and it takes exactly one digit from 0 to 3. Designated
// initializers must keep the member order of SimSettings, whatever order the fault string uses.
const SettingsCase settings_cases[] = {
    {"nothing set: paced, no stats, no faults", nullptr, nullptr, nullptr, true, "", {}},
    {"pacing off", "0", nullptr, nullptr, true, "", {.paced = false}},
    {"pacing on", "1", nullptr, nullptr, true, "", {}},
    {"stats on", nullptr, nullptr, "1", true, "", {.stats = true}},
    {"stats off", nullptr, nullptr, "0", true, "", {}},
    {"empty fault list: none", nullptr, "", nullptr, true, "", {}},
    {"one kind", nullptr, "corrupt=1000", nullptr, true, "", {.corrupt = 1000}},
    {"all seven kinds, any order",
     nullptr,
     "rxfail=4,overrun=7,dup=5,txshort=3,buserr=6,drop=2,corrupt=1",
     nullptr,
     true,
     "",
     {.corrupt = 1, .drop = 2, .txshort = 3, .rxfail = 4, .dup = 5, .buserr = 6, .overrun = 7}},
    {"largest N", nullptr, "drop=4294967295", nullptr, true, "", {.drop = 4294967295u}},
    {"a kind named twice: refused, as in every name=value setting",
     nullptr,
     "txshort=5,txshort=7",
     nullptr,
     false,
     "CANTEST_SIM_FAULTS",
     {}},
    {"all three together",
     "0",
     "rxfail=9",
     "1",
     true,
     "",
     {.paced = false, .stats = true, .rxfail = 9}},

    {"pacing empty", "", nullptr, nullptr, false, "CANTEST_SIM_PACING", {}},
    {"pacing 2", "2", nullptr, nullptr, false, "CANTEST_SIM_PACING", {}},
    {"pacing a word", "yes", nullptr, nullptr, false, "CANTEST_SIM_PACING", {}},
    {"pacing with a space", "1 ", nullptr, nullptr, false, "CANTEST_SIM_PACING", {}},
    {"pacing 01", "01", nullptr, nullptr, false, "CANTEST_SIM_PACING", {}},
    {"stats 2", nullptr, nullptr, "2", false, "CANTEST_SIM_STATS", {}},
    {"stats empty", nullptr, nullptr, "", false, "CANTEST_SIM_STATS", {}},
    {"stats a word", nullptr, nullptr, "on", false, "CANTEST_SIM_STATS", {}},
    {"unknown kind", nullptr, "bitflip=3", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"kind in capitals", nullptr, "CORRUPT=3", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"kind without N", nullptr, "corrupt", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"kind with empty N", nullptr, "corrupt=", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"N zero", nullptr, "drop=0", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"N negative", nullptr, "drop=-1", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"N past 32 bits", nullptr, "drop=4294967296", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"N with a suffix", nullptr, "drop=10x", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"N in hex, as every number of the tool", nullptr, "drop=0x10", nullptr, true, "",
     {.drop = 16}},
    {"N in hex, all 32 bits", nullptr, "dup=0XFFFFFFFF", nullptr, true, "", {.dup = 4294967295u}},
    {"N in hex past eight digits", nullptr, "drop=0x000000001", nullptr, false,
     "CANTEST_SIM_FAULTS", {}},
    {"N a hex prefix alone", nullptr, "drop=0x", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"N in hex zero", nullptr, "drop=0x0", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"space before =", nullptr, "drop =10", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"space after the comma",
     nullptr,
     "drop=10, corrupt=3",
     nullptr,
     false,
     "CANTEST_SIM_FAULTS",
     {}},
    {"trailing comma", nullptr, "drop=10,", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"a kind given twice, not side by side", nullptr, "drop=10,corrupt=3,drop=5", nullptr, false,
     "CANTEST_SIM_FAULTS", {}},
    {"leading comma", nullptr, ",drop=10", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"empty item", nullptr, "drop=10,,corrupt=3", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"no kind", nullptr, "=10", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"good faults, bad pacing", "x", "drop=10", nullptr, false, "CANTEST_SIM_PACING", {}},

    {"reorder", nullptr, "reorder=9", nullptr, true, "", {.reorder = 9}},
    {"reorder zero", nullptr, "reorder=0", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"deaf channel 0", nullptr, "deaf=0", nullptr, true, "", deaf(0)},
    {"deaf channel 3 among others", nullptr, "drop=5,deaf=3", nullptr, true, "",
     [] {
         // Two faults in one list must both reach the result, so the count is added to the deaf
         // settings.
         SimSettings s = deaf(3);
         s.drop = 5;
         return s;
     }()},
    {"deaf twice: refused", nullptr, "deaf=1,deaf=2", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"deaf past channel 3", nullptr, "deaf=4", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"deaf with two digits", nullptr, "deaf=01", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"deaf with no channel", nullptr, "deaf=", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"deaf negative", nullptr, "deaf=-1", nullptr, false, "CANTEST_SIM_FAULTS", {}},

    {"wiring: two pairs", nullptr, nullptr, nullptr, true, "", wired(0, 0, 2, 2), "0+1,2+3"},
    {"wiring: pairs named high first", nullptr, nullptr, nullptr, true, "", wired(0, 1, 0, 1),
     "3+1,2+0"},
    {"wiring: all four on one bus", nullptr, nullptr, nullptr, true, "", wired(0, 0, 0, 0),
     "0+1+2+3"},
    {"wiring: one pair, the others alone", nullptr, nullptr, nullptr, true, "", wired(0, 1, 1, 3),
     "1+2"},
    {"wiring: each alone", nullptr, nullptr, nullptr, true, "", wired(0, 1, 2, 3), "0,1,2,3"},
    {"wiring: one channel named", nullptr, nullptr, nullptr, true, "", wired(0, 1, 2, 3), "2"},
    {"wiring empty", nullptr, nullptr, nullptr, false, "CANTEST_SIM_WIRING", {}, ""},
    {"wiring: channel 4", nullptr, nullptr, nullptr, false, "CANTEST_SIM_WIRING", {}, "0+4"},
    {"wiring: a channel twice in a bus",
     nullptr,
     nullptr,
     nullptr,
     false,
     "CANTEST_SIM_WIRING",
     {},
     "1+1"},
    {"wiring: a channel on two buses",
     nullptr,
     nullptr,
     nullptr,
     false,
     "CANTEST_SIM_WIRING",
     {},
     "0+1,1+2"},
    {"wiring: empty bus", nullptr, nullptr, nullptr, false, "CANTEST_SIM_WIRING", {}, "0+1,,2"},
    {"wiring: trailing comma", nullptr, nullptr, nullptr, false, "CANTEST_SIM_WIRING", {}, "0+1,"},
    {"wiring: trailing plus", nullptr, nullptr, nullptr, false, "CANTEST_SIM_WIRING", {}, "0+"},
    {"wiring: leading plus", nullptr, nullptr, nullptr, false, "CANTEST_SIM_WIRING", {}, "+0"},
    {"wiring: two digits", nullptr, nullptr, nullptr, false, "CANTEST_SIM_WIRING", {}, "01"},
    {"wiring: a space", nullptr, nullptr, nullptr, false, "CANTEST_SIM_WIRING", {}, "0+1, 2+3"},
    {"wiring: another separator",
     nullptr,
     nullptr,
     nullptr,
     false,
     "CANTEST_SIM_WIRING",
     {},
     "0+1;2+3"},
    {"good wiring, bad faults", nullptr, "deaf=x", nullptr, false, "CANTEST_SIM_FAULTS", {}, "0+1"},
};

TEST(SimSettings, ParserTakesGoodValuesAndNamesTheBadOne) {
    for (const SettingsCase &c : settings_cases) {
        SCOPED_TRACE(c.intent);
        // A failed parse leaves the caller's settings as they were.
        SimSettings s;
        // These starting values serve both outcomes. In a good row the parser has to overwrite
        // them even for settings that are not given: with nothing set, paced must turn from false
        // to true. In a bad row they must all survive.
        s.paced = false;
        s.stats = true;
        s.corrupt = s.drop = s.txshort = s.rxfail = s.dup = s.buserr = s.overrun = s.reorder = 77;
        s.deaf = 1;
        s.bus[3] = 1;
        char error[512] = "";
        bool ok = canlib::sim_parse_settings(c.pacing, c.faults, c.stats, c.wiring, s, error,
                                             sizeof error);
        // A good value wrongly refused prints the parser's message. The assertion ends the whole
        // test, so the rows after it do not run.
        ASSERT_EQ(ok, c.good) << error;
        if (!c.good) {
            // rfind from position 0 can match only at the start, so the message has to begin with
            // the setting's name.
            EXPECT_EQ(std::string(error).rfind(c.named, 0), 0u) << error;
            EXPECT_FALSE(s.paced);
            EXPECT_TRUE(s.stats);
            // Catches a parser that stores items as it reads them: "drop=10,corrupt=3,drop=5"
            // fails at its third item, when corrupt would already be 3.
            EXPECT_EQ(s.corrupt, 77u);
            EXPECT_EQ(s.reorder, 77u);
            EXPECT_EQ(s.deaf, 1);
            EXPECT_EQ(s.bus[3], 1);
            continue;
        }
        EXPECT_EQ(s.paced, c.want.paced);
        EXPECT_EQ(s.stats, c.want.stats);
        EXPECT_EQ(s.corrupt, c.want.corrupt);
        EXPECT_EQ(s.drop, c.want.drop);
        EXPECT_EQ(s.txshort, c.want.txshort);
        EXPECT_EQ(s.rxfail, c.want.rxfail);
        EXPECT_EQ(s.dup, c.want.dup);
        EXPECT_EQ(s.buserr, c.want.buserr);
        EXPECT_EQ(s.overrun, c.want.overrun);
        EXPECT_EQ(s.reorder, c.want.reorder);
        EXPECT_EQ(s.deaf, c.want.deaf);
        // Each channel holds the lowest channel of its bus, so the order of naming drops out:
        // "3+1,2+0" gives 0, 1, 0, 1.
        for (int ch = 0; ch < 4; ++ch)
            EXPECT_EQ(s.bus[ch], c.want.bus[ch]) << "CAN" << ch;
    }
}

// From the environment (a four-channel card): a bad value makes VCI_OpenDevice fail with one line
// naming the setting; a good one opens the card silently.
TEST(SimSettings, OpenDeviceRefusesABadSettingInOneLine) {
    for (const SettingsCase &c : settings_cases) {
        SCOPED_TRACE(c.intent);
        sim_env(c.pacing, c.faults, c.stats, c.wiring);
        // Capture starts before the open and is taken after the close, so it holds the output of
        // both.
        StderrCapture err;
        // Type 14 has four channels, which the table needs: its deaf=3 row would be refused on a
        // two-channel card.
        int32_t opened = VCI_OpenDevice(14, 2, 0);
        if (opened == 1)
            VCI_CloseDevice(14, 2);
        std::string text = err.take();
        EXPECT_EQ(opened, c.good ? 1 : 0);
        if (c.good) {
            // Stats print at close; nothing else is said.
            if (!c.want.stats) {
                EXPECT_EQ(text, "");
            }
        } else {
            // With the "=" the whole name must match, followed by the value.
            std::string prefix = std::string("canlib: VCI_OpenDevice: ") + c.named + "=";
            EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
            // The first newline must be the last character, which means exactly one line. Empty
            // text would pass here, as both sides are then npos, but it fails the prefix check
            // above.
            EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
        }
    }
    // The last row leaves a bad fault list in the environment, which would make later opens in
    // this process fail.
    sim_env(nullptr);
}

// A deaf channel must be one the card has (else it would inject nothing); a
// wiring may name channels the card lacks, as it names a rig's connectors.
TEST(SimSettings, OpenDeviceRefusesADeafChannelTheCardLacks) {
    // The parser knows no card and takes any deaf channel from 0 to 3, so this refusal can come
    // only at the open, where the number of channels is known.
    const struct {
        const char *intent;
        int32_t type;
        const char *faults, *wiring;
        const char *err; // "" when the card opens
    } cases[] = {
        {"deaf=1 on a two-channel card", 16, "deaf=1", nullptr, ""},
        {"deaf=2 on a two-channel card", 16, "dup=4,deaf=2", nullptr,
         "canlib: VCI_OpenDevice: CANTEST_SIM_FAULTS=\"dup=4,deaf=2\": deaf=2, but the card has "
         "channels 0 to 1\n"},
        {"deaf=3 on a four-channel card", 14, "deaf=3", nullptr, ""},
        {"four-channel wiring on a two-channel card", 16, nullptr, "0+1,2+3", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        sim_env(nullptr, c.faults, nullptr, c.wiring);
        StderrCapture err;
        int32_t opened = VCI_OpenDevice(c.type, 3, 0);
        if (opened == 1)
            VCI_CloseDevice(c.type, 3);
        // Compared whole, not by prefix: the message quotes the full fault list, then the one item
        // at fault and the channels the card has.
        EXPECT_EQ(err.take(), c.err);
        // The expected result follows from the message: an empty one means the card must open.
        EXPECT_EQ(opened, c.err[0] == '\0' ? 1 : 0);
    }
    sim_env(nullptr);
}

} // namespace
