// The self-checking FD frame: its check sums against their published check
// values, the worked examples, every single changed bit of a valid frame of
// each length, the classic rule inside FD records, the generator's frames,
// and the text of a bad frame.
#include "can_length.h"
#include "frame_random.h"
#include "frames.h"
#include "params.h"
#include "fd_frames.h"
#include "test_frames.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Tests the FD frame rule from both sides: worked and generated frames must verify, and changed
// copies must get the verdict their table or loop expects. fd_of builds a record from literal
// values without computing any sum, so it serves for good and bad frames alike; its data must fit
// in 64 bytes. Other frames come from the generator, which draws from the sequence frame_srand
// starts and takes TxType from a global, so tests set both before drawing. Where the generator
// itself is on trial, its sums are worked out again here with fd_crc7 and fd_crc16.
CanFdFrame fd_of(uint32_t id, uint8_t extended, uint8_t flags, std::vector<uint8_t> data) {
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

TEST(FdFrames, CheckSumsGiveTheirCatalogueCheckValues) {
    // A list of characters and not a string literal, so sizeof is 9 and no closing NUL enters the
    // sums.
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(fd_crc7(digits, sizeof digits), 0x75u);    // CRC-7/MMC
    EXPECT_EQ(fd_crc16(digits, sizeof digits), 0x29B1u); // CRC-16/IBM-3740
}

// For data 12 34 with BRS, DLC 2 with bit 3 inverted is 10, which gives 0x500 in bits 7-10, and
// the CRC-7 is 0x3a: P = 0x53a. An extended ID holds P | P << 11 | P << 22, which is 0x4ea9d53a in
// 32 bits and 0x0ea9d53a once cut to 29. BRS is part of the header that is summed, so without it
// the CRC-7 becomes 0x15 and P 0x515.
TEST(FdFrames, WorkedExamples) {
    std::vector<uint8_t> twelve = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x34, 0x83};
    struct Case {
        CanFdFrame frame;
        const char *intent;
    } cases[] = {
        {fd_of(0x53A, 0, CAN_FD_BRS, {0x12, 0x34}), "data 12 34, BRS: P 0x53a"},
        {fd_of(0x4EA9D53A, 1, CAN_FD_BRS, {0x12, 0x34}), "extended as generated"},
        {fd_of(0x0EA9D53A, 1, CAN_FD_BRS, {0x12, 0x34}), "extended cut to 29 bits"},
        {fd_of(0x515, 0, 0, {0x12, 0x34}), "same data without BRS: P 0x515"},
        {fd_of(0x082, 0, CAN_FD_BRS, twelve), "12 bytes with their CRC-16 0x3483"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(verify_fd_frame(&c.frame), 1) << c.intent;
}

// One valid frame of every FD length, both formats, with and without BRS,
// as the generator makes them.
std::vector<CanFdFrame> one_frame_of_each_length() {
    // 15 DLCs, two formats and two BRS settings make 60 frames. DLC 0 is left out because the rule
    // refuses an empty frame.
    std::vector<CanFdFrame> out;
    frame_srand(3);
    TxType = 0;
    for (uint32_t dlc = 1; dlc <= CAN_FD_MAX_DLC; ++dlc)
        for (int extended = 0; extended < 2; ++extended)
            for (int brs = 0; brs < 2; ++brs) {
                CanFdFrame f;
                // The generator picks length and format itself, so frames are drawn until one
                // fits. BRS is passed in, and mix 0 asks for FD frames only.
                do
                    generate_fd_frame(&f, brs, 0);
                while (f.Length != can_fd_dlc_to_len(dlc) || f.Extended != extended);
                out.push_back(f);
            }
    return out;
}

// A change made to a valid frame: variants(frame) of them, the i-th by
// change(frame, i).
struct Change {
    const char *intent;
    int verifies; // what every changed frame must give
    std::function<int(const CanFdFrame &)> variants;
    std::function<void(CanFdFrame &, int)> change;
};

// Rows with verifies 0 are changes the check must catch; rows with 1 pin down what it leaves
// alone, so that a stricter check fails here too. Where the number of variants depends on the
// frame, it keeps i inside that frame's ID, data or padding.
const Change changes[] = {
    {"any carried ID bit", 0, [](const CanFdFrame &f) { return f.Extended ? 29 : 11; },
     [](CanFdFrame &f, int i) { f.ID ^= 1u << i; }},
    {"any DLC bit: cut short or padded with zeros to another length", 0,
     [](const CanFdFrame &) { return 4; },
     [](CanFdFrame &f, int i) {
         // For 12 bytes, DLC 9, the four flips give DLC 8, 11, 13 and 1, that is 8, 20, 32 and 1
         // bytes.
         uint32_t length = can_fd_dlc_to_len(can_fd_len_to_dlc(f.Length) ^ (1u << i));
         // Clearing from the new length on wipes what a cut leaves behind. When the frame grows,
         // the added bytes are already zero, as the generator leaves them.
         for (uint32_t b = length; b < CAN_FD_MAX_LEN; ++b)
             f.Data[b] = 0;
         f.Length = static_cast<uint8_t>(length);
     }},
    {"padded with the bytes that follow the data", 0, [](const CanFdFrame &) { return 1; },
     [](CanFdFrame &f, int) {
         uint32_t length = can_fd_dlc_to_len(can_fd_len_to_dlc(f.Length) + 1);
         // DLC 15 has no next length, so a 64-byte frame is cut to 48 instead and the loop below
         // adds nothing.
         if (f.Length == CAN_FD_MAX_LEN)
             length = 48;
         for (uint32_t b = f.Length; b < length; ++b)
             f.Data[b] = static_cast<uint8_t>(b * 37 + 1);
         f.Length = static_cast<uint8_t>(length);
     }},
    {"any bit of the Length byte", 0, [](const CanFdFrame &) { return 8; },
     [](CanFdFrame &f, int i) { f.Length ^= static_cast<uint8_t>(1u << i); }},
    {"any data bit", 0, [](const CanFdFrame &f) { return f.Length * 8; },
     [](CanFdFrame &f, int i) { f.Data[i / 8] ^= static_cast<uint8_t>(1u << (i % 8)); }},
    {"the BRS flag", 0, [](const CanFdFrame &) { return 1; },
     [](CanFdFrame &f, int) { f.Flags ^= CAN_FD_BRS; }},
    {"arrived as a classic frame", 0, [](const CanFdFrame &) { return 1; },
     [](CanFdFrame &f, int) { f.Kind = CAN_KIND_CLASSIC; }},
    {"a kind that is neither", 0, [](const CanFdFrame &) { return 254; },
     [](CanFdFrame &f, int i) { f.Kind = static_cast<uint8_t>(i + 2); }},
    {"ESI is not part of the check", 1, [](const CanFdFrame &) { return 1; },
     [](CanFdFrame &f, int) { f.Flags ^= CAN_FD_ESI; }},
    {"flag bits other than BRS are not examined", 1, [](const CanFdFrame &) { return 6; },
     [](CanFdFrame &f, int i) { f.Flags ^= static_cast<uint8_t>(4u << i); }},
    {"ID bits 29-31 are never examined", 1, [](const CanFdFrame &) { return 3; },
     [](CanFdFrame &f, int i) { f.ID ^= 1u << (29 + i); }},
    {"bytes past Length are not examined", 1,
     [](const CanFdFrame &f) { return static_cast<int>(CAN_FD_MAX_LEN - f.Length); },
     [](CanFdFrame &f, int i) { f.Data[f.Length + i] = 0x5A; }},
    {"the library's fields and TxType are not examined", 1, [](const CanFdFrame &) { return 1; },
     [](CanFdFrame &f, int) {
         // Set all together, since none of them may sway the verdict; a failure here does not tell
         // which one did.
         f.TimeStamp = 0xFFFFFFFF;
         f.TimeFlag = 1;
         f.TxType = 0xAB;
         f.RemoteFlag = 1;
         f.Reserved1 = 7;
     }},
};

TEST(FdFrames, EverySingleChangeOfAValidFrameOfEachLengthIsCaught) {
    for (const CanFdFrame &valid : one_frame_of_each_length()) {
        // The unchanged frame must pass first, or a 0 further down would prove nothing about the
        // change.
        ASSERT_EQ(verify_fd_frame(&valid), 1);
        for (const Change &c : changes) {
            int n = c.variants(valid);
            for (int i = 0; i < n; ++i) {
                // A fresh copy for each variant, so changes never add up or cancel one another.
                CanFdFrame f = valid;
                c.change(f, i);
                ASSERT_EQ(verify_fd_frame(&f), c.verifies)
                    << c.intent << ", variant " << i << ", Length " << int(valid.Length)
                    << " Extended " << int(valid.Extended) << " Flags " << int(valid.Flags);
            }
        }
    }
}

// Over many frames the checks catch what XOR cannot: two flips in one bit
// position of two bytes, and garbage in place of the data.
TEST(FdFrames, TwoFlipsInOneBitPositionAndGarbageAreCaught) {
    srand(11); // for the test's own rand() draws
    frame_srand(11);
    TxType = 0;
    // Counted and not asserted one by one, because short garbage passes now and then by chance. 8
    // of the 15 lengths have 1-8 bytes, so about 20000 * 8 / 15 / 128 = 83 passes are expected;
    // the limit is twice that plus 5, 171.
    int garbage_passed = 0;
    for (int n = 0; n < 20000; ++n) {
        CanFdFrame f;
        generate_fd_frame(&f, n % 2, 0);
        // A frame of 1 byte has no second byte to flip and skips this loop.
        for (int a = 0; a + 1 < f.Length; a += 5) {
            CanFdFrame g = f;
            int bit = n % 8;
            g.Data[a] ^= static_cast<uint8_t>(1u << bit);
            // The second byte lies after a and inside the frame. With Length 8, a = 5 and n = 7 it
            // is 5 + 1 + 7 % 2 = 7.
            g.Data[a + 1 + (n % (f.Length - a - 1))] ^= static_cast<uint8_t>(1u << bit);
            ASSERT_EQ(verify_fd_frame(&g), 0) << "flips in bytes " << a << " and later";
        }
        CanFdFrame g = f;
        for (int b = 0; b < g.Length; ++b)
            g.Data[b] = static_cast<uint8_t>(rand());
        // Random bytes can equal the data they replace, above all in a 1-byte frame; that is the
        // valid frame again and not garbage that passed.
        garbage_passed += verify_fd_frame(&g) && memcmp(g.Data, f.Data, f.Length) != 0;
    }
    // 20000 tries: garbage of 12 bytes and more passes 1 in 2^23, of 1-8 bytes 1 in 128.
    EXPECT_LT(garbage_passed, 20000 * 8 / 15 / 128 * 2 + 5);
}

// A classic record in an FD record is judged by the classic rule exactly, and
// no record passes both rules: bits 8-10 of an FD frame of 1-8 bytes never
// hold Length - 1.
TEST(FdFrames, ClassicRecordsKeepTheClassicRuleAndNoFramePassesBoth) {
    srand(5); // for the test's own rand() draws
    frame_srand(5);
    TxType = 0;
    for (int n = 0; n < 50000; ++n) {
        CanFrame c;
        generate_frame(&c);
        if (n % 2) { // garbage as well as good frames
            c.ID = static_cast<uint32_t>(rand());
            // 0 to 9, so the lengths just outside 1-8 come up as well.
            c.Length = static_cast<uint8_t>(rand() % 10);
        }
        CanFdFrame f;
        fd_frame_from_classic(&f, &c);
        ASSERT_EQ(f.Kind, CAN_KIND_CLASSIC);
        int classic_ok = verify_frame(&c);
        // Compared with the classic verdict and not with 1, so refusals must agree too.
        ASSERT_EQ(verify_fd_frame(&f), classic_ok);
        // Only the label changes, so the same ID and bytes are now judged by the FD rule. For
        // Length 2 that rule wants 5 in bits 8-10 (DLC 10 shifted right by one), the classic rule
        // 1.
        f.Kind = CAN_KIND_FD;
        if (classic_ok) {
            ASSERT_EQ(verify_fd_frame(&f), 0) << "a classic frame arrived as FD";
        }
    }
    // Every standard ID with every length of both kinds: at most one rule holds.
    for (uint32_t id = 0; id < 0x800; ++id)
        for (uint8_t length = 1; length <= 8; ++length)
            for (uint8_t byte : {0x00, 0x12, 0xFF}) {
                CanFdFrame f = fd_of(id, 0, 0, std::vector<uint8_t>(length, byte));
                // The FD verdict is taken before Kind is overwritten, as the same record is then
                // judged as classic.
                int fd = verify_fd_frame(&f);
                f.Kind = CAN_KIND_CLASSIC;
                ASSERT_FALSE(fd && verify_fd_frame(&f)) << std::hex << id << " " << int(length);
            }
}

TEST(FdFrames, GeneratedFramesVerifyInEveryLengthAndKind) {
    frame_srand(9);
    // Not 0, so the check on f.TxType below shows that the generator copies the setting.
    TxType = 3;
    for (int mix = 0; mix < 2; ++mix)
        for (int brs = 0; brs < 2; ++brs) {
            int per_dlc[16] = {};
            int classic = 0, extended = 0;
            const int count = 150000;
            for (int n = 0; n < count; ++n) {
                CanFdFrame f;
                generate_fd_frame(&f, brs, mix);
                ASSERT_EQ(verify_fd_frame(&f), 1);
                ASSERT_EQ(f.TxType, 3);
                // Bytes past Length must be zero: the padding changes above rely on it.
                for (int b = f.Length; b < 64; ++b)
                    ASSERT_EQ(f.Data[b], 0);
                extended += f.Extended;
                if (f.Kind == CAN_KIND_CLASSIC) {
                    ++classic;
                    ASSERT_EQ(f.Flags, 0);
                    ASSERT_LE(f.Length, 8);
                    // Classic records carry neither of the FD sums and have no place in the count
                    // by DLC.
                    continue;
                }
                ASSERT_EQ(f.Kind, CAN_KIND_FD);
                ASSERT_EQ(f.Flags, brs ? CAN_FD_BRS : 0);
                ASSERT_TRUE(can_fd_valid_len(f.Length));
                ++per_dlc[can_fd_len_to_dlc(f.Length)];
                // The sums as the byte-at-a-time CRCs give them, for every
                // length the four-bytes-at-a-time pass makes.
                uint8_t h = static_cast<uint8_t>(can_fd_len_to_dlc(f.Length) << 1 | brs);
                if (f.Length >= 12) {
                    // The third argument carries on from the sum of the header byte. The last two
                    // bytes are left out, as they hold this CRC, high byte first.
                    uint32_t crc16 = fd_crc16(f.Data, f.Length - 2u, fd_crc16(&h, 1));
                    ASSERT_EQ(f.Data[f.Length - 2] << 8 | f.Data[f.Length - 1], crc16);
                }
                // Runs over the whole data, the stored CRC-16 included, so a generator has to
                // write that one first. Extended frames pass the same test because their lowest
                // copy of P starts at bit 0.
                ASSERT_EQ(f.ID & 0x7F, fd_crc7(f.Data, f.Length, fd_crc7(&h, 1)));
            }
            int fd = count - classic;
            // For an even split of 150000 the standard deviation is about 194, so the margin of
            // 1500 leaves room for chance but not for a skewed choice.
            EXPECT_NEAR(classic, mix ? count / 2 : 0, count / 100);
            EXPECT_NEAR(extended, count / 2, count / 100);
            EXPECT_EQ(per_dlc[0], 0);
            // Measured against the FD frames alone, since a mixed run spends about half its frames
            // on classic ones. The margin is a tenth of the expected number, about 1000 of 10000
            // without mixing.
            for (int dlc = 1; dlc <= 15; ++dlc) // every FD length, evenly
                EXPECT_NEAR(per_dlc[dlc], fd / 15, fd / 150) << "DLC " << dlc;
        }
}

struct BadFdCase {
    CanFdFrame frame;
    const char *text; // what follows "bad frame " in the receiver's line
};

// One row per check, in the order they are taken; the text names the first
// check the record fails.
TEST(FdFrames, BadFrameDescriptionNamesTheFirstFailedCheck) {
    // The last byte is 0x84 where the CRC-16 calls for 0x83. ID 0x082 still suits DLC 9, so the
    // length check passes and the CRC-16 is the first to fail.
    std::vector<uint8_t> twelve = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x34, 0x84};
    CanFdFrame classic = fd_of(0x126, 0, 0, {0x12, 0x35});
    classic.Kind = CAN_KIND_CLASSIC;
    // Valid but for its Kind, so no other check can be the one named.
    CanFdFrame kind = fd_of(0x53A, 0, CAN_FD_BRS, {0x12, 0x34});
    kind.Kind = 7;
    // In the last two rows one flipped bit spoils one copy of P: bit 15 is bit 4 of the second
    // copy, 0x53a to 0x52a, and bit 28 is bit 6 of the third, 0x3a to 0x7a.
    const BadFdCase cases[] = {
        {classic, "Kind=classic ID=0x00000126 Extended=0 Length=2 Data=12 35, 126#1235: XOR of "
                  "the data is 0x27, ID bits 0-7 are 0x26"},
        {kind, "ID=0x0000053a Extended=0 Kind=7 BRS=1 ESI=0 Length=2 Data=12 34: Kind is neither "
               "classic (0) nor FD (1)"},
        {fd_of(0x000, 0, 0, {}),
         "ID=0x00000000 Extended=0 Kind=FD BRS=0 ESI=0 Length=0 Data=-, 000##0: Length 0 is not "
         "an FD length of 1 to 64"},
        {fd_of(0x53A, 0, CAN_FD_BRS, std::vector<uint8_t>(9, 0xAA)),
         "ID=0x0000053a Extended=0 Kind=FD BRS=1 ESI=0 Length=9 Data=aa aa aa aa aa aa aa aa aa, "
         "53A##1AAAAAAAAAAAAAAAAAA: Length 9 is not an FD length of 1 to 64"},
        {fd_of(0x53A, 0, CAN_FD_BRS, {0x12, 0x34, 0x56}),
         "ID=0x0000053a Extended=0 Kind=FD BRS=1 ESI=0 Length=3 Data=12 34 56, 53A##1123456: DLC "
         "3 with bit 3 inverted is 11, ID bits 7-10 are 10"},
        {fd_of(0x082, 0, CAN_FD_BRS | CAN_FD_ESI, twelve),
         "ID=0x00000082 Extended=0 Kind=FD BRS=1 ESI=1 Length=12 Data=01 02 03 04 05 06 07 08 09 "
         "0a 34 84, 082##30102030405060708090A3484: CRC-16 of the header and data 0-9 is 0x3483, "
         "data 10-11 hold 0x3484"},
        {fd_of(0x53A, 0, CAN_FD_BRS, {0x12, 0x35}),
         "ID=0x0000053a Extended=0 Kind=FD BRS=1 ESI=0 Length=2 Data=12 35, 53A##11235: CRC-7 of "
         "the header and data is 0x33, ID bits 0-6 are 0x3a"},
        {fd_of(0x53A, 0, 0, {0x12, 0x34}),
         "ID=0x0000053a Extended=0 Kind=FD BRS=0 ESI=0 Length=2 Data=12 34, 53A##01234: CRC-7 of "
         "the header and data is 0x15, ID bits 0-6 are 0x3a"},
        {fd_of(0x0EA9D53A ^ (1u << 15), 1, CAN_FD_BRS, {0x12, 0x34}),
         "ID=0x0ea9553a Extended=1 Kind=FD BRS=1 ESI=0 Length=2 Data=12 34, 0EA9553A##11234: ID "
         "bits 0-10 are 0x53a, bits 11-21 are 0x52a"},
        {fd_of(0x0EA9D53A ^ (1u << 28), 1, CAN_FD_BRS, {0x12, 0x34}),
         "ID=0x1ea9d53a Extended=1 Kind=FD BRS=1 ESI=0 Length=2 Data=12 34, 1EA9D53A##11234: ID "
         "bits 0-6 are 0x3a, bits 22-28 are 0x7a"},
    };
    for (const BadFdCase &c : cases) {
        EXPECT_EQ(verify_fd_frame(&c.frame), 0) << c.text;
        char text[512];
        describe_bad_fd_frame(&c.frame, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
    // A 64-byte frame's text, its can-utils text too, is whole in 512
    // characters, the receiver's buffer, and a buffer too small for a text
    // still ends in a NUL inside it.
    frame_srand(2);
    CanFdFrame longest;
    do
        generate_fd_frame(&longest, 1, 0);
    while (longest.Length != 64);
    // Breaks the CRC-16, which is checked ahead of the ID copies, so the changes to Extended and
    // ID below do not alter which check is named.
    longest.Data[0] ^= 1;
    longest.Extended = 1;
    longest.ID |= 0x10000000;
    // With BRS already set this makes the flags digit after ## a 3.
    longest.Flags |= CAN_FD_ESI;
    char text[512];
    describe_bad_fd_frame(&longest, text, sizeof text);
    EXPECT_NE(strstr(text, " Extended=1 Kind=FD BRS=1 ESI=1 Length=64 "), nullptr) << text;
    EXPECT_NE(strstr(text, "##3"), nullptr) << text;
    std::string whole = text;
    // The tail is 20 characters and four hex digits, 24 in all, so a text cut short anywhere would
    // miss the count.
    EXPECT_EQ(whole.size() - whole.rfind(", data 62-63 hold 0x"), 24u) << text;
    // All three sizes are too small for either text, so each must be filled to size - 1
    // characters; size 1 has room for the NUL alone.
    for (size_t size : {1, 20, 60}) {
        std::vector<char> small(size, 'x');
        describe_bad_fd_frame(&cases[2].frame, small.data(), size);
        EXPECT_EQ(strlen(small.data()), size - 1);
        describe_bad_fd_frame(&cases[0].frame, small.data(), size);
        EXPECT_EQ(strlen(small.data()), size - 1);
    }
}

} // namespace
