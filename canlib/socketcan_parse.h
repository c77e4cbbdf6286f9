// The pure parts of the SocketCAN backend, apart so the tests can reach them:
// the CANTEST_SOCKETCAN channel map, the frame mapping between the tool's
// CanFrame and the kernel's struct can_frame, the receive time and the
// decision whether a channel may be initialised on what the kernel tells
// about its interface (read in socketcan_link.h).
#pragma once

#include "can_types.h"

#include <linux/can.h>
#include <net/if.h>

#include <cstddef>
#include <cstdint>

namespace canlib {

constexpr int SOCK_MAX_CHANNELS = 4;

// The interfaces of one card, in channel order.
struct SockCardMap {
    int channels = 0;                              // 1..4
    char ifname[SOCK_MAX_CHANNELS][IFNAMSIZ] = {}; // NUL-terminated
};

enum class SockMapResult {
    ok,        // map filled
    no_card,   // the setting is good but holds no card of this index
    malformed, // error says why
};

// The card dev_idx of the setting CANTEST_SOCKETCAN (null: not set). Cards are
// separated by ';', channels of a card by ','; each name 1 to IFNAMSIZ-1
// characters of [A-Za-z0-9_.-], at most 4 channels a card. The whole setting
// is checked, not only the card asked for.
//   "vcan0,vcan0"        card 0: channels 0 and 1 on vcan0
//   "can0,can1;can2"     card 0: can0, can1; card 1: can2
//   null                 card d: can<4d>, can<4d+1>, can<4d+2>, can<4d+3>
// On malformed, error (at least 256 bytes) names the setting and the fault.
SockMapResult sock_parse_map(const char *setting, int32_t dev_idx, SockCardMap &map, char *error,
                             size_t error_size);

// Number of cards the setting holds (0 when null or malformed), for messages.
int sock_map_cards(const char *setting);

// The test setting CANTEST_SOCKETCAN_TEST_DEAF (null: not set): the index of
// the channel, 0 to 3, whose socket passes no frame, so that its receiver is
// deaf while its controller still acknowledges on the bus. Returns the index,
// -1 when the setting is not set or empty, -2 when it is malformed (error, at
// least 256 bytes, says why).
//   "1" => 1; "" => -1; "4", "x", "01" => -2
int sock_parse_deaf(const char *setting, char *error, size_t error_size);

// The tool's frame as the kernel sends it: ID cut to 29 bits (Extended) or 11
// bits before CAN_EFF_FLAG / CAN_RTR_FLAG are set, Length at most 8, data past
// Length 0 (none for a remote frame, whose DLC is kept). TxType is not carried.
//   ID 0x49893126, Extended 1 => can_id 0x89893126 (0x09893126 | CAN_EFF_FLAG)
void sock_to_kernel(const CanFrame &in, can_frame &out);

// The kernel's frame as the tool receives it, TimeStamp and TimeFlag left 0;
// false for an error frame (CAN_ERR_FLAG), which the tool never sees.
bool sock_from_kernel(const can_frame &in, CanFrame &out);

// Receive time in 0.1 ms units since the card was opened (both CLOCK_REALTIME,
// as SO_TIMESTAMPNS gives it), wrapping at 2^32; 0 for a time before the open.
uint32_t sock_timestamp(int64_t rx_ns, int64_t opened_ns);

// What the kernel tells about one interface (sock_read_link).
struct SockLink {
    bool exists = false;
    int index = 0;                   // interface index, for bind
    uint32_t flags = 0;              // IFF_UP, ...
    uint16_t type = 0;               // ARPHRD_CAN for CAN interfaces
    char kind[16] = {};              // the link kind: "can", "vcan", "vxcan", "" when none
    bool has_bittiming = false;      // a CAN controller's bit timing is set
    uint32_t bitrate = 0;            // bit/s, from it
    bool has_data_bittiming = false; // a CAN FD controller's data bit timing is set
    uint32_t data_bitrate = 0;       // bit/s, from it
    bool ctrlmode_known = false;     // a CAN controller told its control mode
    uint32_t ctrlmode = 0;           // CAN_CTRLMODE_* (linux/can/netlink.h)
};

// Whether a channel on interface ifname may be initialised with bus timing
// t0/t1. true when it may; else false with the reason and the fix in error
// (at least 256 bytes). A CAN interface ("can" kind) with a bit timing must
// run within 1% of the bit rate t0/t1 mean; virtual ones (vcan, vxcan: no
// bit timing) pass as long as they are up.
bool sock_check_link(const char *ifname, const SockLink &link, uint8_t t0, uint8_t t1, char *error,
                     size_t error_size);

} // namespace canlib
