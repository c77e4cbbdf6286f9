// Fault confinement of the simulated controllers.
#include "sim/health.h"

namespace canlib {

// TEC goes up before the state is worked out again, so the account always leaves here with a state
// that fits its counters. The error is counted by class even when TEC stays where it is.
void SimController::transmit_error(ErrClass cls) {
    ++account_.bus_errors;
    ++account_.error_frames[cls];
    // Reads the state from before this error: the ACK error that lifts TEC from 120 to 128 still
    // counts in full, and the next one is the first held back.
    bool passive_ack = cls == ERR_ACK && account_.state == CtrlState::error_passive;
    if (!passive_ack)
        account_.tec += 8;
    update_state();
}

void SimController::receive_error(ErrClass cls) {
    ++account_.bus_errors;
    ++account_.error_frames[cls];
    ++account_.rec;
    update_state();
}

// Needs a TEC above 0, which transmit_ok() tests before calling.
void SimController::transmit_ok_counted() {
    --account_.tec;
    update_state();
}

void SimController::receive_ok_counted() {
    // From 128 the drop to 119 leaves error-passive at once, for error-warning, provided TEC is
    // below 128.
    if (account_.rec > 127)
        account_.rec = 119;
    else
        --account_.rec;
    update_state();
}

void SimController::overrun() {
    ++account_.overruns;
    ++account_.error_frames[ERR_CTRL];
}

// Sets the state directly, because update_state() keeps a bus-off controller there whatever its
// counters say.
void SimController::restart() {
    account_.state = CtrlState::error_active;
    account_.tec = 0;
    account_.rec = 0;
    ++account_.restarts;
    ++account_.error_frames[ERR_RESTARTED];
}

void SimController::update_state() {
    CtrlState next;
    if (account_.state == CtrlState::bus_off || account_.tec > 255)
        next = CtrlState::bus_off; // left only by restart()
    else if (account_.tec >= 128 || account_.rec >= 128)
        next = CtrlState::error_passive;
    else if (account_.tec >= 96 || account_.rec >= 96)
        next = CtrlState::error_warning;
    else
        next = CtrlState::error_active;
    if (next == account_.state)
        return;
    // Count each step up as Linux counts them, and the error frame the
    // controller reports for it.
    if (next == CtrlState::bus_off) {
        ++account_.bus_off;
        ++account_.error_frames[ERR_BUSOFF];
    } else if (next == CtrlState::error_passive && account_.state != CtrlState::error_passive) {
        ++account_.error_passive;
        ++account_.error_frames[ERR_CTRL];
    } else if (next == CtrlState::error_warning && account_.state == CtrlState::error_active) {
        // Coming down from error-passive also lands here, and is not counted.
        ++account_.error_warning;
        ++account_.error_frames[ERR_CTRL];
    }
    // Stored last, since the tests above compare with the old state.
    account_.state = next;
}

} // namespace canlib
