// Matching: every frame a receiver verifies is matched to the frame it is, in
// the stream of one sender it can hear (what that sender's transmit calls
// were given, in order: sent.cpp).
//
// CAN delivers one sender's frames in the order it sent them; frames of
// different senders interleave as arbitration has it. So a receiver expects
// from each sender s its frame Next[s], and a frame equal to the one expected
// from exactly one sender is that sender's: matched, and Next[s] moves on.
// That is the whole work for nearly every frame.
//
// Any other frame starts a search. Each way of explaining the frames since
// is a chain of steps, one a frame:
//   take       the frame a sender expects next;
//   late       a frame skipped before (lost, it seemed): one out of order;
//   ahead      a frame further on in a stream: the frames between are skipped;
//   duplicate  a frame already matched: received again;
//   foreign    found nowhere: the test did not send it.
// A way's cost is the faults it takes: frames skipped, repeated or foreign (a
// late frame turns a lost one into one out of order: no dearer). Ways are
// held against each other by that cost plus the frames each has still to
// account for that another way has already placed (a way behind pays for them
// as lost if they never come), and a way more than MARGIN dearer than the
// best is dropped; ways that reach the same Next values are one, the cheaper.
// The search ends when one way is left (the next frame or two decide), or its
// room is full (the best way is taken). So the story told is the one with the
// fewest faults:
//   sent 1 2 3 4 5; received 1 3 2 4 4 => 3 ahead (2 skipped), 2 late: one
//   frame out of order, not a loss and a duplicate; the second 4 a duplicate;
//   5 never came: lost.
// A short frame (Length 1 or 2: at most 2^17 contents) is found by chance
// among a few thousand frames; it is looked for everywhere in every stream,
// and the frames after it decide, in the same search:
//   senders 0 and 1 both expect A; 0 then B, 1 then C.
//   received A: take from 0, or take from 1: two ways of cost 0.
//   received C: only "A from 1" takes C; the other way needs a fault: A and C
//   are 1's.
// Every list has a bound: a sender's gaps (the oldest beyond MATCH_GAPS count
// as lost for good), the frames a search holds, its ways and their steps.
#include "match.h"

#include "monotonic.h"
#include "params.h"
#include "sent.h"
#include "series.h"

#include <algorithm>
#include <cstring>

