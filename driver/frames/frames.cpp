// The self-checking test frame.
//
// Check pattern P, 11 bits: bits 0-7 the XOR of the data bytes, bits 8-10
// Length - 1. A standard frame's ID is P; an extended frame's ID holds P in
// bits 0-10, again in bits 11-21, and P's low 7 bits in bits 22-28.
//
// Worked example: data 0x12 0x34, Length 2 => XOR 0x26, Length - 1 = 1,
// P = 0x126. Standard ID 0x126. Extended ID, as generated:
//   0x126 | 0x126 << 11 | 0x126 << 22 (cut at bit 31) = 0x49893126;
// bits 29-31 (010, from P's bits 7-9) are not carried on a 29-bit bus and are
// never examined, so 0x09893126 verifies too.
#include "frames.h"
#include "can_text.h"
#include "frame_random.h"
#include "params.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The additive feedback generator behind the C library's default random():
// 31 words, r[i] = r[i-3] + r[i-31] (mod 2^32), each value r[i] >> 1. A seed
// fills the first 31 words by r[i] = 16807 * r[i-1] mod (2^31 - 1) and the
// first 310 values are thrown away. Front and Rear index the words r[i-3] and
// r[i-31] hold: the sum goes into Front's word.
struct FrameRandom {
    uint32_t Words[31];
    int Front;
    int Rear;
};

constexpr int frame_rand_step(FrameRandom &g) {
    uint32_t value = g.Words[g.Front] += g.Words[g.Rear];
    g.Front = g.Front == 30 ? 0 : g.Front + 1;
    g.Rear = g.Rear == 30 ? 0 : g.Rear + 1;
    return static_cast<int>(value >> 1);
}

constexpr FrameRandom frame_random_seeded(unsigned seed) {
    FrameRandom g = {};
    // A seed above 2^31 - 1 goes in as its int value, as the library takes it.
    int32_t word = static_cast<int32_t>(seed == 0 ? 1 : seed);
    g.Words[0] = static_cast<uint32_t>(word);
    for (int i = 1; i < 31; ++i) {
        // 16807 * word mod (2^31 - 1) without overflow (Schrage), as the
        // library does it.
        int64_t hi = word / 127773;
        int64_t lo = word % 127773;
        word = static_cast<int32_t>(16807 * lo - 2836 * hi);
        if (word < 0)
            word += 2147483647;
        g.Words[i] = static_cast<uint32_t>(word);
    }
    g.Front = 3;
    g.Rear = 0;
    for (int i = 0; i < 310; ++i)
        frame_rand_step(g);
    return g;
}

constinit FrameRandom Random = frame_random_seeded(1);

// The FD data's generator, SplitMix64 (Steele, Lea and Flood): a 64-bit
// counter through a mixing function, 8 bytes a step, for a frame of up to 64
// bytes in 8 steps where rand()'s values would take 64. Seeded with
// frame_srand's seed, so a seed still gives one sequence of frames.
constinit uint64_t DataRandom = 1;

uint64_t data_rand_step() {
    uint64_t z = DataRandom += 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

} // namespace

int frame_rand() {
    return frame_rand_step(Random);
}

void frame_srand(unsigned seed) {
    Random = frame_random_seeded(seed);
    DataRandom = seed;
}

void frame_rand_data(uint8_t *bytes, uint32_t count) {
    uint32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t w = data_rand_step();
        memcpy(bytes + i, &w, sizeof w);
    }
    if (i < count) {
        uint64_t w = data_rand_step() & ((uint64_t{1} << (8 * (count - i))) - 1);
        memcpy(bytes + i, &w, sizeof w); // the bytes past count to the word's end: 0
    }
}

void id_copies_text(int copies, uint32_t id, char *text, size_t size) {
    if (copies == ID_SECOND_COPY)
        snprintf(text, size, ": ID bits 0-10 are 0x%03x, bits 11-21 are 0x%03x", id & 0x7FF,
                 (id >> 11) & 0x7FF);
    else if (copies == ID_THIRD_COPY)
        snprintf(text, size, ": ID bits 0-6 are 0x%02x, bits 22-28 are 0x%02x", id & 0x7F,
                 (id >> 22) & 0x7F);
    else if (size > 0)
        text[0] = '\0';
}

FrameRecipe frame_recipe_of_run() {
    return {static_cast<uint8_t>(TxType), 0, 0};
}

void generate_frame(CanFrame *frame) {
    FrameRecipe recipe = frame_recipe_of_run();
    make_frame(frame, &recipe);
}

namespace {

// Draws Length + 2 values from frame_rand(): the length, each data byte, the kind.
inline void fill_frame(CanFrame *frame, uint8_t tx_type) {
    memset(frame, 0, sizeof(*frame));
    frame->TxType = tx_type;
    frame->Length = static_cast<uint8_t>(frame_rand() % 8 + 1);
    uint32_t id = 0;
    for (int i = 0; i < frame->Length; ++i) {
        frame->Data[i] = static_cast<uint8_t>(frame_rand());
        id ^= frame->Data[i];
    }
    id |= static_cast<uint32_t>(frame->Length - 1) << 8;
    frame->Extended = static_cast<uint8_t>(frame_rand() % 2);
    frame->ID = frame->Extended ? extended_id_of(id) : id;
}

} // namespace

