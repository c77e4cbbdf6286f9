// Fuzz target: the self-checking FD frame (driver/frames/fd_frames.cpp).
//
// 1. verify_fd_frame on any 80 bytes against a reference written here from the
//    FD rule: a classic record passes when the classic rule passes; any Kind
//    other than classic (0) or FD (1) fails; an FD record needs Length one of
//    1-8, 12, 16, 20, 24, 32, 48, 64; ID bits 7-10 == DLC ^ 8; from 12 bytes on
//    the last two data bytes == CRC-16 (0x1021, from 0xFFFF) of H = DLC << 1 |
//    BRS and the data before them; ID bits 0-6 == CRC-7 (0x09, from 0) of H and
//    all data; extended IDs also need bits 0-10 == bits 11-21 and bits 0-6 ==
//    bits 22-28. ESI, other flag bits and ID bits 29-31 are never examined.
// 2. make_fd_frame, with rand seeded from the input, always makes records
//    that verify; flipping any one bit of the data, the Length, the DLC, the
//    carried ID bits or BRS, or changing the kind, makes them fail.
#include "frames.h"
#include "params.h"
#include "frame_random.h"
#include "fd_frames.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const uint32_t fd_lengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

// A CRC as a long division over the message bits, one bit at a time.
uint32_t ref_crc(const uint8_t *bytes, size_t count, uint32_t poly, int width, uint32_t init) {
    uint32_t reg = init;
    uint32_t top = 1u << (width - 1);
    uint32_t mask = (top << 1) - 1;
    for (size_t i = 0; i < count * 8; ++i) {
        bool in = (bytes[i / 8] >> (7 - i % 8)) & 1;
        bool out = (reg & top) != 0;
        reg = (reg << 1) & mask;
        if (in != out)
            reg ^= poly;
    }
    return reg;
}

int ref_verify(const CanFdFrame &f) {
    if (f.Kind == 0) {
        CanFrame c = {};
        c.ID = f.ID;
        c.Extended = f.Extended;
        c.Length = f.Length;
        memcpy(c.Data, f.Data, 8);
        return verify_frame(&c);
    }
    if (f.Kind != 1)
        return 0;
    int dlc = -1;
    for (int d = 1; d < 16; ++d)
        if (fd_lengths[d] == f.Length)
            dlc = d;
    if (dlc < 0)
        return 0;
    if (((f.ID >> 7) & 0xF) != static_cast<uint32_t>(dlc ^ 8))
        return 0;
    uint8_t message[65];
    message[0] = static_cast<uint8_t>(dlc << 1 | (f.Flags & 1));
    memcpy(message + 1, f.Data, f.Length);
    if (f.Length >= 12 &&
        ref_crc(message, f.Length - 1, 0x1021, 16, 0xFFFF) !=
            (static_cast<uint32_t>(f.Data[f.Length - 2]) << 8 | f.Data[f.Length - 1]))
        return 0;
    if ((f.ID & 0x7F) != ref_crc(message, f.Length + 1, 0x09, 7, 0))
        return 0;
    if (f.Extended == 0)
        return 1;
    return ((f.ID >> 11) & 0x7FF) == (f.ID & 0x7FF) && ((f.ID >> 22) & 0x7F) == (f.ID & 0x7F);
}

[[noreturn]] void fail(const char *what, const CanFdFrame &f) {
    fprintf(stderr, "%s: ID=%08x Ext=%u Kind=%u Flags=%02x Len=%u Data=", what, f.ID, f.Extended,
            f.Kind, f.Flags, f.Length);
    for (int i = 0; i < 64; ++i)
        fprintf(stderr, "%02x", f.Data[i]);
    fprintf(stderr, "\n");
    abort();
}

