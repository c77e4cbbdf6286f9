// The records exchanged with the CAN interface library. Their layout is fixed
// byte for byte (little-endian, no gaps): the tool, the library and its
// backends all read and write them through these declarations. CanFrame and
// CanInitConfig serve the six classic calls; CanFdFrame and CanFdInitConfig
// the FD calls of vci_fd.h.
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
//   offset  4  AcceptanceMask  u32  0xFFFFFFFF: every identifier passes (the
//                                    library refuses any other: it applies
//                                    no filter)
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

// One frame of a CAN FD bus, 80 bytes: an FD frame (up to 64 data bytes,
// optionally with bit rate switching) or a classic frame, so that one receive
// call hands over everything a mixed bus carries. Offsets 0-12 are those of
// CanFrame; Length counts data bytes, as Linux's canfd_frame.len does.
//
//   offset  0  ID          u32  11-bit (standard) or 29-bit (extended) identifier
//   offset  4  TimeStamp   u32  library: receive time, 0.1 ms units
//   offset  8  TimeFlag    u8   library: 1 when TimeStamp is valid
//   offset  9  TxType      u8   transmit type of this frame (0..4)
//   offset 10  RemoteFlag  u8   classic only: 1 for a remote (RTR) frame; FD has none
//   offset 11  Extended    u8   0 standard, nonzero extended
//   offset 12  Length      u8   data bytes: classic 0..8; FD 0-8, 12, 16, 20, 24, 32, 48, 64
//   offset 13  Kind        u8   CAN_KIND_CLASSIC or CAN_KIND_FD
//   offset 14  Flags       u8   FD only: CAN_FD_BRS | CAN_FD_ESI; other bits 0
//   offset 15  Reserved1   u8   library: unused
//   offset 16  Data[64]    u8   data bytes; only the first Length count
constexpr uint8_t CAN_KIND_CLASSIC = 0; // classic CAN (CAN 2.0) frame
constexpr uint8_t CAN_KIND_FD = 1;      // CAN FD frame
constexpr uint8_t CAN_FD_BRS = 0x01;    // data phase at the data bit rate
constexpr uint8_t CAN_FD_ESI = 0x02;    // sender was error passive
struct CanFdFrame {
    uint32_t ID;        // identifier; bits above 11/29 are not carried on the bus
    uint32_t TimeStamp; // set by the library on receive, 0.1 ms units
    uint8_t TimeFlag;   // set to 1 by the library on receive
    uint8_t TxType;     // 0 normal, 1 single, 2 self_test, 3 single_self_test, 4 single_no_wait
    uint8_t RemoteFlag; // classic remote frame; the tool always sends 0
    uint8_t Extended;   // 0 = 11-bit ID, nonzero = 29-bit ID
    uint8_t Length;     // number of data bytes (a DLC's length, see can_length.h)
    uint8_t Kind;       // CAN_KIND_CLASSIC or CAN_KIND_FD
    uint8_t Flags;      // CAN_FD_BRS, CAN_FD_ESI; 0 for a classic frame
    uint8_t Reserved1;  // unused, 0 when transmitted
    uint8_t Data[64];   // payload
};

static_assert(sizeof(CanFdFrame) == 80);
static_assert(offsetof(CanFdFrame, ID) == 0);
static_assert(offsetof(CanFdFrame, TimeStamp) == 4);
static_assert(offsetof(CanFdFrame, TimeFlag) == 8);
static_assert(offsetof(CanFdFrame, TxType) == 9);
static_assert(offsetof(CanFdFrame, RemoteFlag) == 10);
static_assert(offsetof(CanFdFrame, Extended) == 11);
static_assert(offsetof(CanFdFrame, Length) == 12);
static_assert(offsetof(CanFdFrame, Kind) == 13);
static_assert(offsetof(CanFdFrame, Flags) == 14);
static_assert(offsetof(CanFdFrame, Reserved1) == 15);
static_assert(offsetof(CanFdFrame, Data) == 16);

// Configuration of an FD channel, 24 bytes: the classic configuration, whose
// t0/t1 give the nominal (arbitration-phase) timing, and the data phase's bit
// rate and sample point.
//
//   offset  0  Nominal          16 bytes  CanInitConfig: filter, t0, t1, mode
//   offset 16  DataBitRate      u32       data-phase bit rate, bit/s
//   offset 20  DataSamplePoint  u16       data-phase sample point, tenths of a percent (750
//   = 75.0%) offset 22  Reserved         u16       library: unused
struct CanFdInitConfig {
    CanInitConfig Nominal;    // filter and nominal bus timing, as for a classic channel
    uint32_t DataBitRate;     // bit/s of the data phase
    uint16_t DataSamplePoint; // tenths of a percent; 0: none asked, the interface's own
    uint16_t Reserved;        // not used
};

static_assert(sizeof(CanFdInitConfig) == 24);
static_assert(offsetof(CanFdInitConfig, Nominal) == 0);
static_assert(offsetof(CanFdInitConfig, DataBitRate) == 16);
static_assert(offsetof(CanFdInitConfig, DataSamplePoint) == 20);
static_assert(offsetof(CanFdInitConfig, Reserved) == 22);
