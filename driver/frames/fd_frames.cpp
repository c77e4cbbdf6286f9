// The self-checking FD test frame.
//
// An FD frame of Length L (1..64, DLC 1..15) and bit rate switching flag BRS
// carries its check in its ID and, from 12 bytes on, in its last two data
// bytes. H, the header byte, is DLC << 1 | BRS.
//   1. L >= 12: data bytes L-2 and L-1 hold the CRC-16 of H and data bytes
//      0..L-3, high byte first.
//   2. Pattern P, 11 bits: bits 0-6 the CRC-7 of H and all L data bytes,
//      bits 7-10 the DLC with bit 3 inverted.
//   3. A standard frame's ID is P; an extended frame's ID holds P in bits
//      0-10, again in bits 11-21, and P's low 7 bits in bits 22-28, as a
//      classic frame's does. Bits 29-31 are never examined.
// ESI (the sender's error state) is not part of the check.
//
// What it catches, each for certain: a changed bit of the ID (bits 0-6 break
// the CRC-7, bits 7-10 the DLC, bits 11-28 the copies); a changed Length, cut
// short or padded to another FD length (bits 7-10 name the DLC sent); a changed
// data bit or BRS flag (one changed bit of the message H + data, which a CRC
// always detects); a frame whose kind changed on the way: bits 8-10 of an FD
// frame of 1-8 bytes never equal Length - 1, as a classic frame's always do,
// so no record passes both rules.
//
// Why CRCs and not XOR: over 64 bytes an XOR misses every pair of flips in the
// same bit position of two bytes, and garbage passes it 1 time in 256. The
// CRC-16 (x^16 + x^12 + x^5 + 1, a factor x + 1 times a primitive polynomial)
// catches every odd number of flipped bits, every two flips up to 32751 bits
// apart and every burst of up to 16 bits in the longest frame, and lets garbage
// through 1 time in 65536, before the CRC-7 sees it. The CRC-7 (x^7 + x^3 + 1,
// primitive) catches every one or two flips within 127 bits: all of the
// message of a frame of up to 8 bytes, which has no room for the CRC-16.
//
// Worked example: data 0x12 0x34, BRS 1 => DLC 2, H = 0x05; CRC-7 of
// 05 12 34 = 0x3a; DLC with bit 3 inverted = 10; P = 10 << 7 | 0x3a = 0x53a.
// Standard ID 0x53a. Extended ID, as generated:
//   0x53a | 0x53a << 11 | 0x53a << 22 (cut at bit 31) = 0x4ea9d53a,
// and 0x0ea9d53a verifies too. The same data without BRS: H = 0x04, CRC-7 =
// 0x15, standard ID 0x515.
// With 12 bytes 01 02 .. 0a, BRS 1: DLC 9, H = 0x13; CRC-16 of 13 01 .. 0a =
// 0x3483, so the data are 01 .. 0a 34 83; CRC-7 of 13 01 .. 0a 34 83 = 0x02;
// P = 1 << 7 | 0x02 = 0x082.
#include "fd_frames.h"
#include "frame_random.h"
#include "can_frame_map.h"
#include "can_length.h"
#include "can_text.h"
#include "frames.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Tables of the two CRCs, built at compile time from the bit rule. crc7[0]
// and crc16[0] take a byte at a time: the register after shifting in one
// byte from a register of that byte. Table k is table 0 followed by k zero
// bytes, so four bytes go at once: from register 0, bytes x0 x1 x2 x3 leave
// table 3 of x0 ^ table 2 of x1 ^ table 1 of x2 ^ table 0 of x3, and a
// register other than 0 is the same as that register XORed into the first
// bytes (one byte of the CRC-7's, two of the CRC-16's).
struct CrcTables {
    uint8_t crc7[4][256]; // CRC-7 register kept in bits 1-7 (<< 1)
    uint16_t crc16[4][256];
    constexpr CrcTables() : crc7(), crc16() {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t r7 = b, r16 = b << 8;
            for (int bit = 0; bit < 8; ++bit) {
                r7 = (r7 & 0x80) ? (r7 << 1) ^ (0x09 << 1) : r7 << 1;
                r16 = (r16 & 0x8000) ? (r16 << 1) ^ 0x1021 : r16 << 1;
            }
            crc7[0][b] = static_cast<uint8_t>(r7);
            crc16[0][b] = static_cast<uint16_t>(r16 & 0xFFFF);
        }
        for (int k = 1; k < 4; ++k)
            for (uint32_t b = 0; b < 256; ++b) {
                uint32_t r7 = crc7[k - 1][b], r16 = crc16[k - 1][b];
                crc7[k][b] = crc7[0][r7];
                crc16[k][b] = static_cast<uint16_t>(((r16 << 8) ^ crc16[0][r16 >> 8]) & 0xFFFF);
            }
    }
};
constexpr CrcTables crc_tables;

} // namespace

