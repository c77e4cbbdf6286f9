// The SocketCAN backend's frame mapping and receive time.
#include "socketcan/frame.h"

#include "can_length.h"

#include <cstring>

namespace canlib {

namespace {

// The ID as the kernel takes it, from either record.
template <typename Record> canid_t kernel_id(const Record &in) {
    return in.Extended ? (in.ID & CAN_EFF_MASK) | CAN_EFF_FLAG : in.ID & CAN_SFF_MASK;
}

// A classic frame of either record into out, whose ID is set: its length cut
// to 8, a remote frame's flag instead of its data.
template <typename Record> size_t classic_to_kernel(const Record &in, canfd_frame &out) {
    uint8_t length = in.Length > CAN_MAX_DLEN ? CAN_MAX_DLEN : in.Length;
    out.len = length;
    if (in.RemoteFlag)
        out.can_id |= CAN_RTR_FLAG;
    else
        memcpy(out.data, in.Data, length);
    return CAN_MTU;
}

} // namespace

size_t sock_to_kernel(const CanFdFrame &in, canfd_frame &out) {
    memset(&out, 0, sizeof out);
    out.can_id = kernel_id(in);
    if (in.Kind == CAN_KIND_FD) {
        uint8_t length = in.Length > CANFD_MAX_DLEN ? CANFD_MAX_DLEN : in.Length;
        out.len = length;
        out.flags = in.Flags & (CANFD_BRS | CANFD_ESI);
        memcpy(out.data, in.Data, length);
        return CANFD_MTU;
    }
    return classic_to_kernel(in, out);
}

size_t sock_to_kernel_classic(const CanFrame &in, canfd_frame &out) {
    memset(&out, 0, CAN_MTU); // the kernel reads a classic frame's 16 bytes only
    out.can_id = kernel_id(in);
    return classic_to_kernel(in, out);
}

bool sock_from_kernel(const canfd_frame &in, size_t size, CanFdFrame &out) {
    if ((size != CAN_MTU && size != CANFD_MTU) || (in.can_id & CAN_ERR_FLAG))
        return false;
    memset(&out, 0, sizeof out);
    out.Extended = (in.can_id & CAN_EFF_FLAG) ? 1 : 0;
    out.ID = in.can_id & (out.Extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    if (size == CANFD_MTU) {
        out.Kind = CAN_KIND_FD;
        out.Length = static_cast<uint8_t>(can_fd_dlc_to_len(can_fd_len_to_dlc(in.len)));
        out.Flags = in.flags & (CANFD_BRS | CANFD_ESI);
        memcpy(out.Data, in.data, out.Length);
        return true;
    }
    out.Kind = CAN_KIND_CLASSIC;
    out.RemoteFlag = (in.can_id & CAN_RTR_FLAG) ? 1 : 0;
    out.Length = in.len > CAN_MAX_DLEN ? CAN_MAX_DLEN : in.len;
    if (!out.RemoteFlag)
        memcpy(out.Data, in.data, out.Length);
    return true;
}

void sock_from_kernel_classic(const canfd_frame &in, CanFrame &out) {
    memset(&out, 0, sizeof out);
    out.Extended = (in.can_id & CAN_EFF_FLAG) ? 1 : 0;
    out.ID = in.can_id & (out.Extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    out.RemoteFlag = (in.can_id & CAN_RTR_FLAG) ? 1 : 0;
    out.Length = in.len > CAN_MAX_DLEN ? CAN_MAX_DLEN : in.len;
    if (!out.RemoteFlag)
        memcpy(out.Data, in.data, out.Length);
}

uint32_t sock_timestamp(int64_t rx_ns, int64_t opened_ns) {
    if (rx_ns < opened_ns)
        return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(rx_ns - opened_ns) / 100000);
}

} // namespace canlib
