// Error frames counted by class, and the account between two snapshots of a
// controller: the parts of the SocketCAN controller's account that need no
// interface.
#include "socketcan/health.h"

#include <linux/can/error.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using canlib::ErrClass;

// Class bits go into the CAN ID beside CAN_ERR_FLAG, and the details into the data bytes by
// position, as linux/can/error.h lays them out: byte 0 the bit where arbitration was lost, 1 the
// controller status, 2 the protocol error type, 3 its location, 4 the transceiver, 6 and 7 the
// transmit and receive error counters. Bytes not given stay 0, so {0, 0, CAN_ERR_PROT_STUFF} sets
// a type and leaves the location unspecified.
can_frame error_frame(canid_t classes, std::vector<uint8_t> data) {
    can_frame f = {};
    f.can_id = CAN_ERR_FLAG | classes;
    // The length is the full CAN_ERR_DLC however few bytes are listed, so a short list means zero
    // details, not a short frame. A case that needs a short frame has to cut len itself.
    f.len = CAN_ERR_DLC;
    // can_frame holds eight data bytes; the second bound keeps a longer list from writing past
    // them.
    for (size_t i = 0; i < data.size() && i < 8; ++i)
        f.data[i] = data[i];
    return f;
}

// counted names the classes that must end at exactly 1, with the others at 0. overflow is the
// return value expected and is independent of the class: a receive overflow and a passive report
// both count as ERR_CTRL, but just the overflow returns true.
struct ErrorFrameCase {
    const char *intent;
    can_frame frame;
    std::vector<ErrClass> counted;
    bool overflow;
};

