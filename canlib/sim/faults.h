// The simulated card's injected faults (CANTEST_SIM_FAULTS; the model block
// in sim/card.cpp says what each does): one record per channel with its "one
// in N" counters, the decisions they make, the frame a reorder holds back
// and the faults' statistics. The channel's ring (sim/buffers.cpp) and the
// bus (sim/bus.cpp) ask it whether a fault is due and tell it what the fault
// did; it never touches a ring or a bus. Under the card's lock, as the
// channel it belongs to.
#pragma once

#include "account.h"
#include "can_types.h"

#include <cstddef>
#include <cstdint>

namespace canlib {

struct SimSettings;

// "1 in N" counter; N 0 never fires.
struct SimEvery {
    uint32_t every = 0;
    uint64_t seen = 0;
    bool fire() { return every != 0 && ++seen % every == 0; }
};

// What a corruption flipped (corrupt_frame).
enum class SimCorruption : uint8_t { data_bit, no_data, other };

// What becomes of a frame that reaches a receiver (SimFaults::arrival).
enum class SimArrival : uint8_t {
    stored,  // into the ring (where corrupt and dup may still act)
    lost,    // drop: gone without a trace
    overrun, // lost in the receiving controller
    held,    // reorder: held back until its sender's next frame
};

struct SimFaults {
    // Set from the card's settings at its open; they count from there.
    void set(const SimSettings &settings);

    // The decisions, each counting its fault when it fires.
    // txshort: the transmit call accepts one frame fewer.
    bool short_transmit() {
        if (!txshort.fire())
            return false;
        ++short_calls;
        return true;
    }
    // rxfail: the receive call fails.
    bool failed_receive() {
        if (!rxfail.fire())
            return false;
        ++failed_calls;
        return true;
    }
    // buserr: the frame is destroyed on the wire by an error frame of class
    // cls, the classes in turn.
    bool bus_error(ErrClass &cls) {
        if (!buserr.fire())
            return false;
        static const ErrClass kinds[] = {ERR_STUFF, ERR_FORM, ERR_BIT, ERR_CRC};
        cls = kinds[bus_errors_made++ % 4];
        return true;
    }
    // Bits and their time are counted for bus errors' lost time.
    bool bus_errors() const { return buserr.every != 0; }
    // drop, overrun, then reorder, for a frame of sender reaching the
    // receiver: releasing, a held frame goes right after this one; last, its
    // sender's last frame to it in the call. A reorder holds a copy of frame.
    SimArrival arrival(int sender, const CanFdFrame &frame, bool releasing, bool last) {
        if (drop.fire()) {
            ++drops;
            ++from[sender].lost;
            return SimArrival::lost;
        }
        if (overrun.fire())
            return SimArrival::overrun;
        if (reorder.fire() && !releasing && !last) {
            holding = true;
            held_sender = sender;
            held = frame;
            return SimArrival::held;
        }
        return SimArrival::stored;
    }
    // dup: the frame stored goes into the ring twice; duplicated then tells
    // whether either copy was corrupted.
    bool duplicate() { return dup.fire(); }
    void duplicated(int sender, bool corrupted) {
        ++dups;
        ++from[sender].duplicated;
        from[sender].dup_corrupted += corrupted;
    }
    // The held frame went after its sender's next one (stored: that one
    // entered the ring; corrupted: copies of either corrupted).
    void swapped(int sender, bool stored, uint32_t corrupted) {
        reorders += stored;
        if (stored) {
            ++from[sender].swapped;
            from[sender].swap_corrupted += corrupted != 0;
        }
    }
    // corrupt: whether the card corrupts at all (and keeps which slots it
    // corrupted), whether the next frame into the ring is one, and the copy
    // of sender's frame corrupted.
    bool corrupting() const { return corrupt.every != 0; }
    bool corrupt_next() { return corrupt.fire(); }
    void corrupt_copy(int sender, CanFdFrame &frame) {
        ++from[sender].corrupted;
        SimCorruption made = corrupt_frame(frame);
        from[sender].corrupt_data += made == SimCorruption::data_bit;
        from[sender].corrupt_empty += made == SimCorruption::no_data;
    }
    // A receive call handed over corrupted frames, by sender (from[s]).
    void taken(uint32_t corrupted, const uint32_t (&by_sender)[4]) {
        corrupt_taken += corrupted;
        for (int s = 0; s < 4; ++s)
            from[s].corrupt_taken += by_sender[s];
    }

    // A frame held back by a reorder fault until its sender's next frame to
    // this receiver has arrived.
    bool holding = false;
    int held_sender = 0;
    CanFdFrame held{};

    // Faults made, for the statistics.
    uint32_t corruptions = 0;   // corruptions made, for choosing the next bit
    uint64_t corrupt_taken = 0; // corrupted frames handed to a receive call
    uint64_t drops = 0, short_calls = 0, failed_calls = 0, dups = 0;
    uint64_t reorders = 0; // frames delivered after their sender's next one
    // The same faults by the sender of the frame they hit, for a receiver
    // that hears two streams (a host hearing its own pings and the far
    // side's echoes); printed with a far side only.
    struct FromSender {
        uint64_t arrived = 0;
        uint64_t lost = 0;           // drop
        uint64_t duplicated = 0;     // dup
        uint64_t dup_corrupted = 0;  // of them, with one copy or both corrupted
        uint64_t swapped = 0;        // reorder that let the sender's next frame pass
        uint64_t swap_corrupted = 0; // of them, with a copy of either frame corrupted
        uint64_t corrupted = 0;      // copies corrupted
        uint64_t corrupt_taken = 0;  // of them, handed to a receive call
        uint64_t corrupt_data = 0;   // of them, a data bit flipped
        uint64_t corrupt_empty = 0;  // of them, a Length bit flipped to 0
    } from[4];

  private:
    SimCorruption corrupt_frame(CanFdFrame &frame);

    SimEvery corrupt, drop, txshort, rxfail, dup, buserr, overrun, reorder;
    uint32_t bus_errors_made = 0; // for choosing the next error's class
};

// The faults of a bus's channels, summed for its statistics line.
struct SimFaultSums {
    uint64_t corrupted = 0, corrupt_taken = 0, lost = 0, shorts = 0, fails = 0, dups = 0,
             reorders = 0;
    void add(const SimFaults &f) {
        corrupted += f.corruptions;
        corrupt_taken += f.corrupt_taken;
        lost += f.drops;
        shorts += f.short_calls;
        fails += f.failed_calls;
        dups += f.dups;
        reorders += f.reorders;
    }
};

// The bus line's account of its faults ("; injected: ..."), "" when none is
// set: destroyed by bus errors, overruns in its controllers, deaf the deaf
// channel on it (-1: none).
void sim_faults_text(char *out, size_t size, const SimSettings &settings, const SimFaultSums &sum,
                     uint64_t destroyed, uint64_t overruns, int deaf);

// A receiver's line for the frames of one sender (sender_stats).
void sim_sender_line(int32_t dev_type, int32_t dev_idx, int receiver, int sender,
                     const SimFaults::FromSender &a);

} // namespace canlib
