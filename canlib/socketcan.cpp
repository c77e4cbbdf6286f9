// The SocketCAN backend (device type 100): each channel of a card is a raw
// CAN socket on a Linux CAN interface.
//
// Map: CANTEST_SOCKETCAN names the interfaces, cards separated by ';' and the
// channels of a card by ',' ("vcan0,vcan0": card 0, channels 0 and 1 on one
// virtual bus). Unset, channel i of card d is can<4d+i>. The card has as many
// channels as interfaces are mapped to it; it opens when its first interface
// exists.
//
// Who hears what: every channel has its own socket, so a frame sent on one
// channel reaches every other channel on the same bus (the same interface, by
// the kernel's local echo, or interfaces wired together). A channel hears its
// own frames only when they are sent as self-test (TxType 2 or 3). The record
// for that is per channel: the TxType of the last batch sent on it (the tool
// sends one TxType per run). Transmit turns CAN_RAW_RECV_OWN_MSGS on for a
// batch with self-test frames and off for one without, and receive keeps an
// own frame (MSG_CONFIRM) only while the record says self-test, so echoes
// still in flight when the type changes are dropped.
//
// Frames: the ID is cut to 11 or 29 bits before the kernel's flag bits are
// set (socketcan_parse.h). Received frames carry the kernel's receive time
// (SO_TIMESTAMPNS) in 0.1 ms since the card was opened, TimeFlag 1; error
// frames and CAN FD frames are not handed to the tool.
//
// Bring-up: init reads the interface (socketcan_link.h), checks it (exists,
// is up, a CAN controller's bit rate matches t0/t1) and opens the socket,
// bound but with a filter that passes nothing; start opens the filter, so a
// channel hears the bus from its start as on the simulated card. For the
// tests, CANTEST_SOCKETCAN_TEST_DEAF=CH leaves channel CH's filter shut: a
// deaf receiver on an interface that works on. Each socket asks for an 8 MB
// receive buffer (SO_RCVBUFFORCE, else SO_RCVBUF as large as allowed) and
// counts the kernel's drops (SO_RXQ_OVFL), reported at close. A loss the
// kernel reports is a failed reception: once the drop count has risen, the
// channel's next receive call says how many on stderr and returns -1. A frame
// carries the count as of its own arrival, so drops after the last frame the
// buffer took are read with SO_MEMINFO when a wait brings nothing.
//
// Transmit sends a batch in chunks of SOCK_BATCH frames with sendmmsg; on a
// full queue (ENOBUFS, EAGAIN) it waits for room and goes on, and gives up
// only when no frame has left for one second. Receive waits with ppoll, lets
// a burst gather for up to 1 ms, then takes what is ready with recvmmsg.
// The kernel tells a socket once that its interface went down, and the
// channel's transmit may take that news first; so a wait that brings nothing
// also asks whether the interface is still up, and the receive fails once for
// each time it went down.
//
// Threads: the main thread transmits while a receiver thread per channel
// receives. Per channel, the socket and interface name are written before
// the channel is started and only read after (the front's atomic started flag
// hands them over); the self-test record and the drop counters are atomics;
// the transmit and receive buffers are each guarded by their own lock, so one
// call of each kind runs at a time on a channel (never contended in the
// tool: one receiver per channel, one transmitting thread).
#include "backend.h"
#include "socketcan_health.h"
#include "socketcan_link.h"
#include "socketcan_parse.h"

#include <linux/can/raw.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace canlib {

namespace {

constexpr int SOCK_RCVBUF_BYTES = 8 << 20; // asked for per channel
constexpr uint32_t SOCK_BATCH = 1024; // frames per sendmmsg / recvmmsg (the kernel's UIO_MAXIOV)
constexpr int64_t SOCK_STALL_NS = 1000000000;     // transmit gives up after 1 s
constexpr int64_t SOCK_RX_BURST_NS = 1000000;     // receive gathers frames for 1 ms
constexpr int64_t SOCK_FULL_SLEEP_MIN_NS = 50000; // first wait on a full queue
constexpr int64_t SOCK_FULL_SLEEP_MAX_NS = 1000000;
// Room for the receive time and the drop counter of one message.
constexpr size_t SOCK_CONTROL_BYTES = CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(uint32_t));

