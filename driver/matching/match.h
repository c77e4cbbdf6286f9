// Matching (match.cpp): every frame a receiver verifies is matched to the
// frame it is, in the stream of one sender it can hear, and the faults are
// counted: frames lost, duplicated, out of order, foreign; with the delay of
// each frame from its transmit call.
#pragma once

#include "can_types.h"
#include "latency.h"
#include "sent.h"
#include "series.h"

#include <cstdint>

// A frame of a sender's stream, for the report: its index there (from 0) and
// what it was.
struct FrameRef {
    int32_t Known;  // 0: none; 1: Index and Key; 2: Index only (key gone)
    uint64_t Index; // in the sender's stream, from 0 (printed from 1)
    FrameKey Key;
    int64_t AtNs; // when the receiver found it out
};

// Frames of one sender skipped over, [Begin, End): lost unless they come later.
struct FrameGap {
    uint64_t Begin, End;
};
constexpr int32_t MATCH_GAPS = 128;
// What a receiver found of one sender's stream.
struct SenderMatch {
    uint64_t Next;        // index of the frame expected next
    uint64_t Matched;     // distinct frames received, in order or not
    uint64_t Duplicated;  // frames received again
    uint64_t OutOfOrder;  // frames received after a later frame of the sender
    uint64_t LostForGood; // skipped frames no longer kept as gaps
    int32_t GapCount;
    FrameGap Gaps[MATCH_GAPS]; // in stream order
    FrameRef FirstLost;        // the first frame missed for good, or still missed at the end
    FrameRef FirstDuplicated, FirstOutOfOrder; // the earliest in the stream of each
    DelayHistogram Delay;
    // The cycle of the frames from CycleBegin to CycleEnd (indices), and when
    // its transmit call began: looked up once a batch, not once a frame.
    // Cycle: their cycle's number, once CycleEnd is not 0.
    uint64_t CycleBegin, CycleEnd, Cycle;
    int64_t CycleCallNs;
    // The key of frame HeadAt, the one expected next when HeadAt == Next:
    // read from the record once, not once for every frame received.
    int32_t HeadKnown;
    uint64_t HeadAt;
    FrameKey HeadKey;
    StampLatency Stamped; // read where MatchSetup.TxClock[sender] says there are stamps
};
// When frames do not fit one story at once (a short frame that several
// senders expect next, a frame lost, repeated or swapped), the receiver
// follows every way of explaining the frames since, each a chain of steps
// (match.cpp), until one way is left or the frames run out of room.
constexpr int32_t MATCH_PENDING = 128; // frames a search may hold
constexpr int32_t MATCH_WAYS = 64;     // ways followed at once
constexpr int32_t MATCH_STEPS = 8192;  // steps of all the ways together
struct MatchStep {
    uint64_t Index; // the frame of the sender's stream it says this frame is
    int32_t Parent; // the step before it in its way, -1: the first
    uint8_t Kind;   // take, late, duplicate, ahead, foreign (match.cpp)
    uint8_t Sender;
};
struct MatchWay {
    uint64_t Next[4]; // each sender's next index if the way holds
    uint64_t Cost;    // faults it takes: frames skipped, repeated, foreign
    uint64_t Shown;   // the steps that were faults, a burst of frames skipped as one
    int32_t Tail;     // its last step, -1: none
};
constexpr int32_t MATCH_OPTIONS = 4 * 3 + 1; // what one frame can be in one way, at most
// A search's working room, kept with the receiver's record (a receiver's
// stack is small, and it allocates nothing while it runs); only a search
// touches it.
struct MatchScratch {
    MatchWay Grown[MATCH_WAYS * MATCH_OPTIONS]; // the ways grown by one frame
    MatchStep GrownStep[MATCH_WAYS * MATCH_OPTIONS];
    int32_t Moved[MATCH_STEPS]; // where each step went when the room was cleared
    MatchStep Room[MATCH_STEPS];
};
// What one receiver's matching needs of the run, taken once when the receiver
// starts (match_setup_of_run, below), so the matching of every frame reads its own
// record and nothing process-wide. Written before the receiver's thread
// exists; read only by that thread.
struct MatchSetup {
    int32_t Senders;         // bit s: the receiver can get channel s's frames (s = 0..3)
    uint32_t FramesPerCycle; // frames of one sender's transmit call: TxFrames
    const SentLog *Logs;     // what each channel sent, by channel (SentLogs); nullptr:
                             // not set up: match_key and match_finish take
                             // match_setup_of_run(-1) then
    // The card, and the clocks of each sender's transmit stamps and of the
    // receiver's own receive stamps (CAN_CLOCK_..., vci_stamps.h; 0: none,
    // no stamps read), as the library told when the receiver started.
    int32_t DevType, DevIdx;
    int32_t TxClock[4];
    int32_t RxClock;
};


