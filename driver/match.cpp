// Matching: every frame a receiver verifies is matched to the frame it is, in
// the stream of one chosen sender (what that sender's transmit calls were
// given, in order: sent.cpp).
//
// CAN delivers one sender's frames in the order it sent them; frames of
// different senders interleave as arbitration has it. So a receiver expects
// from each sender s its frame Next[s], and a frame equal to the one expected
// from exactly one sender is that sender's: matched, and Next[s] moves on.
//
// Several senders may expect an equal frame at once (a frame of Length 1 has
// one of 512 contents, kind included). Such a frame waits, with the frames
// after it, while every way of giving them to senders that fits is followed
// (each way a vector of Next values; two ways that reach the same vector are
// one). The way that fits is always among them on a healthy card, so the
// wait ends as soon as one way is left, which the next frame or two decide:
//   senders 0 and 1 both expect A; 0 then B, 1 then C.
//   received A: from 0 or from 1: two ways, A waits.
//   received C: only "A from 1" has C next (from 1): settled, A and C are 1's.
// When no way fits the next frame, a fault happened: the first way is taken
// and the frame goes to the fault search below.
//
// A frame that no sender expects is looked for near each stream's Next:
//   among the frames skipped before: it came late, out of order;
//   ahead of Next: the frames between were skipped (lost, unless they come);
//   behind Next, among frames matched: a duplicate;
// found in several places (a short frame may be found in several streams),
// the place after which the next frame is one a stream expects wins (in the
// stream of the frame before, if it is among them, as frames come in runs of
// one sender), else the nearest (late, then duplicate, then ahead at equal distance); found
// nowhere, the test did not send it. At the end, whatever a receiver
// still misses of a sender it heard is lost.
//   sent 1 2 3 4 5; received 1 3 2 4 4 => 3 is ahead: 2 skipped; 2 came late,
//   out of order; the second 4 a duplicate; 5 never came: lost.
#include "cantest.h"

#include <cstring>

