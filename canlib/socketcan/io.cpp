// The SocketCAN backend's socket I/O: the channel's raw CAN socket and its
// options, transmit with sendmmsg, receive with ppoll and recvmmsg, and what
// the receive path counts (the kernel's drops, error frames, overruns). The
// model block is in socketcan/card.cpp.
#include "socketcan/card.h"
#include "socketcan/frame.h"
#include "socketcan/gather.h"
#include "socketcan/link.h"

#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <linux/ethtool.h>
#include <linux/net_tstamp.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace canlib {

namespace {

void sock_sleep_ns(int64_t ns) {
    timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace

// The channel's socket: bound to its interface, hearing nothing until start.
bool SockCard::open_socket(int channel, int ifindex, const char *call) {
    SockChannel &ch = ch_[channel];
    SockFd fd(socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW));
    if (!fd.valid()) {
        int e = errno;
        if (e == EAFNOSUPPORT || e == EPROTONOSUPPORT)
            lib_error(call, channel,
                      "socket(PF_CAN, SOCK_RAW, CAN_RAW): %s: this kernel has no raw CAN "
                      "sockets; load them with modprobe can-raw",
                      strerror(e));
        else
            lib_error(call, channel, "socket(PF_CAN, SOCK_RAW, CAN_RAW): %s", strerror(e));
        return false;
    }
    int size = SOCK_RCVBUF_BYTES;
    // Without CAP_NET_ADMIN the kernel caps SO_RCVBUF at net.core.rmem_max.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0 &&
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        lib_error(call, channel, "setsockopt(SO_RCVBUF, %d) on %s: %s", size, ch.ifname,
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
        {SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on, "SO_RXQ_OVFL"},
        {SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0, "CAN_RAW_FILTER (none)"},
        {SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &err_mask, sizeof err_mask, "CAN_RAW_ERR_FILTER"},
    };
    for (const auto &o : options) {
        if (setsockopt(fd.get(), o.level, o.name, o.value, o.size) != 0) {
            lib_error(call, channel, "setsockopt(%s) on %s: %s", o.text, ch.ifname,
                      strerror(errno));
            return false;
        }
    }
    sockaddr_can address = {};
    address.can_family = AF_CAN;
    address.can_ifindex = ifindex;
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        lib_error(call, channel, "bind to %s: %s", ch.ifname, strerror(errno));
        return false;
    }
    ch.fd = std::move(fd);
    ch.own_msgs = false;
    ch.fd_frames = false;
    return set_stamping(channel, call);
}

