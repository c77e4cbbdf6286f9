// The controller's account on SocketCAN: what Linux tells about a CAN
// controller beside its frames. Its error state, error counters and device
// statistics (through libsocketcan), snapshot when the channel starts and read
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

// One snapshot of a controller, from libsocketcan. ok false when the
// interface gave none (not a controller, or gone).
struct SockCtrlSnapshot {
    bool ok = false;
    CtrlState state = CtrlState::error_active;
    uint32_t tec = 0, rec = 0;
    can_device_stats stats = {};
    uint64_t rx_over_errors = 0; // from the link statistics
    bool ctrlmode_known = false;
    uint32_t ctrlmode = 0; // CAN_CTRLMODE_*: BERR_REPORTING tells whether bus errors are reported
};

SockCtrlSnapshot sock_ctrl_snapshot(const char *ifname);

// The account of a channel on a controller between two snapshots, with the
// error frames its socket counted; berr_reporting_off when the controller
// was started without berr-reporting in its control mode.
HealthAccount sock_health_account(const SockCtrlSnapshot &start, const SockCtrlSnapshot &end,
                                  const uint64_t error_frames[ERR_CLASSES]);

// Why a controller sends nothing, with the fix where there is one; false when
// it tells nothing useful (error-active, or no controller).
//   "can0 is bus-off (transmit error counter 256): ip link set can0 type can
//    restart-ms 100, or restart it with ip link set can0 type can restart"
//   "can0 is error-passive, transmit error counter 128: is another node on
//    the bus to acknowledge? (wiring, terminator, bit rate)"
bool sock_stall_cause(const char *ifname, char *text, size_t size);

// Whether the controller sends in one-shot mode (no retransmission); false
// when it does not or cannot tell.
bool sock_one_shot(const char *ifname, bool &known);

// Frames the controller lost to receive overruns, from the link statistics.
bool sock_rx_overruns(const char *ifname, uint64_t &overruns);

// The bit rate a CAN controller runs at; false when it has no bit timing.
bool sock_bitrate(const char *ifname, uint32_t &bitrate);

} // namespace canlib
