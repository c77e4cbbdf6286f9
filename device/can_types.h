// The two records exchanged with the CAN interface library. Their layout is
// fixed byte for byte (little-endian, no gaps): the tool, the library and its
// backends all read and write them through these declarations.
#pragma once

#include <cstddef>
#include <cstdint>

// One CAN frame, 24 bytes.
//
//   offset  0  ID          u32  11-bit (standard) or 29-bit (extended) identifier
//   offset  4  TimeStamp   u32  library: receive time, 0.1 ms units
//   offset  8  TimeFlag    u8   library: 1 when TimeStamp is valid
//   offset  9  TxType      u8   transmit type of this frame (0..4)
//   offset 10  RemoteFlag  u8   library: 1 for a remote (RTR) frame
//   offset 11  Extended    u8   0 standard, nonzero extended
//   offset 12  Length      u8   data length code, 0..8
//   offset 13  Data[8]     u8   data bytes; only the first Length count
//   offset 21  Reserved[3] u8   library: unused
struct CanFrame {
    uint32_t ID;         // identifier; bits above 11/29 are not carried on the bus
    uint32_t TimeStamp;  // set by the library on receive, 0.1 ms units
    uint8_t TimeFlag;    // set to 1 by the library on receive
    uint8_t TxType;      // 0 normal, 1 single, 2 self_test, 3 single_self_test, 4 single_no_wait
    uint8_t RemoteFlag;  // remote frame; the tool always sends 0
    uint8_t Extended;    // 0 = 11-bit ID, nonzero = 29-bit ID
    uint8_t Length;      // number of data bytes
    uint8_t Data[8];     // payload
    uint8_t Reserved[3]; // unused, 0 when transmitted
};

static_assert(sizeof(CanFrame) == 24);
static_assert(offsetof(CanFrame, ID) == 0);
static_assert(offsetof(CanFrame, TimeStamp) == 4);
static_assert(offsetof(CanFrame, TimeFlag) == 8);
static_assert(offsetof(CanFrame, TxType) == 9);
static_assert(offsetof(CanFrame, RemoteFlag) == 10);
static_assert(offsetof(CanFrame, Extended) == 11);
static_assert(offsetof(CanFrame, Length) == 12);
static_assert(offsetof(CanFrame, Data) == 13);
static_assert(offsetof(CanFrame, Reserved) == 21);

// Channel configuration, 16 bytes.
//
//   offset  0  AcceptanceCode  u32
//   offset  4  AcceptanceMask  u32  0xFFFFFFFF: every identifier passes
//   offset  8  Reserved        u32  library: unused
//   offset 12  FilterMode      u8
//   offset 13  t0              u8   bus timing register 0 (BRP, SJW)
//   offset 14  t1              u8   bus timing register 1 (TSEG1, TSEG2, SAM)
//   offset 15  ControllerMode  u8   0 normal
struct CanInitConfig {
    uint32_t AcceptanceCode; // acceptance filter code
    uint32_t AcceptanceMask; // acceptance filter mask
    uint32_t Reserved;       // not used
    uint8_t FilterMode;      // filter mode
    uint8_t t0;              // bus timing 0
    uint8_t t1;              // bus timing 1
    uint8_t ControllerMode;  // controller mode
};

static_assert(sizeof(CanInitConfig) == 16);
static_assert(offsetof(CanInitConfig, AcceptanceCode) == 0);
static_assert(offsetof(CanInitConfig, AcceptanceMask) == 4);
static_assert(offsetof(CanInitConfig, Reserved) == 8);
static_assert(offsetof(CanInitConfig, FilterMode) == 12);
static_assert(offsetof(CanInitConfig, t0) == 13);
static_assert(offsetof(CanInitConfig, t1) == 14);
static_assert(offsetof(CanInitConfig, ControllerMode) == 15);
