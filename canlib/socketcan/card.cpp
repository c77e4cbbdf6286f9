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
// set (socketcan/frame.h). Received frames carry the kernel's receive time
// (SO_TIMESTAMPNS) in 0.1 ms since the card was opened, TimeFlag 1; error
// frames are counted, never handed to the tool.
//
// CAN FD: a socket on an FD-capable interface (MTU 72) has CAN_RAW_FD_FRAMES
// on, whichever call brought the channel up, so both kinds reach it: on a
// channel brought up with VCI_InitCANFD the tool receives both, on a classic
// one the front keeps the FD frames from VCI_Receive and counts them. FD
// frames are sent only on FD channels (the front sees to it), as 72-byte
// canfd_frames with BRS and ESI; classic frames go as 16-byte can_frames on
// either. Received flags are read as a mask (a driver may add CANFD_FDF).
//
// Bring-up: init reads the interface (socketcan/link.h), checks it
// (socketcan/check.h: exists, is up, a CAN controller's bit rate matches
// t0/t1; for FD also MTU 72 and a controller's "fd on", data bit rate, data
// sample point where one is asked, and ISO CAN FD) and opens the socket,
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
#include "socketcan/card.h"
#include "socketcan/link.h"

#include <linux/can/raw.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace canlib {

SockCard::SockCard(const SockCardMap &map, int deaf)
    : channels_(map.channels), deaf_(deaf), opened_ns_(sock_wall_ns()),
      opened_mono_ns_(monotonic_ns()),
      stream_gather_ns_(sock_parse_gather_ns(getenv("CANTEST_SOCKETCAN_GATHER_MS"), SOCK_RX_STREAM_NS)) {
    for (int i = 0; i < channels_; ++i) {
        SockChannel &ch = ch_[i];
        memcpy(ch.ifname, map.ifname[i], IFNAMSIZ);
        ch.rx_nap_ns = stream_gather_ns_;
        for (uint32_t k = 0; k < SOCK_BATCH; ++k) {
            ch.tx_iov[k] = {&ch.tx_frames[k], CAN_MTU};
            ch.tx_msgs[k] = {};
            ch.tx_msgs[k].msg_hdr.msg_iov = &ch.tx_iov[k];
            ch.tx_msgs[k].msg_hdr.msg_iovlen = 1;
            ch.rx_iov[k] = {&ch.rx_frames[k], sizeof(canfd_frame)};
            ch.rx_msgs[k] = {};
            ch.rx_msgs[k].msg_hdr.msg_iov = &ch.rx_iov[k];
            ch.rx_msgs[k].msg_hdr.msg_iovlen = 1;
            ch.rx_msgs[k].msg_hdr.msg_control = ch.rx_control[k];
            ch.rx_msgs[k].msg_hdr.msg_controllen = SOCK_CONTROL_BYTES;
        }
        for (uint32_t k = 0; k < SOCK_ERR_BATCH; ++k) {
            ch.err_iov[k] = {ch.err_data[k], sizeof ch.err_data[k]};
            ch.err_msgs[k] = {};
            ch.err_msgs[k].msg_hdr.msg_iov = &ch.err_iov[k];
            ch.err_msgs[k].msg_hdr.msg_iovlen = 1;
            ch.err_msgs[k].msg_hdr.msg_control = ch.err_control[k];
            ch.err_msgs[k].msg_hdr.msg_controllen = SOCK_ERR_CONTROL_BYTES;
        }
    }
}

bool SockCard::init(int channel, const CanFdInitConfig &config, const char *call) {
    SockChannel &ch = ch_[channel];
    SockLink link;
    char error[512];
    if (!sock_read_link(ch.ifname, link, error, sizeof error)) {
        lib_error(call, channel, "%s", error);
        return false;
    }
    ch.controller = strcmp(link.kind, "can") == 0;
    ch.tdc = link.tdc;
    if (!sock_check_link(ch.ifname, link, config.Nominal.t0, config.Nominal.t1, error, sizeof error,
                         config.DataBitRate,
                         config.DataBitRate != 0 ? config.DataSamplePoint : 0)) {
        lib_error(call, channel, "%s", error);
        return false;
    }
    // FD frames reach the socket wherever the interface carries them: an FD
    // channel's receiver takes them, a classic one's counts them (the front).
    bool fd_capable = link.mtu >= CANFD_MTU;
    // Brought up again: the socket stays (a receiver may be using it).
    if (!ch.fd.valid() && !open_socket(channel, link.index, call))
        return false;
    if (fd_capable && !ch.fd_frames && !set_fd_frames(channel, true, call))
        return false;
    // An interface that carries CAN XL (MTU above CANFD_MTU) lets a socket
    // send FD frames only with XL frames on; and with them on, XL frames
    // from other nodes reach the socket, to be counted.
    if (link.mtu > CANFD_MTU) {
        int on = 1;
        if (setsockopt(ch.fd.get(), SOL_CAN_RAW, CAN_RAW_XL_FRAMES, &on, sizeof on) != 0 &&
            config.DataBitRate != 0) {
            lib_error(call, channel,
                      "%s carries CAN XL (MTU %u), where this kernel's raw sockets send no CAN "
                      "FD frames (setsockopt(CAN_RAW_XL_FRAMES): %s): ip link set %s down && ip "
                      "link set %s mtu %d && ip link set %s up",
                      ch.ifname, link.mtu, strerror(errno), ch.ifname, ch.ifname,
                      static_cast<int>(CANFD_MTU), ch.ifname);
            return false;
        }
    }
    ch.fd_mode = config.DataBitRate != 0;
    ch.t0 = config.Nominal.t0;
    ch.t1 = config.Nominal.t1;
    ch.data_bitrate = config.DataBitRate;
    ch.data_sample = config.DataBitRate != 0 ? config.DataSamplePoint : 0;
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
        started(ch);
        return true;
    }
    can_filter all = {0, 0}; // mask 0: every identifier passes
    if (setsockopt(ch.fd.get(), SOL_CAN_RAW, CAN_RAW_FILTER, &all, sizeof all) != 0) {
        lib_error("VCI_StartCAN", channel, "setsockopt(CAN_RAW_FILTER) on %s: %s", ch.ifname,
                  strerror(errno));
        return false;
    }
    started(ch);
    return true;
}

