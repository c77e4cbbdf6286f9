// The controller's account on SocketCAN: what Linux tells about a CAN
// controller beside its frames. Its error state, error counters and device
// statistics (over rtnetlink), snapshot when the channel starts and read
// again at close; the error frames its socket receives, counted by class and
// never handed to the tool; why a transmit stalls; whether one-shot mode is
// on. A virtual interface (vcan, vxcan) has no controller: then there is no
// account and the backend carries on without it.
#pragma once

#include "account.h"

#include <linux/can.h>
#include <linux/can/netlink.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace canlib {

// Counts one error frame (CAN_ERR_FLAG set) by class; one frame may name
// several, and one that names none of them counts once as ERR_OTHER, so no
// error frame goes uncounted. Returns true when it reports a controller receive overrun
// (CAN_ERR_CRTL_RX_OVERFLOW): frames lost in the controller.
//   can_id CAN_ERR_FLAG | CAN_ERR_PROT | CAN_ERR_BUSERROR, data[2] CAN_ERR_PROT_STUFF
//     => one stuff error
//   data[3] CAN_ERR_PROT_LOC_CRC_SEQ => a CRC error
//   data[3] CAN_ERR_PROT_LOC_ACK (or CAN_ERR_ACK in can_id) => no acknowledgement
//   can_id CAN_ERR_FLAG | CAN_ERR_BUSERROR alone => other
bool sock_count_error_frame(const can_frame &frame, uint64_t counts[ERR_CLASSES]);

// What a controller's error frames tell of its state (the receive path
// reads them): CAN_ERR_CRTL's warning, passive and active bits,
// CAN_ERR_BUSOFF, CAN_ERR_RESTARTED, and the counters of CAN_ERR_CNT
// (data[6] transmit, data[7] receive). A frame that changes the state
// without counters leaves them unknown: the old ones no longer hold.
//   CAN_ERR_CRTL | CAN_ERR_CNT, data[1] CAN_ERR_CRTL_TX_PASSIVE, data[6] 128
//     => error-passive, counters 128/0
//   CAN_ERR_BUSOFF => bus-off, counters unknown
struct SockErrState {
    bool state_known = false;
    CtrlState state = CtrlState::error_active;
    bool counters_known = false;
    uint32_t tec = 0, rec = 0;
};
void sock_error_frame_state(const can_frame &frame, SockErrState &state);
// The same packed in one word, so the receiver can hand it to the sender
// through one atomic.
uint64_t sock_err_state_pack(const SockErrState &state);
SockErrState sock_err_state_unpack(uint64_t word);

// One snapshot of a controller, read over rtnetlink (libnl-route-3 and the
// link's own statistics attribute). ok false when the interface gave none
// (not a controller, or gone: then gone is true).
struct SockCtrlSnapshot {
    bool ok = false;
    bool gone = false;
    CtrlState state = CtrlState::error_active;
    bool counters_known = false; // the driver reports its error counters
    uint32_t tec = 0, rec = 0;
    can_device_stats stats = {};
    uint64_t rx_over_errors = 0; // from the link statistics
    bool ctrlmode_known = false;
    uint32_t ctrlmode = 0; // CAN_CTRLMODE_*: BERR_REPORTING tells whether bus errors are reported
    // The modes the controller supports, -1 when the kernel does not tell: one
    // that has no BERR_REPORTING mode (slcan) reports its bus errors as they
    // come, or not at all, whatever its mode says.
    int64_t ctrlmode_supported = -1;
    uint32_t restart_ms = 0; // 0: the controller does not restart itself after bus-off
    bool up = false, carrier = false; // IFF_UP, IFF_LOWER_UP (a controller off the bus has none)
};

SockCtrlSnapshot sock_ctrl_snapshot(const char *ifname);

// The account of a channel on a controller between two snapshots, with the
// error frames its socket counted and what they told of the state;
// berr_reporting_off when the controller was started without berr-reporting
// in its control mode. Counters come from the end snapshot where the driver
// reports them, else from the error frames, else they are unknown.
HealthAccount sock_health_account(const SockCtrlSnapshot &start, const SockCtrlSnapshot &end,
                                  const uint64_t error_frames[ERR_CLASSES],
                                  const SockErrState &told = SockErrState());

// The counters as a line gives them, from the driver where it reports
// them, else from what its error frames told: "256/0", or "unknown".
void sock_counters_text(char *text, size_t size, const SockCtrlSnapshot &s,
                        const SockErrState &told);

// Why a controller sends nothing, with the fix where there is one; false when
// it tells nothing useful (error-active, or no controller). told: what its
// error frames said, for the counters the driver does not report.
//   "can0 is bus-off (tx/rx error counters 256/0): restart it with ip link
//    set can0 type can restart, or have it restart itself: ip link set can0
//    down && ip link set can0 type can restart-ms 100 && ip link set can0 up"
//   "can0 is error-passive (tx/rx error counters 128/0): is another node on
//    the bus to acknowledge? (wiring, terminator, bit rate)"
bool sock_stall_cause(const char *ifname, const SockErrState &told, char *text, size_t size);

// The fix for a controller off the bus, as the lines give it.
void sock_restart_hint(const char *ifname, char *text, size_t size);

// Frames the controller lost to receive overruns, from the link statistics.
bool sock_rx_overruns(const char *ifname, uint64_t &overruns);

} // namespace canlib