namespace {

// How far a search looks ahead of a stream's Next (a burst lost), behind it
// for a repeated frame, and through the skipped frames for a late one.
constexpr uint64_t LOOK_AHEAD = 4096;
constexpr uint64_t LOOK_BEHIND = 256;
constexpr uint64_t LOOK_LATE = 4096;
// How much dearer than the best a way may be and still be followed.
constexpr uint64_t MARGIN = 2;
// A way that takes the first frame of a stream not placed yet pays for as
// many of the frames after it as lost while they have not come
// (faults_in_all): more than a swap or a duplicate costs, so a short frame
// a fault moved is not taken for a new stream's.
constexpr uint64_t OPEN_OWED = 3;

enum StepKind { STEP_TAKE, STEP_LATE, STEP_AHEAD, STEP_DUPLICATE, STEP_FOREIGN };

int senders_of(const RxMatch *m) {
    return m->Setup.Senders & 0xF;
}

// A short frame (Length 1 or 2: at most 2^17 contents) is found by chance
// among a few thousand frames; a longer one is not.
bool is_short(const FrameKey &key) {
    return ((key.Head >> 40) & 0xFF) <= 2;
}

// Whether the stream of sender s has no frame placed yet, at this receiver
// or in the way w. Its first frame taken says the receiver hears that
// sender, every frame of it: a claim as big as a new sender's.
bool unplaced(const RxMatch *m, const MatchWay *w, int s) {
    return w->Next[s] == 0 && m->From[s].Matched == 0;
}

int expects(const SentLog *log, uint64_t index, const FrameKey &key) {
    FrameKey k;
    return sent_key(log, index, &k) && k == key;
}

// Whether key is the frame a stream expects next, from the head's cached key.
int expects_next(SenderMatch *sm, const SentLog *log, const FrameKey &key) {
    if (!sm->HeadKnown || sm->HeadAt != sm->Next) {
        if (!sent_key(log, sm->Next, &sm->HeadKey))
            return 0; // not sent yet
        sm->HeadAt = sm->Next;
        sm->HeadKnown = 1;
    }
    return sm->HeadKey == key;
}

void note_frame(FrameRef *ref, const SentLog *log, uint64_t index, int64_t at_ns) {
    if (ref->Known)
        return;
    ref->Index = index;
    ref->AtNs = at_ns;
    ref->Known = sent_key(log, index, &ref->Key) ? 1 : 2;
}

// Keeps the earliest frame of the stream that a fault touched.
void note_earliest(FrameRef *ref, const SentLog *log, uint64_t index, int64_t at_ns) {
    if (ref->Known && ref->Index <= index)
        return;
    ref->Known = 0;
    note_frame(ref, log, index, at_ns);
}


// A frame of the sender's stream received: counted, and its delay from the
// start of the call that sent it.
void take(RxMatch *m, int sender, uint64_t index, int64_t at_ns) {
    SenderMatch *sm = &m->From[sender];
    m->LastSender = sender;
    ++sm->Matched;
    if (m->Setup.TxClock[sender] != 0)
        add_latency(m->Setup.DevType, m->Setup.DevIdx, sender, &sm->Stamped, index, at_ns);
    if (index < sm->CycleBegin || index >= sm->CycleEnd) {
        uint64_t per_cycle = m->Setup.FramesPerCycle;
        if (per_cycle == 0)
            return;
        // Mostly the next cycle: a step, not a division (with one-frame
        // batches, a division a frame).
        uint64_t cycle = sm->CycleEnd != 0 && index - sm->CycleEnd < per_cycle
                             ? sm->Cycle + 1
                             : index / per_cycle;
        sm->Cycle = cycle;
        sm->CycleBegin = cycle * per_cycle;
        sm->CycleEnd = sm->CycleBegin + per_cycle;
        // Every frame taken had its key read: its cycle is published.
        sm->CycleCallNs = sent_cycle_ns_of_key_read(&m->Setup.Logs[sender], cycle);
    }
    if (sm->CycleCallNs != 0)
        add_delay(&sm->Delay, at_ns - sm->CycleCallNs);
}

void count_fault(RxFindings *found, int64_t now, uint64_t n) {
    rx_series_add_faults(&found->Series, now, n);
}

// The oldest gap: its frames count as lost for good.
void retire_oldest_gap(SenderMatch *sm, const SentLog *log, int64_t now) {
    FrameGap g = sm->Gaps[0];
    sm->LostForGood += g.End - g.Begin;
    note_frame(&sm->FirstLost, log, g.Begin, now);
    memmove(&sm->Gaps[0], &sm->Gaps[1], sizeof(FrameGap) * (sm->GapCount - 1));
    --sm->GapCount;
}

void add_gap(SenderMatch *sm, const SentLog *log, uint64_t begin, uint64_t end, int64_t now) {
    if (begin >= end)
        return;
    if (sm->GapCount > 0 && sm->Gaps[sm->GapCount - 1].End == begin) {
        sm->Gaps[sm->GapCount - 1].End = end;
        return;
    }
    if (sm->GapCount == MATCH_GAPS)
        retire_oldest_gap(sm, log, now);
    sm->Gaps[sm->GapCount++] = {begin, end};
}

int in_gap(const SenderMatch *sm, uint64_t index) {
    for (int32_t g = sm->GapCount - 1; g >= 0; --g) {
        if (index >= sm->Gaps[g].End)
            return 0; // the gaps are in stream order
        if (index >= sm->Gaps[g].Begin)
            return 1;
    }
    return 0;
}

// A skipped frame came after all: it leaves its gap. One whose gap was
// retired had been counted lost for good; it is taken back from there.
void close_gap_at(SenderMatch *sm, const SentLog *log, uint64_t index, int64_t now) {
    for (int32_t g = 0; g < sm->GapCount; ++g) {
        FrameGap &gap = sm->Gaps[g];
        if (index < gap.Begin || index >= gap.End)
            continue;
        if (gap.End - gap.Begin == 1) {
            memmove(&sm->Gaps[g], &sm->Gaps[g + 1], sizeof(FrameGap) * (sm->GapCount - g - 1));
            --sm->GapCount;
        } else if (gap.Begin == index) {
            ++gap.Begin;
        } else if (gap.End == index + 1) {
            --gap.End;
        } else if (sm->GapCount == MATCH_GAPS && g == 0) {
            // No room to split the oldest gap: the part before the frame
            // counts as lost for good.
            sm->LostForGood += index - gap.Begin;
            note_frame(&sm->FirstLost, log, gap.Begin, now);
            gap.Begin = index + 1;
        } else {
            if (sm->GapCount == MATCH_GAPS) {
                retire_oldest_gap(sm, log, now);
                --g;
            }
            FrameGap &split = sm->Gaps[g];
            memmove(&sm->Gaps[g + 2], &sm->Gaps[g + 1], sizeof(FrameGap) * (sm->GapCount - g - 1));
            sm->Gaps[g + 1] = {index + 1, split.End};
            split.End = index;
            ++sm->GapCount;
        }
        return;
    }
    if (sm->LostForGood > 0)
        --sm->LostForGood;
}

// What a way's steps did, first to last: the frames it skipped and the
// skipped frames it found again, for the search of its next frame.
struct WayView {
    int32_t Count;
    const MatchStep *Steps[MATCH_PENDING];
    int32_t SkipCount;
    struct {
        int32_t Sender;
        uint64_t Begin, End;
    } Skips[MATCH_PENDING];
};

void view_way(const RxMatch *m, const MatchWay *w, WayView *v) {
    v->Count = 0;
    for (int32_t t = w->Tail; t >= 0 && v->Count < MATCH_PENDING; t = m->Steps[t].Parent)
        v->Steps[v->Count++] = &m->Steps[t];
    std::reverse(v->Steps, v->Steps + v->Count);
    uint64_t next[4];
    for (int s = 0; s < 4; ++s)
        next[s] = m->From[s].Next;
    v->SkipCount = 0;
    for (int32_t k = 0; k < v->Count; ++k) {
        const MatchStep *st = v->Steps[k];
        if (st->Kind == STEP_TAKE) {
            next[st->Sender] = st->Index + 1;
        } else if (st->Kind == STEP_AHEAD) {
            v->Skips[v->SkipCount++] = {st->Sender, next[st->Sender], st->Index};
            next[st->Sender] = st->Index + 1;
        }
    }
}

int filled_in_way(const WayView *v, int sender, uint64_t index) {
    for (int32_t k = 0; k < v->Count; ++k)
        if (v->Steps[k]->Kind == STEP_LATE && v->Steps[k]->Sender == sender &&
            v->Steps[k]->Index == index)
            return 1;
    return 0;
}

// Whether a frame of the stream is still missing in the way: skipped before
// the search or by one of its steps, and not found again since.
int missing_in_way(const RxMatch *m, const WayView *v, int sender, uint64_t index) {
    int skipped = in_gap(&m->From[sender], index);
    for (int32_t k = 0; k < v->SkipCount && !skipped; ++k)
        skipped =
            v->Skips[k].Sender == sender && index >= v->Skips[k].Begin && index < v->Skips[k].End;
    return skipped && !filled_in_way(v, sender, index);
}

struct Option {
    uint8_t Kind;
    uint8_t Sender;
    uint64_t Index;
    uint64_t Cost;  // frames it makes faulty
    uint64_t Shown; // fault events it makes (rank_ways)
};

// A jump ahead farther than this is a bigger claim than a short burst lost.
constexpr uint64_t NEAR_AHEAD = 16;

// The latest skipped frame equal to key, in the gaps before the search and
// those of the way's own steps; 1 when found.
int find_late(const RxMatch *m, const WayView *v, int s, const FrameKey &key, uint64_t *at) {
    const SentLog *log = &m->Setup.Logs[s];
    uint64_t budget = LOOK_LATE;
    int found = 0;
    auto scan = [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = end; i > begin && budget > 0; --budget) {
            --i;
            if (found && i <= *at)
                return;
            if (expects(log, i, key) && !filled_in_way(v, s, i)) {
                *at = i;
                found = 1;
                return;
            }
        }
    };
    for (int32_t k = v->SkipCount - 1; k >= 0; --k)
        if (v->Skips[k].Sender == s)
            scan(v->Skips[k].Begin, v->Skips[k].End);
    const SenderMatch *sm = &m->From[s];
    for (int32_t g = sm->GapCount - 1; g >= 0 && budget > 0; --g)
        scan(sm->Gaps[g].Begin, sm->Gaps[g].End);
    return found;
}

