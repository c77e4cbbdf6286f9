// CANTEST_PEER read into the far-side mode of a run (peer_mode.h).
#include "peer_mode.h"

#include "can_length.h"
#include "can_name_value.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns the setting's text into a checked mode and prints that mode back as one line. The parser
// takes the leading word first, then the name=value items in whatever order they come, and last
// the checks that need several items together. It works on a local copy, so the caller's mode
// changes only on success.
PeerMode RunPeer;

int parse_peer_mode(const char *text, int fd, PeerMode *mode, char *error, size_t size) {
    PeerMode m = {PEER_NONE, 0x77, 0x78, 8, 0};
    const char *p = text;
    size_t word = strcspn(p, ",");
    // The length is compared too, so "echoes" or "canfd" is refused, not taken as a prefix match.
    if (word == 9 && strncmp(p, "canfdtest", 9) == 0)
        m.Mode = PEER_HOST;
    else if (word == 4 && strncmp(p, "echo", 4) == 0)
        m.Mode = PEER_ECHO;
    else {
        snprintf(error, size, "expected canfdtest or echo, then ping=ID, pong=ID, len=N, ext=0|1");
        return 0;
    }
    p += word;
    static const char *const names[] = {"ping", "pong", "len", "ext"};
    enum { PING, PONG, LEN, EXT };
    CanItems items;
    // "echo" alone leaves p at the terminator; "echo,len=4" starts the items at "len=4".
    can_items_begin(&items, *p == ',' ? p + 1 : p, *p == ',');
    CanItem item;
    int got;
    while ((got = can_next_item(&items, names, 4, &item, error, size)) > 0) {
        uint32_t v = 0;
        bool number = can_read_number(item.Value, item.ValueLength, &v) == CAN_NUMBER_OK;
        if (item.Index == PING || item.Index == PONG) {
            // Only the 29-bit limit can be applied here, as ext may still follow.
            if (!number || v > 0x1FFFFFFFu)
                return can_item_refused(&item, error, size, "expected an ID up to 0x1fffffff");
            (item.Index == PING ? m.Ping : m.Pong) = v;
        } else if (item.Index == LEN) {
            // In an FD run 12 passes and 9 does not; in a classic run both exceed 8.
            if (!number || v < 1 || (fd ? v > 64 || !can_fd_valid_len(v) : v > 8))
                return can_item_refused(
                    &item, error, size, "expected a length from 1 to %s",
                    fd ? "64 that an FD frame has (1-8, 12, 16, 20, 24, 32, 48, 64)" : "8");
            m.Length = v;
        } else if (!can_read_flag(item.Value, item.ValueLength, &m.Extended)) {
            return can_item_refused(&item, error, size, "expected 0 or 1");
        }
    }
    if (got < 0)
        return 0;
    // With ext known, "ping=0x800,ext=1" passes, while "ping=0x800" alone exceeds 0x7ff.
    uint32_t top = m.Extended ? 0x1FFFFFFFu : 0x7FFu;
    if (m.Ping > top || m.Pong > top) {
        snprintf(error, size, "ID 0x%x is above 0x%x, the top of %s ID",
                 m.Ping > top ? m.Ping : m.Pong, top, m.Extended ? "a 29-bit" : "an 11-bit");
        return 0;
    }
    // Defaults count as well: "ping=0x78" alone collides with the default pong.
    if (m.Ping == m.Pong) {
        snprintf(error, size, "ping and pong are both 0x%x: the echo must differ", m.Ping);
        return 0;
    }
    *mode = m;
    return 1;
}

void peer_mode_line(const PeerMode *mode, char *text, size_t size) {
    // IDs are zero-padded to three hex digits for 11 bits, eight for 29.
    const char *digits = mode->Extended ? "%s: %s, ping=0x%08x, pong=0x%08x, len=%u, ext=%d"
                                        : "%s: %s, ping=0x%03x, pong=0x%03x, len=%u, ext=%d";
    snprintf(text, size, digits, "peer", mode->Mode == PEER_ECHO ? "echo" : "canfdtest",
             mode->Ping, mode->Pong, mode->Length, mode->Extended);
}
