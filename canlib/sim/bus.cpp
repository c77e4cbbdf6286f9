// The simulated card's bus schedule: a transmit call's frames on the wire
// (who hears them, their acknowledgement, their exact wire time on the bus's
// schedule, the bus errors injected), handed to the receivers' buffers
// (sim/buffers.cpp), and the paced wait for the batch's last bit. The model
// block is in sim/card.cpp.
#include "sim/card.h"

#include <sys/prctl.h>

#include <cstring>

namespace canlib {

// Sleeps until a paced batch has left the wire. A timer wakes its thread
// late (50 us of default timer slack, and 70 us or more in a virtual machine
// even without it, at times well over 100 us on a busy host), and every late
// return leaves the bus idle before the next
// batch: at 1 Mbit/s with 100-frame batches that cost 1.5% of the wire. So
// the sleep runs with the thread's timer slack at 1 ns, ends up to
// SIM_WAKE_EARLY_NS early (at most 1/16 of the wait), and the rest is polled
// on the clock; the call still never returns before the time. The poll is
// the paced card's biggest cost: 120 us kept the wire 99.6-99.7% busy at
// 1 Mbit/s with the tool at 3.8-4.3% of a core, where 200 us cost 5.1-5.3%
// for the same busy wire (pinned to four cores, this machine).
void sim_sleep_until(int64_t ns) {
    int64_t wait = ns - monotonic_ns();
    if (wait <= 0)
        return;
    int64_t early = wait / 16 < SIM_WAKE_EARLY_NS ? wait / 16 : SIM_WAKE_EARLY_NS;
    int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
    int64_t wake = ns - early;
    timespec ts = {static_cast<time_t>(wake / 1000000000), static_cast<long>(wake % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
    if (slack > 0)
        prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0);
    while (monotonic_ns() < ns) {
    }
}

uint32_t SimCard::transmit(int channel, const TxBatch &frames, const char *call) {
    uint32_t count = frames.size();
    std::unique_lock<SimLock> guard(lock_);
    SimChannel &self = ch_[channel];
    SimBus &bus = bus_[settings_.bus[channel]];
    if (self.txshort.fire()) {
        // The call accepts one frame fewer than asked, and says so in one
        // line as every other failed call does.
        lib_error(call, channel,
                  "injected short transmit (CANTEST_SIM_FAULTS txshort): %u of %u frames accepted",
                  count - 1, count);
        --count;
        ++self.short_calls;
    }
    int64_t now = monotonic_ns();
    // Frames that have arrived at receivers that do not read move into their
    // rings (and overflow them there), so the frames on their way stay
    // bounded by what the senders have not yet finished sending.
    if (settings_.paced)
        for (int i = 0; i < channels_; ++i)
            pump(i, now, guard);
    // The channels that hear this one, worked out once per call rather than
    // once per frame and receiver (it showed in an unpaced sender's profile).
    // Started channels and timings change only under the lock,
    // which the call holds (an unpaced wait for room lets it go, and a channel
    // started then hears the call's frames from its next call on).
    bool hears[4] = {};
    bool heard = false;
    for (int i = 0; i < channels_; ++i) {
        hears[i] = i != channel && settings_.bus[i] == settings_.bus[channel] && ch_[i].started &&
                   sim_same_timing(ch_[i].timing, self.timing);
        // The far side hears at every timing, FD too (sim/peer.cpp).
        hears[i] = hears[i] || (i == settings_.peer_channel && peer_hears(channel));
        heard = heard || hears[i];
    }
    // An FD frame reaches the FD channels among them, one with BRS only those
    // whose data phase is the sender's; a classic channel takes it for a form
    // error.
    bool hears_fd[4] = {}, hears_brs[4] = {};
    bool heard_fd = false, heard_brs = false;
    for (int i = 0; i < channels_; ++i) {
        bool far = i == settings_.peer_channel && hears[i];
        hears_fd[i] = hears[i] && (ch_[i].fd || far);
        hears_brs[i] = hears_fd[i] && ((ch_[i].data.bit_ns == self.data.bit_ns &&
                                        ch_[i].data.sample_permille == self.data.sample_permille) ||
                                       far);
        heard_fd = heard_fd || hears_fd[i];
        heard_brs = heard_brs || hears_brs[i];
    }
    bool reached[4] = {}; // receivers given a frame of this call
    uint32_t sent = 0;
    int64_t last_end = now;
    bool queued = false; // transmit type 4 seen: do not wait for the wire
    for (; sent < count; ++sent) {
        CanFdFrame mapped;
        const CanFdFrame &in = frames.at(sent, mapped);
        bool fd = in.Kind == CAN_KIND_FD;
        bool brs = fd && (in.Flags & CAN_FD_BRS);
        const bool *to = brs ? hears_brs : fd ? hears_fd : hears;
        bool self_test = in.TxType == 2 || in.TxType == 3;
        bool single_shot = in.TxType == 1 || in.TxType == 3;
        bool no_wait = in.TxType == 4;
        if (no_wait && settings_.paced) {
            while (!self.tx_queue.empty() && self.tx_queue.front() <= now)
                self.tx_queue.pop_front();
            if (self.tx_queue.size() >= SIM_TX_QUEUE) {
                lib_error(call, channel,
                          "transmit queue full (%u frames): %u of %u frames accepted", SIM_TX_QUEUE,
                          sent, count);
                break;
            }
        }
        if (self.ctrl.bus_off()) {
            lib_error(call, channel,
                      "controller bus-off (transmit error counter %u): %u of %u frames sent; the "
                      "simulated card does not restart it",
                      self.ctrl.account().tec, sent, count);
            break;
        }
        bool acknowledged = self_test || (brs ? heard_brs : fd ? heard_fd : heard);
        if (!acknowledged) {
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
                      ctrl_state_name(self.ctrl.account().state), self.ctrl.account().tec, sent,
                      count);
            break;
        }

        // The frame as the bus carries it.
        CanFdFrame f = {};
        f.Extended = in.Extended ? 1 : 0;
        f.ID = in.ID & (f.Extended ? 0x1FFFFFFFu : 0x7FFu);
        f.Kind = fd ? CAN_KIND_FD : CAN_KIND_CLASSIC;
        f.Flags = fd ? in.Flags & (CAN_FD_BRS | CAN_FD_ESI) : 0;
        f.RemoteFlag = !fd && in.RemoteFlag ? 1 : 0;
        f.Length = fd || in.Length <= 8 ? in.Length : 8;
        if (!f.RemoteFlag)
            memcpy(f.Data, in.Data, f.Length);

        // Bits on the wire and their time: an FD frame's data phase at the
        // data rate when it switches.
        uint32_t bits = 0;
        int64_t wire_ns = 0;
        if (settings_.paced || self.buserr.every) {
            SimFdBits b = sim_fd_bits(f);
            bits = b.total;
            wire_ns = fd ? static_cast<int64_t>(sim_fd_bits_ns(b, brs, self.nominal, self.data))
                         : static_cast<int64_t>(bits) * self.timing.bit_ns;
        }
        if (self.buserr.fire()) {
            // Destroyed on the wire by an error frame: every node sees it and
            // the counters move. The frame goes again (below) unless it was
            // single-shot or that took the sender bus-off.
            static const ErrClass kinds[] = {ERR_STUFF, ERR_FORM, ERR_BIT, ERR_CRC};
            ErrClass cls = kinds[self.bus_errors_made++ % 4];
            self.ctrl.transmit_error(cls);
            for (int i = 0; i < channels_; ++i)
                if (to[i])
                    ch_[i].ctrl.receive_error(cls);
            ++bus.frames_destroyed;
            if (settings_.paced) {
                // The tail lost and the error frame run at the nominal rate.
                uint32_t lost_bits = bits - SIM_DESTROYED_TAIL_BITS + SIM_ERROR_FRAME_BITS;
                int64_t lost_ns = wire_ns + (static_cast<int64_t>(SIM_ERROR_FRAME_BITS) -
                                             SIM_DESTROYED_TAIL_BITS) *
                                                self.timing.bit_ns;
                bus.free_ns = (bus.free_ns > now ? bus.free_ns : now) + lost_ns;
                bus.bits_carried += lost_bits;
                bus.busy_ns += lost_ns;
                last_end = bus.free_ns;
            }
            if (single_shot) {
                // A controller in one-shot mode does not try again: the
                // transmission failed, and the call ends with it.
                lib_error(call, channel,
                          "single-shot frame destroyed by a %s error on the wire (injected: "
                          "CANTEST_SIM_FAULTS buserr) and not sent again: %u of %u frames sent",
                          err_class_name(cls), sent, count);
                break;
            }
            if (self.ctrl.bus_off()) {
                lib_error(call, channel,
                          "controller bus-off after a bus error (transmit error counter %u): %u "
                          "of %u frames sent",
                          self.ctrl.account().tec, sent, count);
                break;
            }
        }
        self.ctrl.transmit_ok();
        for (int i = 0; i < channels_; ++i) {
            if (to[i])
                ch_[i].ctrl.receive_ok();
            else if (fd && hears[i] && !ch_[i].fd)
                ch_[i].ctrl.receive_error(ERR_FORM); // FDF where its r0 must be dominant
        }

        int64_t end = now;
        if (settings_.paced) {
            int64_t begin = bus.free_ns > now ? bus.free_ns : now;
            end = begin + wire_ns;
            bus.free_ns = end;
            bus.bits_carried += bits;
            bus.busy_ns += wire_ns;
            if (no_wait)
                self.tx_queue.push_back(end);
        }
        ++bus.frames_carried;
        last_end = end;
        queued = queued || no_wait;
        f.TimeStamp = static_cast<uint32_t>((end - opened_ns_) / 100000);
        f.TimeFlag = 1;

        if (truth_)
            truth_->accepted(channel, f.ID, to, self_test, settings_.deaf);
        // A deaf channel's controller acknowledged above; its receiver gets
        // nothing.
        for (int i = 0; i < channels_; ++i) {
            if (!(to[i] || (i == channel && self_test)) || i == settings_.deaf)
                continue;
            if (i == settings_.peer_channel && i != channel) {
                peer_heard(channel, f, end);
                continue;
            }
            reached[i] = true;
            if (settings_.paced)
                ch_[i].in_flight.push_back({f, end, static_cast<uint8_t>(channel), false});
            else if (!delivery_faults_)
                deliver_once(i, f, end, guard); // what arrive comes to: unpaced, the hot path
            else
                arrive(i, f, end, channel, false, guard);
        }
    }
    for (int i = 0; i < channels_; ++i) {
        if (!reached[i])
            continue;
        SimChannel &ch = ch_[i];
        if (settings_.paced) {
            ch.in_flight.back().last = true;
        } else if (ch.holding && ch.held_sender == channel) {
            // No later frame of this call to swap with: it goes at the end of
            // the call, never lost.
            ch.holding = false;
            store(i, ch.held, now, guard);
        }
        if (ch.rx_waiting)
            ch.rx_ready.notify_one();
    }
    peer_send(channel, now, guard);
    guard.unlock();
    // A single-shot frame destroyed at the batch's end leaves the wire busy
    // until its error frame is over.
    if (settings_.paced && !queued && last_end > now)
        sim_sleep_until(last_end);
    return sent;
}

} // namespace canlib
