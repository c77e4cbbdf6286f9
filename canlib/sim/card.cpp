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
// - CAN FD: a channel brought up with VCI_InitCANFD has a data phase (its bit
//   rate to the nearest ns per bit, its sample point) beside the nominal
//   timing of t0/t1. An FD frame keeps its Length (an FD length), BRS and
//   ESI, never a remote flag, and reaches the FD channels that hear the
//   sender's nominal timing; one with BRS only those whose data phase is the
//   sender's too (at another data rate a controller cannot follow the data
//   phase). At least one of them must acknowledge it, as for a classic
//   frame. A channel brought up for classic CAN that hears the nominal timing
//   takes an FD frame for what a classic controller sees: a form error (the
//   FDF bit stands where its reserved bit must be dominant). Its controller
//   counts a receive error of class form and its receiver gets nothing; the
//   card sends no error frame for it (a real classic controller's error flag
//   would destroy the frame for every node until one of them left the
//   error-active state), so the FD channels still get the frame. Classic
//   frames reach FD and classic channels alike. Both kinds share the bus and
//   its schedule.
// - Wire time (paced, the default): every frame occupies its bus for its
//   exact length in bits (sim/bits.h) at the sender's bit rate (an FD frame
//   with BRS: its data phase at the data rate, sim_fd_frame_ns), one frame
//   after another whichever channel on that bus sends it; buses do not share
//   bandwidth. Each bus keeps a schedule on the monotonic clock, so sleep
//   errors never add up; a transmit call takes the wire time of its whole
//   batch at once. A frame reaches a receiver when its last bit has left the
//   wire: until then it is on its way (a queue per receiver, outside the
//   receive buffer, bounded by what the senders have not finished sending:
//   96 bytes a frame), and it enters the receive buffer when it has arrived,
//   moved there by the next call on the card that looks (the receiver's own
//   receive call, any transmit call, the close), so a receive buffer holds
//   only frames that have arrived, and a batch larger than the buffer reaches
//   a receiver that reads along. A receive call hands them over in bursts,
//   as a USB card that packs several frames into each transfer would: at
//   most SIM_RX_BURST_NS (2 ms) after the first has arrived; while a stream
//   runs (more was on its way when the last call took its frames, or it took
//   SIM_RX_STREAM_FRAMES or more), at most SIM_RX_STREAM_NS (16 ms) after; at once when those that have arrived
//   fill the call's buffer, or when the far side's replies to a batch have
//   all arrived (it sends nothing more until its host answers them).
//   Handing over every frame at once would wake each receiver some 10,000
//   times a second at 1 Mbit/s, and a wake-up costs tens of microseconds in
//   a virtual machine: with 2 ms bursts a four-channel self-test on a
//   saturated 1 Mbit/s bus woke the receivers some 2,000 times a second and
//   took 6-9% of a core, with 16 ms bursts some 300 times and about half
//   that. Types 0 to 3: VCI_Transmit returns when the batch's last frame has
//   left the wire.
//   Type 4: it returns at once after queueing the frames in the channel's
//   transmit queue of SIM_TX_QUEUE frames; frames that do not fit are not
//   accepted.
// - Unpaced (CANTEST_SIM_PACING=0): frames cross at memory speed, straight
//   into the receive buffers (handed over in bursts as above), and a full
//   receive buffer holds the sender back for up to one second before the
//   frame is dropped; after that the channel's frames are dropped at once
//   until its receiver reads again, so a receiver that stopped reading cannot
//   hang the sender.
// - Each channel's receive buffer holds SIM_RX_FRAMES frames (80 bytes each,
//   classic or FD: 10 MB a channel). When it is full
//   a frame is dropped and counted; the count is printed on stderr at close.
// - CANTEST_SIM_FAULTS injects faults, each "one in N" counted per channel
//   from the card's open: corrupt (a received frame with one bit flipped, in
//   turn in a data byte, in Length or in the ID bits carried, and on an FD
//   frame also its BRS flag; a flipped bit of an FD frame's DLC gives the
//   length the new DLC means), drop (a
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
// - Each controller keeps its fault confinement (sim/health.h): error state,
//   transmit and receive error counters, error frames seen by class. A lone
//   sender's missing acknowledgements drive it to error-passive as a real
//   controller's do; a controller that goes bus-off sends nothing more, or
//   with CANTEST_SIM_RESTART_MS restarts itself that long after (error-active,
//   counters 0), and the transmit call that went bus-off waits for it and
//   goes on. The frame destroyed at the bus-off is lost, though handed on.
// - CANTEST_SIM_GONE=CH@MS[+MS]: channel CH vanishes MS ms after the card's
//   first transmit call (and comes back after the second MS): meanwhile it
//   neither hears nor acknowledges frames; its transmit call waits up to
//   SIM_GONE_WAIT_NS (5 s) for it to come back, its receive calls say once
//   that it is gone and return 0.
// - Each bus-off and the spell gone are outages in the channel's account
//   (backend.h), with the frames it had handed on when they began.
// - A loss the card knows of is a failed reception: after frames were dropped
//   on a full receive buffer or lost to a controller overrun, the channel's
//   next receive call says how many on stderr and returns -1. (An injected
//   drop is silent, as a frame lost on the wire would be.)
// - CANTEST_SIM_STATS=1 prints one line per bus at close (named by its
//   channels, "bus 0+1", when the card has more than one): frames carried,
//   bits on the wire (error frames and destroyed frames included), bus load
//   over the time the card was open, frames dropped on its channels' full
//   receive buffers, the faults injected there; with a far side (sim/peer.h),
//   one line per receiver and sender with the faults injected on that
//   sender's frames ("canlib: card 16/0 CAN0 from CAN1: ..."); then one line
//   per started channel with its controller's account (account.h).
// - No acceptance filter: the library's front refuses one that would keep an
//   identifier out (AcceptanceMask other than 0xFFFFFFFF), so every
//   identifier passes.
//
// Threads: one mutex per card guards the buses' schedules, the channels,
// their frames on the way and their buffers; a receive call waits on its
// channel's condition variable without it and copies its frames out without
// it (the slots it takes stay counted, so no sender writes them, until the
// copy is done), and a paced transmit call sleeps out its wire time without
// it.
#include "sim/card.h"

