// Placing the far side's frames in their stream by the one-byte counter they
// carry (ping_sequence.h). Frames 256 apart look the same, so the place of a
// frame is the one due next, or the nearest ahead or behind its counter
// gives; where both could be, the frames after it tell.
#include "ping_sequence.h"

namespace {

// The frame index nearest to guess whose low 8 bits are low.
uint64_t nearest_index(uint64_t guess, uint8_t low) {
    uint64_t d = static_cast<uint8_t>(low - static_cast<uint8_t>(guess));
    if (d < 128 || guess + d < 256)
        return guess + d;
    return guess + d - 256;
}

} // namespace

uint64_t ping_sequence_index(const PingSequence *s, uint8_t low) {
    return s->Started ? nearest_index(s->Next, low) : low;
}

namespace {

void count_lost(PingSequence *s, uint64_t i) {
    if (s->Lost++ == 0)
        s->FirstLost = i;
}

// Slot i % 256 is to hold index i: the frame it held, 256 before, is lost
// when it never came.
void retire(PingSequence *s, uint64_t i) {
    if (i >= s->Base + 256 && !s->Seen[i % 256])
        count_lost(s, i - 256);
    s->Seen[i % 256] = 0;
}

} // namespace

void ping_sequence_place(PingSequence *s, uint64_t i) {
    if (s->Finished)
        return;
    if (!s->Started) {
        s->Started = 1;
        s->Base = s->Next = i;
    }
    if (i >= s->Next) {
        for (uint64_t k = s->Next; k <= i; ++k)
            retire(s, k);
        s->Seen[i % 256] = 1;
        s->Next = i + 1;
        return;
    }
    // Behind the highest: a repeat, or one that came after a later frame.
    bool held = i >= s->Base && i + 256 >= s->Next;
    if (held && s->Seen[i % 256]) {
        if (s->Duplicated++ == 0)
            s->FirstDuplicated = i;
        return;
    }
    if (held)
        s->Seen[i % 256] = 1;
    if (s->OutOfOrder++ == 0)
        s->FirstOutOfOrder = i;
}

namespace {

// Where a told frame could fall: the index due, the nearest ahead (or at
// it) and the one 256 behind that, and which of them the stream can hold.
struct Places {
    uint64_t Due, Ahead, Behind;
    bool AheadOk, BehindOk;
};

Places places_of(const PingSequence *s, const SeqFrame &f) {
    Places p = {};
    p.Due = s->Started ? s->Next : f.Low;
    p.Ahead = p.Due + static_cast<uint8_t>(f.Low - static_cast<uint8_t>(p.Due));
    p.AheadOk = p.Ahead < f.Limit;
    p.BehindOk = s->Started && p.Ahead >= 256 && p.Ahead - 256 >= s->Base;
    p.Behind = p.BehindOk ? p.Ahead - 256 : 0;
    return p;
}

// Index i's frame came: i in [Next - 256, Next), at or after Base.
bool is_seen(const PingSequence *s, uint64_t i) {
    return s->Seen[i % 256] != 0;
}

// f waits for the frame after it: it is not the one due, and the next frame
// can tell whether it is ahead or behind, or (one byte, which cannot show
// itself wrong) the one due come back wrong.
bool to_hold(const PingSequence *s, const SeqFrame &f) {
    if (!s->Started)
        return false;
    if (!f.Told)
        return true; // the one due, or the one after it swapped with the one due
    Places p = places_of(s, f);
    if (p.AheadOk && p.Ahead == p.Due)
        return false;
    return (p.AheadOk && p.BehindOk) || f.Unsure;
}

// The counters a frame's bytes name, each byte one: whether index i is
// among them (any index, for a frame without bytes).
bool may_be(const SeqFrame *f, uint64_t i) {
    if (f->Named == 0)
        return true;
    for (uint32_t k = 0; k < f->Named; ++k)
        if (f->Names[k] == static_cast<uint8_t>(i))
            return true;
    return false;
}

// A frame whose bytes do not tell its place, by the frames around it: the
// one due, unless the frame after it is the one due and one just behind is
// missing (then that one, late), or the two after it are the one due and the
// one after that (then the one between, swapped with the one due).
void untold_place(const PingSequence *s, SeqFrame *f, const SeqFrame *next,
                  const SeqFrame *after) {
    bool told_next = next != nullptr && next->Told;
    if (told_next && next->Low == static_cast<uint8_t>(s->Next + 1))
        return;
    bool due_next = told_next && next->Low == static_cast<uint8_t>(s->Next);
    for (uint64_t back = 1; back <= 2 && due_next; ++back)
        if (s->Next >= s->Base + back && !is_seen(s, s->Next - back)) {
            f->Index = s->Next - back;
            return;
        }
    if (due_next && after != nullptr && after->Told &&
        after->Low == static_cast<uint8_t>(s->Next + 2) && s->Next + 1 < f->Limit)
        f->Index = s->Next + 1;
}

// f's place, from the frame after it where there is one (next), else from
// its own counter; at_end: no frame comes after it.
void decide(const PingSequence *s, SeqFrame *f, const SeqFrame *next, const SeqFrame *after,
            bool at_end) {
    f->ByPlace = 0;
    if (!f->Told) {
        f->Index = s->Started ? s->Next : SEQ_NOWHERE;
        f->ByPlace = s->Started;
        if (!s->Started)
            return;
        untold_place(s, f, next, after);
        // Its bytes still name a few counters (each byte one): a place they
        // rule out gives way to the nearest one they allow.
        if (may_be(f, f->Index))
            return;
        const int64_t nearby[] = {0, -1, -2, 1, -3, 2};
        for (int64_t d : nearby) {
            uint64_t i = s->Next + static_cast<uint64_t>(d);
            bool open = d >= 0 ? i < f->Limit : s->Next >= s->Base + static_cast<uint64_t>(-d) &&
                                                    !is_seen(s, i);
            if (open && may_be(f, i)) {
                f->Index = i;
                return;
            }
        }
        return;
    }
    Places p = places_of(s, *f);
    if (p.AheadOk && p.Ahead == p.Due) {
        f->Index = p.Ahead;
        return;
    }
    if (!p.AheadOk && !p.BehindOk) {
        // No frame sent has its counter: another node's, or, one byte
        // between the one due and the one after it, the one due changed.
        bool between = f->Unsure && next != nullptr && next->Told &&
                       next->Low == static_cast<uint8_t>(p.Due + 1);
        f->Index = between ? p.Due : SEQ_NOWHERE;
        f->ByPlace = between;
        return;
    }
    if (next != nullptr && next->Told) {
        // The one after the one due, followed by the one due: neighbours
        // swapped.
        bool due_next = next->Low == static_cast<uint8_t>(p.Due);
        if (p.AheadOk && p.Ahead == p.Due + 1 && due_next) {
            f->Index = p.Ahead;
            return;
        }
        // A repeat or a late one, the stream going on where it was.
        if (p.BehindOk && due_next) {
            f->Index = p.Behind;
            return;
        }
        // Followed by the one after it: frames lost before it, the stream
        // going on after it. A run repeated from further back reads the same: where the frames
        // sent are not known (the echo's view of a host), a run lost is taken
        // only when it is the nearer story.
        bool gap_likely = f->Limit != UINT64_MAX || !p.BehindOk || p.Ahead - p.Due < 128;
        if (p.AheadOk && gap_likely && next->Low == static_cast<uint8_t>(p.Ahead + 1)) {
            f->Index = p.Ahead;
            return;
        }
    }
    // Nothing after it tells. At the end of a stream whose length is known,
    // the one ahead: every frame it skips is lost either way, and the one
    // behind would add a repeat. Else the nearer.
    uint64_t place;
    if (!p.AheadOk)
        place = p.Behind;
    else if (!p.BehindOk || (at_end && f->Limit != UINT64_MAX))
        place = p.Ahead;
    else
        place = p.Ahead - p.Due < 128 ? p.Ahead : p.Behind;
    // One byte whose counter would make it a repeat from further back or
    // skip frames, followed by the one after the one due: the one due, its
    // byte changed, the cheaper story (a late one behind that never came
    // stays late).
    bool late = place < p.Due && !is_seen(s, place);
    // (Near the one due, a repeat, a swap or a loss is the likelier story.)
    bool far = place < p.Due ? !late && place + 2 < p.Due : place > p.Due + 2;
    bool due_after = next != nullptr && next->Told && next->Low == static_cast<uint8_t>(p.Due + 1);
    if (f->Unsure && far && due_after) {
        f->Index = p.Due;
        f->ByPlace = 1;
        return;
    }
    f->Index = place;
}

} // namespace

