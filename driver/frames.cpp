// The self-checking test frame.
//
// Check pattern P, 11 bits: bits 0-7 the XOR of the data bytes, bits 8-10
// Length - 1. A standard frame's ID is P; an extended frame's ID holds P in
// bits 0-10, again in bits 11-21, and P's low 7 bits in bits 22-28.
//
// Worked example: data 0x12 0x34, Length 2 => XOR 0x26, Length - 1 = 1,
// P = 0x126. Standard ID 0x126. Extended ID, as generated:
//   0x126 | 0x126 << 11 | 0x126 << 22 (cut at bit 31) = 0x49893126;
// bits 29-31 (010, from P's bits 7-9) are not carried on a 29-bit bus and are
// never examined, so 0x09893126 verifies too.
#include "cantest.h"

#include <cstdlib>
#include <cstring>

// Draws Length + 2 values from rand(): the length, each data byte, the kind.
void generate_frame(CanFrame *frame) {
    memset(frame, 0, sizeof(*frame));
    frame->TxType = static_cast<uint8_t>(TxType);
    frame->Length = static_cast<uint8_t>(rand() % 8 + 1);
    uint32_t id = 0;
    for (int i = 0; i < frame->Length; ++i) {
        frame->Data[i] = static_cast<uint8_t>(rand());
        id ^= frame->Data[i];
    }
    id |= static_cast<uint32_t>(frame->Length - 1) << 8;
    frame->Extended = static_cast<uint8_t>(rand() % 2);
    if (frame->Extended)
        id = id | (id << 11) | (id << 22);
    frame->ID = id;
}

// 1 when the frame obeys the rule, else 0. Reads ID, Extended, Length and Data.
int verify_frame(const CanFrame *frame) {
    if (frame->Length > 8)
        return 0;
    uint32_t x = 0;
    for (int i = 0; i < frame->Length; ++i)
        x ^= frame->Data[i];
    uint32_t id = frame->ID;
    if ((id & 0xFF) != x)
        return 0;
    if (((id >> 8) & 0x7) != static_cast<uint32_t>(frame->Length - 1)) // Length 0 never matches
        return 0;
    if (frame->Extended == 0)
        return 1;
    if (((id ^ (id >> 11)) & 0x7FF) != 0)
        return 0;
    if (((id ^ (id >> 22)) & 0x7F) != 0)
        return 0;
    return 1;
}
