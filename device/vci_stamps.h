// Transmit stamps: when each frame a channel sent went out, as the library
// or the kernel stamped it, beside the receive time every received record
// carries. Queries like those of vci_account.h: they only read what the
// library knows and print nothing; a card that is not open, a channel it
// does not have or one not started gives 0.
//
// A channel's stream is the frames its transmit calls accepted since it was
// started (VCI_StartCAN), numbered from 0 in the order given; frame k of the
// stream is the k-th record the calls accepted, whatever the batch.
#pragma once

#include <cstdint>

extern "C" {

// Which clock a channel's stamps come from. All are given on
// CLOCK_MONOTONIC in ns (monotonic.h).
constexpr int32_t CAN_CLOCK_NONE = 0;     // no stamps
constexpr int32_t CAN_CLOCK_HARDWARE = 1; // the controller's own (SocketCAN, where offered)
constexpr int32_t CAN_CLOCK_SOFTWARE = 2; // the kernel's, as the driver passes the frame on
constexpr int32_t CAN_CLOCK_WIRE = 3;     // the simulated bus: transmit at the frame's start
                                          // of frame, receive at the end of its last bit
constexpr int32_t CAN_CLOCK_CALL = 4;     // the transmit call's own time (the simulated
                                          // card unpaced, which has no wire time)

// The transmit stamps of frames First .. First + Count - 1 of the channel's
// stream into StampsNs[0 .. Count - 1]: CLOCK_MONOTONIC ns, or 0 for a frame
// whose stamp is not (or not yet, or no longer) known. Returns how many of
// them are known. The library keeps the last CAN_TX_STAMPS_KEPT stamps of
// each channel. Any thread may ask, while another sends.
constexpr uint32_t CAN_TX_STAMPS_KEPT = 1u << 17;
int32_t VCI_ReadTxStamps(int32_t DevType, int32_t DevIdx, int32_t CANIdx, uint64_t First,
                         uint32_t Count, int64_t *StampsNs);

// The clocks of the channel's transmit stamps and of its received records'
// TimeStamp (CAN_CLOCK_...). Returns 1, or 0 when the channel is unknown.
//   simulated card, paced:   *TxClock CAN_CLOCK_WIRE, *RxClock CAN_CLOCK_WIRE
//   SocketCAN on vcan:       *TxClock CAN_CLOCK_SOFTWARE, *RxClock CAN_CLOCK_SOFTWARE
int32_t VCI_ReadStampClocks(int32_t DevType, int32_t DevIdx, int32_t CANIdx, int32_t *TxClock,
                            int32_t *RxClock);
}

// The clock's name as the report gives it.
inline const char *can_clock_name(int32_t clock) {
    switch (clock) {
    case CAN_CLOCK_HARDWARE:
        return "hardware";
    case CAN_CLOCK_SOFTWARE:
        return "software";
    case CAN_CLOCK_WIRE:
        return "wire";
    case CAN_CLOCK_CALL:
        return "call";
    default:
        return "none";
    }
}