#include "can_length.h"

#include <cstdio>
#include <cstring>

namespace canlib {

SimCard::SimCard(int32_t dev_type, int32_t dev_idx, int channels, const SimSettings &settings)
    : dev_type_(dev_type), dev_idx_(dev_idx), channels_(channels), settings_(settings),
      opened_ns_(monotonic_ns()) {
    for (SimBus &bus : bus_)
        bus.free_ns = opened_ns_;
    for (int i = 0; i < channels_; ++i) {
        SimChannel &ch = ch_[i];
        allocated_ = allocated_ && ch.ring.allocate(SIM_RX_FRAMES) &&
                     ch.due.allocate(SIM_RX_FRAMES) && ch.corrupted.allocate(SIM_RX_FRAMES);
        ch.faults.set(settings);
    }
}

bool SimCard::init(int channel, const CanFdInitConfig &fd, const char *call) {
    // The far side's channel is its controller's, not the tool's: a host
    // there would hear its own pings as nobody's echoes.
    if (channel == settings_.peer_channel) {
        lib_error(call, channel,
                  "channel %d is the simulated far side's (CANTEST_SIM_PEER): test it from the "
                  "card's other channels",
                  channel);
        return false;
    }
    const CanInitConfig &config = fd.Nominal;
    SimTiming timing = sim_decode_timing(config.t0, config.t1);
    std::lock_guard<SimLock> guard(lock_);
    // The far side answers every frame it hears: two channels on its bus
    // would each hear the other's frames and the echoes of both.
    for (int j = 0; j < channels_ && peer_hears(channel); ++j)
        if (j != channel && ch_[j].initialised && peer_hears(j)) {
            lib_error(call, channel,
                      "channel %d shares the simulated far side's bus with channel %d: a far "
                      "side answers one channel; give each its own bus (CANTEST_SIM_WIRING)",
                      channel, j);
            return false;
        }
    SimChannel &ch = ch_[channel];
    ch.timing = timing;
    ch.nominal = {timing.bit_ns, sim_sample_permille(timing)};
    ch.fd = fd.DataBitRate != 0;
    // No sample point asked: the one Linux would take for the rate.
    uint32_t sample = fd.DataSamplePoint != 0 ? fd.DataSamplePoint
                                              : can_fd_default_sample_permille(fd.DataBitRate);
    // The data phase's bit to the nearest ns (exact for 1, 2, 4, 5, 8
    // and 10 Mbit/s).
    ch.data =
        ch.fd ? SimPhase{(1000000000u + fd.DataBitRate / 2) / fd.DataBitRate, sample} : ch.nominal;
    ch.initialised = true;
    relisten();
    return true;
}

bool SimCard::start(int channel) {
    std::unique_lock<SimLock> guard(lock_);
    ch_[channel].started = true;
    ch_[channel].started_ns = monotonic_ns();
    ch_[channel].stream = 0;
    // Without the memory: no stamps, nothing else lost.
    if (settings_.paced)
        ch_[channel].stamps.allocate(ch_[channel].started_ns);
    else
        ch_[channel].call_stamps.allocate(ch_[channel].started_ns);
    relisten();
    peer_begin(channel, guard);
    return true;
}

bool SimCard::gone_spell(int64_t &from, int64_t &until) const {
    if (settings_.gone_channel < 0 || first_tx_ns_ == 0)
        return false;
    from = first_tx_ns_ + static_cast<int64_t>(settings_.gone_at_ms) * 1000000;
    until = settings_.gone_for_ms == 0
                ? INT64_MAX
                : from + static_cast<int64_t>(settings_.gone_for_ms) * 1000000;
    return true;
}

int SimCard::add_outage(SimChannel &ch, OutageCause cause, int64_t start_ns) {
    uint32_t k = ch.outages++;
    if (k >= static_cast<uint32_t>(OUTAGES_KEPT))
        return -1;
    ch.outage[k] = Outage{cause, start_ns, 0, ch.handed_on};
    return static_cast<int>(k);
}

// Whoever looks first (a call on the card, the account, the close) records
// the spell: a transmit call on the gone channel records it at the frame it
// reaches it with (sim/bus.cpp), so the frames handed on are those before.
void SimCard::note_gone(int64_t now) {
    int64_t from, until;
    if (!gone_spell(from, until) || now < from)
        return;
    SimChannel &ch = ch_[settings_.gone_channel];
    if (!ch.gone_noted) {
        ch.gone_noted = true;
        ch.gone_outage = add_outage(ch, OutageCause::gone, from);
    }
    if (now >= until && !ch.back_noted) {
        ch.back_noted = true;
        if (ch.gone_outage >= 0)
            ch.outage[ch.gone_outage].end_ns = until;
    }
}

// One bus's statistics line; named: the card has more than one bus, and the
// line names this one by its channels ("bus 0+1").
void SimCard::bus_stats(int b, bool named, int64_t open_ns) const {
    const SimBus &bus = bus_[b];
    uint64_t dropped = 0, overruns = 0;
    SimFaultSums sums;
    char name[16] = "";
    int deaf = -1;
    for (int i = 0; i < channels_; ++i) {
        if (settings_.bus[i] != b)
            continue;
        const SimChannel &ch = ch_[i];
        dropped += ch.dropped;
        sums.add(ch.faults);
        overruns += ch.ctrl.account().overruns;
        if (i == settings_.deaf)
            deaf = i;
        if (named) {
            size_t at = strlen(name);
            snprintf(name + at, sizeof name - at, "%s%d", at == 0 ? " " : "+", i);
        }
    }
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    char faults[320];
    sim_faults_text(faults, sizeof faults, settings_, sums, bus.frames_destroyed, overruns, deaf);
    double load = open_ns > 0 ? 100.0 * static_cast<double>(bus.busy_ns) / open_ns : 0.0;
    fprintf(stderr,
            "canlib: card %d/%d bus%s: %llu frames, %llu bits, bus load %.1f%% over %.3f s, %llu "
            "dropped on full receive buffers%s%s\n",
            dev_type_, dev_idx_, name, u(bus.frames_carried), u(bus.bits_carried), load,
            open_ns / 1e9, u(dropped), settings_.paced ? "" : " (unpaced: no wire time)", faults);
}

// With a far side, a host's receiver hears two streams, its own frames
// (self-test) and the far side's: the faults injected, a line per receiver
// and sender, so a test can tell a ping's from an echo's.
void SimCard::sender_stats() const {
    const SimSettings &f = settings_;
    if (f.peer == SIM_PEER_NONE ||
        !(f.corrupt || f.drop || f.dup || f.overrun || f.reorder || f.deaf >= 0))
        return;
    for (int r = 0; r < channels_; ++r)
        for (int s = 0; s < channels_; ++s)
            if (ch_[r].faults.from[s].arrived != 0)
                sim_sender_line(dev_type_, dev_idx_, r, s, ch_[r].faults.from[s]);
}

void SimCard::close() {
    std::unique_lock<SimLock> guard(lock_);
    peer_close();
    if (truth_) {
        // The account as the receivers left it: frames still on their way
        // never entered a ring.
        uint32_t unread[4] = {};
        for (int i = 0; i < channels_; ++i)
            unread[i] = ch_[i].size;
        truth_->close(channels_, unread);
    }
    int64_t now = monotonic_ns();
    note_gone(now);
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
    relisten();
    if (settings_.stats) {
        bool one_bus = true;
        for (int i = 0; i < channels_; ++i)
            one_bus = one_bus && settings_.bus[i] == settings_.bus[0];
        int64_t open_ns = monotonic_ns() - opened_ns_;
        for (int b = 0; b < channels_; ++b)
            if (settings_.bus[b] == b)
                bus_stats(b, !one_bus, open_ns);
        sender_stats();
        char where[32];
        snprintf(where, sizeof where, "card %d/%d", dev_type_, dev_idx_);
        for (int i = 0; i < channels_; ++i) {
            if (!ch_[i].initialised)
                continue;
            char line[512];
            HealthAccount a = ch_[i].ctrl.account();
            if (gone_at(i, now))
                a.state = CtrlState::gone;
            health_line(line, sizeof line, i, where, a);
            fprintf(stderr, "%s\n", line);
        }
    }
}

// The card's name as the close line gives it; a controller's account once
// the channel was initialised.
bool SimCard::account(int channel, ChannelAccount &out) {
    std::lock_guard<SimLock> guard(lock_);
    int64_t now = monotonic_ns();
    note_gone(now);
    const SimChannel &ch = ch_[channel];
    snprintf(out.where, sizeof out.where, "card %d/%d", dev_type_, dev_idx_);
    out.controller = ch.initialised;
    if (out.controller) {
        out.health = ch.ctrl.account();
        if (gone_at(channel, now))
            out.health.state = CtrlState::gone;
    }
    out.outages = ch.outages;
    for (int k = 0; k < OUTAGES_KEPT; ++k)
        out.outage[k] = ch.outage[k];
    return true;
}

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
    auto card = std::make_unique<SimCard>(dev_type, dev_idx, channels, settings);
    if (!card->allocated()) {
        lib_error("VCI_OpenDevice", -1,
                  "no memory for the receive buffers of %d channels (%u frames each)", channels,
                  SIM_RX_FRAMES);
        return nullptr;
    }
    return card;
}

} // namespace canlib