// The options a way gives a frame, likeliest first: a take from each sender
// that expects it (the sender of the frame before first: frames come in runs
// of one sender's batch); else its places in each stream, and foreign.
int32_t options_for(const RxMatch *m, const MatchWay *w, const FrameKey &key, Option *out) {
    bool short_frame = is_short(key);
    int mask = senders_of(m);
    int last = w->Tail >= 0 ? m->Steps[w->Tail].Sender : m->LastSender;
    int order[4], n_order = 0;
    if (last >= 0 && last < 4 && channel_chosen(mask, last))
        order[n_order++] = last;
    else
        last = -1;
    for (int s = next_channel(mask, -1); s < 4; s = next_channel(mask, s))
        if (s != last)
            order[n_order++] = s;
    int32_t n = 0;
    bool placed_take = false;
    for (int k = 0; k < n_order; ++k) {
        int s = order[k];
        if (expects(&m->Setup.Logs[s], w->Next[s], key)) {
            // A short first frame of a stream not placed yet may as well
            // be a frame of a stream already heard that a fault moved.
            out[n++] = {STEP_TAKE, static_cast<uint8_t>(s), w->Next[s], 0, 0};
            placed_take = placed_take || !unplaced(m, w, s);
        }
    }
    if (n > 0 && (placed_take || !short_frame))
        return n;
    WayView v;
    view_way(m, w, &v);
    // A long frame is found by chance once in thousands of searches: its
    // first place is its place, and it is not foreign. A short one is looked
    // for everywhere, and may be foreign still.
    for (int k = 0; k < n_order; ++k) {
        int s = order[k];
        const SentLog *log = &m->Setup.Logs[s];
        uint64_t next = w->Next[s];
        uint64_t at = 0;
        int found = 0;
        if (find_late(m, &v, s, key, &at)) {
            out[n++] = {STEP_LATE, static_cast<uint8_t>(s), at, 0, 1};
            found = 1;
        }
        for (uint64_t d = 1; d <= LOOK_BEHIND && d <= next && (short_frame || !found); ++d) {
            uint64_t i = next - d;
            if (expects(log, i, key) && !missing_in_way(m, &v, s, i)) {
                out[n++] = {STEP_DUPLICATE, static_cast<uint8_t>(s), i, 1, 1};
                found = 1;
                break;
            }
        }
        uint64_t published = log->Published.load(std::memory_order_acquire);
        for (uint64_t d = 1; d <= LOOK_AHEAD && next + d < published && (short_frame || !found);
             ++d) {
            if (expects(log, next + d, key)) {
                // A first frame of a stream not heard before, found past its
                // head, is more likely a frame of a stream already heard
                // that a fault moved: one more event. So is a long jump.
                bool first = unplaced(m, w, s);
                uint64_t events = 1 + (first ? 1 : 0) + (d > NEAR_AHEAD ? 1 : 0);
                out[n++] = {STEP_AHEAD, static_cast<uint8_t>(s), next + d, d, events};
                found = 1;
                break;
            }
        }
        if (found && !short_frame)
            return n;
    }
    out[n++] = {STEP_FOREIGN, 0, 0, 1, 2};
    return n;
}