TEST(SocketcanHealth, ErrorFramesAreCountedByClass) {
    const ErrorFrameCase cases[] = {
        {"no acknowledgement", error_frame(CAN_ERR_ACK, {}), {canlib::ERR_ACK}, false},
        {"no acknowledgement as the SJA1000 tells it: an error of no type in the ACK slot",
         error_frame(CAN_ERR_PROT | CAN_ERR_BUSERROR,
                     {0, 0, CAN_ERR_PROT_TX, CAN_ERR_PROT_LOC_ACK}),
         {canlib::ERR_ACK},
         false},
        {"in the ACK delimiter, with CAN_ERR_ACK too: one ACK",
         error_frame(CAN_ERR_ACK | CAN_ERR_PROT, {0, 0, 0, CAN_ERR_PROT_LOC_ACK_DEL}),
         {canlib::ERR_ACK},
         false},
        {"a stuff error on the bus",
         error_frame(CAN_ERR_PROT | CAN_ERR_BUSERROR, {0, 0, CAN_ERR_PROT_STUFF}),
         {canlib::ERR_STUFF},
         false},
        {"a form error in the CRC delimiter: form and CRC",
         error_frame(CAN_ERR_PROT | CAN_ERR_BUSERROR,
                     {0, 0, CAN_ERR_PROT_FORM, CAN_ERR_PROT_LOC_CRC_DEL}),
         {canlib::ERR_FORM, canlib::ERR_CRC},
         false},
        {"a bit error, dominant or recessive",
         error_frame(CAN_ERR_PROT, {0, 0, CAN_ERR_PROT_BIT1}),
         {canlib::ERR_BIT},
         false},
        {"a CRC error: its location, any type",
         error_frame(CAN_ERR_PROT, {0, 0, 0, CAN_ERR_PROT_LOC_CRC_SEQ}),
         {canlib::ERR_CRC},
         false},
        {"lost arbitration", error_frame(CAN_ERR_LOSTARB, {5}), {canlib::ERR_LOSTARB}, false},
        {"a receive overrun in the controller",
         error_frame(CAN_ERR_CRTL, {0, CAN_ERR_CRTL_RX_OVERFLOW}),
         {canlib::ERR_CTRL},
         true},
        {"error-passive is a controller report, no loss",
         error_frame(CAN_ERR_CRTL, {0, CAN_ERR_CRTL_TX_PASSIVE}),
         {canlib::ERR_CTRL},
         false},
        {"bus-off, then restarted",
         error_frame(CAN_ERR_BUSOFF | CAN_ERR_RESTARTED, {}),
         {canlib::ERR_BUSOFF, canlib::ERR_RESTARTED},
         false},
        {"a short protocol frame names no type: other, never silent",
         [] {
             can_frame f = error_frame(CAN_ERR_PROT, {0, 0, CAN_ERR_PROT_STUFF});
             // The stuff type still sits in data[2], but a length of 2 covers just data[0] and
             // data[1]. A decoder that ignored len would count ERR_STUFF here instead of
             // ERR_OTHER.
             f.len = 2;
             return f;
         }(),
         {canlib::ERR_OTHER},
         false},
        // Frames the drivers send that name no class above: each is counted.
        {"a bus error of no type", error_frame(CAN_ERR_BUSERROR, {}), {canlib::ERR_OTHER}, false},
        {"a transmission timed out",
         error_frame(CAN_ERR_TX_TIMEOUT, {}),
         {canlib::ERR_TX_TIMEOUT},
         false},
        {"CAN_H shorted to the supply",
         error_frame(CAN_ERR_TRX, {0, 0, 0, 0, CAN_ERR_TRX_CANH_SHORT_TO_BAT}),
         {canlib::ERR_TRX},
         false},
        {"only the error counters",
         error_frame(CAN_ERR_CNT, {0, 0, 0, 0, 0, 0, 8, 0}),
         {canlib::ERR_OTHER},
         false},
        {"a bus error in the ID bits, of no type",
         error_frame(CAN_ERR_PROT | CAN_ERR_BUSERROR, {0, 0, 0, CAN_ERR_PROT_LOC_ID28_21}),
         {canlib::ERR_OTHER},
         false},
        {"an overload frame",
         error_frame(CAN_ERR_PROT, {0, 0, CAN_ERR_PROT_OVERLOAD}),
         {canlib::ERR_OTHER},
         false},
        {"a named class with the counters: the class alone",
         error_frame(CAN_ERR_PROT | CAN_ERR_BUSERROR | CAN_ERR_CNT,
                     {0, 0, CAN_ERR_PROT_FORM, 0, 0, 0, 8, 0}),
         {canlib::ERR_FORM},
         false},
    };
    for (const ErrorFrameCase &c : cases) {
        SCOPED_TRACE(c.intent);
        // Fresh zeros for each case, so a count can come from this case's frame alone.
        uint64_t counts[canlib::ERR_CLASSES] = {};
        EXPECT_EQ(canlib::sock_count_error_frame(c.frame, counts), c.overflow);
        uint64_t want[canlib::ERR_CLASSES] = {};
        for (ErrClass cls : c.counted)
            want[cls] = 1;
        // Comparing the whole array, not just the classes named, also catches a frame counted
        // twice or under an extra class: CAN_ERR_ACK together with an ACK delimiter location must
        // give ERR_ACK 1, not 2.
        for (int k = 0; k < canlib::ERR_CLASSES; ++k)
            EXPECT_EQ(counts[k], want[k]) << canlib::err_class_name(static_cast<ErrClass>(k));
    }
}

