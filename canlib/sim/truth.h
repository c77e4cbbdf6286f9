// The simulated card's own account of what it did to every frame, for tests
// that hold the tool's verdict against the truth. Off unless a test turns it
// on before the card is opened; the card then keeps, per receiver and
// sender, which of the sender's frames entered the receiver's ring and how
// often, and hands the account over when it is closed.
//
// A sender's stream is the frames its transmit calls accepted, in order,
// numbered from 1 (a frame an injected bus error destroyed and that was sent
// again counts once). A receiver should get every frame of a sender on its
// bus (at the sender's timing, once started), and with the self-test types
// its own frames too. Of those:
//   lost          never entered the receiver's ring (drop, overrun, deaf, a
//                 full ring, still on its way at the close, the receiver
//                 gone, lost with the sender's bus-off)
//   duplicated    copies past the first
//   out of order  first entered after a later frame of the same sender
// The first of each is the lowest-numbered such frame.
//
// Exact as long as no unpaced sender has to wait for room in a full ring
// (another sender's frames may then pass its frame's record).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace canlib {

struct SimTruthFrame {
    uint64_t number = 0; // in the sender's stream, from 1; 0: none
    uint32_t id = 0;     // as the bus carried it
};

struct SimTruthPair {
    bool expected = false; // the receiver should hear the sender
    uint64_t frames = 0;   // frames of the sender's stream that should reach it
    uint64_t lost = 0;
    SimTruthFrame first_lost;
    uint64_t duplicated = 0;
    SimTruthFrame first_duplicated;
    uint64_t out_of_order = 0;
    SimTruthFrame first_out_of_order;
};

struct SimTruthReport {
    bool valid = false;          // a card kept its account and was closed
    int channels = 0;            // the card's
    uint64_t stream[4] = {};     // frames each channel's transmit calls accepted
    uint64_t unread[4] = {};     // frames still in a receive ring at the close
    SimTruthPair pair[4][4] = {}; // [receiver][sender]
};

// Tests: cards opened from now on keep their account (on) or not (off, the
// default). Clears the last account.
void sim_truth_record(bool on);
bool sim_truth_recording();
// The account of the card closed last.
SimTruthReport sim_truth_last();

// The card's side, called with the card locked.
class SimTruth {
  public:
    // A frame of sender accepted onto the wire, to reach the receivers in
    // to[] (and the sender itself when self_test); the receivers in missed
    // (bit r: receiver r) get nothing: a deaf one, one gone, all of them for
    // a frame lost with its sender's bus-off.
    void accepted(int sender, uint32_t id, const bool *to, bool self_test, unsigned missed);
    // A frame of sender reaches receiver's buffers (before the faults of
    // delivery): the next of that sender's frames on their way there.
    void arrive(int receiver, int sender);
    // The frame that arrived last is held back (reorder).
    void hold(int receiver);
    // A copy entered the ring: the held frame, or the frame that arrived last.
    void entered(int receiver, bool held);
    // The account, at the close, before the frames on their way are moved in.
    void close(int channels, const uint32_t *unread);

  private:
    struct Ref {
        int sender = -1;
        uint64_t number = 0; // from 1
    };
    struct Pair {
        bool expected = false;
        std::vector<uint8_t> should;  // by number - 1: 1 when the frame should reach
        std::vector<uint32_t> copies; // by number - 1
        std::vector<uint8_t> late;    // by number - 1: first entered after a later one
        uint64_t highest = 0;         // the highest number entered so far
        std::deque<uint64_t> on_way;  // numbers sent to the receiver, not yet arrived
    };
    std::vector<uint32_t> ids_[4]; // each sender's stream, by number - 1
    Pair pair_[4][4];
    Ref current_[4], held_[4];
};

} // namespace canlib