namespace {

// How far the fault search looks ahead of and behind a stream's Next, and
// how many skipped frames it looks through for a late one.
constexpr uint64_t MATCH_LOOK = 4096;
constexpr uint64_t MATCH_GAP_LOOK = 4096;
// How near a loss before a short frame is taken before any other story.
constexpr uint64_t MATCH_SHORT_AHEAD = 4;

enum MatchKind { FOUND_NONE, FOUND_LATE, FOUND_DUPLICATE, FOUND_AHEAD };

int expects(int sender, uint64_t index, const FrameKey &key) {
    FrameKey k;
    return sent_log_key(sender, index, &k) && k == key;
}

// Whether key is the frame a stream expects next, from the head's cached key.
int expects_next(SenderMatch *sm, int sender, const FrameKey &key) {
    if (!sm->HeadKnown || sm->HeadAt != sm->Next) {
        if (!sent_log_key(sender, sm->Next, &sm->HeadKey))
            return 0; // not sent yet
        sm->HeadAt = sm->Next;
        sm->HeadKnown = 1;
    }
    return sm->HeadKey == key;
}

void note_frame(FrameRef *ref, int sender, uint64_t index, int64_t at_ns) {
    if (ref->Known)
        return;
    ref->Index = index;
    ref->AtNs = at_ns;
    ref->Known = sent_log_key(sender, index, &ref->Key) ? 1 : 2;
}

void add_delay(DelayHistogram *h, int64_t ns) {
    if (ns < 0)
        ns = 0;
    if (h->Count == 0 || ns < h->MinNs)
        h->MinNs = ns;
    if (h->Count == 0 || ns > h->MaxNs)
        h->MaxNs = ns;
    ++h->Count;
    ++h->Buckets[delay_bucket(ns)];
}

// A frame of the sender's stream received: counted, and its delay from the
// start of the call that sent it.
void take(RxMatch *m, int sender, uint64_t index, int64_t at_ns) {
    SenderMatch *sm = &m->From[sender];
    m->LastSender = sender;
    ++sm->Matched;
    if (index < sm->CycleBegin || index >= sm->CycleEnd) {
        uint64_t per_cycle = static_cast<uint32_t>(TxFrames);
        if (per_cycle == 0)
            return;
        uint64_t cycle = index / per_cycle;
        sm->CycleBegin = cycle * per_cycle;
        sm->CycleEnd = sm->CycleBegin + per_cycle;
        sm->CycleCallNs = sent_log_cycle_ns(sender, cycle);
    }
    if (sm->CycleCallNs != 0)
        add_delay(&sm->Delay, at_ns - sm->CycleCallNs);
}

void count_fault(RxFindings *found, int64_t now, uint64_t n) {
    rx_series_add_faults(&found->Series, now, n);
}

// The oldest gap no longer fits: its frames count as lost for good.
void retire_oldest_gap(SenderMatch *sm, int sender, int64_t now) {
    FrameGap g = sm->Gaps[0];
    sm->LostForGood += g.End - g.Begin;
    note_frame(&sm->FirstLost, sender, g.Begin, now);
    memmove(&sm->Gaps[0], &sm->Gaps[1], sizeof(FrameGap) * (sm->GapCount - 1));
    --sm->GapCount;
}

void add_gap(SenderMatch *sm, int sender, uint64_t begin, uint64_t end, int64_t now) {
    if (sm->GapCount > 0 && sm->Gaps[sm->GapCount - 1].End == begin) {
        sm->Gaps[sm->GapCount - 1].End = end;
        return;
    }
    if (sm->GapCount == MATCH_GAPS)
        retire_oldest_gap(sm, sender, now);
    sm->Gaps[sm->GapCount++] = {begin, end};
}

int in_gap(const SenderMatch *sm, uint64_t index) {
    for (int32_t g = 0; g < sm->GapCount; ++g)
        if (index >= sm->Gaps[g].Begin && index < sm->Gaps[g].End)
            return 1;
    return 0;
}

// A skipped frame came after all: it leaves its gap.
void close_gap_at(SenderMatch *sm, int sender, uint64_t index, int64_t now) {
    for (int32_t g = 0; g < sm->GapCount; ++g) {
        FrameGap &gap = sm->Gaps[g];
        if (index < gap.Begin || index >= gap.End)
            continue;
        if (gap.Begin == index) {
            ++gap.Begin;
        } else if (gap.End == index + 1) {
            --gap.End;
        } else {
            if (sm->GapCount == MATCH_GAPS) {
                retire_oldest_gap(sm, sender, now);
                --g;
            }
            memmove(&sm->Gaps[g + 2], &sm->Gaps[g + 1], sizeof(FrameGap) * (sm->GapCount - g - 1));
            sm->Gaps[g + 1] = {index + 1, sm->Gaps[g].End};
            sm->Gaps[g].End = index;
            ++sm->GapCount;
            return;
        }
        if (sm->Gaps[g].Begin == sm->Gaps[g].End) {
            memmove(&sm->Gaps[g], &sm->Gaps[g + 1], sizeof(FrameGap) * (sm->GapCount - g - 1));
            --sm->GapCount;
        }
        return;
    }
}

// The nearest late, duplicate and ahead places of key in one sender's
// stream, within the search's reach, added to the explanations.
void search_stream(RxMatch *m, int sender, const FrameKey &key, uint64_t reach) {
    const SenderMatch *sm = &m->From[sender];
    MatchExplanation found[3];
    int n = 0;
    uint64_t budget = MATCH_GAP_LOOK;
    int late = 0;
    for (int32_t g = sm->GapCount - 1; g >= 0 && budget > 0 && !late; --g)
        for (uint64_t i = sm->Gaps[g].End; i > sm->Gaps[g].Begin && budget > 0; --budget) {
            --i;
            if (expects(sender, i, key)) {
                found[n++] = {FOUND_LATE, sender, i, sm->Next - i};
                late = 1;
                break;
            }
        }
    uint64_t published = SentLogs[sender].Published.load(std::memory_order_acquire);
    int dup = 0, ahead = 0;
    for (uint64_t d = 1; d <= reach && !(dup && ahead); ++d) {
        if (!dup && d <= sm->Next && expects(sender, sm->Next - d, key) &&
            !in_gap(sm, sm->Next - d)) {
            found[n++] = {FOUND_DUPLICATE, sender, sm->Next - d, d};
            dup = 1;
        }
        uint64_t i = sm->Next + d;
        if (!ahead && i < published && expects(sender, i, key)) {
            found[n++] = {FOUND_AHEAD, sender, i, d};
            ahead = 1;
        }
        if (d >= sm->Next && i >= published)
            break;
    }
    // Into the list, nearest first (late, duplicate, ahead at equal distance).
    // A short frame (Length 1 or 2: at most 2^17 contents) turns up by chance
    // among a few thousand frames; a few frames lost just before it are the
    // likelier story than a late or repeated frame far away, so for it a
    // near loss comes first.
    bool short_frame = ((key.Head >> 40) & 0xFF) <= 2;
    auto rank = [short_frame](const MatchExplanation &e) {
        return short_frame && e.Kind == FOUND_AHEAD && e.Distance <= MATCH_SHORT_AHEAD ? 0 : 1;
    };
    auto before = [&rank](const MatchExplanation &a, const MatchExplanation &b) {
        if (rank(a) != rank(b))
            return rank(a) < rank(b);
        if (a.Distance != b.Distance)
            return a.Distance < b.Distance;
        return a.Kind < b.Kind;
    };
    for (int k = 0; k < n && m->ExplanationCount < MATCH_EXPLANATIONS; ++k) {
        int32_t at = m->ExplanationCount++;
        while (at > 0 && before(found[k], m->Explanations[at - 1])) {
            m->Explanations[at] = m->Explanations[at - 1];
            --at;
        }
        m->Explanations[at] = found[k];
    }
}

// The frame stands for what the explanation says of it.
void explain(RxFindings *found, const MatchExplanation *e, int64_t at_ns, int64_t now) {
    SenderMatch *sm = &found->Match.From[e->Sender];
    switch (e->Kind) {
    case FOUND_LATE:
        close_gap_at(sm, e->Sender, e->Index, now);
        ++sm->OutOfOrder;
        note_frame(&sm->FirstOutOfOrder, e->Sender, e->Index, now);
        take(&found->Match, e->Sender, e->Index, at_ns);
        count_fault(found, now, 1);
        break;
    case FOUND_DUPLICATE:
        ++sm->Duplicated;
        note_frame(&sm->FirstDuplicated, e->Sender, e->Index, now);
        count_fault(found, now, 1);
        break;
    default: // FOUND_AHEAD
        add_gap(sm, e->Sender, sm->Next, e->Index, now);
        count_fault(found, now, e->Index - sm->Next);
        sm->Next = e->Index + 1;
        take(&found->Match, e->Sender, e->Index, at_ns);
        break;
    }
}

// A frame that no stream expected next: found nowhere, the test did not
// send it; found in one place, that is what happened; in several, it waits
// for the frame after it.
void match_fault(RxFindings *found, const FrameKey &key, int64_t at_ns, int64_t now) {
    RxMatch *m = &found->Match;
    m->ExplanationCount = 0;
    for (int s = 0; s < 4; ++s)
        if (ChMask & (1 << s))
            search_stream(m, s, key, MATCH_LOOK);
    if (m->ExplanationCount == 0) {
        if (m->Foreign++ == 0)
            m->FirstForeignNs = now;
        count_fault(found, now, 1);
        return;
    }
    if (m->ExplanationCount == 1) {
        explain(found, &m->Explanations[0], at_ns, now);
        return;
    }
    m->Unexplained = 1;
    m->UnexplainedKey = key;
    m->UnexplainedAtNs = at_ns;
    m->UnexplainedNowNs = now;
}

// Chooses the explanation of the waiting frame after which the next frame
// (next, null at the end) is one some stream expects; the nearest when none
// or no next frame tells.
void settle_unexplained(RxFindings *found, const FrameKey *next) {
    RxMatch *m = &found->Match;
    const MatchExplanation *chosen = &m->Explanations[0];
    const MatchExplanation *fitting = nullptr;
    for (int32_t k = 0; next != nullptr && k < m->ExplanationCount; ++k) {
        const MatchExplanation *e = &m->Explanations[k];
        int fits = 0;
        for (int s = 0; s < 4 && !fits; ++s) {
            if (!(ChMask & (1 << s)))
                continue;
            uint64_t at = m->From[s].Next;
            if (s == e->Sender && e->Kind == FOUND_AHEAD)
                at = e->Index + 1;
            fits = expects(s, at, *next);
        }
        if (!fits)
            continue;
        if (fitting == nullptr)
            fitting = e;
        // Frames come in runs of one sender (its batch): the stream of the
        // frame before wins among those that fit.
        if (e->Sender == m->LastSender) {
            fitting = e;
            break;
        }
    }
    if (fitting != nullptr)
        chosen = fitting;
    m->Unexplained = 0;
    explain(found, chosen, m->UnexplainedAtNs, m->UnexplainedNowNs);
}

// Gives the pending frames to the senders a way chose, in order.
void settle(RxMatch *m, const MatchHypothesis *h) {
    for (int32_t p = 0; p < m->PendingCount; ++p) {
        int s = h->From[p];
        SenderMatch *sm = &m->From[s];
        take(m, s, sm->Next, m->PendingAtNs[p]);
        ++sm->Next;
    }
    m->PendingCount = 0;
    m->HypothesisCount = 0;
}

int same_next(const MatchHypothesis &a, const MatchHypothesis &b) {
    return memcmp(a.Next, b.Next, sizeof a.Next) == 0;
}

// The ways that fit one more frame, each way followed by every sender that
// expects it. Returns how many there are (none: no way fits).
int32_t extend_ways(const MatchHypothesis *from, int32_t count, const FrameKey &key, int32_t at,
                    MatchHypothesis *to) {
    int32_t n = 0;
    for (int32_t h = 0; h < count; ++h)
        for (int s = 0; s < 4; ++s) {
            if (!(ChMask & (1 << s)) || !expects(s, from[h].Next[s], key))
                continue;
            MatchHypothesis way = from[h];
            ++way.Next[s];
            way.From[at] = static_cast<uint8_t>(s);
            int32_t k = 0;
            while (k < n && !same_next(to[k], way))
                ++k;
            if (k == n && n < MATCH_HYPOTHESES)
                to[n++] = way;
        }
    return n;
}

} // namespace