// The frames' stamps, on a new socket: the receive time of every frame and
// the transmit stamp of every frame sent, keyed, on the error queue; the
// controller's own transmit stamps where the interface offers them
// (SIOCETHTOOL's time-stamping info), with the kernel's kept beside them
// (OPT_TX_SWHW: without it, a controller that has none silently loses the
// software ones). Where the kernel takes none of it, the receive time alone,
// as SO_TIMESTAMPNS gives it.
bool SockCard::set_stamping(int channel, const char *call) {
    SockChannel &ch = ch_[channel];
    ethtool_ts_info info = {};
    info.cmd = ETHTOOL_GET_TS_INFO;
    ifreq request = {};
    memcpy(request.ifr_name, ch.ifname, IFNAMSIZ);
    request.ifr_data = reinterpret_cast<char *>(&info);
    bool hw = ioctl(ch.fd.get(), SIOCETHTOOL, &request) == 0 &&
              (info.so_timestamping & SOF_TIMESTAMPING_TX_HARDWARE) != 0;
    int flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
                SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_OPT_TSONLY;
    if (hw)
        flags |= SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE |
                 SOF_TIMESTAMPING_OPT_TX_SWHW;
    if (setsockopt(ch.fd.get(), SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0) {
        ch.stamping = true;
        ch.hw_stamps = hw;
        return true;
    }
    const int on = 1;
    if (setsockopt(ch.fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        lib_error(call, channel, "setsockopt(SO_TIMESTAMPNS) on %s: %s", ch.ifname,
                  strerror(errno));
        return false;
    }
    return true;
}

// What one sendmmsg did to the keys: sent messages took one each; a failure
// after the key was given (ENOBUFS, ENETDOWN: the kernel's can_send) left one
// unused; a call that stopped after some messages hides whether the one it
// stopped at took one. Called with tx_lock held, errno kept.
void SockCard::note_keys(SockChannel &ch, int sent, uint32_t asked, int error) {
    if (!ch.stamping)
        return;
    std::lock_guard<std::mutex> guard(ch.stamp_lock);
    if (sent > 0) {
        ch.keys.sent(static_cast<uint32_t>(sent));
        if (static_cast<uint32_t>(sent) < asked)
            ch.keys.maybe_key_lost();
    } else if (error == ENOBUFS || error == ENETDOWN) {
        ch.keys.key_lost();
    }
    if (ch.keys.frames() - ch.read_at >= SOCK_STAMP_READ_FRAMES) {
        read_stamps(ch);
        ch.read_at = ch.keys.frames();
    }
    errno = error;
}

// The stamps waiting on the error queue into the ring, each to the frame its
// key names; a stamp whose key names none is dropped (its frame reads as
// having none). Returns the messages read. Called with stamp_lock held.
uint32_t SockCard::read_stamps(SockChannel &ch) {
    uint32_t read = 0;
    for (;;) {
        int r = recvmmsg(ch.fd.get(), ch.err_msgs, SOCK_ERR_BATCH, MSG_ERRQUEUE | MSG_DONTWAIT,
                         nullptr);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return read;
        read += static_cast<uint32_t>(r);
        for (int k = 0; k < r; ++k) {
            msghdr &h = ch.err_msgs[k].msg_hdr;
            SockTxStamp stamp;
            uint64_t frame = 0;
            if (sock_parse_tx_stamp(h, stamp) && ch.keys.frame_of(stamp.key, frame)) {
                // On the monotonic clock, as the receive stamps are mapped.
                if (ch.hw_stamps && stamp.hardware_ns != 0)
                    ch.stamps.put(frame, stamp.hardware_ns - opened_ns_ + opened_mono_ns_);
                else if (stamp.software_ns != 0 && (!ch.hw_stamps || ch.stamps.get(frame) == 0))
                    ch.stamps.put(frame, stamp.software_ns - opened_ns_ + opened_mono_ns_);
            }
            h.msg_controllen = SOCK_ERR_CONTROL_BYTES;
            h.msg_flags = 0;
        }
        if (static_cast<uint32_t>(r) < SOCK_ERR_BATCH)
            return read;
    }
}

uint32_t SockCard::tx_stamps(int channel, uint64_t first, uint32_t count, int64_t *out) {
    SockChannel &ch = ch_[channel];
    if (ch.stamping) {
        std::lock_guard<std::mutex> guard(ch.stamp_lock);
        read_stamps(ch);
    }
    return ch.stamps.read(first, count, out);
}

// CAN_RAW_FD_FRAMES to on, before the channel starts.
bool SockCard::set_fd_frames(int channel, bool on, const char *call) {
    SockChannel &ch = ch_[channel];
    int value = on ? 1 : 0;
    if (setsockopt(ch.fd.get(), SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &value, sizeof value) != 0) {
        lib_error(call, channel,
                  "setsockopt(CAN_RAW_FD_FRAMES) on %s: %s: this kernel's raw CAN sockets carry "
                  "no CAN FD frames",
                  ch.ifname, strerror(errno));
        return false;
    }
    ch.fd_frames = on;
    return true;
}

// CAN_RAW_RECV_OWN_MSGS to on; called with tx_lock held.
bool SockCard::set_own_msgs(int channel, bool on, const char *call) {
    SockChannel &ch = ch_[channel];
    if (ch.own_msgs == on)
        return true;
    int value = on ? 1 : 0;
    if (setsockopt(ch.fd.get(), SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &value, sizeof value) != 0) {
        lib_error(call, channel, "setsockopt(CAN_RAW_RECV_OWN_MSGS) on %s: %s", ch.ifname,
                  strerror(errno));
        return false;
    }
    ch.own_msgs = on;
    return true;
}

// Seconds from the channel's start to a moment on the monotonic clock.
double SockCard::since_start(const SockChannel &ch, int64_t ns) const {
    return static_cast<double>(ns - ch.started_ns) / 1e9;
}

// The interface's flags, asked through the channel's socket by name: 0, or
// the errno (ENODEV once it is gone).
int SockCard::link_flags(SockChannel &ch, uint32_t &flags) {
    ifreq request = {};
    memcpy(request.ifr_name, ch.ifname, IFNAMSIZ);
    if (ioctl(ch.fd.get(), SIOCGIFFLAGS, &request) != 0)
        return errno;
    flags = static_cast<uint16_t>(request.ifr_flags);
    return 0;
}

// Whether the interface is up with its carrier (IFF_RUNNING).
bool SockCard::running(SockChannel &ch) {
    uint32_t flags = 0;
    return link_flags(ch, flags) == 0 && (flags & IFF_UP) && (flags & IFF_RUNNING);
}

// Whether the controller has gone off the bus since the sender last looked:
// an error frame told of a bus-off the sender has not met, or the up
// interface lost its carrier (IFF_RUNNING: Linux turns the carrier off on
// bus-off, and from then on its queue drops every frame while sendmmsg
// succeeds). Called with tx_lock held.
bool SockCard::carrier_lost(SockChannel &ch) {
    if (ch.error_frames[ERR_BUSOFF].load(std::memory_order_acquire) > ch.busoff_handled)
        return true;
    if (!ch.running_at_start)
        return false;
    uint32_t flags = 0;
    if (link_flags(ch, flags) != 0 || !(flags & IFF_UP) || (flags & IFF_RUNNING))
        return false;
    // No carrier: bus-off, or an interface on its way down (IFF_UP still
    // set while the kernel stops it). Its state tells which.
    return sock_ctrl_snapshot(ch.ifname).state == CtrlState::bus_off;
}

// The controller is off the bus: noted as an outage. Where it restarts itself
// (restart-ms), wait for that (up to restart-ms + 1 s) and say so: true, the
// call goes on. Else false after the line that ends the call. Called with
// tx_lock held.
bool SockCard::ride_out_bus_off(SockChannel &ch, int channel, const char *call, uint32_t sent,
                                uint32_t count) {
    ch.busoff_handled = ch.error_frames[ERR_BUSOFF].load(std::memory_order_acquire);
    int64_t now = monotonic_ns();
    int64_t at = ch.busoff_at_ns.load(std::memory_order_relaxed);
    if (at == 0 || at > now || now - at > SOCK_STALL_NS)
        at = now; // no error frame told when: as seen
    uint32_t slot = 0;
    {
        std::lock_guard<std::mutex> lock(ch.outage_lock);
        slot = ch.outages++;
        if (slot < OUTAGES_KEPT)
            ch.outage[slot] = {OutageCause::bus_off, at, 0, ch.sent_total.load()};
    }
    SockCtrlSnapshot snap = sock_ctrl_snapshot(ch.ifname);
    SockErrState told = sock_err_state_unpack(ch.err_state.load(std::memory_order_acquire));
    uint32_t restart_ms = snap.ok ? snap.restart_ms : ch.at_start.restart_ms;
    if (restart_ms != 0) {
        int64_t until = now + static_cast<int64_t>(restart_ms) * 1000000 + SOCK_STALL_NS;
        uint64_t restarts = ch.error_frames[ERR_RESTARTED].load(std::memory_order_acquire);
        for (;;) {
            bool restarted =
                ch.error_frames[ERR_RESTARTED].load(std::memory_order_acquire) > restarts;
            if ((running(ch) && (restarted || ch.running_at_start)) || monotonic_ns() >= until)
                break;
            sock_sleep_ns(SOCK_FULL_SLEEP_MAX_NS);
        }
        if (running(ch)) {
            int64_t back = ch.restarted_at_ns.load(std::memory_order_relaxed);
            int64_t end = monotonic_ns();
            if (back < at || back > end)
                back = end;
            {
                std::lock_guard<std::mutex> lock(ch.outage_lock);
                if (slot < OUTAGES_KEPT)
                    ch.outage[slot].end_ns = back;
            }
            // What the counters were while it was off the bus, not after.
            char text[32];
            sock_counters_text(text, sizeof text, snap, told);
            lib_error(call, channel,
                      "%s was bus-off from %.3f s to %.3f s after the channel started, tx/rx "
                      "error counters %s; restarted (restart-ms %u): sending goes on",
                      ch.ifname, since_start(ch, at), since_start(ch, back), text, restart_ms);
            ch.busoff_handled = ch.error_frames[ERR_BUSOFF].load(std::memory_order_acquire);
            return true;
        }
    }
    ch.off_bus = true;
    char text[32], hint[320];
    sock_counters_text(text, sizeof text, snap, told);
    sock_restart_hint(ch.ifname, hint, sizeof hint);
    lib_error(call, channel,
              "%s went bus-off %.3f s after the channel started, tx/rx error counters %s: %u of "
              "%u frames sent, the channel sends nothing more; %s",
              ch.ifname, since_start(ch, at), text, sent, count, hint);
    return false;
}

// The interface is gone (its socket was unbound when it went), as a look
// at the binding seen (ch.binds then) found: an outage begins, once,
// whoever finds it first. False when the socket was bound again since the
// look: it told of the interface that went, and the outage is over (the
// other thread ended it between the look and this), so none begins.
bool SockCard::went_gone(SockChannel &ch, int64_t now, uint64_t seen) {
    std::lock_guard<std::mutex> lock(ch.outage_lock);
    if (ch.gone.load())
        return true;
    if (ch.binds.load() != seen)
        return false;
    ch.gone_slot = ch.outages++;
    ch.gone_since = now;
    if (ch.gone_slot < OUTAGES_KEPT)
        ch.outage[ch.gone_slot] = {OutageCause::gone, now, 0, ch.sent_total.load()};
    ch.gone.store(true);
    return true;
}

// An interface of the channel's name is back: up and fit for the channel's
// bring-up (the checks of init). The socket is bound to it again with its
// filter (the kernel drops both when an interface goes), and the outage
// ends. True when the channel works again (also when the other thread bound
// it first).
bool SockCard::rebind(SockChannel &ch, int channel) {
    std::lock_guard<std::mutex> lock(ch.outage_lock);
    if (!ch.gone.load())
        return true;
    SockLink link;
    char error[512];
    if (!sock_read_link(ch.ifname, link, error, sizeof error) || !link.exists ||
        !sock_check_link(ch.ifname, link, ch.t0, ch.t1, error, sizeof error, ch.data_bitrate,
                         ch.data_sample))
        return false;
    sockaddr_can address = {};
    address.can_family = AF_CAN;
    address.can_ifindex = link.index;
    if (bind(ch.fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return false;
    can_filter all = {0, 0};
    if (channel != deaf_ &&
        setsockopt(ch.fd.get(), SOL_CAN_RAW, CAN_RAW_FILTER, &all, sizeof all) != 0)
        return false;
    // The error the kernel left on the socket when the interface went
    // (ENODEV) would fail the next call on the new one: read, it is cleared.
    int pending = 0;
    socklen_t pending_size = sizeof pending;
    getsockopt(ch.fd.get(), SOL_SOCKET, SO_ERROR, &pending, &pending_size);
    if (ch.gone_slot < OUTAGES_KEPT)
        ch.outage[ch.gone_slot].end_ns = monotonic_ns();
    if (ch.controller) {
        ch.rebased = true;
        ch.rebase = sock_ctrl_snapshot(ch.ifname);
        if (ch.rebase.ok)
            ch.rx_over_base.store(ch.rebase.rx_over_errors);
    }
    ch.binds.fetch_add(1);
    ch.gone.store(false);
    return true;
}

// Whether the socket is bound to an interface: the kernel unbinds it (its
// ifindex 0) before it tells the socket the interface went.
bool SockCard::bound(SockChannel &ch) {
    sockaddr_can address = {};
    socklen_t size = sizeof address;
    return getsockname(ch.fd.get(), reinterpret_cast<sockaddr *>(&address), &size) == 0 &&
           address.can_ifindex != 0;
}

// The interface went down: whether it is on its way out (removed: closed
// first, then gone), looking for up to SOCK_DOWN_GRACE_NS; false when it
// stays, down or up again.
bool SockCard::vanishing(SockChannel &ch) {
    int64_t until = monotonic_ns() + SOCK_DOWN_GRACE_NS;
    for (;;) {
        uint32_t flags = 0;
        int err = link_flags(ch, flags);
        if (err == ENODEV || err == ENXIO || ch.gone.load())
            return true;
        if (err == 0 && (flags & IFF_UP))
            return false;
        if (monotonic_ns() >= until)
            return false;
        sock_sleep_ns(SOCK_GONE_LOOK_NS / 2);
    }
}

// A transmit found the interface gone (error: ENXIO or ENODEV): wait up to
// SOCK_GONE_WAIT_NS for it to come back, as an adapter plugged in again or a
// card rescanned does; true when it is back, else false after the line that
// ends the call. Called with tx_lock held.
bool SockCard::wait_back(SockChannel &ch, int channel, const char *call, int error,
                         uint64_t seen, uint32_t sent, uint32_t count) {
    int64_t now = monotonic_ns();
    if (!went_gone(ch, now, seen))
        return true; // bound again since the send that failed: sending goes on
    int64_t began;
    {
        std::lock_guard<std::mutex> lock(ch.outage_lock);
        began = ch.gone_since; // the receiver may have found it first
    }
    while (monotonic_ns() - now < SOCK_GONE_WAIT_NS) {
        if (rebind(ch, channel)) {
            lib_error(call, channel,
                      "%s was gone from %.3f s to %.3f s after the channel started and is back: "
                      "sending goes on",
                      ch.ifname, since_start(ch, began), since_start(ch, monotonic_ns()));
            return true;
        }
        sock_sleep_ns(SOCK_GONE_LOOK_NS);
    }
    lib_error(call, channel,
              "%s is gone (%s) %.3f s after the channel started: %u of %u frames sent; the "
              "interface no longer exists (card removed, adapter unplugged?)",
              ch.ifname, strerror(error), since_start(ch, began), sent, count);
    return false;
}

uint32_t SockCard::transmit(int channel, const TxBatch &frames, const char *call) {
    uint32_t count = frames.size();
    SockChannel &ch = ch_[channel];
    // The profile (off by default): the sending thread's CPU time in each
    // stage, as in receive.
    SockStopwatch watch(profile_.on());
    profile_.tx_begin(watch);
    struct Returned {
        SockProfile &profile;
        ~Returned() { profile.tx_return(); }
    } returned{profile_};
    std::lock_guard<std::mutex> guard(ch.tx_lock);
    // The call's stamps read at its end, whichever way it ends.
    struct ReadStamps {
        SockCard *card;
        SockChannel &ch;
        ~ReadStamps() {
            if (ch.stamping) {
                std::lock_guard<std::mutex> stamps(ch.stamp_lock);
                card->read_stamps(ch);
                ch.read_at = ch.keys.frames();
            }
        }
    } read_stamps_at_end{this, ch};
    profile_.tx_call(channel, count);
    bool self_test = false;
    for (uint32_t i = 0; i < count && !self_test; ++i)
        self_test = frames.tx_type(i) == 2 || frames.tx_type(i) == 3;
    // Record first, then let echoes in: an echo never finds the record stale.
    if (self_test)
        ch.self_test = true;
    if (!set_own_msgs(channel, self_test, call))
        return 0;
    ch.self_test = self_test;
    // Single frames (types 1, 3) ask for no retransmission, which Linux sets
    // per interface: say once when the controller does retransmit.
    bool single = count > 0 && (frames.tx_type(0) == 1 || frames.tx_type(0) == 3);
    if (single && ch.controller && !ch.one_shot_checked) {
        ch.one_shot_checked = true;
        SockCtrlSnapshot snap = sock_ctrl_snapshot(ch.ifname);
        if (snap.ctrlmode_known && !(snap.ctrlmode & CAN_CTRLMODE_ONE_SHOT))
            lib_error(call, channel,
                      "%s retransmits after errors (one-shot off): single frames go as normal "
                      "ones; for no retransmission: ip link set %s down && ip link set %s type "
                      "can one-shot on && ip link set %s up",
                      ch.ifname, ch.ifname, ch.ifname, ch.ifname);
    }

    uint32_t sent = 0;
    int64_t last_progress = monotonic_ns();
    int64_t full_sleep = SOCK_FULL_SLEEP_MIN_NS;
    // A controller off the bus takes nothing more: its frames would be
    // dropped unseen.
    if (ch.controller && carrier_lost(ch)) {
        if (ch.off_bus) {
            // The bus-off the last call met: still off the bus.
            char hint[320];
            sock_restart_hint(ch.ifname, hint, sizeof hint);
            lib_error(call, channel, "%s is still bus-off: 0 of %u frames sent; %s", ch.ifname,
                      count, hint);
            return 0;
        }
        if (!ride_out_bus_off(ch, channel, call, 0, count))
            return 0;
    }
    ch.off_bus = false;
    while (sent < count) {
        uint32_t chunk = count - sent < SOCK_BATCH ? count - sent : SOCK_BATCH;
        if (const CanFrame *classic = frames.classic_records(); classic != nullptr) {
            for (uint32_t k = 0; k < chunk; ++k)
                ch.tx_iov[k].iov_len = sock_to_kernel_classic(classic[sent + k], ch.tx_frames[k]);
        } else {
            for (uint32_t k = 0; k < chunk; ++k) {
                CanFdFrame mapped;
                ch.tx_iov[k].iov_len = sock_to_kernel(frames.at(sent + k, mapped), ch.tx_frames[k]);
            }
        }
        watch.lap(profile_.tx_map_ns(channel));
        uint32_t done = 0;
        while (done < chunk) {
            uint64_t seen = ch.binds.load();
            int r = sendmmsg(ch.fd.get(), &ch.tx_msgs[done], chunk - done, MSG_DONTWAIT);
            note_keys(ch, r, chunk - done, r < 0 ? errno : 0);
            watch.lap(profile_.tx_send_ns(channel));
            if (r > 0) {
                done += static_cast<uint32_t>(r);
                ch.sent_total.fetch_add(static_cast<uint32_t>(r), std::memory_order_relaxed);
                last_progress = monotonic_ns();
                full_sleep = SOCK_FULL_SLEEP_MIN_NS;
                if (ch.controller && carrier_lost(ch) &&
                    !ride_out_bus_off(ch, channel, call, sent + done, count))
                    return sent + done;
                continue;
            }
            int e = errno;
            if (r < 0 && e == EINTR)
                continue;
            // Gone, or down on its way out: a removal closes the interface
            // first.
            if (r < 0 && (e == ENXIO || e == ENODEV || (e == ENETDOWN && vanishing(ch)))) {
                if (!wait_back(ch, channel, call, e == ENETDOWN ? ENXIO : e, seen, sent + done,
                               count))
                    return sent + done;
                last_progress = monotonic_ns();
                continue;
            }
            if (r < 0 && e != ENOBUFS && e != EAGAIN && e != EWOULDBLOCK) {
                if (e == ENETDOWN)
                    lib_error(call, channel,
                              "%s is down (%s): %u of %u frames sent; ip link set %s up", ch.ifname,
                              strerror(e), sent + done, count, ch.ifname);
                else
                    lib_error(call, channel, "sendmmsg on %s: %s: %u of %u frames sent", ch.ifname,
                              strerror(e), sent + done, count);
                return sent + done;
            }
            // The queue is full: wait for room.
            profile_.tx_queue_full(channel);
            int64_t now = monotonic_ns();
            // A full queue is how a bus-off first shows: the controller
            // takes no frame, and its carrier goes after.
            if (ch.controller && carrier_lost(ch)) {
                if (!ride_out_bus_off(ch, channel, call, sent + done, count))
                    return sent + done;
                last_progress = monotonic_ns();
                continue;
            }
            if (now - last_progress >= SOCK_STALL_NS) {
                // The controller tells why where it can: bus-off,
                // error-passive; else the likeliest cause.
                char cause[512];
                SockErrState told =
                    sock_err_state_unpack(ch.err_state.load(std::memory_order_acquire));
                if (ch.controller && sock_stall_cause(ch.ifname, told, cause, sizeof cause))
                    lib_error(call, channel, "no frame left %s for 1 s: %u of %u frames sent; %s",
                              ch.ifname, sent + done, count, cause);
                else
                    lib_error(call, channel,
                              "no frame left %s for 1 s (%s): %u of %u frames sent; is another "
                              "node on the bus to acknowledge? (ip -details -statistics link "
                              "show %s)",
                              ch.ifname, strerror(e), sent + done, count, ch.ifname);
                return sent + done;
            }
            pollfd p = {ch.fd.get(), POLLOUT, 0};
            int64_t left_ms = (SOCK_STALL_NS - (now - last_progress)) / 1000000 + 1;
            int ready = poll(&p, 1, static_cast<int>(left_ms));
            // Transmit stamps waiting wake it too (POLLERR, room or not):
            // read, the next wait is for room.
            if (ready > 0 && (p.revents & POLLERR) && ch.stamping) {
                std::lock_guard<std::mutex> stamps(ch.stamp_lock);
                read_stamps(ch);
            }
            // Writable yet ENOBUFS: the device queue, not the socket, is full,
            // and poll cannot tell when it drains. Sleep a little, longer each
            // time.
            if (ready > 0 && e == ENOBUFS) {
                sock_sleep_ns(full_sleep);
                full_sleep = full_sleep * 2 > SOCK_FULL_SLEEP_MAX_NS ? SOCK_FULL_SLEEP_MAX_NS
                                                                     : full_sleep * 2;
            }
            watch.lap(profile_.tx_full_ns(channel));
        }
        sent += chunk;
    }
    return sent;
}

// The receive time of message k of the last recvmmsg, as the record's
// TimeStamp, and the kernel's drop count it carries, if any. The kernel puts
// the time stamp first and the drop count (only once there were drops) after
// it. Called with rx_lock held.
uint32_t SockCard::frame_stamp(SockChannel &ch, uint32_t k) {
    return sock_timestamp(rx_wall_ns(ch, k), opened_ns_);
}

// The kernel's receive time of message k of the last recvmmsg (CLOCK_REALTIME
// ns; now when it has none), taking the drop count it carries, if any.
// Called with rx_lock held.
int64_t SockCard::rx_wall_ns(SockChannel &ch, uint32_t k) {
    int64_t rx_ns = -1;
    msghdr *h = &ch.rx_msgs[k].msg_hdr;
    for (cmsghdr *c = CMSG_FIRSTHDR(h); c != nullptr; c = CMSG_NXTHDR(h, c)) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_TIMESTAMPING) {
            // The software stamp; a controller's own, in ts[2], not asked.
            timespec ts;
            memcpy(&ts, CMSG_DATA(c), sizeof ts);
            rx_ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        } else if (c->cmsg_type == SCM_TIMESTAMPNS) {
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
    return rx_ns < 0 ? sock_wall_ns() : rx_ns;
}

// Error frame k of the last recvmmsg: counted by class for the controller's
// account, never handed to the tool, and what it tells of the state handed
// to the sender (a bus-off's time stored before its count). Called with
// rx_lock held.
void SockCard::error_frame(SockChannel &ch, uint32_t k) {
    can_frame error;
    memcpy(&error, &ch.rx_frames[k], sizeof error);
    SockErrState state = sock_err_state_unpack(ch.err_state.load(std::memory_order_relaxed));
    sock_error_frame_state(error, state);
    ch.err_state.store(sock_err_state_pack(state), std::memory_order_release);
    if (error.can_id & (CAN_ERR_BUSOFF | CAN_ERR_RESTARTED)) {
        // Its receive stamp on the monotonic clock: the kernel stamps in
        // CLOCK_REALTIME, and the card knows both clocks' value at its open.
        int64_t at = monotonic_ns();
        int64_t mono = rx_wall_ns(ch, k) - opened_ns_ + opened_mono_ns_;
        if (mono < at)
            at = mono;
        (error.can_id & CAN_ERR_BUSOFF ? ch.busoff_at_ns : ch.restarted_at_ns)
            .store(at, std::memory_order_relaxed);
    }
    uint64_t counts[ERR_CLASSES] = {};
    if (sock_count_error_frame(error, counts))
        ch.overflow_frames.fetch_add(1, std::memory_order_relaxed);
    for (int c = 0; c < ERR_CLASSES; ++c)
        if (counts[c] != 0)
            ch.error_frames[c].fetch_add(counts[c], std::memory_order_release);
}

// The count messages of the last recvmmsg into records n, n + 1, ... of
// frames: each frame the tool gets is mapped straight into its record (a
// classic frame into a classic record, any frame into an FD record); error
// frames are counted, own frames not sent as self-test and anything else not
// for the tool are skipped. Returns the new n. Called with rx_lock held.
uint32_t SockCard::take_batch(SockChannel &ch, uint32_t count, RxBuffer &frames, uint32_t n) {
    // Once a batch: every message of it was queued before the call returned.
    const bool self_test = ch.self_test.load();
    CanFrame *const classic = frames.classic_records();
    CanFdFrame *const fd = frames.fd_records();
    for (uint32_t k = 0; k < count; ++k) {
        const mmsghdr &m = ch.rx_msgs[k];
        const canfd_frame &in = ch.rx_frames[k];
        if (m.msg_len == CAN_MTU) {
            if (in.can_id & CAN_ERR_FLAG) {
                error_frame(ch, k);
                continue;
            }
        } else if ((m.msg_hdr.msg_flags & MSG_TRUNC) ||
                   (m.msg_len > CANXL_HDR_SIZE &&
                    (reinterpret_cast<const uint8_t *>(&in)[offsetof(canxl_frame, flags)] &
                     CANXL_XLF))) {
            // A CAN XL frame (its flags byte stands where an FD frame's
            // length, at most 64, does), or one longer than any FD frame:
            // no record holds it, and this test sends none.
            ch.xl_frames.fetch_add(1, std::memory_order_relaxed);
            continue;
        } else if (m.msg_len != CANFD_MTU) {
            continue; // anything else: not for the tool
        }
        if ((m.msg_hdr.msg_flags & MSG_CONFIRM) && !self_test)
            continue; // own frame, not sent as self-test
        if (classic != nullptr && m.msg_len == CAN_MTU) {
            CanFrame &out = classic[n];
            sock_from_kernel_classic(in, out);
            out.TimeStamp = frame_stamp(ch, k);
            out.TimeFlag = 1;
            ++n;
        } else if (fd != nullptr) {
            CanFdFrame &out = fd[n];
            if (!sock_from_kernel(in, m.msg_len, out))
                continue;
            out.TimeStamp = frame_stamp(ch, k);
            out.TimeFlag = 1;
            ++n;
        } else {
            // An FD frame for a classic buffer: the buffer keeps it back.
            CanFdFrame f;
            if (!sock_from_kernel(in, m.msg_len, f))
                continue;
            f.TimeStamp = frame_stamp(ch, k);
            f.TimeFlag = 1;
            if (frames.put(n, f))
                ++n;
        }
    }
    return n;
}

// True, after a line on stderr, when the kernel has dropped frames since the
// last report. Called with rx_lock held.
bool SockCard::tell_drops(SockChannel &ch, int channel, const char *call) {
    uint32_t drops = ch.drops.load(std::memory_order_relaxed);
    if (drops == ch.drops_told)
        return false;
    lib_error(call, channel, "%u frames dropped on a full socket receive buffer (%s)",
              drops - ch.drops_told, ch.ifname);
    ch.drops_told = drops;
    return true;
}

// The receive path found the interface gone (error: why): an outage begins
// if the sender has not found it first, said once; an interface of the name
// back and fit binds the channel again. The receiver does not fail: it hears
// nothing meanwhile, and what it missed the matching names. Called with
// rx_lock held.
void SockCard::rx_gone(SockChannel &ch, int channel, const char *call, int error,
                       uint64_t seen) {
    int64_t now = monotonic_ns();
    if (!went_gone(ch, now, seen))
        return; // bound again since the look
    if (!ch.gone_told_rx) {
        ch.gone_told_rx = true;
        lib_error(call, channel,
                  "%s is gone (%s) %.3f s after the channel started: waiting for it to come back",
                  ch.ifname, strerror(error), since_start(ch, now));
    }
    if (rebind(ch, channel))
        rx_back(ch, channel, call);
}

// The receive path said the interface was gone, and it is back: said once.
// Called with rx_lock held.
void SockCard::rx_back(SockChannel &ch, int channel, const char *call) {
    ch.gone_told_rx = false;
    lib_error(call, channel, "%s is back %.3f s after the channel started: receiving goes on",
              ch.ifname, since_start(ch, monotonic_ns()));
}

// After a wait that brought nothing: what no frame tells. -1 after a line on
// stderr when the interface is down (once each time it goes down) or the
// kernel dropped frames after the last one received, else 0. Called with
// rx_lock held.
int32_t SockCard::receive_idle(SockChannel &ch, int channel, const char *call) {
    uint32_t flags = 0;
    uint64_t seen = ch.binds.load();
    int err = link_flags(ch, flags);
    if (err == ENODEV || err == ENXIO || ch.gone.load()) {
        rx_gone(ch, channel, call, err != 0 ? err : ENODEV, seen);
        return 0;
    }
    if (ch.gone_told_rx)
        rx_back(ch, channel, call);
    if (err == 0) {
        bool up = (flags & IFF_UP) != 0;
        if (!up && !ch.down_told && vanishing(ch)) {
            rx_gone(ch, channel, call, ENODEV, seen);
            return 0;
        }
        if (!up && !ch.down_told) {
            ch.down_told = true;
            lib_error(call, channel, "%s went down (%s): ip link set %s up", ch.ifname,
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
            ch.overrun_stat = overruns - ch.rx_over_base.load();
    }
    return tell_drops(ch, channel, call) || tell_overruns(ch, channel, call) ? -1 : 0;
}

// True, after a line on stderr, when the controller lost frames to a receive
// overrun since the last report: as its error frames or its statistics tell,
// whichever tells more. Called with rx_lock held.
bool SockCard::tell_overruns(SockChannel &ch, int channel, const char *call) {
    uint64_t seen = ch.overflow_frames.load(std::memory_order_relaxed);
    if (ch.overrun_stat > seen)
        seen = ch.overrun_stat;
    if (seen <= ch.overruns_told)
        return false;
    lib_error(call, channel, "%llu receive overruns in the controller of %s: frames lost",
              static_cast<unsigned long long>(seen - ch.overruns_told), ch.ifname);
    ch.overruns_told = seen;
    return true;
}

// A receive call found the socket empty, having taken got messages since
// the moment since (0: unknown): the next gather of the stream is set by the
// rate that gives. Called with rx_lock held.
void SockCard::found_empty(SockChannel &ch, int64_t since, uint64_t got, uint32_t capacity) {
    int64_t now = monotonic_ns();
    ch.rx_nap_ns = since == 0 ? stream_gather_ns_
                              : sock_stream_nap_ns(stream_gather_ns_,
                                                   sock_gather_room(capacity, ch.rcvbuf_bytes),
                                                   got, now - since);
    ch.rx_empty_ns = now;
}

int32_t SockCard::receive(int channel, RxBuffer &frames, int32_t wait_ms, const char *call) {
    uint32_t capacity = frames.capacity();
    SockChannel &ch = ch_[channel];
    std::lock_guard<std::mutex> guard(ch.rx_lock);
    if (tell_drops(ch, channel, call) || tell_overruns(ch, channel, call))
        return -1;
    int64_t deadline = monotonic_ns() + static_cast<int64_t>(wait_ms) * 1000000;
    // The profile (off by default): the receiving thread's own CPU time
    // in each stage of a call that hands frames over, and in the tool's work
    // since the last one.
    SockStopwatch watch(profile_.on());
    SockRxStages stages;
    profile_.rx_begin(channel, watch);
    uint32_t n = 0;
    // While a stream runs (the last call took a big burst), frames are all
    // but sure to be ready: gather first, and poll only when none came.
    bool stream = ch.rx_stream;
    ch.rx_stream = false;
    // The last call stopped at its buffer's end, not at an empty socket:
    // what is left is already waiting, and is taken without a gather.
    bool waiting = ch.rx_full;
    ch.rx_full = false;
    // The stream's rate, for the next gather: frames taken since the socket
    // was last found empty (or since a poll found frames after a quiet spell).
    int64_t since = ch.rx_empty_ns;
    uint64_t got = 0;
    for (;;) {
        if (!stream) {
            int64_t left = deadline - monotonic_ns();
            if (left < 0)
                left = 0;
            timespec wait = {static_cast<time_t>(left / 1000000000),
                             static_cast<long>(left % 1000000000)};
            pollfd p = {ch.fd.get(), POLLIN, 0};
            int ready = ppoll(&p, 1, &wait, nullptr);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0) {
                lib_error(call, channel, "poll on %s: %s", ch.ifname, strerror(errno));
                return -1;
            }
            if (ready == 0) {
                ch.rx_empty_ns = 0;
                return receive_idle(ch, channel, call);
            }
            // Transmit stamps waiting wake the poll (POLLERR) until read;
            // an error of the socket's own goes on to the read below, which
            // tells it.
            if ((p.revents & POLLERR) && ch.stamping) {
                uint32_t read = 0;
                {
                    std::lock_guard<std::mutex> stamps(ch.stamp_lock);
                    read = read_stamps(ch);
                }
                if (read != 0 && !(p.revents & POLLIN))
                    continue;
            }
            since = monotonic_ns();
        }
        // Let a burst gather before taking it: one wake-up per SOCK_RX_BURST_NS
        // at most instead of one per frame, as a USB card's frame period
        // would give, and fewer still while a stream runs (up to
        // SOCK_RX_STREAM_NS, less when the stream would fill the buffer
        // sooner); never past the call's wait. On a busy or single CPU this keeps the
        // receivers from pre-empting the sender for every frame, and each
        // wake-up's cost is shared by more frames.
        if (n == 0 && !waiting) {
            int64_t nap = deadline - monotonic_ns();
            int64_t most = stream ? ch.rx_nap_ns : SOCK_RX_BURST_NS;
            if (nap > most)
                nap = most;
            if (nap > 0)
                sock_sleep_ns(nap);
        }
        watch.lap(stages.wait_ns);

        // Take what is ready, up to the capacity.
        while (n < capacity) {
            uint32_t want = capacity - n < SOCK_BATCH ? capacity - n : SOCK_BATCH;
            // Every header is ready (its control buffer's full length): the
            // constructor set them, and each call puts back only those its
            // recvmmsg filled, not the whole batch's.
            uint64_t seen = ch.binds.load();
            int r = recvmmsg(ch.fd.get(), ch.rx_msgs, want, MSG_DONTWAIT, nullptr);
            watch.lap(stages.recv_ns);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                found_empty(ch, since, got, capacity);
                break;
            }
            if (r < 0) {
                int e = errno;
                if (e == EINTR)
                    continue;
                // An ENODEV the kernel left when the interface went, given
                // once the socket is bound again to one back (a recvmmsg
                // that took frames keeps its error for the next call):
                // the outage it told of is over.
                if ((e == ENODEV || e == ENXIO) && bound(ch))
                    continue;
                if (e == ENODEV || e == ENXIO || (e == ENETDOWN && vanishing(ch))) {
                    // The interface went (the kernel unbound the socket), or
                    // is on its way out.
                    rx_gone(ch, channel, call, e == ENETDOWN ? ENODEV : e, seen);
                    return static_cast<int32_t>(n);
                }
                if (e == ENETDOWN) {
                    ch.down_told = true;
                    lib_error(call, channel, "%s went down (%s): ip link set %s up", ch.ifname,
                              strerror(e), ch.ifname);
                } else
                    lib_error(call, channel, "recvmmsg on %s: %s", ch.ifname, strerror(e));
                // Frames already taken off the socket are handed over.
                return n > 0 ? static_cast<int32_t>(n) : -1;
            }
            n = take_batch(ch, static_cast<uint32_t>(r), frames, n);
            for (int k = 0; k < r; ++k) {
                msghdr &h = ch.rx_msgs[k].msg_hdr;
                h.msg_controllen = SOCK_CONTROL_BYTES;
                h.msg_flags = 0;
            }
            watch.lap(stages.take_ns);
            got += static_cast<uint32_t>(r);
            if (static_cast<uint32_t>(r) < want) {
                found_empty(ch, since, got, capacity);
                break;
            }
        }
        // Nothing at all was ready after a stream's gather: poll for the rest
        // of the wait as after a quiet spell. Only frames the tool does not
        // get were ready: wait on.
        stream = false;
        waiting = false;
        if (n > 0) {
            // The sender may have bound the channel again: frames flow.
            if (ch.gone_told_rx && !ch.gone.load())
                rx_back(ch, channel, call);
            ch.rx_stream = n >= SOCK_RX_STREAM_FRAMES;
            ch.rx_full = n >= capacity;
            profile_.rx_end(channel, n, stages);
            return static_cast<int32_t>(n);
        }
    }
}

} // namespace canlib
