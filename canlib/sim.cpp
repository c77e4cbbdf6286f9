// The simulated card (device types 4, 5, 16: two channels; 14: four
// channels; device index 0 to 3, each a card of its own).
//
// Model: the card's connectors are wired onto terminated buses, by default
// all onto one; CANTEST_SIM_WIRING splits them ("0+1,2+3": two pairs, a
// channel not named alone on a bus of its own). Cards do not share buses.
// - A channel hears its bus once it is started, and only from controllers
//   started with the same bit timing (bit length and sample point): a frame
//   reaches, and is acknowledged by, every other started channel on the
//   sender's bus at the sender's timing. A self-test frame (TxType 2 or 3) is
//   received by its sender too and needs no other node. Any other frame needs
//   at least one other node to acknowledge it; without one it is not sent,
//   and VCI_Transmit stops there and returns the number sent before it.
// - On the bus a frame keeps only what CAN carries: ID cut to 11 or 29 bits,
//   Extended 0 or 1, at most 8 data bytes (those past Length are 0), the
//   remote flag; TxType is not carried. A received frame gets the time its
//   last bit left the wire at offset 4 (0.1 ms since the card was opened) and
//   a 1 at offset 8.
// - Wire time (paced, the default): every frame occupies its bus for its
//   exact length in bits (sim_bits.h) at the sender's bit rate, one frame
//   after another whichever channel on that bus sends it; buses do not share
//   bandwidth. Each bus keeps a schedule on the monotonic clock, so sleep
//   errors never add up; a transmit call takes the wire time of its whole
//   batch at once. A frame reaches a receiver when its last bit has left the
//   wire: until then it is on its way (a queue per receiver, outside the
//   receive buffer, bounded by what the senders have not finished sending:
//   40 bytes a frame), and it enters the receive buffer when it has arrived,
//   moved there by the next call on the card that looks (the receiver's own
//   receive call, any transmit call, the close), so a receive buffer holds
//   only frames that have arrived, and a batch larger than the buffer reaches
//   a receiver that reads along. A receive call hands them over in bursts at
//   most SIM_RX_BURST_NS (2 ms) after the first has arrived, as a USB card
//   that packs several frames into each transfer would. (Handing over every
//   frame at once would wake each receiver some 10,000 times a second at
//   1 Mbit/s; the bursts keep the whole tool near 4% of one core.) Types 0 to
//   3: VCI_Transmit returns when the batch's last frame has left the wire.
//   Type 4: it returns at once after queueing the frames in the channel's
//   transmit queue of SIM_TX_QUEUE frames; frames that do not fit are not
//   accepted.
// - Unpaced (CANTEST_SIM_PACING=0): frames cross at memory speed, straight
//   into the receive buffers (handed over in bursts as above), and a full
//   receive buffer holds the sender back for up to one second before the
//   frame is dropped; after that the channel's frames are dropped at once
//   until its receiver reads again, so a receiver that stopped reading cannot
//   hang the sender.
// - Each channel's receive buffer holds SIM_RX_FRAMES frames. When it is full
//   a frame is dropped and counted; the count is printed on stderr at close.
// - CANTEST_SIM_FAULTS injects faults, each "one in N" counted per channel
//   from the card's open: corrupt (a received frame with one bit flipped, in
//   turn in a data byte, in Length or in the ID bits carried), drop (a
//   received frame lost), txshort (a transmit call accepts one frame fewer),
//   rxfail (a receive call fails with -1), dup (a received frame delivered
//   twice), buserr (a frame destroyed by an error frame on the wire: both
//   cost wire time and the counters move; sent again, so it arrives once,
//   except a single-shot frame, TxType 1 or 3, which is lost: the transmit
//   call stops there, says so in one line and returns the number sent
//   before it), overrun (a received frame lost in the receiving controller),
//   reorder (a received frame held back and delivered right after the next
//   frame its sender sends to that receiver: two neighbours of one sender's
//   stream swapped, which CAN never does; a frame with no later one of its
//   sender in the same transmit call is not held, so none is lost). And
//   deaf=CH: that channel's controller acknowledges and keeps its account,
//   but its receiver gets nothing.
// - Each controller keeps its fault confinement (sim_health.h): error state,
//   transmit and receive error counters, error frames seen by class. A lone
//   sender's missing acknowledgements drive it to error-passive as a real
//   controller's do; a controller that goes bus-off sends nothing more (the
//   card makes no restart).
// - A loss the card knows of is a failed reception: after frames were dropped
//   on a full receive buffer or lost to a controller overrun, the channel's
//   next receive call says how many on stderr and returns -1. (An injected
//   drop is silent, as a frame lost on the wire would be.)
// - CANTEST_SIM_STATS=1 prints one line per bus at close (named by its
//   channels, "bus 0+1", when the card has more than one): frames carried,
//   bits on the wire (error frames and destroyed frames included), bus load
//   over the time the card was open, frames dropped on its channels' full
//   receive buffers, the faults injected there; then one line per started
//   channel with its controller's account (health.h).
// - The acceptance filter fields of CanInitConfig are taken and ignored: every
//   identifier passes.
//
// Threads: one mutex per card guards the buses' schedules, the channels,
// their frames on the way and their buffers; a receive call waits on its
// channel's condition variable without it and copies its frames out without
// it (the slots it takes stay counted, so no sender writes them, until the
// copy is done), and a paced transmit call sleeps out its wire time without
// it.
#include "backend.h"
#include "sim_bits.h"
#include "sim_health.h"
#include "sim_settings.h"

