// The SocketCAN backend's settings, apart so the tests and the fuzzers reach
// them: the CANTEST_SOCKETCAN channel map and the test setting
// CANTEST_SOCKETCAN_TEST_DEAF. (The frame mapping is in socketcan/frame.h,
// the link checks in socketcan/check.h.)
#pragma once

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

// The bench setting CANTEST_SOCKETCAN_GATHER_MS (null: not set): how long a
// receive call lets a stream's burst gather, in ns: a whole number of ms, 1
// to 100, written without a sign or leading zeros; anything else, or none,
// gives the default, default_ns.
//   "8" => 8000000; "100" => 100000000; null, "", "0", "101", "08", "2x" => default_ns
int64_t sock_parse_gather_ns(const char *setting, int64_t default_ns);

} // namespace canlib
