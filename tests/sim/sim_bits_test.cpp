// The simulated card's wire arithmetic: bit timing from t0/t1 and the length
// of a frame on the wire, checked against worked examples and against the
// tests' own bit-by-bit construction (frame_ref.h).
#include "frames.h"
#include "params.h"
#include "test_frames.h"
#include "vci.h"
#include "frame_random.h"
#include "frame_ref.h"
#include "sim/bits.h"
#include "sim_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using canlib::sim_decode_timing;
using canlib::sim_frame_bits;
using canlib::sim_stuff_bits;

struct TimingCase {
    const char *intent;
    uint8_t t0, t1;
    uint32_t bit_ns;   // quanta x 125 ns x (BRP + 1)
    uint32_t bit_rate; // rounded
    uint32_t sample;   // sample point, tenths of a percent
    bool accepted;     // VCI_InitCAN takes it
};

const TimingCase timing_cases[] = {
    {"1 Mbit/s: BRP 0, 1+5+2 quanta", 0x00, 0x14, 1000, 1000000, 750, true},
    {"1 Mbit/s with SJW 3 and triple sampling: neither changes the bit", 0xC0, 0x94, 1000, 1000000,
     750, true},
    {"1 Mbit/s, sample point 5/8", 0x00, 0x23, 1000, 1000000, 625, true},
    {"800 kbit/s: 1+7+2 quanta of 125 ns", 0x00, 0x16, 1250, 800000, 800, true},
    {"500 kbit/s: 1+13+2 quanta of 125 ns", 0x00, 0x1C, 2000, 500000, 875, true},
    {"500 kbit/s at 75%: 1+11+4 quanta", 0x00, 0x3A, 2000, 500000, 750, true},
    {"250 kbit/s: BRP 1, 16 quanta of 250 ns", 0x01, 0x1C, 4000, 250000, 875, true},
    {"125 kbit/s: BRP 3, 16 quanta of 500 ns", 0x03, 0x1C, 8000, 125000, 875, true},
    {"10 kbit/s: BRP 49, 16 quanta of 6.25 us", 0x31, 0x1C, 100000, 10000, 875, true},
    {"slowest: BRP 63, 1+16+8 quanta of 8 us", 0x3F, 0x7F, 200000, 5000, 680, true},
    {"Baud 0: 3 quanta of 125 ns, 2.67 Mbit/s", 0x00, 0x00, 375, 2666667, 667, false},
    {"just too fast: 7 quanta of 125 ns", 0x00, 0x13, 875, 1142857, 714, false},
};

TEST(SimTiming, RegistersGiveBitLengthRateAndSamplePoint) {
    for (const TimingCase &c : timing_cases) {
        SCOPED_TRACE(c.intent);
        canlib::SimTiming t = sim_decode_timing(c.t0, c.t1);
        EXPECT_EQ(t.bit_ns, c.bit_ns);
        EXPECT_EQ(t.bit_rate, c.bit_rate);
        EXPECT_EQ(canlib::sim_sample_permille(t), c.sample);

        sim_env(nullptr);
        TestCard card(16, 0);
        StderrCapture err;
        EXPECT_EQ(card.init(0, c.t0, c.t1), c.accepted);
        std::string text = err.take();
        if (c.accepted) {
            EXPECT_EQ(text, "");
        } else {
            char want[256];
            snprintf(want, sizeof want,
                     "canlib: VCI_InitCAN(0): bus timing t0=0x%02x t1=0x%02x gives %u bit/s, "
                     "above the 1000000 bit/s limit of classic CAN\n",
                     c.t0, c.t1, c.bit_rate);
            EXPECT_EQ(text, want);
        }
    }
}

// Two frames worked by hand, field by field. Their check pattern is the
// driver's worked example: data 0x12 0x34, Length 2 => P 0x126.
struct WorkedFrame {
    const char *intent;
    CanFrame frame;
    std::vector<const char *> fields; // SOF .. end of data, unstuffed
    uint32_t crc;
    const char *crc_bits;
    uint32_t stuff; // stuff bits SOF .. end of CRC
    uint32_t total; // bits on the wire
};

CanFrame frame_of(uint32_t id, bool extended, std::vector<uint8_t> data) {
    CanFrame f = {};
    f.ID = id;
    f.Extended = extended;
    f.Length = static_cast<uint8_t>(data.size());
    for (size_t i = 0; i < data.size(); ++i)
        f.Data[i] = data[i];
    return f;
}

