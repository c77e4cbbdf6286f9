// The simulated card's controllers: fault confinement by the rules of
// ISO 11898-1, so a bus with errors moves the counters and the state as a
// real controller's would.
//
//   transmit error: TEC + 8, except an ACK error seen while error-passive
//                   (a lone node's counter stops at error-passive)
//   transmit ok:    TEC - 1 (not below 0)
//   receive error:  REC + 1
//   receive ok:     REC - 1 (not below 0); from above 127 back to 119
//   state: bus-off when TEC > 255, else error-passive when TEC or REC >= 128,
//          else error-warning when either >= 96, else error-active
//
// A controller bus-off takes no part in the bus until restarted
// (CANTEST_SIM_RESTART_MS); a restart makes it error-active with both
// counters at 0, as Linux's restart does.
//
// Worked example: a lone sender, no other node to acknowledge: 16 attempts,
// each +8, take TEC from 0 to 128: error-warning after the 12th (96),
// error-passive after the 16th; further ACK errors leave it at 128.
#pragma once

#include "account.h"

namespace canlib {

class SimController {
  public:
    const HealthAccount &account() const { return account_; }
    bool bus_off() const { return account_.state == CtrlState::bus_off; }
    bool error_passive() const { return account_.state == CtrlState::error_passive; }

    // An error frame on the bus, seen while sending or while receiving.
    void transmit_error(ErrClass cls);
    void receive_error(ErrClass cls);
    // A frame sent or received whole: the counter comes down. Inline and
    // nothing more than a test while it is 0, as on a healthy bus: this runs
    // for every frame and every receiver.
    void transmit_ok() {
        if (account_.tec != 0)
            transmit_ok_counted();
    }
    void receive_ok() {
        if (account_.rec != 0)
            receive_ok_counted();
    }
    // A received frame lost in the controller (receive overrun).
    void overrun();
    // Back from bus-off: error-active, counters 0, one restart more (and
    // its error frame, as Linux reports it).
    void restart();

  private:
    void transmit_ok_counted();
    void receive_ok_counted();
    void update_state();
    HealthAccount account_;
};

} // namespace canlib
