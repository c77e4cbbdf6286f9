// The pure parts of the SocketCAN backend: channel map, frame mapping, receive
// time, the initialisation check.
#include "socketcan_parse.h"

#include "sim_bits.h"

#include <linux/if_arp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace canlib {

namespace {

// Holds the backend's conversions and checks: text to channel map, frames between CanFrame and
// can_frame, nanoseconds to ticks, and the verdict on a link. One walker serves both map
// functions, filling a card for sock_parse_map and only counting for sock_map_cards. Frames pass
// through a pair of mirrored functions that mask the identifier and cap the length in both
// directions. sock_check_link compares an already read SockLink with the decoded bus timing and
// stops at the first obstacle, writing the reason and, where one helps, a command. No function
// here keeps state between calls.
bool sock_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

// Walks the whole setting; fills map when card dev_idx is met. Returns the
// number of cards, or -1 after writing error.
int sock_walk_map(const char *setting, int32_t dev_idx, SockCardMap *map, char *error,
                  size_t error_size) {
    const char *hint = "expected interface names, channels separated by ',' and cards by ';', "
                       "e.g. \"can0,can1;can2,can3\"";
    int card = 0;
    int channel = 0;
    const char *p = setting;
    // "can0,can1;can2" takes three passes: card 0 channel 0, card 0 channel 1, then ';' resets
    // channel and moves on to card 1 channel 0. The terminator ends the walk with card + 1 = 2.
    for (;;) {
        const char *end = p;
        while (*end != '\0' && *end != ',' && *end != ';')
            ++end;
        size_t length = static_cast<size_t>(end - p);
        const char *fault = nullptr;
        char fault_text[64];
        if (length == 0) {
            fault = *end == '\0' && p != setting ? "trailing separator" : "empty interface name";
        } else if (length > IFNAMSIZ - 1) {
            snprintf(fault_text, sizeof fault_text, "interface name longer than %d characters",
                     IFNAMSIZ - 1);
            fault = fault_text;
        } else if (channel == SOCK_MAX_CHANNELS) {
            // Reached by the fifth name of a card, before anything is stored: channel indexes
            // ifname, whose last row is 3.
            snprintf(fault_text, sizeof fault_text, "more than %d channels", SOCK_MAX_CHANNELS);
            fault = fault_text;
        } else if ((length == 1 && p[0] == '.') || (length == 2 && p[0] == '.' && p[1] == '.')) {
            fault = "\".\" and \"..\" are not interface names";
        } else {
            for (const char *c = p; c < end; ++c)
                if (!sock_name_char(*c)) {
                    snprintf(fault_text, sizeof fault_text,
                             "character '%c' not allowed in an interface name", *c);
                    fault = fault_text;
                    break;
                }
        }
        if (fault != nullptr) {
            snprintf(error, error_size, "CANTEST_SOCKETCAN=\"%.64s\": card %d channel %d: %s; %s",
                     setting, card, channel, fault, hint);
            return -1;
        }
        if (map != nullptr && card == dev_idx) {
            memcpy(map->ifname[channel], p, length);
            map->ifname[channel][length] = '\0';
            map->channels = channel + 1;
        }
        ++channel;
        if (*end == '\0')
            return card + 1;
        if (*end == ';') {
            ++card;
            channel = 0;
        }
        p = end + 1;
    }
}

} // namespace

SockMapResult sock_parse_map(const char *setting, int32_t dev_idx, SockCardMap &map, char *error,
                             size_t error_size) {
    SockCardMap m;
    if (setting == nullptr) {
        if (dev_idx < 0)
            return SockMapResult::no_card;
        m.channels = SOCK_MAX_CHANNELS;
        // Each card takes the next block of four: card 1 gets 1 * 4 + 0 to 3, so can4 to can7. The
        // product is widened first because a large dev_idx times four does not fit 32 bits.
        for (int i = 0; i < SOCK_MAX_CHANNELS; ++i)
            snprintf(m.ifname[i], IFNAMSIZ, "can%lld",
                     static_cast<long long>(dev_idx) * SOCK_MAX_CHANNELS + i);
        map = m;
        return SockMapResult::ok;
    }
    if (sock_walk_map(setting, dev_idx, &m, error, error_size) < 0)
        return SockMapResult::malformed;
    // Empty names are malformed, so a card that was met has at least one channel; zero means
    // dev_idx is negative or past the last card.
    if (m.channels == 0)
        return SockMapResult::no_card;
    map = m;
    return SockMapResult::ok;
}

