// The simulated card's channel buffers: frames on their way to a receiver,
// the faults of delivery where they act (drop, overrun, reorder, dup,
// corrupt: sim/faults.h decides), the receive ring and the receive call that
// hands its frames over in bursts. The model block is in sim/card.cpp.
#include "sim/card.h"

#include <sys/prctl.h>

#include "can_length.h"

#include <cstring>

namespace canlib {

// A frame of the bus reaching a receiver (paced: when its last bit has left
// the wire; unpaced: at once), with the faults of delivery injected: drop,
// overrun, reorder, then on storing corrupt and dup. Called with the card
// locked.
void SimCard::arrive(int channel, const CanFdFrame &frame, int64_t due_ns, int sender, bool last,
                     std::unique_lock<SimLock> &guard) {
    SimChannel &ch = ch_[channel];
    SimFaults &fx = ch.faults;
    if (truth_)
        truth_->arrive(channel, sender);
    ++fx.from[sender].arrived;
    if (fx.holding && fx.held_sender != sender) {
        // Another sender's frame first (an unpaced sender that waited for
        // room let it in): the held one goes now, swapped with nothing.
        fx.holding = false;
        store(channel, fx.held, due_ns, fx.held_sender, guard);
    }
    // A held frame goes right after this one, its sender's next.
    bool releasing = fx.holding;
    bool stored = false;
    uint32_t corrupted = 0; // copies of this frame corrupted
    // A frame held is the sender's next to this receiver, which is the next
    // to arrive here: a transmit call's frames to one receiver follow each
    // other with no other sender's between them.
    switch (fx.arrival(sender, frame, releasing, last)) {
    case SimArrival::lost:
        break;
    case SimArrival::overrun:
        ch.ctrl.overrun();
        ++ch.overrun_untold;
        break;
    case SimArrival::held:
        if (truth_)
            truth_->hold(channel);
        return;
    case SimArrival::stored:
        corrupted = store(channel, frame, due_ns, sender, guard);
        stored = true;
        break;
    }
    if (releasing && fx.holding) {
        fx.holding = false;
        corrupted += store(channel, fx.held, due_ns, sender, guard);
        fx.swapped(sender, stored, corrupted);
    }
}

// Puts a frame of sender that reached a receiver into its ring, twice on a
// dup fault; the copies corrupted.
uint32_t SimCard::store(int channel, const CanFdFrame &frame, int64_t due_ns, int sender,
                        std::unique_lock<SimLock> &guard) {
    SimChannel &ch = ch_[channel];
    bool first = false, second = false;
    if (!deliver_once(channel, frame, due_ns, sender, first, guard))
        return 0;
    if (ch.faults.duplicate()) {
        deliver_once(channel, frame, due_ns, sender, second, guard);
        ch.faults.duplicated(sender, first || second);
    }
    return static_cast<uint32_t>(first) + static_cast<uint32_t>(second);
}

// Paced: the frames that have arrived by now move from the way into the
// receive ring. Called with the card locked; it is not let go.
void SimCard::pump(int channel, int64_t now, std::unique_lock<SimLock> &guard) {
    SimChannel &ch = ch_[channel];
    SimBus &bus = bus_[settings_.bus[channel]];
    while (!ch.in_flight.empty() && ch.in_flight.front().due <= now) {
        SimInFlight r = ch.in_flight.front();
        ch.in_flight.pop_front();
        // The bus's queue grows only in a transmit call, which cannot run
        // while this one holds the lock (a paced arrive never lets it go): the
        // frame stays where it is until the receiver has taken it.
        SimWireFrame &w = bus.wire.at(r.seq - bus.wire_base);
        arrive(channel, w.frame, r.due, r.sender, r.last, guard);
        ch.far_side_done = r.last && r.sender == settings_.peer_channel;
        --w.receivers;
        while (!bus.wire.empty() && bus.wire.front().receivers == 0) {
            bus.wire.pop_front();
            ++bus.wire_base;
        }
    }
}

// Puts one frame into a receiver's ring; false when it was dropped on a full
// buffer. Called with the card locked; an unpaced sender may wait here for
// room.
bool SimCard::deliver_once(int channel, const CanFdFrame &frame, int64_t due_ns, int sender,
                           bool &corrupted, std::unique_lock<SimLock> &guard) {
    SimChannel &ch = ch_[channel];
    if (ch.size == SIM_RX_FRAMES && !settings_.paced && !ch.stalled) {
        // Receivers of frames pushed so far need not wait for the batch's end,
        // nor for the end of their burst.
        for (int i = 0; i < channels_; ++i)
            ch_[i].rx_ready.notify_one();
        int64_t give_up = monotonic_ns() + SIM_FULL_WAIT_NS;
        while (ch.size == SIM_RX_FRAMES && ch.started) {
            ch.room_waiting = true;
            if (ch.room.wait_until(guard, sim_time_point(give_up)) == std::cv_status::timeout) {
                ch.stalled = ch.size == SIM_RX_FRAMES;
                break;
            }
        }
        ch.room_waiting = false;
    }
    if (ch.size == SIM_RX_FRAMES) {
        ++ch.dropped;
        return false;
    }
    uint32_t slot = (ch.head + ch.size) % SIM_RX_FRAMES;
    // Which frames were corrupted is kept only on a card that corrupts.
    bool corrupting = ch.faults.corrupting() && ch.faults.corrupt_next();
    if (ch.faults.corrupting())
        ch.corrupted[slot] = corrupting ? static_cast<uint8_t>(sender + 1) : 0;
    corrupted = corrupting;
    if (corrupting) {
        CanFdFrame bad = frame;
        ch.faults.corrupt_copy(sender, bad);
        ch.ring.put(slot, bad);
    } else {
        ch.ring.put(slot, frame);
    }
    ch.due[slot] = due_ns;
    ++ch.size;
    if (truth_)
        truth_->entered(channel, &frame == &ch.faults.held);
    return true;
}

int32_t SimCard::receive(int channel, RxBuffer &frames, int32_t wait_ms, const char *call) {
    uint32_t capacity = frames.capacity();
    SimChannel &ch = ch_[channel];
    std::lock_guard<std::mutex> one_call(ch.rx_call);
    std::unique_lock<SimLock> guard(lock_);
    if (ch.faults.failed_receive()) {
        lib_error(call, channel, "injected reception failure (CANTEST_SIM_FAULTS rxfail)");
        return -1;
    }
    int64_t now = monotonic_ns();
    int64_t deadline = now + static_cast<int64_t>(wait_ms) * 1000000;
    if (settings_.gone_channel == channel) {
        // Gone (CANTEST_SIM_GONE): said once, then the call waits for it to
        // come back, within its wait, and gives 0 while it is not.
        note_gone(now);
        int64_t from, until;
        if (gone_at(channel, now) && gone_spell(from, until)) {
            if (!ch.rx_gone_said)
                lib_error(call, channel,
                          "the channel is gone %.3f s after it started: waiting for it to come "
                          "back",
                          since_start(ch, from));
            ch.rx_gone_said = true;
            while (now < until && now < deadline) {
                ch.rx_ready.wait_until(guard, sim_time_point(until < deadline ? until : deadline));
                now = monotonic_ns();
            }
            if (now < until)
                return 0;
            note_gone(now);
        }
        if (ch.rx_gone_said && gone_spell(from, until)) {
            ch.rx_gone_said = false;
            lib_error(call, channel, "the channel is back %.3f s after it started: receiving goes on",
                      since_start(ch, until));
        }
    }
    if (settings_.paced)
        pump(channel, now, guard);
    if (ch.overrun_untold > 0) {
        lib_error(call, channel, "%llu frames lost in the controller (receive overrun)",
                  static_cast<unsigned long long>(ch.overrun_untold));
        ch.overrun_untold = 0;
        return -1;
    }
    if (ch.dropped > ch.dropped_told) {
        lib_error(call, channel, "%llu frames dropped on a full receive buffer (%u frames)",
                  static_cast<unsigned long long>(ch.dropped - ch.dropped_told), SIM_RX_FRAMES);
        ch.dropped_told = ch.dropped;
        return -1;
    }
    for (;;) {
        // Nothing there: wait for the first frame until the call's wait ends.
        // Frames there, or on their way: hand them over in bursts, once the
        // burst window after the first one arrived has passed (but never past
        // the call's wait).
        int64_t wake = deadline;
        int64_t first_due = ch.size > 0             ? ch.due[ch.head]
                            : !ch.in_flight.empty() ? ch.in_flight.front().due
                                                    : -1;
        int64_t window = ch.streaming ? SIM_RX_STREAM_NS : SIM_RX_BURST_NS;
        if (first_due >= 0 && first_due + window < wake)
            wake = first_due + window;
        // The far side's replies to a batch are all it sends until its host
        // answers them: once the last has arrived, the burst goes.
        if (ch.size > 0 && ch.far_side_done && ch.in_flight.empty())
            break;
        bool far_side_end = false;
        if (!ch.in_flight.empty() && ch.in_flight.back().last &&
            ch.in_flight.back().sender == settings_.peer_channel && ch.in_flight.back().due < wake) {
            wake = ch.in_flight.back().due;
            far_side_end = true;
        }
        // Paced, a burst that fills the call's buffer goes at once.
        if (settings_.paced && ch.size + ch.in_flight.size() >= capacity) {
            int64_t full = ch.size >= capacity ? now : ch.in_flight.at(capacity - ch.size - 1).due;
            wake = full < wake ? full : wake;
        }
        if (now >= wake)
            break;
        // A receiver that waits for a burst's end wakes by itself; only one
        // that waits for a first frame needs a sender's signal. (Signalling
        // every waiter after every batch cost an unpaced sender a wake-up
        // system call per batch per receiver, more than half its time.)
        ch.rx_waiting = first_due < 0;
        // The host answers once its far side's replies are in, and the bus
        // stays idle until then: that wake on time, not 50 us of timer slack
        // late.
        int slack = far_side_end ? prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) : 0;
        if (far_side_end)
            prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
        ch.rx_ready.wait_until(guard, sim_time_point(wake));
        if (slack > 0)
            prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0);
        ch.rx_waiting = false;
        now = monotonic_ns();
        if (settings_.paced)
            pump(channel, now, guard);
    }
    ch.rx_waiting = false;
    // Every frame in the ring has arrived.
    uint32_t n = capacity < ch.size ? capacity : ch.size;
    ch.far_side_done = false;
    // More on its way, or a burst of a stream's size: the next burst may
    // gather longer.
    ch.streaming = settings_.paced && n > 0 &&
                   (ch.size > n || !ch.in_flight.empty() || n >= SIM_RX_STREAM_FRAMES);
    if (n == 0)
        return 0;

    // Copy without the card's lock: senders only ever write past head + size,
    // and these n slots stay counted in size (so untouched) until the copy is
    // done; rx_call keeps other receive calls on this channel out. The lock
    // taken above orders the senders' writes of these slots before the reads.
    uint32_t head = ch.head;
    guard.unlock();
    uint32_t written = 0;
    if (CanFdFrame *fd = frames.fd_records()) {
        for (uint32_t k = 0; k < n; ++k)
            ch.ring.take((head + k) % SIM_RX_FRAMES, fd[k]);
        written = n;
    } else {
        // Classic records straight from the ring's slots: an FD frame is
        // kept back.
        CanFrame *classic = frames.classic_records();
        for (uint32_t k = 0; k < n; ++k) {
            if (ch.ring.take_classic((head + k) % SIM_RX_FRAMES, classic[written]))
                ++written;
            else
                frames.keep_back();
        }
    }
    uint32_t corrupted = 0;
    uint32_t corrupted_from[4] = {};
    if (ch.faults.corrupting())
        for (uint32_t k = 0; k < n; ++k)
            if (uint8_t from = ch.corrupted[(head + k) % SIM_RX_FRAMES]) {
                ++corrupted;
                ++corrupted_from[(from - 1) & 3];
            }
    guard.lock();

    ch.faults.taken(corrupted, corrupted_from);
    ch.head = (head + n) % SIM_RX_FRAMES;
    ch.size -= n;
    // An emptied ring starts over at its first slot, so a receiver that keeps
    // up works in a small, cache-warm part of it rather than sweeping all of it.
    if (ch.size == 0)
        ch.head = 0;
    {
        ch.stalled = false;
        if (ch.room_waiting)
            ch.room.notify_all();
    }
    return static_cast<int32_t>(written);
}

} // namespace canlib
