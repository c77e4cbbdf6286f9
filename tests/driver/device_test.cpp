// The helpers every layer takes from device/: the bus timing registers with
// their limits (can_bittiming.h) and the classic record as an FD record and
// back (can_frame_map.h); the name=value grammar of the settings
// (can_name_value.h).
#include "can_bittiming.h"
#include "can_frame_map.h"
#include "can_name_value.h"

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

// A number of a name=value item, its text cut out of a longer one (the
// byte after it is a digit, so reading one too far shows).
TEST(DeviceNameValue, NumbersAreDecimalOrHexUpTo32Bits) {
    const struct {
        const char *text;
        int fault;
        uint32_t value;
    } cases[] = {
        {"0", CAN_NUMBER_OK, 0},
        {"007", CAN_NUMBER_OK, 7},
        {"4294967295", CAN_NUMBER_OK, 4294967295u},
        {"00000000004294967295", CAN_NUMBER_OK, 4294967295u},
        {"0x1400", CAN_NUMBER_OK, 0x1400},
        {"0XfFfFfFfF", CAN_NUMBER_OK, 0xFFFFFFFFu},
        {"0x00000001", CAN_NUMBER_OK, 1},
        {"4294967296", CAN_NUMBER_RANGE, 0},
        {"99999999999999999999999", CAN_NUMBER_RANGE, 0},
        {"0x000000001", CAN_NUMBER_HEX_LONG, 0},
        {"0x123456789", CAN_NUMBER_HEX_LONG, 0},
        {"0x123456789g", CAN_NUMBER_NOT, 0}, // a bad digit is named before the length
        {"99999999999x", CAN_NUMBER_NOT, 0}, // and before the range
        {"", CAN_NUMBER_NOT, 0},
        {"0x", CAN_NUMBER_NOT, 0},
        {"x10", CAN_NUMBER_NOT, 0},
        {"-1", CAN_NUMBER_NOT, 0},
        {"+1", CAN_NUMBER_NOT, 0},
        {" 1", CAN_NUMBER_NOT, 0},
        {"1 ", CAN_NUMBER_NOT, 0},
        {"0x14g0", CAN_NUMBER_NOT, 0},
        {"0x-1", CAN_NUMBER_NOT, 0},
        {"1e3", CAN_NUMBER_NOT, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string longer = std::string(c.text) + "9";
        uint32_t value = 12345;
        EXPECT_EQ(can_read_number(longer.data(), strlen(c.text), &value), c.fault);
        EXPECT_EQ(value, c.fault == CAN_NUMBER_OK ? c.value : 12345u); // untouched when refused
    }
}

// The items of a setting in order, or the one line that refuses the text.
std::string read_items(const char *text, int due) {
    static const char *const names[] = {"alpha", "beta", "gamma"};
    CanItems items;
    can_items_begin(&items, text, due);
    CanItem item;
    std::string got;
    char error[100];
    int r;
    while ((r = can_next_item(&items, names, 3, &item, error, sizeof error)) > 0)
        got += std::to_string(item.Index) + ":" + std::string(item.Name, item.NameLength) + "=" +
               std::string(item.Value, item.ValueLength) + ";";
    return r < 0 ? std::string("refused: ") + error : got;
}

TEST(DeviceNameValue, ItemsSplitAtCommasEachNameOnce) {
    const struct {
        const char *text;
        int due;
        const char *want;
    } cases[] = {
        {"", 0, ""},
        {"", 1, "refused: a comma ends the text: expected another item after it"},
        {"beta=2", 0, "1:beta=2;"},
        {"gamma=,alpha=x=y", 0, "2:gamma=;0:alpha=x=y;"},
        {"alpha=1,beta=2,gamma=3", 1, "0:alpha=1;1:beta=2;2:gamma=3;"},
        {"alpha=1,alpha=2", 0, "refused: alpha is given twice"},
        {"alpha=1,beta=2,alpha=3", 0, "refused: alpha is given twice"},
        {"delta=1", 0, "refused: unknown item \"delta\": expected alpha, beta or gamma"},
        {"Alpha=1", 0, "refused: unknown item \"Alpha\": expected alpha, beta or gamma"},
        {"alph=1", 0, "refused: unknown item \"alph\": expected alpha, beta or gamma"},
        {"alphaa=1", 0, "refused: unknown item \"alphaa\": expected alpha, beta or gamma"},
        {"=1", 0, "refused: unknown item \"\": expected alpha, beta or gamma"},
        {"alpha", 0, "refused: \"alpha\" is not name=value"},
        {",alpha=1", 0, "refused: \"\" is not name=value"},
        {"alpha=1,,beta=2", 0, "refused: \"\" is not name=value"},
        {"alpha=1,", 0, "refused: a comma ends the text: expected another item after it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_items(c.text, c.due), c.want);
    }
}

// A refused line fits any buffer, cut and terminated, from one byte up.
TEST(DeviceNameValue, RefusedLinesAreCutToTheBuffer) {
    static const char *const names[] = {"alpha"};
    const std::string whole = "unknown item \"delta\": expected alpha";
    for (size_t size = 1; size <= whole.size() + 1; ++size) {
        CanItems items;
        can_items_begin(&items, "delta=1", 0);
        CanItem item;
        std::vector<char> error(size, 'E');
        ASSERT_EQ(can_next_item(&items, names, 1, &item, error.data(), size), -1);
        EXPECT_EQ(std::string(error.data()), whole.substr(0, size - 1));
    }
    CanItems items;
    can_items_begin(&items, "alpha=2", 0);
    CanItem item;
    ASSERT_EQ(can_next_item(&items, names, 1, &item, nullptr, 0), 1);
    const std::string value = "alpha=2: expected 0 or 1";
    for (size_t size = 1; size <= value.size() + 1; ++size) {
        std::vector<char> error(size, 'E');
        EXPECT_EQ(can_item_refused(&item, error.data(), size, "expected %d or %d", 0, 1), 0);
        EXPECT_EQ(std::string(error.data()), value.substr(0, size - 1));
    }
}

} // namespace