#include <sys/prctl.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace canlib {

namespace {

constexpr uint32_t SIM_RX_FRAMES = 1u << 17;     // 131,072 frames per channel
constexpr uint32_t SIM_TX_QUEUE = 256;           // frames, for transmit type 4
constexpr int64_t SIM_RX_BURST_NS = 2000000;     // 2 ms, see the model above
constexpr int64_t SIM_WAKE_EARLY_NS = 200000;    // 200 us, see sim_sleep_until
constexpr int64_t SIM_FULL_WAIT_NS = 1000000000; // unpaced: wait for room, 1 s
// A frame destroyed by an error frame: its bits up to the ACK slot (all but
// the last 10: ACK slot and delimiter, EOF), then a 6-bit error flag, an
// 8-bit delimiter and the 3-bit intermission, before it is sent again.
constexpr uint32_t SIM_ERROR_FRAME_BITS = 6 + 8 + 3;
constexpr uint32_t SIM_DESTROYED_TAIL_BITS = 10;

int64_t sim_now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::chrono::steady_clock::time_point sim_time_point(int64_t ns) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

// Sleeps until a paced batch has left the wire. A timer wakes its thread
// late (50 us of default timer slack, and 70 us or more in a virtual machine
// even without it, at times well over 100 us on a busy host), and every late
// return leaves the bus idle before the next
// batch: at 1 Mbit/s with 100-frame batches that cost 1.5% of the wire. So
// the sleep runs with the thread's timer slack at 1 ns, ends up to
// SIM_WAKE_EARLY_NS early (at most 1/16 of the wait), and the rest is polled
// on the clock; the call still never returns before the time.
void sim_sleep_until(int64_t ns) {
    int64_t wait = ns - sim_now_ns();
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
    while (sim_now_ns() < ns) {
    }
}

// The card's lock. It is held for a microsecond or so at a time (one batch
// in, one burst out), so a caller that finds it taken spins briefly before it
// sleeps: putting a thread to sleep and waking it costs more than the wait.
class SimLock {
  public:
    void lock() {
        for (int i = 0; i < 200; ++i) {
            if (m_.try_lock())
                return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        m_.lock();
    }
    bool try_lock() {
        return m_.try_lock();
    }
    void unlock() {
        m_.unlock();
    }

  private:
    std::mutex m_;
};

// "1 in N" counter; N 0 never fires.
struct SimEvery {
    uint32_t every = 0;
    uint64_t seen = 0;
    bool fire() { return every != 0 && ++seen % every == 0; }
};

// A frame on its way to one receiver: as the bus carries it, timestamped.
struct SimInFlight {
    CanFrame frame;
    int64_t due;    // when its last bit has left the wire
    uint8_t sender; // the channel that sent it
    bool last;      // its sender's last frame to this receiver in that call
};

struct SimChannel {
    bool initialised = false;
    bool started = false;
    SimTiming timing{};

