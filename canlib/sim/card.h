// Inside the simulated card: its channels, buses and card, shared by its
// files: sim/card.cpp (the card front: the model block, bring-up, close, the
// statistics and the account), sim/bus.cpp (the bus schedule: who hears a
// frame, its wire time, acknowledgement and bus errors, the paced wait),
// sim/buffers.cpp (the channel buffers: frames on their way, the receive
// ring and the receive call, asking sim/faults.h which faults of delivery
// are due) and sim/peer.cpp (the far side). SimCard declares its members in
// one group per file, in that order.
#pragma once

#include "backend.h"
#include "monotonic.h"
#include "sim/bits.h"
#include "sim/faults.h"
#include "sim/health.h"
#include "sim/peer.h"
#include "sim/settings.h"
#include "sim/truth.h"
#include "stamps.h"

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace canlib {

constexpr uint32_t SIM_RX_FRAMES = 1u << 17;     // 131,072 frames per channel
constexpr uint32_t SIM_TX_QUEUE = 256;           // frames, for transmit type 4
constexpr int64_t SIM_RX_BURST_NS = 2000000;     // 2 ms, see the model above
constexpr int64_t SIM_RX_STREAM_NS = 16000000;   // 16 ms, a stream's bursts
constexpr uint32_t SIM_RX_STREAM_FRAMES = 16;    // a burst this large: a stream
constexpr int64_t SIM_WAKE_EARLY_NS = 120000;    // 120 us at most, see sim_sleep_until
constexpr int64_t SIM_FULL_WAIT_NS = 1000000000; // unpaced: wait for room, 1 s
constexpr int64_t SIM_GONE_WAIT_NS = 5000000000; // a sender waits for its channel back, 5 s
// A frame destroyed by an error frame: its bits up to the ACK slot (all but
// the last 10: ACK slot and delimiter, EOF), then a 6-bit error flag, an
// 8-bit delimiter and the 3-bit intermission, before it is sent again.
constexpr uint32_t SIM_ERROR_FRAME_BITS = 6 + 8 + 3;
constexpr uint32_t SIM_DESTROYED_TAIL_BITS = 10;

inline std::chrono::steady_clock::time_point sim_time_point(int64_t ns) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

// Sleeps until ns on the monotonic clock, never returning before it
// (sim/bus.cpp says how).
void sim_sleep_until(int64_t ns);

// The card's lock. It is held for a microsecond or so at a time (one batch
// in, one burst out), so a caller that finds it taken spins briefly before it
// sleeps: putting a thread to sleep and waking it costs more than the wait.
// Briefly: some 2 us of pauses (a spin of 200 was a tenth of a paced
// four-channel run's CPU).
class SimLock {
  public:
    void lock() {
        for (int i = 0; i < 40; ++i) {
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

// A receive buffer's array, zeroed by calloc rather than written: a large
// calloc is fresh memory from the kernel, whose pages become resident only
// when something is first written to them.
template <typename T> class SimSlots {
  public:
    SimSlots() = default;
    SimSlots(const SimSlots &) = delete;
    SimSlots &operator=(const SimSlots &) = delete;
    ~SimSlots() { free(p_); }
    // False when the memory cannot be had.
    bool allocate(size_t n) {
        free(p_);
        p_ = static_cast<T *>(calloc(n, sizeof(T)));
        return p_ != nullptr;
    }
    T &operator[](size_t i) { return p_[i]; }
    const T &operator[](size_t i) const { return p_[i]; }

  private:
    T *p_ = nullptr;
};

// A receive ring's slots: each frame's first 24 bytes (its head and its first
// 8 data bytes: all of a classic frame) in one array, an FD frame's bytes 8-63
// in a second. A classic run never writes the second, whose pages then never
// become resident, and moves a third of an FD record's bytes.
constexpr size_t SIM_SLOT_HEAD = CAN_FD_CLASSIC_PART;
struct SimSlotHead {
    unsigned char bytes[SIM_SLOT_HEAD];
};
struct SimSlotTail {
    unsigned char bytes[sizeof(CanFdFrame::Data) - 8];
};

class SimRing {
  public:
    // False when the memory cannot be had.
    bool allocate(size_t n) { return heads_.allocate(n) && tails_.allocate(n); }
    void put(size_t i, const CanFdFrame &frame) {
        memcpy(&heads_[i], &frame, SIM_SLOT_HEAD);
        if (frame.Kind == CAN_KIND_FD)
            memcpy(&tails_[i], frame.Data + 8, sizeof(SimSlotTail));
    }
    // The frame as the FD call hands it over: a classic frame's bytes past
    // its 8 are 0.
    void take(size_t i, CanFdFrame &out) const {
        memcpy(&out, &heads_[i], SIM_SLOT_HEAD);
        if (out.Kind == CAN_KIND_FD)
            memcpy(out.Data + 8, &tails_[i], sizeof(SimSlotTail));
        else
            memset(out.Data + 8, 0, sizeof(SimSlotTail));
    }
    // A classic frame into a classic record; false for an FD frame, which
    // no classic record holds.
    bool take_classic(size_t i, CanFrame &out) const {
        const unsigned char *head = heads_[i].bytes;
        if (head[offsetof(CanFdFrame, Kind)] != CAN_KIND_CLASSIC)
            return false;
        can_classic_from_fd_part(head, out);
        return true;
    }

  private:
    SimSlots<SimSlotHead> heads_;
    SimSlots<SimSlotTail> tails_;
};

// A first-in first-out queue over one array that doubles when full and never
// shrinks: once it has held a batch it allocates nothing more (a deque of
// frame records allocates a block every five frames).
template <typename T> class SimFifo {
  public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    T &front() { return buf_[head_]; }
    // Element i from the front (i < size()).
    T &at(size_t i) { return buf_[(head_ + i) & (buf_.size() - 1)]; }
    T &back() { return buf_[(head_ + size_ - 1) & (buf_.size() - 1)]; }
    void push_back(const T &v) {
        if (size_ == buf_.size())
            grow();
        buf_[(head_ + size_) & (buf_.size() - 1)] = v;
        ++size_;
    }
    void pop_front() {
        head_ = (head_ + 1) & (buf_.size() - 1);
        --size_;
    }

  private:
    void grow() {
        std::vector<T> bigger(buf_.empty() ? 64 : buf_.size() * 2);
        for (size_t i = 0; i < size_; ++i)
            bigger[i] = buf_[(head_ + i) & (buf_.size() - 1)];
        buf_.swap(bigger);
        head_ = 0;
    }
    std::vector<T> buf_; // a power of two long
    size_t head_ = 0, size_ = 0;
};

// Paced: a frame on its way, as the bus carries it, timestamped: kept once
// in its bus's queue however many receivers hear it, until the last of them
// has taken it.
struct SimWireFrame {
    CanFdFrame frame;
    uint32_t receivers; // receivers that have yet to take it
};

// Paced: a frame on its way to one receiver, by its place in its bus's queue.
struct SimInFlight {
    uint64_t seq;   // the frame in its bus's queue (SimBus::wire_base counts from 0)
    int64_t due;    // when its last bit has left the wire
    uint8_t sender; // the channel that sent it
    bool last;      // its sender's last frame to this receiver in that call
};

// Who hears one sender's frames, by kind: a classic frame, an FD frame, an
// FD frame with BRS (sim/bus.cpp).
struct SimListeners {
    bool classic[4] = {}, fd[4] = {}, brs[4] = {};
    bool any_classic = false, any_fd = false, any_brs = false;
    const bool *to(bool is_fd, bool is_brs) const { return is_brs ? brs : is_fd ? fd : classic; }
    bool heard(bool is_fd, bool is_brs) const {
        return is_brs ? any_brs : is_fd ? any_fd : any_classic;
    }
};

// A frame's bits on the wire and their time, ns; 0 where nothing needs them.
struct SimWireTime {
    uint32_t bits = 0;
    int64_t ns = 0;
};

// The receivers a transmit call gave a frame.
struct SimReached {
    bool any[4] = {};
};

struct SimChannel {
    bool initialised = false;
    bool started = false;
    SimTiming timing{};
    // Brought up for FD (VCI_InitCANFD): it takes FD frames, sent at this
    // data phase when they switch bit rate. A classic channel takes them for
    // form errors.
    bool fd = false;
    SimPhase nominal{}; // from timing
    SimPhase data{};    // FD: the data phase

    // Receive ring: frames and the times they become visible.
    SimRing ring;
    SimSlots<int64_t> due;
    SimSlots<uint8_t> corrupted; // sender + 1 for a frame corrupted on purpose, else 0
                                 // (kept when corrupt.every is set)
    uint32_t head = 0;
    uint32_t size = 0;
    uint64_t dropped = 0;
    uint64_t dropped_told = 0;   // of them, reported by a failed receive call
    uint64_t overrun_untold = 0; // frames lost to overruns since the last report
    SimController ctrl;
    bool rx_waiting = false;    // a receive call sleeps on rx_ready for a first frame
    bool streaming = false;     // paced: the last receive call took a stream's burst
    bool far_side_done = false; // paced: the last frame to arrive ended the far side's
                                // replies to a batch
    bool room_waiting = false;  // an unpaced sender sleeps on room
    bool stalled = false;       // unpaced: the receiver left a full buffer unread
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
    SimFifo<SimInFlight> in_flight;

    // Its injected faults: their counters, the frame a reorder holds back,
    // their statistics (sim/faults.h).
    SimFaults faults;

    // Its spells off the bus. handed_on: the frames its transmit calls handed
    // on over the test (an outage's sent_before); started_ns: VCI_StartCAN,
    // which the lines' times count from.
    uint64_t handed_on = 0;
    int64_t started_ns = 0;
    // The transmit stamps of its stream (vci_stamps.h): written under the
    // card's lock, read by any thread; stream: frames accepted since start.
    // Paced, a stamp a frame (its start of frame); unpaced, a run of frames
    // a call (the call's time), in call_stamps. Only the one used is taken.
    TxStampRing stamps;
    TxStampRuns call_stamps;
    uint64_t stream = 0;
    uint32_t outages = 0;
    Outage outage[OUTAGES_KEPT];
    // Its last bus-off: when, and its counters then.
    int64_t off_ns = 0;
    uint32_t off_tec = 0, off_rec = 0;
    // CANTEST_SIM_GONE: its spell seen to begin (and its outage, -1 past
    // those kept), seen to end; a receive call said it is gone and not yet
    // that it is back.
    bool gone_noted = false, back_noted = false, rx_gone_said = false;
    int gone_outage = -1;
};

// One bus of the card: its wire schedule and its figures.
struct SimBus {
    int64_t free_ns = 0; // end of the last frame scheduled on the wire
    uint64_t frames_carried = 0;
    uint64_t bits_carried = 0;
    uint64_t busy_ns = 0;          // wire time of the frames carried
    uint64_t frames_destroyed = 0; // by injected bus errors
    // Paced: the frames on their way to the bus's receivers, oldest first;
    // wire_base is the seq of the front one.
    SimFifo<SimWireFrame> wire;
    uint64_t wire_base = 0;
};

class SimCard : public Card {
  public:
    // sim/card.cpp: the card front (bring-up, close, the account)
    SimCard(int32_t dev_type, int32_t dev_idx, int channels, const SimSettings &settings);

    int channel_count() const override { return channels_; }
    // False when the receive buffers could not be had.
    bool allocated() const { return allocated_; }

    bool init(int channel, const CanFdInitConfig &fd, const char *call) override;
    bool start(int channel) override;
    void close() override;
    bool account(int channel, ChannelAccount &out) override;
    // Paced, a frame's transmit stamp is its start of frame on the wire and
    // its receive stamp the end of its last bit; unpaced both are the
    // transmit call's time (sim/bus.cpp).
    uint32_t tx_stamps(int channel, uint64_t first, uint32_t count, int64_t *out) override {
        const SimChannel &ch = ch_[channel];
        return ch.stamps.ready() ? ch.stamps.read(first, count, out)
                                 : ch.call_stamps.read(first, count, out);
    }
    void stamp_clocks(int /*channel*/, int32_t &tx, int32_t &rx) const override {
        tx = rx = settings_.paced ? CAN_CLOCK_WIRE : CAN_CLOCK_CALL;
    }
    // Its frames are stamped from the open (sim/bus.cpp stamps them).
    bool time_base(int64_t &monotonic_ns) const override {
        monotonic_ns = opened_ns_;
        return true;
    }

    // sim/bus.cpp: the bus schedule
    uint32_t transmit(int channel, const TxBatch &frames, const char *call) override;
    // sim/buffers.cpp: the receive buffers
    int32_t receive(int channel, RxBuffer &frames, int32_t wait_ms, const char *call) override;

  private:
    // sim/card.cpp: the statistics at close, the channels' spells off the bus
    void bus_stats(int bus, bool named, int64_t open_ns) const;
    void sender_stats() const;
    // CANTEST_SIM_GONE's spell on the monotonic clock, [from, until) (until
    // INT64_MAX: for good); false before the card's first transmit call.
    bool gone_spell(int64_t &from, int64_t &until) const;
    bool gone_at(int channel, int64_t t) const {
        int64_t from, until;
        return channel >= 0 && channel == settings_.gone_channel && gone_spell(from, until) &&
               t >= from && t < until;
    }
    // The spell's outage once it has begun, its end once over.
    void note_gone(int64_t now);
    // An outage in the channel's account: its index, -1 past those kept.
    int add_outage(SimChannel &ch, OutageCause cause, int64_t start_ns);
    // Seconds from the channel's start to t, for the lines.
    double since_start(const SimChannel &ch, int64_t t) const {
        return static_cast<double>(t - ch.started_ns) / 1e9;
    }
    // sim/bus.cpp: a transmit call's steps, in order
    // Who hears a channel's frames: worked out for every channel whenever a
    // channel is brought up, started or closed (relisten), read by each call.
    SimListeners listeners(int channel) const { return heard_by_[channel]; }
    SimListeners work_out_listeners(int channel) const;
    void relisten();
    bool may_send(int channel, const SimListeners &l, const CanFdFrame &in, int64_t now,
                  uint32_t sent, uint32_t count, const char *call);
    SimListeners present(int channel, const SimListeners &l, int64_t now) const;
    SimWireTime wire_time(const SimChannel &self, const CanFdFrame &f, bool brs) const;
    int bus_error(int channel, const bool *to, const SimWireTime &wire, bool single_shot,
                  int64_t now, int64_t &last_end, uint32_t sent, uint32_t count, const char *call);
    int64_t schedule(int channel, const SimListeners &l, const bool *to, bool fd,
                     const SimWireTime &wire, bool no_wait, int64_t now);
    void deliver(int channel, const CanFdFrame &f, int64_t end, const bool *to, bool self_test,
                 unsigned missed, SimReached &reached, std::unique_lock<SimLock> &guard);
    void end_of_call(int channel, const SimReached &reached, int64_t now,
                     std::unique_lock<SimLock> &guard);
    bool went_bus_off(int channel, int64_t off, uint32_t sent, uint32_t count, SimReached &reached,
                      int64_t &now, std::unique_lock<SimLock> &guard, const char *call);
    bool sender_back(int channel, uint32_t sent, uint32_t count, SimReached &reached,
                     int64_t &now, std::unique_lock<SimLock> &guard, const char *call);
    // sim/buffers.cpp: the channels' frames on the way and receive buffers
    // Frame f of sender for receiver i, its last bit at end: paced, in its
    // bus's queue once (on_wire says whether it is there yet) with receiver
    // i's place in it; unpaced, delivered at once.
    void hand_over(int i, SimBus &bus, bool &on_wire, const CanFdFrame &f, int64_t end, int sender,
                   std::unique_lock<SimLock> &guard);
    void arrive(int channel, const CanFdFrame &frame, int64_t due_ns, int sender, bool last,
                std::unique_lock<SimLock> &guard);
    // Both: the frame's sender; store gives the copies it corrupted.
    uint32_t store(int channel, const CanFdFrame &frame, int64_t due_ns, int sender,
                   std::unique_lock<SimLock> &guard);
    bool deliver_once(int channel, const CanFdFrame &frame, int64_t due_ns, int sender,
                      bool &corrupted, std::unique_lock<SimLock> &guard);
    void pump(int channel, int64_t now, std::unique_lock<SimLock> &guard);
    // sim/peer.cpp: the far side on a channel of its own
    bool peer_hears(int channel) const;
    void peer_heard(int sender, const CanFdFrame &frame, int64_t end);
    void peer_begin(int channel, std::unique_lock<SimLock> &guard);
    void peer_send(int channel, int64_t now, std::unique_lock<SimLock> &guard);
    void peer_close() const;

    const int32_t dev_type_, dev_idx_;
    const int channels_;
    const SimSettings settings_;
    const int64_t opened_ns_;
    bool allocated_ = true;
    // Tests only: the card's account of every frame (sim/truth.h), null
    // unless asked for when the card was opened.
    const std::unique_ptr<SimTruth> truth_ =
        sim_truth_recording() ? std::make_unique<SimTruth>() : nullptr;
    // Any fault that arrive injects but corrupt; or the account, which
    // arrive keeps.
    const bool delivery_faults_ =
        settings_.drop || settings_.overrun || settings_.reorder || settings_.dup || truth_;

    SimLock lock_;
    int64_t first_tx_ns_ = 0; // the card's first transmit call; 0: none yet
    SimChannel ch_[4];
    SimListeners heard_by_[4]; // listeners(), under the lock
    SimBus bus_[4]; // by the lowest channel on the bus (settings_.bus)
    SimPeer peer_;  // the far side, under the lock
};

// Inline: every frame and receiver of a transmit call comes through here.
[[gnu::always_inline]] inline void SimCard::hand_over(int i, SimBus &bus, bool &on_wire,
                                                      const CanFdFrame &f, int64_t end, int sender,
                                                      std::unique_lock<SimLock> &guard) {
    if (settings_.paced) {
        if (!on_wire) {
            bus.wire.push_back({f, 0});
            on_wire = true;
        }
        ++bus.wire.back().receivers;
        uint64_t seq = bus.wire_base + bus.wire.size() - 1;
        ch_[i].in_flight.push_back({seq, end, static_cast<uint8_t>(sender), false});
    } else if (!delivery_faults_) {
        // What arrive comes to: unpaced, the hot path (a corrupt fault
        // still acts in deliver_once).
        ++ch_[i].faults.from[sender].arrived;
        bool corrupted = false;
        deliver_once(i, f, end, sender, corrupted, guard);
    } else {
        arrive(i, f, end, sender, false, guard);
    }
}

} // namespace canlib
