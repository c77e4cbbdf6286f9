// Wire-level arithmetic of the simulated card: the exact length of a frame
// on the wire, classic or FD, and its time on an FD bus; the bit timing it
// runs at comes from can_bittiming.h.
#pragma once

#include "can_bittiming.h"
#include "can_types.h"

#include <cstdint>

namespace canlib {

// The bus timing of a channel, as can_bittiming.h reads t0/t1.
using SimTiming = CanBitTiming;

inline SimTiming sim_decode_timing(uint8_t t0, uint8_t t1) {
    return can_sja1000_timing(t0, t1);
}

// Two controllers hear each other when bit length and sample point agree.
inline bool sim_same_timing(const SimTiming &a, const SimTiming &b) {
    return can_same_timing(a, b);
}

// Sample point in tenths of a percent (750 = 75.0%).
inline uint32_t sim_sample_permille(const SimTiming &t) {
    return can_sample_permille(t);
}

// Bits the frame occupies on the wire: SOF to end of CRC with stuff bits, then
// CRC delimiter, ACK slot, ACK delimiter, 7 EOF and 3 intermission bits. Reads
// ID (cut to 11 or 29 bits), Extended, RemoteFlag, Length (the DLC, 0..15;
// at most 8 data bytes) and Data.
uint32_t sim_frame_bits(const CanFrame &frame);

// Stuff bits alone, for tests of the bound.
uint32_t sim_stuff_bits(const CanFrame &frame);

// A record of an FD bus on the wire, built bit by bit as a classic frame is.
// An FD frame: SOF to the end of the data with its dynamic stuff bits; the
// stuff count (dynamic stuff bits mod 8, Gray-coded, and a parity bit) and the
// CRC (CRC-17 up to 16 data bytes, CRC-21 above; over the stuffed bits and the
// stuff count), with a fixed stuff bit before the stuff count and after every
// 4 bits of it and the CRC; then CRC delimiter, ACK slot, ACK delimiter, 7 EOF
// and 3 intermission bits. A run of five equal bits that ends with the data's
// last bit gets no dynamic stuff bit: the first fixed one follows at once,
// and the stuff count does not count one. Reads Kind, ID (cut to 11 or 29 bits), Extended, Length
// (padded up to the next FD length with bytes of 0), the BRS
// and ESI flags and Data. A classic record is a classic frame, as
// sim_frame_bits counts it.
struct SimFdBits {
    uint32_t total;            // bits on the wire, intermission included
    uint32_t dynamic_stuff;    // stuff bits SOF to the end of the data (classic: of the CRC)
    uint32_t fixed_stuff;      // FD: fixed stuff bits of the CRC field, 6 or 7
    uint32_t stuff_count;      // FD: the 4 bits sent, Gray code then parity
    uint32_t crc;              // the CRC sequence sent
    uint32_t crc_width;        // 15, 17 or 21
    uint32_t before_brs;       // FD: bits before the BRS bit, stuff bits included
    uint32_t brs_to_delimiter; // FD: bits after BRS, before the CRC delimiter
};
SimFdBits sim_fd_bits(const CanFdFrame &frame);
uint32_t sim_fd_frame_bits(const CanFdFrame &frame);

// One phase's bit timing: its bit length and its sample point.
struct SimPhase {
    uint32_t bit_ns;          // length of one bit
    uint32_t sample_permille; // sample point, tenths of a percent
};

// Time the record occupies the bus, ns, intermission included. With BRS the
// data rate runs from the BRS bit's sample point to the CRC delimiter's; the
// rest, and all of a frame without BRS or of a classic frame, runs at the
// nominal rate. Example: the frame of sim_fd_bits with 16 bits before BRS
// and 48 after it, at 500 kbit/s / 2 Mbit/s: 29 x 2000 + 49 x 500 = 82500.
uint64_t sim_fd_frame_ns(const CanFdFrame &frame, const SimPhase &nominal, const SimPhase &data);

// The same from a frame's bits already counted (sim_fd_bits), for a caller
// that needs both: brs true for an FD frame with BRS set.
uint64_t sim_fd_bits_ns(const SimFdBits &bits, bool brs, const SimPhase &nominal,
                        const SimPhase &data);

} // namespace canlib