int64_t sock_clock_ns(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sock_sleep_ns(int64_t ns) {
    timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// A file descriptor that closes itself.
class SockFd {
  public:
    SockFd() = default;
    explicit SockFd(int fd) : fd_(fd) {}
    SockFd(const SockFd &) = delete;
    SockFd &operator=(const SockFd &) = delete;
    SockFd &operator=(SockFd &&other) noexcept {
        reset();
        fd_ = other.fd_;
        other.fd_ = -1;
        return *this;
    }
    ~SockFd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

  private:
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

struct SockChannel {
    char ifname[IFNAMSIZ] = {};
    SockFd fd; // opened by the first init, read-only once started

    std::atomic<bool> self_test{false}; // the last batch sent held self-test frames
    bool own_msgs = false;              // CAN_RAW_RECV_OWN_MSGS as set; under tx_lock
    std::atomic<uint32_t> drops{0};     // kernel drops, as of the last frame received
    uint32_t drops_told = 0;            // of them, reported by a failed receive; under rx_lock
    bool down_told = false;             // a receive said the interface went down; under rx_lock
    std::atomic<int> rcvbuf_bytes{0};   // receive buffer the kernel granted

    // The controller's account (socketcan_health.h). controller and at_start
    // are written before the channel starts and only read after (the front's
    // started flag hands them over); the error frames are counted by the
    // receive calls and read at close: atomics.
    bool controller = false; // a CAN controller, not a virtual interface
    SockCtrlSnapshot at_start;
    std::atomic<uint64_t> error_frames[ERR_CLASSES] = {};
    std::atomic<uint64_t> overflow_frames{0}; // error frames telling of a receive overrun
    uint64_t overruns_told = 0;               // losses reported by a failed receive; under rx_lock
    uint64_t overrun_stat =
        0; // the link statistics' overruns since start, last read; under rx_lock
    bool one_shot_checked = false; // under tx_lock

    std::mutex tx_lock; // guards the tx_ arrays and own_msgs
    can_frame tx_frames[SOCK_BATCH];
    iovec tx_iov[SOCK_BATCH];
    mmsghdr tx_msgs[SOCK_BATCH];

    std::mutex rx_lock; // guards the rx_ arrays
    can_frame rx_frames[SOCK_BATCH];
    iovec rx_iov[SOCK_BATCH];
    mmsghdr rx_msgs[SOCK_BATCH];
    alignas(cmsghdr) char rx_control[SOCK_BATCH][SOCK_CONTROL_BYTES];
};

class SockCard : public Card {
  public:
    SockCard(const SockCardMap &map, int deaf)
        : channels_(map.channels), deaf_(deaf), opened_ns_(sock_clock_ns(CLOCK_REALTIME)) {
        for (int i = 0; i < channels_; ++i) {
            SockChannel &ch = ch_[i];
            memcpy(ch.ifname, map.ifname[i], IFNAMSIZ);
            for (uint32_t k = 0; k < SOCK_BATCH; ++k) {
                ch.tx_iov[k] = {&ch.tx_frames[k], sizeof(can_frame)};
                ch.tx_msgs[k] = {};
                ch.tx_msgs[k].msg_hdr.msg_iov = &ch.tx_iov[k];
                ch.tx_msgs[k].msg_hdr.msg_iovlen = 1;
                ch.rx_iov[k] = {&ch.rx_frames[k], sizeof(can_frame)};
                ch.rx_msgs[k] = {};
                ch.rx_msgs[k].msg_hdr.msg_iov = &ch.rx_iov[k];
                ch.rx_msgs[k].msg_hdr.msg_iovlen = 1;
            }
        }
    }

    int channel_count() const override { return channels_; }
    bool init(int channel, const CanInitConfig &config) override;
    bool start(int channel) override;
    uint32_t transmit(int channel, const CanFrame *frames, uint32_t count) override;
    int32_t receive(int channel, CanFrame *frames, uint32_t capacity, int32_t wait_ms) override;
    void close() override;
    bool account(int channel, ChannelAccount &out) override;

  private:
    bool open_socket(int channel, int ifindex);
    bool set_own_msgs(int channel, bool on);
    bool take_frame(SockChannel &ch, uint32_t k, CanFrame &out);
    bool tell_drops(SockChannel &ch, int channel);
    bool tell_overruns(SockChannel &ch, int channel);
    int32_t receive_idle(SockChannel &ch, int channel);

    const int channels_;
    const int deaf_;          // the channel CANTEST_SOCKETCAN_TEST_DEAF makes deaf, or -1
    const int64_t opened_ns_; // CLOCK_REALTIME, as the kernel stamps frames
    SockChannel ch_[SOCK_MAX_CHANNELS];
};

bool SockCard::init(int channel, const CanInitConfig &config) {
    SockChannel &ch = ch_[channel];
    SockLink link;
    char error[512];
    if (!sock_read_link(ch.ifname, link, error, sizeof error)) {
        lib_error("VCI_InitCAN", channel, "%s", error);
        return false;
    }
    ch.controller = strcmp(link.kind, "can") == 0;
    if (!sock_check_link(ch.ifname, link, config.t0, config.t1, error, sizeof error)) {
        lib_error("VCI_InitCAN", channel, "%s", error);
        return false;
    }
    // Brought up again: the socket stays (a receiver may be using it).
    if (ch.fd.valid())
        return true;
    return open_socket(channel, link.index);
}

// The channel's socket: bound to its interface, hearing nothing until start.
bool SockCard::open_socket(int channel, int ifindex) {
    SockChannel &ch = ch_[channel];
    SockFd fd(socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW));
    if (!fd.valid()) {
        int e = errno;
        if (e == EAFNOSUPPORT || e == EPROTONOSUPPORT)
            lib_error("VCI_InitCAN", channel,
                      "socket(PF_CAN, SOCK_RAW, CAN_RAW): %s: this kernel has no raw CAN "
                      "sockets; load them with modprobe can-raw",
                      strerror(e));
        else
            lib_error("VCI_InitCAN", channel, "socket(PF_CAN, SOCK_RAW, CAN_RAW): %s", strerror(e));
        return false;
    }
    int size = SOCK_RCVBUF_BYTES;
    // Without CAP_NET_ADMIN the kernel caps SO_RCVBUF at net.core.rmem_max.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0 &&
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        lib_error("VCI_InitCAN", channel, "setsockopt(SO_RCVBUF, %d) on %s: %s", size, ch.ifname,
                  strerror(errno));
        return false;
    }
    int granted = 0;
    socklen_t granted_size = sizeof granted;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &granted, &granted_size) == 0)
        ch.rcvbuf_bytes = granted;
    const int on = 1;
    const can_err_mask_t err_mask = CAN_ERR_MASK; // every class, counted in receive
    const struct {
        int level, name;
        const void *value;
        socklen_t size;
        const char *text;
    } options[] = {
        {SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on, "SO_TIMESTAMPNS"},
        {SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on, "SO_RXQ_OVFL"},
        {SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0, "CAN_RAW_FILTER (none)"},
        {SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &err_mask, sizeof err_mask, "CAN_RAW_ERR_FILTER"},
    };
    for (const auto &o : options) {
        if (setsockopt(fd.get(), o.level, o.name, o.value, o.size) != 0) {
            lib_error("VCI_InitCAN", channel, "setsockopt(%s) on %s: %s", o.text, ch.ifname,
                      strerror(errno));
            return false;
        }
    }
    sockaddr_can address = {};
    address.can_family = AF_CAN;
    address.can_ifindex = ifindex;
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        lib_error("VCI_InitCAN", channel, "bind to %s: %s", ch.ifname, strerror(errno));
        return false;
    }
    ch.fd = std::move(fd);
    ch.own_msgs = false;
    return true;
}