// The furthest each stream has got in any of n ways.
void furthest(const MatchWay *ways, int32_t n, uint64_t far[4]) {
    for (int s = 0; s < 4; ++s)
        far[s] = 0;
    for (int32_t h = 0; h < n; ++h)
        for (int s = 0; s < 4; ++s)
            far[s] = std::max(far[s], ways[h].Next[s]);
}

// A way's faults in all: its own, and the frames it leaves lost. A way that
// places a stream's first frame says the receiver hears that sender: it
// pays for the frames of it not placed yet as lost (unless they come before
// the search ends, when the way that waited for them pays for skipping them
// instead). Given far (the furthest each stream got in any way), a way
// also pays for the frames just ahead of it in a stream heard before that
// another way has placed, as lost if they never come: so a way that found
// a frame late, leaving its stream's head behind, is followed on where the
// stream then ends (rank_ways); the choice of a way does not count them, a
// swap further on may place them yet. At the end every stream it has heard
// pays for every frame not placed. (A stream not heard at all may be on
// another bus.)
uint64_t faults_in_all(const RxMatch *m, const MatchWay *w, int at_end, const uint64_t far[4]) {
    int mask = senders_of(m);
    uint64_t all = w->Cost;
    for (int s = next_channel(mask, -1); s < 4; s = next_channel(mask, s)) {
        const SenderMatch *sm = &m->From[s];
        uint64_t sent = m->Setup.Logs[s].Published.load(std::memory_order_acquire);
        uint64_t until = 0;
        if (at_end)
            until = w->Next[s] != 0 || sm->Matched != 0 ? sent : 0;
        else if (sm->Matched == 0)
            until = w->Next[s] != 0 ? std::min(sent, OPEN_OWED + 1) : 0;
        else if (far != nullptr && far[s] <= w->Next[s] + NEAR_AHEAD)
            until = far[s];
        if (until > w->Next[s])
            all += until - w->Next[s];
    }
    return all;
}