uint32_t fd_crc7(const uint8_t *bytes, size_t count, uint32_t crc) {
    uint32_t reg = (crc & 0x7F) << 1;
    for (size_t i = 0; i < count; ++i)
        reg = crc_tables.crc7[0][(reg ^ bytes[i]) & 0xFF];
    return reg >> 1;
}

uint32_t fd_crc16(const uint8_t *bytes, size_t count, uint32_t crc) {
    for (size_t i = 0; i < count; ++i)
        crc = ((crc << 8) ^ crc_tables.crc16[0][((crc >> 8) ^ bytes[i]) & 0xFF]) & 0xFFFF;
    return crc;
}

namespace {

constexpr uint32_t DATA_CRC_FROM = 12; // lengths that carry the CRC-16

uint32_t header_byte(uint32_t dlc, const CanFdFrame *frame) {
    return dlc << 1 | ((frame->Flags & CAN_FD_BRS) ? 1 : 0);
}

// Both check sums in one pass over the data, as the generator and the check
// need them: the CRC-16 of H and data 0..count-1, and the CRC-7 register
// (kept << 1) of H and the same bytes, which the caller carries on over the
// rest. Each byte is read once, four at a time.
struct CheckSums {
    uint32_t crc16;
    uint32_t crc7; // the register, << 1
};

inline CheckSums check_sums(uint32_t h, const uint8_t *data, uint32_t count) {
    const auto &t7 = crc_tables.crc7;
    const auto &t16 = crc_tables.crc16;
    uint32_t c16 = ((0xFFFF << 8) ^ t16[0][0xFF ^ h]) & 0xFFFF;
    uint32_t c7 = t7[0][h];
    uint32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        uint32_t w;
        memcpy(&w, data + i, sizeof w); // little-endian: data[i] in the low byte
        uint32_t b0 = w & 0xFF, b1 = (w >> 8) & 0xFF, b2 = (w >> 16) & 0xFF, b3 = w >> 24;
        c16 = t16[3][(c16 >> 8) ^ b0] ^ t16[2][(c16 & 0xFF) ^ b1] ^ t16[1][b2] ^ t16[0][b3];
        c7 = t7[3][c7 ^ b0] ^ t7[2][b1] ^ t7[1][b2] ^ t7[0][b3];
    }
    for (; i < count; ++i) {
        uint32_t b = data[i];
        c16 = ((c16 << 8) ^ t16[0][(c16 >> 8) ^ b]) & 0xFFFF;
        c7 = t7[0][c7 ^ b];
    }
    return {c16, c7};
}

inline uint32_t crc7_more(uint32_t reg, const uint8_t *data, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        reg = crc_tables.crc7[0][reg ^ data[i]];
    return reg;
}

// CRC-16 of H and data 0..Length-3.
uint32_t data_crc(uint32_t dlc, const CanFdFrame *frame) {
    return check_sums(header_byte(dlc, frame), frame->Data, frame->Length - 2u).crc16;
}

// CRC-7 of H and all data bytes.
uint32_t id_crc(uint32_t dlc, const CanFdFrame *frame) {
    return check_sums(header_byte(dlc, frame), frame->Data, frame->Length).crc7 >> 1;
}

// Appends to a text buffer, cutting at its end; used stops at size.
struct Text {
    char *text;
    size_t size;
    size_t used;
    void add(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        if (used >= size)
            return;
        va_list args;
        va_start(args, format);
        int n = vsnprintf(text + used, size - used, format, args);
        va_end(args);
        used = n < 0 ? size : used + static_cast<size_t>(n);
        if (used > size)
            used = size;
    }
};

