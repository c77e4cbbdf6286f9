// The front of the CAN interface library: the six VCI_ calls.
//
// It chooses the backend from the device type, keeps the table of open cards,
// and makes the checks every call needs before a backend sees it. Cards are
// held by shared pointers: a call copies the pointer under the table lock and
// works on the card without it, so calls on different channels run at once,
// and a card closed while a call is in progress lives until that call returns.
#include "vci.h"
#include "backend.h"

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

namespace canlib {

void lib_error(const char *call, int channel, const char *format, ...) {
    char cause[512];
    va_list args;
    va_start(args, format);
    vsnprintf(cause, sizeof cause, format, args);
    va_end(args);
    if (channel >= 0)
        fprintf(stderr, "canlib: %s(%d): %s\n", call, channel, cause);
    else
        fprintf(stderr, "canlib: %s: %s\n", call, cause);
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

std::mutex cards_lock; // guards the table itself
std::map<std::pair<int32_t, int32_t>, std::shared_ptr<OpenCard>> cards;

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

} // extern "C"