// The way with the fewest faults in all (faults_in_all).
int32_t best_way(const RxMatch *m, int at_end) {
    int32_t best = 0;
    uint64_t least = ~uint64_t{0}, least_shown = ~uint64_t{0};
    for (int32_t h = 0; h < m->WayCount; ++h) {
        const MatchWay *w = &m->Ways[h];
        uint64_t all = faults_in_all(m, w, at_end, nullptr);
        if (all < least || (all == least && w->Shown < least_shown)) {
            least = all;
            least_shown = w->Shown;
            best = h;
        }
    }
    return best;
}

// How many cycles one stream of the way has run ahead of another beyond the
// one a cycle's frames take to cross the bus: the senders' transmit calls go
// cycle by cycle side by side, so a stream begins its cycle c + 1 only about
// when every other has done its cycle c. Among ways of the same faults,
// where short frames of several streams are alike, the way that keeps the
// streams in step is the likelier: a way that runs one stream on into its
// next cycles, taking the frames of the others, leaves a later frame of
// theirs no place (and the bound on the ways followed would drop the true
// one first, as the ways that favour the stream heard last come first).
uint64_t cycle_lead(const RxMatch *m, const MatchWay *w) {
    uint64_t per_cycle = m->Setup.FramesPerCycle;
    int mask = senders_of(m);
    if (per_cycle == 0 || (mask & (mask - 1)) == 0)
        return 0;
    uint64_t begun = 0, done = ~uint64_t{0};
    for (int s = 0; s < 4; ++s) {
        if (!(mask & (1 << s)))
            continue;
        begun = std::max(begun, (w->Next[s] + per_cycle - 1) / per_cycle);
        done = std::min(done, w->Next[s] / per_cycle);
    }
    return begun > done + 1 ? begun - done - 1 : 0;
}

