// The simulated controllers' states through the library's calls: bus errors
// that take a sender bus-off (and those that do not), the restart after it
// (CANTEST_SIM_RESTART_MS), a channel that vanishes and comes back
// (CANTEST_SIM_GONE), and the outages each leaves in the account.
#include "monotonic.h"
#include "sim/settings.h"
#include "sim_test_util.h"
#include "test_common.h"
#include "vci_account.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

namespace {

// The two settings of this file, set for a test's cards and unset after.
struct StateEnv {
    StateEnv(const char *restart_ms, const char *gone) {
        put("CANTEST_SIM_RESTART_MS", restart_ms);
        put("CANTEST_SIM_GONE", gone);
    }
    ~StateEnv() {
        unsetenv("CANTEST_SIM_RESTART_MS");
        unsetenv("CANTEST_SIM_GONE");
        sim_env(nullptr);
    }
    static void put(const char *name, const char *value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
};

// Frame seq (from 1) of a channel's stream: its number in bytes 0-3.
CanFrame frame_no(uint32_t seq) {
    CanFrame f = {};
    f.ID = 0x123;
    f.Length = 4;
    memcpy(f.Data, &seq, 4);
    return f;
}

std::vector<CanFrame> frames_from(uint32_t first, uint32_t count) {
    std::vector<CanFrame> v;
    for (uint32_t i = 0; i < count; ++i)
        v.push_back(frame_no(first + i));
    return v;
}

std::vector<uint32_t> numbers(const std::vector<CanFrame> &got) {
    std::vector<uint32_t> v;
    for (const CanFrame &f : got) {
        uint32_t seq;
        memcpy(&seq, f.Data, 4);
        v.push_back(seq);
    }
    return v;
}

CanChannelAccount account_of(int32_t type, int ch) {
    CanChannelAccount a{};
    EXPECT_EQ(VCI_ReadAccount(type, 0, ch, &a), 1);
    return a;
}

uint64_t error_frames(const CanChannelAccount &a, const std::string &cls) {
    for (uint32_t i = 0; i < a.ErrorFrameClasses; ++i)
        if (cls == a.ErrorFrames[i].Class)
            return a.ErrorFrames[i].Frames;
    return 0;
}

// The seconds of a line's "from T1 s to T2 s".
bool spell_of(const std::string &line, double &from, double &to) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("from ([0-9]+\\.[0-9]{3}) s to ([0-9]+\\.[0-9]{3}) s")))
        return false;
    from = std::stod(m[1]);
    to = std::stod(m[2]);
    return true;
}

const char *const T = "[0-9]+\\.[0-9]{3}"; // a line's seconds

