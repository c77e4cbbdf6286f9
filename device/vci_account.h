// Three queries beside the six calls: a channel's controller account, the
// cause the library gave for a failed call and the time base of the frames'
// time stamps. They only read what the library
// knows, change nothing and print nothing: asking about a card that never
// opened, or a call that never failed, is no failure, the answer is just 0.
//
// The account is the one the close line on standard error gives. The
// library keeps it when the card is closed, so it can still be read after
// VCI_CloseDevice (until the same card is opened again); while the card is
// open it is read afresh.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

constexpr int CAN_ACCOUNT_CLASSES = 16; // room for error frame classes

struct CanErrorFrameCount {
    char Class[24];  // "stuff", "CRC", "ACK", ...: as the close line names it
    uint64_t Frames; // error frames of that class seen
};

constexpr int CAN_ACCOUNT_OUTAGES = 8; // outages kept, the first of the test

// A spell in which the channel could not send.
struct CanOutage {
    char Cause[16];      // "bus-off": its controller was off the bus; "gone": its
                         // interface vanished (card removed, adapter unplugged)
    int64_t StartNs;     // CLOCK_MONOTONIC, when the library saw it begin
    int64_t EndNs;       // when the channel could send again; 0: not within the test
    uint64_t SentBefore; // frames the channel's transmit calls had handed on, over
                         // the whole test, when it began: those lost with it are
                         // the ones just before (still queued), a run of lost
                         // frames ending here
};

struct CanChannelAccount {
    char Where[32];             // the interface (SocketCAN: "can0") or the card ("card 16/0")
    int32_t Controller;         // 1: a controller's account below; 0: none (a virtual
                                // interface, or a channel never initialised)
    char State[16];             // "error-active", "error-warning", "error-passive", "bus-off",
                                // "stopped" (down), "gone" (no such interface): now, or at close
    char StateAtStart[16];      // the same when the channel started
    uint32_t TxErrorCounter;    // transmit error counter
    uint32_t RxErrorCounter;    // receive error counter
    uint64_t BusErrors;         // during the test
    uint64_t ArbitrationLost;   //
    uint64_t ErrorWarning;      // times it went error-warning
    uint64_t ErrorPassive;      // times it went error-passive
    uint64_t BusOff;            // times it went bus-off
    uint64_t Restarts;          // restarts after bus-off
    uint64_t Overruns;          // controller overrun events
    uint32_t ErrorFrameClasses; // entries used in ErrorFrames, classes seen only
    CanErrorFrameCount ErrorFrames[CAN_ACCOUNT_CLASSES]; // also without a controller
    uint64_t FdNotTaken; // CAN FD frames that arrived for VCI_Receive, which hands over
                         // classic frames only: frames this test's classic run did not send
    // A CAN FD controller's transmitter delay compensation (SocketCAN, as
    // read when the channel was brought up): TdcMode "" when the library
    // knows none (the simulated card, a virtual interface, a controller
    // without TDC), else "off", "auto" or "manual"; a value -1 when not
    // told (the kernel gives them while TDC is on, TDCV only in manual mode
    // or where the driver reads it back).
    char TdcMode[8];
    int64_t Tdcv, Tdco, Tdcf; // TDC value, offset and filter window, in time quanta
    int32_t CountersKnown;    // 1: the two error counters are the controller's; 0: it
                              // told none (they read 0 then, and mean nothing)
    uint32_t Outages;         // spells the channel could not send during the test
    CanOutage Outage[CAN_ACCOUNT_OUTAGES]; // the first min(Outages, 8) of them
    uint64_t XlFrames;        // CAN XL frames that reached the channel: no record holds
                              // them, and this test sends none
};

// The account of a channel of a card, open or last closed. Returns 1 and
// fills *Account, or 0 when the library knows nothing of that channel.
int32_t VCI_ReadAccount(int32_t DevType, int32_t DevIdx, int32_t CANIdx,
                        CanChannelAccount *Account);

// The line the library last printed on standard error for a failed Call
// ("VCI_OpenDevice", "VCI_InitCAN", ...) on channel CANIdx (-1 for the card
// calls), without its newline, cut to Size - 1 characters. Returns 1, or 0
// when that call has given no cause.
//   after VCI_OpenDevice(7, 0, 0) fails: "canlib: VCI_OpenDevice: unknown device type 7"
int32_t VCI_ReadCause(const char *Call, int32_t CANIdx, char *Text, uint32_t Size);

// The CLOCK_MONOTONIC ns of time stamp 0 of an open card's received frames:
// a frame with TimeFlag 1 and TimeStamp t was received in the 0.1 ms from
// *MonotonicNs + t * 100000 on. Returns 1, or 0 when the card is not open
// or its frames carry no time stamp.
//   base 5000000000, TimeStamp 42 => received from 5004200000 ns to 5004300000
int32_t VCI_ReadTimeBase(int32_t DevType, int32_t DevIdx, int64_t *MonotonicNs);
}
