// The controller's account on SocketCAN, read over rtnetlink: libnl-route-3
// for the state, counters, control mode and link statistics, the link's own
// attributes for the device statistics (socketcan/link.h).
#include "socketcan/health.h"

#include "socketcan/link.h"

#include <linux/can/error.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/route/link/can.h>

#include <cerrno>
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

CtrlState sock_state_of(uint32_t state) {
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

void sock_error_frame_state(const can_frame &f, SockErrState &s) {
    canid_t id = f.can_id;
    if (!(id & CAN_ERR_FLAG))
        return;
    bool changed = false;
    auto to = [&](CtrlState state) {
        s.state_known = true;
        s.state = state;
        changed = true;
    };
    if ((id & CAN_ERR_CRTL) && f.len >= 2) {
        uint8_t c = f.data[1];
        if (c & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE))
            to(CtrlState::error_passive);
        else if (c & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING))
            to(CtrlState::error_warning);
        else if (c & CAN_ERR_CRTL_ACTIVE)
            to(CtrlState::error_active);
    }
    if (id & CAN_ERR_RESTARTED)
        to(CtrlState::error_active);
    if (id & CAN_ERR_BUSOFF)
        to(CtrlState::bus_off);
    if ((id & CAN_ERR_CNT) && f.len >= 8) {
        s.counters_known = true;
        s.tec = f.data[6];
        s.rec = f.data[7];
    } else if (changed) {
        s.counters_known = false;
    }
}

uint64_t sock_err_state_pack(const SockErrState &s) {
    return static_cast<uint64_t>(s.rec & 0xFFFF) | static_cast<uint64_t>(s.tec & 0xFFFF) << 16 |
           static_cast<uint64_t>(s.state) << 32 | static_cast<uint64_t>(s.state_known) << 40 |
           static_cast<uint64_t>(s.counters_known) << 41;
}

SockErrState sock_err_state_unpack(uint64_t w) {
    SockErrState s;
    s.rec = static_cast<uint32_t>(w & 0xFFFF);
    s.tec = static_cast<uint32_t>((w >> 16) & 0xFFFF);
    s.state = static_cast<CtrlState>((w >> 32) & 0xFF);
    s.state_known = (w >> 40) & 1;
    s.counters_known = (w >> 41) & 1;
    return s;
}

SockCtrlSnapshot sock_ctrl_snapshot(const char *ifname) {
    SockCtrlSnapshot s;
    unsigned index = if_nametoindex(ifname);
    if (index == 0) {
        s.gone = errno == ENODEV || errno == ENXIO;
        return s;
    }
    rtnl_link *l = nullptr;
    int err = sock_nl_get_link(static_cast<int>(index), nullptr, &l);
    if (err < 0) {
        s.gone = err == -NLE_NODEV || err == -NLE_OBJ_NOTFOUND;
        return s;
    }
    uint32_t state = 0;
    // vcan and the like have no CAN state: no controller.
    if (!rtnl_link_is_can(l) || rtnl_link_can_state(l, &state) != 0) {
        rtnl_link_put(l);
        return s;
    }
    s.ok = true;
    s.state = sock_state_of(state);
    unsigned flags = rtnl_link_get_flags(l);
    s.up = (flags & IFF_UP) != 0;
    s.carrier = (flags & (1u << 16)) != 0; // IFF_LOWER_UP, which net/if.h does not name
    // Not every driver reports its counters (slcan does not): the kernel
    // then sends no IFLA_CAN_BERR_COUNTER, and they are unknown here.
    can_berr_counter berr = {};
    if (rtnl_link_can_berr(l, &berr) == 0) {
        s.counters_known = true;
        s.tec = berr.txerr;
        s.rec = berr.rxerr;
    }
    s.rx_over_errors = rtnl_link_get_stat(l, RTNL_LINK_RX_OVER_ERR);
    uint32_t mode = 0;
    if (rtnl_link_can_get_ctrlmode(l, &mode) == 0) {
        s.ctrlmode_known = true;
        s.ctrlmode = mode;
    }
    uint32_t restart = 0;
    if (rtnl_link_can_get_restart_ms(l, &restart) == 0)
        s.restart_ms = restart;
    rtnl_link_put(l);
    // The device statistics (IFLA_INFO_XSTATS), which libnl does not read.
    sock_read_can_info(static_cast<int>(index), nullptr, &s.stats, &s.ctrlmode_supported);
    return s;
}

