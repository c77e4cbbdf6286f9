// The SocketCAN backend's link checks: classic, then what FD adds.
#include "socketcan/check.h"

#include "can_bittiming.h"

#include <net/if.h>

#include <linux/can.h>
#include <linux/can/netlink.h>
#include <linux/if_arp.h>

#include <cstdio>
#include <cstring>

namespace canlib {

namespace {

// Within 1% of the rate asked for.
bool sock_rate_near(uint64_t have, uint64_t want) {
    uint64_t diff = have > want ? have - want : want - have;
    return diff * 100 <= want;
}

// The FD half of the check, once the classic half has found the interface,
// its kind and a nominal rate the tool can run. true when the link is FD as
// asked; else false with the reason and the fix.
bool sock_check_fd(const char *ifname, const SockLink &link, uint32_t bitrate,
                   uint32_t data_bitrate, uint32_t data_sample, char *error, size_t error_size) {
    bool up = (link.flags & IFF_UP) != 0;
    char down[IFNAMSIZ + 32] = "";
    if (up)
        snprintf(down, sizeof down, "ip link set %s down && ", ifname);
    if (strcmp(link.kind, "can") != 0) {
        // A virtual interface carries FD frames once its MTU is CANFD_MTU
        // (or more: a CAN XL one carries them too). It has no bit timing, so
        // no sample point to check.
        if (link.mtu >= CANFD_MTU)
            return true;
        snprintf(error, error_size,
                 "%s is not CAN FD capable (MTU %u): %sip link set %s mtu %d && ip link set %s up",
                 ifname, link.mtu, down, ifname, static_cast<int>(CANFD_MTU), ifname);
        return false;
    }
    char cause[160] = "";
    bool fd_mode =
        link.ctrlmode_known ? (link.ctrlmode & CAN_CTRLMODE_FD) != 0 : link.mtu >= CANFD_MTU;
    bool non_iso = link.ctrlmode_known && (link.ctrlmode & CAN_CTRLMODE_FD_NON_ISO) != 0;
    if (!fd_mode || link.mtu < CANFD_MTU)
        snprintf(cause, sizeof cause, "is not in CAN FD mode (fd off, MTU %u)", link.mtu);
    else if (link.has_bittiming && !sock_rate_near(link.bitrate, bitrate))
        snprintf(cause, sizeof cause, "runs at %u bit/s, but %u bit/s was asked for", link.bitrate,
                 bitrate);
    else if (link.has_data_bittiming && !sock_rate_near(link.data_bitrate, data_bitrate))
        snprintf(cause, sizeof cause, "runs its data phase at %u bit/s, but %u bit/s was asked for",
                 link.data_bitrate, data_bitrate);
    else if (data_sample != 0 && link.has_data_bittiming && link.data_sample_point != 0 &&
             !sock_data_sample_near(link.data_sample_point, data_sample, link.data_tq_ns,
                                    link.data_bitrate))
        snprintf(cause, sizeof cause,
                 "samples its data phase at %u.%u%%, but %u.%u%% was asked for",
                 link.data_sample_point / 10, link.data_sample_point % 10, data_sample / 10,
                 data_sample % 10);
    else if (non_iso)
        // Its frames carry the CRC of before ISO 11898-1:2015 and no stuff
        // count: ISO nodes, the tool's other channels among them as a rule,
        // take every FD frame of it for a CRC error.
        snprintf(cause, sizeof cause,
                 "runs non-ISO CAN FD (fd-non-iso on), which ISO CAN FD nodes do not understand");
    else if (!link.has_data_bittiming && !up)
        snprintf(cause, sizeof cause, "is down and has no data bit rate");
    if (cause[0] == '\0')
        return true;
    // The fix sets everything asked, so that it mends the next fault too.
    char sample[32] = "";
    if (data_sample != 0)
        snprintf(sample, sizeof sample, " dsample-point 0.%03u", data_sample);
    snprintf(error, error_size,
             "%s %s: %sip link set %s up type can bitrate %u dbitrate %u%s fd on%s", ifname, cause,
             down, ifname, bitrate, data_bitrate, sample, non_iso ? " fd-non-iso off" : "");
    return false;
}

} // namespace

bool sock_data_sample_near(uint32_t have, uint32_t want, uint32_t tq_ns, uint32_t data_bitrate) {
    uint64_t diff = have > want ? have - want : want - have;
    // The kernel's bit timing lands on whole time quanta: asked for a
    // sample point between two of them, it takes the one below (its
    // can_calc_bittiming), and a timing set by hand (tseg1, tseg2) may take
    // the one above; so less than a quantum away is as near as the
    // interface's clock comes. One quantum in tenths of a percent is
    // tq_ns * data_bitrate / 10^6; the kernel also cuts the sample point
    // down to whole tenths, hence the tenth more.
    if (tq_ns == 0 || data_bitrate == 0)
        return diff <= 1;
    return diff * 1000000 < static_cast<uint64_t>(tq_ns) * data_bitrate + 1000000;
}

bool sock_check_link(const char *ifname, const SockLink &link, uint8_t t0, uint8_t t1, char *error,
                     size_t error_size, uint32_t data_bitrate, uint32_t data_sample) {
    if (!link.exists) {
        if (strncmp(ifname, "vcan", 4) == 0)
            snprintf(error, error_size,
                     "interface %s does not exist: ip link add dev %s type vcan && ip link set %s "
                     "up",
                     ifname, ifname, ifname);
        else
            snprintf(error, error_size,
                     "interface %s does not exist (ip -details link show lists them; "
                     "CANTEST_SOCKETCAN maps channels to interfaces)",
                     ifname);
        return false;
    }
    if (link.type != ARPHRD_CAN) {
        snprintf(error, error_size,
                 "%s is not a CAN interface; map the channel to one in CANTEST_SOCKETCAN", ifname);
        return false;
    }
    // The front has refused a timing faster than classic CAN.
    CanBitTiming timing = can_sja1000_timing(t0, t1);
    bool up = (link.flags & IFF_UP) != 0;
    bool is_can = strcmp(link.kind, "can") == 0;
    if (data_bitrate != 0) {
        if (!sock_check_fd(ifname, link, timing.bit_rate, data_bitrate, data_sample, error,
                           error_size))
            return false;
        if (!up) {
            snprintf(error, error_size, "%s is down: ip link set %s up", ifname, ifname);
            return false;
        }
        return true;
    }
    // A CAN controller that is down may have no bit timing yet: set it with
    // the bring-up. One that is up must be taken down to change it.
    bool rate_wrong =
        is_can && link.has_bittiming && !sock_rate_near(link.bitrate, timing.bit_rate);
    if (rate_wrong) {
        // Up, it must go down first: "ip link set can0 down && " in front.
        char down[IFNAMSIZ + 32] = "";
        if (up)
            snprintf(down, sizeof down, "ip link set %s down && ", ifname);
        snprintf(error, error_size,
                 "%s runs at %u bit/s, but t0=0x%02x t1=0x%02x mean %u bit/s: %sip link set %s "
                 "type can bitrate %u && ip link set %s up",
                 ifname, link.bitrate, t0, t1, timing.bit_rate, down, ifname, timing.bit_rate,
                 ifname);
        return false;
    }
    if (!up) {
        if (is_can && !link.has_bittiming)
            snprintf(error, error_size,
                     "%s is down and has no bit rate: ip link set %s type can bitrate %u && ip "
                     "link set %s up",
                     ifname, ifname, timing.bit_rate, ifname);
        else
            snprintf(error, error_size, "%s is down: ip link set %s up", ifname, ifname);
        return false;
    }
    return true;
}

} // namespace canlib