// Exact to the us below 64 us; above, 32 buckets an octave.
uint32_t delay_bucket(int64_t ns) {
    uint64_t us = static_cast<uint64_t>(ns < 0 ? 0 : ns) / 1000;
    if (us < 64)
        return static_cast<uint32_t>(us);
    int octave = 63 - __builtin_clzll(us); // 6 and up
    uint32_t sub = static_cast<uint32_t>((us >> (octave - 5)) & 31);
    uint32_t b = 64 + static_cast<uint32_t>(octave - 6) * 32 + sub;
    return b < DELAY_BUCKETS ? b : DELAY_BUCKETS - 1;
}

int64_t delay_bucket_ns(uint32_t bucket) {
    if (bucket < 64)
        return static_cast<int64_t>(bucket) * 1000 + 500;
    uint32_t octave = (bucket - 64) / 32 + 6;
    uint64_t sub = (bucket - 64) % 32;
    uint64_t low = (uint64_t{32} + sub) << (octave - 5);
    uint64_t width = uint64_t{1} << (octave - 5);
    return static_cast<int64_t>((low * 2 + width) * 500);
}

int64_t delay_quantile(const DelayHistogram *h, double q) {
    if (h->Count == 0)
        return 0;
    uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(h->Count - 1));
    uint64_t seen = 0;
    for (uint32_t b = 0; b < DELAY_BUCKETS; ++b) {
        seen += h->Buckets[b];
        if (seen > rank) {
            int64_t v = delay_bucket_ns(b);
            return v < h->MinNs ? h->MinNs : v > h->MaxNs ? h->MaxNs : v;
        }
    }
    return h->MaxNs;
}