int fd_rule_check(const CanFdFrame *frame) {
    uint32_t length = frame->Length;
    if (length == 0 || !can_fd_valid_len(length))
        return FD_FRAME_LENGTH;
    uint32_t dlc = can_fd_len_to_dlc(length);
    uint32_t id = frame->ID;
    if (((id >> 7) & 0xF) != (dlc ^ 8))
        return FD_FRAME_DLC_BITS;
    uint32_t h = header_byte(dlc, frame);
    uint32_t crc7;
    if (length >= DATA_CRC_FROM) {
        CheckSums sums = check_sums(h, frame->Data, length - 2);
        if (sums.crc16 !=
            (static_cast<uint32_t>(frame->Data[length - 2]) << 8 | frame->Data[length - 1]))
            return FD_FRAME_DATA_CRC;
        crc7 = crc7_more(sums.crc7, frame->Data + length - 2, 2) >> 1;
    } else {
        crc7 = check_sums(h, frame->Data, length).crc7 >> 1;
    }
    if ((id & 0x7F) != crc7)
        return FD_FRAME_ID_CRC;
    if (frame->Extended == 0)
        return FD_FRAME_OK;
    if (((id ^ (id >> 11)) & 0x7FF) != 0)
        return FD_FRAME_SECOND_COPY;
    if (((id ^ (id >> 22)) & 0x7F) != 0)
        return FD_FRAME_THIRD_COPY;
    return FD_FRAME_OK;
}

} // namespace

void fd_frame_from_classic(CanFdFrame *fd, const CanFrame *classic) {
    memset(fd->Data + CAN_MAX_LEN, 0, sizeof fd->Data - CAN_MAX_LEN);
    can_classic_to_fd(*classic, *fd);
}

void classic_from_fd_frame(CanFrame *classic, const CanFdFrame *fd) {
    memset(classic, 0, sizeof(*classic));
    can_head_from_fd(*fd, *classic);
    memcpy(classic->Data, fd->Data, fd->Length < CAN_MAX_LEN ? fd->Length : CAN_MAX_LEN);
}

// With Mix, one draw for the kind first; an FD frame then draws its DLC, its
// data bytes (all but the CRC-16's two from 12 bytes on, from the data's own
// generator) and its format.
void make_fd_frame(CanFdFrame *frame, const FrameRecipe *recipe) {
    if (recipe->Mix && frame_rand() % 2 == 0) {
        CanFrame classic;
        make_frame(&classic, recipe);
        fd_frame_from_classic(frame, &classic);
        return;
    }
    memset(frame, 0, sizeof(*frame));
    frame->TxType = recipe->TxType;
    frame->Kind = CAN_KIND_FD;
    frame->Flags = recipe->Brs ? CAN_FD_BRS : 0;
    uint32_t dlc = static_cast<uint32_t>(frame_rand() % CAN_FD_MAX_DLC + 1);
    uint32_t length = can_fd_dlc_to_len(dlc);
    frame->Length = static_cast<uint8_t>(length);
    uint32_t random = length >= DATA_CRC_FROM ? length - 2 : length;
    frame_rand_data(frame->Data, random); // Data holds 64: room for the rounding
    uint32_t h = header_byte(dlc, frame);
    CheckSums sums = check_sums(h, frame->Data, random);
    uint32_t crc7 = sums.crc7;
    if (length >= DATA_CRC_FROM) {
        frame->Data[length - 2] = static_cast<uint8_t>(sums.crc16 >> 8);
        frame->Data[length - 1] = static_cast<uint8_t>(sums.crc16);
        crc7 = crc7_more(crc7, frame->Data + length - 2, 2);
    }
    uint32_t id = crc7 >> 1 | (dlc ^ 8) << 7;
    frame->Extended = static_cast<uint8_t>(frame_rand() % 2);
    if (frame->Extended)
        id = id | (id << 11) | (id << 22);
    frame->ID = id;
}

