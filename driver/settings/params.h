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

// One argument's 32-bit value: "0x" and up to eight hex digits, or decimal.
int32_t parse_arg(const char *text);