HealthAccount sock_health_account(const SockCtrlSnapshot &start, const SockCtrlSnapshot &end,
                                  const uint64_t error_frames[ERR_CLASSES],
                                  const SockErrState &told) {
    HealthAccount a;
    a.state_at_start = start.state;
    a.state = end.state;
    a.counters_known = end.counters_known;
    a.tec = end.tec;
    a.rec = end.rec;
    if (!end.counters_known && told.counters_known) {
        a.counters_known = true;
        a.tec = told.tec;
        a.rec = told.rec;
    }
    if (!a.counters_known)
        a.tec = a.rec = 0;
    // Counters of the kernel are 32 bits and only rise: the unsigned
    // difference is right across a wrap too.
    a.bus_errors = static_cast<uint32_t>(end.stats.bus_error - start.stats.bus_error);
    a.arbitration_lost =
        static_cast<uint32_t>(end.stats.arbitration_lost - start.stats.arbitration_lost);
    a.error_warning = static_cast<uint32_t>(end.stats.error_warning - start.stats.error_warning);
    a.error_passive = static_cast<uint32_t>(end.stats.error_passive - start.stats.error_passive);
    a.bus_off = static_cast<uint32_t>(end.stats.bus_off - start.stats.bus_off);
    a.restarts = static_cast<uint32_t>(end.stats.restarts - start.stats.restarts);
    // Where the driver keeps no statistics of its own, or the interface is
    // gone, its error frames still told of every bus-off and restart.
    if (a.bus_off < error_frames[ERR_BUSOFF])
        a.bus_off = error_frames[ERR_BUSOFF];
    if (a.restarts < error_frames[ERR_RESTARTED])
        a.restarts = error_frames[ERR_RESTARTED];
    a.overruns = end.rx_over_errors - start.rx_over_errors;
    for (int c = 0; c < ERR_CLASSES; ++c)
        a.error_frames[c] = error_frames[c];
    // The control mode changes only while the interface is down: as started.
    a.berr_reporting_off = start.ctrlmode_known && !(start.ctrlmode & CAN_CTRLMODE_BERR_REPORTING) &&
                           (start.ctrlmode_supported < 0 ||
                            (start.ctrlmode_supported & CAN_CTRLMODE_BERR_REPORTING) != 0);
    return a;
}

void sock_counters_text(char *text, size_t size, const SockCtrlSnapshot &s,
                        const SockErrState &told) {
    if (s.counters_known)
        counters_text(text, size, true, s.tec, s.rec);
    else
        counters_text(text, size, told.counters_known, told.tec, told.rec);
}

void sock_restart_hint(const char *ifname, char *text, size_t size) {
    snprintf(text, size,
             "restart it with ip link set %s type can restart, or have it restart itself: ip "
             "link set %s down && ip link set %s type can restart-ms 100 && ip link set %s up",
             ifname, ifname, ifname, ifname);
}

bool sock_stall_cause(const char *ifname, const SockErrState &told, char *text, size_t size) {
    SockCtrlSnapshot s = sock_ctrl_snapshot(ifname);
    if (!s.ok)
        return false;
    char counters[32];
    sock_counters_text(counters, sizeof counters, s, told);
    switch (s.state) {
    case CtrlState::bus_off: {
        char hint[320];
        sock_restart_hint(ifname, hint, sizeof hint);
        snprintf(text, size, "%s is bus-off (tx/rx error counters %s): %s", ifname, counters,
                 hint);
        return true;
    }
    case CtrlState::error_passive:
        snprintf(text, size,
                 "%s is error-passive (tx/rx error counters %s): is another node on the bus to "
                 "acknowledge? (wiring, terminator, bit rate)",
                 ifname, counters);
        return true;
    default:
        return false;
    }
}

bool sock_rx_overruns(const char *ifname, uint64_t &overruns) {
    rtnl_link *l = nullptr;
    if (sock_nl_get_link(0, ifname, &l) < 0)
        return false;
    overruns = rtnl_link_get_stat(l, RTNL_LINK_RX_OVER_ERR);
    rtnl_link_put(l);
    return true;
}

} // namespace canlib