// buserr=N destroys one frame in N: +8 for it, -1 for it sent again and for
// each of the N - 1 after it, so the counter climbs 8 - N every N frames.
// With N up to 7 it passes 255 on some error, and the sender goes bus-off
// there: the frame destroyed then is lost, though handed on. With 8 or more
// it never passes 8. The table's figures are worked by hand: at N = 7 the
// 249th error takes it from 255 - 7 + 8 = 256; the frames handed on are 249 x 7.
TEST(SimStates, BusErrorsTakeASenderBusOffWhenOneFrameInSevenOrMoreIsDestroyed) {
    const struct {
        uint32_t n;
        uint32_t handed_on; // 0: never bus-off in the 2000 frames
        uint32_t tec;       // at the bus-off
    } cases[] = {{1, 37, 260},   {2, 86, 260},   {3, 153, 258}, {4, 252, 256}, {5, 420, 257},
                 {6, 750, 256},  {7, 1743, 256}, {8, 0, 0},     {9, 0, 0},     {12, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE("buserr=" + std::to_string(c.n));
        std::string faults = "buserr=" + std::to_string(c.n);
        sim_env("0", faults.c_str());
        StateEnv env(nullptr, nullptr);
        TestCard card(16, 0);
        card.up(0);
        card.up(1);
        StderrCapture err;
        int64_t before = monotonic_ns();
        uint32_t sent = card.send(0, frames_from(1, 2000));
        int64_t after = monotonic_ns();
        std::string text = err.take();
        std::vector<uint32_t> got = numbers(card.drain(1, 2000, 0));
        CanChannelAccount a = account_of(16, 0);
        if (c.handed_on == 0) {
            EXPECT_EQ(sent, 2000u);
            EXPECT_EQ(text, "");
            EXPECT_STREQ(a.State, "error-active");
            EXPECT_LE(a.TxErrorCounter, 8u);
            EXPECT_EQ(a.Outages, 0u);
            EXPECT_EQ(got.size(), 2000u);
            continue;
        }
        EXPECT_EQ(sent, c.handed_on);
        std::string line = std::string("canlib: VCI_Transmit\\(0\\): the controller went bus-off ") +
                           T + " s after the channel started, tx/rx error counters " +
                           std::to_string(c.tec) + "/0: " + std::to_string(c.handed_on) +
                           " of 2000 frames sent, the channel sends nothing more; have the "
                           "simulated card restart it: CANTEST_SIM_RESTART_MS=100\n";
        EXPECT_TRUE(std::regex_match(text, std::regex(line))) << text;
        EXPECT_STREQ(a.State, "bus-off");
        EXPECT_EQ(a.TxErrorCounter, c.tec);
        EXPECT_EQ(a.BusOff, 1u);
        EXPECT_EQ(a.Restarts, 0u);
        ASSERT_EQ(a.Outages, 1u);
        EXPECT_STREQ(a.Outage[0].Cause, "bus-off");
        EXPECT_GE(a.Outage[0].StartNs, before);
        EXPECT_LE(a.Outage[0].StartNs, after);
        EXPECT_EQ(a.Outage[0].EndNs, 0);
        EXPECT_EQ(a.Outage[0].SentBefore, c.handed_on);
        // The receiver got every frame but the one lost with the bus-off, the
        // last handed on.
        std::vector<uint32_t> want;
        for (uint32_t i = 1; i < c.handed_on; ++i)
            want.push_back(i);
        EXPECT_EQ(got, want);
        // It sends nothing more, and says so with the bus-off's time.
        StderrCapture again;
        EXPECT_EQ(card.send(0, frames_from(1, 5)), 0u);
        EXPECT_TRUE(std::regex_match(
            again.take(),
            std::regex(std::string("canlib: VCI_Transmit\\(0\\): the controller went bus-off ") +
                       T + " s after the channel started, tx/rx error counters " +
                       std::to_string(c.tec) +
                       "/0: 0 of 5 frames sent, the channel sends nothing more; have the "
                       "simulated card restart it: CANTEST_SIM_RESTART_MS=100\n")));
    }
}

// With CANTEST_SIM_RESTART_MS the controller comes back error-active with
// both counters 0, counts the restart and goes on with the batch. buserr=3
// takes it bus-off on its 153rd frame, and the pattern starts again after
// each restart (153 is a multiple of 3): 13 bus-offs in 2000 frames, each
// losing the frame it destroyed, frames 153, 306, ..., 1989.
TEST(SimStates, RestartMakesTheControllerErrorActiveCountsItAndSendingGoesOn) {
    sim_env("0", "buserr=3");
    StateEnv env("100", nullptr);
    TestCard card(16, 0);
    card.up(0);
    card.up(1);
    StderrCapture err;
    EXPECT_EQ(card.send(0, frames_from(1, 2000)), 2000u);
    std::vector<std::string> lines = lines_of(err.take());
    ASSERT_EQ(lines.size(), 13u);
    for (const std::string &l : lines)
        EXPECT_TRUE(std::regex_match(
            l, std::regex(std::string("canlib: VCI_Transmit\\(0\\): the controller was bus-off "
                                      "from ") +
                          T + " s to " + T +
                          " s after the channel started, tx/rx error counters 258/0; restarted "
                          "\\(CANTEST_SIM_RESTART_MS=100\\): sending goes on")))
            << l;
    std::vector<uint32_t> want;
    for (uint32_t i = 1; i <= 2000; ++i)
        if (i % 153 != 0)
            want.push_back(i);
    EXPECT_EQ(numbers(card.drain(1, 2000, 0)), want);
    CanChannelAccount a = account_of(16, 0);
    // After the last restart, frames 1990 to 2000: errors on 1992, 1995 and
    // 1998, +8 - 1 each, and 6 frames sent whole besides after the first: 15.
    EXPECT_STREQ(a.State, "error-active");
    EXPECT_EQ(a.TxErrorCounter, 15u);
    EXPECT_EQ(a.RxErrorCounter, 0u);
    EXPECT_EQ(a.BusOff, 13u);
    EXPECT_EQ(a.Restarts, 13u);
    EXPECT_EQ(error_frames(a, "restarted"), 13u);
    EXPECT_EQ(error_frames(a, "bus-off"), 13u);
    ASSERT_EQ(a.Outages, 13u);
    for (int k = 0; k < CAN_ACCOUNT_OUTAGES; ++k) {
        SCOPED_TRACE("outage " + std::to_string(k));
        EXPECT_STREQ(a.Outage[k].Cause, "bus-off");
        EXPECT_EQ(a.Outage[k].SentBefore, 153u * (k + 1));
        // Unpaced, at once.
        EXPECT_GE(a.Outage[k].EndNs, a.Outage[k].StartNs);
        if (k > 0) {
            EXPECT_GE(a.Outage[k].StartNs, a.Outage[k - 1].EndNs);
        }
    }
}

// Paced, the restart comes its time after the bus-off on the bus's schedule,
// and the transmit call waits for it.
TEST(SimStates, PacedRestartComesItsTimeAfterTheBusOffAndTheCallWaits) {
    sim_env("1", "buserr=3");
    StateEnv env("50", nullptr);
    TestCard card(16, 0);
    card.up(0);
    card.up(1);
    StderrCapture err;
    EXPECT_EQ(card.send(0, frames_from(1, 200)), 200u);
    int64_t returned = monotonic_ns();
    std::string text = err.take();
    CanChannelAccount a = account_of(16, 0);
    ASSERT_EQ(a.Outages, 1u);
    EXPECT_EQ(a.Outage[0].SentBefore, 153u);
    EXPECT_EQ(a.Outage[0].EndNs - a.Outage[0].StartNs, 50000000);
    EXPECT_GE(returned, a.Outage[0].EndNs);
    EXPECT_EQ(a.Restarts, 1u);
    double from = 0, to = 0;
    ASSERT_TRUE(spell_of(text, from, to)) << text;
    EXPECT_NEAR(to - from, 0.050, 0.0011); // each rounded to the ms
    EXPECT_EQ(card.drain(1, 199, 100).size(), 199u);
}

// A lone transmitter, nobody to acknowledge: its counter stops at 128,
// error-passive, however long it tries; it never goes bus-off.
TEST(SimStates, LoneTransmitterStaysErrorPassive) {
    sim_env("0");
    StateEnv env("100", nullptr);
    TestCard card(16, 0);
    card.up(0);
    StderrCapture err;
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(card.send(0, frames_from(1, 10)), 0u);
    std::vector<std::string> lines = lines_of(err.take());
    ASSERT_EQ(lines.size(), 50u);
    for (const std::string &l : lines)
        EXPECT_EQ(l, "canlib: VCI_Transmit(0): no acknowledgement: no other channel is started on "
                     "this bus at this bit timing; the controller is error-passive, transmit "
                     "error counter 128; 0 of 10 frames sent");
    CanChannelAccount a = account_of(16, 0);
    EXPECT_STREQ(a.State, "error-passive");
    EXPECT_EQ(a.TxErrorCounter, 128u);
    EXPECT_EQ(a.BusOff, 0u);
    EXPECT_EQ(a.Outages, 0u);
}

// CANTEST_SIM_GONE=2@0+1000: channel 2 vanishes at the card's first transmit
// call and comes back 1 s later. Meanwhile it hears nothing (channel 1
// still acknowledges), its receive calls say so once and give 0, its
// transmit call waits for it; the spell is an outage in its account.
TEST(SimStates, GoneChannelHearsNothingAndItsSenderWaitsUntilItIsBack) {
    sim_env("0");
    StateEnv env(nullptr, "2@0+1000");
    TestCard card(14, 0);
    card.up(0);
    card.up(1);
    card.up(2);
    int64_t before = monotonic_ns();
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(card.send(0, frames_from(1, 10)), 10u); }), "");
    int64_t after = monotonic_ns();
    std::string text = stderr_of([&] {
        std::vector<CanFrame> none;
        EXPECT_EQ(card.receive(2, none, 100, 0), 0);
        EXPECT_EQ(card.receive(2, none, 100, 0), 0);
    });
    EXPECT_TRUE(std::regex_match(
        text, std::regex(std::string("canlib: VCI_Receive\\(2\\): the channel is gone ") + T +
                         " s after it started: waiting for it to come back\n")))
        << text;
    CanChannelAccount a = account_of(14, 2);
    EXPECT_STREQ(a.State, "gone");
    ASSERT_EQ(a.Outages, 1u);
    EXPECT_STREQ(a.Outage[0].Cause, "gone");
    EXPECT_GE(a.Outage[0].StartNs, before);
    EXPECT_LE(a.Outage[0].StartNs, after);
    EXPECT_EQ(a.Outage[0].EndNs, 0);
    EXPECT_EQ(a.Outage[0].SentBefore, 0u);

    std::string line = stderr_of([&] { EXPECT_EQ(card.send(2, frames_from(101, 5)), 5u); });
    int64_t returned = monotonic_ns();
    EXPECT_TRUE(std::regex_match(
        line, std::regex(std::string("canlib: VCI_Transmit\\(2\\): the channel was gone from ") +
                         T + " s to " + T + " s after it started and is back: sending goes on\n")))
        << line;
    double from = 0, to = 0;
    ASSERT_TRUE(spell_of(line, from, to));
    EXPECT_NEAR(to - from, 1.000, 0.0011);
    a = account_of(14, 2);
    EXPECT_STREQ(a.State, "error-active");
    ASSERT_EQ(a.Outages, 1u);
    EXPECT_EQ(a.Outage[0].EndNs - a.Outage[0].StartNs, 1000000000);
    EXPECT_GE(returned, a.Outage[0].EndNs);

    // Channel 1 heard all; channel 2 missed what came while it was gone.
    std::vector<uint32_t> heard1, heard2;
    text = stderr_of([&] {
        EXPECT_EQ(card.send(0, frames_from(11, 10)), 10u);
        heard1 = numbers(card.drain(1, 25, 0));
        heard2 = numbers(card.drain(2, 10, 0));
    });
    EXPECT_EQ(heard1, (std::vector<uint32_t>{1,   2,   3,   4,   5,  6,  7,  8,  9,
                                             10,  101, 102, 103, 104, 105, 11, 12, 13,
                                             14,  15,  16,  17,  18,  19,  20}));
    EXPECT_EQ(heard2, (std::vector<uint32_t>{11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
    EXPECT_TRUE(std::regex_match(
        text, std::regex(std::string("canlib: VCI_Receive\\(2\\): the channel is back ") + T +
                         " s after it started: receiving goes on\n")))
        << text;
}

// A channel gone for good leaves its only partner unacknowledged (a lone
// sender: error-passive, nothing sent); its state is "gone" at the close and
// its outage never ends.
TEST(SimStates, ChannelGoneForGoodLeavesItsPartnerAloneAndIsGoneAtClose) {
    sim_env("0", nullptr, "1");
    StateEnv env(nullptr, "1@0");
    StderrCapture err;
    {
        TestCard card(16, 0);
        card.up(0);
        card.up(1);
        EXPECT_EQ(card.send(0, frames_from(1, 10)), 0u);
    }
    std::string text = err.take();
    EXPECT_NE(text.find("canlib: VCI_Transmit(0): no acknowledgement: no other channel is started "
                        "on this bus at this bit timing; the controller is error-passive, "
                        "transmit error counter 128; 0 of 10 frames sent\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("canlib: CAN1 (card 16/0): gone at close (was error-active), tx/rx error "
                        "counters 0/0; during the test: 0 bus errors"),
              std::string::npos)
        << text;
    CanChannelAccount a = account_of(16, 1);
    EXPECT_STREQ(a.State, "gone");
    ASSERT_EQ(a.Outages, 1u);
    EXPECT_STREQ(a.Outage[0].Cause, "gone");
    EXPECT_EQ(a.Outage[0].EndNs, 0);
}

// The frames a gone channel had handed on before its spell began count in
// its outage: it vanishes 1 s after its first call, which starts the clock
// of the spell, and the next, after that, finds it gone (or, on a machine
// that stalls, already back: the outage is the same).
TEST(SimStates, GoneOutageCountsTheFramesHandedOnBeforeIt) {
    sim_env("0");
    StateEnv env(nullptr, "0@1000+100");
    TestCard card(16, 0);
    card.up(0);
    card.up(1);
    StderrCapture err;
    EXPECT_EQ(card.send(0, frames_from(1, 10)), 10u);
    usleep(1100000);
    EXPECT_EQ(card.send(0, frames_from(11, 10)), 10u);
    CanChannelAccount a = account_of(16, 0);
    ASSERT_EQ(a.Outages, 1u);
    EXPECT_STREQ(a.Outage[0].Cause, "gone");
    EXPECT_EQ(a.Outage[0].SentBefore, 10u);
    EXPECT_EQ(a.Outage[0].EndNs - a.Outage[0].StartNs, 100000000);
    EXPECT_EQ(card.drain(1, 20, 0).size(), 20u);
}

TEST(SimStates, SettingsTakeGoodValuesAndNameTheBadOne) {
    const struct {
        const char *restart, *gone; // one of them set
        bool good;
        uint32_t restart_ms;
        int32_t channel;
        uint32_t at, span;
    } cases[] = {
        {"100", nullptr, true, 100, -1, 0, 0},
        {"0", nullptr, true, 0, -1, 0, 0},
        {"3600000", nullptr, true, 3600000, -1, 0, 0},
        {"3600001", nullptr, false, 0, -1, 0, 0},
        {"0x36EE80", nullptr, true, 3600000, -1, 0, 0}, // hex, as every number of the tool
        {"0x36EE81", nullptr, false, 0, -1, 0, 0},
        {"", nullptr, false, 0, -1, 0, 0},
        {"-1", nullptr, false, 0, -1, 0, 0},
        {"100ms", nullptr, false, 0, -1, 0, 0},
        {nullptr, "1@500", true, 0, 1, 500, 0},
        {nullptr, "3@0+1", true, 0, 3, 0, 1},
        {nullptr, "2@0x10+0x20", true, 0, 2, 16, 32},
        {nullptr, "0@10+0", false, 0, -1, 0, 0},
        {nullptr, "4@1", false, 0, -1, 0, 0},
        {nullptr, "1@", false, 0, -1, 0, 0},
        {nullptr, "1", false, 0, -1, 0, 0},
        {nullptr, "1@5+", false, 0, -1, 0, 0},
        {nullptr, "@5", false, 0, -1, 0, 0},
        {nullptr, "1@5+3+4", false, 0, -1, 0, 0},
        {nullptr, "1@x", false, 0, -1, 0, 0},
        {nullptr, "", false, 0, -1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.restart ? c.restart : c.gone));
        canlib::SimSettings s;
        char error[512] = "";
        bool ok = c.restart ? canlib::sim_parse_restart(c.restart, s, error, sizeof error)
                            : canlib::sim_parse_gone(c.gone, s, error, sizeof error);
        EXPECT_EQ(ok, c.good) << error;
        if (!ok) {
            EXPECT_EQ(std::string(error).rfind(c.restart ? "CANTEST_SIM_RESTART_MS=\""
                                                         : "CANTEST_SIM_GONE=\"",
                                               0),
                      0u)
                << error;
            EXPECT_EQ(s.restart_ms, 0u);
            EXPECT_EQ(s.gone_channel, -1);
            continue;
        }
        EXPECT_EQ(s.restart_ms, c.restart_ms);
        EXPECT_EQ(s.gone_channel, c.channel);
        EXPECT_EQ(s.gone_at_ms, c.at);
        EXPECT_EQ(s.gone_for_ms, c.span);
    }
    // Through the open: one line, and the channel must be the card's.
    const struct {
        const char *restart, *gone, *err;
    } opens[] = {
        {"x", nullptr,
         "canlib: VCI_OpenDevice: CANTEST_SIM_RESTART_MS=\"x\": expected the ms from 0 (no "
         "restart) to 3600000 after which a controller restarts itself from bus-off\n"},
        {nullptr, "2@5",
         "canlib: VCI_OpenDevice: CANTEST_SIM_GONE=\"2@5\": channel 2, but the card has channels "
         "0 to 1\n"},
        {nullptr, "1@5+5", ""},
    };
    for (const auto &o : opens) {
        StateEnv env(o.restart, o.gone);
        StderrCapture err;
        int32_t opened = VCI_OpenDevice(16, 3, 0);
        if (opened == 1)
            VCI_CloseDevice(16, 3);
        EXPECT_EQ(err.take(), o.err);
        EXPECT_EQ(opened, o.err[0] == '\0' ? 1 : 0);
    }
}

} // namespace
