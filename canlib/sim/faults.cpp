// The simulated card's injected faults (sim/faults.h).
#include "sim/card.h"

#include "can_length.h"

namespace canlib {

// One bit flipped, the kind chosen in turn: a data bit, a bit of Length
// (bits 0-3; on an FD frame a bit of its DLC, so Length becomes the length
// that DLC means, bytes past the old length 0), an ID bit the frame carries,
// and on an FD frame also its BRS flag. The frame rules catch each of them.
// What it flipped: a data bit, a Length bit that left no data, or another.
SimCorruption SimCard::corrupt_frame(SimChannel &ch, CanFdFrame &frame) {
    bool fd = frame.Kind == CAN_KIND_FD;
    uint32_t kinds = fd ? 4 : 3;
    uint32_t k = ch.corruptions++;
    uint32_t turn = k / kinds;
    switch (k % kinds) {
    case 0:
        if (frame.Length != 0 && !frame.RemoteFlag) {
            uint32_t bits = (fd || frame.Length <= 8 ? frame.Length : 8) * 8;
            uint32_t bit = turn % bits;
            frame.Data[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            return SimCorruption::data_bit;
        }
        [[fallthrough]];
    case 1:
        if (fd)
            frame.Length = static_cast<uint8_t>(
                can_fd_dlc_to_len(can_fd_len_to_dlc(frame.Length) ^ (1u << (turn % 4))));
        else
            frame.Length ^= static_cast<uint8_t>(1u << (turn % 4));
        return frame.Length == 0 ? SimCorruption::no_data : SimCorruption::other;
    case 2:
        frame.ID ^= 1u << (turn % (frame.Extended ? 29 : 11));
        break;
    default:
        frame.Flags ^= CAN_FD_BRS;
        break;
    }
    return SimCorruption::other;
}

} // namespace canlib