    // Receive ring: frames and the times they become visible.
    std::vector<CanFrame> ring;
    std::vector<int64_t> due;
    std::vector<uint8_t> corrupted; // 1 for a frame corrupted on purpose
    uint32_t head = 0;
    uint32_t size = 0;
    uint64_t dropped = 0;
    uint64_t dropped_told = 0;   // of them, reported by a failed receive call
    uint64_t overrun_untold = 0; // frames lost to overruns since the last report
    SimController ctrl;
    bool rx_waiting = false;   // a receive call sleeps on rx_ready for a first frame
    bool room_waiting = false; // an unpaced sender sleeps on room
    bool stalled = false;      // unpaced: the receiver left a full buffer unread
                               // for a second; drop at once until it reads again
    std::condition_variable_any rx_ready;
    std::condition_variable_any room;
    std::mutex rx_call; // one receive call at a time on the channel

    // End times of this channel's frames still on their way to the wire
    // (transmit type 4).
    std::deque<int64_t> tx_queue;

    // Paced: frames on their way to this receiver, in the order they arrive
    // (their due times rise: a bus's schedule only grows and each transmit
    // call takes its frames' wire time in one piece), not yet in the ring.
    std::deque<SimInFlight> in_flight;

    uint32_t corruptions = 0; // corruptions made, for choosing the next bit
    SimEvery corrupt, drop, txshort, rxfail, dup, buserr, overrun, reorder;
    uint32_t bus_errors_made = 0; // for choosing the next error's class
    // A frame held back by a reorder fault until its sender's next frame to
    // this receiver has arrived.
    bool holding = false;
    int held_sender = 0;
    CanFrame held{};
    // Faults made, for the statistics.
    uint64_t corrupt_taken = 0; // corrupted frames handed to a receive call
    uint64_t fault_drops = 0, short_calls = 0, failed_calls = 0, fault_dups = 0;
    uint64_t fault_reorders = 0; // frames delivered after their sender's next one
};

// One bus of the card: its wire schedule and its figures.
struct SimBus {
    int64_t free_ns = 0; // end of the last frame scheduled on the wire
    uint64_t frames_carried = 0;
    uint64_t bits_carried = 0;
    uint64_t busy_ns = 0;          // wire time of the frames carried
    uint64_t frames_destroyed = 0; // by injected bus errors
};

class SimCard : public Card {
  public:
    SimCard(int32_t dev_type, int32_t dev_idx, int channels, const SimSettings &settings)
        : dev_type_(dev_type), dev_idx_(dev_idx), channels_(channels), settings_(settings),
          opened_ns_(sim_now_ns()) {
        for (SimBus &bus : bus_)
            bus.free_ns = opened_ns_;
        for (int i = 0; i < channels_; ++i) {
            SimChannel &ch = ch_[i];
            ch.ring.resize(SIM_RX_FRAMES);
            ch.due.resize(SIM_RX_FRAMES);
            ch.corrupted.resize(SIM_RX_FRAMES);
            ch.corrupt.every = settings.corrupt;
            ch.drop.every = settings.drop;
            ch.txshort.every = settings.txshort;
            ch.rxfail.every = settings.rxfail;
            ch.dup.every = settings.dup;
            ch.buserr.every = settings.buserr;
            ch.overrun.every = settings.overrun;
            ch.reorder.every = settings.reorder;
        }
    }

    int channel_count() const override { return channels_; }

    bool init(int channel, const CanInitConfig &config) override {
        SimTiming timing = sim_decode_timing(config.t0, config.t1);
        if (timing.bit_ns < SIM_MIN_BIT_NS) {
            lib_error("VCI_InitCAN", channel,
                      "bus timing t0=0x%02x t1=0x%02x gives %u bit/s, above the 1000000 bit/s "
                      "limit of classic CAN",
                      config.t0, config.t1, timing.bit_rate);
            return false;
        }
        std::lock_guard<SimLock> guard(lock_);
        ch_[channel].timing = timing;
        ch_[channel].initialised = true;
        return true;
    }

