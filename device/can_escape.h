// One line whatever a line quotes (a setting, an argument, an interface
// name): every byte that is not printable ASCII (below 0x20, 0x7f, and every
// byte from 0x80 on: the C1 controls such as 0x9b, the 8-bit terminal
// escape, and UTF-8 alike, valid or not) is written \xNN, so what a line
// shows is exactly the bytes given and nothing a terminal acts on.
//   "a\nb" => "a\x0ab"; "a\x9b2Jb" => "a\x9b2Jb" (escaped); "é" => "\xc3\xa9"
// Shared by the tool's lines and the library's.
#pragma once

#include <cstddef>
#include <cstdio>

inline bool can_byte_printable(unsigned char c) {
    return c >= 0x20 && c < 0x7F;
}

// text escaped into out (size bytes, always terminated, cut at a whole
// escape); returns the characters written, the terminator left out.
inline size_t can_escape(const char *text, char *out, size_t size) {
    if (size == 0)
        return 0;
    size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (can_byte_printable(*p)) {
            if (n + 1 >= size)
                break;
            out[n++] = static_cast<char>(*p);
        } else {
            if (n + 4 >= size)
                break;
            snprintf(out + n, size - n, "\\x%02x", *p);
            n += 4;
        }
    }
    out[n] = '\0';
    return n;
}

// The same straight to a stream.
inline void can_escape_to(FILE *stream, const char *text) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (can_byte_printable(*p))
            fputc(*p, stream);
        else
            fprintf(stream, "\\x%02x", *p);
    }
}
