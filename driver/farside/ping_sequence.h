// The far side's streams followed by their one-byte counter (ping_sequence.cpp):
// where each frame falls in the host's stream of frames, which were missed,
// repeated or came late.
#pragma once

#include "can_types.h"

#include <cstdint>

// A frame offered to a stream, its place in it still to be found.
struct SeqFrame {
    CanFdFrame Frame; // as it came
    int64_t AtNs;     // its receive time
    uint64_t Limit;   // frames of the stream sent when it came (UINT64_MAX: not known)
    uint64_t Index;   // where it was placed; SEQ_NOWHERE: no frame the stream had
    uint8_t Low;      // the counter its bytes carry
    uint8_t Told;     // 1: Low says where it falls; 0: it takes the place due
    uint8_t Unsure;   // 1: one byte, which cannot show itself wrong
    uint8_t ByPlace;  // placed where a frame was due, not where its bytes say
    uint8_t Named;    // a frame that does not tell: how many counters its bytes name
    uint8_t Names[8]; // those counters (each byte's), which its place is among
};
constexpr uint64_t SEQ_NOWHERE = UINT64_MAX;

// A stream of frames followed by their one-byte counter (the host's pings,
// or their echoes): where each falls in the host's stream (its index, from
// the counter and the frames before it), which were missed, repeated or came
// late. A frame is placed at the index due next, or the nearest ahead or
// behind that its counter gives, never at a frame not yet sent (Limit);
// where both could be, the frame after it tells (a run lost ahead continues
// from the one ahead, a repeat or a late frame is followed by the one due).
// With the frames sent known, a run of up to 254 lost is so never read as a
// step back (255 reads as the last one repeated); without, a run lost is
// taken only while it is the nearer story (below 128), as a run repeated
// from further back reads the same. A frame not seen is counted lost once
// the stream is 256 frames past it (a late one can still come until then) or
// at the end. One receiver alone writes it (and the main thread once it
// ended).
struct PingSequence {
    uint8_t Started;         // a frame placed: Base and Next hold
    uint8_t Finished;        // ended: the counts are final
    uint8_t Held;            // frames of Pending that wait for the frames after them
    uint8_t Seen[256];       // index i's frame came, for i in [Next - 256, Next)
    uint64_t Base;           // the first index the stream holds
    uint64_t Next;           // the index after the highest placed
    uint64_t Lost, Duplicated, OutOfOrder;
    uint64_t FirstLost, FirstDuplicated, FirstOutOfOrder; // their indices
    SeqFrame Pending[2];
};
// Where a frame of counter low falls, from the frames before it (the
// nearest index ahead or behind).
uint64_t ping_sequence_index(const PingSequence *s, uint8_t low);
// Places the frame of index i.
void ping_sequence_place(PingSequence *s, uint64_t i);
// Offers f: the frames whose place is now known (those held before it, f
// itself) are placed and copied to out, in the order they came, their Index
// set; returns how many (0 to 3). One not placed (SEQ_NOWHERE) is not in the
// stream's counts.
uint32_t ping_sequence_offer(PingSequence *s, const SeqFrame &f, SeqFrame out[3]);
// At the end: the frames still held, placed (0 to 2 in out).
uint32_t ping_sequence_flush(PingSequence *s, SeqFrame out[2]);
// Ends the stream at end (the index after the last frame it has, or 0 for
// the highest placed): every frame not seen is lost. Once only; later calls
// change nothing. A frame still held is to be flushed first.
void ping_sequence_finish(PingSequence *s, uint64_t end);
