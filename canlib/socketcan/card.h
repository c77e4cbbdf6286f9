// Inside the SocketCAN backend: one card, its channels and their sockets,
// shared by the card's files: socketcan/card.cpp (the card: bring-up, close, the
// account, the model block) and socketcan/io.cpp (the socket I/O: the
// socket's options, transmit, receive). The link checks are in
// socketcan/check.h, the frame mapping in socketcan/frame.h, the profile in
// socketcan/profile.h.
#pragma once

#include "backend.h"
#include "monotonic.h"
#include "socketcan/check.h"
#include "socketcan/health.h"
#include "socketcan/parse.h"
#include "socketcan/profile.h"
#include "socketcan/txstamp.h"
#include "stamps.h"

#include <linux/can.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <net/if.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace canlib {

constexpr int SOCK_RCVBUF_BYTES = 8 << 20; // asked for per channel
constexpr uint32_t SOCK_BATCH = 1024; // frames per sendmmsg / recvmmsg (the kernel's UIO_MAXIOV)
constexpr int64_t SOCK_STALL_NS = 1000000000;     // transmit gives up after 1 s
// A transmit on an interface that is gone waits this long for it to come
// back (an adapter plugged in again, a card rescanned), looking this often.
constexpr int64_t SOCK_GONE_WAIT_NS = 5000000000;
constexpr int64_t SOCK_GONE_LOOK_NS = 50000000;
// An interface removed is first closed (ENETDOWN, IFF_UP off), then gone
// (ENODEV): a channel that finds its interface down waits this long to see
// whether it vanishes, before it calls it down (a driver's close may take a
// second: slcan waits that long for its adapter).
constexpr int64_t SOCK_DOWN_GRACE_NS = 1500000000;
constexpr int64_t SOCK_RX_BURST_NS = 1000000;     // receive gathers frames for 1 ms,
constexpr int64_t SOCK_RX_STREAM_NS = 8000000;    // up to 8 ms while a stream runs
// A call that took at least this many frames tells of a stream: the next one
// gathers for up to SOCK_RX_STREAM_NS (less when, at the stream's rate, a
// buffer's worth would be waiting sooner: socketcan/gather.h) and takes its
// frames without a poll first.
constexpr uint32_t SOCK_RX_STREAM_FRAMES = 16;
constexpr int64_t SOCK_FULL_SLEEP_MIN_NS = 50000; // first wait on a full queue
constexpr int64_t SOCK_FULL_SLEEP_MAX_NS = 1000000;
// Room for the receive time and the drop counter of one message. The time
// comes as SO_TIMESTAMPING's record (the transmit stamps ask for it, and it
// then replaces SO_TIMESTAMPNS's: one stamp a frame, as before), or as
// SO_TIMESTAMPNS's where the kernel refuses the first.
constexpr size_t SOCK_CONTROL_BYTES =
    CMSG_SPACE(sizeof(scm_timestamping)) + CMSG_SPACE(sizeof(uint32_t));
// The error queue's messages, read this many at a time: the stamps and the
// kernel's sock_extended_err with its offender address.
constexpr uint32_t SOCK_ERR_BATCH = 64;
constexpr size_t SOCK_ERR_CONTROL_BYTES =
    CMSG_SPACE(sizeof(scm_timestamping)) + CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in)) + 64;
// The sender reads the error queue once this many frames have gone since it
// last did, and at the end of every call: the stamps waiting there take room
// in the socket's receive buffer.
constexpr uint64_t SOCK_STAMP_READ_FRAMES = 256;
static_assert(SockKeyMap::AHEAD >= SOCK_BATCH, "a sendmmsg's frames, read before it returns");

