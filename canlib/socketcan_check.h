// The SocketCAN backend's link checks: whether a channel may be brought up
// on an interface, from what the kernel tells about it (read in
// socketcan_link.h), and if not, why and the command that mends it. Pure, so
// the tests and the fuzzers reach it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace canlib {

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
    bool ctrlmode_known = false;     // a CAN controller told its control mode
    uint32_t ctrlmode = 0;           // CAN_CTRLMODE_* (linux/can/netlink.h)
};

// Whether a channel on interface ifname may be initialised with bus timing
// t0/t1, and for FD with data_bitrate (0: a classic channel). true when it
// may; else false with the reason and the fix in error (at least 256 bytes).
// A CAN interface ("can" kind) with a bit timing must run within 1% of the
// bit rate t0/t1 mean; virtual ones (vcan, vxcan: no bit timing) pass as
// long as they are up. For FD the interface must be FD-capable (MTU 72, the
// default of vcan), and a CAN controller in FD mode ("fd on") with its data
// bit rate within 1% of data_bitrate; else the fix is the whole bring-up:
//   "can0 is not in CAN FD mode (fd off, MTU 16): ip link set can0 down &&
//    ip link set can0 up type can bitrate 500000 dbitrate 2000000 fd on"
bool sock_check_link(const char *ifname, const SockLink &link, uint8_t t0, uint8_t t1, char *error,
                     size_t error_size, uint32_t data_bitrate = 0);

} // namespace canlib
