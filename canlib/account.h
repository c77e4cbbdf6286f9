// A CAN controller's own account of the bus, as both backends keep it: its
// error state, its error counters, what happened during the test and the
// error frames it saw by class. One line per channel at close says it all.
#pragma once

#include <cstddef>
#include <cstdint>

namespace canlib {

// The controller's error state (ISO 11898-1 fault confinement).
// stopped: the interface is down (SocketCAN only); gone: the interface no
// longer exists (a card removed, an adapter unplugged).
enum class CtrlState { error_active, error_warning, error_passive, bus_off, stopped, gone };

const char *ctrl_state_name(CtrlState state);

// Error frame classes, as Linux reports them in error frames.
enum ErrClass {
    ERR_ACK,        // no acknowledgement
    ERR_STUFF,      // stuff error
    ERR_FORM,       // form error
    ERR_BIT,        // bit error
    ERR_CRC,        // CRC error
    ERR_LOSTARB,    // arbitration lost
    ERR_CTRL,       // controller problem (receive overrun, error-warning/passive)
    ERR_BUSOFF,     // bus-off
    ERR_RESTARTED,  // restarted after bus-off
    ERR_TX_TIMEOUT, // a transmission timed out in the driver
    ERR_TRX,        // a transceiver fault (wiring: CAN_H or CAN_L shorted or open)
    ERR_OTHER,      // an error frame of no class named above (a bus error of no type, ...)
    ERR_CLASSES
};

const char *err_class_name(ErrClass cls);

struct HealthAccount {
    CtrlState state_at_start = CtrlState::error_active;
    CtrlState state = CtrlState::error_active; // now, or at close
    uint32_t tec = 0;                          // transmit error counter
    uint32_t rec = 0;                          // receive error counter
    // The controller told its counters (netlink, or its error frames'
    // CAN_ERR_CNT): false where none did, and the line says "unknown", not 0.
    bool counters_known = true;
    // During the test.
    uint64_t bus_errors = 0;
    uint64_t arbitration_lost = 0;
    uint64_t error_warning = 0; // times the controller went error-warning
    uint64_t error_passive = 0; // times it went error-passive
    uint64_t bus_off = 0;       // times it went bus-off
    uint64_t restarts = 0;
    uint64_t overruns = 0; // receive overruns in the controller: each may lose several frames
    // The controller reports no bus errors (a SocketCAN controller with
    // berr-reporting off in its control mode): bus_errors is no measure of
    // the bus then, and the line says so.
    bool berr_reporting_off = false;
    uint64_t error_frames[ERR_CLASSES] = {};
};

// A spell in which a channel could not send: its controller bus-off, or its
// interface gone. start_ns and end_ns on CLOCK_MONOTONIC; end_ns 0 while it
// lasts (to the end of the test). sent_before: the frames the channel's
// transmit calls had handed on, over the whole test, when the channel saw it
// begin; frames lost with it are those just before (still queued when it
// came), so a run of lost frames that ends there is the outage's.
enum class OutageCause { bus_off, gone };
const char *outage_cause_name(OutageCause cause); // "bus-off", "gone"
struct Outage {
    OutageCause cause = OutageCause::bus_off;
    int64_t start_ns = 0, end_ns = 0;
    uint64_t sent_before = 0;
};
constexpr int OUTAGES_KEPT = 8; // the first ones of a test; later ones are only counted

// The close line, without the trailing newline:
//   "canlib: CAN0 (can0): error-active at close (was error-active), tx/rx
//    error counters 0/0; during the test: 0 bus errors, 0 arbitration lost,
//    0 error-warning, 0 error-passive, 0 bus-off, 0 restarts, 0 controller
//    overruns; error frames seen: none"
// with "error frames seen: 3 stuff, 1 CRC" when there were some, and
// "0 bus errors (bus-error reporting off)" when the controller does not
// report them, and "tx/rx error counters unknown" when it told none.
void health_line(char *text, size_t size, int channel, const char *where,
                 const HealthAccount &account);

// The error counters as the lines give them: "128/0", or "unknown" when the
// controller told none.
void counters_text(char *text, size_t size, bool known, uint32_t tec, uint32_t rec);

// The error frames part: " 3 stuff, 1 CRC", or " none".
void error_frames_text(char *text, size_t size, const uint64_t frames[ERR_CLASSES]);

} // namespace canlib
