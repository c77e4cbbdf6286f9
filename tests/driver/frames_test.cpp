// The self-checking frame: the worked example, the rejections in order, and
// properties over many generated frames.
#include "frames.h"
#include "params.h"
#include "frame_random.h"
#include "test_frames.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

CanFrame frame_of(uint32_t id, uint8_t extended, std::initializer_list<uint8_t> data) {
    CanFrame f = {};
    f.ID = id;
    f.Extended = extended;
    f.Length = static_cast<uint8_t>(data.size());
    int i = 0;
    for (uint8_t b : data)
        f.Data[i++] = b;
    return f;
}

int verifies(CanFrame f) {
    return verify_frame(&f);
}

TEST(Frames, WorkedExample) {
    // Data 0x12 0x34, Length 2: P = 0x126.
    EXPECT_EQ(verifies(frame_of(0x126, 0, {0x12, 0x34})), 1);
    // Extended as generated: bits 29-31 hold 010; accepted with or without.
    EXPECT_EQ(verifies(frame_of(0x49893126, 1, {0x12, 0x34})), 1);
    EXPECT_EQ(verifies(frame_of(0x09893126, 1, {0x12, 0x34})), 1);
}

TEST(Frames, GeneratorWritesTheWorkedExampleLayout) {
    // Find generated frames with the example's data and check their IDs.
    frame_srand(1);
    TxType = 2;
    int seen = 0;
    for (int i = 0; i < 2000000 && seen < 2; ++i) {
        CanFrame f;
        generate_frame(&f);
        ASSERT_EQ(f.TxType, 2);
        if (f.Length == 2 && f.Data[0] == 0x12 && f.Data[1] == 0x34) {
            EXPECT_EQ(f.ID, f.Extended ? 0x49893126u : 0x126u);
            ++seen;
        }
    }
    // The loop must have met the example, or it checked nothing.
    EXPECT_GT(seen, 0);
}

struct RejectCase {
    CanFrame frame;
    int expected;
    const char *intent;
};

TEST(Frames, RulesInOrder) {
    CanFrame len9 = frame_of(0x126, 0, {0x12, 0x34});
    len9.Length = 9;
    CanFrame len0 = frame_of(0x0FF, 0, {});
    CanFrame len0_all = frame_of(0xFFFFFFFF, 1, {});
    CanFrame tx_type = frame_of(0x126, 0, {0x12, 0x34});
    tx_type.TxType = 0xAB;
    tx_type.TimeStamp = 0xFFFFFFFF;
    tx_type.TimeFlag = 1;
    tx_type.RemoteFlag = 1;
    tx_type.Reserved[0] = 7;
    tx_type.Data[5] = 0x55; // past Length: not looked at
    const RejectCase cases[] = {
        {len9, 0, "Length 9 fails before the data are looked at"},
        {len0, 0, "Length 0 fails whatever the ID"},
        {len0_all, 0, "Length 0 fails with every ID bit set"},
        {frame_of(0x127, 0, {0x12, 0x34}), 0, "XOR in bits 0-7 wrong"},
        {frame_of(0x226, 0, {0x12, 0x34}), 0, "Length-1 in bits 8-10 wrong"},
        {frame_of(0xFFFFF926, 0, {0x12, 0x34}), 1, "standard: bits 11-31 not examined"},
        {frame_of(0x126, 1, {0x12, 0x34}), 0, "extended without the second copy"},
        {frame_of(0x09893126 ^ (1u << 15), 1, {0x12, 0x34}), 0, "one bit off in bits 11-21"},
        {frame_of(0x09893126 ^ (1u << 25), 1, {0x12, 0x34}), 0, "one bit off in bits 22-28"},
        {frame_of(0x09893126 | 0xE0000000, 1, {0x12, 0x34}), 1, "bits 29-31 never examined"},
        {tx_type, 1, "TxType and the library's fields are not examined"},
        {frame_of(0x700 | (1 ^ 2 ^ 3 ^ 4 ^ 5 ^ 6 ^ 7 ^ 8), 0, {1, 2, 3, 4, 5, 6, 7, 8}), 1,
         "eight bytes"},
    };
    for (const RejectCase &c : cases)
        EXPECT_EQ(verify_frame(&c.frame), c.expected) << c.intent;
}

