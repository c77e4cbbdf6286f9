// CANTEST_PEER read into the far-side mode of a run (peer_mode.h).
#include "peer_mode.h"

#include "can_length.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

PeerMode RunPeer;

int parse_peer_mode(const char *text, int fd, PeerMode *mode, char *error, size_t size) {
    PeerMode m = {PEER_NONE, 0x77, 0x78, 8, 0};
    const char *p = text;
    size_t word = strcspn(p, ",");
    if (word == 9 && strncmp(p, "canfdtest", 9) == 0)
        m.Mode = PEER_HOST;
    else if (word == 4 && strncmp(p, "echo", 4) == 0)
        m.Mode = PEER_ECHO;
    else {
        snprintf(error, size, "expected canfdtest or echo, then ping=ID, pong=ID, len=N, ext=0|1");
        return 0;
    }
    p += word;
    int seen = 0;
    while (*p == ',') {
        ++p;
        size_t len = strcspn(p, ",");
        const char *eq = static_cast<const char *>(memchr(p, '=', len));
        if (eq == nullptr) {
            snprintf(error, size, "%.*s: expected ping=ID, pong=ID, len=N or ext=0|1",
                     static_cast<int>(len), p);
            return 0;
        }
        size_t name = static_cast<size_t>(eq - p);
        char value[32];
        size_t vlen = len - name - 1;
        if (vlen == 0 || vlen >= sizeof value) {
            snprintf(error, size, "%.*s: expected a value", static_cast<int>(len), p);
            return 0;
        }
        memcpy(value, eq + 1, vlen);
        value[vlen] = '\0';
        char *end = nullptr;
        unsigned long v = strtoul(value, &end, 0);
        int bit = name == 4 && strncmp(p, "ping", 4) == 0   ? 1
                  : name == 4 && strncmp(p, "pong", 4) == 0 ? 2
                  : name == 3 && strncmp(p, "len", 3) == 0  ? 4
                  : name == 3 && strncmp(p, "ext", 3) == 0  ? 8
                                                            : 0;
        if (bit == 0) {
            snprintf(error, size, "%.*s: expected ping=ID, pong=ID, len=N or ext=0|1",
                     static_cast<int>(len), p);
            return 0;
        }
        if (seen & bit) {
            snprintf(error, size, "%.*s is given twice", static_cast<int>(name), p);
            return 0;
        }
        seen |= bit;
        bool bad = *end != '\0' || value[0] == '-';
        if (bit == 1 || bit == 2) {
            if (bad || v > 0x1FFFFFFFul) {
                snprintf(error, size, "%.*s: expected an ID up to 0x1fffffff", static_cast<int>(len),
                         p);
                return 0;
            }
            (bit == 1 ? m.Ping : m.Pong) = static_cast<uint32_t>(v);
        } else if (bit == 4) {
            bool ok = !bad && v >= 1 && (fd ? v <= 64 && can_fd_valid_len(v) : v <= 8);
            if (!ok) {
                snprintf(error, size, "%.*s: expected a length from 1 to %s",
                         static_cast<int>(len), p,
                         fd ? "64 that an FD frame has (1-8, 12, 16, 20, 24, 32, 48, 64)" : "8");
                return 0;
            }
            m.Length = static_cast<uint32_t>(v);
        } else {
            if (bad || v > 1) {
                snprintf(error, size, "%.*s: expected 0 or 1", static_cast<int>(len), p);
                return 0;
            }
            m.Extended = static_cast<int32_t>(v);
        }
        p += len;
    }
    if (*p != '\0') {
        snprintf(error, size, "trailing text at \"%s\"", p);
        return 0;
    }
    uint32_t top = m.Extended ? 0x1FFFFFFFu : 0x7FFu;
    if (m.Ping > top || m.Pong > top) {
        snprintf(error, size, "ID 0x%x is above 0x%x, the top of %s ID",
                 m.Ping > top ? m.Ping : m.Pong, top, m.Extended ? "a 29-bit" : "an 11-bit");
        return 0;
    }
    if (m.Ping == m.Pong) {
        snprintf(error, size, "ping and pong are both 0x%x: the echo must differ", m.Ping);
        return 0;
    }
    *mode = m;
    return 1;
}

void peer_mode_line(const PeerMode *mode, char *text, size_t size) {
    const char *digits = mode->Extended ? "%s: %s, ping=0x%08x, pong=0x%08x, len=%u, ext=%d"
                                        : "%s: %s, ping=0x%03x, pong=0x%03x, len=%u, ext=%d";
    snprintf(text, size, digits, "peer", mode->Mode == PEER_ECHO ? "echo" : "canfdtest",
             mode->Ping, mode->Pong, mode->Length, mode->Extended);
}