void match_frame(RxFindings *found, const CanFrame *frame, int64_t at_ns, int64_t now) {
    match_key(found, frame_key(frame), at_ns, now);
}

void match_key(RxFindings *found, const FrameKey &key, int64_t at_ns, int64_t now) {
    RxMatch *m = &found->Match;
    if (m->Unexplained)
        settle_unexplained(found, &key);
    if (m->PendingCount == 0) {
        int first = -1, count = 0;
        for (int s = 0; s < 4; ++s)
            if ((ChMask & (1 << s)) && expects_next(&m->From[s], s, key)) {
                if (count++ == 0)
                    first = s;
            }
        if (count == 1) {
            SenderMatch *sm = &m->From[first];
            take(m, first, sm->Next, at_ns);
            ++sm->Next;
            return;
        }
        if (count == 0) {
            match_fault(found, key, at_ns, now);
            return;
        }
        // Expected by several: wait for the frames after it to tell.
        MatchHypothesis now_way;
        for (int s = 0; s < 4; ++s)
            now_way.Next[s] = m->From[s].Next;
        m->PendingKey[0] = key;
        m->PendingAtNs[0] = at_ns;
        m->HypothesisCount = extend_ways(&now_way, 1, key, 0, m->Hypotheses);
        m->PendingCount = 1;
        return;
    }
    MatchHypothesis ways[MATCH_HYPOTHESES];
    int32_t n = extend_ways(m->Hypotheses, m->HypothesisCount, key, m->PendingCount, ways);
    if (n == 0) {
        // No way fits: a fault. Settle the frames before it, then search.
        settle(m, &m->Hypotheses[0]);
        match_key(found, key, at_ns, now);
        return;
    }
    m->PendingKey[m->PendingCount] = key;
    m->PendingAtNs[m->PendingCount] = at_ns;
    ++m->PendingCount;
    memcpy(m->Hypotheses, ways, sizeof(MatchHypothesis) * n);
    m->HypothesisCount = n;
    if (n == 1 || m->PendingCount == MATCH_PENDING)
        settle(m, &m->Hypotheses[0]);
}

