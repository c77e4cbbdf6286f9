// The self-checking classic test frame (frames.cpp): the rule that makes a
// frame and the rule that judges one.
#pragma once

#include "can_types.h"

#include <cstddef>
#include <cstdint>

// Fills one frame with random content that obeys the rule, its TxType byte
// the low 8 bits of the TxType parameter.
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
int frame_check(const CanFrame *frame);
// The frame and the first check it fails, as one line's text.
void describe_bad_frame(const CanFrame *frame, char *text, size_t size);
