// The front of the CAN interface library: the six VCI_ calls.
//
// It chooses the backend from the device type, keeps the table of open cards,
// and makes the checks every call needs before a backend sees it. Cards are
// held by shared pointers: a call copies the pointer under the table lock and
// works on the card without it, so calls on different channels run at once,
// and a card closed while a call is in progress lives until that call returns.
//
// Beside the six calls, two queries (vci_account.h): the account of a
// channel, which the front keeps when a card closes, and the last cause line
// lib_error printed for each call and channel.
#include "vci.h"
#include "backend.h"
#include "vci_account.h"

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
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
    char line[640];
    if (channel >= 0)
        snprintf(line, sizeof line, "canlib: %s(%d): %s", call, channel, cause);
    else
        snprintf(line, sizeof line, "canlib: %s: %s", call, cause);
    fprintf(stderr, "%s\n", line);
    std::lock_guard<std::mutex> guard(causes_lock);
    causes[{call, channel < 0 ? -1 : channel}] = line;
}

} // namespace canlib

namespace {

using canlib::lib_error;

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
    // Serialises init and start: a channel is brought up by one caller at a
    // time.
    std::mutex setup_lock;
};

std::mutex cards_lock; // guards the table itself and the accounts kept
std::map<std::pair<int32_t, int32_t>, std::shared_ptr<OpenCard>> cards;
// The channels' accounts of each card as it was closed, until it opens again.
std::map<std::pair<int32_t, int32_t>, std::vector<canlib::ChannelAccount>> closed_accounts;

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
        to.TxErrorCounter = h.tec;
        to.RxErrorCounter = h.rec;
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
}

std::shared_ptr<OpenCard> find_card(int32_t dev_type, int32_t dev_idx) {
    std::lock_guard<std::mutex> guard(cards_lock);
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

void sleep_ms(int32_t ms) {
    if (ms <= 0)
        return;
    timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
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
    std::lock_guard<std::mutex> guard(cards_lock);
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
        std::lock_guard<std::mutex> guard(cards_lock);
        auto it = cards.find({DevType, DevIdx});
        if (it == cards.end()) {
            lib_error("VCI_CloseDevice", -1, "card %d of type %d is not open", DevIdx, DevType);
            return 0;
        }
        card = std::move(it->second);
        cards.erase(it);
    }
    card->card->close();
    std::vector<canlib::ChannelAccount> kept(card->channels);
    for (int i = 0; i < card->channels; ++i)
        if (!card->card->account(i, kept[i]))
            kept[i] = canlib::ChannelAccount{};
    std::lock_guard<std::mutex> guard(cards_lock);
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
    std::lock_guard<std::mutex> guard(card->setup_lock);
    if (!card->card->init(CANIdx, *Config))
        return 0;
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
    std::shared_ptr<OpenCard> card = find_channel("VCI_Transmit", DevType, DevIdx, CANIdx);
    if (!card || Count == 0)
        return 0;
    if (Frames == nullptr) {
        lib_error("VCI_Transmit", CANIdx, "no frames given");
        return 0;
    }
    if (!card->started[CANIdx]) {
        lib_error("VCI_Transmit", CANIdx, "channel not started: call VCI_StartCAN first");
        return 0;
    }
    return card->card->transmit(CANIdx, Frames, Count);
}

int32_t VCI_Receive(int32_t DevType, int32_t DevIdx, int32_t CANIdx, CanFrame *Frames,
                    uint32_t Capacity, int32_t WaitMs) {
    std::shared_ptr<OpenCard> card = find_channel("VCI_Receive", DevType, DevIdx, CANIdx);
    if (!card)
        return -1;
    if (Frames == nullptr && Capacity != 0) {
        lib_error("VCI_Receive", CANIdx, "no buffer given");
        return -1;
    }
    if (WaitMs < 0)
        WaitMs = 0;
    if (Capacity > INT32_MAX)
        Capacity = INT32_MAX; // the count must fit the result
    // A channel that is not started hears nothing, but the call still waits.
    if (!card->started[CANIdx] || Capacity == 0) {
        sleep_ms(WaitMs);
        return 0;
    }
    return card->card->receive(CANIdx, Frames, Capacity, WaitMs);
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
    } else {
        std::lock_guard<std::mutex> guard(cards_lock);
        auto it = closed_accounts.find({DevType, DevIdx});
        if (it == closed_accounts.end() || CANIdx >= static_cast<int32_t>(it->second.size()) ||
            it->second[CANIdx].where[0] == '\0')
            return 0;
        account = it->second[CANIdx];
    }
    copy_account(account, *Account);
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
