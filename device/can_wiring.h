// The wiring grammar: which channels share a bus, as CANTEST_WIRING (the
// tool) and CANTEST_SIM_WIRING (the simulated card) state it. '+' joins the
// channels of one bus, ',' parts the buses; a channel not named is alone.
//   "0+1,2+3" => buses {0,1} and {2,3}; "0,1" => each alone; "0+1+2+3" => one;
//   "1+3"     => {1,3}, with 0 and 2 each alone.
// One parser for both, so the two can never read a text differently; each
// caller words its own error line from what this one tells.
#pragma once

#include <cstdint>

enum CanWiringFault {
    CAN_WIRING_OK = 0,
    CAN_WIRING_EMPTY,     // the text is empty
    CAN_WIRING_CHANNEL,   // *at is not a channel 0 to 3
    CAN_WIRING_TWICE,     // channel *twice is named a second time
    CAN_WIRING_SEPARATOR, // *at is neither '+' nor ',' after a channel
};

// Parses text; on CAN_WIRING_OK, bus[i] is the bit mask of the channels on
// channel i's bus, itself included. Else bus is left as it was, *at points
// into text where the fault is and *twice names the channel named twice.
inline int can_parse_wiring(const char *text, int32_t bus[4], const char **at, int *twice) {
    int32_t b[4] = {1, 2, 4, 8};
    int named = 0;
    const char *p = text;
    *at = p;
    if (*p == '\0')
        return CAN_WIRING_EMPTY;
    for (;;) {
        int32_t joined = 0;
        for (;;) {
            *at = p;
            if (*p < '0' || *p > '3')
                return CAN_WIRING_CHANNEL;
            int ch = *p - '0';
            if (named & (1 << ch)) {
                *twice = ch;
                return CAN_WIRING_TWICE;
            }
            named |= 1 << ch;
            joined |= 1 << ch;
            ++p;
            if (*p != '+')
                break;
            ++p;
        }
        for (int ch = 0; ch < 4; ++ch)
            if (joined & (1 << ch))
                b[ch] = joined;
        if (*p == '\0')
            break;
        *at = p;
        if (*p != ',')
            return CAN_WIRING_SEPARATOR;
        ++p;
    }
    for (int ch = 0; ch < 4; ++ch)
        bus[ch] = b[ch];
    return CAN_WIRING_OK;
}
