// A classic record (CanFrame) as an FD record (CanFdFrame) and back: the one
// place that maps the two. Their heads, ID to Length (offsets 0-12), lie
// byte for byte alike, so the head moves in one copy; the data follow at
// offset 13 in the classic record and 16 in the FD one, where Kind, Flags
// and Reserved1 come between.
//   classic ID 0x123, Length 2, Data 11 22 => FD record ID 0x123, Length 2,
//   Kind CAN_KIND_CLASSIC, Flags 0, Data 11 22 ...
#pragma once

#include "can_length.h"
#include "can_types.h"

#include <cstddef>
#include <cstring>

// Bytes of the head both records share.
constexpr size_t CAN_FRAME_HEAD = offsetof(CanFrame, Length) + 1;

static_assert(CAN_FRAME_HEAD == 13);
static_assert(offsetof(CanFdFrame, ID) == offsetof(CanFrame, ID));
static_assert(offsetof(CanFdFrame, TimeStamp) == offsetof(CanFrame, TimeStamp));
static_assert(offsetof(CanFdFrame, TimeFlag) == offsetof(CanFrame, TimeFlag));
static_assert(offsetof(CanFdFrame, TxType) == offsetof(CanFrame, TxType));
static_assert(offsetof(CanFdFrame, RemoteFlag) == offsetof(CanFrame, RemoteFlag));
static_assert(offsetof(CanFdFrame, Extended) == offsetof(CanFrame, Extended));
static_assert(offsetof(CanFdFrame, Length) == offsetof(CanFrame, Length));
static_assert(offsetof(CanFdFrame, Kind) == CAN_FRAME_HEAD);
static_assert(offsetof(CanFrame, Data) == CAN_FRAME_HEAD);
static_assert(sizeof(CanFrame::Data) == CAN_MAX_LEN && sizeof(CanFdFrame::Data) == CAN_FD_MAX_LEN);
static_assert(sizeof(CanFrame) == CAN_FRAME_HEAD + CAN_MAX_LEN + sizeof(CanFrame::Reserved));

// The head alone, ID to Length.
inline void can_head_to_fd(const CanFrame &in, CanFdFrame &out) {
    memcpy(&out, &in, CAN_FRAME_HEAD);
}
inline void can_head_from_fd(const CanFdFrame &in, CanFrame &out) {
    memcpy(&out, &in, CAN_FRAME_HEAD);
}

// A classic record as the FD record of a classic frame: its head (Length as
// it is), Kind classic, Flags 0, Reserved1 0 and its 8 data bytes; out's
// bytes past them are left as they were.
inline void can_classic_to_fd(const CanFrame &in, CanFdFrame &out) {
    can_head_to_fd(in, out);
    out.Kind = CAN_KIND_CLASSIC;
    out.Flags = 0;
    out.Reserved1 = 0;
    memcpy(out.Data, in.Data, CAN_MAX_LEN);
}

// Bytes of an FD record up to the end of its first 8 data bytes: all of it
// that a classic frame fills.
constexpr size_t CAN_FD_CLASSIC_PART = offsetof(CanFdFrame, Data) + CAN_MAX_LEN;
static_assert(CAN_FD_CLASSIC_PART == 24);

// The FD record of a classic frame as a classic record: its head and first
// 8 data bytes, Reserved 0. Kind is not read. From the record's first
// CAN_FD_CLASSIC_PART bytes, wherever they are kept (a receive ring may keep
// no more of a classic frame).
inline void can_classic_from_fd_part(const unsigned char *fd, CanFrame &out) {
    memcpy(&out, fd, CAN_FRAME_HEAD);
    memcpy(out.Data, fd + offsetof(CanFdFrame, Data), CAN_MAX_LEN);
    memset(out.Reserved, 0, sizeof out.Reserved);
}
inline void can_classic_from_fd(const CanFdFrame &in, CanFrame &out) {
    can_classic_from_fd_part(reinterpret_cast<const unsigned char *>(&in), out);
}
