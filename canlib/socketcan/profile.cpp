// The SocketCAN backend's profile (socketcan/profile.h): what its hooks sum
// when it is on, and its lines at close.
#include "socketcan/profile.h"

#include "monotonic.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace canlib {

// The setting is read here alone and on_ is const, so a later change of the environment has no
// effect. Only the exact string "1" turns the profile on; unset, empty or "01" leaves it off.
SockProfile::SockProfile()
    : on_(getenv("CANTEST_SOCKETCAN_PROFILE") != nullptr &&
          strcmp(getenv("CANTEST_SOCKETCAN_PROFILE"), "1") == 0) {}

// One mark of the traffic span (called with lock_ held).
void SockProfile::mark(Mark &into) {
    into.mono_ns = monotonic_ns();
    into.cpu_ns = sock_cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
    // Set anew for each mark, since last_ is overwritten again and again: if /proc/uptime cannot
    // be read, -1 stays rather than an older mark's idle time, and report prints -1.0 for the
    // share.
    into.idle_ns = -1;
    if (FILE *f = fopen("/proc/uptime", "re")) {
        double up = 0, idle = 0;
        // The second figure is idle time in seconds summed over the CPUs, so its share of the span
        // can pass 100%: 3 s idle on four CPUs within 1 s prints 300.0.
        if (fscanf(f, "%lf %lf", &up, &idle) == 2)
            into.idle_ns = static_cast<int64_t>(idle * 1e9);
        fclose(f);
    }
    rusage use = {};
    if (getrusage(RUSAGE_SELF, &use) == 0) {
        into.voluntary = use.ru_nvcsw;
        into.involuntary = use.ru_nivcsw;
    }
}

// Adds the thread's CPU time since its last call that handed frames over. Clearing returned_ns
// counts that gap once: a return at 5000 and a begin at 8000 add 3000, and if this call hands over
// nothing, the next begin adds nothing. Both times come from a thread's own clock, so they compare
// only while one thread receives on the channel.
void SockProfile::rx_began(SockChannelProfile &p, int64_t now) {
    if (p.returned_ns != 0) {
        p.tool_ns.fetch_add(static_cast<uint64_t>(now - p.returned_ns), std::memory_order_relaxed);
        p.returned_ns = 0;
    }
}

// The sums are independent counters, so relaxed adds are enough; only last_, which all the
// receivers overwrite, needs the lock. The latest call to get here leaves the mark that ends the
// span.
void SockProfile::rx_ended(SockChannelProfile &p, uint32_t n, const SockRxStages &stages) {
    p.calls.fetch_add(1, std::memory_order_relaxed);
    p.frames.fetch_add(n, std::memory_order_relaxed);
    p.wait_ns.fetch_add(static_cast<uint64_t>(stages.wait_ns), std::memory_order_relaxed);
    p.recv_ns.fetch_add(static_cast<uint64_t>(stages.recv_ns), std::memory_order_relaxed);
    p.take_ns.fetch_add(static_cast<uint64_t>(stages.take_ns), std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> guard(lock_);
        mark(last_);
    }
    // The mark's own cost is the profile's, not the tool's.
    p.returned_ns = sock_cpu_ns(CLOCK_THREAD_CPUTIME_ID);
}

// now is the call's start on the sending thread's clock. tx_returned_ns_ is not cleared here, so
// each begin needs its tx_returned; without it the next gap would include the call itself.
void SockProfile::tx_began(int64_t now) {
    std::lock_guard<std::mutex> guard(lock_);
    if (tx_returned_ns_ != 0)
        tx_tool_ns_ += static_cast<uint64_t>(now - tx_returned_ns_);
    // Taken once, at the first transmit call, so the span keeps its start however many calls
    // follow.
    if (!began_) {
        began_ = true;
        mark(begin_);
    }
}

void SockProfile::tx_returned() {
    std::lock_guard<std::mutex> guard(lock_);
    tx_returned_ns_ = sock_cpu_ns(CLOCK_THREAD_CPUTIME_ID);
}

