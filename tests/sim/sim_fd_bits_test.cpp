// The simulated card's FD wire arithmetic: the length in bits of FD frames
// worked out by hand, every frame against the tests' own bit-by-bit
// construction (fd_frame_ref.h) and between the unstuffed and the worst-case
// length, and the time of a frame at two bit rates.
#include "can_length.h"
#include "frame_random.h"
#include "frames.h"
#include "params.h"
#include "fd_frame_ref.h"
#include "can_frame_map.h"
#include "fd_frames.h"
#include "records.h"
#include "sim/bits.h"
#include "test_frames.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using canlib::sim_fd_bits;
using canlib::sim_fd_frame_bits;
using canlib::sim_fd_frame_ns;
using canlib::SimPhase;

CanFdFrame fd_of(uint32_t id, bool extended, uint8_t flags, std::vector<uint8_t> data) {
    CanFdFrame f = {};
    f.ID = id;
    f.Extended = extended;
    f.Kind = CAN_KIND_FD;
    f.Flags = flags;
    f.Length = static_cast<uint8_t>(data.size());
    for (size_t i = 0; i < data.size(); ++i)
        f.Data[i] = data[i];
    return f;
}

struct WorkedFdFrame {
    const char *intent;
    CanFdFrame frame;
    const char *head;        // SOF .. end of data, unstuffed, fields apart
    uint32_t dynamic;        // dynamic stuff bits
    const char *stuff_count; // Gray code and parity
    uint32_t crc_width;
    uint32_t before_brs, after_brs; // bits before BRS; after it, before the CRC delimiter
    uint32_t total;
};