// Every generated frame verifies, with or without bits 29-31, and every single
// bit flip of its data, its Length or an ID bit it carries is caught.
TEST(Frames, GeneratedFramesVerifyAndEveryBitFlipIsCaught) {
    frame_srand(7);
    TxType = 0;
    int extended = 0;
    for (int i = 0; i < 200000; ++i) {
        CanFrame f;
        generate_frame(&f);
        ASSERT_GE(f.Length, 1);
        ASSERT_LE(f.Length, 8);
        for (int b = f.Length; b < 8; ++b)
            ASSERT_EQ(f.Data[b], 0);
        ASSERT_EQ(verify_frame(&f), 1);
        CanFrame cut = f;
        cut.ID &= 0x1FFFFFFF;
        ASSERT_EQ(verify_frame(&cut), 1);
        extended += f.Extended;
        if (i % 16 != 0)
            continue; // flips on a sample: every kind of frame is well covered
        for (int bit = 0; bit < f.Length * 8; ++bit) {
            CanFrame g = f;
            g.Data[bit / 8] ^= 1 << (bit % 8);
            ASSERT_EQ(verify_frame(&g), 0) << "data bit " << bit;
        }
        for (int bit = 0; bit < 8; ++bit) {
            CanFrame g = f;
            g.Length ^= 1 << bit;
            ASSERT_EQ(verify_frame(&g), 0) << "length bit " << bit;
        }
        for (int bit = 0; bit < (f.Extended ? 29 : 11); ++bit) {
            CanFrame g = f;
            g.ID ^= 1u << bit;
            ASSERT_EQ(verify_frame(&g), 0) << "ID bit " << bit;
        }
    }
    // About half are extended.
    EXPECT_NEAR(extended, 100000, 2000);
}

} // namespace

namespace {

struct BadFrameCase {
    CanFrame frame;
    const char *text; // what the receiver's stderr line says after "bad frame "
};

// One row per check of the rule, in the order they are taken; the text names
// the first check the frame fails.
TEST(Frames, BadFrameDescriptionNamesTheFirstFailedCheck) {
    CanFrame too_long = frame_of(0x726, 0, {1, 2, 3, 4, 5, 6, 7, 8});
    too_long.Length = 9;
    CanFrame empty = frame_of(0x000, 0, {});
    CanFrame past_dlc = too_long;
    past_dlc.Length = 16; // no DLC says 16: no can-utils text
    CanFrame remote = frame_of(0x126, 0, {0x12, 0x35});
    remote.RemoteFlag = 1; // its text says so, as cansend takes a remote frame
    const BadFrameCase cases[] = {
        {frame_of(0x126, 0, {0x12, 0x35}),
         "ID=0x00000126 Extended=0 Length=2 Data=12 35, 126#1235: XOR of the data is 0x27, ID "
         "bits 0-7 are 0x26"},
        {too_long, "ID=0x00000726 Extended=0 Length=9 Data=01 02 03 04 05 06 07 08, "
                   "726#0102030405060708_9: Length is above 8"},
        {past_dlc, "ID=0x00000726 Extended=0 Length=16 Data=01 02 03 04 05 06 07 08: Length is "
                   "above 8"},
        {remote, "ID=0x00000126 Extended=0 Length=2 Data=12 35, 126#R: XOR of the data is 0x27, "
                 "ID bits 0-7 are 0x26"},
        {empty, "ID=0x00000000 Extended=0 Length=0 Data=-, 000#: Length 0 has no check pattern "
                "(ID bits 8-10 are 0)"},
        {frame_of(0x226, 0, {0x12, 0x34}),
         "ID=0x00000226 Extended=0 Length=2 Data=12 34, 226#1234: Length - 1 is 1, ID bits 8-10 "
         "are 2"},
        {frame_of(0x09893126 ^ (1u << 15), 1, {0x12, 0x34}),
         "ID=0x0989b126 Extended=1 Length=2 Data=12 34, 0989B126#1234: ID bits 0-10 are 0x126, "
         "bits 11-21 are 0x136"},
        {frame_of(0x09893126 ^ (1u << 28), 1, {0x12, 0x34}),
         "ID=0x19893126 Extended=1 Length=2 Data=12 34, 19893126#1234: ID bits 0-6 are 0x26, "
         "bits 22-28 are 0x66"},
    };
    for (const BadFrameCase &c : cases) {
        EXPECT_EQ(verifies(c.frame), 0) << c.text;
        char text[200];
        describe_bad_frame(&c.frame, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
    // A buffer too small for the text still ends in a NUL inside it.
    char small[20];
    memset(small, 'x', sizeof small);
    describe_bad_frame(&cases[0].frame, small, sizeof small);
    EXPECT_EQ(strlen(small), sizeof small - 1);
}


// The frames' generator gives rand()'s very sequence, so a run's frames are
// those of the C library's generator: for the first 10^6 values from seed 1
// (the unseeded start), and for seeds that exercise the seeding's edges.
TEST(FrameRandom, GivesTheSequenceOfRand) {
    const struct {
        unsigned seed;
        int count;
        const char *intent;
    } cases[] = {
        {1, 1000000, "seed 1, the sequence of an unseeded run"},
        {0, 1000, "seed 0 starts as seed 1"},
        {7, 100000, "a small seed"},
        {2147483647u, 1000, "2^31 - 1: the first word at the modulus"},
        {2147483648u, 1000, "2^31: a seed read as a negative int"},
        {4294967295u, 1000, "the largest seed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        srand(c.seed);
        frame_srand(c.seed);
        for (int i = 0; i < c.count; ++i) {
            int want = rand();
            ASSERT_EQ(frame_rand(), want) << "value " << i;
        }
    }
    // Seeding again starts over.
    frame_srand(1);
    int first = frame_rand();
    frame_rand();
    frame_srand(1);
    EXPECT_EQ(frame_rand(), first);
}

} // namespace