TEST(SimWire, WorkedFramesHaveTheirLengthCrcAndStuffBits) {
    const WorkedFrame cases[] = {
        // 0 | 00100100110 | 0 0 0 | 0010 | 00010010 00110100 | CRC
        // Stuff: after ID's last 0, RTR, IDE, r0 and DLC's first 0; after
        // the data's last two 0s and the CRC's first three.
        // 50 + 2 + 13 = 65 bits.
        {"standard, ID 0x126, data 12 34",
         frame_of(0x126, false, {0x12, 0x34}),
         {"0", "00100100110", "0", "0", "0", "0010", "00010010", "00110100"},
         0x043B,
         "000010000111011",
         2,
         65},
        // ID 0x09893126: bits 28-18 0x262, bits 17-0 0x13126.
        // 0 | 01001100010 | 1 1 | 010011000100100110 | 0 | 0 0 | 0010 | data | CRC
        // Stuff: after ID's last 0, RTR, r1, r0 and DLC's first 0; after
        // the data's last two 0s and the CRC's first three.
        // 70 + 2 + 13 = 85 bits.
        {"extended, ID 0x09893126, data 12 34",
         frame_of(0x09893126, true, {0x12, 0x34}),
         {"0", "01001100010", "1", "1", "010011000100100110", "0", "0", "0", "0010", "00010010",
          "00110100"},
         0x0722,
         "000011100100010",
         2,
         85},
    };
    for (const WorkedFrame &c : cases) {
        SCOPED_TRACE(c.intent);
        std::string head;
        for (const char *field : c.fields)
            head += field;
        EXPECT_EQ(ref_head(c.frame), head);
        EXPECT_EQ(ref_crc(head), c.crc);
        EXPECT_EQ(ref_bits(c.crc, 15), c.crc_bits);
        // A message followed by its CRC leaves no remainder.
        EXPECT_EQ(ref_crc(head + c.crc_bits), 0u);
        EXPECT_EQ(ref_stuff_count(c.frame), c.stuff);
        EXPECT_EQ(ref_wire_bits(c.frame), c.total);

        EXPECT_EQ(sim_stuff_bits(c.frame), c.stuff);
        EXPECT_EQ(sim_frame_bits(c.frame), c.total);
    }
}

// Frames that stress stuffing: long runs of one level in ID and data.
std::vector<CanFrame> edge_frames() {
    std::vector<CanFrame> out;
    const uint32_t ids[] = {0, 0x7FF, 0x1FFFFFFF, 0x555, 0x2AA, 0x0F0F0F0F, 0x1F, 0x3E0};
    const uint8_t bytes[] = {0x00, 0xFF, 0x0F, 0xF0, 0x83, 0x7C, 0x55};
    for (uint32_t id : ids)
        for (uint8_t byte : bytes)
            for (int len = 0; len <= 8; ++len)
                for (int ext = 0; ext < 2; ++ext)
                    out.push_back(frame_of(id, ext, std::vector<uint8_t>(len, byte)));
    return out;
}

TEST(SimWire, EveryFrameMatchesTheBitByBitConstructionAndTheStuffBound) {
    std::vector<CanFrame> frames = edge_frames();
    std::mt19937 rng(12345);
    for (int i = 0; i < 50000; ++i) {
        CanFrame f = {};
        f.Extended = rng() & 1;
        f.ID = rng() & (f.Extended ? 0x1FFFFFFF : 0x7FF);
        f.Length = rng() % 9;
        for (int j = 0; j < 8; ++j)
            f.Data[j] = j < f.Length ? static_cast<uint8_t>(rng()) : 0;
        frames.push_back(f);
    }
    for (const CanFrame &f : frames) {
        SCOPED_TRACE(testing::Message() << "ID " << std::hex << f.ID << " ext " << int(f.Extended)
                                        << " len " << int(f.Length));
        uint32_t n = f.Length;
        std::string raw = ref_unstuffed(f);
        // Unstuffed length, SOF to the end of the frame.
        ASSERT_EQ(raw.size() + 13, f.Extended ? 67 + 8 * n : 47 + 8 * n);
        // Stuffed, no six equal bits follow each other.
        std::string wire = ref_stuff(raw);
        ASSERT_EQ(wire.find("000000"), std::string::npos);
        ASSERT_EQ(wire.find("111111"), std::string::npos);
        uint32_t stuff = sim_stuff_bits(f);
        ASSERT_EQ(stuff, ref_stuff_count(f));
        ASSERT_LE(stuff, f.Extended ? (54 + 8 * n - 1) / 4 : (34 + 8 * n - 1) / 4);
        ASSERT_EQ(sim_frame_bits(f), ref_wire_bits(f));
    }
}

// Over frames as the tool makes them (Length 1-8 uniform, half extended,
// random data, the ID from the check pattern) a frame averages 96.1 bits:
// about 10,408 frames/s fit one bus at 1 Mbit/s and 1,301 at 125 kbit/s.
TEST(SimWire, ToolFramesAverage96BitsOnTheWire) {
    TxType = 0;
    frame_srand(1);
    const int count = 300000;
    uint64_t sim_total = 0;
    for (int i = 0; i < count; ++i) {
        CanFrame f;
        generate_frame(&f);
        uint32_t bits = sim_frame_bits(f);
        if (i < 20000) {
            ASSERT_EQ(bits, ref_wire_bits(f)) << i;
        }
        sim_total += bits;
    }
    double mean = static_cast<double>(sim_total) / count;
    EXPECT_NEAR(mean, 96.1, 96.1 * 0.005);
    EXPECT_NEAR(1e9 / (mean * sim_decode_timing(0x00, 0x14).bit_ns), 10408, 10408 * 0.005);
    EXPECT_NEAR(1e9 / (mean * sim_decode_timing(0x03, 0x1C).bit_ns), 1301, 1301 * 0.005);
}

} // namespace
