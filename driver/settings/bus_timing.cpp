// The bus timing in Baud and the hint for a Baud that is no standard value.
#include "bus_timing.h"

#include <cmath>
#include <cstdio>

// As CAN engineers set an SJA1000 at 16 MHz: t0 the prescaler with a jump
// width of one quantum, t1 the two segments, the sample point at 87.5% (80%
// at 800 kbit/s, 75% at 1 Mbit/s). can-calc-bit-timing computes others.
const StandardTiming StandardTimings[STANDARD_TIMINGS] = {
    {0x1c31, 10000},   // 50 x 125 ns quanta, 16 a bit
    {0x1c18, 20000},   // 25 x 125 ns, 16
    {0x1c09, 50000},   // 10 x 125 ns, 16
    {0x1c04, 100000},  // 5 x 125 ns, 16
    {0x1c03, 125000},  // 4 x 125 ns, 16
    {0x1c01, 250000},  // 2 x 125 ns, 16
    {0x1c00, 500000},  // 125 ns, 16
    {0x1600, 800000},  // 125 ns, 10
    {0x1400, 1000000}, // 125 ns, 8
};

uint32_t bit_rate_of(uint8_t t0, uint8_t t1) {
    return can_sja1000_timing(t0, t1).bit_rate;
}

namespace {

const StandardTiming *standard_of(uint16_t baud) {
    for (const StandardTiming &s : StandardTimings)
        if (s.Baud == baud)
            return &s;
    return nullptr;
}

// The standard rate nearest to rate, by ratio (the rates are spaced by
// factors, so 15 kbit/s is nearer 20 than 10).
const StandardTiming *nearest_to(uint32_t rate) {
    const StandardTiming *best = &StandardTimings[0];
    for (const StandardTiming &s : StandardTimings)
        if (std::fabs(std::log(static_cast<double>(rate) / s.BitRate)) <
            std::fabs(std::log(static_cast<double>(rate) / best->BitRate)))
            best = &s;
    return best;
}

} // namespace

int baud_hint(int32_t baud, char *text, size_t size) {
    uint16_t low = static_cast<uint16_t>(baud & 0xFFFF);
    if (standard_of(low) != nullptr)
        return 0;
    CanBaudRegisters regs = can_baud_registers(low);
    uint8_t t0 = regs.t0, t1 = regs.t1;
    uint32_t rate = bit_rate_of(t0, t1);
    const StandardTiming *meant = standard_of(static_cast<uint16_t>(t0 << 8 | t1));
    const char *why = "its bytes swapped";
    if (meant == nullptr) {
        meant = nearest_to(rate);
        why = "the nearest standard rate";
    }
    snprintf(text, size,
             "Baud=0x%04x is not a standard bus timing (%u bit/s); likely meant: 0x%04x, %u "
             "kbit/s (%s); the run goes on",
             static_cast<unsigned>(baud), rate, static_cast<unsigned>(meant->Baud),
             meant->BitRate / 1000, why);
    return 1;
}