int sock_map_cards(const char *setting) {
    char error[256];
    if (setting == nullptr)
        return 0;
    // Cards count from 0, so -1 matches none; the error text is dropped, as the caller gets only a
    // number.
    int cards = sock_walk_map(setting, -1, nullptr, error, sizeof error);
    return cards < 0 ? 0 : cards;
}

int sock_parse_deaf(const char *setting, char *error, size_t error_size) {
    if (setting == nullptr || setting[0] == '\0')
        return -1;
    if (setting[0] >= '0' && setting[0] < '0' + SOCK_MAX_CHANNELS && setting[1] == '\0')
        return setting[0] - '0';
    snprintf(error, error_size,
             "CANTEST_SOCKETCAN_TEST_DEAF=\"%.32s\": expected a channel index, 0 to %d (a test "
             "setting: that channel's socket passes no frame)",
             setting, SOCK_MAX_CHANNELS - 1);
    return -2;
}

// Packs separate fields into the kernel's one-word identifier. Masking keeps stray high bits of ID
// out of the flag bits: a standard ID of 0x923 becomes 0x123, and an extended one keeps its low 29
// bits.
void sock_to_kernel(const CanFrame &in, can_frame &out) {
    // Bytes beyond length, and the whole payload of a remote frame, are not written below and so
    // stay zero.
    memset(&out, 0, sizeof out);
    if (in.Extended)
        out.can_id = (in.ID & CAN_EFF_MASK) | CAN_EFF_FLAG;
    else
        out.can_id = in.ID & CAN_SFF_MASK;
    // Capped at 8, the size of the kernel frame's data, before memcpy relies on it. A remote frame
    // carries this length too, though no bytes are copied.
    uint8_t length = in.Length > CAN_MAX_DLEN ? CAN_MAX_DLEN : in.Length;
    out.len = length;
    if (in.RemoteFlag)
        out.can_id |= CAN_RTR_FLAG;
    else
        memcpy(out.data, in.Data, length);
}

bool sock_from_kernel(const can_frame &in, CanFrame &out) {
    // Error frames report controller or bus conditions, not traffic, so they are refused before
    // out is touched; after false, out holds nothing new.
    if (in.can_id & CAN_ERR_FLAG)
        return false;
    memset(&out, 0, sizeof out);
    out.Extended = (in.can_id & CAN_EFF_FLAG) ? 1 : 0;
    out.ID = in.can_id & (out.Extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    out.RemoteFlag = (in.can_id & CAN_RTR_FLAG) ? 1 : 0;
    out.Length = in.len > CAN_MAX_DLEN ? CAN_MAX_DLEN : in.len;
    if (!out.RemoteFlag)
        memcpy(out.Data, in.data, out.Length);
    return true;
}

// Ticks of 100 microseconds since opening, rounded down: 1250000 ns gives 12. The cast keeps the
// low 32 bits, so the count wraps to 0 after 2^32 ticks, about 4.97 days.
uint32_t sock_timestamp(int64_t rx_ns, int64_t opened_ns) {
    // Converted to unsigned, a negative difference would turn into a huge time.
    if (rx_ns < opened_ns)
        return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(rx_ns - opened_ns) / 100000);
}

bool sock_check_link(const char *ifname, const SockLink &link, uint8_t t0, uint8_t t1, char *error,
                     size_t error_size) {
    // Comes first because the other fields of a link that does not exist hold only defaults, which
    // would fail the type test with a misleading reason.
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
    SimTiming timing = sim_decode_timing(t0, t1);
    if (timing.bit_ns < SIM_MIN_BIT_NS) {
        snprintf(error, error_size,
                 "bus timing t0=0x%02x t1=0x%02x gives %u bit/s, above the 1000000 bit/s limit "
                 "of classic CAN",
                 t0, t1, timing.bit_rate);
        return false;
    }
    bool up = (link.flags & IFF_UP) != 0;
    bool is_can = strcmp(link.kind, "can") == 0;
    // A CAN controller that is down may have no bit timing yet: set it with
    // the bring-up. One that is up must be taken down to change it.
    uint64_t want = timing.bit_rate;
    uint64_t have = link.bitrate;
    uint64_t diff = have > want ? have - want : want - have;
    // More than 1% off is wrong. For 500000 wanted, 505000 gives 5000 * 100 = 500000 and passes,
    // while 505001 gives 500100 and fails. Virtual links skip the test, having no bit rate to
    // compare.
    bool rate_wrong = is_can && link.has_bittiming && diff * 100 > want;
    // Judged before the up test, so a controller that is down at the wrong rate gets one command
    // that both sets the rate and brings it up.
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
    // A controller reaching this point either has a fitting rate, so bringing it up is enough, or
    // has none and needs it set in the same command.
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
