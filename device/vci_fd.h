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
//     frame is never handed over by VCI_Receive as a classic one: it is
//     counted (FdNotTaken in the account, vci_account.h) and said at close.
// On a channel brought up with VCI_InitCAN, VCI_TransmitFD accepts classic
// records only and stops at the first FD record, and VCI_ReceiveFD hands over
// what the channel hears: on the simulated card classic frames only (a
// classic controller takes an FD frame for a form error), on SocketCAN also
// the FD frames an FD-capable interface carries.
//
// Results: InitCANFD gives 1 for success and 0 for failure; TransmitFD gives
// the number of records accepted; ReceiveFD gives the number of records
// written (0 when nothing arrived within the wait) or -1 when the call itself
// failed.
//
// VCI_InitCANFD: Config->Nominal as for VCI_InitCAN (t0/t1 the nominal,
// arbitration-phase timing); DataBitRate from the nominal bit rate up to
// CAN_FD_MAX_DATA_BITRATE; DataSamplePoint 1 to 999 tenths of a percent, 0
// for the interface's own (the simulated card takes the default of
// can_fd_default_sample_permille, 75.0% above 800 kbit/s). Anything else
// fails with its line.
//
// VCI_TransmitFD: the batch ends, with one line saying why, at the first
// record the channel cannot send: a Kind other than CAN_KIND_CLASSIC or
// CAN_KIND_FD; a classic record with a Length above 8; an FD record on a
// classic channel, with a Length that is no FD length, or with RemoteFlag
// set. The records before it are sent as VCI_Transmit sends. Of Flags, BRS
// and ESI of an FD record are sent; other bits, and Flags of a classic
// record, are not read. TxType works as for VCI_Transmit.
//
// VCI_ReceiveFD: Kind tells the frame's kind; an FD frame carries its BRS
// and ESI as received (Flags holds no other bit), a classic one Flags 0.
//   classic "123#1122": Kind 0, ID 0x123, Length 2, Data 11 22, Flags 0
//   FD "123##1AABB" (BRS): Kind 1, ID 0x123, Length 2, Data AA BB, Flags 0x01
#pragma once

#include "can_types.h"

#include <cstdint>

// The fastest data phase the library drives, bit/s.
constexpr uint32_t CAN_FD_MAX_DATA_BITRATE = 10000000;

extern "C" {

int32_t VCI_InitCANFD(int32_t DevType, int32_t DevIdx, int32_t CANIdx,
                      const CanFdInitConfig *Config);
uint32_t VCI_TransmitFD(int32_t DevType, int32_t DevIdx, int32_t CANIdx, const CanFdFrame *Frames,
                        uint32_t Count);
int32_t VCI_ReceiveFD(int32_t DevType, int32_t DevIdx, int32_t CANIdx, CanFdFrame *Frames,
                      uint32_t Capacity, int32_t WaitMs);
}
