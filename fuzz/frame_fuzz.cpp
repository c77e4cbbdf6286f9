// Fuzz target: the self-checking frame (driver/frames/frames.cpp).
//
// 1. verify_frame on any 24 bytes against a reference written here from the
//    frame rule: Length > 8 fails; bits 0-7 of ID == XOR of the first Length
//    data bytes; bits 8-10 == Length - 1 (so Length 0 fails); a standard frame
//    then passes; an extended one also needs bits 0-10 == bits 11-21 and bits
//    0-6 == bits 22-28. Bits 29-31 are never examined.
// 2. make_frame, with rand seeded from the input, always makes frames that
//    verify, and flipping any one bit of Data[0..Length-1], of Length, or of
//    the ID bits carried (0-10 standard, 0-28 extended) makes them fail.
#include "frames.h"
#include "params.h"
#include "frame_random.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint32_t ref_bits(uint32_t id, int low, int count) {
    return (id >> low) & ((1u << count) - 1u);
}

int ref_verify(const CanFrame &f) {
    if (f.Length > 8)
        return 0;
    uint32_t x = 0;
    for (unsigned i = 0; i < f.Length; ++i)
        x ^= f.Data[i];
    if (ref_bits(f.ID, 0, 8) != x)
        return 0;
    if (f.Length == 0 || ref_bits(f.ID, 8, 3) != f.Length - 1u)
        return 0;
    if (f.Extended == 0)
        return 1;
    if (ref_bits(f.ID, 0, 11) != ref_bits(f.ID, 11, 11))
        return 0;
    if (ref_bits(f.ID, 0, 7) != ref_bits(f.ID, 22, 7))
        return 0;
    return 1;
}

[[noreturn]] void fail(const char *what, const CanFrame &f) {
    fprintf(stderr, "%s: ID=%08x Ext=%u Len=%u Data=", what, f.ID, f.Extended, f.Length);
    for (int i = 0; i < 8; ++i)
        fprintf(stderr, "%02x", f.Data[i]);
    fprintf(stderr, "\n");
    abort();
}

void check_verify(const CanFrame &f) {
    int got = verify_frame(&f);
    if (got != ref_verify(f))
        fail("verify_frame disagrees with the rule", f);
    // Bits 29-31 are never examined.
    for (int bit = 29; bit < 32; ++bit) {
        CanFrame g = f;
        g.ID ^= 1u << bit;
        if (verify_frame(&g) != got)
            fail("verify_frame examined ID bits 29-31", f);
    }
    // The description of a bad frame names a failed check exactly when the
    // frame fails, and stays inside a buffer of any size.
    char text[256];
    describe_bad_frame(&f, text, sizeof text);
    const char *passes = ": obeys the rule";
    size_t len = strlen(text);
    bool says_passes = len >= strlen(passes) && strcmp(text + len - strlen(passes), passes) == 0;
    if (says_passes != (got == 1))
        fail("describe_bad_frame disagrees with verify_frame", f);
    char *exact = static_cast<char *>(malloc(len / 2 + 1)); // ASan sees a write past it
    describe_bad_frame(&f, exact, len / 2 + 1);
    if (strlen(exact) != len / 2 || strncmp(exact, text, len / 2) != 0)
        fail("describe_bad_frame did not cut its text at the buffer's end", f);
    free(exact);
}

void check_generated(const CanFrame &f) {
    if (f.Length < 1 || f.Length > 8 || f.Extended > 1)
        fail("make_frame made an impossible frame", f);
    if (f.TxType != static_cast<uint8_t>(TxType))
        fail("make_frame lost TxType", f);
    if (!verify_frame(&f))
        fail("generated frame does not verify", f);
    for (unsigned i = 0; i < f.Length; ++i)
        for (int bit = 0; bit < 8; ++bit) {
            CanFrame g = f;
            g.Data[i] ^= static_cast<uint8_t>(1u << bit);
            if (verify_frame(&g))
                fail("a flipped data bit still verifies", f);
        }
    for (int bit = 0; bit < 8; ++bit) {
        CanFrame g = f;
        g.Length ^= static_cast<uint8_t>(1u << bit);
        if (verify_frame(&g))
            fail("a flipped Length bit still verifies", f);
    }
    int id_bits = f.Extended ? 29 : 11;
    for (int bit = 0; bit < id_bits; ++bit) {
        CanFrame g = f;
        g.ID ^= 1u << bit;
        if (verify_frame(&g))
            fail("a flipped ID bit still verifies", f);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    CanFrame frame;
    memset(&frame, 0, sizeof frame);
    memcpy(&frame, data, size < sizeof frame ? size : sizeof frame);
    check_verify(frame);

    // The bytes after the frame: the seed (4) and TxType (4), zero when short.
    uint8_t tail[8] = {};
    if (size > sizeof frame)
        memcpy(tail, data + sizeof frame,
               size - sizeof frame < sizeof tail ? size - sizeof frame : sizeof tail);
    uint32_t seed;
    memcpy(&seed, tail, 4);
    memcpy(&TxType, tail + 4, 4);
    frame_srand(seed);
    FrameRecipe recipe = frame_recipe_of_run();
    for (int n = 0; n < 16; ++n) {
        CanFrame g;
        make_frame(&g, &recipe);
        check_generated(g);
        check_verify(g);
    }
    return 0;
}