// The wall clock in ns, as the kernel stamps received frames; the monotonic
// one is monotonic.h's.
inline int64_t sock_wall_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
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
    // Written by init, before the channel starts, and only read after (the
    // front's started flag hands them over).
    bool fd_mode = false;   // brought up with VCI_InitCANFD
    bool fd_frames = false; // CAN_RAW_FD_FRAMES on: FD frames reach the socket

    std::atomic<bool> self_test{false}; // the last batch sent held self-test frames
    bool own_msgs = false;              // CAN_RAW_RECV_OWN_MSGS as set; under tx_lock
    std::atomic<uint32_t> drops{0};     // kernel drops, as of the last frame received
    uint32_t drops_told = 0;            // of them, reported by a failed receive; under rx_lock
    bool down_told = false;             // a receive said the interface went down; under rx_lock
    std::atomic<int> rcvbuf_bytes{0};   // receive buffer the kernel granted

    // The controller's account (socketcan/health.h). controller and at_start
    // are written before the channel starts and only read after (the front's
    // started flag hands them over); the error frames are counted by the
    // receive calls and read at close: atomics.
    bool controller = false; // a CAN controller, not a virtual interface
    SockTdc tdc;             // its TDC as read at init, for the account (init and
                             // account both run under the front's setup lock)
    SockCtrlSnapshot at_start;
    std::atomic<uint64_t> error_frames[ERR_CLASSES] = {};
    std::atomic<uint64_t> overflow_frames{0}; // error frames telling of a receive overrun
    // The account as close() took it for its line, given by account() from
    // then on: the controller is read once at close. Both run on the
    // closing thread (VCI_CloseDevice), after the card left the front's
    // table.
    bool closed = false;
    ChannelAccount at_close;
    uint64_t overruns_told = 0;               // losses reported by a failed receive; under rx_lock
    uint64_t overrun_stat =
        0; // the link statistics' overruns since start, last read; under rx_lock
    bool one_shot_checked = false; // under tx_lock

    // In trouble. The receive path reads the controller's error frames and
    // hands what they tell of its state to the sender in one atomic word
    // (sock_err_state_pack); the sender looks at the carrier itself.
    std::atomic<uint64_t> err_state{0};
    // When its last bus-off and restart error frames came (CLOCK_MONOTONIC,
    // from their receive stamps), stored before error_frames counts them;
    // busoff_handled: the bus-off frames the sender has already met.
    std::atomic<int64_t> busoff_at_ns{0}, restarted_at_ns{0};
    uint64_t busoff_handled = 0; // under tx_lock
    bool off_bus = false;        // a bus-off the sender met, not restarted; under tx_lock
    bool running_at_start = false; // IFF_RUNNING when it started: the carrier tells
    int64_t started_ns = 0;          // CLOCK_MONOTONIC at start; written before the
                                     // channel starts, read after
    uint8_t t0 = 0, t1 = 0;          // the bring-up's timing, for an interface back
    uint32_t data_bitrate = 0, data_sample = 0; // after it was gone; as started_ns
    std::atomic<uint64_t> sent_total{0}; // frames sendmmsg took over the test; the sender's
    std::atomic<uint64_t> xl_frames{0};  // CAN XL frames received (the receive path's)
    // The outages (bus-off, the interface gone) and whether it is gone now:
    // both the sender and the receiver find them, under outage_lock; gone
    // is also an atomic for a look without the lock.
    std::mutex outage_lock;
    uint32_t outages = 0;
    Outage outage[OUTAGES_KEPT];
    std::atomic<bool> gone{false};
    // The socket's bindings since the channel started: one more each time it
    // is bound again after it was gone (written under outage_lock). A look
    // that finds the interface gone takes it first: the look tells of the
    // binding then, and one bound again meanwhile is not gone.
    std::atomic<uint64_t> binds{0};
    uint32_t gone_slot = 0;  // the outage it is, while gone; under outage_lock
    int64_t gone_since = 0;  // when it went; under outage_lock
    // An interface back after it was gone is another device: its statistics
    // start again. Its snapshot when the channel bound to it, the base of the
    // account from then on (under outage_lock); the overruns' base, read by
    // the receive path, an atomic.
    bool rebased = false;
    SockCtrlSnapshot rebase;
    std::atomic<uint64_t> rx_over_base{0};
    bool gone_told_rx = false;       // the receive path said it is gone; under rx_lock

    // Transmit stamps (socketcan/txstamp.h). The error queue is read by
    // whichever thread comes first (the sender, a receive call whose poll
    // finds stamps waiting, VCI_ReadTxStamps), under stamp_lock, which
    // guards the key map and the err_ buffers; the stamps go to the ring,
    // which any thread reads. stamping and hw_stamps are written by init
    // before the channel starts, only read after.
    bool stamping = false;  // SO_TIMESTAMPING took: the frames' keys and stamps come
    bool hw_stamps = false; // the interface gives hardware transmit stamps: asked for
    std::mutex stamp_lock;
    SockKeyMap keys;
    TxStampRing stamps;
    uint64_t read_at = 0; // keys.frames() when the sender last read the queue
    mmsghdr err_msgs[SOCK_ERR_BATCH];
    iovec err_iov[SOCK_ERR_BATCH];
    char err_data[SOCK_ERR_BATCH][16];
    alignas(cmsghdr) char err_control[SOCK_ERR_BATCH][SOCK_ERR_CONTROL_BYTES];

    // Both kinds of frame travel in a canfd_frame; the iovec's length tells
    // which (socketcan/frame.h).
    std::mutex tx_lock; // guards the tx_ arrays and own_msgs
    canfd_frame tx_frames[SOCK_BATCH];
    iovec tx_iov[SOCK_BATCH];
    mmsghdr tx_msgs[SOCK_BATCH];

    std::mutex rx_lock; // guards the rx_ arrays
    canfd_frame rx_frames[SOCK_BATCH];
    iovec rx_iov[SOCK_BATCH];
    mmsghdr rx_msgs[SOCK_BATCH];
    alignas(cmsghdr) char rx_control[SOCK_BATCH][SOCK_CONTROL_BYTES];

    bool rx_stream = false; // the last call took a stream's burst; under rx_lock
    bool rx_full = false;   // the last call filled its buffer; under rx_lock
    int64_t rx_empty_ns = 0; // when a call last found the socket empty, 0: not in a
                             // stream; under rx_lock
    int64_t rx_nap_ns = SOCK_RX_STREAM_NS; // the stream's next gather; under rx_lock
};