bool SockCard::start(int channel) {
    SockChannel &ch = ch_[channel];
    if (channel == deaf_) {
        // For the tests: the filter that passes nothing stays, so the
        // receiver hears no frame, not even its own, while the interface
        // (and a controller's acknowledgement) works on. Error frames still
        // reach the socket.
        lib_error("VCI_StartCAN", channel,
                  "CANTEST_SOCKETCAN_TEST_DEAF=%d: the socket on %s passes no frame (a test "
                  "setting)",
                  channel, ch.ifname);
        if (ch.controller)
            ch.at_start = sock_ctrl_snapshot(ch.ifname);
        return true;
    }
    can_filter all = {0, 0}; // mask 0: every identifier passes
    if (setsockopt(ch.fd.get(), SOL_CAN_RAW, CAN_RAW_FILTER, &all, sizeof all) != 0) {
        lib_error("VCI_StartCAN", channel, "setsockopt(CAN_RAW_FILTER) on %s: %s", ch.ifname,
                  strerror(errno));
        return false;
    }
    if (ch.controller)
        ch.at_start = sock_ctrl_snapshot(ch.ifname);
    return true;
}

// CAN_RAW_RECV_OWN_MSGS to on; called with tx_lock held.
bool SockCard::set_own_msgs(int channel, bool on) {
    SockChannel &ch = ch_[channel];
    if (ch.own_msgs == on)
        return true;
    int value = on ? 1 : 0;
    if (setsockopt(ch.fd.get(), SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &value, sizeof value) != 0) {
        lib_error("VCI_Transmit", channel, "setsockopt(CAN_RAW_RECV_OWN_MSGS) on %s: %s", ch.ifname,
                  strerror(errno));
        return false;
    }
    ch.own_msgs = on;
    return true;
}

