// The standard bus timings and the hint for a Baud that is none of them.
#include "bus_timing.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each standard value gives its rate by the register formula, and the table
// runs from 10 kbit/s to 1 Mbit/s, slowest first, with a jump width of one
// quantum (t0 bits 6-7 clear).
TEST(StandardTimings, EachGivesItsRateByTheRegisterFormula) {
    // Expected rates in bit/s, in the order the table must keep: entry i of StandardTimings is
    // compared with rates[i], so a reordered table fails too.
    const uint32_t rates[] = {10000, 20000, 50000, 100000, 125000, 250000, 500000, 800000, 1000000};
    // Fatal on purpose: the loop below runs to STANDARD_TIMINGS, and a longer table would index
    // past the nine rates.
    ASSERT_EQ(STANDARD_TIMINGS, 9);
    for (int i = 0; i < STANDARD_TIMINGS; ++i) {
        const StandardTiming &s = StandardTimings[i];
        SCOPED_TRACE(s.Baud);
        EXPECT_EQ(s.BitRate, rates[i]);
        // The low byte is t0 and the high byte t1: 0x1c00 splits into t0 0x00 and t1 0x1c, which
        // must give 500000.
        EXPECT_EQ(bit_rate_of(s.Baud & 0xFF, s.Baud >> 8), s.BitRate);
        EXPECT_EQ(s.Baud & 0xC0, 0);
    }
}

// A swapped standard value takes precedence over the nearest rate: 0x001c gives 91954 bit/s, close
// to 100 kbit/s, yet the hint must name 0x1c00, 500 kbit/s. Otherwise the ratio decides: 166667 is
// 1.33 times 125000, while 250000 is 1.5 times 166667, so 125 kbit/s is named.
TEST(BaudHint, NamesTheLikelyMeantValue) {
    const struct {
        const char *intent;
        // Wider than the two registers, so that a case can set bits above 15: 0x11c03 counts as
        // 0x1c03, which is standard.
        int32_t baud;
        const char *hint; // null: no hint
    } cases[] = {
        {"1 Mbit/s is standard", 0x1400, nullptr},
        {"10 kbit/s is standard", 0x1c31, nullptr},
        {"800 kbit/s is standard", 0x1600, nullptr},
        {"only the low 16 bits reach the registers", 0x11c03, nullptr},
        {"the bytes of 500 kbit/s swapped", 0x001c,
         "Baud=0x001c is not a standard bus timing (91954 bit/s); likely meant: 0x1c00, 500 kbit/s "
         "(its bytes swapped); the run goes on"},
        {"the bytes of 125 kbit/s swapped", 0x031c,
         "Baud=0x031c is not a standard bus timing (45977 bit/s); likely meant: 0x1c03, 125 kbit/s "
         "(its bytes swapped); the run goes on"},
        {"the bytes of 1 Mbit/s swapped", 0x0014,
         "Baud=0x0014 is not a standard bus timing (126984 bit/s); likely meant: 0x1400, 1000 "
         "kbit/s (its bytes swapped); the run goes on"},
        {"a prescaler between two rates: nearest by ratio", 0x1c02,
         "Baud=0x1c02 is not a standard bus timing (166667 bit/s); likely meant: 0x1c03, 125 "
         "kbit/s (the nearest standard rate); the run goes on"},
        {"a standard rate with another sample point is still no standard value", 0x2300,
         "Baud=0x2300 is not a standard bus timing (1000000 bit/s); likely meant: 0x1400, 1000 "
         "kbit/s (the nearest standard rate); the run goes on"},
        {"a jump width set on 1 Mbit/s", 0x1440,
         "Baud=0x1440 is not a standard bus timing (1000000 bit/s); likely meant: 0x1400, 1000 "
         "kbit/s (the nearest standard rate); the run goes on"},
        {"0: faster than CAN, 1 Mbit/s the nearest", 0,
         "Baud=0x0000 is not a standard bus timing (2666667 bit/s); likely meant: 0x1400, 1000 "
         "kbit/s (the nearest standard rate); the run goes on"},
        {"the slowest registers: 10 kbit/s the nearest", 0x7f3f,
         "Baud=0x7f3f is not a standard bus timing (5000 bit/s); likely meant: 0x1c31, 10 kbit/s "
         "(the nearest standard rate); the run goes on"},
        {"the whole value is named, beyond 16 bits too", 0x1001c,
         "Baud=0x1001c is not a standard bus timing (91954 bit/s); likely meant: 0x1c00, 500 "
         "kbit/s (its bytes swapped); the run goes on"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        char text[200] = "untouched";
        int given = baud_hint(c.baud, text, sizeof text);
        // The bool is promoted to int here, so the return value must be exactly 1 with a hint and
        // 0 without one; another nonzero value fails.
        EXPECT_EQ(given, c.hint != nullptr);
        // A std::string must not be built from a null pointer, so the text is compared only where
        // a hint is expected.
        if (c.hint != nullptr) {
            EXPECT_EQ(std::string(text), c.hint);
        }
    }
}

} // namespace
