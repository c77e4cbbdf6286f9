// A frame as can-utils write it (lib.c's one text form, which cansend takes
// back): ID in 3 hex digits (standard) or 8 (extended), '#', the data in hex;
// an FD frame "##" and its flags nibble (BRS 1, ESI 2) before the data; a
// remote frame "#R".
//   standard 0x77, data 00 01 02 03 04 05 06 07 => "077#0001020304050607"
//   extended 0x100, FD with BRS, data 11 22     => "00000100##11122"
#pragma once

#include "can_types.h"

#include <cstddef>
#include <cstdio>

// Writes the text of a record (either kind) into text; at least 3 + 8 + 2 + 1
// + 128 + 1 bytes hold every frame.
inline void can_frame_text(const CanFdFrame *frame, char *text, size_t size) {
    static const char hex[] = "0123456789ABCDEF";
    if (size == 0)
        return;
    int n = frame->Extended ? snprintf(text, size, "%08X", frame->ID & 0x1FFFFFFFu)
                            : snprintf(text, size, "%03X", frame->ID & 0x7FFu);
    size_t at = n < 0 ? 0 : static_cast<size_t>(n);
    auto put = [&](char c) {
        if (at + 1 < size)
            text[at++] = c;
    };
    put('#');
    bool fd = frame->Kind == CAN_KIND_FD;
    if (fd) {
        put('#');
        put(hex[frame->Flags & 0x0F]);
    } else if (frame->RemoteFlag) {
        put('R');
    }
    unsigned length = frame->Length > (fd ? 64u : 8u) ? (fd ? 64u : 8u) : frame->Length;
    if (fd || !frame->RemoteFlag)
        for (unsigned i = 0; i < length; ++i) {
            put(hex[frame->Data[i] >> 4]);
            put(hex[frame->Data[i] & 0x0F]);
        }
    text[at < size ? at : size - 1] = '\0';
}
