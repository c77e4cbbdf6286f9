// Fuzz target: the far side's stream (driver/farside/ping_sequence.cpp) on its own.
// The input draws a stream of frames 0..N-1 as a host sent them and, frame
// by frame, what happened on the way back: delivered, lost, repeated,
// swapped with the next, come back without bytes that tell its place, or a
// run of up to 254 lost; every fault is followed by at least three frames
// delivered as sent, so each is told apart by the frames around it. The
// frames go through ping_sequence_offer, flush and finish with the frames
// sent known (the host's view) or not (the echo's, runs lost then below
// 128), and then:
//   - nothing crashes or reads out of bounds (ASan, UBSan);
//   - every frame offered is handed back once, none placed at a frame not
//     sent;
//   - the counts are the faults made, kind by kind: lost, duplicated, out of
//     order, and the frames without telling bytes each placed where it was
//     due (so never also lost).
#include "ping_sequence.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Input {
    const uint8_t *p;
    size_t n;
    uint32_t byte() {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
};

struct Made {
    uint64_t lost = 0, duplicated = 0, swapped = 0, untold = 0;
};

SeqFrame frame(uint64_t index, bool told, uint64_t limit) {
    SeqFrame f = {};
    f.Low = static_cast<uint8_t>(index);
    f.Told = told;
    f.Limit = limit;
    f.Frame.Length = told ? 8 : 0;
    return f;
}

[[noreturn]] void fail(const char *what, uint64_t got, uint64_t want) {
    fprintf(stderr, "ping sequence: %s: %llu, the stream made %llu\n", what,
            static_cast<unsigned long long>(got), static_cast<unsigned long long>(want));
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    // The frames as they come back, and what the stream did to them.
    std::vector<SeqFrame> back;
    Made made;
    uint64_t sent = 0;
    auto deliver = [&](uint64_t count) {
        for (uint64_t k = 0; k < count; ++k)
            back.push_back(frame(sent++, true, UINT64_MAX));
    };
    uint32_t first = in.byte();
    // The echo's view of a host: what was sent is not known, and a run lost
    // is told from one repeated only while it is the nearer story (< 128).
    bool sent_known = (first & 0x80) == 0;
    deliver(first % 8 + 3);
    while (in.n > 0 && sent < 20000) {
        uint32_t op = in.byte() % 6;
        switch (op) {
        case 0:
            deliver(in.byte() % 32 + 1);
            continue;
        case 1: // one lost
            ++sent;
            ++made.lost;
            break;
        case 2: // the last one again
            back.push_back(back.back());
            ++made.duplicated;
            break;
        case 3: // the next two swapped
            back.push_back(frame(sent + 1, true, UINT64_MAX));
            back.push_back(frame(sent, true, UINT64_MAX));
            sent += 2;
            ++made.swapped;
            break;
        case 4: // the next without bytes that tell its place
            back.push_back(frame(sent++, false, UINT64_MAX));
            ++made.untold;
            break;
        default: { // a run lost
            uint64_t run = in.byte() % (sent_known ? 254 : 127) + 1;
            sent += run;
            made.lost += run;
            break;
        }
        }
        deliver(3);
    }
    // The host knows what it had sent when each frame came: at least up to
    // it (here: every frame of the stream, sent in one batch).
    static PingSequence s;
    s = PingSequence{};
    s.Started = 1;
    uint64_t handed = 0, by_place = 0;
    SeqFrame out[3];
    auto take = [&](uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            ++handed;
            if (out[i].Index == SEQ_NOWHERE || out[i].Index >= sent + (sent_known ? 0 : 256))
                fail("a frame placed at no frame sent", out[i].Index, sent);
            by_place += out[i].ByPlace;
        }
    };
    for (SeqFrame &f : back) {
        f.Limit = sent_known ? sent : UINT64_MAX;
        take(ping_sequence_offer(&s, f, out));
    }
    take(ping_sequence_flush(&s, out));
    ping_sequence_finish(&s, sent);
    if (handed != back.size())
        fail("frames handed back", handed, back.size());
    if (s.Lost != made.lost)
        fail("lost", s.Lost, made.lost);
    if (s.Duplicated != made.duplicated)
        fail("duplicated", s.Duplicated, made.duplicated);
    if (s.OutOfOrder != made.swapped)
        fail("out of order", s.OutOfOrder, made.swapped);
    if (by_place != made.untold)
        fail("placed where due", by_place, made.untold);
    return 0;
}
