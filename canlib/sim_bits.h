// Wire-level arithmetic of the simulated card: bit timing from the two bus
// timing registers, and the exact length of a frame on the wire.
#pragma once

#include "can_types.h"

#include <cstdint>

namespace canlib {

// The two bus timing registers of an SJA1000-style controller, 16 MHz clock:
//   t0: bits 0-5 BRP, bits 6-7 SJW
//   t1: bits 0-3 TSEG1, bits 4-6 TSEG2, bit 7 SAM
// One quantum is 2 x (BRP + 1) / 16 MHz = 125 ns x (BRP + 1); one bit is
// 1 + (TSEG1 + 1) + (TSEG2 + 1) quanta; the sample point lies after
// 1 + (TSEG1 + 1) of them.
// Example: t0 0x00, t1 0x14 => BRP 0, TSEG1 4, TSEG2 1 => 8 quanta of 125 ns
// = 1000 ns, 1 Mbit/s, sample point 6/8 = 75%.
struct SimTiming {
    uint32_t brp, sjw, tseg1, tseg2, sam; // register fields as read
    uint32_t quanta;                      // quanta per bit
    uint32_t sample_quanta;               // quanta before the sample point
    uint32_t bit_ns;                      // length of one bit, exact
    uint32_t bit_rate;                    // bits per second, rounded
};

SimTiming sim_decode_timing(uint8_t t0, uint8_t t1);

// Classic CAN tops out at 1 Mbit/s.
constexpr uint32_t SIM_MIN_BIT_NS = 1000;

// Two controllers hear each other when bit length and sample point agree.
bool sim_same_timing(const SimTiming &a, const SimTiming &b);

// Sample point in tenths of a percent (750 = 75.0%).
uint32_t sim_sample_permille(const SimTiming &t);

// Bits the frame occupies on the wire: SOF to end of CRC with stuff bits, then
// CRC delimiter, ACK slot, ACK delimiter, 7 EOF and 3 intermission bits. Reads
// ID (cut to 11 or 29 bits), Extended, RemoteFlag, Length (the DLC, 0..15;
// at most 8 data bytes) and Data.
uint32_t sim_frame_bits(const CanFrame &frame);

// Stuff bits alone, for tests of the bound.
uint32_t sim_stuff_bits(const CanFrame &frame);

} // namespace canlib
