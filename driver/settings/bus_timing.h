// The bus timing in Baud: what t0/t1 mean, the standard values, and the hint
// for a Baud that is none of them.
#pragma once

#include "can_bittiming.h"

#include <cstddef>
#include <cstdint>

// The bit rate t0/t1 mean, rounded to whole bit/s, read as the cards read
// them (can_bittiming.h): 0x00/0x14 => 1000000, 0x03/0x1c => 125000.
uint32_t bit_rate_of(uint8_t t0, uint8_t t1);

// The standard bus timings at 16 MHz, 10 kbit/s to 1 Mbit/s, slowest first:
// Baud (t1 << 8 | t0) and the bit rate it gives.
struct StandardTiming {
    uint16_t Baud;
    uint32_t BitRate; // bit/s
};
constexpr int STANDARD_TIMINGS = 9;
extern const StandardTiming StandardTimings[STANDARD_TIMINGS];

// For a Baud whose low 16 bits are no standard timing, the likely meant one
// as one line's text (no newline), and 1; 0 for a standard Baud.
//   0x001c => "Baud=0x001c is not a standard bus timing (91954 bit/s); likely
//              meant: 0x1c00, 500 kbit/s (its bytes swapped); the run goes on"
//   0x1c02 => "Baud=0x1c02 is not a standard bus timing (166667 bit/s); likely
//              meant: 0x1c03, 125 kbit/s (the nearest standard rate); ..."
int baud_hint(int32_t baud, char *text, size_t size);
