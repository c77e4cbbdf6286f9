// The FD calls of the CAN interface library, beside the six classic calls of
// vci.h, which stay as they are. They follow the same conventions: the card is
// named by device type and index, a channel by its index 0..3; the same checks
// run first (card open, channel exists, channel initialised or started), and a
// failed call says why in one line on standard error, never on standard
// output.
//
// A channel is brought up for FD with VCI_InitCANFD in place of VCI_InitCAN and
// started with VCI_StartCAN as usual. On such a channel:
//   - VCI_TransmitFD sends FD and classic records (by their Kind) and
//     VCI_ReceiveFD hands over both kinds, in the order they arrived;
//   - VCI_Transmit and VCI_Receive keep working for classic frames; an FD
//     frame is never handed over by VCI_Receive as a classic one.
// On a channel brought up with VCI_InitCAN, VCI_TransmitFD accepts classic
// records only and stops at the first FD record.
//
// Results: InitCANFD gives 1 for success and 0 for failure; TransmitFD gives
// the number of records accepted (a record with a Length that is not a length
// of its kind ends the batch there); ReceiveFD gives the number of records
// written (0 when nothing arrived within the wait) or -1 when the call itself
// failed.
#pragma once

#include "can_types.h"

#include <cstdint>

extern "C" {

int32_t VCI_InitCANFD(int32_t DevType, int32_t DevIdx, int32_t CANIdx,
                      const CanFdInitConfig *Config);
uint32_t VCI_TransmitFD(int32_t DevType, int32_t DevIdx, int32_t CANIdx, const CanFdFrame *Frames,
                        uint32_t Count);
int32_t VCI_ReceiveFD(int32_t DevType, int32_t DevIdx, int32_t CANIdx, CanFdFrame *Frames,
                      uint32_t Capacity, int32_t WaitMs);
}