uint32_t SockCard::transmit(int channel, const CanFrame *frames, uint32_t count) {
    SockChannel &ch = ch_[channel];
    std::lock_guard<std::mutex> guard(ch.tx_lock);
    bool self_test = false;
    for (uint32_t i = 0; i < count && !self_test; ++i)
        self_test = frames[i].TxType == 2 || frames[i].TxType == 3;
    // Record first, then let echoes in: an echo never finds the record stale.
    if (self_test)
        ch.self_test = true;
    if (!set_own_msgs(channel, self_test))
        return 0;
    ch.self_test = self_test;
    // Single frames (types 1, 3) ask for no retransmission, which Linux sets
    // per interface: say once when the controller does retransmit.
    bool single = count > 0 && (frames[0].TxType == 1 || frames[0].TxType == 3);
    if (single && ch.controller && !ch.one_shot_checked) {
        ch.one_shot_checked = true;
        bool known = false;
        if (!sock_one_shot(ch.ifname, known) && known)
            lib_error("VCI_Transmit", channel,
                      "%s retransmits after errors (one-shot off): single frames go as normal "
                      "ones; for no retransmission: ip link set %s down && ip link set %s type "
                      "can one-shot on && ip link set %s up",
                      ch.ifname, ch.ifname, ch.ifname, ch.ifname);
    }

    uint32_t sent = 0;
    int64_t last_progress = sock_clock_ns(CLOCK_MONOTONIC);
    int64_t full_sleep = SOCK_FULL_SLEEP_MIN_NS;
    while (sent < count) {
        uint32_t chunk = count - sent < SOCK_BATCH ? count - sent : SOCK_BATCH;
        for (uint32_t k = 0; k < chunk; ++k)
            sock_to_kernel(frames[sent + k], ch.tx_frames[k]);
        uint32_t done = 0;
        while (done < chunk) {
            int r = sendmmsg(ch.fd.get(), &ch.tx_msgs[done], chunk - done, MSG_DONTWAIT);
            if (r > 0) {
                done += static_cast<uint32_t>(r);
                last_progress = sock_clock_ns(CLOCK_MONOTONIC);
                full_sleep = SOCK_FULL_SLEEP_MIN_NS;
                continue;
            }
            int e = errno;
            if (r < 0 && e == EINTR)
                continue;
            if (r < 0 && e != ENOBUFS && e != EAGAIN && e != EWOULDBLOCK) {
                if (e == ENETDOWN)
                    lib_error("VCI_Transmit", channel,
                              "%s is down (%s): %u of %u frames sent; ip link set %s up", ch.ifname,
                              strerror(e), sent + done, count, ch.ifname);
                else
                    lib_error("VCI_Transmit", channel, "sendmmsg on %s: %s: %u of %u frames sent",
                              ch.ifname, strerror(e), sent + done, count);
                return sent + done;
            }
            // The queue is full: wait for room.
            int64_t now = sock_clock_ns(CLOCK_MONOTONIC);
            if (now - last_progress >= SOCK_STALL_NS) {
                // The controller tells why where it can: bus-off,
                // error-passive; else the likeliest cause.
                char cause[256];
                if (ch.controller && sock_stall_cause(ch.ifname, cause, sizeof cause))
                    lib_error("VCI_Transmit", channel,
                              "no frame left %s for 1 s: %u of %u frames sent; %s", ch.ifname,
                              sent + done, count, cause);
                else
                    lib_error("VCI_Transmit", channel,
                              "no frame left %s for 1 s (%s): %u of %u frames sent; is another "
                              "node on the bus to acknowledge? (ip -details -statistics link "
                              "show %s)",
                              ch.ifname, strerror(e), sent + done, count, ch.ifname);
                return sent + done;
            }
            pollfd p = {ch.fd.get(), POLLOUT, 0};
            int64_t left_ms = (SOCK_STALL_NS - (now - last_progress)) / 1000000 + 1;
            int ready = poll(&p, 1, static_cast<int>(left_ms));
            // Writable yet ENOBUFS: the device queue, not the socket, is full,
            // and poll cannot tell when it drains. Sleep a little, longer each
            // time.
            if (ready > 0 && e == ENOBUFS) {
                sock_sleep_ns(full_sleep);
                full_sleep = full_sleep * 2 > SOCK_FULL_SLEEP_MAX_NS ? SOCK_FULL_SLEEP_MAX_NS
                                                                     : full_sleep * 2;
            }
        }
        sent += chunk;
    }
    return sent;
}