class SockCard : public Card {
  public:
    SockCard(const SockCardMap &map, int deaf);

    int channel_count() const override { return channels_; }
    bool init(int channel, const CanFdInitConfig &config, const char *call) override;
    bool start(int channel) override;
    uint32_t transmit(int channel, const TxBatch &frames, const char *call) override;
    int32_t receive(int channel, RxBuffer &frames, int32_t wait_ms, const char *call) override;
    void close() override;
    bool account(int channel, ChannelAccount &out) override;
    bool time_base(int64_t &monotonic_ns) const override {
        monotonic_ns = opened_mono_ns_;
        return true;
    }
    uint32_t tx_stamps(int channel, uint64_t first, uint32_t count, int64_t *out) override;
    void stamp_clocks(int channel, int32_t &tx, int32_t &rx) const override {
        const SockChannel &ch = ch_[channel];
        tx = !ch.stamping || !ch.stamps.ready() ? CAN_CLOCK_NONE
             : ch.hw_stamps                    ? CAN_CLOCK_HARDWARE
                                               : CAN_CLOCK_SOFTWARE;
        rx = CAN_CLOCK_SOFTWARE;
    }

  private:
    // socketcan/io.cpp
    bool open_socket(int channel, int ifindex, const char *call);
    bool set_fd_frames(int channel, bool on, const char *call);
    bool set_own_msgs(int channel, bool on, const char *call);
    bool set_stamping(int channel, const char *call);
    void note_keys(SockChannel &ch, int sent, uint32_t asked, int error);
    uint32_t read_stamps(SockChannel &ch);
    uint32_t frame_stamp(SockChannel &ch, uint32_t k);
    uint32_t take_batch(SockChannel &ch, uint32_t count, RxBuffer &frames, uint32_t n);
    bool tell_drops(SockChannel &ch, int channel, const char *call);
    bool tell_overruns(SockChannel &ch, int channel, const char *call);
    int32_t receive_idle(SockChannel &ch, int channel, const char *call);
    void found_empty(SockChannel &ch, int64_t since, uint64_t got, uint32_t capacity);
    void started(SockChannel &ch);
    // In trouble (socketcan/io.cpp).
    int link_flags(SockChannel &ch, uint32_t &flags);
    bool carrier_lost(SockChannel &ch);
    bool ride_out_bus_off(SockChannel &ch, int channel, const char *call, uint32_t sent,
                          uint32_t count);
    bool wait_back(SockChannel &ch, int channel, const char *call, int error, uint64_t seen,
                   uint32_t sent, uint32_t count);
    bool went_gone(SockChannel &ch, int64_t now, uint64_t seen);
    bool bound(SockChannel &ch);
    void rx_gone(SockChannel &ch, int channel, const char *call, int error, uint64_t seen);
    void rx_back(SockChannel &ch, int channel, const char *call);
    int64_t rx_wall_ns(SockChannel &ch, uint32_t k);
    bool running(SockChannel &ch);
    void error_frame(SockChannel &ch, uint32_t k);
    bool rebind(SockChannel &ch, int channel);
    bool vanishing(SockChannel &ch);
    double since_start(const SockChannel &ch, int64_t ns) const;

    const int channels_;
    const int deaf_;          // the channel CANTEST_SOCKETCAN_TEST_DEAF makes deaf, or -1
    const int64_t opened_ns_; // CLOCK_REALTIME, as the kernel stamps frames
    // The same moment on CLOCK_MONOTONIC: the time base (VCI_ReadTimeBase).
    const int64_t opened_mono_ns_;
    SockProfile profile_; // CANTEST_SOCKETCAN_PROFILE=1: the calls' time is summed
    // A stream's gather, SOCK_RX_STREAM_NS unless CANTEST_SOCKETCAN_GATHER_MS
    // (a bench setting, 1 to 100) says otherwise.
    const int64_t stream_gather_ns_;
    SockChannel ch_[SOCK_MAX_CHANNELS];
};

} // namespace canlib