namespace {

// A frame without telling bytes followed by the one due waits for one more:
// whether the stream then goes on with the one after the one due, or with
// the one after that, says which it was.
bool wants_another(const PingSequence *s, const SeqFrame &held, const SeqFrame &next) {
    return s->Started && !held.Told && next.Told && next.Low == static_cast<uint8_t>(s->Next);
}

void decide_and_place(PingSequence *s, SeqFrame *f, const SeqFrame *next, const SeqFrame *after,
                      bool at_end) {
    decide(s, f, next, after, at_end);
    if (f->Index != SEQ_NOWHERE)
        ping_sequence_place(s, f->Index);
}

} // namespace

uint32_t ping_sequence_offer(PingSequence *s, const SeqFrame &f, SeqFrame out[3]) {
    uint32_t n = 0;
    if (s->Held == 1 && wants_another(s, s->Pending[0], f)) {
        s->Pending[1] = f;
        s->Held = 2;
        return 0;
    }
    if (s->Held == 2) {
        out[n] = s->Pending[0];
        decide_and_place(s, &out[n++], &s->Pending[1], &f, false);
        out[n] = s->Pending[1];
        decide_and_place(s, &out[n++], &f, nullptr, false);
    } else if (s->Held == 1) {
        out[n] = s->Pending[0];
        decide_and_place(s, &out[n++], &f, nullptr, false);
    }
    s->Held = 0;
    if (to_hold(s, f)) {
        s->Pending[0] = f;
        s->Held = 1;
        return n;
    }
    out[n] = f;
    decide_and_place(s, &out[n++], nullptr, nullptr, false);
    return n;
}

uint32_t ping_sequence_flush(PingSequence *s, SeqFrame out[2]) {
    uint32_t n = 0;
    if (s->Held == 2) {
        out[n] = s->Pending[0];
        decide_and_place(s, &out[n++], &s->Pending[1], nullptr, true);
        out[n] = s->Pending[1];
        decide_and_place(s, &out[n++], nullptr, nullptr, true);
    } else if (s->Held == 1) {
        out[n] = s->Pending[0];
        decide_and_place(s, &out[n++], nullptr, nullptr, true);
    }
    s->Held = 0;
    return n;
}

void ping_sequence_finish(PingSequence *s, uint64_t end) {
    if (s->Finished)
        return;
    s->Finished = 1;
    if (!s->Started) {
        if (end == 0)
            return;
        s->Started = 1;
        s->Base = s->Next = 0;
    }
    for (uint64_t k = s->Next; k < end; ++k)
        retire(s, k);
    if (end > s->Next)
        s->Next = end;
    uint64_t from = s->Next - s->Base > 256 ? s->Next - 256 : s->Base;
    for (uint64_t k = from; k < s->Next; ++k)
        if (!s->Seen[k % 256])
            count_lost(s, k);
}
