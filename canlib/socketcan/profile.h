// The SocketCAN backend's profile (CANTEST_SOCKETCAN_PROFILE=1, a bench
// setting, off by default): where the transmit and receive calls spent their
// thread's CPU time, per stage and per frame, and the process's share of the
// traffic's span, printed at close. Everything it keeps and prints is here;
// the calls in socketcan/io.cpp hold a stopwatch and call its hooks, each an
// inline test of one flag that the card sets at its open, so with the
// profile off no clock is read and nothing is summed.
//
// Threads: each channel's receive figures are summed by its receiving thread
// and the transmit figures by the sending thread (under the channel's
// rx_lock and tx_lock), read at close while a receiver may still run:
// atomics. The traffic span is written by the sender and every receiver:
// under the profile's own lock.
#pragma once

#include "socketcan/parse.h"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace canlib {

// A CPU-time clock (CLOCK_THREAD_CPUTIME_ID, CLOCK_PROCESS_CPUTIME_ID) in ns.
inline int64_t sock_cpu_ns(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A call's stopwatch on its thread's CPU time (kernel time included, time
// other threads ran left out): each lap adds the time since the last one to
// a stage. Off, it reads no clock.
class SockStopwatch {
  public:
    explicit SockStopwatch(bool on)
        : on_(on), mark_(on ? sock_cpu_ns(CLOCK_THREAD_CPUTIME_ID) : 0) {}
    bool on() const { return on_; }
    int64_t started() const { return mark_; }
    void lap(int64_t &into) {
        if (on_) [[unlikely]]
            into += next();
    }
    void lap(std::atomic<uint64_t> &into) {
        if (on_) [[unlikely]]
            into.fetch_add(static_cast<uint64_t>(next()), std::memory_order_relaxed);
    }

  private:
    int64_t next() {
        int64_t t = sock_cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        int64_t d = t - mark_;
        mark_ = t;
        return d;
    }
    bool on_;
    int64_t mark_;
};

// A receive call's stages, summed by its stopwatch: the poll and the gather,
// recvmmsg, the mapping into the records.
struct SockRxStages {
    int64_t wait_ns = 0, recv_ns = 0, take_ns = 0;
};

// One channel's figures.
struct SockChannelProfile {
    // The receive calls that handed frames over; tool_ns is the receiving
    // thread's CPU time between such a call's return and the next call: the
    // tool's own work on the batch.
    std::atomic<uint64_t> calls{0}, frames{0}, wait_ns{0}, recv_ns{0}, take_ns{0}, tool_ns{0};
    int64_t returned_ns = 0; // the thread's CPU time at such a call's return; under rx_lock
    // The transmit calls: the sending thread's CPU in the mapping into the
    // kernel's frames, in sendmmsg, and in the waits on a full queue (poll,
    // sleep), and how often a sendmmsg found the queue full.
    std::atomic<uint64_t> tx_calls{0}, tx_frames{0}, tx_map_ns{0}, tx_send_ns{0}, tx_full_ns{0},
        tx_full{0};
};

class SockProfile {
  public:
    SockProfile(); // on when CANTEST_SOCKETCAN_PROFILE is 1
    bool on() const { return on_; }

    // The hooks of the calls (socketcan/io.cpp).
    // A receive call began (watch started at its start).
    void rx_begin(int channel, const SockStopwatch &watch) {
        if (on_) [[unlikely]]
            rx_began(ch_[channel], watch.started());
    }
    // A receive call hands n > 0 frames over.
    void rx_end(int channel, uint32_t n, const SockRxStages &stages) {
        if (on_) [[unlikely]]
            rx_ended(ch_[channel], n, stages);
    }
    // A transmit call began (watch started at its start); it returns later.
    void tx_begin(const SockStopwatch &watch) {
        if (on_) [[unlikely]]
            tx_began(watch.started());
    }
    void tx_return() {
        if (on_) [[unlikely]]
            tx_returned();
    }
    // A transmit call of count frames has the channel.
    void tx_call(int channel, uint32_t count) {
        if (on_) [[unlikely]] {
            ch_[channel].tx_calls.fetch_add(1, std::memory_order_relaxed);
            ch_[channel].tx_frames.fetch_add(count, std::memory_order_relaxed);
        }
    }
    // A sendmmsg found the queue full.
    void tx_queue_full(int channel) {
        if (on_) [[unlikely]]
            ch_[channel].tx_full.fetch_add(1, std::memory_order_relaxed);
    }
    // The transmit stages' sums, for the stopwatch's laps.
    std::atomic<uint64_t> &tx_map_ns(int channel) { return ch_[channel].tx_map_ns; }
    std::atomic<uint64_t> &tx_send_ns(int channel) { return ch_[channel].tx_send_ns; }
    std::atomic<uint64_t> &tx_full_ns(int channel) { return ch_[channel].tx_full_ns; }

    // At close, channel by channel of channels: its receive and transmit
    // lines, and after the last one the card's (the traffic, the process).
    void report(int channel, int channels, const char *ifname);

  private:
    // The traffic span's marks: the process's CPU time, the guest's idle
    // time (/proc/uptime), the process's context switches and the monotonic
    // clock at the first transmit call and at the last receive call that
    // handed frames over.
    struct Mark {
        int64_t mono_ns = 0, cpu_ns = 0, idle_ns = -1;
        long voluntary = 0, involuntary = 0;
    };
    static void mark(Mark &into);
    void rx_began(SockChannelProfile &p, int64_t now);
    void rx_ended(SockChannelProfile &p, uint32_t n, const SockRxStages &stages);
    void tx_began(int64_t now);
    void tx_returned();

    const bool on_;
    SockChannelProfile ch_[SOCK_MAX_CHANNELS];
    std::mutex lock_; // guards what follows
    bool began_ = false;
    Mark begin_, last_;
    // The sending thread's CPU time at a transmit call's return, and its CPU
    // between such a return and the next call (the tool making and noting
    // the next batch): the tool has one sending thread.
    int64_t tx_returned_ns_ = 0;
    uint64_t tx_tool_ns_ = 0;
};

} // namespace canlib
