// The SocketCAN backend's bench profile (socketcan/profile.h) on its own:
// read from CANTEST_SOCKETCAN_PROFILE, silent and reading no clock when off,
// and when on its close lines carry what the calls' hooks summed.
#include "socketcan/profile.h"
#include "test_common.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

using namespace canlib;

namespace {

// The hooks of one receive call of 10 frames and one transmit call of 20 on
// channel 0, as socketcan/io.cpp calls them.
void one_call_each(SockProfile &p) {
    SockStopwatch tx(p.on());
    p.tx_begin(tx);
    p.tx_call(0, 20);
    tx.lap(p.tx_map_ns(0));
    tx.lap(p.tx_send_ns(0));
    p.tx_queue_full(0);
    tx.lap(p.tx_full_ns(0));
    p.tx_return();
    SockStopwatch rx(p.on());
    p.rx_begin(0, rx);
    SockRxStages stages;
    rx.lap(stages.wait_ns);
    stages = {3000, 1000, 2000}; // ns: the lines give them per frame
    p.rx_end(0, 10, stages);
}

} // namespace

TEST(SockProfile, OnOnlyWhenTheSettingIsOne) {
    const struct {
        const char *intent;
        const char *value; // null: unset
        bool on;
    } cases[] = {
        {"unset", nullptr, false},
        {"1 turns it on", "1", true},
        {"0 leaves it off", "0", false},
        {"empty leaves it off", "", false},
        {"any other word leaves it off", "yes", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        if (c.value)
            setenv("CANTEST_SOCKETCAN_PROFILE", c.value, 1);
        else
            unsetenv("CANTEST_SOCKETCAN_PROFILE");
        SockProfile p;
        EXPECT_EQ(p.on(), c.on);
    }
    unsetenv("CANTEST_SOCKETCAN_PROFILE");
}

// Off, the hooks sum nothing and the close says nothing; a stopwatch reads
// no clock, so its laps add nothing.
TEST(SockProfile, OffIsSilentAndReadsNoClock) {
    unsetenv("CANTEST_SOCKETCAN_PROFILE");
    SockProfile p;
    one_call_each(p);
    SockStopwatch w(false);
    int64_t stage = 0;
    w.lap(stage);
    EXPECT_EQ(w.started(), 0);
    EXPECT_EQ(stage, 0);
    EXPECT_EQ(stderr_of([&] { p.report(0, 1, "vcan0"); }), "");
}

// On, the last channel's close gives its receive and transmit lines, then the
// card's traffic and process lines; a channel before the last only its own.
TEST(SockProfile, OnTheCloseLinesCarryWhatTheHooksSummed) {
    setenv("CANTEST_SOCKETCAN_PROFILE", "1", 1);
    SockProfile p;
    unsetenv("CANTEST_SOCKETCAN_PROFILE");
    ASSERT_TRUE(p.on());
    one_call_each(p);
    const std::string n = "[0-9]+";
    const std::vector<std::string> want = {
        "canlib: CAN0 \\(vcan0\\) receive profile: 10 frames in 1 calls \\(10\\.0 a call\\); "
        "the receiving thread's CPU per frame: recvmmsg 100 ns, mapping 200 ns, the tool "
        "between calls \\(verify, match\\) 0 ns, poll and gather 300 ns",
        "canlib: CAN0 \\(vcan0\\) transmit profile: 20 frames in 1 calls; the sending "
        "thread's CPU per frame: mapping " +
            n + " ns, sendmmsg " + n +
            " ns, waits on a full "
            "queue " +
            n + " ns \\(1 times full\\)",
        "canlib: traffic profile: first transmit to last frame received " + n +
            " ms: the "
            "process's CPU [0-9.]+% of it, the guest idle -?[0-9.]+% \\(all its CPUs\\), " +
            n + " voluntary and " + n +
            " involuntary context switches; the sending thread's CPU "
            "between transmit calls \\(making and noting the frames\\) 0 ns per frame sent",
        "canlib: receive profile: the process's CPU so far " + n +
            " ns per frame received "
            "\\(10 frames\\)",
    };
    std::vector<std::string> got = lines_of(stderr_of([&] { p.report(0, 1, "vcan0"); }));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_TRUE(std::regex_match(got[i], std::regex(want[i]))) << got[i];
    // Channel 0 of two: not the last, so its own lines only.
    EXPECT_EQ(lines_of(stderr_of([&] { p.report(0, 2, "vcan0"); })).size(), 2u);
}
