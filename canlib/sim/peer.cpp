// The far side the simulated card hosts (sim/peer.h): what the far side
// hears, and its frames on the wire. Its setting is read in sim/settings.cpp.
#include "sim/peer.h"

#include "sim/card.h"
#include "sim/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace canlib {

namespace {

constexpr uint32_t SIM_PEER_PING = 0x77;

// canfdtest -g's frame of index k: ID 0x77, 8 bytes counter + i.
CanFdFrame gen_frame(uint64_t k) {
    CanFdFrame f = {};
    f.ID = SIM_PEER_PING;
    f.Length = 8;
    for (int i = 0; i < 8; ++i)
        f.Data[i] = static_cast<uint8_t>(k + static_cast<uint64_t>(i));
    return f;
}

} // namespace

bool SimCard::peer_hears(int channel) const {
    int p = settings_.peer_channel;
    return p >= 0 && p != channel && settings_.bus[p] == settings_.bus[channel];
}

// A frame of channel sender reached the far side; its last bit left the wire
// at end. The echo answers it; the generator checks it and sends its next.
void SimCard::peer_heard(int, const CanFdFrame &f, int64_t end) {
    ++peer_.heard;
    if (settings_.peer == SIM_PEER_SILENT)
        return;
    int64_t ready = end + static_cast<int64_t>(settings_.peer_delay_us) * 1000;
    if (settings_.peer == SIM_PEER_ECHO) {
        CanFdFrame e = f;
        e.ID = (f.ID + 1) & (f.Extended ? 0x1FFFFFFFu : 0x7FFu);
        uint32_t length = f.Length > 64 ? 64 : f.Length;
        for (uint32_t i = 0; i < length; ++i)
            e.Data[i] = static_cast<uint8_t>(f.Data[i] + 1);
        peer_.replies.push_back({e, ready});
        if (settings_.peer_foreign != 0 && ++peer_.echoed % settings_.peer_foreign == 0) {
            // Another node's frame: the echo's ID and length, bytes of no
            // counter (each the one before times 5 plus 0x3b, from a seed
            // that moves on every time).
            CanFdFrame x = e;
            uint8_t b = static_cast<uint8_t>(0x5a + 17 * peer_.foreign++);
            for (uint32_t i = 0; i < length; ++i) {
                x.Data[i] = b;
                b = static_cast<uint8_t>(b * 5 + 0x3b);
            }
            peer_.replies.push_back({x, ready});
        }
        return;
    }
    // The generator: the echo of its frame back next, in order.
    CanFdFrame want = gen_frame(peer_.back + peer_.wrong);
    want.ID += 1;
    for (int i = 0; i < 8; ++i)
        ++want.Data[i];
    bool good = f.ID == want.ID && !f.Extended && f.Kind == CAN_KIND_CLASSIC && f.Length == 8 &&
                memcmp(f.Data, want.Data, 8) == 0;
    if (good)
        ++peer_.back;
    else
        ++peer_.wrong;
    if (peer_.sent < settings_.peer_count) {
        peer_.replies.push_back({gen_frame(peer_.sent), ready});
        ++peer_.sent;
    }
}

// The generator's first frames, once a channel that hears it is started.
void SimCard::peer_begin(int channel, std::unique_lock<SimLock> &guard) {
    if (settings_.peer != SIM_PEER_GEN || peer_.begun || !peer_hears(channel))
        return;
    peer_.begun = true;
    int64_t now = monotonic_ns();
    while (peer_.sent < settings_.peer_count && peer_.sent < settings_.peer_flight) {
        peer_.replies.push_back({gen_frame(peer_.sent), now});
        ++peer_.sent;
    }
    peer_send(channel, now, guard);
}

// The far side's frames on the wire, after the batch of channel (whose
// timing they take: the bus has one), to every started channel that hears
// the far side.
void SimCard::peer_send(int channel, int64_t now, std::unique_lock<SimLock> &guard) {
    if (peer_.replies.empty())
        return;
    int p = settings_.peer_channel;
    SimChannel &self = ch_[channel];
    SimBus &bus = bus_[settings_.bus[p]];
    SimReached reached;
    for (const SimPeer::Reply &r : peer_.replies) {
        const CanFdFrame &in = r.frame;
        CanFdFrame f = in;
        bool fd = in.Kind == CAN_KIND_FD;
        bool brs = fd && (in.Flags & CAN_FD_BRS);
        int64_t begin = r.not_before > now ? r.not_before : now;
        int64_t end = begin;
        if (settings_.paced) {
            SimFdBits b = sim_fd_bits(f);
            int64_t wire_ns = fd ? static_cast<int64_t>(sim_fd_bits_ns(b, brs, self.nominal, self.data))
                                 : static_cast<int64_t>(b.total) * self.timing.bit_ns;
            begin = bus.free_ns > begin ? bus.free_ns : begin;
            end = begin + wire_ns;
            bus.free_ns = end;
            bus.bits_carried += b.total;
            bus.busy_ns += static_cast<uint64_t>(wire_ns);
        }
        ++bus.frames_carried;
        ++peer_.sent_on_wire;
        f.TimeStamp = static_cast<uint32_t>((end - opened_ns_) / 100000);
        f.TimeFlag = 1;
        bool on_wire = false; // paced: the frame is in its bus's queue once
        bool to[4] = {};
        for (int i = 0; i < channels_; ++i)
            to[i] = i != p && settings_.bus[i] == settings_.bus[p] && ch_[i].started &&
                    (!fd || ch_[i].fd);
        // The far side's frames are a stream of its channel's in the account.
        if (truth_)
            truth_->accepted(p, f.ID, to, false,
                             settings_.deaf >= 0 ? 1u << settings_.deaf : 0u);
        for (int i = 0; i < channels_; ++i) {
            if (!to[i] || i == settings_.deaf)
                continue;
            reached.any[i] = true;
            ch_[i].ctrl.receive_ok();
            hand_over(i, bus, on_wire, f, end, p, guard);
        }
    }
    peer_.replies.clear();
    end_of_call(p, reached, now, guard);
}

// The far side's account at close, on stderr: the generator's is the
// verdict its host would give.
void SimCard::peer_close() const {
    if (settings_.peer == SIM_PEER_ECHO && settings_.peer_foreign != 0)
        fprintf(stderr, "canlib: simulated far side (echo@%d): %llu frames echoed, %llu foreign\n",
                settings_.peer_channel, static_cast<unsigned long long>(peer_.echoed),
                static_cast<unsigned long long>(peer_.foreign));
    if (settings_.peer == SIM_PEER_GEN)
        fprintf(stderr,
                "canlib: simulated far side (gen@%d): %llu frames sent, %llu echoes back, %llu "
                "wrong\n",
                settings_.peer_channel, static_cast<unsigned long long>(peer_.sent),
                static_cast<unsigned long long>(peer_.back),
                static_cast<unsigned long long>(peer_.wrong));
}

} // namespace canlib