// Header bits: 22 standard, 41 extended; CRC field with its delimiter 28 up to
// 16 bytes (4 stuff count + 17 CRC + 6 fixed stuff + 1), 33 above (4 + 21 +
// 7 + 1); then ACK 2, EOF 7, IFS 3.
const WorkedFdFrame worked[] = {
    // The FD rule's worked example. 0 10100111010 0 0 1 0 1 0 0010 00010010
    // 00110100: no five equal bits anywhere, no stuff bit; stuff count 0 =>
    // 000 0. BRS follows SOF, ID, RRS, IDE, FDF, res: 16 bits; after it ESI,
    // DLC, 16 data bits and 27 bits of CRC field: 48. 22 + 16 + 28 + 12 = 78.
    {"standard, ID 0x53a, BRS, data 12 34", fd_of(0x53A, false, CAN_FD_BRS, {0x12, 0x34}),
     "0 10100111010 0 0 1 0 1 0 0010 00010010 00110100", 0, "0000", 17, 16, 48, 78},
    // ID 0x0ea9d53a: bits 28-18 0x3aa, 17-0 0x1d53a; no stuff bit. Before
    // BRS: SOF, 11 ID bits, SRR, IDE, 18 ID bits, RRS, FDF, res: 35 bits;
    // 41 + 16 + 28 + 12 = 97.
    {"extended, ID 0x0ea9d53a, BRS, data 12 34", fd_of(0x0EA9D53A, true, CAN_FD_BRS, {0x12, 0x34}),
     "0 01110101010 1 1 011101010100111010 0 1 0 1 0 0010 00010010 00110100", 0, "0000", 17, 35, 48,
     97},
    // 12 bytes 01 .. 0a 34 83 (the FD rule's second example), on the wire
    // with each stuff bit in brackets after its run of five:
    //   0 000100000[1]10 0 0 1 0 1 0 1001 00000[1]001 00000[1]010 0000[1]0011
    //   00000[1]100 000[1]00101 00000[1]110 0000[1]0111 00001000 00[1]001001
    //   00001010 00110100 100000[1]11
    // 10 stuff bits, one of them before BRS (17 bits); 10 mod 8 = 2 => Gray
    // 011, parity 0. 22 + 96 + 10 + 28 + 12 = 168; after BRS 168 - 17 - 14 = 137.
    {"standard, 12 bytes with ten stuff bits",
     fd_of(0x082, false, CAN_FD_BRS, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x34, 0x83}),
     "0 00010000010 0 0 1 0 1 0 1001 00000001 00000010 00000011 00000100 00000101 00000110 "
     "00000111 00001000 00001001 00001010 00110100 10000011",
     10, "0110", 17, 17, 137, 168},
    // One byte e0 after DLC 0001: 1 1110 0000, the run of five 0s ends with
    // the data's last bit: no dynamic stuff bit there, the first fixed one (a
    // 1) follows at once, and the stuff count counts none: 0 => Gray 000,
    // parity 0. 22 + 8 + 28 + 12 = 70; after BRS: ESI, DLC, 8 data bits and 27
    // bits of CRC field: 40.
    {"a run of five ending with the last data bit", fd_of(0x555, false, CAN_FD_BRS, {0xE0}),
     "0 10101010101 0 0 1 0 1 0 0001 11100000", 0, "0000", 17, 16, 40, 70},
    // The same run of five ending a byte that is not the last (e0 aa): its
    // stuff bit (a 1) is sent before the next byte and counted. 1 => 001 1;
    // 22 + 16 + 1 + 28 + 12 = 79; after BRS 5 + 16 + 1 + 27 = 49.
    {"a run of five ending a byte before the last", fd_of(0x555, false, CAN_FD_BRS, {0xE0, 0xAA}),
     "0 10101010101 0 0 1 0 1 0 0010 11100000 10101010", 1, "0011", 17, 16, 49, 79},
    // ID 0x555, 64 bytes 55: 0101... throughout, never two equal bits but for
    // RRS/IDE and DLC 1111: no stuff bit. The notes' unstuffed figure:
    // 22 + 512 + 33 + 9 + 3 = 579.
    {"64 bytes without a stuff bit: the shortest 64-byte frame",
     fd_of(0x555, false, CAN_FD_BRS, std::vector<uint8_t>(64, 0x55)), nullptr, 0, "0000", 21, 16,
     549, 579},
    // ID 0, 64 bytes 00: SOF, ID, RRS, IDE are 14 0s: stuff bits after the
    // 5th and 10th; then 1 0 1 0 1111 and 512 0s: one stuff bit per five, 102.
    // 104 mod 8 = 0. 22 + 512 + 104 + 33 + 12 = 683; before BRS 16 + 2.
    {"64 bytes of 0", fd_of(0, false, CAN_FD_BRS, std::vector<uint8_t>(64, 0)), nullptr, 104,
     "0000", 21, 18, 651, 683},
    // ID 0x7ff, ESI, 64 bytes ff: the ID's 11 1s (stuff after 5 and 10); then
    // 1 0 0 1 0 and BRS, ESI, DLC 111 are five 1s (stuff), DLC's last 1 and
    // 512 1s: 513 1s, 102 stuff bits. 105 mod 8 = 1 => 001 1. 684 bits.
    {"64 bytes of ff with ESI",
     fd_of(0x7FF, false, CAN_FD_BRS | CAN_FD_ESI, std::vector<uint8_t>(64, 0xFF)), nullptr, 105,
     "0011", 21, 18, 652, 684},
};

TEST(SimFdWire, WorkedFramesHaveTheirLengthStuffCountAndCrc) {
    for (const WorkedFdFrame &c : worked) {
        SCOPED_TRACE(c.intent);
        if (c.head) {
            std::string head = c.head;
            std::erase(head, ' ');
            EXPECT_EQ(ref_fd_head(c.frame), head);
        }
        RefFdWire ref = ref_fd_wire(c.frame);
        EXPECT_EQ(ref.dynamic, c.dynamic);
        EXPECT_EQ(ref.stuff_count, c.stuff_count);
        EXPECT_EQ(ref.total, c.total);
        // The stuffed bits, stuff count and CRC leave no remainder.
        EXPECT_EQ(ref_fd_crc(ref.stuffed + ref.stuff_count + ref_bits(ref.crc, ref.crc_width),
                             ref.crc_width),
                  0u);

        canlib::SimFdBits b = sim_fd_bits(c.frame);
        EXPECT_EQ(b.total, c.total);
        EXPECT_EQ(sim_fd_frame_bits(c.frame), c.total);
        EXPECT_EQ(b.dynamic_stuff, c.dynamic);
        EXPECT_EQ(ref_bits(b.stuff_count, 4), c.stuff_count);
        EXPECT_EQ(b.crc_width, c.crc_width);
        EXPECT_EQ(b.fixed_stuff, c.crc_width == 17 ? 6u : 7u);
        EXPECT_EQ(b.crc, ref.crc);
        EXPECT_EQ(b.before_brs, c.before_brs);
        EXPECT_EQ(b.brs_to_delimiter, c.after_brs);
    }
}

