// The key of a frame (frame_key.h). An FD frame's key is 16 bytes too: its
// head gains the FD and BRS bits, and above 8 data bytes the data word holds a
// 64-bit hash of them (XXH3, from Debian's libxxhash-dev, inlined). Two
// different FD frames of one head give one key once in 2^64: a changed data
// byte that the frame rule let through would still be found, but for that.
#include "frame_key.h"

#include "can_text.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

// Head as classic_key's, with FD in bit 33 and BRS in bit 34; ESI, the
// sender's error state, is not the frame's. Data: up to 8 bytes as
// classic_key's, above the XXH3 hash of the Length bytes. A classic record
// (Kind classic) gives its classic_key.
FrameKey fd_frame_key(const CanFdFrame *frame) {
    if (frame->Kind != CAN_KIND_FD)
        return classic_key(frame->ID, frame->Extended, frame->Length, frame->Data);
    FrameKey key;
    uint32_t ext = frame->Extended ? 1 : 0;
    uint32_t id = frame->ID & (ext ? 0x1FFFFFFFu : 0x7FFu);
    uint32_t length = frame->Length > 64 ? 64 : frame->Length;
    key.Head = id | static_cast<uint64_t>(ext) << 32 | KEY_FD |
               ((frame->Flags & CAN_FD_BRS) ? KEY_BRS : 0) | static_cast<uint64_t>(length) << 40;
    if (length > 8) {
        key.Data = XXH3_64bits(frame->Data, length);
        return key;
    }
    key.Data = data_word(frame->Data, length);
    return key;
}

int frame_key_text(const FrameKey &key, char *out, size_t size) {
    uint32_t length = static_cast<uint32_t>((key.Head >> 40) & 0xFF);
    int fd = (key.Head & KEY_FD) != 0;
    if (length > 8) {
        if (size > 0)
            out[0] = '\0';
        return 0;
    }
    uint8_t data[8];
    for (uint32_t i = 0; i < 8; ++i)
        data[i] = static_cast<uint8_t>(key.Data >> (8 * i));
    return can_text(out, size, static_cast<uint32_t>(key.Head & 0x1FFFFFFF),
                    ((key.Head >> 32) & 1) != 0, fd, (key.Head & KEY_BRS) ? CAN_FD_BRS : 0, 0,
                    data, length);
}
