// The simulated controllers' fault confinement, and the close line that
// reports a controller's account.
#include "account.h"
#include "sim/health.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using canlib::CtrlState;
using canlib::SimController;

// Drives the simulated CAN controller through runs of transmit and receive events and checks the
// error counters and state they lead to. A table pairs each run with the account expected at its
// end, and one test replays each row on a fresh controller. A second test takes one controller
// through bus-off, restart and bus-off again, to show what a restart clears and what it keeps. The
// last test needs no controller: it fills an account by hand and compares the text of the close
// line word for word.
enum Event { TX_ACK, TX_BIT, TX_OK, RX_CRC, RX_OK };

// One run and the account it must end in. The events are applied in list order, each repeated its
// number of times, and the other fields are compared only after the last one.
struct FaultCase {
    const char *intent;
    std::vector<std::pair<Event, int>> events; // event, times
    uint32_t tec, rec;
    CtrlState state;
    // How often each state was entered, not whether it holds now. A run that ends in bus-off has
    // passed through the two milder states and counts 1 in all three.
    uint64_t warnings, passives, bus_offs;
};

// The tec and rec values follow from the steps. 33 bit errors give 33 x 8 = 264, and 50 good
// frames bring that to 214: the counter still moves after bus-off, the state does not. Falling
// back from error-passive to error-warning is not a new warning, so those rows still expect 1.
const FaultCase fault_cases[] = {
    {"transmit error +8, success -1",
     {{TX_BIT, 1}, {TX_OK, 3}},
     5,
     0,
     CtrlState::error_active,
     0,
     0,
     0},
    {"counters never go below 0", {{TX_OK, 5}, {RX_OK, 5}}, 0, 0, CtrlState::error_active, 0, 0, 0},
    {"12 transmit errors: 96, error-warning",
     {{TX_BIT, 12}},
     96,
     0,
     CtrlState::error_warning,
     1,
     0,
     0},
    {"lone sender: 16 ACK errors reach 128, error-passive, then the counter stops",
     {{TX_ACK, 20}},
     128,
     0,
     CtrlState::error_passive,
     1,
     1,
     0},
    {"back from error-passive once below 128",
     {{TX_BIT, 16}, {TX_OK, 1}},
     127,
     0,
     CtrlState::error_warning,
     1,
     1,
     0},
    {"above 255: bus-off, and it stays so",
     {{TX_BIT, 33}, {TX_OK, 50}},
     214,
     0,
     CtrlState::bus_off,
     1,
     1,
     1},
    {"receive errors +1; 128 is error-passive",
     {{RX_CRC, 128}},
     0,
     128,
     CtrlState::error_passive,
     1,
     1,
     0},
    {"a good reception from above 127 sets 119",
     {{RX_CRC, 130}, {RX_OK, 1}},
     0,
     119,
     CtrlState::error_warning,
     1,
     1,
     0},
};

TEST(SimController, FaultConfinementFollowsTheRules) {
    for (const FaultCase &c : fault_cases) {
        SCOPED_TRACE(c.intent);
        SimController ctrl;
        for (auto [event, times] : c.events)
            for (int i = 0; i < times; ++i)
                switch (event) {
                case TX_ACK:
                    // Kept apart from TX_BIT because the class matters: missing acknowledgements
                    // stop counting at 128, while bit errors climb on to bus-off.
                    ctrl.transmit_error(canlib::ERR_ACK);
                    break;
                case TX_BIT:
                    ctrl.transmit_error(canlib::ERR_BIT);
                    break;
                case TX_OK:
                    ctrl.transmit_ok();
                    break;
                case RX_CRC:
                    ctrl.receive_error(canlib::ERR_CRC);
                    break;
                case RX_OK:
                    ctrl.receive_ok();
                    break;
                }
        const canlib::HealthAccount &a = ctrl.account();
        EXPECT_EQ(a.tec, c.tec);
        EXPECT_EQ(a.rec, c.rec);
        EXPECT_EQ(a.state, c.state);
        EXPECT_EQ(a.error_warning, c.warnings);
        EXPECT_EQ(a.error_passive, c.passives);
        EXPECT_EQ(a.bus_off, c.bus_offs);
    }
}

