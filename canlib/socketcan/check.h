// The SocketCAN backend's link checks: whether a channel may be brought up
// on an interface, from what the kernel tells about it (read in
// socketcan/link.h), and if not, why and the command that mends it. Pure, so
// the tests and the fuzzers reach it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace canlib {

// A CAN FD controller's transmitter delay compensation, as the kernel tells
// it (IFLA_CAN_TDC and the TDC bits of the control mode): mode "" when the
// interface tells none (no TDC, not a controller, a kernel before 5.16),
// else "off", "auto" or "manual"; each value -1 when not told (tdcv, for
// one, only in manual mode or where the driver reads it back).
struct SockTdc {
    char mode[8] = {};
    int64_t tdcv = -1, tdco = -1, tdcf = -1;
};

// What the kernel tells about one interface (sock_read_link).
struct SockLink {
    bool exists = false;
    int index = 0;                   // interface index, for bind
    uint32_t flags = 0;              // IFF_UP, ...
    uint16_t type = 0;               // ARPHRD_CAN for CAN interfaces
    uint32_t mtu = 0;                // CAN_MTU 16: classic only; CANFD_MTU 72: FD-capable
    char kind[16] = {};              // the link kind: "can", "vcan", "vxcan", "" when none
    bool has_bittiming = false;      // a CAN controller's bit timing is set
    uint32_t bitrate = 0;            // bit/s, from it
    bool has_data_bittiming = false; // a CAN FD controller's data bit timing is set
    uint32_t data_bitrate = 0;       // bit/s, from it
    uint32_t data_sample_point = 0;  // tenths of a percent, from it; 0: not told
    uint32_t data_tq_ns = 0;         // its time quantum, ns; 0: not told
    bool ctrlmode_known = false;     // a CAN controller told its control mode
    uint32_t ctrlmode = 0;           // CAN_CTRLMODE_* (linux/can/netlink.h): FD, FD_NON_ISO, ...
    SockTdc tdc;                     // told for the account, never checked
};

// Whether a channel on interface ifname may be initialised with bus timing
// t0/t1 (one the front let through: no faster than classic CAN), and for FD with data_bitrate (0: a classic channel) and data_sample,
// the data-phase sample point in tenths of a percent (0: not asked, the
// interface's own stands). true when it
// may; else false with the reason and the fix in error (at least 256 bytes).
// A CAN interface ("can" kind) with a bit timing must run within 1% of the
// bit rate t0/t1 mean; virtual ones (vcan, vxcan: no bit timing) pass as
// long as they are up. For FD the interface must be FD-capable (MTU 72, the
// default of vcan), and a CAN controller in FD mode ("fd on") with its data
// bit rate within 1% of data_bitrate, its data sample point where one is
// asked near it (sock_data_sample_near), and ISO CAN FD (not "fd-non-iso
// on"); else the fix is the whole bring-up, with "dsample-point" when a
// sample point is asked and "fd-non-iso off" when the interface has it on:
//   "can0 is not in CAN FD mode (fd off, MTU 16): ip link set can0 down &&
//    ip link set can0 up type can bitrate 500000 dbitrate 2000000 fd on"
//   "can0 samples its data phase at 80.0%, but 75.0% was asked for: ip link
//    set can0 down && ip link set can0 up type can bitrate 500000 dbitrate
//    2000000 dsample-point 0.750 fd on"
bool sock_check_link(const char *ifname, const SockLink &link, uint8_t t0, uint8_t t1, char *error,
                     size_t error_size, uint32_t data_bitrate = 0, uint32_t data_sample = 0);

// Whether a data sample point the kernel reports (have, tenths of a percent)
// is the one asked (want) as near as the interface's bit timing comes: less
// than one time quantum (tq_ns at data_bitrate) away, plus the tenth the
// kernel's integer arithmetic may cut off; with no quantum told, within that
// tenth.
//   750 asked, 20 quanta a bit (one quantum 5.0%): 700..800 pass, 699 not
//   750 asked, no quantum told: 749..751 pass
bool sock_data_sample_near(uint32_t have, uint32_t want, uint32_t tq_ns, uint32_t data_bitrate);

} // namespace canlib
