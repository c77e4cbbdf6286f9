// A frame as can-utils writes it (lib.c's text form, the one cansend takes),
// so a frame a line shows can be pasted and sent again:
//   classic  <id>#<data>             123#1235, 12345678#DEADBEEF, 123# (no data)
//   remote   <id>#R                  123#R
//   FD       <id>##<flags><data>     53A##11235: flags nibble BRS=1, ESI=2
// The ID has 3 hex digits for an 11-bit frame, 8 for a 29-bit one; the data
// two hex digits a byte, upper case, as can-utils prints them. A classic
// frame of more than 8 bytes (DLC 9 to 15, possible on the wire) gets its 8
// bytes and "_<dlc>", as can-utils writes a len8_dlc.
// Shared by the tool's lines and by every other part that shows a frame.
#pragma once

#include "can_types.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The text of a frame given by its parts; the number of characters it needs
// (as snprintf), 0 when it has no such text (a length above 15 for classic,
// above 64 for FD).
inline int can_text(char *out, size_t size, uint32_t id, int extended, int fd, uint8_t fd_flags,
                    int remote, const uint8_t *data, uint32_t length) {
    if (length > (fd ? 64u : 15u)) {
        if (size > 0)
            out[0] = '\0';
        return 0;
    }
    char text[3 + 8 + 2 + 1 + 64 * 2 + 3 + 1];
    int n = extended ? snprintf(text, sizeof text, "%08X", id & 0x1FFFFFFFu)
                     : snprintf(text, sizeof text, "%03X", id & 0x7FFu);
    if (fd)
        n += snprintf(text + n, sizeof text - n, "##%X", fd_flags & 0xFu);
    else
        text[n++] = '#';
    if (!fd && remote) {
        text[n++] = 'R';
    } else {
        uint32_t bytes = !fd && length > 8 ? 8 : length;
        for (uint32_t i = 0; i < bytes; ++i)
            n += snprintf(text + n, sizeof text - n, "%02X", data[i]);
        if (!fd && length > 8)
            n += snprintf(text + n, sizeof text - n, "_%X", length);
    }
    text[n] = '\0';
    return snprintf(out, size, "%s", text);
}

// Data 0x12 0x35, Length 2, standard ID 0x126 => "126#1235".
inline int can_frame_text(const CanFrame *frame, char *out, size_t size) {
    return can_text(out, size, frame->ID, frame->Extended != 0, 0, 0, frame->RemoteFlag != 0,
                    frame->Data, frame->Length);
}

// FD, ID 0x53a, BRS, data 0x12 0x35 => "53A##11235"; a classic record as
// can_frame_text. A Kind that is neither has no text (0).
inline int can_fd_frame_text(const CanFdFrame *frame, char *out, size_t size) {
    if (frame->Kind != CAN_KIND_CLASSIC && frame->Kind != CAN_KIND_FD) {
        if (size > 0)
            out[0] = '\0';
        return 0;
    }
    int fd = frame->Kind == CAN_KIND_FD;
    return can_text(out, size, frame->ID, frame->Extended != 0, fd, fd ? frame->Flags : 0,
                    !fd && frame->RemoteFlag != 0, frame->Data, frame->Length);
}