void make_frame(CanFrame *frame, const FrameRecipe *recipe) {
    fill_frame(frame, recipe->TxType);
}

namespace {

// The first check of the rule that a classic frame fails, FRAME_OK when it
// passes, from its fields: the same for a CanFrame and for a classic frame's
// FD record.
inline int classic_rule_check(uint32_t id, uint8_t extended, uint32_t length,
                              const uint8_t *data) {
    if (length > 8)
        return FRAME_LENGTH_ABOVE_8;
    // The XOR of the first Length bytes, all 8 in one word.
    uint64_t bytes = data_word(data, length);
    bytes ^= bytes >> 32;
    bytes ^= bytes >> 16;
    bytes ^= bytes >> 8;
    uint32_t x = static_cast<uint32_t>(bytes & 0xFF);
    if ((id & 0xFF) != x)
        return FRAME_XOR;
    if (((id >> 8) & 0x7) != length - 1) // Length 0 never matches
        return FRAME_LENGTH_BITS;
    if (extended == 0)
        return FRAME_OK;
    switch (extended_id_copies(id)) {
    case ID_SECOND_COPY:
        return FRAME_SECOND_COPY;
    case ID_THIRD_COPY:
        return FRAME_THIRD_COPY;
    default:
        return FRAME_OK;
    }
}

} // namespace

// Reads ID, Extended, Length and Data.
int frame_check(const CanFrame *frame) {
    return classic_rule_check(frame->ID, frame->Extended, frame->Length, frame->Data);
}

int classic_record_check(const CanFdFrame *frame) {
    return classic_rule_check(frame->ID, frame->Extended, frame->Length, frame->Data);
}

const char *frame_check_name(int check) {
    static const char *const names[] = {"none",        "length_above_8", "xor",
                                        "length_bits", "second_copy",    "third_copy"};
    return check > 0 && check < static_cast<int>(sizeof names / sizeof names[0]) ? names[check]
                                                                                   : "none";
}

// 1 when the frame obeys the rule, else 0.
int verify_frame(const CanFrame *frame) {
    return frame_check(frame) == FRAME_OK;
}

// Data 0x12 0x35, Length 2, standard ID 0x126 =>
//   "ID=0x00000126 Extended=0 Length=2 Data=12 35, 126#1235: XOR of the data
//    is 0x27, ID bits 0-7 are 0x26"
// The fields, then the frame in can-utils' text (can_text.h), which cansend
// takes to send it again; a Length above 15 has no such text.
void describe_bad_frame(const CanFrame *frame, char *text, size_t size) {
    uint32_t id = frame->ID;
    int used =
        snprintf(text, size, "ID=0x%08x Extended=%u Length=%u Data=", id,
                 static_cast<unsigned>(frame->Extended), static_cast<unsigned>(frame->Length));
    int shown = frame->Length > 8 ? 8 : frame->Length;
    uint32_t x = 0;
    for (int i = 0; i < shown && used >= 0 && static_cast<size_t>(used) < size; ++i) {
        x ^= frame->Data[i];
        used += snprintf(text + used, size - used, i == 0 ? "%02x" : " %02x", frame->Data[i]);
    }
    if (used < 0 || static_cast<size_t>(used) >= size)
        return;
    if (shown == 0)
        used += snprintf(text + used, size - used, "-");
    if (static_cast<size_t>(used) >= size)
        return;
    char as_sent[40];
    if (can_frame_text(frame, as_sent, sizeof as_sent) > 0)
        used += snprintf(text + used, size - used, ", %s", as_sent);
    if (static_cast<size_t>(used) >= size)
        return;
    char *rest = text + used;
    size_t left = size - used;
    switch (frame_check(frame)) {
    case FRAME_LENGTH_ABOVE_8:
        snprintf(rest, left, ": Length is above 8");
        break;
    case FRAME_XOR:
        snprintf(rest, left, ": XOR of the data is 0x%02x, ID bits 0-7 are 0x%02x", x, id & 0xFF);
        break;
    case FRAME_LENGTH_BITS:
        if (frame->Length == 0)
            snprintf(rest, left, ": Length 0 has no check pattern (ID bits 8-10 are %u)",
                     (id >> 8) & 0x7);
        else
            snprintf(rest, left, ": Length - 1 is %u, ID bits 8-10 are %u",
                     static_cast<unsigned>(frame->Length - 1), (id >> 8) & 0x7);
        break;
    case FRAME_SECOND_COPY:
    case FRAME_THIRD_COPY:
        id_copies_text(extended_id_copies(id), id, rest, left);
        break;
    default:
        snprintf(rest, left, ": obeys the rule");
        break;
    }
}