TEST(SocketcanHealth, AccountIsTheDifferenceOfTwoSnapshots) {
    canlib::SockCtrlSnapshot start, end;
    start.ok = end.ok = true;
    // The values are positional. The fifth is arbitration lost, which goes from 3 here to 5 in the
    // end snapshot and so must be accounted as 2.
    start.stats = {10, 1, 1, 0, 3, 0};
    start.rx_over_errors = 4;
    end.state = canlib::CtrlState::error_passive;
    end.counters_known = true;
    end.tec = 128;
    end.rec = 2;
    // bus_error wrapped past 2^32 during the test.
    end.stats = {4, 2, 2, 0, 5, 0};
    // Replaces the 10 set above. In 32-bit unsigned arithmetic 4 - 0xFFFFFFFE is 6, the bus_errors
    // expected below; the same subtraction widened to 64 bits first would give a huge number.
    start.stats.bus_error = 0xFFFFFFFEu;
    end.rx_over_errors = 9;
    uint64_t frames[canlib::ERR_CLASSES] = {};
    frames[canlib::ERR_ACK] = 6;
    canlib::HealthAccount a = canlib::sock_health_account(start, end, frames);
    // No state was set on the start snapshot, so this relies on error_active being its default.
    EXPECT_EQ(a.state_at_start, canlib::CtrlState::error_active);
    EXPECT_EQ(a.state, canlib::CtrlState::error_passive);
    // The error counters are levels, not running totals: they are expected as the end snapshot has
    // them, with nothing subtracted.
    EXPECT_EQ(a.tec, 128u);
    EXPECT_EQ(a.rec, 2u);
    EXPECT_EQ(a.bus_errors, 6u);
    EXPECT_EQ(a.error_warning, 1u);
    EXPECT_EQ(a.error_passive, 1u);
    EXPECT_EQ(a.arbitration_lost, 2u);
    EXPECT_EQ(a.overruns, 5u);
    // Error frames are already counted for the test alone, so they pass through without a
    // difference.
    EXPECT_EQ(a.error_frames[canlib::ERR_ACK], 6u);
    // Bus errors are reported only with berr-reporting in the control mode,
    // as the controller was started.
    EXPECT_FALSE(a.berr_reporting_off) << "no control mode known: nothing to say";
    start.ctrlmode_known = true;
    // Some other mode bit is set, so the flag must depend on the berr-reporting bit and not on
    // ctrlmode being nonzero. The end snapshot's control mode is left alone: the one at start
    // decides.
    start.ctrlmode = CAN_CTRLMODE_ONE_SHOT;
    EXPECT_TRUE(canlib::sock_health_account(start, end, frames).berr_reporting_off);
    start.ctrlmode |= CAN_CTRLMODE_BERR_REPORTING;
    EXPECT_FALSE(canlib::sock_health_account(start, end, frames).berr_reporting_off);
}

// Where the counters come from: the driver's own over netlink, else the
// last error frame that carried them, else nobody: unknown, never 0.
TEST(SocketcanHealth, CountersComeFromWhoeverToldThem) {
    canlib::SockCtrlSnapshot start, end;
    start.ok = end.ok = true;
    uint64_t frames[canlib::ERR_CLASSES] = {};
    canlib::SockErrState told;
    told.counters_known = true;
    told.tec = 128;
    told.rec = 7;
    struct Case {
        const char *intent;
        bool driver_tells;
        bool frames_tell;
        bool known;
        uint32_t tec, rec;
    } cases[] = {
        {"the driver's counters win", true, true, true, 200, 3},
        {"slcan: none over netlink, the error frames told", false, true, true, 128, 7},
        {"nobody told: unknown", false, false, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.intent);
        // The driver's 200 and 3 differ from the 128 and 7 in told, so the values in the account
        // show which source was used.
        end.counters_known = c.driver_tells;
        end.tec = c.driver_tells ? 200 : 0;
        end.rec = c.driver_tells ? 3 : 0;
        canlib::HealthAccount a = canlib::sock_health_account(
            start, end, frames, c.frames_tell ? told : canlib::SockErrState());
        EXPECT_EQ(a.counters_known, c.known);
        EXPECT_EQ(a.tec, c.tec);
        EXPECT_EQ(a.rec, c.rec);
        char line[768];
        canlib::health_line(line, sizeof line, 0, "slcan0", a);
        // With no source the account holds 0 for both counters, so the printed line must say
        // unknown rather than let them pass for readings.
        EXPECT_NE(strstr(line, c.known ? "tx/rx error counters " : "tx/rx error counters unknown;"),
                  nullptr)
            << line;
    }
}