// The first check of the rule of the record's kind that it fails, FD_FRAME_OK
// when it passes. Reads Kind, ID, Extended, Length, the BRS flag and Data.
int fd_frame_check(const CanFdFrame *frame) {
    if (frame->Kind == CAN_KIND_CLASSIC) {
        CanFrame classic;
        classic_from_fd_frame(&classic, frame);
        return frame_check(&classic) == FRAME_OK ? FD_FRAME_OK : FD_FRAME_CLASSIC_RULE;
    }
    if (frame->Kind != CAN_KIND_FD)
        return FD_FRAME_KIND;
    return fd_rule_check(frame);
}

int verify_fd_frame(const CanFdFrame *frame) {
    return fd_frame_check(frame) == FD_FRAME_OK;
}

// Data 0x12 0x35 with standard ID 0x53a, FD, BRS =>
//   "ID=0x0000053a Extended=0 Kind=FD BRS=1 ESI=0 Length=2 Data=12 35,
//    53A##11235: CRC-7 of the header and data is 0x33, ID bits 0-6 are 0x3a"
// The fields, then the record in can-utils' text (can_text.h), which cansend
// takes; a Kind neither classic nor FD, or a Length above 64, has none. A
// classic record gives "Kind=classic " and the classic frame's text.
void describe_bad_fd_frame(const CanFdFrame *frame, char *text, size_t size) {
    if (size == 0)
        return;
    if (frame->Kind == CAN_KIND_CLASSIC) {
        int used = snprintf(text, size, "Kind=classic ");
        if (used < 0 || static_cast<size_t>(used) >= size)
            return;
        CanFrame classic;
        classic_from_fd_frame(&classic, frame);
        describe_bad_frame(&classic, text + used, size - used);
        return;
    }
    uint32_t id = frame->ID;
    uint32_t length = frame->Length;
    Text out = {text, size, 0};
    out.add("ID=0x%08x Extended=%u Kind=", id, static_cast<unsigned>(frame->Extended));
    if (frame->Kind == CAN_KIND_FD)
        out.add("FD");
    else
        out.add("%u", static_cast<unsigned>(frame->Kind));
    out.add(" BRS=%u ESI=%u Length=%u Data=", (frame->Flags & CAN_FD_BRS) ? 1u : 0u,
            (frame->Flags & CAN_FD_ESI) ? 1u : 0u, length);
    uint32_t shown = length > CAN_FD_MAX_LEN ? CAN_FD_MAX_LEN : length;
    for (uint32_t i = 0; i < shown; ++i)
        out.add(i == 0 ? "%02x" : " %02x", frame->Data[i]);
    if (shown == 0)
        out.add("-");
    char as_sent[160];
    if (can_fd_frame_text(frame, as_sent, sizeof as_sent) > 0)
        out.add(", %s", as_sent);
    uint32_t dlc = can_fd_len_to_dlc(length);
    switch (fd_frame_check(frame)) {
    case FD_FRAME_KIND:
        out.add(": Kind is neither classic (0) nor FD (1)");
        break;
    case FD_FRAME_LENGTH:
        out.add(": Length %u is not an FD length of 1 to 64", length);
        break;
    case FD_FRAME_DLC_BITS:
        out.add(": DLC %u with bit 3 inverted is %u, ID bits 7-10 are %u", dlc, dlc ^ 8,
                (id >> 7) & 0xF);
        break;
    case FD_FRAME_DATA_CRC:
        out.add(": CRC-16 of the header and data 0-%u is 0x%04x, data %u-%u hold 0x%04x",
                length - 3, data_crc(dlc, frame), length - 2, length - 1,
                static_cast<uint32_t>(frame->Data[length - 2]) << 8 | frame->Data[length - 1]);
        break;
    case FD_FRAME_ID_CRC:
        out.add(": CRC-7 of the header and data is 0x%02x, ID bits 0-6 are 0x%02x",
                id_crc(dlc, frame), id & 0x7F);
        break;
    case FD_FRAME_SECOND_COPY:
        out.add(": ID bits 0-10 are 0x%03x, bits 11-21 are 0x%03x", id & 0x7FF, (id >> 11) & 0x7FF);
        break;
    case FD_FRAME_THIRD_COPY:
        out.add(": ID bits 0-6 are 0x%02x, bits 22-28 are 0x%02x", id & 0x7F, (id >> 22) & 0x7F);
        break;
    default:
        out.add(": obeys the rule");
        break;
    }
}