// Frames that stress stuffing: long runs of one level in ID and data, every
// FD length, both formats, BRS and ESI either way.
std::vector<CanFdFrame> edge_fd_frames() {
    std::vector<CanFdFrame> out;
    const uint32_t ids[] = {0, 0x7FF, 0x1FFFFFFF, 0x555, 0x2AA, 0x0F0F0F0F, 0x1F, 0x3E0};
    const uint8_t bytes[] = {0x00, 0xFF, 0x0F, 0xF0, 0x83, 0x7C, 0x55, 0xE0};
    for (uint32_t id : ids)
        for (uint8_t byte : bytes)
            for (uint32_t dlc = 0; dlc <= CAN_FD_MAX_DLC; ++dlc)
                for (int ext = 0; ext < 2; ++ext)
                    for (uint8_t flags = 0; flags < 4; ++flags)
                        out.push_back(fd_of(id, ext, flags,
                                            std::vector<uint8_t>(can_fd_dlc_to_len(dlc), byte)));
    return out;
}

TEST(SimFdWire, EveryFrameMatchesTheBitByBitConstructionAndLiesWithinTheBounds) {
    std::vector<CanFdFrame> frames = edge_fd_frames();
    std::mt19937 rng(4321);
    for (int i = 0; i < 30000; ++i) {
        CanFdFrame f = {};
        f.Kind = CAN_KIND_FD;
        f.Extended = rng() & 1;
        f.ID = rng() & (f.Extended ? 0x1FFFFFFF : 0x7FF);
        f.Flags = rng() & 3;
        f.Length = can_fd_dlc_to_len(rng() % 16);
        for (int j = 0; j < f.Length; ++j)
            f.Data[j] = static_cast<uint8_t>(rng());
        frames.push_back(f);
    }
    for (const CanFdFrame &f : frames) {
        SCOPED_TRACE(testing::Message()
                     << "ID " << std::hex << f.ID << " ext " << int(f.Extended) << " len "
                     << std::dec << int(f.Length) << " flags " << int(f.Flags));
        RefFdWire ref = ref_fd_wire(f);
        ASSERT_EQ(ref.stuffed.find("000000"), std::string::npos);
        ASSERT_EQ(ref.stuffed.find("111111"), std::string::npos);
        canlib::SimFdBits b = sim_fd_bits(f);
        ASSERT_EQ(b.total, ref.total);
        ASSERT_EQ(b.dynamic_stuff, ref.dynamic);
        ASSERT_EQ(b.crc, ref.crc);
        // Between no stuff bit at all and the worst case, n + (n - 1) / 4 over
        // the n dynamically stuffed bits.
        uint32_t n = (f.Extended ? 41 : 22) + 8 * f.Length;
        uint32_t unstuffed = n + (f.Length <= 16 ? 28 : 33) + 2 + 7 + 3;
        ASSERT_GE(b.total, unstuffed);
        ASSERT_LE(b.total, unstuffed + (n - 1) / 4);
        ASSERT_EQ(b.before_brs + 1 + b.brs_to_delimiter + 1 + 12, b.total);
    }
    // The bounds of the notes: base format, 64 bytes, 579 to 712 bits.
    EXPECT_EQ(22 + 512 + 33 + 12, 579);
    EXPECT_EQ(579 + (22 + 512 - 1) / 4, 712);
}

