// Frames in can-utils' text form: every line that shows a frame shows it so,
// and cansend takes it back. Each row is one form of lib.c's grammar.
#include "can_escape.h"
#include "can_text.h"
#include "sent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct TextCase {
    const char *intent;
    uint32_t id;
    int extended, fd;
    uint8_t flags;
    int remote;
    uint32_t length;
    const char *data; // bytes, as many as length (up to 8 for a classic DLC above 8)
    const char *want; // "" when the frame has no text
};

const TextCase text_cases[] = {
    {"standard ID in 3 digits, data upper case", 0x126, 0, 0, 0, 0, 2, "\x12\x35", "126#1235"},
    {"bits above the 11 are not on the bus", 0xFFFFF926, 0, 0, 0, 0, 1, "\xab", "126#AB"},
    {"extended ID in 8 digits", 0x09893126, 1, 0, 0, 0, 2, "\x12\x34", "09893126#1234"},
    {"extended: bits 29-31 are not on the bus", 0x49893126, 1, 0, 0, 0, 1, "\x01",
     "09893126#01"},
    {"no data", 0x7FF, 0, 0, 0, 0, 0, "", "7FF#"},
    {"remote frame", 0x123, 0, 0, 0, 1, 0, "", "123#R"},
    {"classic DLC above 8: 8 bytes and the DLC", 0x123, 0, 0, 0, 0, 12, "\x11\x22\x33\x44\x55\x66\x77\x88",
     "123#1122334455667788_C"},
    {"classic length past any DLC has no text", 0x123, 0, 0, 0, 0, 16, "", ""},
    {"FD without flags", 0x53A, 0, 1, 0, 0, 2, "\x12\x35", "53A##01235"},
    {"FD with BRS", 0x53A, 0, 1, CAN_FD_BRS, 0, 2, "\x12\x35", "53A##11235"},
    {"FD with BRS and ESI", 0x53A, 0, 1, CAN_FD_BRS | CAN_FD_ESI, 0, 1, "\x00", "53A##300"},
    {"FD extended", 0x1ABCDEF0, 1, 1, CAN_FD_BRS, 0, 1, "\xff", "1ABCDEF0##1FF"},
    {"FD length past 64 has no text", 0x53A, 0, 1, 0, 0, 65, "", ""},
};

TEST(CanText, EveryFormOfTheGrammar) {
    for (const TextCase &c : text_cases) {
        uint8_t data[64] = {};
        memcpy(data, c.data, strlen(c.data) > 0 ? (c.length < 8 ? c.length : 8) : 0);
        char out[160];
        int n = can_text(out, sizeof out, c.id, c.extended, c.fd, c.flags, c.remote, data,
                         c.length);
        EXPECT_EQ(std::string(out), c.want) << c.intent;
        EXPECT_EQ(n, static_cast<int>(strlen(c.want))) << c.intent;
    }
}

// A 64-byte FD frame needs all of its 133 characters, and a short buffer
// gets what fits with the length it would need, as snprintf gives it.
TEST(CanText, LongestFdFrameAndShortBuffer) {
    CanFdFrame f = {};
    f.ID = 0x12345678;
    f.Extended = 1;
    f.Kind = CAN_KIND_FD;
    f.Flags = CAN_FD_BRS;
    f.Length = 64;
    for (int i = 0; i < 64; ++i)
        f.Data[i] = static_cast<uint8_t>(i);
    char out[200];
    EXPECT_EQ(can_fd_frame_text(&f, out, sizeof out), 8 + 3 + 128);
    EXPECT_EQ(std::string(out).substr(0, 17), "12345678##1000102");
    char small[8];
    EXPECT_EQ(can_fd_frame_text(&f, small, sizeof small), 8 + 3 + 128);
    EXPECT_EQ(std::string(small), "1234567");
    f.Kind = 7; // neither kind
    EXPECT_EQ(can_fd_frame_text(&f, out, sizeof out), 0);
    EXPECT_EQ(std::string(out), "");
}

// The verdict's lines show a frame by its key: the same text as the frame,
// for classic and short FD frames; an FD key above 8 bytes holds a hash and
// has none.
TEST(CanText, KeyTextIsTheFramesText) {
    CanFrame c = {};
    c.ID = 0x49893126;
    c.Extended = 1;
    c.Length = 2;
    c.Data[0] = 0x12;
    c.Data[1] = 0x34;
    char from_key[160], from_frame[160];
    EXPECT_GT(frame_key_text(frame_key(&c), from_key, sizeof from_key), 0);
    can_frame_text(&c, from_frame, sizeof from_frame);
    EXPECT_EQ(std::string(from_key), from_frame);
    EXPECT_EQ(std::string(from_key), "09893126#1234");

    CanFdFrame f = {};
    f.ID = 0x53A;
    f.Kind = CAN_KIND_FD;
    f.Flags = CAN_FD_BRS | CAN_FD_ESI; // ESI is the sender's state, not the frame's
    f.Length = 2;
    f.Data[0] = 0x12;
    f.Data[1] = 0x35;
    EXPECT_GT(frame_key_text(fd_frame_key(&f), from_key, sizeof from_key), 0);
    EXPECT_EQ(std::string(from_key), "53A##11235");
    f.Length = 12;
    EXPECT_EQ(frame_key_text(fd_frame_key(&f), from_key, sizeof from_key), 0);
    EXPECT_EQ(std::string(from_key), "");
}

} // namespace

// What a line quotes, escaped: printable ASCII as it is, every other byte
// \xNN; a buffer too small cuts at a whole character or escape.
TEST(CanEscape, EveryByteNotPrintableAsciiIsEscaped) {
    const struct {
        const char *in;
        size_t size;
        const char *out;
    } cases[] = {
        {"can0", 16, "can0"},
        {"a\nb", 16, "a\\x0ab"},
        {"\x1b[2J\x7f", 32, "\\x1b[2J\\x7f"},
        {"a\x9b" "2Jb", 32, "a\\x9b2Jb"},         // a C1 control: the 8-bit escape
        {"\xc3\xa9", 32, "\\xc3\\xa9"},           // UTF-8
        {"\xff\xfe", 32, "\\xff\\xfe"},           // bytes no UTF-8 has
        {"ab\x9b", 6, "ab"},                      // the escape does not fit whole
        {"ab\x9b", 7, "ab\\x9b"},
        {"abc", 3, "ab"},
        {"", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char out[64];
        memset(out, '#', sizeof out);
        size_t n = can_escape(c.in, out, c.size);
        EXPECT_STREQ(out, c.out);
        EXPECT_EQ(n, strlen(c.out));
        EXPECT_EQ(out[c.size], '#') << "written past its size";
    }
}
