// The self-checking classic test frame (frames.cpp): the rule that makes a
// frame and the rule that judges one.
#pragma once

#include "can_types.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The first length (0-8) of a record's 8 or more data bytes as one word,
// byte i in bits 8i to 8i+7, the bytes past length 0: the frame check, and
// the keys of what was sent, read the data so.
inline uint64_t data_word(const uint8_t *data, uint32_t length) {
    static_assert(std::endian::native == std::endian::little, "byte i is bits 8i to 8i+7");
    uint64_t word;
    memcpy(&word, data, sizeof word);
    return length >= 8 ? word : word & ((uint64_t{1} << (8 * length)) - 1);
}

// What every generated record carries beside its random content, taken from
// the run once a batch rather than read from the test parameters once a frame.
struct FrameRecipe {
    uint8_t TxType; // every record's TxType byte: the low 8 bits of the TxType parameter
    uint8_t Brs;    // FD records: 1 to switch the bit rate (make_fd_frame)
    uint8_t Mix;    // FD runs: 1 when half the records are classic frames
};
// The recipe of the run the test parameters describe, classic (Brs and Mix 0).
FrameRecipe frame_recipe_of_run();

// Fills one frame with random content that obeys the rule, its TxType byte
// the recipe's.
void make_frame(CanFrame *frame, const FrameRecipe *recipe);
// 1 when the frame obeys the rule, else 0.
int verify_frame(const CanFrame *frame);

// The checks of the frame rule, in the order verify_frame takes them.
enum FrameCheck {
    FRAME_OK = 0,
    FRAME_LENGTH_ABOVE_8, // Length above 8
    FRAME_XOR,            // ID bits 0-7 differ from the XOR of the data
    FRAME_LENGTH_BITS,    // ID bits 8-10 differ from Length - 1 (Length 0 always)
    FRAME_SECOND_COPY,    // extended: bits 11-21 differ from bits 0-10
    FRAME_THIRD_COPY,     // extended: bits 22-28 differ from bits 0-6
};
int frame_check(const CanFrame *frame);
// The frame and the first check it fails, as one line's text.
void describe_bad_frame(const CanFrame *frame, char *text, size_t size);
