// The SocketCAN backend's frame mapping: the library's frame (CanFdFrame,
// classic or FD) to the kernel's struct canfd_frame and back, and the receive
// time. Pure, so the tests and the fuzzers reach it.
//
// Both kinds travel in a struct canfd_frame; its size on the socket tells the
// kind (CAN_MTU 16 for a classic frame, CANFD_MTU 72 for an FD frame), as
// CAN_RAW_FD_FRAMES has it. The first 16 bytes of a classic frame are its
// struct can_frame.
#pragma once

#include "can_types.h"

#include <linux/can.h>

#include <cstddef>
#include <cstdint>

namespace canlib {

// The frame as the kernel sends it; returns the bytes to write (CAN_MTU or
// CANFD_MTU). The ID is cut to 29 bits (Extended) or 11 bits before
// CAN_EFF_FLAG / CAN_RTR_FLAG are set; TxType is not carried.
// Classic: Length at most 8, data past Length 0 (none for a remote frame,
// whose DLC is kept). FD: Length as given (the front has checked it), flags
// CANFD_BRS and CANFD_ESI from Flags, never a remote flag.
//   ID 0x49893126, Extended 1 => can_id 0x89893126 (0x09893126 | CAN_EFF_FLAG)
//   FD, ID 0x123, Length 2, Data AA BB, Flags CAN_FD_BRS => 72 bytes: can_id
//   0x123, len 2, flags CANFD_BRS, data AA BB 00 ...
size_t sock_to_kernel(const CanFdFrame &in, canfd_frame &out);

// A classic record straight as the kernel sends it, as can_classic_to_fd and
// then sock_to_kernel would give it; returns CAN_MTU. The transmit path
// sends classic batches this way, with no FD record between.
size_t sock_to_kernel_classic(const CanFrame &in, canfd_frame &out);

// The kernel's frame of size bytes (as recvmsg gave it) as the library's,
// TimeStamp and TimeFlag left 0; false for an error frame (CAN_ERR_FLAG) and
// for a size that is neither CAN_MTU nor CANFD_MTU. An FD frame's flags are
// read as a mask: BRS and ESI kept, CANFD_FDF (which some drivers set on
// every FD frame) and unknown bits dropped; a len the kernel should never
// give is padded up to the next FD length.
bool sock_from_kernel(const canfd_frame &in, size_t size, CanFdFrame &out);

// A classic frame of the kernel (CAN_MTU bytes, not an error frame) straight
// into the library's classic record, as sock_from_kernel and then
// can_classic_from_fd would give it: TimeStamp, TimeFlag and TxType 0, Data
// past Length 0 (all of it for a remote frame), Reserved 0. The receive path
// takes classic frames for a classic buffer this way, with no FD record
// between.
void sock_from_kernel_classic(const canfd_frame &in, CanFrame &out);

// Receive time in 0.1 ms units since the card was opened (both CLOCK_REALTIME,
// as SO_TIMESTAMPNS gives it), wrapping at 2^32; 0 for a time before the open.
uint32_t sock_timestamp(int64_t rx_ns, int64_t opened_ns);

} // namespace canlib
