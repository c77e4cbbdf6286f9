// Bit timing: the one place that reads the two bus timing registers t0/t1 of
// the cards' SJA1000-style controllers, with the controller's limits in one
// const record, and the checks of a channel's timing that go with them.
// The tool, the library's front and every backend take their timing from
// here.
//
// The registers, 16 MHz crystal (8 MHz CAN clock):
//   t0: bits 0-5 BRP, bits 6-7 SJW
//   t1: bits 0-3 TSEG1, bits 4-6 TSEG2, bit 7 SAM
// One quantum is 2 x (BRP + 1) / 16 MHz = 125 ns x (BRP + 1); one bit is
// 1 + (TSEG1 + 1) + (TSEG2 + 1) quanta; the sample point lies after
// 1 + (TSEG1 + 1) of them.
//   t0 0x00, t1 0x14 => BRP 0, TSEG1 4, TSEG2 1 => 8 quanta of 125 ns
//   = 1000 ns, 1000000 bit/s, sample point 6/8 = 75.0%
//   t0 0x03, t1 0x1c => 16 quanta of 500 ns = 8000 ns, 125000 bit/s, 87.5%
#pragma once

#include <cstdint>

// What a controller's bit timing can be set to, as Linux's
// can_bittiming_const tells it for each chip; segments and jump width in
// quanta, the prescaler as the divider it sets.
struct CanBittimingConst {
    const char *name;
    uint32_t clock_hz;             // CAN clock: one quantum is BRP / clock_hz
    uint32_t tseg1_min, tseg1_max; // propagation and phase segment 1
    uint32_t tseg2_min, tseg2_max; // phase segment 2
    uint32_t sjw_max;              // synchronisation jump width
    uint32_t brp_min, brp_max, brp_inc;
    uint32_t bitrate_max; // bit/s: classic CAN tops out at 1 Mbit/s
};

inline constexpr CanBittimingConst sja1000_bittiming_const = {
    "sja1000", 8000000, 1, 16, 1, 8, 4, 1, 64, 1, 1000000,
};

// The timing t0/t1 set: the register fields as read, and what they give.
struct CanBitTiming {
    uint32_t brp, sjw, tseg1, tseg2, sam; // register fields as read
    uint32_t quanta;                      // quanta per bit
    uint32_t sample_quanta;               // quanta before the sample point
    uint32_t bit_ns;                      // length of one bit, exact
    uint32_t bit_rate;                    // bits per second, rounded
};

constexpr CanBitTiming can_sja1000_timing(uint8_t t0, uint8_t t1) {
    constexpr const CanBittimingConst &c = sja1000_bittiming_const;
    CanBitTiming t = {};
    t.brp = t0 & 0x3Fu;
    t.sjw = (t0 >> 6) & 0x3u;
    t.tseg1 = t1 & 0xFu;
    t.tseg2 = (t1 >> 4) & 0x7u;
    t.sam = (t1 >> 7) & 0x1u;
    t.quanta = 1 + (t.tseg1 + c.tseg1_min) + (t.tseg2 + c.tseg2_min);
    t.sample_quanta = 1 + (t.tseg1 + c.tseg1_min);
    t.bit_ns = 1000000000u / c.clock_hz * (t.brp + c.brp_min) * t.quanta;
    t.bit_rate = (1000000000u + t.bit_ns / 2) / t.bit_ns;
    return t;
}

// Sample point in tenths of a percent (750 = 75.0%).
constexpr uint32_t can_sample_permille(const CanBitTiming &t) {
    return (1000 * t.sample_quanta + t.quanta / 2) / t.quanta;
}

// Two controllers hear each other when bit length and sample point agree.
constexpr bool can_same_timing(const CanBitTiming &a, const CanBitTiming &b) {
    return a.bit_ns == b.bit_ns && a.sample_quanta * b.quanta == b.sample_quanta * a.quanta;
}

// True when the timing is faster than the controller may run (above 1 Mbit/s).
constexpr bool can_timing_too_fast(const CanBitTiming &t,
                                   const CanBittimingConst &c = sja1000_bittiming_const) {
    return static_cast<uint64_t>(t.bit_ns) * c.bitrate_max < 1000000000u;
}

// The two registers of a Baud: bits 0-7 t0, bits 8-15 t1; 0x1400 => t0 0x00,
// t1 0x14.
struct CanBaudRegisters {
    uint8_t t0, t1;
};
constexpr CanBaudRegisters can_baud_registers(int32_t baud) {
    return {static_cast<uint8_t>(baud & 0xFF), static_cast<uint8_t>((baud >> 8) & 0xFF)};
}

// An FD channel's data phase runs at least as fast as its nominal phase.
constexpr bool can_fd_data_rate_ok(uint32_t data_bit_rate, const CanBitTiming &nominal) {
    return data_bit_rate >= nominal.bit_rate;
}

static_assert(can_sja1000_timing(0x00, 0x14).bit_ns == 1000);
static_assert(can_sja1000_timing(0x03, 0x1c).bit_rate == 125000);
static_assert(can_sample_permille(can_sja1000_timing(0x00, 0x14)) == 750);
static_assert(!can_timing_too_fast(can_sja1000_timing(0x00, 0x14)));
static_assert(can_timing_too_fast(can_sja1000_timing(0x00, 0x13)));
static_assert(can_baud_registers(0x1400).t0 == 0x00 && can_baud_registers(0x1400).t1 == 0x14);