// What the channel's start fixes for the test: the controller's snapshot,
// the moment, whether its carrier is there to be lost.
void SockCard::started(SockChannel &ch) {
    ch.started_ns = monotonic_ns();
    if (ch.stamping)
        ch.stamps.allocate(ch.started_ns); // without the room: no stamps, the queue still read
    if (!ch.controller)
        return;
    ch.at_start = sock_ctrl_snapshot(ch.ifname);
    ch.rx_over_base = ch.at_start.rx_over_errors;
    ch.running_at_start = ch.at_start.ok && ch.at_start.up && ch.at_start.carrier;
    ch.busoff_handled = ch.error_frames[ERR_BUSOFF].load();
}

void SockCard::close() {
    for (int i = 0; i < channels_; ++i) {
        SockChannel &ch = ch_[i];
        uint32_t drops = ch.drops.load();
        if (drops != 0)
            lib_error("VCI_CloseDevice", -1,
                      "CAN%d (%s) dropped %u frames on a full receive buffer (%d bytes)", i,
                      ch.ifname, drops, ch.rcvbuf_bytes.load());
        profile_.report(i, channels_, ch.ifname);
        // The controller's account, for a channel started on a controller;
        // on a virtual interface only the error frames, when there were any.
        ChannelAccount &account = ch.at_close;
        this->account(i, account);
        ch.closed = true;
        if (account.xl_frames != 0)
            fprintf(stderr,
                    "canlib: CAN%d (%s): %llu CAN XL frames received, which this test did not "
                    "send\n",
                    i, ch.ifname, static_cast<unsigned long long>(account.xl_frames));
        bool any = false;
        for (int c = 0; c < ERR_CLASSES; ++c)
            any = any || account.health.error_frames[c] != 0;
        char line[768];
        if (account.controller) {
            health_line(line, sizeof line, i, ch.ifname, account.health);
            fprintf(stderr, "%s\n", line);
        } else if (any) {
            error_frames_text(line, sizeof line, account.health.error_frames);
            fprintf(stderr,
                    "canlib: CAN%d (%s): no controller (virtual interface); error frames seen:%s\n",
                    i, ch.ifname, line);
        }
    }
}

// The interface, and what the close line says of it: a controller's account
// between its start and now (after close, as close read it), or on a virtual
// interface the error frames.
bool SockCard::account(int channel, ChannelAccount &out) {
    SockChannel &ch = ch_[channel];
    if (ch.closed) {
        out = ch.at_close;
        return true;
    }
    snprintf(out.where, sizeof out.where, "%s", ch.ifname);
    if (ch.tdc.mode[0] != '\0') {
        snprintf(out.tdc_mode, sizeof out.tdc_mode, "%s", ch.tdc.mode);
        out.tdcv = ch.tdc.tdcv;
        out.tdco = ch.tdc.tdco;
        out.tdcf = ch.tdc.tdcf;
    }
    uint64_t frames[ERR_CLASSES];
    for (int c = 0; c < ERR_CLASSES; ++c)
        frames[c] = ch.error_frames[c].load();
    out.controller = ch.controller && ch.at_start.ok;
    SockErrState told = sock_err_state_unpack(ch.err_state.load(std::memory_order_acquire));
    if (out.controller) {
        SockCtrlSnapshot start = ch.at_start;
        {
            std::lock_guard<std::mutex> lock(ch.outage_lock);
            if (ch.rebased && ch.rebase.ok) {
                // The device back after it was gone: its statistics since.
                start = ch.rebase;
                start.state = ch.at_start.state;
            }
        }
        SockCtrlSnapshot end = sock_ctrl_snapshot(ch.ifname);
        bool gone = end.gone || ch.gone.load();
        if (!end.ok) {
            // The interface is gone: what its statistics said at the start,
            // what its error frames told since.
            end = start;
            end.counters_known = false;
            if (told.state_known)
                end.state = told.state;
        }
        out.health = sock_health_account(start, end, frames, told);
        if (gone)
            out.health.state = CtrlState::gone;
    } else {
        for (int c = 0; c < ERR_CLASSES; ++c)
            out.health.error_frames[c] = frames[c];
    }
    out.xl_frames = ch.xl_frames.load();
    {
        std::lock_guard<std::mutex> lock(ch.outage_lock);
        out.outages = ch.outages;
        uint64_t met = 0; // the bus-offs the sender met
        for (uint32_t k = 0; k < ch.outages && k < OUTAGES_KEPT; ++k) {
            out.outage[k] = ch.outage[k];
            met += ch.outage[k].cause == OutageCause::bus_off;
        }
        // A bus-off the sender never met (in the last batch, or after it):
        // its error frame told of it, and the frames still queued went with
        // it, the tail of what the channel sent.
        if (ch.controller && frames[ERR_BUSOFF] > met && out.outages < OUTAGES_KEPT) {
            Outage &o = out.outage[out.outages++];
            o.cause = OutageCause::bus_off;
            o.start_ns = ch.busoff_at_ns.load();
            int64_t back = ch.restarted_at_ns.load();
            o.end_ns = back > o.start_ns ? back : 0;
            o.sent_before = ch.sent_total.load();
        }
    }
    return true;
}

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