// A restart takes a controller from bus-off to error-active with both
// counters at 0, counts it and its error frame; the next errors count from
// there, and a second bus-off counts again.
TEST(SimController, RestartLeavesBusOffWithCountersAtZero) {
    SimController ctrl;
    for (int i = 0; i < 31; ++i)
        ctrl.transmit_error(canlib::ERR_BIT);
    // Makes the receive counter nonzero, so that the 0 expected after the restart shows it was
    // cleared.
    ctrl.receive_error(canlib::ERR_CRC);
    EXPECT_FALSE(ctrl.bus_off()); // 31 x 8 = 248
    ctrl.transmit_error(canlib::ERR_BIT);
    ASSERT_TRUE(ctrl.bus_off());
    ctrl.restart();
    // This reference is read again after later calls, so account() has to give the live account
    // and not a snapshot.
    const canlib::HealthAccount &a = ctrl.account();
    EXPECT_EQ(a.state, CtrlState::error_active);
    EXPECT_EQ(a.tec, 0u);
    EXPECT_EQ(a.rec, 0u);
    EXPECT_EQ(a.restarts, 1u);
    EXPECT_EQ(a.error_frames[canlib::ERR_RESTARTED], 1u);
    // Had the restart kept the old 256, this error would give 264 and not 8.
    ctrl.transmit_error(canlib::ERR_STUFF);
    EXPECT_EQ(a.tec, 8u);
    EXPECT_EQ(a.state, CtrlState::error_active);
    for (int i = 0; i < 31; ++i)
        ctrl.transmit_error(canlib::ERR_STUFF);
    EXPECT_TRUE(ctrl.bus_off()); // 32 x 8 = 256
    // Totals run on across a restart; only the counters and the state start afresh.
    EXPECT_EQ(a.bus_off, 2u);
    EXPECT_EQ(a.error_frames[canlib::ERR_BUSOFF], 2u);
    EXPECT_EQ(a.error_passive, 2u);
    EXPECT_EQ(a.restarts, 1u);
}

TEST(HealthLine, NamesStateCountersAndErrorFramesByClass) {
    canlib::HealthAccount a;
    char line[512];
    canlib::health_line(line, sizeof line, 0, "can0", a);
    EXPECT_STREQ(line, "canlib: CAN0 (can0): error-active at close (was error-active), tx/rx "
                       "error counters 0/0; during the test: 0 bus errors, 0 arbitration lost, 0 "
                       "error-warning, 0 error-passive, 0 bus-off, 0 restarts, 0 controller "
                       "overruns; error frames seen: none");
    // Only the state at close changes here, so the line must still say "was error-active".
    a.state = CtrlState::bus_off;
    a.tec = 260;
    a.rec = 3;
    a.bus_errors = 40;
    a.arbitration_lost = 2;
    a.error_warning = a.error_passive = a.bus_off = a.restarts = 1;
    a.overruns = 7;
    // Classes with no frames are left out of the list; with none at all, as above, it says "none".
    a.error_frames[canlib::ERR_STUFF] = 30;
    a.error_frames[canlib::ERR_CRC] = 10;
    a.error_frames[canlib::ERR_RESTARTED] = 1;
    // Channel 3 and the name can7 differ on purpose in their digits, so a mix-up of the two would
    // show.
    canlib::health_line(line, sizeof line, 3, "can7", a);
    EXPECT_STREQ(line, "canlib: CAN3 (can7): bus-off at close (was error-active), tx/rx error "
                       "counters 260/3; during the test: 40 bus errors, 2 arbitration lost, 1 "
                       "error-warning, 1 error-passive, 1 bus-off, 1 restarts, 7 controller "
                       "overruns; error frames seen: 30 stuff, 10 CRC, 1 restarted");
    // Cut at the buffer's end, still a string.
    char small[40];
    // 40 bytes hold the first 39 characters and the terminating null.
    canlib::health_line(small, sizeof small, 3, "can7", a);
    EXPECT_EQ(std::string(small), std::string(line).substr(0, sizeof small - 1));
    // A controller that does not report bus errors: its 0 is no clean bus.
    // Error frames of no named class still show.
    canlib::HealthAccount quiet;
    quiet.berr_reporting_off = true;
    quiet.error_frames[canlib::ERR_TX_TIMEOUT] = 1;
    quiet.error_frames[canlib::ERR_OTHER] = 2;
    canlib::health_line(line, sizeof line, 1, "can1", quiet);
    EXPECT_STREQ(line, "canlib: CAN1 (can1): error-active at close (was error-active), tx/rx "
                       "error counters 0/0; during the test: 0 bus errors (bus-error reporting "
                       "off), 0 arbitration lost, 0 error-warning, 0 error-passive, 0 bus-off, 0 "
                       "restarts, 0 controller overruns; error frames seen: 1 TX timeout, 2 other");
}

} // namespace
