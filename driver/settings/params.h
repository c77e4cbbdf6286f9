// The test parameters: the command line's eight numbers (params.cpp).
#pragma once

#include <cstdint>

// Written once by main before anything else runs and only read afterwards
// (the receivers see them through thread creation).
extern int32_t DevType;  // device type code, passed to every library call
extern int32_t DevIdx;   // index of the card of that type
extern int32_t ChMask;   // bit i chooses channel i, i = 0..3
extern int32_t Baud;     // bits 0-7: t0, bits 8-15: t1
extern int32_t TxType;   // low 8 bits go into every transmitted frame
extern int32_t TxSleep;  // ms of pause after every transmit cycle, 0 = none
extern int32_t TxFrames; // frames per channel per cycle, one library call
extern int32_t TxCount;  // transmit cycles

// The chosen channel after channel i in mask (i = -1 for the first), 4 when
// none is left; the one way the driver walks the channels of a mask:
//   for (int i = next_channel(ChMask, -1); i < 4; i = next_channel(ChMask, i))
inline int next_channel(int32_t mask, int i) {
    for (++i; i < 4; ++i)
        if (mask & (1 << i))
            return i;
    return 4;
}
// 1 when mask chooses channel i, for a loop that visits every channel.
inline int channel_chosen(int32_t mask, int i) {
    return (mask >> i) & 1;
}

// One argument's 32-bit value: "0x" and up to eight hex digits, or decimal.
int32_t parse_arg(const char *text);
// The same value into *value, and whether the text is a number: a
// CanNumberFault (can_name_value.h), CAN_NUMBER_OK for a number, and
// CAN_NUMBER_RANGE for decimal text outside -2^31 to 2^32 - 1, the 32 bits
// either way ("4294967295" is all bits set, as 0xffffffff).
int read_arg(const char *text, int32_t *value);
