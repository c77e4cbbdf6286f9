// The front of the CAN interface library: the six VCI_ calls and the three FD
// calls (vci_fd.h).
//
// It chooses the backend from the device type, keeps the table of open cards,
// and makes the checks every call needs before a backend sees it: the same
// for the FD calls as for the six. Backends see one frame, CanFdFrame: the
// classic calls map their records to it and back, record by record as the
// backend reads and writes them (TxBatch, RxBuffer in backend.h). A classic
// receive on an FD channel never hands over an FD frame: it is counted per
// channel, said at close and kept in the account (FdNotTaken). Cards are
// held by shared pointers: a call copies the pointer under the table lock and
// works on the card without it, so calls on different channels run at once,
// and a card closed while a call is in progress lives until that call returns.
//
// Beside the six calls, two queries (vci_account.h): the account of a
// channel, which the front keeps when a card closes, and the last cause line
// lib_error printed for each call and channel.
#include "vci.h"
#include "backend.h"
#include "can_bittiming.h"
#include "can_escape.h"
#include "monotonic.h"
#include "can_length.h"
#include "vci_account.h"
#include "vci_stamps.h"
#include "vci_fd.h"

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// The last line lib_error printed, per call and channel (-1: none named), for
// VCI_ReadCause. Any thread may fail a call: guarded by causes_lock.
std::mutex causes_lock;
std::map<std::pair<std::string, int>, std::string> causes;

} // namespace

namespace canlib {

void lib_error(const char *call, int channel, const char *format, ...) {
    char cause[512];
    va_list args;
    va_start(args, format);
    vsnprintf(cause, sizeof cause, format, args);
    va_end(args);
    char raw[640];
    if (channel >= 0)
        snprintf(raw, sizeof raw, "canlib: %s(%d): %s", call, channel, cause);
    else
        snprintf(raw, sizeof raw, "canlib: %s: %s", call, cause);
    // One line whatever a cause quotes (a setting, an interface name): every
    // byte not printable ASCII is written \xNN, as the tool writes the values
    // it echoes (can_escape.h).
    char line[sizeof raw * 4 + 1];
    can_escape(raw, line, sizeof line);
    fprintf(stderr, "%s\n", line);
    std::lock_guard<std::mutex> guard(causes_lock);
    causes[{call, channel < 0 ? -1 : channel}] = line;
}

} // namespace canlib

