// The self-checking FD test frame (fd_frames.cpp): its generator, its check
// and the text of a bad one, beside the classic frame of frames.h. A record
// of kind classic is judged by the classic rule, unchanged.
#pragma once

#include "can_types.h"
#include "frames.h"

#include <cstddef>
#include <cstdint>

// Fills one record as the tool sends it on an FD bus, as the recipe
// (frames.h) says: with Mix 0 an FD frame of a random length 1..64, with bit
// rate switching when Brs is 1; with Mix 1 half the records (at random) are
// classic frames made by make_frame. Draws from frame_rand(), like
// make_frame; the recipe's TxType byte goes into every record.
void make_fd_frame(CanFdFrame *frame, const FrameRecipe *recipe);

// 1 when the record obeys the rule of its kind, else 0.
int verify_fd_frame(const CanFdFrame *frame);

// The checks of the FD rule, in the order fd_frame_check takes them.
enum FdFrameCheck {
    FD_FRAME_OK = 0,
    FD_FRAME_CLASSIC_RULE, // a classic record that fails the classic rule (frame_check says how)
    FD_FRAME_KIND,         // Kind neither classic nor FD
    FD_FRAME_LENGTH,       // Length not one of the FD lengths 1..64
    FD_FRAME_DLC_BITS,     // ID bits 7-10 differ from the DLC with bit 3 inverted
    FD_FRAME_DATA_CRC,     // Length 12 and up: the last two bytes differ from the CRC-16
    FD_FRAME_ID_CRC,       // ID bits 0-6 differ from the CRC-7 of header and data
    FD_FRAME_SECOND_COPY,  // extended: bits 11-21 differ from bits 0-10
    FD_FRAME_THIRD_COPY,   // extended: bits 22-28 differ from bits 0-6
};
int fd_frame_check(const CanFdFrame *frame);

// The record and the first check it fails, as one line's text.
void describe_bad_fd_frame(const CanFdFrame *frame, char *text, size_t size);

// A classic frame in an FD record (Kind classic, no flags) and back. Classic
// from FD copies at most 8 data bytes and keeps Length as it is, so a record
// of more than 8 bytes still fails the classic rule on its length.
void fd_frame_from_classic(CanFdFrame *fd, const CanFrame *classic);
void classic_from_fd_frame(CanFrame *classic, const CanFdFrame *fd);

// The two check sums of the rule, MSB first, for the tests and the fuzz target.
//   CRC-7: x^7 + x^3 + 1, register from 0       ("123456789" => 0x75)
//   CRC-16: x^16 + x^12 + x^5 + 1, from 0xFFFF  ("123456789" => 0x29b1)
uint32_t fd_crc7(const uint8_t *bytes, size_t count, uint32_t crc = 0);
uint32_t fd_crc16(const uint8_t *bytes, size_t count, uint32_t crc = 0xFFFF);