// The bus load's count of a frame (records.h, canbusload's worst case) is
// never below what the wire takes, at either rate: the simulated card's exact
// bits bound it from below, kind by kind, over random frames; and the
// nominal rate's count is met by a frame whose ID puts a stuff bit after
// bits 5, 9 and 13 (SOF and ID 0x078 with RRS: 00000 1111 0000).
TEST(SimFdWire, LoadCountHoldsEveryFrameAtEachRate) {
    std::mt19937 rng(7);
    for (int i = 0; i < 40000; ++i) {
        CanFdFrame f = {};
        f.Kind = i % 4 == 0 ? CAN_KIND_CLASSIC : CAN_KIND_FD;
        f.Extended = rng() & 1;
        f.ID = rng() & (f.Extended ? 0x1FFFFFFF : 0x7FF);
        f.Flags = f.Kind == CAN_KIND_FD && (rng() & 1) ? CAN_FD_BRS : 0;
        f.Length = f.Kind == CAN_KIND_FD ? can_fd_dlc_to_len(rng() % 16) : rng() % 9;
        // Runs of equal bits are where stuff bits come from: some frames all 0 or all 1.
        uint8_t fill = rng() % 4 == 0 ? (rng() & 1 ? 0xFF : 0x00) : 0;
        for (int j = 0; j < f.Length; ++j)
            f.Data[j] = fill != 0 || rng() % 4 != 0 ? static_cast<uint8_t>(fill ? fill : rng()) : 0;
        canlib::SimFdBits b = sim_fd_bits(f);
        LoadBits load = frame_load_bits(&f);
        SCOPED_TRACE(testing::Message() << "kind " << int(f.Kind) << " ID " << std::hex << f.ID
                                        << " ext " << int(f.Extended) << " len " << std::dec
                                        << int(f.Length) << " flags " << int(f.Flags));
        ASSERT_GE(load.Nominal + load.Data, b.total);
        if (f.Flags & CAN_FD_BRS) {
            // At the data rate from the BRS bit's sample point to the CRC
            // delimiter's: half of each, one bit.
            uint32_t data = b.brs_to_delimiter + 1;
            ASSERT_GE(load.Data, data);
            ASSERT_GE(load.Nominal, b.total - data);
        } else {
            ASSERT_EQ(load.Data, 0u);
        }
    }
    CanFdFrame worst = fd_of(0x078, false, CAN_FD_BRS, {1, 2, 3});
    canlib::SimFdBits b = sim_fd_bits(worst);
    EXPECT_EQ(frame_load_bits(&worst).Nominal, b.total - (b.brs_to_delimiter + 1));
}

TEST(SimFdWire, LengthsBetweenFdLengthsArePaddedWithZeros) {
    CanFdFrame f = fd_of(0x123, false, CAN_FD_BRS, std::vector<uint8_t>(13, 0xA5));
    CanFdFrame padded = fd_of(0x123, false, CAN_FD_BRS, std::vector<uint8_t>(16, 0xA5));
    padded.Data[13] = padded.Data[14] = padded.Data[15] = 0;
    f.Data[13] = 0xFF; // past Length: not sent
    EXPECT_EQ(sim_fd_bits(f).total, sim_fd_bits(padded).total);
    EXPECT_EQ(sim_fd_bits(f).crc, sim_fd_bits(padded).crc);
}

TEST(SimFdWire, ClassicRecordsAreClassicFrames) {
    frame_srand(1);
    TxType = 0;
    for (int i = 0; i < 2000; ++i) {
        CanFrame c;
        generate_frame(&c);
        CanFdFrame f = {};
        can_classic_to_fd(c, f);
        ASSERT_EQ(sim_fd_frame_bits(f), canlib::sim_frame_bits(c));
        ASSERT_EQ(sim_fd_frame_ns(f, {1000, 875}, {125, 750}), canlib::sim_frame_bits(c) * 1000u);
    }
}

struct TimeCase {
    const char *intent;
    CanFdFrame frame;
    SimPhase nominal, data;
    uint64_t ns;
};