// The matching's setup for the receiver of channel `receiver`, from the test
// parameters: it hears every other chosen channel, and its own too with the
// self-test types (TxType 2 and 3), whose frames come back to their sender; a
// receiver of -1 hears every chosen channel. Frames a cycle: TxFrames; what
// was sent: SentLogs.
MatchSetup match_setup_of_run(int receiver);

struct RxMatch {
    MatchSetup Setup; // the receiver's, set before its first frame
    SenderMatch From[4];
    int32_t LastSender;     // the sender of the frame matched last
    uint64_t Foreign;       // frames that match no sender's stream
    int64_t FirstForeignNs; // when the first came, 0: none
    int32_t PendingCount;   // frames the ways explain, not yet counted
    int64_t PendingAtNs[MATCH_PENDING];
    int64_t PendingNowNs[MATCH_PENDING];
    int32_t WayCount;
    MatchWay Ways[MATCH_WAYS];
    int32_t StepCount;
    MatchStep Steps[MATCH_STEPS];
    MatchScratch Scratch;
};
// The frames a receiver still misses of a sender that sent `sent`.
uint64_t match_lost(const SenderMatch *s, uint64_t sent);

// What a receiver found beside its counts, for the report. Written by the
// receiver only; read by the main thread after it has taken the receiver's
// DoneSem unit, like its Count and Error (RxContext, receiver.h).
struct RxFindings {
    uint64_t Received;     // frames the receive calls handed over, bad batch included
    int64_t FirstFrameNs;  // CLOCK_MONOTONIC ns of its first frames, 0: none
    int32_t FailedResult;  // what a failed receive call returned (-1, or above RX_BATCH)
    int64_t FailedNs;      // when it failed, 0: no failed reception
    CanFdFrame BadFrame;   // the first record that broke the rule, as the one record: a
                           // classic run's CanFrame of Kind classic (frame_kinds.h)
    int32_t BadCheck;      // the check of its Kind's rule it failed (frame_kind_of), 0: none
    int64_t BadNs;         // when its batch arrived
    RxSeries Series;       // frames per slot of time during the traffic
    RxMatch Match;         // every frame matched to the frame it is
    uint64_t Kinds[3];     // frames verified by kind: RX_KIND_CLASSIC, _FD (no BRS), _FD_BRS
    uint64_t Bits;         // their lengths on the wire added up, dynamic stuff bits aside
};
enum RxKind { RX_KIND_CLASSIC = 0, RX_KIND_FD, RX_KIND_FD_BRS };

// The first frame missed, of a sender's stream; its key from log, the record
// of what that sender sent, while it holds it.
FrameRef match_first_lost(const SentLog *log, const SenderMatch *s, uint64_t sent);

// Matches one verified frame to the frame it is: received at at_ns (its own
// receive time where the library gives one), taken by the receiver at now_ns.
// The faults found go into the findings' series, the matching into its Match.
void match_frame(RxFindings *found, const CanFrame *frame, int64_t at_ns, int64_t now_ns);
// The same for a frame given by its key.
void match_key(RxFindings *found, const FrameKey &key, int64_t at_ns, int64_t now_ns);
// Settles frames still pending at the receiver's end.
void match_finish(RxFindings *found);