namespace {

using canlib::lib_error;

int64_t front_now_ms() {
    return monotonic_ns() / 1000000;
}

// Which backend serves which device type.
struct BackendEntry {
    int32_t dev_type;
    std::unique_ptr<canlib::Card> (*open)(int32_t dev_type, int32_t dev_idx);
};

const BackendEntry backends[] = {
    {4, canlib::sim_open},  // two-channel card
    {5, canlib::sim_open},  // two-channel card
    {14, canlib::sim_open}, // four-channel card
    {16, canlib::sim_open}, // two-channel card
    {100, canlib::socketcan_open},
};

struct OpenCard {
    std::unique_ptr<canlib::Card> card;
    int channels = 0;
    // Per channel; written by init/start, read by every call: atomics.
    std::atomic<bool> initialised[4] = {};
    std::atomic<bool> started[4] = {};
    std::atomic<bool> fd[4] = {}; // brought up with VCI_InitCANFD
    // FD frames a classic receive call kept back; any receiver counts: atomic.
    std::atomic<uint64_t> fd_not_taken[4] = {};
    // Serialises init and start: a channel is brought up by one caller at a
    // time.
    std::mutex setup_lock;
};

// Guards the table itself and the accounts kept. Every transmit and receive
// call looks its card up, from every thread at once: they share the lock, so
// a call never waits for another call's look-up (an exclusive lock here had
// the receivers and the sender wake each other through the kernel, some 4%
// of an unpaced run); open and close take it alone.
std::shared_mutex cards_lock;
std::map<std::pair<int32_t, int32_t>, std::shared_ptr<OpenCard>> cards;
// The channels' accounts of each card as it was closed, until it opens again.
std::map<std::pair<int32_t, int32_t>, std::vector<canlib::ChannelAccount>> closed_accounts;

static_assert(canlib::OUTAGES_KEPT == CAN_ACCOUNT_OUTAGES, "the outages the query gives");

// The library's account as the query gives it: the classes seen, by name.
void copy_account(const canlib::ChannelAccount &from, CanChannelAccount &to) {
    to = CanChannelAccount{};
    snprintf(to.Where, sizeof to.Where, "%s", from.where);
    const canlib::HealthAccount &h = from.health;
    to.Controller = from.controller ? 1 : 0;
    if (from.controller) {
        snprintf(to.State, sizeof to.State, "%s", canlib::ctrl_state_name(h.state));
        snprintf(to.StateAtStart, sizeof to.StateAtStart, "%s",
                 canlib::ctrl_state_name(h.state_at_start));
        to.CountersKnown = h.counters_known ? 1 : 0;
        to.TxErrorCounter = h.counters_known ? h.tec : 0;
        to.RxErrorCounter = h.counters_known ? h.rec : 0;
        to.BusErrors = h.bus_errors;
        to.ArbitrationLost = h.arbitration_lost;
        to.ErrorWarning = h.error_warning;
        to.ErrorPassive = h.error_passive;
        to.BusOff = h.bus_off;
        to.Restarts = h.restarts;
        to.Overruns = h.overruns;
    }
    for (int c = 0; c < canlib::ERR_CLASSES && to.ErrorFrameClasses < CAN_ACCOUNT_CLASSES; ++c) {
        if (h.error_frames[c] == 0)
            continue;
        CanErrorFrameCount &n = to.ErrorFrames[to.ErrorFrameClasses++];
        snprintf(n.Class, sizeof n.Class, "%s",
                 canlib::err_class_name(static_cast<canlib::ErrClass>(c)));
        n.Frames = h.error_frames[c];
    }
    to.FdNotTaken = from.fd_not_taken;
    snprintf(to.TdcMode, sizeof to.TdcMode, "%s", from.tdc_mode);
    to.Tdcv = from.tdcv;
    to.Tdco = from.tdco;
    to.Tdcf = from.tdcf;
    to.Outages = from.outages;
    for (uint32_t k = 0; k < from.outages && k < CAN_ACCOUNT_OUTAGES; ++k) {
        const canlib::Outage &o = from.outage[k];
        CanOutage &out = to.Outage[k];
        snprintf(out.Cause, sizeof out.Cause, "%s", canlib::outage_cause_name(o.cause));
        out.StartNs = o.start_ns;
        out.EndNs = o.end_ns;
        out.SentBefore = o.sent_before;
    }
    to.XlFrames = from.xl_frames;
}

std::shared_ptr<OpenCard> find_card(int32_t dev_type, int32_t dev_idx) {
    std::shared_lock<std::shared_mutex> guard(cards_lock);
    auto it = cards.find({dev_type, dev_idx});
    return it == cards.end() ? nullptr : it->second;
}

// The card, when it is open and has the channel; else null after a line.
std::shared_ptr<OpenCard> find_channel(const char *call, int32_t dev_type, int32_t dev_idx,
                                       int32_t channel) {
    std::shared_ptr<OpenCard> card = find_card(dev_type, dev_idx);
    if (!card) {
        lib_error(call, channel, "card %d of type %d is not open", dev_idx, dev_type);
        return nullptr;
    }
    if (channel < 0 || channel >= card->channels) {
        if (channel < 0) // lib_error leaves negative channels out of the call's name
            lib_error(call, -1, "no such channel %d: the card has channels 0 to %d", channel,
                      card->channels - 1);
        else
            lib_error(call, channel, "no such channel: the card has channels 0 to %d",
                      card->channels - 1);
        return nullptr;
    }
    return card;
}

// The nominal timing a channel may be asked for, on every backend: no faster
// than classic CAN runs. False after its line.
bool timing_allowed(const char *call, int32_t channel, const CanInitConfig &config) {
    CanBitTiming timing = can_sja1000_timing(config.t0, config.t1);
    if (!can_timing_too_fast(timing))
        return true;
    lib_error(call, channel,
              "bus timing t0=0x%02x t1=0x%02x gives %u bit/s, above the %u bit/s limit of "
              "classic CAN",
              config.t0, config.t1, timing.bit_rate, sja1000_bittiming_const.bitrate_max);
    return false;
}

// No backend applies an acceptance filter: a configuration whose filter
// would keep any identifier out is refused rather than taken and ignored.
// AcceptanceMask 0xFFFFFFFF marks every bit "don't care", so every
// identifier passes whatever the code and the filter mode.
bool filter_allowed(const char *call, int32_t channel, const CanInitConfig &config) {
    if (config.AcceptanceMask == 0xFFFFFFFFu)
        return true;
    lib_error(call, channel,
              "acceptance filter code 0x%08x mask 0x%08x would keep identifiers out, and this "
              "library applies no filter: give AcceptanceMask 0xFFFFFFFF (every identifier "
              "passes)",
              config.AcceptanceCode, config.AcceptanceMask);
    return false;
}

void sleep_ms(int32_t ms) {
    if (ms <= 0)
        return;
    timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// The checks a transmit call makes before its batch: the channel exists, the
// batch is not empty and is given, the channel is started. Null (after its
// line) when the call goes no further.
std::shared_ptr<OpenCard> find_sender(const char *call, int32_t dev_type, int32_t dev_idx,
                                      int32_t channel, const void *frames, uint32_t count) {
    std::shared_ptr<OpenCard> card = find_channel(call, dev_type, dev_idx, channel);
    if (!card || count == 0)
        return nullptr;
    if (frames == nullptr) {
        lib_error(call, channel, "no frames given");
        return nullptr;
    }
    if (!card->started[channel]) {
        lib_error(call, channel, "channel not started: call VCI_StartCAN first");
        return nullptr;
    }
    return card;
}

// The checks a receive call makes: the channel exists and a buffer is given
// (result -1 after its line); the wait is at least 0 and the capacity fits
// the result. A channel not started, or no room, waits out the call and
// gives 0 (result 0). Else the card, with result 1.
std::shared_ptr<OpenCard> find_receiver(const char *call, int32_t dev_type, int32_t dev_idx,
                                        int32_t channel, const void *frames, uint32_t *capacity,
                                        int32_t *wait_ms, int32_t *result) {
    std::shared_ptr<OpenCard> card = find_channel(call, dev_type, dev_idx, channel);
    *result = -1;
    if (!card)
        return nullptr;
    if (frames == nullptr && *capacity != 0) {
        lib_error(call, channel, "no buffer given");
        return nullptr;
    }
    if (*wait_ms < 0)
        *wait_ms = 0;
    if (*capacity > INT32_MAX)
        *capacity = INT32_MAX; // the count must fit the result
    // A channel that is not started hears nothing, but the call still waits.
    if (!card->started[channel] || *capacity == 0) {
        sleep_ms(*wait_ms);
        *result = 0;
        return nullptr;
    }
    *result = 1;
    return card;
}

} // namespace

extern "C" {

int32_t VCI_OpenDevice(int32_t DevType, int32_t DevIdx, int32_t /*Reserved*/) {
    const BackendEntry *entry = nullptr;
    for (const BackendEntry &e : backends)
        if (e.dev_type == DevType)
            entry = &e;
    if (entry == nullptr) {
        lib_error("VCI_OpenDevice", -1, "unknown device type %d", DevType);
        return 0;
    }
    std::lock_guard<std::shared_mutex> guard(cards_lock);
    if (cards.count({DevType, DevIdx}) != 0) {
        lib_error("VCI_OpenDevice", -1, "card %d of type %d is already open", DevIdx, DevType);
        return 0;
    }
    std::unique_ptr<canlib::Card> card = entry->open(DevType, DevIdx);
    if (!card)
        return 0;
    auto open = std::make_shared<OpenCard>();
    open->channels = card->channel_count();
    open->card = std::move(card);
    cards[{DevType, DevIdx}] = std::move(open);
    closed_accounts.erase({DevType, DevIdx});
    return 1;
}

int32_t VCI_CloseDevice(int32_t DevType, int32_t DevIdx) {
    std::shared_ptr<OpenCard> card;
    {
        std::lock_guard<std::shared_mutex> guard(cards_lock);
        auto it = cards.find({DevType, DevIdx});
        if (it == cards.end()) {
            lib_error("VCI_CloseDevice", -1, "card %d of type %d is not open", DevIdx, DevType);
            return 0;
        }
        card = std::move(it->second);
        cards.erase(it);
    }
    card->card->close();
    for (int i = 0; i < card->channels; ++i)
        if (uint64_t n = card->fd_not_taken[i].load())
            fprintf(stderr,
                    "canlib: CAN%d: %llu CAN FD frames arrived for VCI_Receive, which takes "
                    "classic frames only: not handed over (VCI_ReceiveFD takes both kinds)\n",
                    i, static_cast<unsigned long long>(n));
    std::vector<canlib::ChannelAccount> kept(card->channels);
    for (int i = 0; i < card->channels; ++i) {
        if (!card->card->account(i, kept[i]))
            kept[i] = canlib::ChannelAccount{};
        kept[i].fd_not_taken = card->fd_not_taken[i].load();
    }
    std::lock_guard<std::shared_mutex> guard(cards_lock);
    closed_accounts[{DevType, DevIdx}] = std::move(kept);
    return 1;
}

int32_t VCI_InitCAN(int32_t DevType, int32_t DevIdx, int32_t CANIdx, const CanInitConfig *Config) {
    std::shared_ptr<OpenCard> card = find_channel("VCI_InitCAN", DevType, DevIdx, CANIdx);
    if (!card)
        return 0;
    if (Config == nullptr) {
        lib_error("VCI_InitCAN", CANIdx, "no configuration given");
        return 0;
    }
    if (!timing_allowed("VCI_InitCAN", CANIdx, *Config) ||
        !filter_allowed("VCI_InitCAN", CANIdx, *Config))
        return 0;
    CanFdInitConfig config = {};
    config.Nominal = *Config;
    std::lock_guard<std::mutex> guard(card->setup_lock);
    if (!card->card->init(CANIdx, config, "VCI_InitCAN"))
        return 0;
    card->fd[CANIdx] = false;
    card->initialised[CANIdx] = true;
    return 1;
}

int32_t VCI_InitCANFD(int32_t DevType, int32_t DevIdx, int32_t CANIdx,
                      const CanFdInitConfig *Config) {
    std::shared_ptr<OpenCard> card = find_channel("VCI_InitCANFD", DevType, DevIdx, CANIdx);
    if (!card)
        return 0;
    if (Config == nullptr) {
        lib_error("VCI_InitCANFD", CANIdx, "no configuration given");
        return 0;
    }
    // DataSamplePoint 0 goes to the backend as it is: none asked, the
    // backend's own (the simulated card's default, the SocketCAN
    // interface's setting).
    CanFdInitConfig config = *Config;
    CanBitTiming nominal = can_sja1000_timing(config.Nominal.t0, config.Nominal.t1);
    if (config.DataBitRate == 0) {
        lib_error("VCI_InitCANFD", CANIdx,
                  "no data bit rate given (DataBitRate 0): an FD channel needs one, e.g. "
                  "2000000; VCI_InitCAN brings a channel up for classic CAN");
        return 0;
    }
    if (!can_fd_data_rate_ok(config.DataBitRate, nominal)) {
        lib_error("VCI_InitCANFD", CANIdx,
                  "data bit rate %u bit/s is below the nominal %u bit/s of t0=0x%02x "
                  "t1=0x%02x: the data phase runs at least as fast",
                  config.DataBitRate, nominal.bit_rate, config.Nominal.t0, config.Nominal.t1);
        return 0;
    }
    if (config.DataBitRate > CAN_FD_MAX_DATA_BITRATE) {
        lib_error("VCI_InitCANFD", CANIdx,
                  "data bit rate %u bit/s is above %u bit/s, the fastest CAN FD data phase "
                  "this library drives",
                  config.DataBitRate, CAN_FD_MAX_DATA_BITRATE);
        return 0;
    }
    if (config.DataSamplePoint >= 1000) {
        lib_error("VCI_InitCANFD", CANIdx,
                  "data sample point %u is not within a bit: tenths of a percent, 1 to 999 "
                  "(750 = 75.0%%; 0 for the interface's own)",
                  config.DataSamplePoint);
        return 0;
    }
    if (!timing_allowed("VCI_InitCANFD", CANIdx, config.Nominal) ||
        !filter_allowed("VCI_InitCANFD", CANIdx, config.Nominal))
        return 0;
    std::lock_guard<std::mutex> guard(card->setup_lock);
    if (!card->card->init(CANIdx, config, "VCI_InitCANFD"))
        return 0;
    card->fd[CANIdx] = true;
    card->initialised[CANIdx] = true;
    return 1;
}

int32_t VCI_StartCAN(int32_t DevType, int32_t DevIdx, int32_t CANIdx) {
    std::shared_ptr<OpenCard> card = find_channel("VCI_StartCAN", DevType, DevIdx, CANIdx);
    if (!card)
        return 0;
    std::lock_guard<std::mutex> guard(card->setup_lock);
    if (!card->initialised[CANIdx]) {
        lib_error("VCI_StartCAN", CANIdx, "channel not initialised: call VCI_InitCAN first");
        return 0;
    }
    if (card->started[CANIdx])
        return 1;
    if (!card->card->start(CANIdx))
        return 0;
    card->started[CANIdx] = true;
    return 1;
}

uint32_t VCI_Transmit(int32_t DevType, int32_t DevIdx, int32_t CANIdx, const CanFrame *Frames,
                      uint32_t Count) {
    std::shared_ptr<OpenCard> card =
        find_sender("VCI_Transmit", DevType, DevIdx, CANIdx, Frames, Count);
    if (!card)
        return 0;
    return card->card->transmit(CANIdx, canlib::TxBatch(Frames, Count), "VCI_Transmit");
}

uint32_t VCI_TransmitFD(int32_t DevType, int32_t DevIdx, int32_t CANIdx, const CanFdFrame *Frames,
                        uint32_t Count) {
    std::shared_ptr<OpenCard> card =
        find_sender("VCI_TransmitFD", DevType, DevIdx, CANIdx, Frames, Count);
    if (!card)
        return 0;
    // The batch ends at the first record the channel cannot send.
    bool fd = card->fd[CANIdx];
    uint32_t take = 0;
    char fault[160] = "";
    for (; take < Count && fault[0] == '\0'; ++take) {
        const CanFdFrame &f = Frames[take];
        if (f.Kind == CAN_KIND_CLASSIC) {
            if (f.Length > CAN_MAX_LEN)
                snprintf(fault, sizeof fault, "a classic frame of Length %u (0 to 8 data bytes)",
                         f.Length);
        } else if (f.Kind != CAN_KIND_FD) {
            snprintf(fault, sizeof fault, "of Kind %u, neither classic (0) nor FD (1)", f.Kind);
        } else if (!fd) {
            snprintf(fault, sizeof fault,
                     "an FD frame, but the channel was brought up for classic CAN (VCI_InitCAN; "
                     "VCI_InitCANFD brings it up for FD)");
        } else if (!can_fd_valid_len(f.Length)) {
            snprintf(fault, sizeof fault,
                     "an FD frame of Length %u, which is no FD length (0-8, 12, 16, 20, 24, 32, "
                     "48, 64)",
                     f.Length);
        } else if (f.RemoteFlag) {
            snprintf(fault, sizeof fault,
                     "an FD frame with RemoteFlag set (CAN FD has no remote "
                     "frames)");
        }
        if (fault[0] != '\0')
            break;
    }
    if (take < Count)
        lib_error("VCI_TransmitFD", CANIdx, "record %u of %u is %s: the batch ends before it", take,
                  Count, fault);
    if (take == 0)
        return 0;
    return card->card->transmit(CANIdx, canlib::TxBatch(Frames, take), "VCI_TransmitFD");
}

int32_t VCI_Receive(int32_t DevType, int32_t DevIdx, int32_t CANIdx, CanFrame *Frames,
                    uint32_t Capacity, int32_t WaitMs) {
    int32_t result;
    std::shared_ptr<OpenCard> card =
        find_receiver("VCI_Receive", DevType, DevIdx, CANIdx, Frames, &Capacity, &WaitMs, &result);
    if (!card)
        return result;
    // FD frames are kept back and counted; a call that got only those waits
    // on for the rest of its time.
    int64_t deadline = front_now_ms() + WaitMs;
    for (;;) {
        canlib::RxBuffer buffer(Frames, Capacity);
        int32_t n = card->card->receive(CANIdx, buffer, WaitMs, "VCI_Receive");
        if (buffer.kept_back() != 0)
            card->fd_not_taken[CANIdx].fetch_add(buffer.kept_back());
        int64_t left = deadline - front_now_ms();
        if (n != 0 || buffer.kept_back() == 0 || left <= 0)
            return n;
        WaitMs = static_cast<int32_t>(left);
    }
}

int32_t VCI_ReceiveFD(int32_t DevType, int32_t DevIdx, int32_t CANIdx, CanFdFrame *Frames,
                      uint32_t Capacity, int32_t WaitMs) {
    int32_t result;
    std::shared_ptr<OpenCard> card = find_receiver("VCI_ReceiveFD", DevType, DevIdx, CANIdx, Frames,
                                                   &Capacity, &WaitMs, &result);
    if (!card)
        return result;
    canlib::RxBuffer buffer(Frames, Capacity);
    return card->card->receive(CANIdx, buffer, WaitMs, "VCI_ReceiveFD");
}

int32_t VCI_ReadAccount(int32_t DevType, int32_t DevIdx, int32_t CANIdx,
                        CanChannelAccount *Account) {
    if (Account == nullptr || CANIdx < 0)
        return 0;
    canlib::ChannelAccount account;
    if (std::shared_ptr<OpenCard> card = find_card(DevType, DevIdx)) {
        if (CANIdx >= card->channels)
            return 0;
        // What init and start write of a channel, they write under this lock.
        std::lock_guard<std::mutex> setup(card->setup_lock);
        if (!card->card->account(CANIdx, account))
            return 0;
        account.fd_not_taken = card->fd_not_taken[CANIdx].load();
    } else {
        std::lock_guard<std::shared_mutex> guard(cards_lock);
        auto it = closed_accounts.find({DevType, DevIdx});
        if (it == closed_accounts.end() || CANIdx >= static_cast<int32_t>(it->second.size()) ||
            it->second[CANIdx].where[0] == '\0')
            return 0;
        account = it->second[CANIdx];
    }
    copy_account(account, *Account);
    return 1;
}

int32_t VCI_ReadTimeBase(int32_t DevType, int32_t DevIdx, int64_t *MonotonicNs) {
    if (MonotonicNs == nullptr)
        return 0;
    std::shared_ptr<OpenCard> card = find_card(DevType, DevIdx);
    int64_t ns = 0;
    if (!card || !card->card->time_base(ns))
        return 0;
    *MonotonicNs = ns;
    return 1;
}

int32_t VCI_ReadTxStamps(int32_t DevType, int32_t DevIdx, int32_t CANIdx, uint64_t First,
                         uint32_t Count, int64_t *StampsNs) {
    if (StampsNs == nullptr || Count == 0)
        return 0;
    std::shared_ptr<OpenCard> card = CANIdx < 0 ? nullptr : find_card(DevType, DevIdx);
    if (!card || CANIdx >= card->channels || !card->started[CANIdx]) {
        for (uint32_t i = 0; i < Count; ++i)
            StampsNs[i] = 0;
        return 0;
    }
    // The backend fills every one of them.
    return static_cast<int32_t>(card->card->tx_stamps(CANIdx, First, Count, StampsNs));
}

int32_t VCI_ReadStampClocks(int32_t DevType, int32_t DevIdx, int32_t CANIdx, int32_t *TxClock,
                            int32_t *RxClock) {
    if (TxClock == nullptr || RxClock == nullptr || CANIdx < 0)
        return 0;
    std::shared_ptr<OpenCard> card = find_card(DevType, DevIdx);
    if (!card || CANIdx >= card->channels || !card->started[CANIdx])
        return 0;
    card->card->stamp_clocks(CANIdx, *TxClock, *RxClock);
    return 1;
}

int32_t VCI_ReadCause(const char *Call, int32_t CANIdx, char *Text, uint32_t Size) {
    if (Call == nullptr || Text == nullptr || Size == 0)
        return 0;
    std::lock_guard<std::mutex> guard(causes_lock);
    auto it = causes.find({Call, CANIdx < 0 ? -1 : CANIdx});
    if (it == causes.end())
        return 0;
    snprintf(Text, Size, "%s", it->second.c_str());
    return 1;
}

} // extern "C"
