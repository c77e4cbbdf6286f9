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

// An extended frame's ID carries its check pattern P (bits 0-10) three
// times: in bits 0-10, again in bits 11-21, and P's low 7 bits in bits 22-28.
// Bits 29-31 are not carried on a 29-bit bus and are never examined. Both
// rules, classic and FD, check the copies so.
enum IdCopies { ID_COPIES_OK = 0, ID_SECOND_COPY, ID_THIRD_COPY };
// The first copy an extended ID gets wrong, ID_COPIES_OK when none.
inline int extended_id_copies(uint32_t id) {
    if (((id ^ (id >> 11)) & 0x7FF) != 0)
        return ID_SECOND_COPY;
    if (((id ^ (id >> 22)) & 0x7F) != 0)
        return ID_THIRD_COPY;
    return ID_COPIES_OK;
}
// The extended ID of pattern p, as both generators make it (cut at bit 31).
inline uint32_t extended_id_of(uint32_t p) {
    return p | (p << 11) | (p << 22);
}
// The copy an ID gets wrong, as the end of a bad frame's line:
//   ": ID bits 0-10 are 0x126, bits 11-21 are 0x127"
void id_copies_text(int copies, uint32_t id, char *text, size_t size);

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
// Fills one frame with random content that obeys the rule, its TxType byte
// the low 8 bits of the TxType parameter: make_frame with the run's recipe.
void generate_frame(CanFrame *frame);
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
// The first check of the rule that the frame fails, FRAME_OK when it passes.
int frame_check(const CanFrame *frame);
// The same for a classic frame's FD record (Kind not read): the classic rule
// on its ID, Extended, Length and first 8 data bytes.
int classic_record_check(const CanFdFrame *frame);
// A check's name as the report gives it: "xor", "second_copy"; "none" for
// FRAME_OK and for a number no check has.
const char *frame_check_name(int check);
// The frame and the first check it fails, as one line's text.
void describe_bad_frame(const CanFrame *frame, char *text, size_t size);