// Message k of the last recvmmsg as the tool's frame; false when the tool does
// not get it. Called with rx_lock held.
bool SockCard::take_frame(SockChannel &ch, uint32_t k, CanFrame &out) {
    const mmsghdr &m = ch.rx_msgs[k];
    if (m.msg_len != sizeof(can_frame)) // CAN FD or anything else: not for the tool
        return false;
    if (ch.rx_frames[k].can_id & CAN_ERR_FLAG) {
        // An error frame: counted by class for the controller's account,
        // never handed to the tool.
        uint64_t counts[ERR_CLASSES] = {};
        if (sock_count_error_frame(ch.rx_frames[k], counts))
            ch.overflow_frames.fetch_add(1, std::memory_order_relaxed);
        for (int c = 0; c < ERR_CLASSES; ++c)
            if (counts[c] != 0)
                ch.error_frames[c].fetch_add(counts[c], std::memory_order_relaxed);
        return false;
    }
    if ((m.msg_hdr.msg_flags & MSG_CONFIRM) && !ch.self_test.load())
        return false; // own frame, not sent as self-test
    if (!sock_from_kernel(ch.rx_frames[k], out))
        return false;
    int64_t rx_ns = -1;
    msghdr *h = const_cast<msghdr *>(&m.msg_hdr);
    for (cmsghdr *c = CMSG_FIRSTHDR(h); c != nullptr; c = CMSG_NXTHDR(h, c)) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts;
            memcpy(&ts, CMSG_DATA(c), sizeof ts);
            rx_ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        } else if (c->cmsg_type == SO_RXQ_OVFL) {
            uint32_t drops;
            memcpy(&drops, CMSG_DATA(c), sizeof drops);
            if (drops > ch.drops.load(std::memory_order_relaxed))
                ch.drops.store(drops, std::memory_order_relaxed);
        }
    }
    if (rx_ns < 0)
        rx_ns = sock_clock_ns(CLOCK_REALTIME);
    out.TimeStamp = sock_timestamp(rx_ns, opened_ns_);
    out.TimeFlag = 1;
    return true;
}

// True, after a line on stderr, when the kernel has dropped frames since the
// last report. Called with rx_lock held.
bool SockCard::tell_drops(SockChannel &ch, int channel) {
    uint32_t drops = ch.drops.load(std::memory_order_relaxed);
    if (drops == ch.drops_told)
        return false;
    lib_error("VCI_Receive", channel, "%u frames dropped on a full socket receive buffer (%s)",
              drops - ch.drops_told, ch.ifname);
    ch.drops_told = drops;
    return true;
}

// After a wait that brought nothing: what no frame tells. -1 after a line on
// stderr when the interface is down (once each time it goes down) or the
// kernel dropped frames after the last one received, else 0. Called with
// rx_lock held.
int32_t SockCard::receive_idle(SockChannel &ch, int channel) {
    ifreq request = {};
    memcpy(request.ifr_name, ch.ifname, IFNAMSIZ);
    if (ioctl(ch.fd.get(), SIOCGIFFLAGS, &request) == 0) {
        bool up = (request.ifr_flags & IFF_UP) != 0;
        if (!up && !ch.down_told) {
            ch.down_told = true;
            lib_error("VCI_Receive", channel, "%s went down (%s): ip link set %s up", ch.ifname,
                      strerror(ENETDOWN), ch.ifname);
            return -1;
        }
        if (up)
            ch.down_told = false;
    }
    uint32_t meminfo[SK_MEMINFO_VARS] = {};
    socklen_t size = sizeof meminfo;
    if (getsockopt(ch.fd.get(), SOL_SOCKET, SO_MEMINFO, meminfo, &size) == 0 &&
        size > SK_MEMINFO_DROPS * sizeof(uint32_t) &&
        meminfo[SK_MEMINFO_DROPS] > ch.drops.load(std::memory_order_relaxed))
        ch.drops.store(meminfo[SK_MEMINFO_DROPS], std::memory_order_relaxed);
    if (ch.controller) {
        uint64_t overruns = 0;
        if (sock_rx_overruns(ch.ifname, overruns) && ch.at_start.ok)
            ch.overrun_stat = overruns - ch.at_start.rx_over_errors;
    }
    return tell_drops(ch, channel) || tell_overruns(ch, channel) ? -1 : 0;
}