// Frames still pending at the end: the way that leaves the fewest frames
// missing is the one that fits a healthy run, where every frame came.
void match_finish(RxFindings *found) {
    RxMatch *m = &found->Match;
    if (m->Unexplained)
        settle_unexplained(found, nullptr);
    if (m->PendingCount != 0) {
        int32_t best = 0;
        uint64_t most = 0;
        for (int32_t h = 0; h < m->HypothesisCount; ++h) {
            uint64_t sum = 0;
            for (int s = 0; s < 4; ++s)
                sum += m->Hypotheses[h].Next[s];
            if (sum > most) {
                most = sum;
                best = h;
            }
        }
        settle(m, &m->Hypotheses[best]);
    }
    // The first frame each stream still misses, noted while the record of
    // what was sent holds it (the report is written after it is gone).
    int64_t now = monotonic_ns();
    for (int s = 0; s < 4; ++s) {
        SenderMatch *sm = &m->From[s];
        if (!(ChMask & (1 << s)) || sm->Matched == 0 || sm->FirstLost.Known)
            continue;
        if (sm->GapCount > 0)
            note_frame(&sm->FirstLost, s, sm->Gaps[0].Begin, now);
        else if (SentLogs[s].Published.load(std::memory_order_acquire) > sm->Next)
            note_frame(&sm->FirstLost, s, sm->Next, now);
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

FrameRef match_first_lost(int sender, const SenderMatch *sm, uint64_t sent) {
    FrameRef ref = sm->FirstLost;
    if (ref.Known)
        return ref;
    if (sm->GapCount > 0)
        note_frame(&ref, sender, sm->Gaps[0].Begin, 0);
    else if (sent > sm->Next)
        note_frame(&ref, sender, sm->Next, 0);
    return ref;
}