    bool start(int channel) override {
        std::lock_guard<SimLock> guard(lock_);
        ch_[channel].started = true;
        return true;
    }

    uint32_t transmit(int channel, const CanFrame *frames, uint32_t count) override;
    int32_t receive(int channel, CanFrame *frames, uint32_t capacity, int32_t wait_ms) override;
    void close() override;
    bool account(int channel, ChannelAccount &out) override;

  private:
    void arrive(int channel, const CanFrame &frame, int64_t due_ns, int sender, bool last,
                std::unique_lock<SimLock> &guard);
    void store(int channel, const CanFrame &frame, int64_t due_ns,
               std::unique_lock<SimLock> &guard);
    bool deliver_once(int channel, const CanFrame &frame, int64_t due_ns,
                      std::unique_lock<SimLock> &guard);
    void pump(int channel, int64_t now, std::unique_lock<SimLock> &guard);
    void corrupt_frame(SimChannel &ch, CanFrame &frame);
    void bus_stats(int bus, bool named, int64_t open_ns) const;

    const int32_t dev_type_, dev_idx_;
    const int channels_;
    const SimSettings settings_;
    const int64_t opened_ns_;
    // Any fault that arrive injects but corrupt.
    const bool delivery_faults_ =
        settings_.drop || settings_.overrun || settings_.reorder || settings_.dup;