// True, after a line on stderr, when the controller lost frames to a receive
// overrun since the last report: as its error frames or its statistics tell,
// whichever tells more. Called with rx_lock held.
bool SockCard::tell_overruns(SockChannel &ch, int channel) {
    uint64_t seen = ch.overflow_frames.load(std::memory_order_relaxed);
    if (ch.overrun_stat > seen)
        seen = ch.overrun_stat;
    if (seen <= ch.overruns_told)
        return false;
    lib_error("VCI_Receive", channel, "%llu receive overruns in the controller of %s: frames lost",
              static_cast<unsigned long long>(seen - ch.overruns_told), ch.ifname);
    ch.overruns_told = seen;
    return true;
}

int32_t SockCard::receive(int channel, CanFrame *frames, uint32_t capacity, int32_t wait_ms) {
    SockChannel &ch = ch_[channel];
    std::lock_guard<std::mutex> guard(ch.rx_lock);
    if (tell_drops(ch, channel) || tell_overruns(ch, channel))
        return -1;
    int64_t deadline = sock_clock_ns(CLOCK_MONOTONIC) + static_cast<int64_t>(wait_ms) * 1000000;
    uint32_t n = 0;
    for (;;) {
        int64_t left = deadline - sock_clock_ns(CLOCK_MONOTONIC);
        if (left < 0)
            left = 0;
        timespec wait = {static_cast<time_t>(left / 1000000000),
                         static_cast<long>(left % 1000000000)};
        pollfd p = {ch.fd.get(), POLLIN, 0};
        int ready = ppoll(&p, 1, &wait, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            lib_error("VCI_Receive", channel, "poll on %s: %s", ch.ifname, strerror(errno));
            return -1;
        }
        if (ready == 0)
            return receive_idle(ch, channel);
        // Let a burst gather before taking it: one wake-up per SOCK_RX_BURST_NS
        // at most instead of one per frame, as a USB card's frame period
        // would give; never past the call's wait. On a busy or single CPU this
        // keeps the receivers from pre-empting the sender for every frame.
        if (n == 0) {
            int64_t nap = deadline - sock_clock_ns(CLOCK_MONOTONIC);
            if (nap > SOCK_RX_BURST_NS)
                nap = SOCK_RX_BURST_NS;
            if (nap > 0)
                sock_sleep_ns(nap);
        }

        // Take what is ready, up to the capacity.
        while (n < capacity) {
            uint32_t want = capacity - n < SOCK_BATCH ? capacity - n : SOCK_BATCH;
            for (uint32_t k = 0; k < want; ++k) {
                msghdr &h = ch.rx_msgs[k].msg_hdr;
                h.msg_control = ch.rx_control[k];
                h.msg_controllen = SOCK_CONTROL_BYTES;
                h.msg_flags = 0;
            }
            int r = recvmmsg(ch.fd.get(), ch.rx_msgs, want, MSG_DONTWAIT, nullptr);
            if (r < 0) {
                int e = errno;
                if (e == EINTR)
                    continue;
                if (e == EAGAIN || e == EWOULDBLOCK)
                    break;
                if (e == ENETDOWN) {
                    ch.down_told = true;
                    lib_error("VCI_Receive", channel, "%s went down (%s): ip link set %s up",
                              ch.ifname, strerror(e), ch.ifname);
                } else
                    lib_error("VCI_Receive", channel, "recvmmsg on %s: %s", ch.ifname, strerror(e));
                // Frames already taken off the socket are handed over.
                return n > 0 ? static_cast<int32_t>(n) : -1;
            }
            for (uint32_t k = 0; k < static_cast<uint32_t>(r); ++k)
                if (take_frame(ch, k, frames[n]))
                    ++n;
            if (static_cast<uint32_t>(r) < want)
                break;
        }
        // Only frames the tool does not get were ready: wait on.
        if (n > 0)
            return static_cast<int32_t>(n);
    }
}