// Orders the ways by the faults each has shown so far, a burst of frames
// skipped counting as one (so a way that jumps over a burst of lost frames is
// not held back by its size while the frames after it fit), then by all its
// faults, then by their lead (cycle_lead), then as they came. Drops those more than
// MARGIN dearer than the best, and all but MATCH_WAYS; but never the way
// with the fewest faults in all (a way that found a stream's frames by
// chance, each a cheap burst skipped, shows fewer faults while the frames
// it leaves lost grow: the room's end or the traffic's decides).
void rank_ways(RxMatch *m, const MatchWay *ways, const MatchStep *steps, int32_t n) {
    int32_t at[MATCH_WAYS * MATCH_OPTIONS];
    uint64_t lead[MATCH_WAYS * MATCH_OPTIONS];
    for (int32_t k = 0; k < n; ++k) {
        at[k] = k;
        lead[k] = cycle_lead(m, &ways[k]);
    }
    std::stable_sort(at, at + n, [&](int32_t a, int32_t b) {
        if (ways[a].Shown != ways[b].Shown)
            return ways[a].Shown < ways[b].Shown;
        if (ways[a].Cost != ways[b].Cost)
            return ways[a].Cost < ways[b].Cost;
        return lead[a] < lead[b];
    });
    int32_t cheapest = 0;
    uint64_t least = ~uint64_t{0};
    uint64_t far[4];
    furthest(ways, n, far);
    for (int32_t k = 0; k < n; ++k) {
        uint64_t all = faults_in_all(m, &ways[at[k]], 0, far);
        if (all < least) {
            least = all;
            cheapest = k;
        }
    }
    int32_t kept = 0;
    for (int32_t k = 0; k < n && kept < MATCH_WAYS; ++k) {
        if (ways[at[k]].Shown > ways[at[0]].Shown + MARGIN)
            break;
        if (k == cheapest)
            cheapest = -1;
        if (cheapest >= 0 && kept == MATCH_WAYS - 1)
            break;
        MatchWay *w = &m->Ways[kept++];
        *w = ways[at[k]];
        m->Steps[m->StepCount] = steps[at[k]];
        w->Tail = m->StepCount++;
    }
    if (cheapest >= 0) {
        MatchWay *w = &m->Ways[kept++];
        *w = ways[at[cheapest]];
        m->Steps[m->StepCount] = steps[at[cheapest]];
        w->Tail = m->StepCount++;
    }
    m->WayCount = kept;
}

// The frame one step says this frame is, counted in the receiver's findings.
void apply_step(RxFindings *found, const MatchStep *st, int64_t at_ns, int64_t now) {
    RxMatch *m = &found->Match;
    int s = st->Sender;
    SenderMatch *sm = &m->From[s];
    const SentLog *log = &m->Setup.Logs[s];
    switch (st->Kind) {
    case STEP_TAKE:
        take(m, s, st->Index, at_ns);
        sm->Next = st->Index + 1;
        break;
    case STEP_LATE:
        close_gap_at(sm, log, st->Index, now);
        ++sm->OutOfOrder;
        note_earliest(&sm->FirstOutOfOrder, log, st->Index, now);
        take(m, s, st->Index, at_ns);
        count_fault(found, now, 1);
        break;
    case STEP_AHEAD:
        count_fault(found, now, st->Index - sm->Next);
        add_gap(sm, log, sm->Next, st->Index, now);
        sm->Next = st->Index + 1;
        take(m, s, st->Index, at_ns);
        break;
    case STEP_DUPLICATE:
        ++sm->Duplicated;
        note_earliest(&sm->FirstDuplicated, log, st->Index, now);
        count_fault(found, now, 1);
        break;
    default: // STEP_FOREIGN
        if (m->Foreign++ == 0)
            m->FirstForeignNs = now;
        count_fault(found, now, 1);
        break;
    }
}

// Counts the frames of the search as the way says, and ends the search.
void settle(RxFindings *found, const MatchWay *w) {
    RxMatch *m = &found->Match;
    WayView v;
    view_way(m, w, &v);
    for (int32_t k = 0; k < v.Count && k < m->PendingCount; ++k)
        apply_step(found, v.Steps[k], m->PendingAtNs[k], m->PendingNowNs[k]);
    m->PendingCount = 0;
    m->WayCount = 0;
    m->StepCount = 0;
}