void check_verify(const CanFdFrame &f) {
    int got = verify_fd_frame(&f);
    if (got != ref_verify(f))
        fail("verify_fd_frame disagrees with the rule", f);
    CanFdFrame g = f;
    g.ID ^= 0xE0000000;
    g.Flags ^= 0xFE;
    if (verify_fd_frame(&g) != got)
        fail("verify_fd_frame examined ID bits 29-31 or a flag other than BRS", f);
    char text[512]; // as the receiver's and the report's
    describe_bad_fd_frame(&f, text, sizeof text);
    const char *passes = ": obeys the rule";
    size_t len = strlen(text);
    bool says_passes = len >= strlen(passes) && strcmp(text + len - strlen(passes), passes) == 0;
    if (says_passes != (got == 1))
        fail("describe_bad_fd_frame disagrees with verify_fd_frame", f);
    char *exact = static_cast<char *>(malloc(len / 2 + 1)); // ASan sees a write past it
    describe_bad_fd_frame(&f, exact, len / 2 + 1);
    if (strlen(exact) != len / 2 || strncmp(exact, text, len / 2) != 0)
        fail("describe_bad_fd_frame did not cut its text at the buffer's end", f);
    free(exact);
}

void expect_caught(const CanFdFrame &g, const char *what, const CanFdFrame &f) {
    if (verify_fd_frame(&g))
        fail(what, f);
}

void check_generated(const CanFdFrame &f, int brs) {
    if (!verify_fd_frame(&f))
        fail("generated record does not verify", f);
    if (f.TxType != static_cast<uint8_t>(TxType))
        fail("make_fd_frame lost TxType", f);
    if (f.Kind == 0)
        return; // the classic rule's own target covers it
    if (f.Kind != 1 || f.Flags != (brs ? 1 : 0) || f.Length == 0 || f.Extended > 1)
        fail("make_fd_frame made an impossible record", f);
    for (unsigned bit = 0; bit < f.Length * 8u; ++bit) {
        CanFdFrame g = f;
        g.Data[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        expect_caught(g, "a flipped data bit still verifies", f);
    }
    for (int bit = 0; bit < 8; ++bit) {
        CanFdFrame g = f;
        g.Length ^= static_cast<uint8_t>(1u << bit);
        expect_caught(g, "a flipped Length bit still verifies", f);
    }
    int dlc = 0;
    while (fd_lengths[dlc] != f.Length)
        ++dlc;
    for (int bit = 0; bit < 4; ++bit) {
        CanFdFrame g = f;
        g.Length = static_cast<uint8_t>(fd_lengths[dlc ^ (1 << bit)]);
        expect_caught(g, "a flipped DLC bit still verifies", f);
    }
    for (int bit = 0; bit < (f.Extended ? 29 : 11); ++bit) {
        CanFdFrame g = f;
        g.ID ^= 1u << bit;
        expect_caught(g, "a flipped ID bit still verifies", f);
    }
    CanFdFrame g = f;
    g.Flags ^= 1;
    expect_caught(g, "a flipped BRS flag still verifies", f);
    g = f;
    g.Kind = 0;
    expect_caught(g, "an FD frame passes as a classic one", f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    CanFdFrame frame;
    memset(&frame, 0, sizeof frame);
    memcpy(&frame, data, size < sizeof frame ? size : sizeof frame);
    check_verify(frame);

    // The bytes after the record: the seed (4), TxType (4), BRS and mix (1).
    uint8_t tail[9] = {};
    if (size > sizeof frame)
        memcpy(tail, data + sizeof frame,
               size - sizeof frame < sizeof tail ? size - sizeof frame : sizeof tail);
    uint32_t seed;
    memcpy(&seed, tail, 4);
    memcpy(&TxType, tail + 4, 4);
    int brs = tail[8] & 1;
    int mix = (tail[8] >> 1) & 1;
    frame_srand(seed);
    FrameRecipe recipe = frame_recipe_of_run();
    recipe.Brs = static_cast<uint8_t>(brs);
    recipe.Mix = static_cast<uint8_t>(mix);
    for (int n = 0; n < 2; ++n) { // each costs a few thousand checks of the rule
        CanFdFrame g;
        make_fd_frame(&g, &recipe);
        check_generated(g, brs);
        check_verify(g);
    }
    return 0;
}
