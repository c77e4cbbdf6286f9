// Inside the CAN interface library: the backend interface and the helpers the
// backends share. The front (vci.cpp) picks a backend by device type, keeps the
// table of open cards and makes the checks that every call needs (is the card
// open, does the channel exist, is it initialised or started), so a backend
// sees only calls on channels that passed them.
#pragma once

#include "can_types.h"
#include "health.h"

#include <cstdint>
#include <memory>

namespace canlib {

// What a backend knows of a channel beside its frames: where it runs and its
// controller's account, as the close line gives them (VCI_ReadAccount).
struct ChannelAccount {
    char where[32] = {};     // the interface, or the card's name
    bool controller = false; // health holds a controller's account
    HealthAccount health;    // error_frames also without a controller
};

class Card {
  public:
    virtual ~Card() = default;

    // Number of channels, 1..4.
    virtual int channel_count() const = 0;

    // Each returns as its VCI call does. A backend that refuses a call says
    // why with lib_error.
    virtual bool init(int channel, const CanInitConfig &config) = 0;
    virtual bool start(int channel) = 0;
    virtual uint32_t transmit(int channel, const CanFrame *frames, uint32_t count) = 0;
    // Channel started; capacity >= 1; wait_ms >= 0.
    virtual int32_t receive(int channel, CanFrame *frames, uint32_t capacity, int32_t wait_ms) = 0;

    // Called once by VCI_CloseDevice, before the card is released: the place
    // for closing remarks on stderr (dropped frames, statistics). Calls from
    // other threads may still be running on the card.
    virtual void close() {}

    // The channel's account (channel < channel_count()); false when the
    // backend has none. Called after close() too, before the card is
    // released, for the account the library keeps.
    virtual bool account(int /*channel*/, ChannelAccount & /*out*/) { return false; }
};

// Opens the card of a device type and index, or returns null after a line on
// stderr saying why. One factory per backend.
std::unique_ptr<Card> sim_open(int32_t dev_type, int32_t dev_idx);
std::unique_ptr<Card> socketcan_open(int32_t dev_type, int32_t dev_idx);

// One line on stderr: "canlib: <call>(<channel>): <cause>". channel < 0 leaves
// the channel out.
void lib_error(const char *call, int channel, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

} // namespace canlib