// A driver without statistics of its own (or an interface gone) still told
// of every bus-off and restart in its error frames.
TEST(SocketcanHealth, BusOffAndRestartsCountAsTheErrorFramesToldWhereStatisticsSayLess) {
    canlib::SockCtrlSnapshot start, end;
    start.ok = end.ok = true;
    uint64_t frames[canlib::ERR_CLASSES] = {};
    frames[canlib::ERR_BUSOFF] = 2;
    frames[canlib::ERR_RESTARTED] = 1;
    // Neither snapshot has statistics set, so the 2 and 1 expected can come just from the error
    // frames.
    canlib::HealthAccount a = canlib::sock_health_account(start, end, frames);
    EXPECT_EQ(a.bus_off, 2u);
    EXPECT_EQ(a.restarts, 1u);
    end.stats.bus_off = 3;
    // Statistics say 3 and the frames 2: the larger is expected, not the sum of 5, since both
    // sources tell of the same events.
    EXPECT_EQ(canlib::sock_health_account(start, end, frames).bus_off, 3u);
}

// The state a controller's error frames tell, one frame after another as
// slcan's driver sends them for the adapter's state reports.
TEST(SocketcanHealth, ErrorFramesTellTheStateAndTheCounters) {
    // Each row expects the state after its own frame and those before it, so the order of the rows
    // matters. tec and rec are compared just where counters_known is true; elsewhere their zeros
    // are fillers.
    struct Step {
        const char *intent;
        can_frame frame;
        canlib::CtrlState state;
        bool counters_known;
        uint32_t tec, rec;
    } steps[] = {
        {"error-warning with its counters",
         error_frame(CAN_ERR_CRTL | CAN_ERR_CNT, {0, CAN_ERR_CRTL_TX_WARNING, 0, 0, 0, 0, 96, 0}),
         canlib::CtrlState::error_warning, true, 96, 0},
        {"a bus error leaves the state as it was",
         error_frame(CAN_ERR_PROT | CAN_ERR_BUSERROR, {0, 0, CAN_ERR_PROT_STUFF}),
         canlib::CtrlState::error_warning, true, 96, 0},
        {"error-passive on the receive side",
         error_frame(CAN_ERR_CRTL | CAN_ERR_CNT, {0, CAN_ERR_CRTL_RX_PASSIVE, 0, 0, 0, 0, 5, 130}),
         canlib::CtrlState::error_passive, true, 5, 130},
        {"bus-off carries no counters: the old ones no longer hold",
         error_frame(CAN_ERR_BUSOFF, {}), canlib::CtrlState::bus_off, false, 0, 0},
        {"restarted", error_frame(CAN_ERR_RESTARTED, {}), canlib::CtrlState::error_active, false,
         0, 0},
        {"back to error-active with counters",
         error_frame(CAN_ERR_CRTL | CAN_ERR_CNT, {0, CAN_ERR_CRTL_ACTIVE, 0, 0, 0, 0, 0, 0}),
         canlib::CtrlState::error_active, true, 0, 0},
    };
    // One state is carried through the whole loop. The bus error in the second row has no counters
    // of its own, and its expected 96 is what the first row left.
    canlib::SockErrState s;
    EXPECT_FALSE(s.state_known);
    for (const Step &step : steps) {
        SCOPED_TRACE(step.intent);
        canlib::sock_error_frame_state(step.frame, s);
        // Handed over through one word: nothing lost on the way.
        s = canlib::sock_err_state_unpack(canlib::sock_err_state_pack(s));
        EXPECT_TRUE(s.state_known);
        EXPECT_EQ(s.state, step.state);
        EXPECT_EQ(s.counters_known, step.counters_known);
        if (step.counters_known) {
            EXPECT_EQ(s.tec, step.tec);
            EXPECT_EQ(s.rec, step.rec);
        }
    }
    canlib::SockErrState none;
    can_frame data = {};
    // Without CAN_ERR_FLAG this is an ordinary ID, yet 0x123 contains the bit of CAN_ERR_RESTARTED
    // (0x100). Code that read the class bits before checking the flag would take it for a restart
    // and set a state.
    data.can_id = 0x123;
    canlib::sock_error_frame_state(data, none);
    EXPECT_FALSE(none.state_known) << "a data frame tells nothing";
}

} // namespace