// The worked example (16 bits before BRS, 48 after it, 78 in all):
//   BRS: (16 + sp_n) t_n + (1 - sp_d) t_d + 48 t_d + sp_d t_d + (1 - sp_n) t_n
//        + 12 t_n = 29 t_n + 49 t_d;
//   ID 0x515 without BRS (the rule's frame for BRS 0), all at t_n.
const TimeCase time_cases[] = {
    {"500 kbit/s / 2 Mbit/s: 29 x 2000 + 49 x 500",
     fd_of(0x53A, false, CAN_FD_BRS, {0x12, 0x34}),
     {2000, 875},
     {500, 750},
     82500},
    {"1 Mbit/s / 8 Mbit/s: 29 x 1000 + 49 x 125",
     fd_of(0x53A, false, CAN_FD_BRS, {0x12, 0x34}),
     {1000, 750},
     {125, 700},
     35125},
    // 0 10100010101 0 0 1 0 0 0 0010 ..: res, BRS, ESI and DLC's 00 are five
    // 0s, so one stuff bit: 79 bits.
    {"without BRS the data rate is never used: 79 x 2000",
     fd_of(0x515, false, 0, {0x12, 0x34}),
     {2000, 875},
     {500, 750},
     158000},
    {"64 bytes of 0 at 500k/2M: (18 + 13) x 2000 + (651 + 1) x 500",
     fd_of(0, false, CAN_FD_BRS, std::vector<uint8_t>(64, 0)),
     {2000, 800},
     {500, 800},
     388000},
    {"a data phase of 333 ns (3 Mbit/s): 29 x 2000 + 49 x 333",
     fd_of(0x53A, false, CAN_FD_BRS, {0x12, 0x34}),
     {2000, 875},
     {333, 750},
     74317},
};

TEST(SimFdWire, FrameTimeSplitsAtTheSamplePointsOfBrsAndTheCrcDelimiter) {
    for (const TimeCase &c : time_cases) {
        SCOPED_TRACE(c.intent);
        EXPECT_EQ(sim_fd_frame_ns(c.frame, c.nominal, c.data), c.ns);
        // The two split bits add up to one bit of each rate, wherever the
        // sample points lie.
        for (uint32_t spn : {500u, 875u, 990u})
            for (uint32_t spd : {500u, 700u, 800u})
                EXPECT_EQ(sim_fd_frame_ns(c.frame, {c.nominal.bit_ns, spn}, {c.data.bit_ns, spd}),
                          c.ns);
    }
}

} // namespace

namespace {

// 64-byte frames of random data with BRS fit about 2,900 times a second on a
// bus at 500 kbit/s / 2 Mbit/s and 9,950 at 1 Mbit/s / 8 Mbit/s; the tool's
// FD frames (lengths 1-64 evenly by DLC) average 212.7 bits with BRS.
TEST(SimFdWire, SixtyFourByteFramesFitTheUsualFramesPerSecond) {
    srand(1); // for the test's own rand() draws
    frame_srand(1);
    const int count = 20000;
    double ns_slow = 0, ns_fast = 0;
    for (int i = 0; i < count; ++i) {
        CanFdFrame f = {};
        f.Kind = CAN_KIND_FD;
        f.Flags = CAN_FD_BRS;
        f.ID = static_cast<uint32_t>(rand()) & 0x7FF;
        f.Length = 64;
        for (uint8_t &b : f.Data)
            b = static_cast<uint8_t>(rand());
        ns_slow += static_cast<double>(sim_fd_frame_ns(f, {2000, 875}, {500, 750}));
        ns_fast += static_cast<double>(sim_fd_frame_ns(f, {1000, 875}, {125, 750}));
    }
    EXPECT_NEAR(1e9 * count / ns_slow, 2900, 2900 * 0.02);
    EXPECT_NEAR(1e9 * count / ns_fast, 9950, 9950 * 0.02);

    TxType = 0;
    uint64_t bits = 0;
    for (int i = 0; i < count * 5; ++i) {
        CanFdFrame f;
        generate_fd_frame(&f, 1, 0);
        bits += sim_fd_frame_bits(f);
    }
    EXPECT_NEAR(static_cast<double>(bits) / (count * 5), 212.7, 212.7 * 0.01);
}

} // namespace