// Out of room: the older half of the frames are counted as the best way
// says; the ways that agree with it there go on with the newer half.
void settle_older_half(RxFindings *found) {
    RxMatch *m = &found->Match;
    WayView best, other;
    int32_t *moved = m->Scratch.Moved;
    MatchStep *room = m->Scratch.Room;
    view_way(m, &m->Ways[best_way(m, 0)], &best);
    int32_t k = m->PendingCount / 2;
    if (k == 0 || best.Count != m->PendingCount) {
        MatchWay only = m->Ways[best_way(m, 0)];
        settle(found, &only);
        return;
    }
    const MatchStep *anchor = best.Steps[k - 1];
    for (int32_t i = 0; i < k; ++i)
        apply_step(found, best.Steps[i], m->PendingAtNs[i], m->PendingNowNs[i]);
    for (int32_t i = 0; i < m->StepCount; ++i)
        moved[i] = -1;
    int32_t kept = 0, steps = 0;
    for (int32_t h = 0; h < m->WayCount; ++h) {
        view_way(m, &m->Ways[h], &other);
        if (other.Count != m->PendingCount || other.Steps[k - 1] != anchor)
            continue;
        int32_t parent = -1;
        for (int32_t i = k; i < other.Count; ++i) {
            int32_t old = static_cast<int32_t>(other.Steps[i] - m->Steps);
            if (moved[old] < 0) {
                room[steps] = *other.Steps[i];
                room[steps].Parent = parent;
                moved[old] = steps++;
            }
            parent = moved[old];
        }
        m->Ways[kept] = m->Ways[h];
        m->Ways[kept++].Tail = parent;
    }
    memcpy(m->Steps, room, sizeof(MatchStep) * static_cast<size_t>(steps));
    m->StepCount = steps;
    m->WayCount = kept;
    m->PendingCount -= k;
    memmove(m->PendingAtNs, m->PendingAtNs + k, sizeof(int64_t) * m->PendingCount);
    memmove(m->PendingNowNs, m->PendingNowNs + k, sizeof(int64_t) * m->PendingCount);
    if (m->WayCount == 1) {
        MatchWay only = m->Ways[0];
        settle(found, &only);
    }
}

// Follows every way with one more frame.
void extend_ways(RxFindings *found, const FrameKey &key, int64_t at_ns, int64_t now) {
    RxMatch *m = &found->Match;
    if (m->PendingCount == MATCH_PENDING || m->StepCount + MATCH_WAYS > MATCH_STEPS)
        settle_older_half(found);
    if (m->PendingCount == 0) {
        MatchWay start = {};
        for (int s = 0; s < 4; ++s)
            start.Next[s] = m->From[s].Next;
        start.Tail = -1;
        m->Ways[0] = start;
        m->WayCount = 1;
        m->StepCount = 0;
    }
    // The ways grown by one frame, each with the step that grew it; only
    // those kept get their step into the search's room.
    MatchWay *grown = m->Scratch.Grown;
    MatchStep *grown_step = m->Scratch.GrownStep;
    int32_t n = 0;
    for (int32_t h = 0; h < m->WayCount; ++h) {
        Option opts[MATCH_OPTIONS];
        int32_t count = options_for(m, &m->Ways[h], key, opts);
        for (int32_t k = 0; k < count; ++k) {
            const Option &o = opts[k];
            MatchWay w = m->Ways[h];
            if (o.Kind == STEP_TAKE || o.Kind == STEP_AHEAD)
                w.Next[o.Sender] = o.Index + 1;
            w.Cost += o.Cost;
            w.Shown += o.Shown;
            // Ways that reach the same Next values are one: the cheaper, or
            // the first (likelier) of equal cost.
            int32_t same = 0;
            while (same < n && memcmp(grown[same].Next, w.Next, sizeof w.Next) != 0)
                ++same;
            if (same < n && (grown[same].Cost < w.Cost ||
                             (grown[same].Cost == w.Cost && grown[same].Shown <= w.Shown)))
                continue;
            int32_t at = same < n ? same : n++;
            grown[at] = w;
            grown_step[at] = {o.Index, m->Ways[h].Tail, o.Kind, o.Sender};
        }
    }
    m->PendingAtNs[m->PendingCount] = at_ns;
    m->PendingNowNs[m->PendingCount] = now;
    ++m->PendingCount;
    rank_ways(m, grown, grown_step, n);
    if (m->WayCount == 1) {
        MatchWay only = m->Ways[0];
        settle(found, &only);
    }
}

} // namespace