void SockProfile::report(int i, int channels, const char *ifname) {
    if (!on_)
        return;
    const SockChannelProfile &ch = ch_[i];
    uint64_t taken = ch.frames.load();
    // Read once, so that the figures of the line share one divisor even if a receiver is still
    // adding; zero skips the line and its divisions.
    if (taken != 0) {
        auto per_frame = [taken](const std::atomic<uint64_t> &ns) {
            return static_cast<double>(ns.load()) / static_cast<double>(taken);
        };
        fprintf(stderr,
                "canlib: CAN%d (%s) receive profile: %llu frames in %llu calls (%.1f a "
                "call); the receiving thread's CPU per frame: recvmmsg %.0f ns, mapping %.0f "
                "ns, the tool between calls (verify, match) %.0f ns, poll and gather %.0f "
                "ns\n",
                i, ifname, static_cast<unsigned long long>(taken),
                static_cast<unsigned long long>(ch.calls.load()),
                static_cast<double>(taken) / static_cast<double>(ch.calls.load()),
                per_frame(ch.recv_ns), per_frame(ch.take_ns), per_frame(ch.tool_ns),
                per_frame(ch.wait_ns));
    }
    uint64_t sent = ch.tx_frames.load();
    if (sent != 0) {
        auto per_frame = [sent](const std::atomic<uint64_t> &ns) {
            return static_cast<double>(ns.load()) / static_cast<double>(sent);
        };
        fprintf(stderr,
                "canlib: CAN%d (%s) transmit profile: %llu frames in %llu calls; the sending "
                "thread's CPU per frame: mapping %.0f ns, sendmmsg %.0f ns, waits on a full "
                "queue %.0f ns (%llu times full)\n",
                i, ifname, static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(ch.tx_calls.load()), per_frame(ch.tx_map_ns),
                per_frame(ch.tx_send_ns), per_frame(ch.tx_full_ns),
                static_cast<unsigned long long>(ch.tx_full.load()));
    }
    if (taken == 0 || i != channels - 1)
        return;
    {
        // A receiver may still be writing last_, so both marks and tx_tool_ns_ are read under the
        // lock.
        std::lock_guard<std::mutex> guard(lock_);
        uint64_t all_sent = 0;
        // tx_tool_ns_ is kept for the sending thread and not per channel, so it is divided by the
        // frames of all channels.
        for (int c = 0; c < channels; ++c)
            all_sent += ch_[c].tx_frames.load();
        const Mark &a = begin_, &b = last_;
        double span = static_cast<double>(b.mono_ns - a.mono_ns);
        // The span is not positive when the last receive mark is older than the first transmit, or
        // was never made and still holds 0. For a span of 2000 ms and 500 ms of CPU the share is
        // 25.0%; several threads running at once can take it past 100%.
        if (began_ && span > 0 && all_sent != 0)
            fprintf(stderr,
                    "canlib: traffic profile: first transmit to last frame received %.0f "
                    "ms: the process's CPU %.1f%% of it, the guest idle %.1f%% (all its "
                    "CPUs), %ld voluntary and %ld involuntary context switches; the "
                    "sending thread's CPU between transmit calls (making and noting the "
                    "frames) %.0f ns per frame sent\n",
                    span / 1e6, 100.0 * static_cast<double>(b.cpu_ns - a.cpu_ns) / span,
                    a.idle_ns < 0 || b.idle_ns < 0
                        ? -1.0
                        : 100.0 * static_cast<double>(b.idle_ns - a.idle_ns) / span,
                    b.voluntary - a.voluntary, b.involuntary - a.involuntary,
                    static_cast<double>(tx_tool_ns_) / static_cast<double>(all_sent));
    }
    // The whole process (the probe, the sender and every receiver), per
    // frame the receivers took: beside a minimal pair's.
    uint64_t all = 0;
    // This channel's frames are not zero here, so the sum is not either and the division below is
    // defined.
    for (int c = 0; c < channels; ++c)
        all += ch_[c].frames.load();
    // The CPU time counts from the process's start, not from the first transmit: 2 s over 1000000
    // frames prints 2000 ns.
    fprintf(stderr,
            "canlib: receive profile: the process's CPU so far %.0f ns per frame "
            "received (%llu frames)\n",
            static_cast<double>(sock_cpu_ns(CLOCK_PROCESS_CPUTIME_ID)) / static_cast<double>(all),
            static_cast<unsigned long long>(all));
}

} // namespace canlib
