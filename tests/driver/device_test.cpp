// The helpers every layer takes from device/: the bus timing registers with
// their limits (can_bittiming.h) and the classic record as an FD record and
// back (can_frame_map.h).
#include "can_bittiming.h"
#include "can_frame_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

// Over every t0/t1 the registers can hold: the segments stay within the
// controller's limits, the bit is their quanta, and "too fast" is exactly a
// rate above 1 Mbit/s (a bit of 1000 ns is 1 Mbit/s and allowed).
TEST(DeviceTiming, EveryRegisterPairStaysWithinTheLimitsAndTooFastIsAbove1Mbit) {
    const CanBittimingConst &c = sja1000_bittiming_const;
    for (uint32_t t0 = 0; t0 < 256; ++t0) {
        for (uint32_t t1 = 0; t1 < 256; ++t1) {
            CanBitTiming t = can_sja1000_timing(static_cast<uint8_t>(t0), static_cast<uint8_t>(t1));
            uint32_t tseg1 = t.tseg1 + 1, tseg2 = t.tseg2 + 1, brp = t.brp + 1;
            ASSERT_TRUE(tseg1 >= c.tseg1_min && tseg1 <= c.tseg1_max) << t0 << "/" << t1;
            ASSERT_TRUE(tseg2 >= c.tseg2_min && tseg2 <= c.tseg2_max) << t0 << "/" << t1;
            ASSERT_TRUE(brp >= c.brp_min && brp <= c.brp_max) << t0 << "/" << t1;
            ASSERT_LE(t.sjw + 1, c.sjw_max);
            ASSERT_EQ(t.quanta, 1 + tseg1 + tseg2);
            ASSERT_EQ(t.bit_ns, brp * t.quanta * (1000000000u / c.clock_hz));
            ASSERT_EQ(can_timing_too_fast(t), t.bit_rate > c.bitrate_max) << t0 << "/" << t1;
            ASSERT_EQ(can_timing_too_fast(t), t.bit_ns < 1000) << t0 << "/" << t1;
        }
    }
}

TEST(DeviceTiming, BaudSplitAndDataRateCheck) {
    const struct {
        const char *intent;
        int32_t baud;
        uint8_t t0, t1;
    } cases[] = {
        {"the usage's 1 Mbit/s", 0x1400, 0x00, 0x14},
        {"125 kbit/s", 0x1c03, 0x03, 0x1c},
        {"bits above 15 do not reach the registers", 0x7fff1c03, 0x03, 0x1c},
        {"a negative Baud keeps its low 16 bits", -1, 0xff, 0xff},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        CanBaudRegisters r = can_baud_registers(c.baud);
        EXPECT_EQ(r.t0, c.t0);
        EXPECT_EQ(r.t1, c.t1);
    }
    CanBitTiming nominal = can_sja1000_timing(0x00, 0x1c); // 500 kbit/s
    EXPECT_TRUE(can_fd_data_rate_ok(500000, nominal)) << "the nominal rate itself";
    EXPECT_TRUE(can_fd_data_rate_ok(2000000, nominal));
    EXPECT_FALSE(can_fd_data_rate_ok(499999, nominal));
}

CanFrame random_classic(std::mt19937 &rng) {
    CanFrame f;
    for (size_t i = 0; i < sizeof f; ++i)
        reinterpret_cast<unsigned char *>(&f)[i] = static_cast<unsigned char>(rng());
    return f;
}

// Every field of the head and the 8 data bytes cross both ways; the FD
// record's Kind, Flags and Reserved1 are those of a classic frame, its bytes
// past 8 are left as they were, and a classic record comes back with
// Reserved 0, from the whole FD record or from its first 24 bytes alone.
TEST(DeviceFrameMap, ClassicRecordsCrossToFdAndBackFieldByField) {
    std::mt19937 rng(7);
    for (int n = 0; n < 1000; ++n) {
        CanFrame in = random_classic(rng);
        CanFdFrame fd;
        memset(&fd, 0xA5, sizeof fd);
        can_classic_to_fd(in, fd);
        ASSERT_EQ(fd.ID, in.ID);
        ASSERT_EQ(fd.TimeStamp, in.TimeStamp);
        ASSERT_EQ(fd.TimeFlag, in.TimeFlag);
        ASSERT_EQ(fd.TxType, in.TxType);
        ASSERT_EQ(fd.RemoteFlag, in.RemoteFlag);
        ASSERT_EQ(fd.Extended, in.Extended);
        ASSERT_EQ(fd.Length, in.Length);
        ASSERT_EQ(fd.Kind, CAN_KIND_CLASSIC);
        ASSERT_EQ(fd.Flags, 0);
        ASSERT_EQ(fd.Reserved1, 0);
        ASSERT_EQ(memcmp(fd.Data, in.Data, 8), 0);
        for (size_t i = 8; i < sizeof fd.Data; ++i)
            ASSERT_EQ(fd.Data[i], 0xA5) << i;

        CanFrame back;
        memset(&back, 0x5A, sizeof back);
        can_classic_from_fd(fd, back);
        CanFrame want = in;
        memset(want.Reserved, 0, sizeof want.Reserved);
        ASSERT_EQ(memcmp(&back, &want, sizeof back), 0);

        unsigned char part[CAN_FD_CLASSIC_PART];
        memcpy(part, &fd, sizeof part);
        CanFrame from_part;
        memset(&from_part, 0x5A, sizeof from_part);
        can_classic_from_fd_part(part, from_part);
        ASSERT_EQ(memcmp(&from_part, &want, sizeof from_part), 0);
    }
}

} // namespace