    SimLock lock_;
    SimChannel ch_[4];
    SimBus bus_[4]; // by the lowest channel on the bus (settings_.bus)
};

// One bit flipped, the kind chosen in turn: a data bit, a bit of Length
// (bits 0-3), an ID bit the frame carries. The rule of the self-checking frame
// catches each of them.
void SimCard::corrupt_frame(SimChannel &ch, CanFrame &frame) {
    uint32_t k = ch.corruptions++;
    uint32_t turn = k / 3;
    switch (k % 3) {
    case 0:
        if (frame.Length != 0 && !frame.RemoteFlag) {
            uint32_t bits = (frame.Length > 8 ? 8 : frame.Length) * 8;
            uint32_t bit = turn % bits;
            frame.Data[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            break;
        }
        [[fallthrough]];
    case 1:
        frame.Length ^= static_cast<uint8_t>(1u << (turn % 4));
        break;
    default:
        frame.ID ^= 1u << (turn % (frame.Extended ? 29 : 11));
        break;
    }
}

// A frame of the bus reaching a receiver (paced: when its last bit has left
// the wire; unpaced: at once), with the faults of delivery injected: drop,
// overrun, reorder, then on storing corrupt and dup. Called with the card
// locked.
void SimCard::arrive(int channel, const CanFrame &frame, int64_t due_ns, int sender, bool last,
                     std::unique_lock<SimLock> &guard) {
    SimChannel &ch = ch_[channel];
    if (ch.holding && ch.held_sender != sender) {
        // Another sender's frame first (an unpaced sender that waited for
        // room let it in): the held one goes now, swapped with nothing.
        ch.holding = false;
        store(channel, ch.held, due_ns, guard);
    }
    // A held frame goes right after this one, its sender's next.
    bool releasing = ch.holding;
    bool stored = false;
    if (ch.drop.fire()) {
        ++ch.fault_drops;
    } else if (ch.overrun.fire()) {
        ch.ctrl.overrun();
        ++ch.overrun_untold;
    } else if (ch.reorder.fire() && !releasing && !last) {
        // Held until the sender's next frame to this receiver, which is the
        // next to arrive here: a transmit call's frames to one receiver
        // follow each other with no other sender's between them.
        ch.holding = true;
        ch.held_sender = sender;
        ch.held = frame;
        return;
    } else {
        store(channel, frame, due_ns, guard);
        stored = true;
    }
    if (releasing && ch.holding) {
        ch.holding = false;
        ch.fault_reorders += stored;
        store(channel, ch.held, due_ns, guard);
    }
}

// Puts a frame that reached a receiver into its ring, twice on a dup fault.
void SimCard::store(int channel, const CanFrame &frame, int64_t due_ns,
                    std::unique_lock<SimLock> &guard) {
    SimChannel &ch = ch_[channel];
    if (!deliver_once(channel, frame, due_ns, guard))
        return;
    if (ch.dup.fire()) {
        ++ch.fault_dups;
        deliver_once(channel, frame, due_ns, guard);
    }
}

// Paced: the frames that have arrived by now move from the way into the
// receive ring. Called with the card locked; it is not let go.
void SimCard::pump(int channel, int64_t now, std::unique_lock<SimLock> &guard) {
    SimChannel &ch = ch_[channel];
    while (!ch.in_flight.empty() && ch.in_flight.front().due <= now) {
        const SimInFlight &r = ch.in_flight.front();
        arrive(channel, r.frame, r.due, r.sender, r.last, guard);
        ch.in_flight.pop_front();
    }
}

// Puts one frame into a receiver's ring; false when it was dropped on a full
// buffer. Called with the card locked; an unpaced sender may wait here for
// room.
bool SimCard::deliver_once(int channel, const CanFrame &frame, int64_t due_ns,
                           std::unique_lock<SimLock> &guard) {
    SimChannel &ch = ch_[channel];
    if (ch.size == SIM_RX_FRAMES && !settings_.paced && !ch.stalled) {
        // Receivers of frames pushed so far need not wait for the batch's end,
        // nor for the end of their burst.
        for (int i = 0; i < channels_; ++i)
            ch_[i].rx_ready.notify_one();
        int64_t give_up = sim_now_ns() + SIM_FULL_WAIT_NS;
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
    ch.ring[slot] = frame;
    ch.corrupted[slot] = ch.corrupt.fire();
    if (ch.corrupted[slot])
        corrupt_frame(ch, ch.ring[slot]);
    ch.due[slot] = due_ns;
    ++ch.size;
    return true;
}

uint32_t SimCard::transmit(int channel, const CanFrame *frames, uint32_t count) {
    std::unique_lock<SimLock> guard(lock_);
    SimChannel &self = ch_[channel];
    SimBus &bus = bus_[settings_.bus[channel]];
    if (self.txshort.fire()) {
        // The call accepts one frame fewer than asked, and says so in one
        // line as every other failed call does.
        lib_error("VCI_Transmit", channel,
                  "injected short transmit (CANTEST_SIM_FAULTS txshort): %u of %u frames accepted",
                  count - 1, count);
        --count;
        ++self.short_calls;
    }
    int64_t now = sim_now_ns();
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
        heard = heard || hears[i];
    }
    bool reached[4] = {}; // receivers given a frame of this call
    uint32_t sent = 0;
    int64_t last_end = now;
    bool queued = false; // transmit type 4 seen: do not wait for the wire
    for (; sent < count; ++sent) {
        const CanFrame &in = frames[sent];
        bool self_test = in.TxType == 2 || in.TxType == 3;
        bool single_shot = in.TxType == 1 || in.TxType == 3;
        bool no_wait = in.TxType == 4;
        if (no_wait && settings_.paced) {
            while (!self.tx_queue.empty() && self.tx_queue.front() <= now)
                self.tx_queue.pop_front();
            if (self.tx_queue.size() >= SIM_TX_QUEUE) {
                lib_error("VCI_Transmit", channel,
                          "transmit queue full (%u frames): %u of %u frames accepted", SIM_TX_QUEUE,
                          sent, count);
                break;
            }
        }
        if (self.ctrl.bus_off()) {
            lib_error("VCI_Transmit", channel,
                      "controller bus-off (transmit error counter %u): %u of %u frames sent; the "
                      "simulated card does not restart it",
                      self.ctrl.account().tec, sent, count);
            break;
        }
        bool acknowledged = self_test || heard;
        if (!acknowledged) {
            // The controller tries again after every ACK error until it is
            // error-passive, where its counter stops; the frame is not sent.
            do {
                self.ctrl.transmit_error(ERR_ACK);
            } while (!self.ctrl.error_passive() && !self.ctrl.bus_off());
            lib_error("VCI_Transmit", channel,
                      "no acknowledgement: no other channel is started on this bus at this bit "
                      "timing; the controller is %s, transmit error counter %u; %u of %u frames "
                      "sent",
                      ctrl_state_name(self.ctrl.account().state), self.ctrl.account().tec, sent,
                      count);
            break;
        }

        // The frame as the bus carries it.
        CanFrame f = {};
        f.Extended = in.Extended ? 1 : 0;
        f.ID = in.ID & (f.Extended ? 0x1FFFFFFFu : 0x7FFu);
        f.RemoteFlag = in.RemoteFlag ? 1 : 0;
        f.Length = in.Length > 8 ? 8 : in.Length;
        if (!f.RemoteFlag)
            memcpy(f.Data, in.Data, f.Length);

        uint32_t bits = settings_.paced || self.buserr.every ? sim_frame_bits(f) : 0;
        if (self.buserr.fire()) {
            // Destroyed on the wire by an error frame: every node sees it and
            // the counters move. The frame goes again (below) unless it was
            // single-shot or that took the sender bus-off.
            static const ErrClass kinds[] = {ERR_STUFF, ERR_FORM, ERR_BIT, ERR_CRC};
            ErrClass cls = kinds[self.bus_errors_made++ % 4];
            self.ctrl.transmit_error(cls);
            for (int i = 0; i < channels_; ++i)
                if (hears[i])
                    ch_[i].ctrl.receive_error(cls);
            ++bus.frames_destroyed;
            if (settings_.paced) {
                uint32_t lost_bits = bits - SIM_DESTROYED_TAIL_BITS + SIM_ERROR_FRAME_BITS;
                int64_t lost_ns = static_cast<int64_t>(lost_bits) * self.timing.bit_ns;
                bus.free_ns = (bus.free_ns > now ? bus.free_ns : now) + lost_ns;
                bus.bits_carried += lost_bits;
                bus.busy_ns += lost_ns;
                last_end = bus.free_ns;
            }
            if (single_shot) {
                // A controller in one-shot mode does not try again: the
                // transmission failed, and the call ends with it.
                lib_error("VCI_Transmit", channel,
                          "single-shot frame destroyed by a %s error on the wire (injected: "
                          "CANTEST_SIM_FAULTS buserr) and not sent again: %u of %u frames sent",
                          err_class_name(cls), sent, count);
                break;
            }
            if (self.ctrl.bus_off()) {
                lib_error("VCI_Transmit", channel,
                          "controller bus-off after a bus error (transmit error counter %u): %u "
                          "of %u frames sent",
                          self.ctrl.account().tec, sent, count);
                break;
            }
        }
        self.ctrl.transmit_ok();
        for (int i = 0; i < channels_; ++i)
            if (hears[i])
                ch_[i].ctrl.receive_ok();

        int64_t end = now;
        if (settings_.paced) {
            int64_t wire_ns = static_cast<int64_t>(bits) * self.timing.bit_ns;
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

        // A deaf channel's controller acknowledged above; its receiver gets
        // nothing.
        for (int i = 0; i < channels_; ++i) {
            if (!(hears[i] || (i == channel && self_test)) || i == settings_.deaf)
                continue;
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
    guard.unlock();
    // A single-shot frame destroyed at the batch's end leaves the wire busy
    // until its error frame is over.
    if (settings_.paced && !queued && last_end > now)
        sim_sleep_until(last_end);
    return sent;
}

int32_t SimCard::receive(int channel, CanFrame *frames, uint32_t capacity, int32_t wait_ms) {
    SimChannel &ch = ch_[channel];
    std::lock_guard<std::mutex> one_call(ch.rx_call);
    std::unique_lock<SimLock> guard(lock_);
    if (ch.rxfail.fire()) {
        ++ch.failed_calls;
        lib_error("VCI_Receive", channel, "injected reception failure (CANTEST_SIM_FAULTS rxfail)");
        return -1;
    }
    int64_t now = sim_now_ns();
    if (settings_.paced)
        pump(channel, now, guard);
    if (ch.overrun_untold > 0) {
        lib_error("VCI_Receive", channel, "%llu frames lost in the controller (receive overrun)",
                  static_cast<unsigned long long>(ch.overrun_untold));
        ch.overrun_untold = 0;
        return -1;
    }
    if (ch.dropped > ch.dropped_told) {
        lib_error("VCI_Receive", channel,
                  "%llu frames dropped on a full receive buffer (%u frames)",
                  static_cast<unsigned long long>(ch.dropped - ch.dropped_told), SIM_RX_FRAMES);
        ch.dropped_told = ch.dropped;
        return -1;
    }
    int64_t deadline = now + static_cast<int64_t>(wait_ms) * 1000000;
    for (;;) {
        // Nothing there: wait for the first frame until the call's wait ends.
        // Frames there, or on their way: hand them over in bursts, once the
        // burst window after the first one arrived has passed (but never past
        // the call's wait).
        int64_t wake = deadline;
        int64_t first_due = ch.size > 0             ? ch.due[ch.head]
                            : !ch.in_flight.empty() ? ch.in_flight.front().due
                                                    : -1;
        if (first_due >= 0 && first_due + SIM_RX_BURST_NS < wake)
            wake = first_due + SIM_RX_BURST_NS;
        if (now >= wake)
            break;
        // A receiver that waits for a burst's end wakes by itself; only one
        // that waits for a first frame needs a sender's signal. (Signalling
        // every waiter after every batch cost an unpaced sender a wake-up
        // system call per batch per receiver, more than half its time.)
        ch.rx_waiting = first_due < 0;
        ch.rx_ready.wait_until(guard, sim_time_point(wake));
        ch.rx_waiting = false;
        now = sim_now_ns();
        if (settings_.paced)
            pump(channel, now, guard);
    }
    ch.rx_waiting = false;
    // Every frame in the ring has arrived.
    uint32_t n = capacity < ch.size ? capacity : ch.size;
    if (n == 0)
        return 0;

    // Copy without the card's lock: senders only ever write past head + size,
    // and these n slots stay counted in size (so untouched) until the copy is
    // done; rx_call keeps other receive calls on this channel out. The lock
    // taken above orders the senders' writes of these slots before the reads.
    uint32_t head = ch.head;
    guard.unlock();
    uint32_t first = n < SIM_RX_FRAMES - head ? n : SIM_RX_FRAMES - head;
    memcpy(frames, &ch.ring[head], first * sizeof(CanFrame));
    memcpy(frames + first, &ch.ring[0], (n - first) * sizeof(CanFrame));
    uint32_t corrupted = 0;
    for (uint32_t k = 0; k < n; ++k)
        corrupted += ch.corrupted[(head + k) % SIM_RX_FRAMES];
    guard.lock();

    ch.corrupt_taken += corrupted;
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
    return static_cast<int32_t>(n);
}

// One bus's statistics line; named: the card has more than one bus, and the
// line names this one by its channels ("bus 0+1").
void SimCard::bus_stats(int b, bool named, int64_t open_ns) const {
    const SimBus &bus = bus_[b];
    uint64_t dropped = 0, corrupted = 0, corrupt_taken = 0, lost = 0, shorts = 0, fails = 0,
             dups = 0, overruns = 0, reorders = 0;
    char name[16] = "";
    int deaf = -1;
    for (int i = 0; i < channels_; ++i) {
        if (settings_.bus[i] != b)
            continue;
        const SimChannel &ch = ch_[i];
        dropped += ch.dropped;
        corrupted += ch.corruptions;
        corrupt_taken += ch.corrupt_taken;
        lost += ch.fault_drops;
        shorts += ch.short_calls;
        fails += ch.failed_calls;
        dups += ch.fault_dups;
        overruns += ch.ctrl.account().overruns;
        reorders += ch.fault_reorders;
        if (i == settings_.deaf)
            deaf = i;
        if (named) {
            size_t at = strlen(name);
            snprintf(name + at, sizeof name - at, "%s%d", at == 0 ? " " : "+", i);
        }
    }
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    char faults[320] = "";
    const SimSettings &f = settings_;
    if (f.corrupt || f.drop || f.txshort || f.rxfail || f.dup || f.buserr || f.overrun ||
        f.reorder || f.deaf >= 0) {
        int at = snprintf(faults, sizeof faults,
                          "; injected: %llu corrupted (%llu of them received), %llu lost, %llu "
                          "short transmits, %llu failed receives, %llu duplicated, %llu destroyed "
                          "by bus errors, %llu lost to overruns",
                          u(corrupted), u(corrupt_taken), u(lost), u(shorts), u(fails), u(dups),
                          u(bus.frames_destroyed), u(overruns));
        if (f.reorder && at > 0 && static_cast<size_t>(at) < sizeof faults)
            at += snprintf(faults + at, sizeof faults - at, ", %llu swapped out of order",
                           u(reorders));
        if (deaf >= 0 && at > 0 && static_cast<size_t>(at) < sizeof faults)
            snprintf(faults + at, sizeof faults - at, ", CAN%d deaf", deaf);
    }
    double load = open_ns > 0 ? 100.0 * static_cast<double>(bus.busy_ns) / open_ns : 0.0;
    fprintf(stderr,
            "canlib: card %d/%d bus%s: %llu frames, %llu bits, bus load %.1f%% over %.3f s, %llu "
            "dropped on full receive buffers%s%s\n",
            dev_type_, dev_idx_, name, u(bus.frames_carried), u(bus.bits_carried), load,
            open_ns / 1e9, u(dropped), settings_.paced ? "" : " (unpaced: no wire time)", faults);
}

void SimCard::close() {
    std::unique_lock<SimLock> guard(lock_);
    int64_t now = sim_now_ns();
    for (int i = 0; i < channels_; ++i) {
        SimChannel &ch = ch_[i];
        // The frames that arrived while nobody read count as a receiver's
        // would: overruns, full buffers.
        if (settings_.paced)
            pump(i, now, guard);
        if (ch.dropped != 0)
            fprintf(stderr,
                    "canlib: VCI_CloseDevice: CAN%d dropped %llu frames on a full receive buffer "
                    "(%u frames)\n",
                    i, static_cast<unsigned long long>(ch.dropped), SIM_RX_FRAMES);
        // Wake an unpaced sender that waits for room on this channel.
        ch.started = false;
        ch.room.notify_all();
    }
    if (settings_.stats) {
        bool one_bus = true;
        for (int i = 0; i < channels_; ++i)
            one_bus = one_bus && settings_.bus[i] == settings_.bus[0];
        int64_t open_ns = sim_now_ns() - opened_ns_;
        for (int b = 0; b < channels_; ++b)
            if (settings_.bus[b] == b)
                bus_stats(b, !one_bus, open_ns);
        char where[32];
        snprintf(where, sizeof where, "card %d/%d", dev_type_, dev_idx_);
        for (int i = 0; i < channels_; ++i) {
            if (!ch_[i].initialised)
                continue;
            char line[512];
            health_line(line, sizeof line, i, where, ch_[i].ctrl.account());
            fprintf(stderr, "%s\n", line);
        }
    }
}

// The card's name as the close line gives it; a controller's account once
// the channel was initialised.
bool SimCard::account(int channel, ChannelAccount &out) {
    std::lock_guard<SimLock> guard(lock_);
    snprintf(out.where, sizeof out.where, "card %d/%d", dev_type_, dev_idx_);
    out.controller = ch_[channel].initialised;
    if (out.controller)
        out.health = ch_[channel].ctrl.account();
    return true;
}

} // namespace

std::unique_ptr<Card> sim_open(int32_t dev_type, int32_t dev_idx) {
    int channels = dev_type == 14 ? 4 : 2;
    if (dev_idx < 0 || dev_idx > 3) {
        lib_error("VCI_OpenDevice", -1, "no simulated card %d of type %d: indices are 0 to 3",
                  dev_idx, dev_type);
        return nullptr;
    }
    SimSettings settings;
    if (!sim_read_settings(settings, channels))
        return nullptr;
    return std::make_unique<SimCard>(dev_type, dev_idx, channels, settings);
}

} // namespace canlib