void SockCard::close() {
    for (int i = 0; i < channels_; ++i) {
        SockChannel &ch = ch_[i];
        uint32_t drops = ch.drops.load();
        if (drops != 0)
            lib_error("VCI_CloseDevice", -1,
                      "CAN%d (%s) dropped %u frames on a full receive buffer (%d bytes)", i,
                      ch.ifname, drops, ch.rcvbuf_bytes.load());
        // The controller's account, for a channel started on a controller;
        // on a virtual interface only the error frames, when there were any.
        uint64_t frames[ERR_CLASSES];
        bool any = false;
        for (int c = 0; c < ERR_CLASSES; ++c) {
            frames[c] = ch.error_frames[c].load();
            any = any || frames[c] != 0;
        }
        char line[768];
        if (ch.controller && ch.at_start.ok) {
            SockCtrlSnapshot end = sock_ctrl_snapshot(ch.ifname);
            if (!end.ok) // the interface is gone: no change known
                end = ch.at_start;
            health_line(line, sizeof line, i, ch.ifname,
                        sock_health_account(ch.at_start, end, frames));
            fprintf(stderr, "%s\n", line);
        } else if (any) {
            error_frames_text(line, sizeof line, frames);
            fprintf(stderr,
                    "canlib: CAN%d (%s): no controller (virtual interface); error frames seen:%s\n",
                    i, ch.ifname, line);
        }
    }
}

// The interface, and what the close line says of it: a controller's account
// between its start and now, or on a virtual interface the error frames.
bool SockCard::account(int channel, ChannelAccount &out) {
    SockChannel &ch = ch_[channel];
    snprintf(out.where, sizeof out.where, "%s", ch.ifname);
    uint64_t frames[ERR_CLASSES];
    for (int c = 0; c < ERR_CLASSES; ++c)
        frames[c] = ch.error_frames[c].load();
    out.controller = ch.controller && ch.at_start.ok;
    if (out.controller) {
        SockCtrlSnapshot end = sock_ctrl_snapshot(ch.ifname);
        if (!end.ok) // the interface is gone: no change known
            end = ch.at_start;
        out.health = sock_health_account(ch.at_start, end, frames);
    } else {
        for (int c = 0; c < ERR_CLASSES; ++c)
            out.health.error_frames[c] = frames[c];
    }
    return true;
}

} // namespace

std::unique_ptr<Card> socketcan_open(int32_t, int32_t dev_idx) {
    const char *setting = getenv("CANTEST_SOCKETCAN");
    SockCardMap map;
    char error[512];
    switch (sock_parse_map(setting, dev_idx, map, error, sizeof error)) {
    case SockMapResult::malformed:
        lib_error("VCI_OpenDevice", -1, "%s", error);
        return nullptr;
    case SockMapResult::no_card:
        if (setting == nullptr)
            lib_error("VCI_OpenDevice", -1, "no SocketCAN card %d: device indices start at 0",
                      dev_idx);
        else
            lib_error("VCI_OpenDevice", -1,
                      "no card %d in CANTEST_SOCKETCAN=\"%.64s\": it maps cards 0 to %d", dev_idx,
                      setting, sock_map_cards(setting) - 1);
        return nullptr;
    case SockMapResult::ok:
        break;
    }
    int deaf = sock_parse_deaf(getenv("CANTEST_SOCKETCAN_TEST_DEAF"), error, sizeof error);
    if (deaf == -2) {
        lib_error("VCI_OpenDevice", -1, "%s", error);
        return nullptr;
    }
    if (if_nametoindex(map.ifname[0]) == 0) {
        sock_check_link(map.ifname[0], SockLink(), 0, 0, error, sizeof error);
        lib_error("VCI_OpenDevice", -1, "card %d: %s", dev_idx, error);
        return nullptr;
    }
    try {
        return std::make_unique<SockCard>(map, deaf);
    } catch (const std::bad_alloc &) {
        lib_error("VCI_OpenDevice", -1, "card %d: out of memory", dev_idx);
        return nullptr;
    }
}

} // namespace canlib
