// The six calls of the CAN interface library. Every call names the card by
// device type and device index; channel calls add the channel index 0..3.
//
// Results: OpenDevice, InitCAN and StartCAN give 1 for success and 0 for
// failure; Transmit gives the number of frames accepted; Receive gives the
// number of records written (0 when nothing arrived within the wait) or -1 when
// the call itself failed. When a call fails the library says why in one line on
// standard error; it never prints on standard output.
#pragma once

#include "can_types.h"

#include <cstdint>

extern "C" {

int32_t VCI_OpenDevice(int32_t DevType, int32_t DevIdx, int32_t Reserved);
int32_t VCI_CloseDevice(int32_t DevType, int32_t DevIdx);
int32_t VCI_InitCAN(int32_t DevType, int32_t DevIdx, int32_t CANIdx, const CanInitConfig *Config);
int32_t VCI_StartCAN(int32_t DevType, int32_t DevIdx, int32_t CANIdx);
uint32_t VCI_Transmit(int32_t DevType, int32_t DevIdx, int32_t CANIdx, const CanFrame *Frames,
                      uint32_t Count);
int32_t VCI_Receive(int32_t DevType, int32_t DevIdx, int32_t CANIdx, CanFrame *Frames,
                    uint32_t Capacity, int32_t WaitMs);
}