void match_frame(RxFindings *found, const CanFrame *frame, int64_t at_ns, int64_t now) {
    match_key(found, frame_key(frame), at_ns, now);
}

void match_key(RxFindings *found, const FrameKey &key, int64_t at_ns, int64_t now) {
    RxMatch *m = &found->Match;
    if (m->Setup.Logs == nullptr) [[unlikely]]
        m->Setup = match_setup_of_run(-1);
    if (m->PendingCount == 0) {
        int mask = senders_of(m);
        int first = -1, count = 0;
        for (int s = next_channel(mask, -1); s < 4; s = next_channel(mask, s))
            if (expects_next(&m->From[s], &m->Setup.Logs[s], key)) {
                if (count++ == 0)
                    first = s;
            }
        // (A short first frame of a stream may be a frame of another
        // moved by a fault: the search weighs both.)
        if (count == 1 && (m->From[first].Matched != 0 || !is_short(key))) {
            SenderMatch *sm = &m->From[first];
            take(m, first, sm->Next, at_ns);
            ++sm->Next;
            return;
        }
    }
    extend_ways(found, key, at_ns, now);
}

// Frames still in a search at the end: the way with the fewest faults once
// every frame it has not placed counts as lost.
void match_finish(RxFindings *found) {
    RxMatch *m = &found->Match;
    if (m->Setup.Logs == nullptr)
        m->Setup = match_setup_of_run(-1);
    if (m->PendingCount != 0) {
        MatchWay chosen = m->Ways[best_way(m, 1)];
        settle(found, &chosen);
    }
    for (int s = 0; s < 4; ++s)
        if (m->Setup.TxClock[s] != 0)
            flush_latency(m->Setup.DevType, m->Setup.DevIdx, s, &m->From[s].Stamped);
    // The first frame each stream still misses, noted while the record of
    // what was sent holds it (the report is written after it is gone).
    int64_t now = monotonic_ns();
    // (A channel not chosen sent nothing: its record is empty.)
    for (int s = 0; s < 4; ++s) {
        SenderMatch *sm = &m->From[s];
        const SentLog *log = &m->Setup.Logs[s];
        if (sm->FirstLost.Known)
            continue;
        if (sm->GapCount > 0)
            note_frame(&sm->FirstLost, log, sm->Gaps[0].Begin, now);
        else if (log->Published.load(std::memory_order_acquire) > sm->Next)
            note_frame(&sm->FirstLost, log, sm->Next, now);
    }
}

uint64_t match_lost(const SenderMatch *sm, uint64_t sent) {
    uint64_t lost = sm->LostForGood;
    for (int32_t g = 0; g < sm->GapCount; ++g)
        lost += sm->Gaps[g].End - sm->Gaps[g].Begin;
    if (sent > sm->Next)
        lost += sent - sm->Next;
    return lost;
}

FrameRef match_first_lost(const SentLog *log, const SenderMatch *sm, uint64_t sent) {
    FrameRef ref = sm->FirstLost;
    if (ref.Known)
        return ref;
    if (sm->GapCount > 0)
        note_frame(&ref, log, sm->Gaps[0].Begin, 0);
    else if (sent > sm->Next)
        note_frame(&ref, log, sm->Next, 0);
    return ref;
}

// The one place the matching reads the run's parameters: once, when a
// receiver starts.
MatchSetup match_setup_of_run(int receiver) {
    int chosen = ChMask & 0xF;
    uint8_t type = static_cast<uint8_t>(TxType);
    int hears_self = receiver < 0 || type == 2 || type == 3;
    MatchSetup setup;
    setup.Senders = hears_self ? chosen : chosen & ~(1 << receiver);
    setup.FramesPerCycle = static_cast<uint32_t>(TxFrames);
    setup.Logs = SentLogs;
    setup.DevType = DevType;
    setup.DevIdx = DevIdx;
    latency_clocks(setup.Senders, receiver, setup.TxClock, &setup.RxClock);
    return setup;
}
