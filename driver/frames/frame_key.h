// What a frame is as the bus carries it (frame_key.cpp), for matching a
// received frame to the frame that was sent: 16 bytes, classic or FD.
#pragma once

#include "can_types.h"
#include "frames.h"

#include <cstddef>
#include <cstdint>

struct FrameKey {
    uint64_t Head; // ID (11 or 29 bits) | Extended << 32 | FD << 33 | BRS << 34 | Length << 40
    uint64_t Data; // up to 8 bytes: the data, first in the low byte, those past Length 0;
                   // FD above 8 bytes: a 64-bit hash of the data
};
constexpr uint64_t KEY_FD = uint64_t{1} << 33;
constexpr uint64_t KEY_BRS = uint64_t{1} << 34;
inline bool operator==(const FrameKey &a, const FrameKey &b) {
    return a.Head == b.Head && a.Data == b.Data;
}

// The key of a classic frame from its fields, wherever its record keeps them:
// Head the ID as the bus carries it (11 or 29 bits), Extended in bit 32,
// Length (cut at 8) in bits 40-47; Data the data bytes, those past Length 0.
inline FrameKey classic_key(uint32_t id, uint8_t extended, uint32_t length, const uint8_t *data) {
    FrameKey key;
    uint32_t ext = extended ? 1 : 0;
    uint32_t bus_id = id & (ext ? 0x1FFFFFFFu : 0x7FFu);
    uint32_t n = length > 8 ? 8 : length;
    key.Head = bus_id | static_cast<uint64_t>(ext) << 32 | static_cast<uint64_t>(n) << 40;
    key.Data = data_word(data, n);
    return key;
}

// Inline: a classic run takes the key of every frame twice, once sent and
// once received.
inline FrameKey frame_key(const CanFrame *frame) {
    return classic_key(frame->ID, frame->Extended, frame->Length, frame->Data);
}
// The key of a record of an FD run; a classic record's is its frame_key.
FrameKey fd_frame_key(const CanFdFrame *frame);
// The frame a key stands for in can-utils' text (can_text.h): "126#1235";
// 0 (and "") when the key holds a hash of the data (FD above 8 bytes).
int frame_key_text(const FrameKey &key, char *out, size_t size);
