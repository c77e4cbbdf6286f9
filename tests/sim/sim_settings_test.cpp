// The simulated card's settings: good values and the ones it must refuse,
// through the parser and through VCI_OpenDevice.
#include "sim_settings.h"
#include "sim_test_util.h"

#include <gtest/gtest.h>

namespace {

using canlib::SimSettings;

struct SettingsCase {
    const char *intent;
    const char *pacing, *faults, *stats; // null: not set
    bool good;
    const char *named; // a bad value's message names this setting
    SimSettings want;  // the result when good
};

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
    {"a kind named twice: the last counts",
     nullptr,
     "txshort=5,txshort=7",
     nullptr,
     true,
     "",
     {.txshort = 7}},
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
    {"N in hex", nullptr, "drop=0x10", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"space before =", nullptr, "drop =10", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"space after the comma",
     nullptr,
     "drop=10, corrupt=3",
     nullptr,
     false,
     "CANTEST_SIM_FAULTS",
     {}},
    {"trailing comma", nullptr, "drop=10,", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"leading comma", nullptr, ",drop=10", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"empty item", nullptr, "drop=10,,corrupt=3", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"no kind", nullptr, "=10", nullptr, false, "CANTEST_SIM_FAULTS", {}},
    {"good faults, bad pacing", "x", "drop=10", nullptr, false, "CANTEST_SIM_PACING", {}},
};

TEST(SimSettings, ParserTakesGoodValuesAndNamesTheBadOne) {
    for (const SettingsCase &c : settings_cases) {
        SCOPED_TRACE(c.intent);
        // A failed parse leaves the caller's settings as they were.
        SimSettings s;
        s.paced = false;
        s.stats = true;
        s.corrupt = s.drop = s.txshort = s.rxfail = s.dup = s.buserr = s.overrun = 77;
        char error[512] = "";
        bool ok = canlib::sim_parse_settings(c.pacing, c.faults, c.stats, nullptr, s, error,
                                             sizeof error);
        ASSERT_EQ(ok, c.good) << error;
        if (!c.good) {
            EXPECT_EQ(std::string(error).rfind(c.named, 0), 0u) << error;
            EXPECT_FALSE(s.paced);
            EXPECT_TRUE(s.stats);
            EXPECT_EQ(s.corrupt, 77u);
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
    }
}

// From the environment: a bad value makes VCI_OpenDevice fail with one line
// naming the setting; a good one opens the card silently.
TEST(SimSettings, OpenDeviceRefusesABadSettingInOneLine) {
    for (const SettingsCase &c : settings_cases) {
        SCOPED_TRACE(c.intent);
        sim_env(c.pacing, c.faults, c.stats);
        StderrCapture err;
        int32_t opened = VCI_OpenDevice(4, 2, 0);
        if (opened == 1)
            VCI_CloseDevice(4, 2);
        std::string text = err.take();
        EXPECT_EQ(opened, c.good ? 1 : 0);
        if (c.good) {
            // Stats print at close; nothing else is said.
            if (!c.want.stats) {
                EXPECT_EQ(text, "");
            }
        } else {
            std::string prefix = std::string("canlib: VCI_OpenDevice: ") + c.named + "=";
            EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
            EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
        }
    }
    sim_env(nullptr);
}

} // namespace
