// The SocketCAN backend's settings: the channel map and the deaf test channel.
#include "socketcan/parse.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace canlib {

namespace {

// Turns the text of the backend's settings into checked values by scanning C strings in place,
// without allocating. The channel map goes through one walker: sock_parse_map has it fill a single
// card, while sock_map_cards runs it with no destination just to count, so both accept the same
// syntax. The deaf channel and the gather time have small parsers of their own that share no state
// with the map. In these two a missing setting yields a fallback value, but only the deaf one
// reports bad text.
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
    for (;;) {
        const char *end = p;
        while (*end != '\0' && *end != ',' && *end != ';')
            ++end;
        size_t length = static_cast<size_t>(end - p);
        const char *fault = nullptr;
        char fault_text[64];
        if (length == 0) {
            // With "can0," the last pass starts on the terminator, past the start of the text, so
            // the fault is a trailing separator; "" and ",can0" give an empty name instead.
            fault = *end == '\0' && p != setting ? "trailing separator" : "empty interface name";
        } else if (length > IFNAMSIZ - 1) {
            snprintf(fault_text, sizeof fault_text, "interface name longer than %d characters",
                     IFNAMSIZ - 1);
            fault = fault_text;
        } else if (channel == SOCK_MAX_CHANNELS) {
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
        // By here length is at most IFNAMSIZ-1 and channel is below SOCK_MAX_CHANNELS, so the copy
        // and its terminator stay inside ifname. The walk goes on after the wanted card, as a
        // fault in a later one must still be reported.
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
    // Filled locally and copied out only on ok: a fault after the wanted card leaves names in m,
    // and the caller's map must not see them.
    SockCardMap m;
    if (setting == nullptr) {
        if (dev_idx < 0)
            return SockMapResult::no_card;
        m.channels = SOCK_MAX_CHANNELS;
        for (int i = 0; i < SOCK_MAX_CHANNELS; ++i)
            snprintf(m.ifname[i], IFNAMSIZ, "can%lld",
                     static_cast<long long>(dev_idx) * SOCK_MAX_CHANNELS + i);
        map = m;
        return SockMapResult::ok;
    }
    if (sock_walk_map(setting, dev_idx, &m, error, error_size) < 0)
        return SockMapResult::malformed;
    if (m.channels == 0)
        return SockMapResult::no_card;
    map = m;
    return SockMapResult::ok;
}

int sock_map_cards(const char *setting) {
    char error[256];
    if (setting == nullptr)
        return 0;
    int cards = sock_walk_map(setting, -1, nullptr, error, sizeof error);
    return cards < 0 ? 0 : cards;
}

int sock_parse_deaf(const char *setting, char *error, size_t error_size) {
    if (setting == nullptr || setting[0] == '\0')
        return -1;
    // setting[1] is read only once setting[0] is known to be a digit, hence not the terminator.
    if (setting[0] >= '0' && setting[0] < '0' + SOCK_MAX_CHANNELS && setting[1] == '\0')
        return setting[0] - '0';
    snprintf(error, error_size,
             "CANTEST_SOCKETCAN_TEST_DEAF=\"%.32s\": expected a channel index, 0 to %d (a test "
             "setting: that channel's socket passes no frame)",
             setting, SOCK_MAX_CHANNELS - 1);
    return -2;
}

int64_t sock_parse_gather_ns(const char *setting, int64_t default_ns) {
    if (setting == nullptr || setting[0] < '1' || setting[0] > '9')
        return default_ns;
    int64_t ms = 0;
    for (const char *c = setting; *c != '\0'; ++c) {
        // A fourth character ends the parse, which caps ms at 999 and rules out overflow however
        // long the text is; "101" gets through the loop and is turned down by the range test
        // below.
        if (*c < '0' || *c > '9' || c - setting >= 3)
            return default_ns;
        ms = ms * 10 + (*c - '0');
    }
    return ms <= 100 ? ms * 1000000 : default_ns;
}

} // namespace canlib
