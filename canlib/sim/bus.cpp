// The simulated card's bus schedule: a transmit call's frames on the wire
// (who hears them, their acknowledgement, their exact wire time on the bus's
// schedule, the bus errors injected), handed to the receivers' buffers
// (sim/buffers.cpp), and the paced wait for the batch's last bit. The model
// block is in sim/card.cpp.
#include "sim/card.h"

#include <sys/prctl.h>

#include <atomic>
#include <bit>
#include <cstring>

namespace canlib {

// The steps of a transmit call are functions of their own for the reader;
// the frame loop runs them inlined, as one body (called apart, and with the
// carried frame's unused bytes zeroed, an unpaced frame cost 14% more CPU).
#define SIM_STEP [[gnu::always_inline]] inline

// Sleeps until a paced batch has left the wire. A timer wakes its thread
// late (with the timer slack at 1 ns, some 50-60 us on this machine, 70 us or
// more in a virtual machine, at times well over 100 us on a busy host), and
// every late return leaves the bus idle before the next batch: at 1 Mbit/s
// with 100-frame batches 96 us late is 1% of the wire. So the sleep runs with
// the thread's timer slack at 1 ns and ends early by what wake-ups have
// really overshot so far (a running mean, below), never by more than
// SIM_WAKE_EARLY_NS or half the wait; the rest, a few us when the host wakes
// its threads as it did, is polled on the clock. A wake later than the mean
// is not made up: the call returns late. The call never returns before the
// time. (A fixed 120 us poll kept the wire 99.6-99.7% busy with the tool at
// 3.8-4.3% of a core, most of it the poll.)
//
// Threads: every paced sleeper updates the one estimate; a relaxed atomic,
// as any value some sleeper wrote is a fair estimate.
namespace {
std::atomic<int64_t> oversleep_ns{SIM_WAKE_EARLY_NS / 2};
} // namespace

void sim_sleep_until(int64_t ns) {
    int64_t now = monotonic_ns();
    int64_t wait = ns - now;
    if (wait <= 0)
        return;
    int64_t early = oversleep_ns.load(std::memory_order_relaxed);
    early = early < wait / 2 ? early : wait / 2;
    early = early < SIM_WAKE_EARLY_NS ? early : SIM_WAKE_EARLY_NS;
    int64_t wake = ns - early;
    if (wake > now) {
        int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
        timespec ts = {static_cast<time_t>(wake / 1000000000),
                       static_cast<long>(wake % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
        }
        now = monotonic_ns();
        if (slack > 0)
            prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0);
        // The mean of the last 16 or so wakes' lateness; one far late (a
        // preempted thread) moves it by at most SIM_WAKE_EARLY_NS / 16.
        int64_t late = now - wake;
        late = late < SIM_WAKE_EARLY_NS ? late : SIM_WAKE_EARLY_NS;
        int64_t mean = oversleep_ns.load(std::memory_order_relaxed);
        oversleep_ns.store(mean + (late - mean) / 16, std::memory_order_relaxed);
    }
    while (now < ns)
        now = monotonic_ns();
}

// Who hears a channel's frames, worked out when a channel is brought up,
// started or closed rather than once per call (once a call, it still showed
// in a one-frame sender's profile). Started channels and timings change only
// under the lock, which the call holds (an unpaced wait for room lets it go,
// and a channel started then hears the call's frames from its next call on).
// An FD frame reaches the FD channels among them, one with BRS only those
// whose data phase is the sender's; a classic channel takes it for a form
// error.
SimListeners SimCard::work_out_listeners(int channel) const {
    const SimChannel &self = ch_[channel];
    SimListeners l;
    for (int i = 0; i < channels_; ++i) {
        l.classic[i] = i != channel && settings_.bus[i] == settings_.bus[channel] &&
                       ch_[i].started && sim_same_timing(ch_[i].timing, self.timing);
        // The far side hears at every timing, FD too (sim/peer.cpp).
        l.classic[i] = l.classic[i] || (i == settings_.peer_channel && peer_hears(channel));
        bool far = i == settings_.peer_channel && l.classic[i];
        l.fd[i] = l.classic[i] && (ch_[i].fd || far);
        l.brs[i] = l.fd[i] && ((ch_[i].data.bit_ns == self.data.bit_ns &&
                                ch_[i].data.sample_permille == self.data.sample_permille) ||
                               far);
        l.any_classic = l.any_classic || l.classic[i];
        l.any_fd = l.any_fd || l.fd[i];
        l.any_brs = l.any_brs || l.brs[i];
    }
    return l;
}

void SimCard::relisten() {
    for (int i = 0; i < channels_; ++i)
        heard_by_[i] = work_out_listeners(i);
}

// The frame as the bus carries it: the ID cut to its 11 or 29 bits, a
// classic Length above 8 cut to 8, the flags of its kind, no data on a
// remote frame. A classic frame's bytes past its 8 are left unset: nothing
// reads them (a ring slot keeps a classic frame's first 8 data bytes only).
SIM_STEP void sim_as_carried(const CanFdFrame &in, CanFdFrame &f) {
    bool fd = in.Kind == CAN_KIND_FD;
    memset(&f, 0, offsetof(CanFdFrame, Data));
    f.Extended = in.Extended ? 1 : 0;
    f.ID = in.ID & (f.Extended ? 0x1FFFFFFFu : 0x7FFu);
    f.Kind = fd ? CAN_KIND_FD : CAN_KIND_CLASSIC;
    f.Flags = fd ? in.Flags & (CAN_FD_BRS | CAN_FD_ESI) : 0;
    f.RemoteFlag = !fd && in.RemoteFlag ? 1 : 0;
    f.Length = fd || in.Length <= 8 ? in.Length : 8;
    uint32_t data = f.RemoteFlag ? 0 : f.Length;
    if (fd) {
        memcpy(f.Data, in.Data, data);
        memset(f.Data + data, 0, CAN_FD_MAX_LEN - data);
        return;
    }
    // A classic frame's 8 bytes in one move, those past Length masked to 0.
    uint64_t bytes;
    memcpy(&bytes, in.Data, CAN_MAX_LEN);
    static_assert(std::endian::native == std::endian::little, "byte i is bits 8i to 8i+7");
    bytes &= data >= CAN_MAX_LEN ? ~0ull : (1ull << (8 * data)) - 1;
    memcpy(f.Data, &bytes, CAN_MAX_LEN);
}

// Bits on the wire and their time: an FD frame's data phase at the data rate
// when it switches. Counted only where something needs them: the paced
// schedule, or a bus error's lost time and the statistics.
SIM_STEP SimWireTime SimCard::wire_time(const SimChannel &self, const CanFdFrame &f,
                                        bool brs) const {
    SimWireTime w;
    if (!settings_.paced && !self.faults.bus_errors())
        return w;
    SimFdBits b = sim_fd_bits(f);
    w.bits = b.total;
    w.ns = f.Kind == CAN_KIND_FD
               ? static_cast<int64_t>(sim_fd_bits_ns(b, brs, self.nominal, self.data))
               : static_cast<int64_t>(w.bits) * self.timing.bit_ns;
    return w;
}

// Whether the channel's controller may put the next frame on the wire: room
// in the queue of transmit type 4, not bus-off, someone to acknowledge it.
// False after the line that ends the call.
SIM_STEP bool SimCard::may_send(int channel, const SimListeners &l, const CanFdFrame &in,
                                int64_t now, uint32_t sent, uint32_t count, const char *call) {
    SimChannel &self = ch_[channel];
    bool fd = in.Kind == CAN_KIND_FD;
    bool brs = fd && (in.Flags & CAN_FD_BRS);
    if (in.TxType == 4 && settings_.paced) {
        while (!self.tx_queue.empty() && self.tx_queue.front() <= now)
            self.tx_queue.pop_front();
        if (self.tx_queue.size() >= SIM_TX_QUEUE) {
            lib_error(call, channel, "transmit queue full (%u frames): %u of %u frames accepted",
                      SIM_TX_QUEUE, sent, count);
            return false;
        }
    }
    if (self.ctrl.bus_off()) {
        lib_error(call, channel,
                  "the controller went bus-off %.3f s after the channel started, tx/rx error "
                  "counters %u/%u: %u of %u frames sent, the channel sends nothing more; have the "
                  "simulated card restart it: CANTEST_SIM_RESTART_MS=100",
                  since_start(self, self.off_ns), self.off_tec, self.off_rec, sent, count);
        return false;
    }
    bool self_test = in.TxType == 2 || in.TxType == 3;
    if (self_test || l.heard(fd, brs))
        return true;
    // The controller tries again after every ACK error until it is
    // error-passive, where its counter stops; the frame is not sent.
    do {
        self.ctrl.transmit_error(ERR_ACK);
    } while (!self.ctrl.error_passive() && !self.ctrl.bus_off());
    lib_error(call, channel,
              "no acknowledgement: no other channel is started on this bus at this bit "
              "timing%s; the controller is %s, transmit error counter %u; %u of %u frames "
              "sent",
              brs  ? " for CAN FD with this data phase"
              : fd ? " for CAN FD"
                   : "",
              ctrl_state_name(self.ctrl.account().state), self.ctrl.account().tec, sent, count);
    return false;
}

// Who is on the bus for a frame that goes on the wire at t: the channel
// gone then (CANTEST_SIM_GONE) neither hears nor acknowledges it.
SimListeners SimCard::present(int channel, const SimListeners &l, int64_t t) const {
    int g = settings_.gone_channel;
    if (g == channel || !gone_at(g, t))
        return l;
    SimListeners p = l;
    p.classic[g] = p.fd[g] = p.brs[g] = false;
    p.any_classic = p.any_fd = p.any_brs = false;
    for (int i = 0; i < channels_; ++i) {
        p.any_classic = p.any_classic || p.classic[i];
        p.any_fd = p.any_fd || p.fd[i];
        p.any_brs = p.any_brs || p.brs[i];
    }
    return p;
}

// What an injected bus error leaves of the frame: it goes (no error, or sent
// again), the call ends with it (after the line), or it took the sender
// bus-off.
enum { SIM_FRAME_GOES, SIM_CALL_ENDS, SIM_BUS_OFF };

// An injected bus error, when one is due: the frame is destroyed on the wire
// by an error frame, every node sees it and the counters move; paced, the
// wire time lost goes on the schedule (last_end). The frame goes again unless
// it was single-shot or that took the sender bus-off.
SIM_STEP int SimCard::bus_error(int channel, const bool *to, const SimWireTime &wire,
                                 bool single_shot, int64_t now, int64_t &last_end, uint32_t sent,
                                 uint32_t count, const char *call) {
    SimChannel &self = ch_[channel];
    ErrClass cls;
    if (!self.faults.bus_error(cls))
        return SIM_FRAME_GOES;
    SimBus &bus = bus_[settings_.bus[channel]];
    self.ctrl.transmit_error(cls);
    for (int i = 0; i < channels_; ++i)
        if (to[i])
            ch_[i].ctrl.receive_error(cls);
    ++bus.frames_destroyed;
    if (settings_.paced) {
        // The tail lost and the error frame run at the nominal rate.
        uint32_t lost_bits = wire.bits - SIM_DESTROYED_TAIL_BITS + SIM_ERROR_FRAME_BITS;
        int64_t lost_ns =
            wire.ns + (static_cast<int64_t>(SIM_ERROR_FRAME_BITS) - SIM_DESTROYED_TAIL_BITS) *
                          self.timing.bit_ns;
        bus.free_ns = (bus.free_ns > now ? bus.free_ns : now) + lost_ns;
        bus.bits_carried += lost_bits;
        bus.busy_ns += lost_ns;
        last_end = bus.free_ns;
    }
    if (self.ctrl.bus_off())
        return SIM_BUS_OFF;
    if (single_shot) {
        // A controller in one-shot mode does not try again: the
        // transmission failed, and the call ends with it.
        lib_error(call, channel,
                  "single-shot frame destroyed by a %s error on the wire (injected: "
                  "CANTEST_SIM_FAULTS buserr) and not sent again: %u of %u frames sent",
                  err_class_name(cls), sent, count);
        return SIM_CALL_ENDS;
    }
    return SIM_FRAME_GOES;
}

// The frame sent: the controllers' counters move, and paced it takes its
// place on the bus's schedule. Returns when its last bit leaves the wire
// (unpaced: now).
SIM_STEP int64_t SimCard::schedule(int channel, const SimListeners &l, const bool *to, bool fd,
                                   const SimWireTime &wire, bool no_wait, int64_t now) {
    SimChannel &self = ch_[channel];
    SimBus &bus = bus_[settings_.bus[channel]];
    self.ctrl.transmit_ok();
    for (int i = 0; i < channels_; ++i) {
        if (to[i])
            ch_[i].ctrl.receive_ok();
        else if (fd && l.classic[i] && !ch_[i].fd)
            ch_[i].ctrl.receive_error(ERR_FORM); // FDF where its r0 must be dominant
    }
    int64_t end = now;
    if (settings_.paced) {
        int64_t begin = bus.free_ns > now ? bus.free_ns : now;
        end = begin + wire.ns;
        bus.free_ns = end;
        bus.bits_carried += wire.bits;
        bus.busy_ns += wire.ns;
        if (no_wait)
            self.tx_queue.push_back(end);
    }
    ++bus.frames_carried;
    return end;
}

// The frame, stamped, to every receiver that hears it (the sender too for a
// self-test frame; a deaf channel's controller acknowledged, its receiver
// gets nothing; those in missed, bit i for channel i, should have heard it
// and get nothing: gone). Paced, it goes on its way once, in its bus's queue, and
// each receiver's in-flight queue holds only where it is; unpaced it is
// delivered at once.
SIM_STEP void SimCard::deliver(int channel, const CanFdFrame &f, int64_t end, const bool *to,
                               bool self_test, unsigned missed, SimReached &reached,
                               std::unique_lock<SimLock> &guard) {
    if (truth_)
        truth_->accepted(channel, f.ID, to, self_test,
                         missed | (settings_.deaf >= 0 ? 1u << settings_.deaf : 0u));
    bool on_wire = false;
    SimBus &bus = bus_[settings_.bus[channel]];
    for (int i = 0; i < channels_; ++i) {
        if (!(to[i] || (i == channel && self_test)) || i == settings_.deaf || (missed >> i & 1))
            continue;
        if (i == settings_.peer_channel && i != channel) {
            peer_heard(channel, f, end);
            continue;
        }
        reached.any[i] = true;
        hand_over(i, bus, on_wire, f, end, channel, guard);
    }
}

// The call's end for each receiver it reached: paced, its last frame is
// marked so; unpaced, a frame held back for a reorder goes now; and a
// receiver waiting for a first frame is woken.
// Once a call, not a frame: a plain call, which the far side's replies
// (sim/peer.cpp) end with too.
void SimCard::end_of_call(int channel, const SimReached &reached, int64_t now,
                          std::unique_lock<SimLock> &guard) {
    for (int i = 0; i < channels_; ++i) {
        if (!reached.any[i])
            continue;
        SimChannel &ch = ch_[i];
        if (settings_.paced) {
            ch.in_flight.back().last = true;
        } else if (ch.faults.holding && ch.faults.held_sender == channel) {
            // No later frame of this call to swap with: it goes at the end of
            // the call, never lost.
            ch.faults.holding = false;
            store(i, ch.faults.held, now, channel, guard);
        }
        if (ch.rx_waiting)
            ch.rx_ready.notify_one();
    }
}

// The sender went bus-off on a bus error. The frame destroyed is lost, but
// counts as handed on, as a real controller's driver had taken it (so the
// frames lost with the bus-off end where the outage began). The outage goes
// in the channel's account. With CANTEST_SIM_RESTART_MS the controller
// restarts that long after (paced: on the bus's schedule; unpaced: at once)
// and the call waits for it and goes on: true. Else false after the line.
// sent: the frames handed on, the lost one with them.
bool SimCard::went_bus_off(int channel, int64_t off, uint32_t sent, uint32_t count,
                           SimReached &reached, int64_t &now, std::unique_lock<SimLock> &guard,
                           const char *call) {
    SimChannel &self = ch_[channel];
    self.off_ns = off;
    self.off_tec = self.ctrl.account().tec;
    self.off_rec = self.ctrl.account().rec;
    int k = add_outage(self, OutageCause::bus_off, off);
    if (settings_.restart_ms == 0) {
        lib_error(call, channel,
                  "the controller went bus-off %.3f s after the channel started, tx/rx error "
                  "counters %u/%u: %u of %u frames sent, the channel sends nothing more; have the "
                  "simulated card restart it: CANTEST_SIM_RESTART_MS=100",
                  since_start(self, off), self.off_tec, self.off_rec, sent, count);
        return false;
    }
    // The batch so far ends as a call would; the rest goes after the restart.
    end_of_call(channel, reached, now, guard);
    peer_send(channel, now, guard);
    reached = SimReached{};
    int64_t back = off;
    if (settings_.paced) {
        back = off + static_cast<int64_t>(settings_.restart_ms) * 1000000;
        guard.unlock();
        sim_sleep_until(back);
        guard.lock();
    }
    self.ctrl.restart();
    if (k >= 0)
        self.outage[k].end_ns = back;
    now = monotonic_ns();
    lib_error(call, channel,
              "the controller was bus-off from %.3f s to %.3f s after the channel started, tx/rx "
              "error counters %u/%u; restarted (CANTEST_SIM_RESTART_MS=%u): sending goes on",
              since_start(self, off), since_start(self, back), self.off_tec, self.off_rec,
              settings_.restart_ms);
    return true;
}

// The sender's channel is gone (CANTEST_SIM_GONE) when its next frame would
// go: the call waits up to SIM_GONE_WAIT_NS from the spell's start for it to
// come back. True when it is back (now: when it went on), with its line;
// else false after the line that ends the call.
bool SimCard::sender_back(int channel, uint32_t sent, uint32_t count, SimReached &reached,
                          int64_t &now, std::unique_lock<SimLock> &guard, const char *call) {
    SimChannel &self = ch_[channel];
    int64_t from = 0, until = 0;
    gone_spell(from, until);
    if (!self.gone_noted) {
        self.gone_noted = true;
        self.gone_outage = add_outage(self, OutageCause::gone, from);
    }
    end_of_call(channel, reached, now, guard);
    peer_send(channel, now, guard);
    reached = SimReached{};
    int64_t limit = from + SIM_GONE_WAIT_NS;
    guard.unlock();
    sim_sleep_until(until < limit ? until : limit);
    guard.lock();
    now = monotonic_ns();
    note_gone(now);
    if (now < until) {
        lib_error(call, channel,
                  "the channel is gone %.3f s after it started: %u of %u frames sent; the card no "
                  "longer has it (CANTEST_SIM_GONE)",
                  since_start(self, from), sent, count);
        return false;
    }
    lib_error(call, channel,
              "the channel was gone from %.3f s to %.3f s after it started and is back: sending "
              "goes on",
              since_start(self, from), since_start(self, until));
    return true;
}

uint32_t SimCard::transmit(int channel, const TxBatch &frames, const char *call) {
    uint32_t count = frames.size();
    std::unique_lock<SimLock> guard(lock_);
    SimChannel &self = ch_[channel];
    if (self.faults.short_transmit()) {
        // The call accepts one frame fewer than asked, and says so in one
        // line as every other failed call does.
        lib_error(call, channel,
                  "injected short transmit (CANTEST_SIM_FAULTS txshort): %u of %u frames accepted",
                  count - 1, count);
        --count;
    }
    // The caller's clock read, when it noted one for this call.
    int64_t now = monotonic_take();
    if (first_tx_ns_ == 0)
        first_tx_ns_ = now;
    const bool gone_set = settings_.gone_channel >= 0;
    if (gone_set)
        note_gone(now);
    // Frames that have arrived at receivers that do not read move into their
    // rings (and overflow them there), so the frames on their way stay
    // bounded by what the senders have not yet finished sending.
    if (settings_.paced)
        for (int i = 0; i < channels_; ++i)
            pump(i, now, guard);
    SimListeners l = listeners(channel);
    SimReached reached;
    uint32_t sent = 0;
    int64_t last_end = now;
    bool queued = false; // transmit type 4 seen: do not wait for the wire
    SimBus &bus = bus_[settings_.bus[channel]];
    for (; sent < count; ++sent) {
        CanFdFrame mapped;
        const CanFdFrame &in = frames.at(sent, mapped);
        // A channel gone when the frame would go on the wire: the sender
        // waits for it, a receiver misses it.
        SimListeners here;
        const SimListeners *on_bus = &l;
        if (gone_set) {
            int64_t at = settings_.paced ? (bus.free_ns > now ? bus.free_ns : now) : monotonic_ns();
            if (gone_at(channel, at)) {
                if (!sender_back(channel, sent, count, reached, now, guard, call))
                    break;
                l = listeners(channel);
                at = now;
            }
            here = present(channel, l, at);
            on_bus = &here;
        }
        if (!may_send(channel, *on_bus, in, now, sent, count, call))
            break;
        bool fd = in.Kind == CAN_KIND_FD;
        bool brs = fd && (in.Flags & CAN_FD_BRS);
        const bool *to = on_bus->to(fd, brs);
        bool self_test = in.TxType == 2 || in.TxType == 3;
        bool no_wait = in.TxType == 4;
        CanFdFrame f;
        sim_as_carried(in, f);
        SimWireTime wire = wire_time(self, f, brs);
        int fate = bus_error(channel, to, wire, in.TxType == 1 || in.TxType == 3, now, last_end,
                             sent, count, call);
        if (fate == SIM_CALL_ENDS)
            break;
        if (fate == SIM_BUS_OFF) {
            // Lost, though handed on: every receiver misses it (and it has
            // no stamp).
            ++self.handed_on;
            ++self.stream;
            if (truth_)
                truth_->accepted(channel, f.ID, to, self_test, ~0u);
            if (!went_bus_off(channel, settings_.paced ? last_end : monotonic_ns(), sent + 1,
                              count, reached, now, guard, call)) {
                ++sent;
                break;
            }
            l = listeners(channel);
            continue;
        }
        int64_t end = schedule(channel, *on_bus, to, fd, wire, no_wait, now);
        last_end = end;
        // Its start of frame on the wire; unpaced, the call's time, one run
        // a call.
        if (settings_.paced)
            self.stamps.put(self.stream++, end - wire.ns);
        else
            self.call_stamps.put(self.stream++, now);
        queued = queued || no_wait;
        f.TimeStamp = static_cast<uint32_t>((end - opened_ns_) / 100000);
        f.TimeFlag = 1;
        // The channel gone then should have heard it: the truth counts it
        // lost there.
        unsigned missed = 0;
        if (on_bus != &l) {
            const bool *all = l.to(fd, brs);
            for (int i = 0; i < channels_; ++i)
                missed |= all[i] && !to[i] ? 1u << i : 0u;
            to = all;
        }
        deliver(channel, f, end, to, self_test, missed, reached, guard);
        ++self.handed_on;
    }
    end_of_call(channel, reached, now, guard);
    peer_send(channel, now, guard);
    guard.unlock();
    // A single-shot frame destroyed at the batch's end leaves the wire busy
    // until its error frame is over.
    if (settings_.paced && !queued && last_end > now)
        sim_sleep_until(last_end);
    return sent;
}

} // namespace canlib
