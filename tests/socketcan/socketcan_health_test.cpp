// Error frames counted by class, and the account between two snapshots of a
// controller: the parts of the SocketCAN controller's account that need no
// interface.
#include "socketcan/health.h"

#include <linux/can/error.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using canlib::ErrClass;

// Builds an error frame as the kernel lays it out: the classes are bits in the ID beside
// CAN_ERR_FLAG, and the details sit at fixed data bytes, 0 for lost arbitration, 1 for the
// controller, 2 and 3 for the type and place of a protocol error, 4 for the transceiver, 6 and 7
// for the error counters. Bytes not given stay 0, and those past the eighth are dropped.
can_frame error_frame(canid_t classes, std::vector<uint8_t> data) {
    can_frame f = {};
    f.can_id = CAN_ERR_FLAG | classes;
    f.len = CAN_ERR_DLC;
    for (size_t i = 0; i < data.size() && i < 8; ++i)
        f.data[i] = data[i];
    return f;
}

// One frame and the classes it must add to, each by exactly one; classes not listed must stay at
// 0. The flag is the expected return value, true for the frame that reports a receive overflow.
struct ErrorFrameCase {
    const char *intent;
    can_frame frame;
    std::vector<ErrClass> counted;
    bool overflow;
};

// Each frame is counted into an array of its own. One frame may add to two classes, as a form
// error in the CRC delimiter does, but two signs of the same class, such as CAN_ERR_ACK with the
// ACK delimiter as place, count once.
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
             // The stuff bit is really in byte 2, but a length of 2 covers only bytes 0 and 1. The
             // counter must go by the length, so the expected class is other and not stuff.
             can_frame f = error_frame(CAN_ERR_PROT, {0, 0, CAN_ERR_PROT_STUFF});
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
        uint64_t counts[canlib::ERR_CLASSES] = {};
        EXPECT_EQ(canlib::sock_count_error_frame(c.frame, counts), c.overflow);
        uint64_t want[canlib::ERR_CLASSES] = {};
        for (ErrClass cls : c.counted)
            want[cls] = 1;
        // Goes through all classes and not just the listed ones, so a frame counted under an extra
        // class fails too.
        for (int k = 0; k < canlib::ERR_CLASSES; ++k)
            EXPECT_EQ(counts[k], want[k]) << canlib::err_class_name(static_cast<ErrClass>(k));
    }
}

// Counters in the account are end minus start, while the state and the two error counters are
// taken from the end as they are. The start's state is left at its default, which the account must
// give as error-active.
TEST(SocketcanHealth, AccountIsTheDifferenceOfTwoSnapshots) {
    canlib::SockCtrlSnapshot start, end;
    start.ok = end.ok = true;
    // In order: bus errors, error-warning, error-passive, bus-off, arbitration lost, restarts.
    // Against the end's values this gives 1 warning, 1 passive and 5 - 3 = 2 lost arbitrations.
    // The 10 is replaced below.
    start.stats = {10, 1, 1, 0, 3, 0};
    start.rx_over_errors = 4;
    end.state = canlib::CtrlState::error_passive;
    end.tec = 128;
    end.rec = 2;
    // bus_error wrapped past 2^32 during the test.
    end.stats = {4, 2, 2, 0, 5, 0};
    // From 0xFFFFFFFE it takes 2 steps to reach 0 and 4 more to reach the end's 4, so 6 bus errors
    // are due. The difference must be taken in 32 bits; in 64 it would come out as a huge number.
    start.stats.bus_error = 0xFFFFFFFEu;
    // 9 - 4 gives the 5 overruns expected below.
    end.rx_over_errors = 9;
    uint64_t frames[canlib::ERR_CLASSES] = {};
    // These counts belong to the test's own span already, so they go into the account unchanged,
    // with nothing subtracted.
    frames[canlib::ERR_ACK] = 6;
    canlib::HealthAccount a = canlib::sock_health_account(start, end, frames);
    EXPECT_EQ(a.state_at_start, canlib::CtrlState::error_active);
    EXPECT_EQ(a.state, canlib::CtrlState::error_passive);
    EXPECT_EQ(a.tec, 128u);
    EXPECT_EQ(a.rec, 2u);
    EXPECT_EQ(a.bus_errors, 6u);
    EXPECT_EQ(a.error_warning, 1u);
    EXPECT_EQ(a.error_passive, 1u);
    EXPECT_EQ(a.arbitration_lost, 2u);
    EXPECT_EQ(a.overruns, 5u);
    EXPECT_EQ(a.error_frames[canlib::ERR_ACK], 6u);
    // Bus errors are reported only with berr-reporting in the control mode,
    // as the controller was started.
    EXPECT_FALSE(a.berr_reporting_off) << "no control mode known: nothing to say";
    start.ctrlmode_known = true;
    // The mode is now known and has another bit set, but not the one for bus error reporting, so
    // the account must say that reporting is off.
    start.ctrlmode = CAN_CTRLMODE_ONE_SHOT;
    EXPECT_TRUE(canlib::sock_health_account(start, end, frames).berr_reporting_off);
    // Adds the bit and keeps one-shot, so the check must look at this one bit and not at the whole
    // mode.
    start.ctrlmode |= CAN_CTRLMODE_BERR_REPORTING;
    EXPECT_FALSE(canlib::sock_health_account(start, end, frames).berr_reporting_off);
}

} // namespace
