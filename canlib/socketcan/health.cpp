// The controller's account on SocketCAN, read through libsocketcan.
#include "socketcan/health.h"

#include <libsocketcan.h>
#include <linux/can/error.h>
#include <linux/if_link.h>

#include <cstdio>

namespace canlib {

bool sock_count_error_frame(const can_frame &f, uint64_t counts[ERR_CLASSES]) {
    canid_t id = f.can_id;
    bool overflow = false;
    bool named = false;
    auto count = [&](ErrClass cls) {
        ++counts[cls];
        named = true;
    };
    bool ack = (id & CAN_ERR_ACK) != 0;
    if (id & CAN_ERR_TX_TIMEOUT)
        count(ERR_TX_TIMEOUT);
    if (id & CAN_ERR_LOSTARB)
        count(ERR_LOSTARB);
    if (id & CAN_ERR_CRTL) {
        count(ERR_CTRL);
        overflow = f.len >= 2 && (f.data[1] & CAN_ERR_CRTL_RX_OVERFLOW);
    }
    if (id & CAN_ERR_TRX)
        count(ERR_TRX);
    if (id & CAN_ERR_BUSOFF)
        count(ERR_BUSOFF);
    if (id & CAN_ERR_RESTARTED)
        count(ERR_RESTARTED);
    if ((id & CAN_ERR_PROT) && f.len >= 4) {
        uint8_t type = f.data[2], location = f.data[3];
        if (type & CAN_ERR_PROT_STUFF)
            count(ERR_STUFF);
        if (type & CAN_ERR_PROT_FORM)
            count(ERR_FORM);
        if (type & (CAN_ERR_PROT_BIT | CAN_ERR_PROT_BIT0 | CAN_ERR_PROT_BIT1))
            count(ERR_BIT);
        if (location == CAN_ERR_PROT_LOC_CRC_SEQ || location == CAN_ERR_PROT_LOC_CRC_DEL)
            count(ERR_CRC);
        // The SJA1000 and its kin tell a missing acknowledgement only by
        // where the error was, without CAN_ERR_ACK.
        ack = ack || location == CAN_ERR_PROT_LOC_ACK || location == CAN_ERR_PROT_LOC_ACK_DEL;
    }
    if (ack)
        count(ERR_ACK);
    // No error frame goes uncounted: a bus error of no type, one that only
    // carries the error counters (CAN_ERR_CNT), an overload or a protocol
    // violation of no named type and location are "other".
    if (!named)
        ++counts[ERR_OTHER];
    return overflow;
}

namespace {

CtrlState sock_state_of(int state) {
    switch (state) {
    case CAN_STATE_ERROR_WARNING:
        return CtrlState::error_warning;
    case CAN_STATE_ERROR_PASSIVE:
        return CtrlState::error_passive;
    case CAN_STATE_BUS_OFF:
        return CtrlState::bus_off;
    case CAN_STATE_STOPPED:
    case CAN_STATE_SLEEPING:
        return CtrlState::stopped;
    default:
        return CtrlState::error_active;
    }
}

} // namespace

SockCtrlSnapshot sock_ctrl_snapshot(const char *ifname) {
    SockCtrlSnapshot s;
    int state = 0;
    if (can_get_state(ifname, &state) != 0)
        return s; // no controller: vcan and the like answer no CAN state
    s.ok = true;
    s.state = sock_state_of(state);
    can_berr_counter berr = {};
    // Not every driver reports its counters, and none while stopped; they
    // stay 0 then. (libsocketcan says "no berr_counter data found" on stderr
    // when asked for counters the kernel does not give, so it is not asked.)
    if (s.state != CtrlState::stopped && can_get_berr_counter(ifname, &berr) == 0) {
        s.tec = berr.txerr;
        s.rec = berr.rxerr;
    }
    can_get_device_stats(ifname, &s.stats);
    rtnl_link_stats64 link = {};
    if (can_get_link_stats(ifname, &link) == 0)
        s.rx_over_errors = link.rx_over_errors;
    can_ctrlmode mode = {};
    if (can_get_ctrlmode(ifname, &mode) == 0) {
        s.ctrlmode_known = true;
        s.ctrlmode = mode.flags;
    }
    return s;
}

HealthAccount sock_health_account(const SockCtrlSnapshot &start, const SockCtrlSnapshot &end,
                                  const uint64_t error_frames[ERR_CLASSES]) {
    HealthAccount a;
    a.state_at_start = start.state;
    a.state = end.state;
    a.tec = end.tec;
    a.rec = end.rec;
    // Counters of the kernel are 32 bits and only rise: the unsigned
    // difference is right across a wrap too.
    a.bus_errors = static_cast<uint32_t>(end.stats.bus_error - start.stats.bus_error);
    a.arbitration_lost =
        static_cast<uint32_t>(end.stats.arbitration_lost - start.stats.arbitration_lost);
    a.error_warning = static_cast<uint32_t>(end.stats.error_warning - start.stats.error_warning);
    a.error_passive = static_cast<uint32_t>(end.stats.error_passive - start.stats.error_passive);
    a.bus_off = static_cast<uint32_t>(end.stats.bus_off - start.stats.bus_off);
    a.restarts = static_cast<uint32_t>(end.stats.restarts - start.stats.restarts);
    a.overruns = end.rx_over_errors - start.rx_over_errors;
    for (int c = 0; c < ERR_CLASSES; ++c)
        a.error_frames[c] = error_frames[c];
    // The control mode changes only while the interface is down: as started.
    a.berr_reporting_off = start.ctrlmode_known && !(start.ctrlmode & CAN_CTRLMODE_BERR_REPORTING);
    return a;
}

bool sock_stall_cause(const char *ifname, char *text, size_t size) {
    SockCtrlSnapshot s = sock_ctrl_snapshot(ifname);
    if (!s.ok)
        return false;
    switch (s.state) {
    case CtrlState::bus_off:
        snprintf(text, size,
                 "%s is bus-off (transmit error counter %u): restart it with ip link set %s type "
                 "can restart, or let it restart itself: ip link set %s type can restart-ms 100",
                 ifname, s.tec, ifname, ifname);
        return true;
    case CtrlState::error_passive:
        snprintf(text, size,
                 "%s is error-passive, transmit error counter %u: is another node on the bus to "
                 "acknowledge? (wiring, terminator, bit rate)",
                 ifname, s.tec);
        return true;
    default:
        return false;
    }
}

bool sock_one_shot(const char *ifname, bool &known) {
    can_ctrlmode mode = {};
    known = can_get_ctrlmode(ifname, &mode) == 0;
    return known && (mode.flags & CAN_CTRLMODE_ONE_SHOT) != 0;
}

bool sock_rx_overruns(const char *ifname, uint64_t &overruns) {
    rtnl_link_stats64 link = {};
    if (can_get_link_stats(ifname, &link) != 0)
        return false;
    overruns = link.rx_over_errors;
    return true;
}

bool sock_bitrate(const char *ifname, uint32_t &bitrate) {
    can_bittiming bt = {};
    if (can_get_bittiming(ifname, &bt) != 0 || bt.bitrate == 0)
        return false;
    bitrate = bt.bitrate;
    return true;
}

} // namespace canlib
