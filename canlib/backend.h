// Inside the CAN interface library: the backend interface and the helpers the
// backends share. The front (vci.cpp) picks a backend by device type, keeps the
// table of open cards and makes the checks that every call needs (is the card
// open, does the channel exist, is it initialised or started, is every record
// one the channel can send, is the bus timing one a channel may run:
// can_bittiming.h; does the acceptance filter pass every identifier, as no
// backend applies one), so a backend sees only calls on channels that passed
// them.
//
// One frame inside the library: a backend takes and gives CanFdFrame records
// only. The classic calls map their CanFrame records to it (Kind classic, the
// other fields as they are, Length too, so a backend clamps a classic Length
// above 8 as it always did) and back, record by record as the backend reads
// a transmit batch (TxBatch) and writes received frames (RxBuffer); a classic
// channel's configuration is a CanFdInitConfig with DataBitRate 0.
#pragma once

#include "account.h"
#include "can_frame_map.h"
#include "can_types.h"
#include "vci_stamps.h"

#include <cstdint>
#include <memory>

namespace canlib {

// What a backend knows of a channel beside its frames: where it runs and its
// controller's account, as the close line gives them (VCI_ReadAccount).
struct ChannelAccount {
    char where[32] = {};       // the interface, or the card's name
    bool controller = false;   // health holds a controller's account
    HealthAccount health;      // error_frames also without a controller
    uint64_t fd_not_taken = 0; // the front's: FD frames VCI_Receive kept back
    // A CAN FD controller's transmitter delay compensation: "" when the
    // backend tells none, else "off", "auto" or "manual"; -1: not told.
    char tdc_mode[8] = {};
    int64_t tdcv = -1, tdco = -1, tdcf = -1;
    // The spells the channel could not send during the test (bus-off, its
    // interface gone): how many, and the first OUTAGES_KEPT of them.
    uint32_t outages = 0;
    Outage outage[OUTAGES_KEPT];
    uint64_t xl_frames = 0; // CAN XL frames received, which no record holds
};

// The records of one transmit call as a backend reads them: the library's
// frame, one at a time. A classic call's records are mapped as they are
// read, so a batch of any size costs no copy of it.
class TxBatch {
  public:
    TxBatch(const CanFrame *classic, uint32_t count) : classic_(classic), count_(count) {}
    TxBatch(const CanFdFrame *fd, uint32_t count) : fd_(fd), count_(count) {}
    uint32_t size() const { return count_; }
    // Record i; a classic one is mapped into tmp, which the result may be.
    const CanFdFrame &at(uint32_t i, CanFdFrame &tmp) const {
        if (fd_ != nullptr)
            return fd_[i];
        can_classic_to_fd(classic_[i], tmp); // can_frame_map.h; inline, as every record is mapped
        return tmp;
    }
    // The classic records, for a backend that maps them straight; null for
    // FD ones.
    const CanFrame *classic_records() const { return classic_; }
    uint8_t tx_type(uint32_t i) const {
        return fd_ != nullptr ? fd_[i].TxType : classic_[i].TxType;
    }

  private:
    const CanFrame *classic_ = nullptr;
    const CanFdFrame *fd_ = nullptr;
    uint32_t count_;
};

// Where a receive call's frames go: the caller's records, each written as
// the backend hands a frame over. Into classic records (VCI_Receive) an FD
// frame is never written: put refuses it and counts it as kept back.
class RxBuffer {
  public:
    RxBuffer(CanFrame *classic, uint32_t capacity) : classic_(classic), capacity_(capacity) {}
    RxBuffer(CanFdFrame *fd, uint32_t capacity) : fd_(fd), capacity_(capacity) {}
    uint32_t capacity() const { return capacity_; }
    // The FD records, for a backend that copies frames in bulk; null for
    // classic ones.
    CanFdFrame *fd_records() const { return fd_; }
    // The classic records, for a backend that maps its frames into them
    // itself (can_frame_map.h), counting those it keeps back (or sending a
    // frame no classic record holds through put, which keeps it back); null
    // for FD ones.
    CanFrame *classic_records() const { return classic_; }
    void keep_back() { ++kept_back_; }
    // frame as record i (i < capacity); false for one kept back.
    bool put(uint32_t i, const CanFdFrame &frame) {
        if (fd_ != nullptr) {
            fd_[i] = frame;
            return true;
        }
        // An FD frame no classic record holds.
        if (frame.Kind != CAN_KIND_CLASSIC) {
            ++kept_back_;
            return false;
        }
        can_classic_from_fd(frame, classic_[i]);
        return true;
    }
    uint64_t kept_back() const { return kept_back_; }

  private:
    CanFrame *classic_ = nullptr;
    CanFdFrame *fd_ = nullptr;
    uint32_t capacity_;
    uint64_t kept_back_ = 0;
};

class Card {
  public:
    virtual ~Card() = default;

    // Number of channels, 1..4.
    virtual int channel_count() const = 0;

    // Each returns as its VCI call does. A backend that refuses a call says
    // why with lib_error, naming the call the tool made (call: "VCI_InitCAN"
    // or "VCI_InitCANFD", "VCI_Transmit" or "VCI_TransmitFD", ...).
    //
    // init: the front has checked the nominal timing (no faster than
    // classic CAN). FD when config.DataBitRate != 0 (the front has checked
    // the data phase: at least the nominal rate, sample point 1..999 tenths
    // of a percent, or 0: none asked, the backend's own); else classic, as
    // VCI_InitCAN. A channel may be brought up
    // again either way.
    virtual bool init(int channel, const CanFdInitConfig &config, const char *call) = 0;
    virtual bool start(int channel) = 0;
    // Channel started; at least one record; every record has passed the front: Kind
    // classic or FD, an FD record only on an FD channel with a valid FD
    // Length and no RemoteFlag. Of Flags a backend reads CAN_FD_BRS and
    // CAN_FD_ESI of an FD record only.
    virtual uint32_t transmit(int channel, const TxBatch &frames, const char *call) = 0;
    // Channel started; capacity >= 1; wait_ms >= 0. Returns the records
    // written; frames the buffer kept back count as handed over (a call may
    // end on them with 0 written; the front waits on).
    virtual int32_t receive(int channel, RxBuffer &frames, int32_t wait_ms, const char *call) = 0;

    // Called once by VCI_CloseDevice, before the card is released: the place
    // for closing remarks on stderr (dropped frames, statistics). Calls from
    // other threads may still be running on the card.
    virtual void close() = 0;

    // The channel's account (channel < channel_count()); false when the
    // backend has none. Called after close() too, before the card is
    // released, for the account the library keeps.
    virtual bool account(int channel, ChannelAccount &out) = 0;

    // The CLOCK_MONOTONIC ns of time stamp 0 of the frames it receives
    // (VCI_ReadTimeBase); false when its frames carry no time stamp.
    virtual bool time_base(int64_t &monotonic_ns) const = 0;

    // The transmit stamps of frames first .. first + count - 1 of a started
    // channel's stream (vci_stamps.h) into out, 0 for one not known; returns
    // those known. Any thread, while others send and receive.
    virtual uint32_t tx_stamps(int channel, uint64_t first, uint32_t count, int64_t *out) = 0;
    // The clocks of a started channel's transmit stamps and received records.
    virtual void stamp_clocks(int channel, int32_t &tx, int32_t &rx) const = 0;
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
